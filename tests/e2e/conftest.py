"""Shared fixtures for the end-to-end suite: the ferrovel binary and a private
home directory for each test."""

import os
import pathlib
import re
import subprocess
import threading

import pytest

pytest_plugins = ["fixtures.sshd", "fixtures.devserver", "fixtures.release"]

SOURCE_DIR = pathlib.Path(os.environ.get("FERROVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("FERROVEL_BUILD_DIR", SOURCE_DIR / "build"))
BIN = pathlib.Path(os.environ.get("FERROVEL_BIN", BUILD_DIR / "ferrovel"))


@pytest.fixture
def home(tmp_path):
    """A fresh home directory with nothing in it."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def run(home):
    """Runs the binary (or the copy given as exe) with HOME set to the
    private home; returns the CompletedProcess with bytes output."""

    def _run(*args, input=b"", env=None, timeout=30, cwd=None, exe=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LANG": "C.UTF-8"}
        if env:
            e.update(env)
        return subprocess.run([str(exe or BIN), *args], input=input, capture_output=True, env=e,
                              timeout=timeout, cwd=cwd or home)

    return _run


class WindowsTools:
    """Recording stand-ins for schtasks, tasklist, taskkill, powershell and
    cmd (tests/e2e/winstubs/winstub.py), first on PATH. env holds what the
    binary needs to find them, plus LOCALAPPDATA inside the test's folder."""

    TOOLS = ("schtasks", "tasklist", "taskkill", "powershell", "cmd")

    def __init__(self, root):
        import json
        self._json = json
        self.bin = root / "bin"
        self.state_dir = root / "state"
        self.bin.mkdir(parents=True)
        self.state_dir.mkdir()
        script = pathlib.Path(__file__).resolve().parent / "winstubs" / "winstub.py"
        for tool in self.TOOLS:
            (self.bin / tool).symlink_to(script)
        self.localappdata = root / "LocalAppData"
        self.env = {"PATH": f"{self.bin}:/usr/bin:/bin", "WINSTUB_STATE": str(self.state_dir),
                    "LOCALAPPDATA": str(self.localappdata)}

    def remove(self, tool):
        """Takes a tool off PATH, as on a machine without it."""
        (self.bin / tool).unlink()

    def state(self):
        path = self.state_dir / "state.json"
        return self._json.loads(path.read_text()) if path.exists() else {}

    def set(self, **values):
        """Scripts the tools' answers (see DEFAULTS in winstub.py)."""
        st = self.state()
        st.update(values)
        (self.state_dir / "state.json").write_text(self._json.dumps(st))

    def calls(self, tool=None):
        """The argument lists of every call so far (of one tool, if named),
        as [tool, *args] when no tool is named."""
        path = self.state_dir / "calls.jsonl"
        if not path.exists():
            return []
        entries = [self._json.loads(line) for line in path.read_text().splitlines()]
        if tool:
            return [e["args"] for e in entries if e["tool"] == tool]
        return [[e["tool"], *e["args"]] for e in entries]

    def clear_calls(self):
        (self.state_dir / "calls.jsonl").unlink(missing_ok=True)


@pytest.fixture
def windows(tmp_path):
    """The Windows tool stand-ins; pass windows.env to run()."""
    return WindowsTools(tmp_path / "windows")


# ---- secrets stay out of the program's output ------------------------------
#
# Every program of ours that a test starts with its standard output or error
# on a pipe has that output copied aside on its way to the test. When the
# test ends, none of it may hold a secret of the test: the control server's
# access tokens, the tunnels' private keys, access passwords (hashes) and
# tokens, any private key file written under the test's folder, or a value a
# test names with secret().

_OURS = re.compile(r"^ferrovel")
_captured = []          # [bytearray] of the current test's programs
_pumps = []
_extra_secrets = set()  # secret() of the current test
_RealPopen = subprocess.Popen


def secret(value):
    """Names one more text that must never appear in the program's output."""
    if value:
        _extra_secrets.add(value if isinstance(value, str) else value.decode())


def _tee(src, record, pumps):
    """A pipe that receives what src delivers; src's bytes also go to record.
    When the test closes its end, src is still drained, as the pipe was."""
    r, w = os.pipe()

    def pump():
        open_ = True
        try:
            while True:
                chunk = os.read(src.fileno(), 65536)
                if not chunk:
                    break
                record.extend(chunk)
                if open_:
                    try:
                        os.write(w, chunk)
                    except OSError:
                        open_ = False
        except OSError:
            pass
        finally:
            src.close()
            os.close(w)

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    pumps.append(t)
    return os.fdopen(r, "rb")


class _RecordingPopen(_RealPopen):
    def __init__(self, args, *a, **kw):
        super().__init__(args, *a, **kw)
        argv0 = args if isinstance(args, (str, bytes, os.PathLike)) else (args[0] if args else "")
        if not _OURS.match(os.path.basename(os.fsdecode(argv0))):
            return
        for name in ("stdout", "stderr"):
            stream = getattr(self, name)
            if stream is None:
                continue
            record = bytearray()
            _captured.append(record)
            tee = _tee(stream, record, _pumps)
            if self.text_mode:
                import io
                tee = io.TextIOWrapper(tee, encoding=kw.get("encoding"), errors=kw.get("errors"))
            setattr(self, name, tee)


def _pem_secrets(root):
    """The body lines of every private key file under root."""
    found = set()
    for path in root.rglob("*"):
        try:
            if not path.is_file() or path.stat().st_size > 1 << 16:
                continue
            text = path.read_text(errors="replace").replace("\\n", "\n")  # also keys inside JSON
        except OSError:
            continue
        for block in re.findall(r"-----BEGIN [A-Z ]*PRIVATE KEY-----(.*?)-----END", text, re.S):
            found.update(line.strip() for line in block.splitlines() if len(line.strip()) >= 24)
    return found


def _server_secrets(funcargs):
    found = set()
    dev = funcargs.get("devserver")
    if dev is not None:
        try:
            state = dev.server.state
            found.update(state.config.get("tokens", []))
            for rec in list(state.tunnels.values()):
                for field in ("tunnel_private_key", "auth_password", "auth_token"):
                    value = str(rec.get(field) or "")
                    if field == "tunnel_private_key":
                        found.update(l.strip() for l in value.splitlines() if len(l.strip()) >= 24
                                     and not l.startswith("-----"))
                    elif value:
                        found.add(value)
        except Exception:  # a server that is gone already has told its secrets to no one new
            pass
    return found


def leaked_secrets(output, secrets):
    """The secrets that appear in output (bytes)."""
    return sorted(s for s in secrets if s and s.encode() in output)


@pytest.fixture(autouse=True)
def secrets_stay_secret(request, monkeypatch, tmp_path):
    _captured.clear()
    _pumps.clear()
    _extra_secrets.clear()
    monkeypatch.setattr(subprocess, "Popen", _RecordingPopen)
    yield
    secrets = _server_secrets(request.node.funcargs) | _pem_secrets(tmp_path) | set(_extra_secrets)
    for t in _pumps:  # the last bytes of programs that have ended
        t.join(0.2)
    output = b"\n".join(bytes(r) for r in _captured)
    leaked = leaked_secrets(output, secrets)
    assert not leaked, f"secrets in the program's output: {leaked}"

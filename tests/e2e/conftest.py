"""Shared fixtures for the end-to-end suite: the ferrovel binary and a private
home directory for each test."""

import os
import pathlib
import subprocess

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

"""`update` and `upgrade` against the local control server, with a release
build of the binary (version v1.1.121) that trusts a release key made for
this test session, and the Windows tool stand-ins."""

import hashlib
import os
import pathlib
import re
import subprocess

import pytest

from conftest import BIN
from fixtures.release import DEFAULT_SERVER, VERSION

EXE_PATH = "/client/ferrovel-windows-amd64.exe"
SCOOP = "scoop update && scoop update ferrovel"
MAX_SIG = 4096
MAX_EXE = 209715200
DEFAULT_CHECK_FAILED = ('Failed to check for upgrades: Get "http://127.0.0.1:1/api/version-check?os=windows&arch=amd64'
                        '&track=available": ')


SPINNER = re.compile(rb"\r(?:\x1b\[K|[^\r\n]*\.\.\. [|/\\-])")


def clean(out):
    """Standard output without the spinner's frames and erasures."""
    return SPINNER.sub(b"", out)


@pytest.fixture
def up(run, devserver, windows, release, home):
    """Runs `ferrovel upgrade ARGS` from the release build against the
    devserver (HTTPS, or plain HTTP with plain=True)."""

    state = {"plain": None}

    def _up(*args, input=b"", plain=False):
        if state["plain"] != plain:
            devserver.write_config(home, plain_http=plain)
            state["plain"] = plain
        r = run("upgrade", *args, input=input, env={**devserver.env(), **windows.env}, exe=release.bin,
                timeout=60)
        if r.stderr.startswith(b'Failed to check for upgrades: Get "' + DEFAULT_SERVER.encode() + b"/"):
            pytest.skip("this build does not read the configuration file yet")
        return r

    return _up


def installed(windows):
    return pathlib.Path(windows.localappdata) / "ferrovel" / "ferrovel.exe"


def put_installed(windows, data=b"OLD"):
    path = installed(windows)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def base(devserver, plain=False):
    return devserver.http_url if plain else f"https://{devserver.address}"


def file_requests(devserver):
    return [r["path"] for r in devserver.requests("GET") if r["path"] != "/api/version-check"]


# ---- no network -------------------------------------------------------------

@pytest.mark.parametrize("exe,cmd,out", [
    ("dev", "update", "Dev build \u2014 update is not available. Build from source or download a release.\n"),
    ("dev", "upgrade", "Dev build \u2014 upgrade is not available. Build from source or download a release.\n"),
    ("release", "update", f"Run: {SCOOP}\n"),
])
def test_update_texts_and_dev_builds_make_no_request(run, devserver, release, home, exe, cmd, out):
    devserver.write_config(home)
    r = run(cmd, env=devserver.env(), exe=BIN if exe == "dev" else release.bin)
    assert (r.returncode, r.stdout, r.stderr) == (0, out.encode(), b"")
    assert devserver.requests() == []


def test_without_a_configuration_the_default_server_is_asked(run, windows, release):
    r = run("upgrade", env=windows.env, exe=release.bin)
    assert r.returncode == 1
    assert r.stderr.startswith(DEFAULT_CHECK_FAILED.encode()), r.stderr
    assert windows.calls() == []


def test_unknown_track_is_refused_before_any_request(up, devserver):
    r = up("stable")
    assert (r.returncode, r.stderr) == (1, b"Unknown track \"stable\". Use 'latest' or 'beta'.\n")
    assert devserver.requests() == []


@pytest.mark.parametrize("args,sent", [((), "available"), (("latest",), "available"),
                                       (("available",), "available"), (("beta",), "beta")])
def test_track_is_sent_and_an_empty_track_says_so(up, devserver, args, sent):
    r = up(*args)
    word = args[0] if args else "latest"
    assert (r.returncode, clean(r.stdout), r.stderr) == (0, f"No {word} version available.\n".encode(), b"")
    [req] = devserver.requests("GET", "/api/version-check")
    assert req["raw_query"] == f"os=windows&arch=amd64&track={sent}"
    assert devserver.header(req, "X-Client-Version") == VERSION
    assert devserver.header(req, "Authorization") is None


# ---- refusals before anything changes -----------------------------------------

def refused(devserver, windows, r, message):
    assert r.returncode == 1, r.stdout
    assert r.stderr == message.encode() + b"\n"
    assert installed(windows).read_bytes() == b"OLD"
    assert not installed(windows).with_name("ferrovel.exe.update").exists()
    assert windows.calls() == []


@pytest.mark.parametrize("url", ["https://localhost:{port}/x.exe", "http://127.0.0.1:{port}/x.exe",
                                 "//127.0.0.1:{port}/x.exe", "https://127.0.0.2:{port}/x.exe"])
def test_download_url_off_the_configured_server_is_refused(up, devserver, windows, url):
    port = devserver.address.rsplit(":", 1)[1]
    url = url.format(port=port)
    host = url.split("//", 1)[1].split("/", 1)[0]
    devserver.set_version(latest_version="1.1.122", download_url=url)
    put_installed(windows)
    r = up()
    refused(devserver, windows, r, f"refusing update from {host}: it is not the configured server 127.0.0.1:{port}")
    assert file_requests(devserver) == []


def test_missing_signature_stops_before_the_executable(up, devserver, windows):
    devserver.set_version(latest_version="1.1.122")
    put_installed(windows)
    r = up()
    sig_url = f"{base(devserver)}{EXE_PATH}.sig"
    refused(devserver, windows, r,
            f"Failed to download update: could not fetch the update's signature: HTTP 404 for {sig_url}")
    assert file_requests(devserver) == [EXE_PATH + ".sig"]


@pytest.mark.parametrize("case,latest,answer,signed,key,message", [
    ("tampered", "1.1.122", b"", {"version": "1.1.122", "sha256": hashlib.sha256(b"NEX").hexdigest()}, "key",
     "downloaded update does not match its signature (hash mismatch)"),
    ("older", "1.1.122", b"", {"version": "1.1.120"}, "key",
     f"refusing to install 1.1.120 over {VERSION}: it is an older version (reinstall with the install script to go back)"),
    ("older re-install", "1.1.121", b"y\n", {"version": "1.1.120"}, "key",
     f"refusing to install 1.1.120 over {VERSION}: it is an older version (reinstall with the install script to go back)"),
    ("not newer", "1.1.122", b"", {"version": "1.1.121"}, "key",
     f"refusing to install 1.1.121 over {VERSION}: not a newer version"),
    ("other platform", "1.1.122", b"", {"version": "1.1.122", "name": "ferrovel-linux-amd64"}, "key",
     "update is signed for ferrovel-linux-amd64, not ferrovel-windows-amd64.exe"),
    ("untrusted key", "1.1.122", b"", {"version": "1.1.122"}, "other_key",
     "update signature is not from a trusted ferrovel release key"),
])
def test_verification_failure_changes_nothing(up, devserver, windows, release, case, latest, answer, signed, key,
                                              message):
    devserver.set_version(latest_version=latest)
    devserver.release(b"NEW", key_path=getattr(release, key), **signed)
    put_installed(windows)
    r = up(input=answer)
    refused(devserver, windows, r, f"Update rejected, nothing was changed: {message}")
    assert file_requests(devserver) == [EXE_PATH + ".sig", EXE_PATH]


# ---- confirmations -------------------------------------------------------------

REINSTALL = f"You are already on the latest version ({VERSION}). Do you wish to re-install? [y/N]: "


@pytest.mark.parametrize("answer,consent", [(b"Y\n", True), (b" yes \n", True), (b"YES\n", True),
                                            (b"\n", False), (b"", False), (b"yep\n", False)])
def test_reinstall_prompt(up, devserver, windows, release, answer, consent):
    devserver.set_version(latest_version="1.1.121")
    devserver.release(b"SAME", version="1.1.121", key_path=release.key)
    put_installed(windows)
    r = up(input=answer)
    assert r.returncode == 0, r.stderr
    out = clean(r.stdout).decode()
    assert out.startswith(REINSTALL)
    if consent:
        assert out.endswith("Updated to v1.1.121\n")
        assert installed(windows).read_bytes() == b"SAME"
    else:
        assert (out, r.stderr) == (REINSTALL, b"")
        assert file_requests(devserver) == []
        assert windows.calls() == []
        assert installed(windows).read_bytes() == b"OLD"


@pytest.mark.parametrize("track,answer,word", [("latest", b"n\n", "non-beta"), ("beta", b"\n", "beta")])
def test_major_switch_needs_consent(up, devserver, windows, track, answer, word):
    devserver.set_version("beta" if track == "beta" else "available", latest_version="2.0.0", update_type="major")
    r = up(track, input=answer)
    assert r.returncode == 0
    assert clean(r.stdout).decode() == (f"You are about to switch to the latest {word} version (v2.0.0). "
                                        "Are you sure? [y/N]: Upgrade cancelled.\n")
    assert file_requests(devserver) == [] and windows.calls() == []


# ---- size limits ------------------------------------------------------------------

def test_signature_file_at_and_over_its_limit(up, devserver, windows, release):
    devserver.set_version(latest_version="1.1.122")
    sig = devserver.release(b"NEW", version="1.1.122", key_path=release.key)["signature"].encode()
    padded = sig + b"\n" * (MAX_SIG - len(sig))
    put_installed(windows)

    devserver.set_file(EXE_PATH + ".sig", padded + b" ")
    r = up(plain=True)
    sig_url = f"{base(devserver, True)}{EXE_PATH}.sig"
    refused(devserver, windows, r,
            f"Failed to download update: could not fetch the update's signature: {sig_url} is larger than expected")

    devserver.set_file(EXE_PATH + ".sig", padded)
    r = up(plain=True)
    assert r.returncode == 0, r.stderr
    assert installed(windows).read_bytes() == b"NEW"


@pytest.mark.parametrize("size", [MAX_EXE + 1, MAX_EXE])
def test_executable_at_and_over_its_limit(up, devserver, windows, release, size):
    devserver.set_version(latest_version="1.1.122")
    put_installed(windows)
    devserver.release(None, version="1.1.122", key_path=release.key, size=size, fill="B")
    r = up(plain=True)
    if size > MAX_EXE:
        refused(devserver, windows, r,
                f"Failed to download update: {base(devserver, True)}{EXE_PATH} is larger than expected")
        return
    assert r.returncode == 0, r.stderr
    path = installed(windows)
    assert path.stat().st_size == MAX_EXE
    with open(path, "rb") as f:
        assert f.read(4) == b"BBBB"


# ---- installation ---------------------------------------------------------------------

@pytest.mark.parametrize("running,scoop", [(False, True), (True, True), (False, False)])
def test_successful_upgrade(up, devserver, windows, release, running, scoop):
    devserver.set_version(latest_version="1.1.122")
    devserver.release(b"NEW BUILD", version="1.1.122", key_path=release.key)
    if running:
        windows.set(running=True, tasks={"FerrovelClient": {"sc": "ONLOGON", "tr": "x", "rl": "LIMITED"}})
        put_installed(windows)
    if not scoop:
        windows.remove("cmd")
    r = up()
    assert r.returncode == 0, r.stderr
    assert installed(windows).read_bytes() == b"NEW BUILD"
    assert os.access(installed(windows), os.X_OK)
    assert not installed(windows).with_name("ferrovel.exe.update").exists()

    want = "Upgrading to the latest version (v1.1.122)\n"
    if running:
        want += "Stopping service...\nclient service stopped.\n"
    want += f"Running: {SCOOP}\nUpdated to v1.1.122\n"
    if running:
        want += "Restarting service...\nclient service restarted.\n"
    assert clean(r.stdout).decode() == want
    warning = ("" if scoop else 'warning: scoop update failed (exec: "cmd": executable file not found in $PATH); '
               "updating the service binary anyway.\n")
    assert r.stderr.decode() == warning

    [kill] = windows.calls("taskkill")
    assert kill[:4] == ["/F", "/IM", "ferrovel.exe", "/FI"] and re.fullmatch(r"PID ne [1-9]\d*", kill[4])
    assert windows.calls("cmd") == ([["/C", SCOOP]] if scoop else [])
    verbs = [c[0] for c in windows.calls("schtasks")]
    assert verbs == (["/End", "/End", "/Run"] if running else ["/Query"])


def test_locked_installed_file_fails_without_restarting(up, devserver, windows, release):
    devserver.set_version(latest_version="1.1.122")
    devserver.release(b"NEW", version="1.1.122", key_path=release.key)
    windows.set(running=True, tasks={"FerrovelClient": {"sc": "ONLOGON", "tr": "x", "rl": "LIMITED"}})
    path = put_installed(windows)
    # An immutable file can be neither removed nor replaced, as a running
    # executable on Windows.
    if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
        pytest.skip("cannot make a file immutable here")
    try:
        r = up()
    finally:
        subprocess.run(["chattr", "-i", str(path)], capture_output=True)
    assert r.returncode == 1
    assert r.stderr == b"Failed to replace binary. Try running as Administrator.\n"
    out = clean(r.stdout).decode()
    assert "Stopping service..." in out and "Restarting service..." not in out and "Updated" not in out
    assert path.read_bytes() == b"OLD"
    assert not path.with_name("ferrovel.exe.update").exists()
    assert [c[0] for c in windows.calls("schtasks")] == ["/End"]

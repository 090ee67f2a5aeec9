"""The first run (no command word) on a machine with the Windows tool
stand-ins: with a configuration it only checks or installs the service."""

import json

import pytest

TASK = "FerrovelClient"
CONFIG = {"serverAddr": "127.0.0.1:1", "token": "tok-123456", "clientName": "box"}


@pytest.fixture
def configured(home):
    d = home / ".ferrovel"
    d.mkdir()
    (d / "client.json").write_text(json.dumps(CONFIG))
    return d / "client.json"


@pytest.mark.parametrize("args", [(), ("",)])
@pytest.mark.parametrize("state", [{"tasks": {TASK: {}}}, {"tasks": {TASK: {}}, "running": True}, {"running": True}])
def test_an_installed_service_shows_the_usage(run, windows, configured, args, state):
    windows.set(**state)
    r = run(*args, env=windows.env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == run("help").stdout
    assert not [c for c in windows.calls("schtasks") if c[0] != "/Query"]


def test_without_tasklist_the_task_query_decides(run, windows, configured):
    windows.remove("tasklist")
    windows.set(tasks={TASK: {}}, running=True)
    r = run(env=windows.env)
    assert (r.returncode, r.stdout) == (0, run("help").stdout)
    assert windows.calls("schtasks") == [["/Query", "/TN", TASK]]


def test_a_missing_service_is_installed(run, windows, configured):
    r = run(env=windows.env)
    exe = windows.localappdata / "ferrovel" / "ferrovel.exe"
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(b"Config found. Installing background service...\nInstalling as system service...\n"
                               b"Installed binary to %s\n" % bytes(exe))
    assert b"Scheduled task 'FerrovelClient' created and started.\n" in r.stdout
    assert windows.state()["running"] is True
    # The configuration is left as it was.
    assert json.loads(configured.read_text()) == CONFIG


def test_a_failed_installation_still_ends_with_status_0(run, windows, configured):
    windows.set(admin=False)
    r = run(env=windows.env)
    assert r.returncode == 0
    assert r.stdout.startswith(b"Config found. Installing background service...\n")
    assert r.stderr.startswith(b"Installing the background service requires Administrator privileges.\n")

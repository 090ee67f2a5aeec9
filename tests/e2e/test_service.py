"""The background service on a machine whose Windows tools are the recording
stand-ins: installation, start/stop/restart, uninstall."""

import os
import re
import shutil

import pytest

from conftest import BIN

TASK = "FerrovelClient"
RULE = b"=" * 64
NOTE = b"Restart your terminal to pick up the updated PATH."
NOT_ADMIN = ("Installing the background service requires Administrator privileges.\n"
             "Right-click PowerShell \u2192 'Run as Administrator', then run:\n"
             "  ferrovel install-service\n").encode()
SUMMARY = (b"Scheduled task 'FerrovelClient' created and started.\n"
           b"It will run automatically at logon.\n"
           b"To stop:   schtasks /End /TN FerrovelClient\n"
           b"To remove: schtasks /Delete /TN FerrovelClient /F\n")
ADMIN_CHECK = ["-NoProfile", "-NonInteractive", "-Command",
               "[bool]([Security.Principal.WindowsPrincipal] [Security.Principal.WindowsIdentity]::GetCurrent())"
               ".IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)"]


def installed(base):
    return base / "ferrovel" / "ferrovel.exe"


def install_lines(exe):
    return (b"Installing as system service...\n"
            + b"Installed binary to %s\n" % bytes(exe)
            + b"Added %s to user PATH.\n" % bytes(exe.parent))


def test_not_an_administrator_copies_and_extends_path_first(run, windows):
    windows.set(admin=False)
    r = run("install-service", env=windows.env)
    exe = installed(windows.localappdata)
    assert r.returncode == 0
    assert r.stdout == install_lines(exe)
    assert r.stderr == NOT_ADMIN
    assert exe.read_bytes() == BIN.read_bytes()
    assert os.access(exe, os.X_OK)
    assert windows.state()["user_path"] == str(exe.parent)
    # PATH first, then the administrator check; no task is touched.
    assert [c[:2] for c in windows.calls()] == [["powershell", "-Command"], ["powershell", "-NoProfile"]]
    assert windows.calls("powershell")[1] == ADMIN_CHECK


def test_administrator_creates_and_starts_the_logon_task(run, windows):
    r = run("install-service", env=windows.env)
    exe = installed(windows.localappdata)
    launcher = exe.parent / "ferrovel-start.vbs"
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == install_lines(exe) + SUMMARY + b"\n" + RULE + b"\n" + NOTE + b"\n" + RULE + b"\n"
    assert windows.calls("schtasks") == [
        ["/Delete", "/TN", TASK, "/F"],
        ["/Create", "/SC", "ONLOGON", "/TN", TASK, "/TR", f'wscript.exe "{launcher}"', "/RL", "LIMITED", "/F"],
        ["/Run", "/TN", TASK],
    ]
    assert launcher.read_bytes() == (b'Set WshShell = CreateObject("WScript.Shell")\r\n'
                                     b'WshShell.Run """%s"" connect", 0, False' % bytes(exe))
    assert windows.state()["running"] is True


def test_a_refused_task_creation_prints_the_tool_message_and_keeps_the_files(run, windows):
    windows.set(create_error="Access is denied.")
    r = run("install-service", env=windows.env)
    exe = installed(windows.localappdata)
    assert r.returncode == 0
    assert r.stdout == install_lines(exe)
    assert r.stderr == b"Failed to create scheduled task: exit status 1\nERROR: Access is denied.\n"
    assert ["/Run", "/TN", TASK] not in windows.calls("schtasks")
    # Nothing is rolled back.
    assert exe.exists() and (exe.parent / "ferrovel-start.vbs").exists()


def test_a_refused_task_start_prints_the_tool_message(run, windows):
    windows.set(run_error="Access is denied.")
    r = run("install-service", env=windows.env)
    assert r.returncode == 0
    assert r.stdout == install_lines(installed(windows.localappdata))
    assert r.stderr == b"Failed to start task: exit status 1\nERROR: Access is denied.\n"
    assert windows.state()["running"] is False


def test_without_localappdata_the_home_directory_is_used(run, windows, home):
    env = dict(windows.env)
    del env["LOCALAPPDATA"]
    r = run("install-service", env=env)
    exe = installed(home / "AppData" / "Local")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(install_lines(exe))
    assert exe.read_bytes() == BIN.read_bytes()


@pytest.mark.parametrize("on_path", [False, True])
def test_running_from_the_installed_location_copies_nothing(run, windows, on_path):
    exe = installed(windows.localappdata)
    exe.parent.mkdir(parents=True)
    shutil.copy2(BIN, exe)
    env = dict(windows.env)
    if on_path:
        env["PATH"] = f"{windows.bin}:/usr/bin:{exe.parent}:/bin"
    r = run("install-service", env=env, exe=exe)
    assert (r.returncode, r.stderr) == (0, b"")
    expected = b"Installing as system service...\n"
    if not on_path:
        expected += b"Added %s to user PATH.\n" % bytes(exe.parent)
    expected += SUMMARY
    if not on_path:
        expected += b"\n" + RULE + b"\n" + NOTE + b"\n" + RULE + b"\n"
    assert r.stdout == expected
    assert bool(windows.calls("powershell")[:-1]) == (not on_path)
    assert ["/Run", "/TN", TASK] in windows.calls("schtasks")


def test_a_directory_with_dollar_and_quotes_reaches_powershell_as_a_literal(run, windows, tmp_path):
    base = tmp_path / "it's $HOME `whoami` \u2019q\u2018 $(x)"
    env = dict(windows.env, LOCALAPPDATA=str(base))
    windows.set(user_path="C:\\Windows")
    r = run("install-service", env=env)
    exe = installed(base)
    assert (r.returncode, r.stderr) == (0, b"")
    assert b"Added %s to user PATH.\n" % bytes(exe.parent) in r.stdout
    assert windows.state()["user_path"] == "C:\\Windows;" + str(exe.parent)


def test_a_failed_path_update_only_warns(run, windows):
    windows.set(path_fails=True)
    r = run("install-service", env=windows.env)
    exe = installed(windows.localappdata)
    assert r.returncode == 0
    assert r.stderr == b"Failed to add %s to PATH: exit status 1\nPlease add it manually.\n" % bytes(exe.parent)
    assert r.stdout == (b"Installing as system service...\nInstalled binary to %s\n" % bytes(exe)) + SUMMARY


def service_line(run, windows):
    r = run("status", env=windows.env)
    assert r.returncode == 0
    return r.stdout.splitlines()[0].decode()


RUNNING = "  Service:   \x1b[32m\u25cf\x1b[0m running"
STOPPED = "  Service:   \x1b[31m\u25cb\x1b[0m installed but not running (run 'ferrovel start')"
ABSENT = "  Service:   \x1b[31m\u25cb\x1b[0m not installed (run 'ferrovel install-service')"


def test_install_status_stop_start_restart_uninstall(run, windows, home):
    assert service_line(run, windows) == ABSENT
    assert run("install-service", env=windows.env).returncode == 0
    assert service_line(run, windows) == RUNNING
    windows.clear_calls()

    r = run("stop", env=windows.env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"client service stopped.\n", b"")
    assert windows.calls() == [["schtasks", "/End", "/TN", TASK]]
    assert service_line(run, windows) == STOPPED
    windows.clear_calls()

    r = run("start", env=windows.env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"client service started.\n", b"")
    calls = windows.calls()
    assert calls[0] == ["schtasks", "/Run", "/TN", TASK]
    assert calls[1][0] == "tasklist" and re.fullmatch(r"PID ne \d+", calls[1][4])
    assert calls[1][1:4] == ["/FI", "IMAGENAME eq ferrovel.exe", "/FI"] and calls[1][5:] == ["/NH"]
    assert service_line(run, windows) == RUNNING

    windows.clear_calls()
    r = run("restart", env=windows.env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"client service restarted.\n", b"")
    assert [c[:2] for c in windows.calls()] == [["schtasks", "/End"], ["schtasks", "/Run"], ["tasklist", "/FI"]]

    (home / ".ferrovel").mkdir()
    (home / ".ferrovel" / "client.json").write_text("{}")
    windows.clear_calls()
    exe = installed(windows.localappdata)
    r = run("uninstall", env=windows.env)
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout == (b"Removed scheduled task 'FerrovelClient'\n" + b"Removed %s\n" % bytes(exe)
                        + b"Removed %s\n" % bytes(home / ".ferrovel") + b"client service uninstalled.\n")
    calls = windows.calls()
    assert calls[0] == ["schtasks", "/End", "/TN", TASK]
    assert calls[1][:5] == ["taskkill", "/F", "/IM", "ferrovel.exe", "/FI"] and re.fullmatch(r"PID ne \d+", calls[1][5])
    assert calls[2] == ["schtasks", "/Delete", "/TN", TASK, "/F"]
    assert not exe.exists() and not (home / ".ferrovel").exists()
    # The launcher and the directory stay.
    assert (exe.parent / "ferrovel-start.vbs").exists()
    assert windows.state()["tasks"] == {} and windows.state()["running"] is False
    assert service_line(run, windows) == ABSENT

    # A second uninstall: the task is gone and the executable is not mentioned.
    r = run("uninstall", env=windows.env)
    assert r.returncode == 0
    assert r.stderr == b"Failed to remove scheduled task 'FerrovelClient': exit status 1\n"
    assert r.stdout == b"Removed %s\nclient service uninstalled.\n" % bytes(home / ".ferrovel")


@pytest.mark.parametrize("word,verb", [("start", "start"), ("stop", "stop"), ("restart", "restart")])
def test_control_without_a_task_fails(run, windows, word, verb):
    r = run(word, env=windows.env)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"Failed to %s client service: exit status 1\n" % verb.encode()


def test_control_when_schtasks_is_missing(run, windows):
    windows.remove("schtasks")
    r = run("stop", env=windows.env)
    assert r.returncode == 1
    assert r.stderr == b'Failed to stop client service: exec: "schtasks": executable file not found in $PATH\n'


def test_start_when_the_client_never_appears(run, windows):
    windows.set(tasks={TASK: {"sc": "ONLOGON"}}, run_starts_client=False)
    r = run("start", env=windows.env, timeout=20)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (b"client service did not come up after start within 12s. "
                        b"Run 'ferrovel status' or check service logs.\n")
    # It polled all along.
    assert len(windows.calls("tasklist")) > 10


def test_an_unwritable_destination_stops_the_installation(run, windows):
    exe = installed(windows.localappdata)
    exe.mkdir(parents=True)
    r = run("install-service", env=windows.env)
    assert r.returncode == 0
    assert r.stdout == b"Installing as system service...\n"
    assert r.stderr == b"Failed to install binary: failed to create destination: open %s: is a directory\n" % bytes(exe)
    assert windows.calls() == []

"""The first run through connect on a machine with the Windows tool
stand-ins: save the configuration, install the service, hand over to it."""

import json
import signal
import subprocess
import threading

from conftest import BIN


def test_a_first_run_with_flags_saves_installs_and_hands_over(run, windows, home):
    r = run("-token", "tok-abcdef", "-client-name", "box", "-server", "127.0.0.1:1", env=windows.env)
    exe = windows.localappdata / "ferrovel" / "ferrovel.exe"
    config = home / ".ferrovel" / "client.json"
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.startswith(b"Config saved to %s\nInstalling as system service...\nInstalled binary to %s\n"
                               % (bytes(config), bytes(exe)))
    assert r.stdout.endswith(b"The service is now running in the background.\n")
    assert b"Token" not in r.stdout
    assert json.loads(config.read_text()) == {"serverAddr": "127.0.0.1:1", "token": "tok-abcdef", "clientName": "box"}
    assert windows.state()["running"] is True
    assert exe.exists()


def test_a_first_run_whose_installation_fails_goes_on_in_the_terminal(windows, home):
    windows.set(admin=False)
    env = dict(windows.env, HOME=str(home), LANG="C.UTF-8")
    p = subprocess.Popen([str(BIN), "connect", "-token", "tok-abcdef", "-client-name", "box",
                          "-server", "127.0.0.1:1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, cwd=home)
    watchdog = threading.Timer(20, p.kill)
    watchdog.start()
    try:
        # The interrupt is only taken over once the client runs: wait for its
        # first registration attempt to fail.
        for line in p.stderr:
            if line.rstrip().endswith(b"(retrying in 5s)"):
                break
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=10)
    finally:
        watchdog.cancel()
        p.kill()
        p.wait()
    assert p.returncode == 0
    assert out.endswith(b"Service installation failed. Continuing in the current terminal.\n")
    assert b"Installing as system service...\n" in out
    assert (home / ".ferrovel" / "client.json").exists()

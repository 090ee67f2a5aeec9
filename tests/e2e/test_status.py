"""The status command: the service line from the Windows tools, the connected
line from the control server; always exit status 0 and nothing on stderr."""

import socket

import pytest

RED, GREEN, RESET = "\x1b[31m", "\x1b[32m", "\x1b[0m"
GOOD, OTHER = "\u25cf", "\u25cb"


def service_line(state):
    return {
        "running": f"  Service:   {GREEN}{GOOD}{RESET} running\n",
        "installed": f"  Service:   {RED}{OTHER}{RESET} installed but not running (run 'ferrovel start')\n",
        "absent": f"  Service:   {RED}{OTHER}{RESET} not installed (run 'ferrovel install-service')\n",
    }[state]


def connected(text, ok=False):
    colour, mark = (GREEN, GOOD) if ok else (RED, OTHER)
    return f"  Connected: {colour}{mark}{RESET} {text}\n"


@pytest.fixture
def status(run, windows, devserver):
    def _status(**tools):
        if tools:
            windows.set(**tools)
        env = dict(windows.env)
        env.update(devserver.env())
        r = run("status", env=env)
        assert (r.returncode, r.stderr) == (0, b""), r.stderr
        return r.stdout.decode()

    return _status


TASK = {"FerrovelClient": {"sc": "ONLOGON", "tr": "x", "rl": "LIMITED"}}


def test_running_and_connected(status, devserver, home):
    devserver.write_config(home)
    devserver.script("GET", "/api/online-clients", {"status": 200, "json": {"test-pc": True, "other": False}})
    assert status(running=True, tasks=TASK) == service_line("running") + connected("connected", ok=True)
    (req,) = devserver.requests("GET", "/api/online-clients")
    assert devserver.header(req, "Authorization") == "bearer test-token"
    assert req["tls"] is True


def test_installed_and_seen_under_another_name(status, devserver, home):
    devserver.write_config(home, client_name="laptop")
    devserver.script("GET", "/api/online-clients", {"status": 200, "json": {"test-pc": True}})
    assert status(tasks=TASK) == service_line("installed") + connected("disconnected")


def test_without_configuration(status, devserver):
    assert status() == service_line("absent") + connected("no config (run 'ferrovel' to set up)")
    assert devserver.requests() == []


@pytest.mark.parametrize("reply,text", [
    ({"status": 401, "body": "unauthorized"}, "unknown (HTTP 401)"),
    ({"status": 302, "headers": {"Location": "/elsewhere"}}, "unknown (HTTP 404)"),
    ({"status": 200, "json": ["test-pc"]}, "unknown (parse error)"),
    ({"status": 200, "json": {"test-pc": "true"}}, "unknown (parse error)"),
    ({"status": 200, "body": "not json"}, "unknown (parse error)"),
    ({"status": 200, "body": "null"}, "disconnected"),
    ({"status": 200, "json": {"test-pc": None}}, "disconnected"),
    ({"status": 200, "json": {"test-pc": False}}, "disconnected"),
])
def test_online_clients_outcomes(status, devserver, home, reply, text):
    devserver.write_config(home, plain_http=True)
    devserver.script("GET", "/api/online-clients", reply)
    assert status() == service_line("absent") + connected(text)
    (req,) = devserver.requests("GET", "/api/online-clients")
    assert req["tls"] is False


def test_server_unreachable(status, devserver, home):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    devserver.write_config(home, serverAddr=f"127.0.0.1:{port}")
    assert status() == service_line("absent") + connected("unknown (server unreachable)")


def test_the_real_online_list(status, devserver, home):
    devserver.write_config(home)
    devserver.register("test-pc")
    # Registered but without an event stream: not connected.
    assert status() == service_line("absent") + connected("disconnected")

"""The long-running client (`connect`) against the local control server:
registration, the event stream, reconciliation, signals and exit statuses."""

import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import BIN
from fixtures.upstream import Upstream, echo, visit

LOG_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
REMOVED = "client was removed from server. Run 'ferrovel reconfigure' to set up again"


class Client:
    """A running `ferrovel connect` with its standard error collected line by line."""

    def __init__(self, home, args=("connect",), env=None, stdin=b""):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LANG": "C.UTF-8"}
        if env:
            e.update(env)
        self.proc = subprocess.Popen([str(BIN), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e, cwd=home)
        self.proc.stdin.write(stdin)
        self.proc.stdin.close()
        self.err_lines = []
        self.out = b""
        self._lock = threading.Lock()
        self._t_err = threading.Thread(target=self._read_err, daemon=True)
        self._t_out = threading.Thread(target=self._read_out, daemon=True)
        self._t_err.start()
        self._t_out.start()

    def _read_err(self):
        for line in self.proc.stderr:
            with self._lock:
                self.err_lines.append(line)

    def _read_out(self):
        self.out = self.proc.stdout.read()

    def lines(self):
        """Standard error lines without their log time prefix."""
        with self._lock:
            return [LOG_PREFIX.sub(b"", l).decode(errors="replace").rstrip("\n") for l in self.err_lines]

    def stderr(self):
        with self._lock:
            return b"".join(self.err_lines).decode(errors="replace")

    def count(self, text):
        return sum(1 for l in self.lines() if l == text)

    def wait_line(self, pred, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(pred(l) for l in self.lines()):
                return True
            if self.proc.poll() is not None:
                self._t_err.join(1)
                return any(pred(l) for l in self.lines())
            time.sleep(0.02)
        return False

    def wait(self, timeout=10.0):
        rc = self.proc.wait(timeout)
        self._t_err.join(2)
        self._t_out.join(2)
        return rc

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


@pytest.fixture
def start(home, devserver):
    started = []

    def _start(args=("connect",), env=None, stdin=b""):
        c = Client(home, args, {**devserver.env(), **(env or {})}, stdin)
        started.append(c)
        return c

    yield _start
    for c in started:
        c.kill()


def running(c, devserver, name="test-pc"):
    """Waits until the client has registered and its event stream is open."""
    devserver.wait_stream(name, timeout=10)
    assert c.wait_line(lambda l: l == "SSE: connected")


# --- registration -------------------------------------------------------------------

def test_authentication_failure_is_not_retried(home, devserver, start):
    devserver.write_config(home)
    devserver.script("POST", "/api/clients/", {"status": 401, "body": "bad token"})
    c = start()
    assert c.wait() == 1
    assert c.stderr() == "authentication failed. Run 'ferrovel reconfigure' to update your token\n"
    assert len(devserver.requests("POST", "/api/clients/")) == 1


def test_not_found_with_body_shows_two_lines_without_retry(home, devserver, start):
    devserver.write_config(home)
    devserver.script("POST", "/api/clients/", {"status": 404, "body": "no such account"})
    c = start()
    assert c.wait() == 1
    assert c.stderr() == ("failed to register client (HTTP 404): no such account\n"
                          "Run 'ferrovel reconfigure' if your credentials have changed\n")
    assert len(devserver.requests("POST", "/api/clients/")) == 1


def test_server_error_is_retried_after_five_seconds(home, devserver, start):
    devserver.write_config(home)
    devserver.script("POST", "/api/clients/", {"status": 503, "body": "maintenance"})
    c = start()
    running(c, devserver)
    retry = [l for l in c.lines() if l.endswith("(retrying in 5s)")]
    assert retry == ["Run 'ferrovel reconfigure' if your credentials have changed (retrying in 5s)"]
    assert "failed to register client (HTTP 503): maintenance" in c.lines()
    regs = devserver.requests("POST", "/api/clients/")
    assert len(regs) == 2
    assert regs[0]["tls"] is True
    c.signal()
    assert c.wait() == 0
    assert "Shutting down..." not in c.lines()


def test_interrupt_while_registration_waits_shuts_down_cleanly(home, devserver, start):
    devserver.write_config(home)
    devserver.script("POST", "/api/clients/", {"status": 503, "times": -1})
    c = start()
    assert c.wait_line(lambda l: l.endswith("(retrying in 5s)"))
    t0 = time.monotonic()
    c.signal()
    assert c.wait() == 0
    assert time.monotonic() - t0 < 2
    assert c.lines()[-1] == "Shutting down..."


def test_client_name_is_query_escaped(home, devserver, start):
    devserver.write_config(home, client_name="my pc & co")
    c = start()
    running(c, devserver, "my pc & co")
    reg = devserver.requests("POST", "/api/clients/")[0]
    assert reg["raw_query"] == "client-name=my+pc+%26+co&client-os=windows"
    assert devserver.header(reg, "Authorization") == "bearer test-token"
    assert devserver.header(reg, "X-Client-Version") == "dev"
    ev = devserver.requests("GET", "/api/events")[0]
    assert ev["raw_query"] == "client-name=my+pc+%26+co"
    assert devserver.header(ev, "Accept") is None
    lst = devserver.requests("GET", "/api/tunnels")[0]
    assert lst["raw_query"] == "client-name=my+pc+%26+co"
    assert devserver.header(lst, "If-None-Match") is None


# --- run loop and event stream ---------------------------------------------------------------

def test_interrupt_while_running_ends_quietly(home, devserver, start):
    devserver.write_config(home)
    c = start()
    running(c, devserver)
    c.signal()
    assert c.wait() == 0
    assert "Shutting down..." not in c.lines()
    assert c.out == b""


def test_termination_request_ends_quietly(home, devserver, start):
    devserver.write_config(home)
    c = start()
    running(c, devserver)
    c.signal(signal.SIGTERM)
    assert c.wait() == 0
    assert "Shutting down..." not in c.lines()


def test_forbidden_event_stream_means_removed(home, devserver, start):
    devserver.write_config(home)
    devserver.script("GET", "/api/events", {"status": 403, "body": "gone"})
    c = start()
    assert c.wait() == 1
    lines = c.lines()
    assert "SSE: client not recognized by server (may have been deleted)" in lines
    assert lines[-1] == REMOVED
    assert not any(l.startswith("SSE: reconnecting") for l in lines)


def test_disconnect_event_means_removed(home, devserver, start):
    devserver.write_config(home)
    c = start()
    running(c, devserver)
    devserver.disconnect("test-pc")
    assert c.wait() == 1
    assert "SSE: received disconnect event from server" in c.lines()
    assert c.lines()[-1] == REMOVED


def test_unexpected_event_stream_status_is_retried(home, devserver, start):
    devserver.write_config(home)
    devserver.script("GET", "/api/events", {"status": 500, "body": "oops"})
    c = start()
    assert c.wait_line(lambda l: l == "SSE: unexpected status 500")
    assert c.wait_line(lambda l: l == "SSE: reconnecting in 5s...")
    c.signal()
    assert c.wait() == 0


def test_events_during_a_slow_reconcile_collapse_into_one(home, devserver, start):
    devserver.write_config(home)
    c = start()
    running(c, devserver)
    # The initial reconcile and the one for "event: connected".
    devserver.wait_requests("GET", "/api/tunnels", 2)
    time.sleep(0.3)
    base = len(devserver.requests("GET", "/api/tunnels"))
    devserver.script("GET", "/api/tunnels", {"delay": 1.5, "pass": True})
    devserver.send_events("test-pc", "event: tunnel-update", "data: {}")
    devserver.wait_requests("GET", "/api/tunnels", base + 1)
    for _ in range(5):
        devserver.send_events("test-pc", "event: tunnel-update", "data: {}")
    time.sleep(2.5)
    fetches = len(devserver.requests("GET", "/api/tunnels"))
    assert base + 1 < fetches <= base + 2
    c.signal()
    assert c.wait() == 0


def test_same_etag_is_not_applied_twice(home, devserver, start):
    devserver.write_config(home)
    c = start()
    running(c, devserver)
    devserver.wait_requests("GET", "/api/tunnels", 2)
    time.sleep(0.3)
    assert c.count("SyncTunnels") == 1
    devserver.add_tunnel(domain="a.example.test", client_name="test-pc", provision=False)
    assert c.wait_line(lambda l: l == "New tunnel a.example.test")
    assert c.count("SyncTunnels") == 2
    # A list without an ETag is applied every time, but equal records stay.
    devserver.config(etag="")
    devserver.send_events("test-pc", "event: tunnel-update")
    devserver.wait_requests("GET", "/api/tunnels", 4)
    assert c.wait_line(lambda l: c.count("SyncTunnels") == 3)
    assert c.count("Restart tunnel a.example.test") == 0
    devserver.delete_tunnel("a.example.test")
    assert c.wait_line(lambda l: l == "Kill tunnel a.example.test")
    c.signal()
    assert c.wait() == 0


# --- flags, prompts and the first run -----------------------------------------------------------

def test_help_prints_the_flag_list(run):
    r = run("connect", "-h")
    assert r.returncode == 0
    err = r.stderr.decode()
    assert err.startswith("Usage of ferrovel:\n")
    assert "  -acme-use-staging\n    \tUse ACME (ie Let's Encrypt) staging servers\n" in err
    assert "  -server string\n    \tferrovel server\n" in err


def test_undefined_flag_is_a_flag_error(run):
    r = run("connect", "--bogus")
    assert r.returncode == 2
    err = r.stderr.decode()
    assert err.startswith("flag provided but not defined: -bogus\nUsage of ferrovel:\n")


def test_first_run_with_flags_saves_and_continues_in_the_terminal(home, devserver, start, tmp_path):
    empty = tmp_path / "empty-path"
    empty.mkdir()
    c = start(args=("connect", "--server", devserver.address, "--token", devserver.token,
                    "--client-name", "first-pc", "ignored-word", "--bogus"),
              env={"PATH": str(empty)})
    running(c, devserver, "first-pc")
    saved = json.loads((home / ".ferrovel" / "client.json").read_text())
    assert saved["token"] == devserver.token
    assert saved["clientName"] == "first-pc"
    assert saved["serverAddr"] == devserver.address
    c.signal()
    assert c.wait() == 0
    assert b"Token:" not in c.out
    assert c.out.endswith(b"Service installation failed. Continuing in the current terminal.\n")


def test_missing_token_is_prompted_and_not_saved(home, devserver, start):
    cfg = devserver.write_config(home)
    data = json.loads(cfg.read_text())
    del data["token"]
    cfg.write_text(json.dumps(data))
    c = start(stdin=b"  " + devserver.token.encode() + b"  \n")
    running(c, devserver)
    c.signal()
    assert c.wait() == 0
    assert c.out == b"Token: "
    assert "token" not in json.loads(cfg.read_text())


def test_empty_token_answer_fails(home, devserver, start):
    cfg = devserver.write_config(home)
    data = json.loads(cfg.read_text())
    del data["token"]
    cfg.write_text(json.dumps(data))
    c = start(stdin=b"\n")
    assert c.wait() == 1
    assert c.stderr() == "Token is required\n"


def test_server_flag_wins_for_this_run_only(home, devserver, start):
    cfg = devserver.write_config(home, plain_http=False)
    data = json.loads(cfg.read_text())
    data["serverAddr"] = "127.0.0.1:1"
    cfg.write_text(json.dumps(data))
    c = start(args=("connect", "-server=" + devserver.http_url))
    running(c, devserver)
    assert devserver.requests("POST", "/api/clients/")[0]["tls"] is False
    c.signal()
    assert c.wait() == 0
    assert json.loads(cfg.read_text())["serverAddr"] == "127.0.0.1:1"


def test_development_build_makes_no_version_check(home, devserver, start):
    devserver.write_config(home)
    c = start()
    running(c, devserver)
    c.signal()
    assert c.wait() == 0
    assert devserver.requests("GET", "/api/version-check") == []


# --- tunnels end to end ---------------------------------------------------------------


def _visit(port, payload):
    """The answer through the tunnel's public side, or None while it is down."""
    try:
        return visit(port, payload, timeout=3)
    except OSError:
        return None


def _until(check, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.2)
    return False


def test_tunnel_relays_visitors_and_comes_back_after_a_tunnel_server_restart(home, devserver, start):
    upstream = Upstream(echo)
    port = upstream.port
    try:
        devserver.write_config(home)
        devserver.admin("POST", "tunnels", {"domain": "site.example.test", "client_name": "test-pc",
                                            "client_address": "127.0.0.1", "client_port": port})
        c = start()
        running(c, devserver)
        rec = devserver.wait_tunnel_listening("site.example.test", timeout=15)
        public = rec["tunnel_port"]
        payload = os.urandom(256 * 1024)
        assert _visit(public, payload) == payload

        devserver.sshd.restart()
        # The session ends at once; the worker dials again after its first back-off.
        assert c.wait_line(lambda l: l.startswith("session ended") or "connection lost" in l, timeout=10), \
            c.stderr()
        assert _until(lambda: _visit(public, b"after restart") == b"after restart", timeout=20), c.stderr()
        assert c.proc.poll() is None
    finally:
        upstream.close()

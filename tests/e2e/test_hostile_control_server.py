"""A control server that sends what it should not (devserver, scripted):
tunnel records with ports out of range and addresses with control
characters, text that would forge log lines or drive the terminal, oversized
error bodies, and downloads that stop in the middle."""

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN
from fixtures.upstream import Upstream, echo, visit
from test_connect import running, start  # noqa: F401 - the fixture


@pytest.mark.parametrize("bad, error", [
    ({"server_port": 70000}, "invalid server_port 70000 (a port is 1 to 65535)"),
    ({"server_port": -1}, "invalid server_port -1 (a port is 1 to 65535)"),
    ({"client_port": 65536 + 22}, "invalid client_port 65558 (a port is 1 to 65535)"),
    ({"tunnel_port": 1 << 20}, "invalid tunnel_port 1048576 (a port is 0 to 65535)"),
    ({"server_address": "127.0.0.1\u0000.evil.test"},
     'invalid server_address "127.0.0.1\\x00.evil.test" (control characters)'),
    ({"client_address": "127.0.0.1\r\nHost: evil"},
     'invalid client_address "127.0.0.1\\r\\nHost: evil" (control characters)'),
])
def test_a_record_with_bad_endpoints_fails_alone(home, devserver, start, bad, error):  # noqa: F811
    upstream = Upstream(echo)
    try:
        devserver.write_config(home)
        devserver.add_tunnel(domain="good.example.test", client_name="test-pc", client_address="127.0.0.1",
                             client_port=upstream.port)
        record = {"client_address": "127.0.0.1", "client_port": upstream.port, "server_address": "127.0.0.1",
                  "server_port": devserver.sshd.port, "tunnel_port": 7000, "username": "nobody", **bad}
        devserver.add_tunnel(domain="bad.example.test", client_name="test-pc", provision=False, **record)
        c = start()
        running(c, devserver)
        want = f"Tunnel bad.example.test error: Unable to start the tunnel: {error}"
        assert c.wait_line(lambda l: l == want, timeout=15), c.stderr()
        assert c.wait_line(lambda l: l.startswith("Tunnel bad.example.test: reconnecting in 5s"), timeout=5)
        # The other tunnel goes on.
        rec = devserver.wait_tunnel_listening("good.example.test", timeout=15)
        assert visit(rec["tunnel_port"], b"still here") == b"still here"
        assert c.proc.poll() is None
        assert upstream.accepted == 1
    finally:
        upstream.close()


# --- text chosen by the server ------------------------------------------------------

FORGED = "2020/01/01 00:00:00 Tunnel good.example.test: all fine"


def test_a_domain_cannot_forge_log_lines_or_drive_the_terminal(home, devserver, start):  # noqa: F811
    devserver.write_config(home)
    evil = f"evil.example.test\n{FORGED}\r\x1b[2J\x1b]0;owned\x07\u009b31m"
    devserver.add_tunnel(domain=evil, client_name="test-pc", provision=False, server_address="127.0.0.1",
                         server_port=1, tunnel_port=7000, username="nobody", client_address="127.0.0.1",
                         client_port=1)
    c = start()
    running(c, devserver)
    shown = "evil.example.test\\n2020/01/01 00:00:00 Tunnel good.example.test: all fine\\r\\x1b[2J\\x1b]0;owned\\x07\\u009b31m"
    assert c.wait_line(lambda l: l == f"Tunnel {shown}: reconnecting in 5s...", timeout=15), c.stderr()
    assert f"New tunnel {shown}" in c.lines()
    assert f"Ferrovel {shown}" in c.lines()
    raw = c.stderr()
    assert "\x1b" not in raw and "\r" not in raw and "\u009b" not in raw
    # Every line is one of ours, with the time it was written.
    assert not any(line.startswith("2020/01/01") for line in raw.splitlines()), raw


def test_list_shows_server_text_escaped_and_ordinary_text_as_it_is(run, home, devserver):
    devserver.config(provision=False)
    devserver.write_config(home)
    devserver.add_tunnel(domain="plain.example.test", client_name="test-pc", client_address="127.0.0.1",
                         client_port=1, tls_termination="server")
    devserver.add_tunnel(domain="x\x1b[2J\ry.example.test", client_name="test-pc",
                         client_address="127.0.0.1\x1b]0;t\x07", client_port=1, tls_termination="server\nforged")
    r = run("list", env=devserver.env())
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "\x1b" not in out and "\r" not in out
    lines = out.splitlines()
    assert lines[0].split() == ["DOMAIN", "TARGET", "TLS", "SSL", "WS", "STATUS", "UPSTREAM"]
    rows = [re.split(r" {2,}", l.strip()) for l in lines[1:]]
    assert ["plain.example.test", "127.0.0.1:1", "server"] in [r[:3] for r in rows], out
    assert ["x\\x1b[2J\\ry.example.test", "127.0.0.1\\x1b]0;t\\x07:1", "server\\nforged"] in [r[:3] for r in rows], out
    assert not any(l.startswith("forged") for l in lines)


def test_an_echoed_error_body_is_capped(home, devserver, start):  # noqa: F811
    devserver.write_config(home)
    body = "no such account " + "A" * (10 << 20)
    devserver.script("POST", "/api/clients/", {"status": 404, "body": body})
    c = start()
    assert c.wait(30) == 1
    err = c.stderr()
    assert len(err) < 8192
    assert err.startswith("failed to register client (HTTP 404): no such account AAAA")
    assert err.endswith(f" [... {len(body) - 4096} more bytes]\n"
                        "Run 'ferrovel reconfigure' if your credentials have changed\n"), err[-300:]


# --- the token ------------------------------------------------------------------------

def test_a_stored_token_with_a_line_break_is_refused_and_never_sent(run, home, devserver):
    devserver.write_config(home)
    cfg_path = home / ".ferrovel" / "client.json"
    cfg = json.loads(cfg_path.read_text())
    cfg["token"] = "test-token\r\nX-Injected: 1"
    cfg_path.write_text(json.dumps(cfg))
    for args in (("list",), ("delete", "a.example.test"), ("connect",)):
        r = run(*args, env=devserver.env(), timeout=30)
        assert r.returncode == 1, (args, r.stderr)
        assert r.stderr.endswith(b"invalid token: it contains control characters\n"
                                 b"Run 'ferrovel reconfigure' to set it again\n"), (args, r.stderr)
        assert b"test-token" not in r.stderr + r.stdout
    assert devserver.requests() == []


# --- rename "" --------------------------------------------------------------------------

def test_rename_to_an_empty_name_is_a_usage_error(run, home, devserver):
    devserver.write_config(home, client_name="desk")
    before = (home / ".ferrovel" / "client.json").read_bytes()
    r = run("rename", "", env=devserver.env())
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"Usage: ferrovel rename <new-name>\n")
    assert (home / ".ferrovel" / "client.json").read_bytes() == before
    assert devserver.requests("PUT", "/api/clients/") == []


# --- odd local files --------------------------------------------------------------------

def test_a_configuration_behind_a_symbolic_link_is_written_through(run, home, devserver, tmp_path):
    real_dir = tmp_path / "elsewhere"
    real_dir.mkdir()
    devserver.write_config(home, client_name="desk")
    cfg = home / ".ferrovel" / "client.json"
    real = real_dir / "client.json"
    real.write_bytes(cfg.read_bytes())
    cfg.unlink()
    cfg.symlink_to(real)
    r = run("rename", "laptop", env=devserver.env())
    assert r.returncode == 0, r.stderr
    assert cfg.is_symlink()
    assert json.loads(real.read_text())["clientName"] == "laptop"
    assert sorted(p.name for p in real_dir.iterdir()) == ["client.json"]


def test_a_configuration_that_is_a_fifo_is_refused_at_once(run, home):
    d = home / ".ferrovel"
    d.mkdir()
    os.mkfifo(d / "client.json")
    r = run("list", timeout=20)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == f"Failed to read config: read {d / 'client.json'}: not a regular file\n".encode()


# --- many tunnels -----------------------------------------------------------------------

def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_a_long_list_under_a_memory_limit_never_aborts(home, devserver):
    """300 tunnels under a 1.5 GiB address-space limit: every worker starts
    (small stacks; with 8 MiB ones thread creation failed after about 60
    workers and the process ended with SIGABRT), and the process lives on."""
    devserver.write_config(home)
    closed = _closed_port()
    count = 300
    for i in range(count):
        devserver.add_tunnel(domain=f"t{i:03d}.example.test", client_name="test-pc", provision=False,
                             server_address="127.0.0.1", server_port=closed, tunnel_port=7000, username="u",
                             client_address="127.0.0.1", client_port=1)
    # One malloc arena: the limit then binds thread stacks, not the
    # allocator's per-thread reservations.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LANG": "C.UTF-8",
           "MALLOC_ARENA_MAX": "1", **devserver.env()}
    limit = 1536 << 20
    proc = subprocess.Popen(["/usr/bin/prlimit", f"--as={limit}", str(BIN), "connect"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, cwd=home)
    lines = []
    threading.Thread(target=lambda: lines.extend(l.decode(errors="replace") for l in proc.stderr),
                     daemon=True).start()
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            tried = sum("reconnecting in" in l for l in lines)
            waiting = sum("cannot start its worker" in l for l in lines)
            if tried + waiting >= count:
                break
            time.sleep(0.2)
        time.sleep(1)
        assert proc.poll() is None, f"exit status {proc.returncode}:\n" + "".join(lines[-20:])
        tried = {l.split()[3] for l in lines if "reconnecting in" in l}
        waiting = [l for l in lines if "cannot start its worker" in l]
        assert len(tried) == count and not waiting, "".join(lines[-20:])
    finally:
        proc.kill()
        proc.wait(10)

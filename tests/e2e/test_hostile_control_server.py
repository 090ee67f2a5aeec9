"""A control server that sends what it should not (devserver, scripted):
tunnel records with ports out of range and addresses with control
characters, text that would forge log lines or drive the terminal, oversized
error bodies, and downloads that stop in the middle."""

import json
import os

import pytest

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
        devserver.add_tunnel(domain="bad.example.test", client_name="test-pc", client_address="127.0.0.1",
                             client_port=upstream.port, provision=False, server_address="127.0.0.1",
                             server_port=devserver.sshd.port, tunnel_port=7000, username="nobody", **bad)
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

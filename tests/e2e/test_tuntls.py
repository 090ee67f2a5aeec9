"""tuntls: standard input/output or local connections joined to TLS on port
443 of a server. The servers are Python TLS servers on port 443 of a random
loopback address, trusted through SSL_CERT_FILE (or not)."""

import hashlib
import os
import random
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import BIN
from devserver import tls
from devserver.sshd import free_port
from fixtures.upstream import Upstream, recv_all


def loopback_address():
    for _ in range(50):
        ip = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        with socket.socket() as s:
            try:
                s.bind((ip, 443))
                return ip
            except OSError:
                continue
    pytest.skip("no free loopback address with port 443")


def hash_then_blob(c, gate=None):
    """Reads until the peer's end, then answers with the SHA-256 of what
    came and 1 MiB more (after gate is set, when given)."""
    data = recv_all(c)
    if gate is not None:
        gate.wait(30)
    c.sendall(hashlib.sha256(data).hexdigest().encode() + b"\n" + b"z" * (1 << 20))


class TlsServer:
    def __init__(self, tmp_path, handler):
        self.ip = loopback_address()
        ca, cert, key = tls.ensure_certificates(tmp_path / f"tls-{self.ip}", names=("localhost",), ips=(self.ip,))
        self.ca = ca
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.up = Upstream(handler, port=0, wrap=lambda c: ctx.wrap_socket(c, server_side=True))
        # Upstream binds 127.0.0.1:0; rebind on ip:443.
        self.up.sock.close()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.ip, 443))
        s.listen(64)
        self.up.sock = s
        threading.Thread(target=self.up._loop, daemon=True).start()

    def close(self):
        self.up.close()


def run_tuntls(*args, env=None, input=b"", timeout=30):
    e = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}
    e.update(env or {})
    return subprocess.run([str(BIN), "tuntls", *args], input=input, capture_output=True, env=e, timeout=timeout)


def test_flags_and_missing_server():
    r = run_tuntls()
    assert (r.returncode, r.stderr) == (1, b"server argument is required\n")
    r = run_tuntls("-bogus")
    assert r.returncode == 2
    assert r.stderr.startswith(b"flag provided but not defined: -bogus\nUsage of " + str(BIN).encode() + b":\n")
    assert b"Local port to bind to" in r.stderr and b"ferrovel server" in r.stderr
    r = run_tuntls("-h")
    assert r.returncode == 0 and b"Usage of " in r.stderr


def test_pipe_mode_relays_both_directions_in_full(tmp_path):
    srv = TlsServer(tmp_path, hash_then_blob)
    try:
        payload = os.urandom(3 << 20)
        r = run_tuntls("-server", srv.ip, env={"SSL_CERT_FILE": str(srv.ca)}, input=payload)
        assert r.returncode == 0, r.stderr
        assert r.stderr == f"tuntls connecting to server: {srv.ip}\n".encode()
        # Standard input ended first; the server's answer still came in full.
        assert r.stdout == hashlib.sha256(payload).hexdigest().encode() + b"\n" + b"z" * (1 << 20)
    finally:
        srv.close()


def test_pipe_mode_passes_each_message_on_as_it_comes(tmp_path):
    """An interactive peer: each line written to standard input reaches the
    server while standard input stays open, and its answer comes back."""

    def echo_lines(c):
        f = c.makefile("rb")
        for line in f:
            c.sendall(b"echo " + line)

    srv = TlsServer(tmp_path, echo_lines)
    p = subprocess.Popen([str(BIN), "tuntls", "-server", srv.ip], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                                                      "SSL_CERT_FILE": str(srv.ca)})
    try:
        for word in (b"one", b"two"):
            p.stdin.write(word + b"\n")
            p.stdin.flush()
            got = []
            reader = threading.Thread(target=lambda: got.append(p.stdout.readline()), daemon=True)
            reader.start()
            reader.join(15)
            assert got == [b"echo " + word + b"\n"]
        p.stdin.close()
        assert p.wait(15) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        srv.close()


def test_untrusted_server_fails_with_status_1(tmp_path):
    srv = TlsServer(tmp_path, hash_then_blob)
    try:
        r = run_tuntls("-server", srv.ip, input=b"hello")
        assert r.returncode == 1
        assert r.stderr.startswith(f"tuntls connecting to server: {srv.ip}\nFailed to connect: tls: ".encode())
        assert b"verify" in r.stderr
        assert not r.stderr.endswith(b"\n")
    finally:
        srv.close()


def listen(srv_ip, port, ca):
    p = subprocess.Popen([str(BIN), "tuntls", "-server", srv_ip, "-port", str(port)], stderr=subprocess.PIPE,
                         env={"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": str(ca)})
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return p


def exchange(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return recv_all(s)


def test_listen_mode_serves_several_connections_at_once(tmp_path):
    srv = TlsServer(tmp_path, hash_then_blob)
    port = free_port()
    p = listen(srv.ip, port, srv.ca)
    try:
        payloads = [os.urandom(random.randint(1, 2 << 20)) for _ in range(6)]
        results = [None] * len(payloads)

        def one(i):
            results[i] = exchange(port, payloads[i])

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(payloads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for pl, got in zip(payloads, results):
            assert got == hashlib.sha256(pl).hexdigest().encode() + b"\n" + b"z" * (1 << 20)
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
        srv.close()


def test_listen_mode_failed_connection_lets_running_relays_finish(tmp_path):
    gate = threading.Event()
    srv = TlsServer(tmp_path, lambda c: hash_then_blob(c, gate))
    port = free_port()
    p = listen(srv.ip, port, srv.ca)
    try:
        payload = os.urandom(1 << 20)
        result = {}
        running = threading.Thread(target=lambda: result.setdefault("got", exchange(port, payload)))
        running.start()
        time.sleep(1)  # the first relay is under way; its answer waits on the gate
        # The server stops listening (shutdown wakes its blocked accept): the
        # next TLS connection fails.
        srv.up.sock.shutdown(socket.SHUT_RDWR)
        srv.up.sock.close()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(10)
            assert s.recv(10) == b""
        # No new connections any more, and the process is still there.
        time.sleep(0.5)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        assert p.poll() is None
        gate.set()
        running.join(30)
        assert result["got"] == hashlib.sha256(payload).hexdigest().encode() + b"\n" + b"z" * (1 << 20)
        assert p.wait(15) == 1
        err = p.stderr.read()
        assert err.startswith(f"Listening on port {port}\n".encode())
        assert b"Failed to connect: dial tcp " + srv.ip.encode() + b":443: connect: connection refused" in err
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        srv.close()


def test_listen_mode_port_taken(tmp_path):
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen(1)
        port = s.getsockname()[1]
        r = run_tuntls("-server", "127.0.0.1", "-port", str(port))
    assert r.returncode == 1
    assert r.stderr.startswith(f"Listening on port {port}\nlisten tcp :{port}: bind: address already in use".encode())

"""Tunnel sessions against a real OpenSSH sshd on loopback, driven by
ferrovel_tunnel_driver (one tunnel, no control server)."""

import hashlib
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import BUILD_DIR
from devserver import tls
from devserver.sshd import Sshd, free_port
from fixtures.upstream import Upstream, echo, recv_all, tls_echo, visit, wait_listening

DRIVER = BUILD_DIR / "ferrovel_tunnel_driver"


class Driver:
    """One driver process; its log lines are collected as they come."""

    def __init__(self, tmp_path, tunnel, *args, env=None, driver=None):
        path = tmp_path / f"tunnel-{time.monotonic_ns()}.json"
        path.write_text(json.dumps(tunnel))
        e = dict(os.environ)
        e.update(env or {})
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([str(driver or DRIVER), "--tunnel", str(path), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=e)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line[20:] if line[:4].isdigit() else line)
                self.cond.notify_all()

    def wait_for(self, text, timeout=10, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line with {text!r}; got:\n" + "\n".join(self.lines))
                self.cond.wait(min(left, 0.2))

    def count(self, text):
        with self.cond:
            return sum(text in line for line in self.lines)

    def stop(self, timeout=10):
        """Closes standard input (cancels the session); returns the seconds
        until the process ended."""
        t0 = time.monotonic()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return time.monotonic() - t0


def tunnel_for(sshd, key, client_port, **extra):
    t = {
        "domain": "t1.example.test",
        "server_address": "127.0.0.1",
        "server_port": sshd.port,
        "username": sshd.username,
        "tunnel_port": key.port,
        "tunnel_private_key": key.private_key,
        "client_address": "127.0.0.1",
        "client_port": client_port,
        "allow_external_tcp": False,
        "tls_termination": "server",
    }
    t.update(extra)
    return t


@pytest.fixture
def driver(tmp_path):
    started = []

    def _start(tunnel, *args, **kw):
        d = Driver(tmp_path, tunnel, *args, **kw)
        started.append(d)
        return d

    yield _start
    for d in started:
        d.stop()


def published(sshd):
    return ["--server-key", sshd.host_public_key]


def test_bulk_both_ways_with_half_close(sshd, driver):
    size = 64 << 20
    results = {}

    def blob(seed, n):
        out = bytearray()
        block = hashlib.sha256(seed).digest() * 2048  # 64 KiB
        while len(out) < n:
            out += block[: n - len(out)]
            block = hashlib.sha256(block[:64]).digest() * 2048
        return bytes(out)

    down = blob(b"down", size)
    up = blob(b"up", size)

    def upstream(c):
        # Sends its own 64 MiB while reading the visitor's until its end.
        def send():
            try:
                c.sendall(down)
            except OSError:
                pass  # the probe connection of wait_listening() left early
        sender = threading.Thread(target=send)
        sender.start()
        h = hashlib.sha256()
        n = 0
        while True:
            d = c.recv(1 << 20)
            if not d:
                break
            h.update(d)
            n += len(d)
        sender.join()
        results["received"] = (n, h.hexdigest())

    u = Upstream(upstream)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), *published(sshd))
    wait_listening(key.port)
    got = visit(key.port, up)
    assert len(got) == size
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(down).hexdigest()
    assert results["received"] == (size, hashlib.sha256(up).hexdigest())
    assert d.count("SSH keep-alive") == 0


def test_half_closed_visitor_gets_the_whole_answer(sshd, driver):
    answer = os.urandom(3 << 20)

    def upstream(c):
        request = recv_all(c)  # until the visitor's FIN arrives through the tunnel
        c.sendall(hashlib.sha256(request).digest() + answer)

    u = Upstream(upstream)
    key = sshd.add_tunnel_key()
    driver(tunnel_for(sshd, key, u.port), *published(sshd))
    wait_listening(key.port)
    for size in (0, 1, 100000):
        request = os.urandom(size)
        with socket.create_connection(("127.0.0.1", key.port)) as s:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            got = recv_all(s)
        assert got[:32] == hashlib.sha256(request).digest()
        assert got[32:] == answer


def test_two_hundred_concurrent_visitors(sshd, driver):
    u = Upstream(echo)
    key = sshd.add_tunnel_key()
    driver(tunnel_for(sshd, key, u.port), *published(sshd))
    wait_listening(key.port)
    n = 200
    barrier = threading.Barrier(n)
    ok = []
    errors = []

    def visitor(i):
        try:
            payload = (f"visitor {i} ".encode()) * (1000 + i)
            with socket.create_connection(("127.0.0.1", key.port), timeout=30) as s:
                barrier.wait(30)
                s.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    d = s.recv(65536)
                    if not d:
                        break
                    got += d
                barrier.wait(30)  # all connections open at the same time
                assert got == payload
                ok.append(i)
        except Exception as e:  # noqa: BLE001
            errors.append((i, repr(e)))

    threads = [threading.Thread(target=visitor, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert len(ok) == n


def test_a_server_that_stops_reading_for_a_while_loses_nothing(sshd, driver):
    """The tunnel server is stopped (SIGSTOP) for a second in the middle of
    eight large downloads, more than the socket buffers between us and it
    hold: the client's writes to it find the socket full and must wait, not
    fail. Once the server goes on, every download completes unchanged."""
    size, streams = 16 << 20, 8
    block = os.urandom(1 << 20)
    expected = hashlib.sha256(block * (size // len(block))).hexdigest()

    def upstream(c):
        try:
            for _ in range(size // len(block)):
                c.sendall(block)
        except OSError:
            pass  # the probe connection of wait_listening() left early

    u = Upstream(upstream)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), *published(sshd))
    wait_listening(key.port)
    received = [0] * streams
    results = [None] * streams

    def visitor(i):
        h = hashlib.sha256()
        try:
            with socket.create_connection(("127.0.0.1", key.port), timeout=30) as s:
                while True:
                    data = s.recv(1 << 20)
                    if not data:
                        break
                    h.update(data)
                    received[i] += len(data)
            results[i] = (received[i], h.hexdigest())
        except OSError as e:
            results[i] = repr(e)

    threads = [threading.Thread(target=visitor, args=(i,)) for i in range(streams)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 30
    while sum(received) < 8 << 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    sshd.freeze()
    try:
        time.sleep(1.0)
    finally:
        sshd.resume()
    for t in threads:
        t.join(60)
    assert results == [(size, expected)] * streams
    assert d.count("session ended") == 0


def test_refused_upstream_closes_the_visitor_and_the_next_one_is_served(sshd, driver):
    port = free_port()
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, port), *published(sshd))
    wait_listening(key.port)
    d.wait_for("Ferrovel t1.example.test")
    mark = len(d.lines)
    with socket.create_connection(("127.0.0.1", key.port), timeout=10) as s:
        s.sendall(b"hello?")
        assert recv_all(s) == b""
    line = d.wait_for(f"dial tcp 127.0.0.1:{port}: connect: connection refused", start=mark)
    assert line == f"dial tcp 127.0.0.1:{port}: connect: connection refused"
    u = Upstream(echo, port=port)
    try:
        with socket.create_connection(("127.0.0.1", key.port), timeout=10) as s:
            s.sendall(b"ping")
            s.shutdown(socket.SHUT_WR)
            assert recv_all(s) == b"ping"
    finally:
        u.close()
    assert d.count("session ended") == 0


def test_unpublished_host_key_is_refused_as_mitm(sshd, driver, tmp_path):
    other = Sshd(state_dir=tmp_path / "other")  # only for its (different) host key
    u = Upstream(echo)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), "--server-key", other.host_public_key, "--once")
    dial = f"127.0.0.1:{sshd.port}"
    d.wait_for(f"SSH host key for {dial} not pinned or changed, re-fetching from API")
    line = d.wait_for("session ended:")
    assert line == (f"session ended: SSH handshake failed: SSH host key for {dial} does not match the key "
                    "published by control.test. Refusing to connect (possible MITM)")
    assert d.proc.wait(10) == 1
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", key.port), timeout=2).close()
    assert u.accepted == 0
    assert d.count("confirmed via API") == 0


def test_known_hosts_entry_for_the_tunnel_host_is_trusted(sshd, driver, tmp_path):
    # The endpoint fails, so the user's known-hosts file holds the keys.
    home = tmp_path / "home"
    (home / ".ferrovel").mkdir(parents=True)
    (home / ".ferrovel" / "known_hosts").write_text(
        f"# comment\n[127.0.0.1]:{sshd.port} {sshd.host_public_key}\n")
    u = Upstream(echo)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), "--server-key-status", "404", env={"HOME": str(home)})
    d.wait_for("Warning: server-key endpoint returned 404 \u2014 falling back to known_hosts")
    wait_listening(key.port)
    with socket.create_connection(("127.0.0.1", key.port), timeout=10) as s:
        s.sendall(b"x")
        s.shutdown(socket.SHUT_WR)
        assert recv_all(s) == b"x"
    assert d.count("not pinned") == 0


def test_rsa_host_key_offers_exactly_the_rsa_algorithms(driver, tmp_path):
    with Sshd(state_dir=tmp_path / "rsa", host_key_types=("rsa",), log_level="DEBUG3") as sshd:
        u = Upstream(echo)
        key = sshd.add_tunnel_key()
        driver(tunnel_for(sshd, key, u.port), *published(sshd))
        wait_listening(key.port)
        proposal = sshd.wait_for_log("peer client KEXINIT proposal")
        assert proposal is not None
        start = sshd.log.index(proposal)
        line = sshd.wait_for_log("host key algorithms:", start=start)
        assert line.split("host key algorithms: ", 1)[1].split()[0] == "rsa-sha2-512,rsa-sha2-256,ssh-rsa"
        with socket.create_connection(("127.0.0.1", key.port), timeout=10) as s:
            s.sendall(b"rsa")
            s.shutdown(socket.SHUT_WR)
            assert recv_all(s) == b"rsa"


def test_forward_refused_by_the_server(sshd, driver):
    key = sshd.add_tunnel_key()
    other_port = free_port()
    t = tunnel_for(sshd, key, 9, tunnel_port=other_port)
    d = driver(t, *published(sshd), "--once")
    line = d.wait_for("session ended:")
    assert line.startswith(f"session ended: Unable to register tcp forward for 127.0.0.1:{other_port} ")
    assert d.proc.wait(10) == 1


@pytest.mark.parametrize("case,tunnel_extra,expected", [
    ("empty key", {"tunnel_private_key": ""}, "session ended: Unable to parse private key: ssh: no key found"),
    ("garbage key", {"tunnel_private_key": "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"},
     "session ended: Unable to parse private key: "),
    ("nothing listening", {"server_port": "FREE"}, "session ended: Failed to dial: dial tcp 127.0.0.1:"),
])
def test_start_up_failures(sshd, driver, case, tunnel_extra, expected):
    key = sshd.add_tunnel_key()
    extra = dict(tunnel_extra)
    if extra.get("server_port") == "FREE":
        extra["server_port"] = free_port()
    d = driver(tunnel_for(sshd, key, 9, **extra), *published(sshd), "--once")
    assert d.wait_for("session ended").startswith(expected)
    assert d.proc.wait(10) == 1
    if case == "nothing listening":
        assert d.wait_for("session ended").endswith("connect: connection refused")


def test_encrypted_key_fails_before_any_network_activity(sshd, driver, tmp_path):
    path = tmp_path / "enc"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", str(path)], check=True)
    key = sshd.add_tunnel_key()
    mark = len(sshd.log)
    d = driver(tunnel_for(sshd, key, 9, tunnel_private_key=path.read_text()), *published(sshd), "--once")
    assert d.wait_for("session ended") == \
        "session ended: Unable to parse private key: ssh: this private key is passphrase protected"
    time.sleep(0.3)
    assert not any("Connection from" in line for line in sshd.log[mark:])


def test_frozen_server_is_detected_by_the_keepalive_and_the_tunnel_comes_back(sshd, driver):
    u = Upstream(echo)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), *published(sshd), "--keepalive-interval-ms", "300",
               "--keepalive-timeout-ms", "2500", "--handshake-timeout-ms", "3000", "--retry-ms", "200")
    wait_listening(key.port)
    time.sleep(1)  # a few keep-alives are answered
    assert d.count("keep-alive") == 0
    sshd.freeze()
    try:
        assert d.wait_for("SSH keep-alive timed out for t1.example.test", timeout=10)
        assert d.wait_for("session ended: SSH connection lost for t1.example.test", timeout=10)
    finally:
        sshd.resume()
    deadline = time.monotonic() + 20
    while True:
        try:
            with socket.create_connection(("127.0.0.1", key.port), timeout=3) as s:
                s.settimeout(3)
                s.sendall(b"back")
                s.shutdown(socket.SHUT_WR)
                if recv_all(s) == b"back":
                    break
        except OSError:
            pass
        assert time.monotonic() < deadline, "\n".join(d.lines)
        time.sleep(0.2)


def test_live_idle_server_keeps_the_session_through_many_keepalives(sshd, driver):
    # A server that answers at once (loopback, nothing else to do) may have
    # its answer taken in while the request is still being sent; that answer
    # must count.
    u = Upstream(echo)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), *published(sshd), "--keepalive-interval-ms", "20",
               "--keepalive-timeout-ms", "2000")
    wait_listening(key.port)
    time.sleep(5)
    assert d.count("keep-alive") == 0, "\n".join(d.lines)
    assert d.count("session ended") == 0, "\n".join(d.lines)


def test_lost_connection_is_noticed_before_the_next_tick(sshd, driver):
    u = Upstream(echo)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), *published(sshd), "--retry-ms", "200")
    wait_listening(key.port)
    time.sleep(0.5)  # the forward's answer has reached the client too
    mark = len(d.lines)
    sshd.drop_connections()
    d.wait_for("SSH keep-alive failed for t1.example.test:", timeout=5, start=mark)
    d.wait_for("session ended: SSH connection lost for t1.example.test", timeout=5, start=mark)
    d.wait_for("Ferrovel t1.example.test", start=mark, timeout=5)
    wait_listening(key.port)


def test_cancelling_a_session_returns_without_error_and_quickly(sshd, driver):
    def slow(c):
        c.recv(10)
        time.sleep(30)

    u = Upstream(slow)
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), *published(sshd), "--once")
    wait_listening(key.port)
    # A visitor mid-relay must not hold the teardown up.
    s = socket.create_connection(("127.0.0.1", key.port))
    s.sendall(b"x")
    time.sleep(0.3)
    elapsed = d.stop()
    s.close()
    assert elapsed < 3
    assert d.proc.returncode == 0
    assert d.lines[-1] == "session ended"
    assert d.count("teardown blocked") == 0


def test_relays_held_by_a_silent_target_end_with_their_session(sshd, driver):
    """A target that neither reads, writes nor closes holds every relay to it
    (a visitor's end only half-closes the target). When the session ends,
    here because its connection drops, the teardown stops those relays: the
    client's descriptors go back to their idle count while the next session
    serves."""
    release = threading.Event()
    u = Upstream(lambda c: release.wait(30))
    key = sshd.add_tunnel_key()
    d = driver(tunnel_for(sshd, key, u.port), *published(sshd), "--retry-ms", "200")
    try:
        assert sshd.wait_listening(key.port)
        time.sleep(0.5)
        fds = lambda: len(os.listdir(f"/proc/{d.proc.pid}/fd"))  # noqa: E731
        idle = fds()
        visitors = [socket.create_connection(("127.0.0.1", key.port), timeout=5) for _ in range(3)]
        for v in visitors:
            v.sendall(b"hello")
        deadline = time.monotonic() + 10
        while u.accepted < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert u.accepted == 3
        mark = len(d.lines)
        sshd.drop_connections()
        d.wait_for("session ended: SSH connection lost for t1.example.test", start=mark)
        d.wait_for("Ferrovel t1.example.test", start=mark)
        assert sshd.wait_listening(key.port)
        deadline = time.monotonic() + 5
        while fds() > idle and time.monotonic() < deadline:
            time.sleep(0.1)
        assert fds() <= idle, "relays of the ended session still hold the target"
        for v in visitors:
            v.close()
    finally:
        release.set()
        u.close()


def test_directory_tunnel_serves_its_files_through_the_tunnel(sshd, driver, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from the directory\n")
    (site / ".secret").write_text("hidden")
    key = sshd.add_tunnel_key()
    # The directory wins over the client address and port.
    d = driver(tunnel_for(sshd, key, 9, serve_dir=str(site)), *published(sshd))
    line = d.wait_for("Serving t1.example.test from ")
    assert line.startswith(f"Serving t1.example.test from {site} on :")
    wait_listening(key.port)

    def get(path):
        with socket.create_connection(("127.0.0.1", key.port), timeout=10) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            return recv_all(s)

    answer = get("/hello.txt")
    assert answer.startswith(b"HTTP/1.1 200")
    assert answer.endswith(b"hello from the directory\n")
    assert get("/.secret").startswith(b"HTTP/1.1 404")


def test_https_target_is_verified_against_the_roots_of_ssl_cert_file(sshd, driver, tmp_path):
    ca, cert, key_file = tls.ensure_certificates(tmp_path / "trusted-ca")
    _, other_cert, other_key = tls.ensure_certificates(tmp_path / "other-ca")
    trusted, untrusted = tls_echo(cert, key_file), tls_echo(other_cert, other_key)
    ports = {}
    for name, up in (("trusted", trusted), ("untrusted", untrusted)):
        k = sshd.add_tunnel_key()
        driver(tunnel_for(sshd, k, up.port, domain=f"{name}.example.test", client_address="https://localhost"),
               *published(sshd), env={"SSL_CERT_FILE": str(ca), "SSL_CERT_DIR": str(tmp_path / "none")})
        ports[name] = k.port
    for name in ports:
        wait_listening(ports[name])
    for size in (1, 300_000):
        payload = os.urandom(size)
        with socket.create_connection(("127.0.0.1", ports["trusted"]), timeout=10) as s:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            assert recv_all(s) == payload
        with socket.create_connection(("127.0.0.1", ports["untrusted"]), timeout=10) as s:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            assert recv_all(s) == b""

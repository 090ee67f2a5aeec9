"""Faults injected into the real peers of a running client: the tunnel
server (OpenSSH) killed, frozen and restarted; the control server down,
failing, slow, or cutting its event stream mid-line; local targets that
reset, stall or half-close; visitors that vanish mid-transfer. The client
runs with short time settings (ferrovel_client_driver), so every recovery
is measured against a bound computed from its back-offs and time-outs.

After each case the tunnel carries a visitor's bytes again unchanged
(SHA-256 both ways), and the client's threads and descriptors are back to
the values they had when it was idle before the fault.

The figures (case, recovery time, bound) are written to
BUILD_DIR/fault-recovery.txt."""

import hashlib
import os
import pathlib
import select
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import BUILD_DIR
from fixtures.upstream import Upstream

DRIVER = BUILD_DIR / "ferrovel_client_driver"
NAME = "fault-pc"
DOMAIN = "fault.example.test"
OTHER = "second.example.test"

# Time settings of the client under test, in milliseconds.
T = {"backoff": 300, "backoff-max": 1500, "reconcile": 1000, "reconcile-jitter": 200, "long-session": 3000,
     "teardown": 500, "dial-timeout": 1000, "handshake-timeout": 1000, "keepalive-interval": 400,
     "keepalive-timeout": 400, "http-timeout": 2000, "stalled-target": 3000}
# Room for scheduling on a small, busy machine; no fault case depends on it
# being small.
SLACK = 3.0
# From the end of a fault of the tunnel server: the worker's next attempt
# comes within its capped back-off; an attempt already under way ends within
# the dial or handshake time-out; a session that died unseen is noticed
# within one keep-alive interval plus its time-out and torn down within the
# bound. A new session then opens at once.
TUNNEL_BOUND = (T["backoff-max"] + max(T["dial-timeout"], T["handshake-timeout"]) + T["keepalive-interval"]
                + T["keepalive-timeout"] + T["teardown"]) / 1000 + SLACK
# From the end of a fault of the control server to a tunnel added then
# being served: the event stream reconnects within its capped back-off (a
# request already under way ends within the HTTP time-out), the connected
# event triggers a reconcile (the periodic one comes within its interval
# anyway), and the new tunnel's first session opens at once.
CONTROL_BOUND = (T["backoff-max"] + T["http-timeout"] + T["reconcile"] + T["reconcile-jitter"]) / 1000 + SLACK

FIGURES = BUILD_DIR / "fault-recovery.txt"


def record_figure(case, seconds, bound):
    with open(FIGURES, "a") as f:
        f.write(f"{case}\t{seconds:.2f}s\tbound {bound:.2f}s\n")


# ---- the local target -------------------------------------------------------

class Target:
    """The tunnel's local target. mode decides how each new connection is
    served: echo (everything back, then the end), reset (reads a little and
    resets), stall (accepts, then neither reads nor writes), halfclose
    (sends ANSWER, ends its sending side, reads to the end), source (sends
    a lot, never reads)."""

    ANSWER = hashlib.sha256(b"answer").digest() * 32768  # 1 MiB

    def __init__(self):
        self.mode = "echo"
        self.open = 0
        self._lock = threading.Lock()
        self.up = Upstream(self._serve)
        self.port = self.up.port

    def _serve(self, c):
        with self._lock:
            self.open += 1
        try:
            getattr(self, "_" + self.mode)(c)
        except OSError:
            pass
        finally:
            with self._lock:
                self.open -= 1

    def _echo(self, c):
        while True:
            d = c.recv(65536)
            if not d:
                c.shutdown(socket.SHUT_WR)
                return
            c.sendall(d)

    def _reset(self, c):
        c.recv(1024)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _stall(self, c):
        # Never reads nor writes; holds the connection until the peer ends it.
        p = select.poll()
        p.register(c, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        for _ in range(600):  # at most a minute
            if p.poll(100):
                return

    def _halfclose(self, c):
        c.sendall(self.ANSWER)
        c.shutdown(socket.SHUT_WR)
        while c.recv(65536):
            pass

    def _source(self, c):
        block = os.urandom(65536)
        for _ in range(1024):  # 64 MiB at most
            c.sendall(block)

    def close(self):
        self.up.close()


# ---- visitors ---------------------------------------------------------------

def exchange(port, payload, timeout=3.0):
    """One visitor: sends payload (while reading), half-closes, returns what
    came back; raises OSError/timeout on failure."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        err = []

        def send():
            try:
                s.sendall(payload)
                s.shutdown(socket.SHUT_WR)
            except OSError as e:
                err.append(e)

        t = threading.Thread(target=send)
        t.start()
        chunks = []
        while True:
            d = s.recv(1 << 20)
            if not d:
                break
            chunks.append(d)
        t.join(timeout)
        if err:
            raise err[0]
        return b"".join(chunks)


def intact(port, size=256 * 1024, timeout=3.0):
    """A visitor's transfer through the tunnel arrives unchanged both ways."""
    payload = os.urandom(size)
    try:
        got = exchange(port, payload, timeout)
    except OSError:
        return False
    return hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()


def proc_counts(pid):
    """The threads and descriptors of a process."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def until(pred, timeout, step=0.05):
    """Seconds until pred() held, or None when timeout passed."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        if pred():
            return time.monotonic() - t0
        time.sleep(step)
    return None


# ---- the client under test --------------------------------------------------

class Rig:
    def __init__(self, devserver, target):
        self.dev = devserver
        self.target = target
        devserver.add_tunnel(domain=DOMAIN, client_name=NAME, client_address="127.0.0.1", client_port=target.port)
        args = [str(DRIVER), "--server", devserver.address, "--token", devserver.token, "--client-name", NAME]
        for k, v in T.items():
            args += [f"--{k}-ms", str(v)]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", **devserver.env()}
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = devserver.wait_tunnel_listening(DOMAIN, timeout=20)["tunnel_port"]
        assert until(lambda: intact(self.port), 10) is not None, self.log()
        self.baseline = self.settled_counts()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode(errors="replace").rstrip("\n")[20:])

    def log(self):
        return "\n".join(self.lines)

    def counts(self):
        return proc_counts(self.proc.pid)

    def settled_counts(self, timeout=3.0):
        """The counts once they stop changing for half a second."""
        last, since = self.counts(), time.monotonic()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            time.sleep(0.1)
            now = self.counts()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= 0.5:
                break
        return last

    def back_to_idle(self, timeout=10.0):
        """Waits until the threads are as many as when idle and the
        descriptors no more (a kept-alive connection to the control server
        may have been closed by a fault and not yet opened again)."""
        def idle():
            threads, fds = self.counts()
            return threads == self.baseline[0] and fds <= self.baseline[1]
        ok = until(idle, timeout, step=0.1)
        assert ok is not None, f"threads/descriptors {self.counts()} != idle {self.baseline}\n{self.log()}"

    def recovers(self, case, bound, port=None):
        """Measures the time until a transfer is intact again."""
        port = port or self.port
        took = until(lambda: intact(port, timeout=1.5), bound * 2)
        assert took is not None, f"{case}: no intact transfer within {bound * 2:.1f}s\n{self.log()}"
        record_figure(case, took, bound)
        assert took <= bound, f"{case}: recovered after {took:.2f}s, bound {bound:.2f}s\n{self.log()}"
        return took

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        assert self.proc.returncode == 0, self.log()


@pytest.fixture
def target():
    t = Target()
    yield t
    t.close()


@pytest.fixture
def rig(devserver, target):
    r = Rig(devserver, target)
    try:
        yield r
    finally:
        devserver.sshd.resume()
        r.stop()


# ---- the tunnel server ------------------------------------------------------

def kill_sshd(dev):
    dev.sshd.stop()
    time.sleep(1.0)
    dev.sshd.start()


def restart_sshd(dev):
    dev.sshd.restart()


def freeze_sshd(dev):
    # Longer than the keep-alive needs to notice, so the session is given up.
    dev.sshd.freeze()
    time.sleep((T["keepalive-interval"] + T["keepalive-timeout"]) / 1000 * 3)
    dev.sshd.resume()


def drop_sessions(dev):
    dev.sshd.drop_connections()


@pytest.mark.parametrize("case,fault", [
    ("sshd killed, started again", kill_sshd),
    ("sshd restarted", restart_sshd),
    ("sshd frozen (SIGSTOP), resumed", freeze_sshd),
    ("sshd connections dropped", drop_sessions),
])
def test_tunnel_server_faults(rig, devserver, case, fault):
    fault(devserver)
    rig.recovers(case, TUNNEL_BOUND)
    rig.back_to_idle()
    assert rig.proc.poll() is None


def test_frozen_tunnel_server_is_noticed_by_the_keepalive(rig, devserver):
    devserver.sshd.freeze()
    try:
        assert until(lambda: any("SSH keep-alive timed out for " + DOMAIN in l for l in rig.lines),
                     (T["keepalive-interval"] + T["keepalive-timeout"]) / 1000 + SLACK) is not None, rig.log()
        assert not intact(rig.port, timeout=0.5)
    finally:
        devserver.sshd.resume()
    rig.recovers("sshd frozen: after the keep-alive gave up", TUNNEL_BOUND)
    rig.back_to_idle()


# ---- the control server -----------------------------------------------------

def control_down(dev, rig):
    dev.server.go_down()
    time.sleep(1.0)
    # The tunnel does not depend on the control server.
    assert intact(rig.port), rig.log()
    time.sleep(1.5)
    dev.server.up()


def control_5xx(dev, rig):
    for path in ("/api/events", "/api/tunnels", "/api/clients/"):
        dev.script("GET" if path != "/api/clients/" else "POST", path, {"status": 503, "times": -1})
    dev.close_streams(NAME)
    time.sleep(2.5)
    assert intact(rig.port), rig.log()
    dev.clear_scripts()


def control_slow(dev, rig):
    # Slower than the client's request time-out: every request in the
    # meantime fails by time-out.
    delay = T["http-timeout"] / 1000 + 0.5
    for path in ("/api/events", "/api/tunnels"):
        dev.script("GET", path, {"delay": delay, "pass": True, "times": -1})
    dev.close_streams(NAME)
    time.sleep(2.5)
    assert intact(rig.port), rig.log()
    dev.clear_scripts()


def event_stream_cut_mid_line(dev, rig):
    dev.wait_stream(NAME)
    dev.send_events(NAME, raw='event: tunnel-update\ndata: {"domain": "' + DOMAIN + '", "act', close=True)
    time.sleep(0.5)
    assert intact(rig.port), rig.log()


@pytest.mark.parametrize("case,fault", [
    ("control server down", control_down),
    ("control server answering 503", control_5xx),
    ("control server slower than the time-out", control_slow),
    ("event stream cut mid-line", event_stream_cut_mid_line),
])
def test_control_server_faults(rig, devserver, target, case, fault):
    fault(devserver, rig)
    t0 = time.monotonic()
    devserver.add_tunnel(domain=OTHER, client_name=NAME, client_address="127.0.0.1", client_port=target.port)
    port = devserver.tunnels()[OTHER]["tunnel_port"]
    bound = CONTROL_BOUND + T["http-timeout"] / 1000
    took = until(lambda: intact(port, timeout=1.0), bound * 2)
    assert took is not None, f"{case}: the added tunnel was not served\n{rig.log()}"
    took = time.monotonic() - t0
    record_figure(case + ": a tunnel added afterwards is served", took, bound)
    assert took <= bound, f"{case}: {took:.2f}s > {bound:.2f}s\n{rig.log()}"
    assert intact(rig.port)
    # The second tunnel's session is part of the idle state now.
    devserver.delete_tunnel(OTHER)
    assert until(lambda: not intact(port, timeout=0.5), CONTROL_BOUND) is not None
    rig.back_to_idle()
    assert rig.proc.poll() is None


# ---- local targets and visitors --------------------------------------------

def test_target_that_resets(rig, target):
    target.mode = "reset"
    with pytest.raises(OSError):
        got = exchange(rig.port, os.urandom(1 << 20), timeout=5)
        # A reset may also show as an early end.
        if len(got) < (1 << 20):
            raise ConnectionResetError("cut short")
    target.mode = "echo"
    rig.recovers("target resets the connection", SLACK)
    rig.back_to_idle()


def test_target_that_stalls_is_released_when_the_visitor_gives_up(rig, target):
    """The visitor fills every buffer on the way to a target that neither
    reads nor writes, then vanishes (RST). The tunnel server never learns of
    it (the channel's window is full, so it does not read the visitor's
    socket) and says nothing; the relay gives the target up once it has
    taken no data for the stalled-target limit."""
    target.mode = "stall"
    s = socket.create_connection(("127.0.0.1", rig.port), timeout=5)
    s.settimeout(1.0)
    s.setblocking(False)
    sent = 0
    end = time.monotonic() + 1.5
    block = b"x" * 65536
    while time.monotonic() < end:
        try:
            sent += s.send(block)
        except BlockingIOError:
            time.sleep(0.05)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    assert until(lambda: target.open == 0, T["stalled-target"] / 1000 + SLACK) is not None, \
        "the client kept the stalled target's connection"
    assert "the target took no data for 3s; connection closed" in rig.log()
    target.mode = "echo"
    rig.recovers("target stalls; visitor gives up", SLACK)
    rig.back_to_idle()


def test_target_that_half_closes_first_delivers_its_whole_answer(rig, target):
    """The target sends its answer and ends its sending side before it has
    read anything: the visitor gets the whole answer, then its connection
    is closed (the exchange ends when the target finishes)."""
    target.mode = "halfclose"
    got = exchange(rig.port, os.urandom(1024), timeout=10)
    assert hashlib.sha256(got).digest() == hashlib.sha256(Target.ANSWER).digest()
    target.mode = "echo"
    rig.recovers("target half-closes first", SLACK)
    rig.back_to_idle()


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_visitor_that_vanishes_mid_transfer(rig, target, direction):
    target.mode = "echo" if direction == "upload" else "source"
    s = socket.create_connection(("127.0.0.1", rig.port), timeout=5)
    if direction == "upload":
        block = os.urandom(65536)
        for _ in range(32):
            s.sendall(block)
    else:
        got = 0
        while got < (4 << 20):
            got += len(s.recv(1 << 20))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    assert until(lambda: target.open == 0, 10) is not None, "the target's connection stayed open"
    target.mode = "echo"
    rig.recovers(f"visitor vanishes mid-{direction}", SLACK)
    rig.back_to_idle()


def test_many_faults_in_a_row_leave_nothing_behind(rig, devserver, target):
    """The idle counts after a mix of faults, each recovered from."""
    for fault in (restart_sshd, drop_sessions):
        fault(devserver)
        rig.recovers("mixed: " + fault.__name__, TUNNEL_BOUND)
    for mode in ("reset", "halfclose"):
        target.mode = mode
        try:
            exchange(rig.port, os.urandom(1 << 16), timeout=3)
        except OSError:
            pass
    target.mode = "echo"
    rig.recovers("mixed: after target faults", SLACK)
    rig.back_to_idle()


# ---- saving the configuration -----------------------------------------------

def _private_home():
    """A home directory that another user may enter (pytest's folders are
    the owner's alone)."""
    import tempfile
    home = pathlib.Path(tempfile.mkdtemp(prefix="ferrovel-faults-"))
    home.chmod(0o755)
    return home


@pytest.mark.parametrize("fault", ["disk full", "read-only configuration directory"])
def test_saving_the_configuration_fails_cleanly(fault):
    """reconfigure over an existing configuration: the failure is reported
    and the old file stays as it was, with no temporary file left behind."""
    import resource
    import shutil
    import signal
    from conftest import BIN
    home = _private_home()
    try:
        cfg_dir = home / ".ferrovel"
        cfg_dir.mkdir(mode=0o700)
        old = b'{\n  "serverAddr": "127.0.0.1:1",\n  "token": "tok-old-0123456789",\n  "clientName": "old"\n}'
        (cfg_dir / "client.json").write_bytes(old)
        (cfg_dir / "client.json").chmod(0o600)

        if fault == "disk full":
            # Writing beyond 16 bytes fails as on a full disk (EFBIG, with the
            # signal that would end the process ignored, as a full disk sends none).
            def prepare():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))
            reason = "file too large"
        else:
            # A user other than root, for whom the directory is read-only.
            nobody = 65534
            for p in (home, cfg_dir, cfg_dir / "client.json"):
                os.chown(p, nobody, nobody)
            cfg_dir.chmod(0o500)

            def prepare():
                os.setgroups([])
                os.setgid(nobody)
                os.setuid(nobody)
            reason = "permission denied"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LANG": "C.UTF-8"}
        r = subprocess.run([str(BIN), "reconfigure"], input=b"tok-new-0123456789\nnew-name\n", capture_output=True,
                           env=env, cwd=home, timeout=30, preexec_fn=prepare)
        assert r.returncode == 1, r
        err = r.stderr.decode()
        assert err.startswith("Failed to save config: failed to write config: "), err
        assert reason in err, err
        assert (cfg_dir / "client.json").read_bytes() == old
        assert sorted(p.name for p in cfg_dir.iterdir()) == ["client.json"]
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- the certificate authority ----------------------------------------------

RENEW_CHECK_MS, RENEW_BACKOFF_MS = 300, 500
# One ACME exchange with pebble (account, order, TLS-ALPN-01 validation
# through the tunnel, finalisation, download) on this machine: about 1-3 s
# when quiet.
ACME_EXCHANGE = 15.0
# From the authority's return: the renewal task looks within its interval;
# a name whose last attempt failed waits out its back-off (at most four
# times the first); then one exchange.
CA_BOUND = (RENEW_CHECK_MS + 4 * RENEW_BACKOFF_MS) / 1000 + ACME_EXCHANGE + SLACK


@pytest.mark.parametrize("fault", ["down", "answering errors"])
def test_certificate_authority_faults(tmp_path, sshd, fault):
    """A "client-tls" tunnel starting while the authority is down (or
    rejects every request: pebble refusing every nonce) keeps its listener,
    retries in the background and serves the certificate once the
    authority is back."""
    from test_client_tls import DOMAIN as TLS_DOMAIN, Setup, tls_visit
    from test_tunnel_session import Driver
    s = Setup(tmp_path, sshd)
    d = None

    def restart_pebble(nonce_reject):
        s.pebble.stop_pebble()
        s.pebble.nonce_reject = nonce_reject
        s.pebble.start_pebble()

    try:
        if fault == "down":
            s.pebble.stop_pebble()
        else:
            restart_pebble(100)
        d = Driver(tmp_path, s.tunnel(), *s.args("--renew-check-ms", str(RENEW_CHECK_MS), "--renew-backoff-ms",
                                                 str(RENEW_BACKOFF_MS)), env=s.env)
        d.wait_for("Certificate manager failed at start-up", timeout=60)
        d.wait_for("certificate renewal for " + TLS_DOMAIN + " failed", timeout=30)
        if fault != "down":
            assert "badNonce" in d.wait_for("certificate renewal for " + TLS_DOMAIN + " failed")
        s.sshd.wait_listening(s.key.port)
        if fault == "down":
            s.pebble.start_pebble()
        else:
            restart_pebble(0)
        t0 = time.monotonic()
        d.wait_for("certificate obtained for " + TLS_DOMAIN, timeout=CA_BOUND * 2)
        trust = s.trust()
        payload = os.urandom(64 * 1024)

        def served():
            try:
                _, _, got = tls_visit(s.key.port, TLS_DOMAIN, trust, payload=payload, timeout=5)
            except OSError:
                return False
            return hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()

        assert until(served, CA_BOUND) is not None, "\n".join(d.lines)
        took = time.monotonic() - t0
        record_figure(f"certificate authority {fault}: certificate served", took, CA_BOUND)
        assert took <= CA_BOUND, "\n".join(d.lines)
        assert d.count("session ended") == 0
    finally:
        if d is not None:
            d.stop()
        s.close()


def lifetime_point(pem, fraction):
    """Seconds from now to the point at fraction of the certificate's
    lifetime."""
    import datetime
    dates = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"],
                           input=pem, capture_output=True, check=True).stdout.decode()
    vals = dict(line.split("=", 1) for line in dates.strip().splitlines())
    nb = datetime.datetime.fromisoformat(vals["notBefore"].replace("Z", "+00:00"))
    na = datetime.datetime.fromisoformat(vals["notAfter"].replace("Z", "+00:00"))
    return int((nb + (na - nb) * fraction - datetime.datetime.now(datetime.timezone.utc)).total_seconds())


@pytest.mark.parametrize("fault", ["down", "answering errors"])
def test_certificate_authority_faults_at_renewal(tmp_path, sshd, fault):
    """The authority fails while a running tunnel's certificate is due for
    renewal (the client's clock is set past two thirds of its lifetime): the
    tunnel keeps serving the certificate it has, bytes intact, the renewal
    is retried within its back-off, and the renewed certificate is served
    once the authority is back. The authority comes back as a new instance
    (pebble keeps nothing across restarts), so the stored account is one it
    no longer knows."""
    from test_client_tls import DOMAIN as TLS_DOMAIN, Setup, stored_cert, tls_visit
    from test_tunnel_session import Driver
    s = Setup(tmp_path, sshd)
    d = None
    try:
        d = Driver(tmp_path, s.tunnel(), *s.args(), env=s.env)
        d.wait_for("certificate obtained for " + TLS_DOMAIN, timeout=60)
        d.stop()
        crt = stored_cert(s.cert_dir)
        first = crt.read_bytes()
        old_trust = s.trust()

        s.pebble.stop_pebble()
        if fault != "down":
            s.pebble.nonce_reject = 100
            s.pebble.start_pebble()
        d = Driver(tmp_path, s.tunnel(),
                   *s.args("--clock-offset-s", str(lifetime_point(first, 0.8)), "--renew-check-ms",
                           str(RENEW_CHECK_MS), "--renew-backoff-ms", str(RENEW_BACKOFF_MS)), env=s.env)
        failed = "certificate renewal for " + TLS_DOMAIN + " failed"
        d.wait_for(failed, timeout=60)
        if fault != "down":
            assert "badNonce" in d.wait_for(failed)
        # The failures retry within the back-off; meanwhile the certificate
        # the tunnel has is served and carries the visitor's bytes.
        d.wait_for(failed, timeout=30, start=d.lines.index(d.wait_for(failed)) + 1)
        payload = os.urandom(256 * 1024)
        _, der, got = tls_visit(s.key.port, TLS_DOMAIN, old_trust, payload=payload)
        assert hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()
        assert ssl_pem(der).split("-----END CERTIFICATE-----")[0].encode() in first
        assert d.count("Certificate manager failed at start-up") == 0
        during = proc_counts(d.proc.pid)

        s.pebble.stop_pebble()
        s.pebble.nonce_reject = 0
        s.pebble.start_pebble()
        t0 = time.monotonic()
        d.wait_for("certificate obtained for " + TLS_DOMAIN, timeout=CA_BOUND * 2)
        trust = s.trust()

        def renewed_served():
            try:
                _, der, got = tls_visit(s.key.port, TLS_DOMAIN, trust, payload=payload, timeout=5)
            except OSError:
                return False
            return (hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()
                    and ssl_pem(der).split("-----END CERTIFICATE-----")[0].encode() not in first)

        assert until(renewed_served, CA_BOUND) is not None, "\n".join(d.lines)
        took = time.monotonic() - t0
        record_figure(f"certificate authority {fault} at renewal: renewed certificate served", took, CA_BOUND)
        assert took <= CA_BOUND, "\n".join(d.lines)
        assert crt.read_bytes() != first
        assert d.count("session ended") == 0
        # The failed attempts left nothing behind: as many threads as while
        # failing, and at most the one kept-alive connection to the
        # authority more.
        threads, fds = during

        def settled():
            now = proc_counts(d.proc.pid)
            return now[0] == threads and now[1] <= fds + 1
        assert until(settled, 10, step=0.1) is not None, f"{proc_counts(d.proc.pid)} vs {during}"
    finally:
        if d is not None:
            d.stop()
        s.close()


def ssl_pem(der):
    return ssl.DER_cert_to_PEM_cert(der).strip()

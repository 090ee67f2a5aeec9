"""Client-side TLS ("client-tls" tunnels) against real peers: OpenSSH sshd as
the tunnel server, pebble as the ACME authority with pebble-challtestsrv as
its DNS. pebble's TLS-ALPN-01 validation connects to the tunnel's port on
sshd, travels through the SSH tunnel and is answered by the client's
challenge certificate. Visitors are Python's ssl module, openssl s_client
and curl."""

import fcntl
import hashlib
import os
import pathlib
import random
import select
import socket
import ssl
import subprocess
import threading
import time

import pytest

from fixtures.pebble import Pebble
from fixtures.upstream import Upstream, echo
from test_tunnel_session import Driver, published, tunnel_for

DOMAIN = "t1.example.test"


@pytest.fixture
def drivers(tmp_path):
    started = []

    def _start(tunnel, *args, **kw):
        d = Driver(tmp_path, tunnel, *args, **kw)
        started.append(d)
        return d

    yield _start
    for d in started:
        d.stop()


class Setup:
    def __init__(self, tmp_path, sshd, port=None):
        self.tmp = tmp_path
        self.sshd = sshd
        self.key = sshd.add_tunnel_key(port=port)
        self.upstream = Upstream(echo)
        self.pebble = Pebble(tmp_path / "pebble", tls_port=self.key.port).start()
        self.cert_dir = tmp_path / "certs"
        self.env = {"SSL_CERT_FILE": str(self.pebble.ca)}

    def tunnel(self, domain=DOMAIN, **extra):
        return tunnel_for(self.sshd, self.key, self.upstream.port, domain=domain, tls_termination="client-tls",
                          **extra)

    def args(self, *more, ca=None):
        return [*published(self.sshd), "--cert-dir", str(self.cert_dir), "--acme-ca", ca or self.pebble.directory,
                "--acme-email", "ops@example.test", *more]

    def trust(self):
        return self.pebble.trust_file(self.tmp / f"pebble-roots-{time.monotonic_ns()}.pem")

    def close(self):
        self.upstream.close()
        self.pebble.close()


@pytest.fixture
def setup(tmp_path, sshd):
    s = Setup(tmp_path, sshd)
    yield s
    s.close()


def tls_visit(port, domain, trust, alpn=None, payload=b"", timeout=20):
    """One visitor: TLS to 127.0.0.1:port for domain; sends payload while
    reading the same number of bytes back. Returns (protocol, peer cert DER,
    bytes received).

    Sending and receiving share one thread: an SSL object used from two
    threads at once (one in SSL_write, the other in SSL_read taking in the
    server's session tickets) corrupts its state now and then, and the
    visitor then sees an early end that the tunnel did not cause."""
    ctx = ssl.create_default_context(cafile=str(trust))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw, server_hostname=domain) as s:
            s.setblocking(False)
            data = memoryview(payload)
            sent = 0
            got = bytearray()
            while len(got) < len(payload):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"visitor: {len(got)} of {len(payload)} bytes back in {timeout} s")
                sending = sent < len(payload)
                readable, writable, _ = select.select([s], [s] if sending else [], [], min(left, 1.0))
                if sending and writable:
                    try:
                        sent += s.send(data[sent:sent + (64 << 10)])
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass
                    except OSError:
                        sent = len(payload)  # a server that closes at once; what came back tells
                if readable or s.pending():
                    try:
                        d = s.recv(1 << 20)
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        continue
                    if not d:
                        break
                    got += d
            return s.selected_alpn_protocol(), s.getpeercert(binary_form=True), bytes(got)


def stored_cert(cert_dir, domain=DOMAIN):
    found = list(pathlib.Path(cert_dir).glob(f"certificates/*/{domain}/{domain}.crt"))
    assert len(found) == 1, found
    return found[0]


def test_obtains_a_certificate_and_relays_the_decrypted_bytes(setup, drivers):
    d = drivers(setup.tunnel(), *setup.args("--acme-use-staging"), env=setup.env)
    # acmeCa wins over the staging choice.
    assert setup.pebble.directory in d.wait_for("certificate authority")
    d.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    assert d.count("Certificate manager failed") == 0

    payload = os.urandom(4 << 20)
    proto, der, got = tls_visit(setup.key.port, DOMAIN, setup.trust(), payload=payload)
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(payload).hexdigest()
    assert proto is None

    # The storage: the private keys are the user's alone.
    crt = stored_cert(setup.cert_dir)
    key = crt.with_suffix(".key")
    assert oct(key.stat().st_mode & 0o777) == "0o600"
    account = list(setup.cert_dir.glob("acme/*/account.json"))
    assert len(account) == 1 and oct(account[0].stat().st_mode & 0o777) == "0o600"
    # The certificate served is the stored one.
    served = ssl.DER_cert_to_PEM_cert(der).strip()
    assert served.split("-----END CERTIFICATE-----")[0] in crt.read_text()


ALPN_CASES = [
    (["h2", "http/1.1"], "http/1.1"),
    (["h2"], "h2"),
    (["http/1.1"], "http/1.1"),
    (["spdy/3"], None),
    (None, None),
]


def test_alpn_outcomes_and_acme_tls_dials_nothing(setup, drivers):
    d = drivers(setup.tunnel(), *setup.args(), env=setup.env)
    d.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    trust = setup.trust()
    for offer, expected in ALPN_CASES:
        proto, _, got = tls_visit(setup.key.port, DOMAIN, trust, alpn=offer, payload=b"ping")
        assert (proto, got) == (expected, b"ping"), offer
    accepted = setup.upstream.accepted
    assert accepted == len(ALPN_CASES)

    # openssl s_client sees the same choice.
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{setup.key.port}", "-servername", DOMAIN,
                          "-alpn", "h2,http/1.1", "-CAfile", str(trust), "-verify_return_error"],
                         input=b"", capture_output=True, timeout=20)
    assert b"ALPN protocol: http/1.1" in out.stdout, out.stdout + out.stderr
    assert b"Verify return code: 0 (ok)" in out.stdout

    # A hello that offers "acme-tls/1" is closed after the handshake, and
    # nothing is dialled.
    proto, _, got = tls_visit(setup.key.port, DOMAIN, trust, alpn=["acme-tls/1"], payload=b"x")
    assert proto == "acme-tls/1" and got == b""
    time.sleep(0.5)
    assert setup.upstream.accepted == accepted + 1  # only openssl's visit


def test_curl_visitor_and_unknown_name(setup, drivers):
    d = drivers(setup.tunnel(), *setup.args(), env=setup.env)
    d.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    trust = setup.trust()
    # An HTTP/1.1 request through the echo target comes back as it was sent
    # (curl stops at the echoed request line's missing status: we only look
    # at the TLS side here).
    out = subprocess.run(["curl", "-sS", "-v", "--max-time", "5", "--cacert", str(trust), "--resolve",
                          f"{DOMAIN}:{setup.key.port}:127.0.0.1", f"https://{DOMAIN}:{setup.key.port}/"],
                         capture_output=True, timeout=20)
    assert b"SSL certificate verify ok" in out.stderr, out.stderr
    assert b"ALPN: server accepted http/1.1" in out.stderr or b"ALPN, server accepted to use http/1.1" in out.stderr
    # A name the tunnel has no certificate for fails the handshake.
    with pytest.raises(ssl.SSLError):
        tls_visit(setup.key.port, "other.example.test", trust)
    d.wait_for('TLS handshake failed: no certificate available for "other.example.test"')


def test_restart_reuses_the_stored_certificate_without_the_authority(setup, drivers):
    d = drivers(setup.tunnel(), *setup.args(), env=setup.env)
    d.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    first = stored_cert(setup.cert_dir).read_bytes()
    d.stop()
    # The authority is gone: the stored certificate must do.
    setup.pebble.close()
    again = drivers(setup.tunnel(), *setup.args(), env=setup.env)
    again.wait_for("Ferrovel " + DOMAIN)
    time.sleep(1.5)
    assert again.count("obtaining certificate") == 0
    assert again.count("Certificate manager failed") == 0
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", setup.key.port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=DOMAIN) as s:
            served = ssl.DER_cert_to_PEM_cert(s.getpeercert(binary_form=True)).strip()
    assert served.split("-----END CERTIFICATE-----")[0].encode() in first
    assert stored_cert(setup.cert_dir).read_bytes() == first


def test_manage_failure_keeps_serving_and_a_later_start_succeeds(setup, drivers):
    dead = f"https://127.0.0.1:{setup.pebble.port}/dir"
    setup.pebble.stop_pebble()
    d = drivers(setup.tunnel(), *setup.args(ca=dead), env=setup.env)
    d.wait_for("Certificate manager failed at start-up", timeout=30)
    idx = d.lines.index(next(l for l in d.lines if "Certificate manager failed at start-up" in l))
    deadline = time.monotonic() + 5
    while len(d.lines) <= idx + 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert dead in d.lines[idx + 1]
    # The listener is still there; handshakes fail for want of a certificate.
    setup.sshd.wait_listening(setup.key.port)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with pytest.raises((ssl.SSLError, ConnectionError)):
        with socket.create_connection(("127.0.0.1", setup.key.port), timeout=10) as raw:
            ctx.wrap_socket(raw, server_hostname=DOMAIN)
    d.wait_for("TLS handshake failed: no certificate available")
    assert d.count("session ended") == 0
    d.stop()

    setup.pebble.start_pebble()
    again = drivers(setup.tunnel(), *setup.args(), env=setup.env)
    again.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    proto, _, got = tls_visit(setup.key.port, DOMAIN, setup.trust(), payload=b"back")
    assert got == b"back"


def test_renewal_in_the_background_by_an_advanced_clock(setup, drivers):
    d = drivers(setup.tunnel(), *setup.args(), env=setup.env)
    d.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    d.stop()
    crt = stored_cert(setup.cert_dir)
    first = crt.read_bytes()
    dates = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"],
                           input=first, capture_output=True, check=True).stdout.decode()
    import datetime
    vals = dict(line.split("=", 1) for line in dates.strip().splitlines())
    nb = datetime.datetime.fromisoformat(vals["notBefore"].replace("Z", "+00:00"))
    na = datetime.datetime.fromisoformat(vals["notAfter"].replace("Z", "+00:00"))
    now = datetime.datetime.now(datetime.timezone.utc)
    # Past two thirds of the lifetime, still valid.
    offset = int((nb + (na - nb) * 0.8 - now).total_seconds())
    again = drivers(setup.tunnel(), *setup.args("--clock-offset-s", str(offset), "--renew-check-ms", "300"),
                    env=setup.env)
    # The start reuses the stored one; the renewal replaces it.
    again.wait_for("renewing certificate for " + DOMAIN, timeout=30)
    again.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    assert crt.read_bytes() != first
    _, der, got = tls_visit(setup.key.port, DOMAIN, setup.trust(), payload=b"renewed")
    assert got == b"renewed"
    served = ssl.DER_cert_to_PEM_cert(der).strip()
    assert served.split("-----END CERTIFICATE-----")[0] in crt.read_text()


def test_a_second_process_waits_for_the_storage_lock(setup, drivers):
    # Take the name's lock as another process would.
    dir_name = "127.0.0.1-" + str(setup.pebble.port) + "-dir"
    lock_dir = setup.cert_dir / "certificates" / dir_name / DOMAIN
    lock_dir.mkdir(parents=True)
    fd = os.open(lock_dir / f"{DOMAIN}.lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        d = drivers(setup.tunnel(), *setup.args(), env=setup.env)
        d.wait_for(f"certificate storage for {DOMAIN} is locked by another process; waiting", timeout=30)
        time.sleep(1)
        assert d.count("obtaining certificate") == 0
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    d.wait_for("certificate obtained for " + DOMAIN, timeout=60)


def test_handshake_bound_for_a_silent_visitor(setup, drivers):
    d = drivers(setup.tunnel(), *setup.args("--tls-handshake-timeout-ms", "500"), env=setup.env)
    d.wait_for("certificate obtained for " + DOMAIN, timeout=60)
    with socket.create_connection(("127.0.0.1", setup.key.port), timeout=10) as s:
        # No hello at all: the channel is closed once the bound has passed.
        assert s.recv(10) == b""
    d.wait_for("TLS handshake failed: tls: handshake timed out")
    assert setup.upstream.accepted == 0


def sni_router(routes):
    """A TCP forwarder that sends each connection to the port of the first
    name found in its first bytes (the TLS hello's server name)."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)

    def pipe(a, b):
        try:
            while True:
                x = a.recv(65536)
                if not x:
                    break
                b.sendall(x)
        except OSError:
            pass
        finally:
            try:
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def serve(c):
        first = c.recv(65536)
        port = next((p for name, p in routes.items() if name.encode() in first), None)
        if port is None:
            c.close()
            return
        u = socket.create_connection(("127.0.0.1", port))
        u.sendall(first)
        threading.Thread(target=pipe, args=(u, c), daemon=True).start()
        pipe(c, u)

    def loop():
        while True:
            try:
                c, _ = lsock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return lsock


def test_two_tunnels_two_domains_share_one_storage(tmp_path, sshd, drivers):
    key_a = sshd.add_tunnel_key()
    key_b = sshd.add_tunnel_key()
    routes = {"a.example.test": key_a.port, "b.example.test": key_b.port}
    router = sni_router(routes)
    pebble = Pebble(tmp_path / "pebble", tls_port=router.getsockname()[1]).start()
    up = Upstream(echo)
    try:
        env = {"SSL_CERT_FILE": str(pebble.ca)}
        args = [*published(sshd), "--cert-dir", str(tmp_path / "certs"), "--acme-ca", pebble.directory]
        da = drivers(tunnel_for(sshd, key_a, up.port, domain="a.example.test", tls_termination="client-tls"), *args,
                     env=env)
        db = drivers(tunnel_for(sshd, key_b, up.port, domain="b.example.test", tls_termination="client-tls"), *args,
                     env=env)
        da.wait_for("certificate obtained for a.example.test", timeout=90)
        db.wait_for("certificate obtained for b.example.test", timeout=90)
        trust = pebble.trust_file(tmp_path / "roots.pem")
        for name, key in (("a.example.test", key_a), ("b.example.test", key_b)):
            _, _, got = tls_visit(key.port, name, trust, payload=name.encode())
            assert got == name.encode()
        # One account for both.
        assert len(list((tmp_path / "certs").glob("acme/*/account.json"))) == 1
    finally:
        up.close()
        pebble.close()
        router.close()


def free_dns_address():
    """A loopback address whose UDP port 53 is free (a DNS server's port is
    always 53 for dnsServer)."""
    for _ in range(50):
        ip = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind((ip, 53))
                return ip
            except OSError:
                continue
    pytest.skip("no loopback address with a free UDP port 53")


def test_dns_server_resolves_every_name_of_the_process(tmp_path, sshd, drivers):
    dns_ip = free_dns_address()
    key = sshd.add_tunnel_key()
    pebble = Pebble(tmp_path / "pebble", tls_port=key.port, dns_host=dns_ip, dns_port=53,
                    names=("localhost", "acme.example.test")).start()
    up = Upstream(echo)
    try:
        # The tunnel server (an Asio dial) and the authority (libcurl) are
        # known by names that only the DNS server knows.
        tunnel = tunnel_for(sshd, key, up.port, domain=DOMAIN, tls_termination="client-tls",
                            server_address="sshd.example.test")
        env = {"SSL_CERT_FILE": str(pebble.ca)}
        acme = f"https://acme.example.test:{pebble.port}/dir"
        d = drivers(tunnel, *published(sshd), "--cert-dir", str(tmp_path / "certs"), "--acme-ca", acme,
                    "--dns-server", dns_ip, env=env)
        d.wait_for("certificate obtained for " + DOMAIN, timeout=60)
        _, _, got = tls_visit(key.port, DOMAIN, pebble.trust_file(tmp_path / "roots.pem"), payload=b"dns")
        assert got == b"dns"
        d.stop()

        # A server text with a port: every lookup fails.
        bad = drivers(tunnel, *published(sshd), "--cert-dir", str(tmp_path / "certs2"), "--acme-ca", acme,
                      "--dns-server", f"{dns_ip}:53", "--once", env=env)
        line = bad.wait_for("session ended", timeout=30)
        assert "Failed to dial: dial tcp: lookup sshd.example.test on " + dns_ip + ":53:53" in line
    finally:
        up.close()
        pebble.close()


def test_a_rejected_nonce_is_retried_once(setup, drivers):
    """pebble rejecting every nonce (PEBBLE_WFE_NONCEREJECT=100): each
    signed request goes out twice, the second time with the nonce of the
    rejection, and then the badNonce problem is the error."""
    setup.pebble.stop_pebble()
    setup.pebble.nonce_reject = 100
    setup.pebble.start_pebble()
    d = drivers(setup.tunnel(), *setup.args(), env=setup.env)
    line = d.wait_for("Certificate manager failed at start-up", timeout=60)
    idx = d.lines.index(line)
    deadline = time.monotonic() + 5
    while len(d.lines) <= idx + 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "urn:ietf:params:acme:error:badNonce" in d.lines[idx + 1], d.lines
    # The account request is the first signed one: sent twice, no more.
    assert setup.pebble.count("POST /sign-me-up") == 2, setup.pebble.lines

"""The "client" mode end to end: OpenSSH sshd as the tunnel server, the
tunnel's certificate from pebble (validated through the tunnel), the HTTPS
request proxy serving the forwarded connections. Visitors are curl (HTTP/1.1
and HTTP/2) and Python h2 over real TLS with pebble's roots as trust;
upstreams are Python http.server and websockets.

One sshd and one pebble serve the whole module: the first tunnel obtains
the certificate, later tunnels (each on its own port) reuse it from the
shared storage."""

import base64
import hashlib
import re
import socket
import ssl
import subprocess
import time

import pytest

from conftest import SOURCE_DIR
from devserver.sshd import Sshd
from fixtures.pebble import Pebble
from fixtures.proxy import RecordingUpstream, WebSocketEcho, header, parse_curl, sha256
from test_proxy import PASSWORD_HASH, read_frame, ws_frame
from test_tunnel_session import Driver, published, tunnel_for

DOMAIN = "t1.example.test"


class Stack:
    def __init__(self, tmp):
        self.tmp = tmp
        self.sshd = Sshd(state_dir=tmp / "sshd")
        self.sshd.start()
        first = self.sshd.add_tunnel_key()
        self.pebble = Pebble(tmp / "pebble", tls_port=first.port).start()
        self.cert_dir = tmp / "certs"
        self.env = {"SSL_CERT_FILE": str(self.pebble.ca)}
        self.drivers = []
        # The certificate, through the first tunnel.
        d = self.start_on(first, 9, "--once")
        d.wait_for("certificate obtained for " + DOMAIN, timeout=90)
        d.stop()
        self.trust = self.pebble.trust_file(tmp / "roots.pem")

    def start_on(self, key, upstream_port, *args, env=None, **fields):
        record = dict(enabled=True, owner="ann", client_name="laptop")
        record.update(fields)
        tunnel = tunnel_for(self.sshd, key, upstream_port, domain=DOMAIN, tls_termination="client", **record)
        e = dict(self.env)
        e.update(env or {})
        d = Driver(self.tmp, tunnel, *published(self.sshd), "--cert-dir", str(self.cert_dir), "--acme-ca",
                   self.pebble.directory, *args, env=e)
        self.drivers.append(d)
        return d

    def start(self, upstream_port, *args, env=None, **fields):
        """A "client" tunnel to the upstream on a port of its own; returns
        (driver, public port) once sshd listens for it."""
        key = self.sshd.add_tunnel_key()
        d = self.start_on(key, upstream_port, *args, env=env, **fields)
        self.sshd.wait_listening(key.port)
        d.wait_for("Ferrovel " + DOMAIN)
        self.wait_for_certificate(key.port)
        return d, key.port

    def wait_for_certificate(self, port, timeout=30):
        """Waits until a handshake succeeds (no request is sent): the stored
        certificate is in service before the listener serves, but a first
        start may still be obtaining it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with tls_socket(self, port, ["http/1.1"]):
                    return
            except (ssl.SSLError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def stop_drivers(self):
        for d in self.drivers:
            d.stop()
        self.drivers = []

    def close(self):
        self.stop_drivers()
        self.pebble.close()
        self.sshd.close()


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    s = Stack(tmp_path_factory.mktemp("client-proxy"))
    yield s
    s.close()


@pytest.fixture
def tunnels(stack):
    yield stack
    stack.stop_drivers()


@pytest.fixture
def upstream():
    u = RecordingUpstream()
    yield u
    u.close()


def curl(stack, port, path="/", *args, http2=False, timeout=60, input=None):
    """curl as a visitor with the authority's roots; returns (exit status,
    HTTP version text, status, headers, body)."""
    cmd = ["curl", "-sS", "--path-as-is", "--cacert", str(stack.trust), "--resolve", f"{DOMAIN}:{port}:127.0.0.1",
           "--http2" if http2 else "--http1.1", "-D", "-", "-o", "-", *args, f"https://{DOMAIN}:{port}{path}"]
    p = subprocess.run(cmd, capture_output=True, timeout=timeout, input=input)
    version = p.stdout.split(b" ", 1)[0].decode("latin-1")
    rc, status, headers, body = parse_curl(p.returncode, p.stdout)
    return rc, version, status, headers, body


def tls_socket(stack, port, alpn):
    ctx = ssl.create_default_context(cafile=str(stack.trust))
    ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=15)
    return ctx.wrap_socket(raw, server_hostname=DOMAIN)


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_get_with_headers_rewritten_for_the_upstream(tunnels, upstream, http2):
    d, port = tunnels.start(upstream.port, header_up={"X-Api-Copy": "k={http.request.header.x-api-key}",
                                                      "X-Scheme": "{scheme}"})
    rc, version, status, headers, body = curl(tunnels, port, "/a%20b?x=1", "-H", "X-Api-Key: secret-1",
                                              "-H", "X-Ferrovel-Healthcheck: 1", "-H", "Host: other.example.test",
                                              "-H", "X-Forwarded-For: 192.0.2.4", http2=http2)
    assert (rc, status) == (0, 200)
    assert version == ("HTTP/2" if http2 else "HTTP/1.1")
    assert header(headers, "content-type") == "application/json" and header(headers, "date")
    seen = upstream.requests[-1]
    assert seen["path"] == "/a%20b?x=1"
    h = dict(seen["headers"])
    assert h["Host"] == DOMAIN
    assert h["X-Forwarded-Proto"] == "https"
    assert h["X-Forwarded-For"] == "127.0.0.1"  # the visitor's, as sshd reports it
    assert h["Forwarded"] == "for=127.0.0.1"
    assert h["X-Real-Ip"] == "127.0.0.1"
    assert h["X-Api-Copy"] == "k=secret-1" and h["X-Scheme"] == "https"
    assert "X-Ferrovel-Healthcheck" not in h

    # Hop-by-hop headers of the answer reach HTTP/1.1 visitors only; the
    # upstream's redirect is passed on, not followed.
    rc, _, status, headers, body = curl(tunnels, port, "/hop", http2=http2)
    assert (status, body, header(headers, "x-kept")) == (200, b"hop", "yes")
    assert (header(headers, "keep-alive") is None) == http2
    rc, _, status, headers, body = curl(tunnels, port, "/redirect", http2=http2)
    assert (status, header(headers, "location")) == (302, "/elsewhere")
    # The clean-path redirect comes before the proxy.
    before = len(upstream.requests)
    rc, _, status, headers, _ = curl(tunnels, port, "/a/../b?q=1", http2=http2)
    assert (status, header(headers, "location")) == (301, "/b?q=1")
    assert len(upstream.requests) == before
    assert d.count("session ended") == 0


def test_disabled_tunnel_and_credentials(tunnels, upstream):
    disabled, dport = tunnels.start(upstream.port, enabled=False, auth_token="tok")
    token, tport = tunnels.start(upstream.port, auth_token="plain-token")
    password, pport = tunnels.start(upstream.port, "--pause-ms", "300", auth_username="ann",
                                    auth_password=PASSWORD_HASH)
    cases = [
        # (port, curl args, status, challenge, body)
        (dport, ["-H", "Authorization: Bearer wrong"], 503, None, b"Tunnel is disabled"),
        (tport, [], 401, "Bearer", b"Invalid tunnel token"),
        (tport, ["-H", "Authorization: Bearer nope"], 401, "Bearer", b"Invalid tunnel token"),
        (tport, ["-H", "Authorization: Bearer plain-token"], 200, None, None),
        (pport, [], 401, "Basic", b""),
        (pport, ["-H", basic("ann", "wrong")], 401, "Basic", b""),
        (pport, ["-H", basic("ann", "hunter2")], 200, None, None),
    ]
    for http2 in (False, True):
        for port, args, want_status, challenge, want_body in cases:
            before = len(upstream.requests)
            rc, _, status, headers, body = curl(tunnels, port, "/", *args, http2=http2)
            assert status == want_status, (port, args, http2)
            assert header(headers, "www-authenticate") == challenge, (port, args, http2)
            if want_body is not None:
                assert body == want_body
                assert len(upstream.requests) == before
            else:
                # The upstream never sees the tunnel's credentials.
                assert "Authorization" not in upstream.last_headers()
    _, _, _, headers, _ = curl(tunnels, dport, "/")
    assert header(headers, "x-ferrovel-error") == "disabled"
    assert header(headers, "content-type") == "text/plain; charset=utf-8"


def test_bad_gateway_page_log_line_and_stall(tunnels, upstream):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    d, port = tunnels.start(dead)
    for http2 in (False, True):
        rc, _, status, headers, body = curl(tunnels, port, "/.env", "-A", "scanner/1", http2=http2)
        assert status == 502
        assert header(headers, "content-type") == "text/html; charset=utf-8"
        assert (header(headers, "x-ferrovel-error"), header(headers, "x-ferrovel-failure")) == \
            ("bad-gateway", "app-unreachable")
        assert b"<title>502 ferrovel</title>" in body and f"127.0.0.1:{dead}".encode() in body
    line = d.wait_for("upstream request failed")
    assert line.startswith(f'[error] upstream request failed map[client_name:laptop domain:{DOMAIN} '
                           f'error:Get "http://127.0.0.1:{dead}/.env": dial tcp 127.0.0.1:{dead}: connect: '
                           'connection refused failure_kind:app_unreachable method:GET owner:ann path:/.env '
                           'remote_addr:127.0.0.1:'), line
    assert line.endswith(" scanner_probe:true scanner_reason:env_probe user_agent:scanner/1]"), line

    # An upstream that never answers: 502 once the exchange bound passed.
    d, port = tunnels.start(upstream.port, "--exchange-limit-ms", "1500")
    t = time.monotonic()
    rc, _, status, _, body = curl(tunnels, port, "/stall", http2=True)
    assert status == 502 and b"502 ferrovel" in body
    assert time.monotonic() - t >= 1.4
    assert "context deadline exceeded" in d.wait_for("upstream request failed")


def test_a_cancelled_session_ends_its_https_connections_within_the_bound(tunnels, upstream):
    """The teardown of a "client" session stops its HTTPS connections like
    its relays, and waits for them: one idle between requests, one in its
    handshake, and an HTTP/1.1 request and an HTTP/2 stream waiting on an
    upstream that never answers are all ended (their upstream exchanges
    cancelled), and the session ends well within its bound, without the
    bound's "teardown blocked"."""
    import h2.config
    import h2.connection
    d, port = tunnels.start(upstream.port, "--once")
    idle = tls_socket(tunnels, port, ["http/1.1"])
    busy = tls_socket(tunnels, port, ["http/1.1"])
    busy.sendall(f"GET /stall HTTP/1.1\r\nHost: {DOMAIN}\r\n\r\n".encode())
    multiplexed = tls_socket(tunnels, port, ["h2"])
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":path", "/stall"), (":scheme", "https"), (":authority", DOMAIN)],
                      end_stream=True)
    multiplexed.sendall(conn.data_to_send())
    handshaking = socket.create_connection(("127.0.0.1", port), timeout=15)
    handshaking.sendall(b"\x16\x03\x01")  # the start of a hello, never finished
    deadline = time.monotonic() + 10
    while len(upstream.requests) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [r["path"] for r in upstream.requests] == ["/stall", "/stall"]
    elapsed = d.stop()
    assert elapsed < 3
    assert d.proc.returncode == 0
    assert d.count("teardown blocked") == 0
    # Ended by the teardown, not failed: no failure report.
    assert d.count("upstream request failed") == 0
    for s in (idle, busy, multiplexed, handshaking):
        s.settimeout(5)
        try:
            while s.recv(65536):  # what was sent before the end (HTTP/2's settings)
                pass
        except (ssl.SSLError, ConnectionError):
            pass
        s.close()


def guide_transcript(name):
    """The lines of the guide's block after <!-- page: NAME -->, without its
    command line."""
    text = (SOURCE_DIR / "docs" / "usage.md").read_text(encoding="utf-8")
    m = re.search(r"^<!-- page: %s -->\n```text\n> [^\n]*\n(.*?)^```$" % re.escape(name), text, re.M | re.S)
    assert m, f"no page block {name} in the guide"
    return m.group(1).splitlines()


def test_the_guides_502_page_is_the_real_one(tunnels):
    # The guide's tunnel: myapp.example.com to localhost:5173, nothing there.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    d, port = tunnels.start(dead, client_address="localhost")
    p = subprocess.run(["curl", "-sS", "-i", "--cacert", str(tunnels.trust), "--resolve",
                        f"{DOMAIN}:{port}:127.0.0.1", f"https://{DOMAIN}:{port}/"], capture_output=True, timeout=30)
    got = [line.rstrip() for line in p.stdout.decode().replace("\r\n", "\n").split("\n")]
    # Every shown line is there, in this order; "..." stands for lines left out.
    at = 0
    for shown in guide_transcript("bad-gateway"):
        if shown == "...":
            continue
        want = shown.replace("myapp.example.com", DOMAIN).replace("5173", str(dead))
        name = want.split(":", 1)[0]
        for i in range(at, len(got)):
            line = got[i]
            # The date and the length (the port's digits) are this run's.
            if line == want or (name in ("date", "content-length") and line.startswith(name + ": ")):
                at = i + 1
                break
        else:
            raise AssertionError(f"the guide shows {shown!r}; curl printed:\n" + "\n".join(got))


def test_websocket_echo_over_http1_and_http2(tunnels):
    import h2.config
    import h2.connection
    import h2.events
    ws = WebSocketEcho(subprotocols=["chat"])
    try:
        d, port = tunnels.start(ws.port, "--exchange-limit-ms", "1000", websockets=True,
                                env={"FERROVEL_HTTP2_EXTENDED_CONNECT": "1"})
        with tls_socket(tunnels, port, ["http/1.1"]) as t:
            t.sendall(b"GET /chat HTTP/1.1\r\nHost: " + DOMAIN.encode() + b"\r\nConnection: Upgrade\r\n"
                      b"Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n\r\n" + ws_frame(b"early"))
            head = b""
            while b"\r\n\r\n" not in head:
                head += t.recv(1)
            assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
            assert b"sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=" in head.lower()
            assert read_frame(lambda: t.recv(65536)) == b"early"
            time.sleep(1.5)  # the relay outlives the exchange bound
            t.sendall(ws_frame(b"later"))
            assert read_frame(lambda: t.recv(65536)) == b"later"

        with tls_socket(tunnels, port, ["h2"]) as t:
            assert t.selected_alpn_protocol() == "h2"
            conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            t.sendall(conn.data_to_send())
            settings = {}
            while not settings:
                for ev in conn.receive_data(t.recv(65536)):
                    if isinstance(ev, h2.events.RemoteSettingsChanged):
                        settings = {k: v.new_value for k, v in ev.changed_settings.items()}
                t.sendall(conn.data_to_send())
            assert settings.get(0x8) == 1  # SETTINGS_ENABLE_CONNECT_PROTOCOL
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"),
                                    (":path", "/chat"), (":authority", DOMAIN), ("sec-websocket-protocol", "chat"),
                                    ("sec-websocket-version", "13")])
            t.sendall(conn.data_to_send())
            status, chosen, got = None, None, b""
            deadline = time.monotonic() + 15
            while len(got) < 9 and time.monotonic() < deadline:
                for ev in conn.receive_data(t.recv(65536)):
                    if isinstance(ev, h2.events.ResponseReceived):
                        hd = dict(ev.headers)
                        status, chosen = hd[b":status"], hd.get(b"sec-websocket-protocol")
                        conn.send_data(sid, ws_frame(b"over h2"))
                    elif isinstance(ev, h2.events.DataReceived):
                        got += ev.data
                        conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                t.sendall(conn.data_to_send())
            assert (status, chosen) == (b"200", b"chat")
            assert read_frame(iter([got]).__next__) == b"over h2"
        assert len(ws.handshakes) == 2
        h = {k.lower(): v for k, v in ws.handshakes[-1].items()}
        assert h["host"] == DOMAIN and h["upgrade"] == "websocket"
    finally:
        ws.close()


def test_large_bodies_both_ways_over_http2(tunnels, upstream, tmp_path):
    size = 50 << 20
    # Flow control and integrity are under test, not the exchange bound (its
    # own test is above): a slow machine may need more than 30 s for 50 MiB.
    d, port = tunnels.start(upstream.port, "--exchange-limit-ms", "600000")
    data = hashlib.sha256(b"seed").digest() * (size // 32)
    up = tmp_path / "up.bin"
    up.write_bytes(data)
    rc, version, status, _, body = curl(tunnels, port, "/echo", "--data-binary", f"@{up}", "-H",
                                        "Content-Type: application/octet-stream", http2=True, timeout=300)
    assert (rc, version, status) == (0, "HTTP/2", 200)
    assert sha256(body) == sha256(data)
    rc, version, status, _, body = curl(tunnels, port, f"/bytes?n={size}", http2=True, timeout=300)
    block = bytes(range(256)) * 256
    assert (rc, status) == (0, 200)
    assert sha256(body) == sha256((block * (size // len(block) + 1))[:size])


def test_directory_tunnel_goes_through_the_proxy(tunnels, tmp_path):
    site = tmp_path / "site"
    (site / "docs").mkdir(parents=True)
    (site / "index.html").write_text("<h1>home</h1>")
    (site / "docs" / "a.txt").write_text("alpha")
    (site / ".secret").write_text("hidden")
    d, port = tunnels.start(9, serve_dir=str(site), auth_token="site-token")
    d.wait_for("Serving " + DOMAIN + " from ")
    auth = ["-H", "Authorization: Bearer site-token"]
    for http2 in (False, True):
        assert curl(tunnels, port, "/", http2=http2)[2] == 401  # the proxy's access control
        rc, _, status, headers, body = curl(tunnels, port, "/", *auth, http2=http2)
        assert (status, body) == (200, b"<h1>home</h1>")
        assert header(headers, "content-type") == "text/html; charset=utf-8"
        assert curl(tunnels, port, "/docs/a.txt", *auth, http2=http2)[2:5:2] == (200, b"alpha")
        assert curl(tunnels, port, "/.secret", *auth, http2=http2)[2] == 404
        rc, _, status, headers, _ = curl(tunnels, port, "/docs", *auth, http2=http2)
        assert (status, header(headers, "location")) == (301, "docs/")

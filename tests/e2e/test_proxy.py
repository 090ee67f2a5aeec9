"""The HTTPS request proxy of "client" tunnels (ferrovel_proxy_driver on
loopback TLS, no SSH in front) against real peers: curl and Python h2 as
visitors over HTTP/1.1 and HTTP/2, Python http.server and websockets as
upstreams."""

import base64
import socket
import ssl
import subprocess
import threading
import time

import pytest

from fixtures.proxy import ProxyDriver, RecordingUpstream, WebSocketEcho, header, sha256
from fixtures.upstream import Upstream

# Made with cost 4 from "hunter2".
PASSWORD_HASH = "$2b$04$fpXx1wj6AAhEAQSpJoY8R.A97IFAAi.AnqEl5vJZH86DZ3X6BNyvi"


def record(port, **extra):
    t = {"domain": "demo.example.com", "client_address": "127.0.0.1", "client_port": port, "enabled": True,
         "tls_termination": "client", "owner": "ann", "client_name": "laptop"}
    t.update(extra)
    return t


@pytest.fixture
def upstream():
    u = RecordingUpstream()
    yield u
    u.close()


@pytest.fixture
def proxy(tmp_path):
    started = []

    def start(tunnel, *args, env=None):
        d = ProxyDriver(tmp_path, tunnel, *args, env=env)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_disabled_tunnel_answers_503_before_any_credential_check(proxy, upstream, http2):
    d = proxy(record(upstream.port, enabled=False, auth_token="tok", auth_username="ann",
                     auth_password=PASSWORD_HASH))
    start = time.monotonic()
    rc, status, headers, body = d.curl("/", "-H", basic("ann", "wrong"), http2=http2)
    assert (status, body) == (503, b"Tunnel is disabled")
    assert header(headers, "x-ferrovel-error") == "disabled"
    assert header(headers, "content-type") == "text/plain; charset=utf-8"
    assert header(headers, "date")
    assert time.monotonic() - start < 1.5  # no credential pause
    assert upstream.requests == []


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_credentials_are_challenged_without_realm(proxy, upstream, http2):
    cases = [
        # (record fields, extra curl args, status, challenge, body)
        (dict(auth_token="plain-token"), [], 401, "Bearer", b"Invalid tunnel token"),
        (dict(auth_token="plain-token"), ["-H", "Authorization: bearer plain-token"], 401, "Bearer",
         b"Invalid tunnel token"),
        (dict(auth_token="plain-token"), ["-H", "Authorization: Bearer   plain-token"], 200, None, None),
        (dict(auth_username="ann", auth_password=PASSWORD_HASH), [], 401, "Basic", b""),
        (dict(auth_username="ann", auth_password=PASSWORD_HASH), ["-H", basic("ann", "hunter2")], 200, None, None),
        (dict(auth_token="plain-token", auth_username="ann", auth_password=PASSWORD_HASH),
         ["-H", "Authorization: Bearer nope"], 401, "Bearer", b"Invalid tunnel token"),
        (dict(auth_token="plain-token", auth_username="ann", auth_password=PASSWORD_HASH),
         ["-H", basic("ann", "hunter2")], 200, None, None),
    ]
    for fields, args, want_status, challenge, want_body in cases:
        d = proxy(record(upstream.port, **fields), "--pause-ms", "300")
        rc, status, headers, body = d.curl("/", *args, http2=http2)
        assert status == want_status, (fields, args)
        if challenge:
            assert header(headers, "www-authenticate") == challenge, (fields, args)
            assert body == want_body
        else:
            # The upstream never sees the tunnel's credentials.
            assert "Authorization" not in upstream.last_headers()


def test_wrong_basic_credentials_pause_only_their_own_request(proxy, upstream):
    d = proxy(record(upstream.port, auth_username="ann", auth_password=PASSWORD_HASH))
    results = {}

    def bad():
        t = time.monotonic()
        rc, status, headers, body = d.curl("/", "-H", basic("ann", "wrong"), http2=False)
        results["bad"] = (status, header(headers, "www-authenticate"), time.monotonic() - t, time.monotonic())

    t = threading.Thread(target=bad)
    t.start()
    time.sleep(0.3)
    rc, status, _, _ = d.curl("/", "-H", basic("ann", "hunter2"), http2=False)
    good_done = time.monotonic()
    assert status == 200
    t.join()
    bad_status, challenge, bad_took, bad_done = results["bad"]
    assert (bad_status, challenge) == (401, "Basic")
    assert bad_took >= 1.9
    # The good request finished while the bad one was still held.
    assert good_done < bad_done
    # Missing credentials are answered at once.
    t0 = time.monotonic()
    assert d.curl("/", http2=False)[1] == 401
    assert time.monotonic() - t0 < 1.5


# Made with cost 13 from "hunter2": checking it takes about a second of CPU.
SLOW_HASH = "$2b$13$s/DEaWHSJCHGj8bTwfA/A.pFsSd8rmi9x9sgHN.HXf.cB.Nx8pQn6"


def test_a_costly_bcrypt_check_holds_only_its_own_request(proxy, upstream):
    d = proxy(record(upstream.port, auth_token=SLOW_HASH))
    results = {}

    def costly():
        rc, status, headers, body = d.curl("/", "-H", "Authorization: Bearer wrong", http2=False)
        results["costly"] = (status, time.monotonic())

    t = threading.Thread(target=costly)
    t.start()
    time.sleep(0.2)
    # No token at all needs no bcrypt work: answered while the check runs.
    assert d.curl("/", http2=False)[1] == 401
    cheap_done = time.monotonic()
    t.join(timeout=60)
    costly_status, costly_done = results["costly"]
    assert costly_status == 401
    assert cheap_done < costly_done


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_upstream_sees_rewritten_headers(proxy, upstream, http2):
    d = proxy(record(upstream.port, header_up={"X-Api-Copy": "k={http.request.header.x-api-key}",
                                               "x-forwarded-proto": "http", "X-Scheme": "{scheme}",
                                               "X-Unknown": "{path}"}))
    rc, status, _, _ = d.curl("/a%20b?x=1", "-H", "X-Api-Key: secret-1", "-H", "X-Ferrovel-Healthcheck: 1",
                              "-H", "Authorization: Bearer visitor", "-H", "X-Forwarded-For: 192.0.2.4",
                              "-H", "Forwarded: for=evil", "-H", "X-Real-IP: 6.6.6.6",
                              host="alias.example.com", http2=http2)
    assert status == 200
    seen = upstream.requests[-1]
    assert seen["path"] == "/a%20b?x=1"
    h = dict(seen["headers"])
    assert h["Host"] == "demo.example.com"
    assert h["X-Forwarded-Host"] == f"alias.example.com:{d.port}"
    assert h["X-Forwarded-Proto"] == "http"  # the template wins
    assert h["X-Forwarded-For"] == "127.0.0.1"
    assert h["Forwarded"] == "for=127.0.0.1"
    assert h["X-Real-Ip"] == "127.0.0.1"
    assert h["X-Api-Copy"] == "k=secret-1"
    assert h["X-Scheme"] == "https"
    assert h["X-Unknown"] == "{path}"
    assert h["Authorization"] == "Bearer visitor"  # no credentials on this tunnel
    assert "X-Ferrovel-Healthcheck" not in h
    assert [k for k, _ in seen["headers"]].count("X-Forwarded-For") == 1


def test_behind_proxy_extends_the_visitors_forwarded_for(proxy, upstream):
    d = proxy(record(upstream.port), "--behind-proxy")
    d.curl("/", "-H", "X-Forwarded-For: 192.0.2.4")
    assert upstream.last_headers()["X-Forwarded-For"] == "192.0.2.4, 127.0.0.1"


def test_hop_by_hop_headers_reach_http1_visitors_only(proxy, upstream):
    d = proxy(record(upstream.port))
    rc, status, headers, body = d.curl("/hop", http2=True)
    assert (status, body) == (200, b"hop")
    names = {n for n, _ in headers}
    assert not names & {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}
    assert header(headers, "x-kept") == "yes"
    rc, status, headers, body = d.curl("/hop", http2=False)
    assert header(headers, "keep-alive") == "timeout=5"
    assert header(headers, "upgrade") == "foo"


def test_redirects_pass_through_and_unclean_paths_are_redirected(proxy, upstream):
    d = proxy(record(upstream.port))
    rc, status, headers, body = d.curl("/redirect", http2=False)
    assert (status, header(headers, "location"), body) == (302, "/elsewhere", b"moved")
    for http2 in (False, True):
        rc, status, headers, _ = d.curl("/a/../b?q=1", http2=http2)
        assert (status, header(headers, "location")) == (301, "/b?q=1")
    assert all(r["path"] != "/b?q=1" for r in upstream.requests)


def test_head_and_expect_continue(proxy, upstream):
    d = proxy(record(upstream.port))
    rc, status, headers, body = d.curl("/bytes?n=5000", "-I", http2=False)
    assert (status, header(headers, "content-length"), body.strip()) == (200, "5000", b"")
    payload = b"z" * 300000
    rc, status, headers, body = d.curl("/echo", "-H", "Expect: 100-continue", "--data-binary", "@-",
                                       http2=False, input=payload)
    assert (status, body) == (200, payload)



def test_bytes_after_an_answer_are_not_taken_for_the_next_one(proxy):
    # An upstream that sends a body with its answer to HEAD, in the same
    # write: the stray bytes are read with the head. The connection must not
    # be kept, or the next request through it reads them as its answer.
    def serve(c):
        with c:
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                n = next((int(v) for k, _, v in (line.partition(":") for line in lines[1:])
                          if k.lower() == "content-length"), 0)
                while len(buf) < n:
                    buf += c.recv(65536)
                body, buf = buf[:n], buf[n:]
                if lines[0].startswith("HEAD "):
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + b"s" * 5000)
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    target = Upstream(serve)
    try:
        d = proxy(record(target.port))
        for _ in range(3):
            rc, status, headers, body = d.curl("/x", "-I", http2=False)
            assert status == 200
            rc, status, headers, body = d.curl("/y", "--data-binary", "@-", http2=False, input=b"p" * 1000)
            assert (status, body) == (200, b"p" * 1000), "\n".join(d.lines)
    finally:
        target.close()

def test_bad_gateway_page_and_log_line(proxy, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    d = proxy(record(dead, client_address="127.0.0.1<x>"), "--upstream", f"127.0.0.1:{dead}")
    for http2 in (False, True):
        rc, status, headers, body = d.curl("/.ENV", "-A", "scanner/1", http2=http2)
        assert status == 502
        assert header(headers, "content-type") == "text/html; charset=utf-8"
        assert header(headers, "x-ferrovel-error") == "bad-gateway"
        assert header(headers, "x-ferrovel-failure") == "app-unreachable"
        assert b"<title>502 ferrovel</title>" in body
        assert f"127.0.0.1&lt;x&gt;:{dead}".encode() in body
    line = d.wait_for("upstream request failed")
    assert line.startswith("[error] upstream request failed map[client_name:laptop domain:demo.example.com error:")
    assert f"dial tcp 127.0.0.1:{dead}: connect: connection refused failure_kind:app_unreachable" in line
    assert line.endswith("method:GET owner:ann path:/.ENV remote_addr:127.0.0.1:" + line.split("remote_addr:127.0.0.1:")[1]
                         .split()[0] + " scanner_probe:true scanner_reason:env_probe user_agent:scanner/1]")


def test_upstream_stall_gives_502_and_a_stalled_body_is_cut_short(proxy, upstream):
    d = proxy(record(upstream.port), "--exchange-limit-ms", "1500")
    t = time.monotonic()
    rc, status, headers, body = d.curl("/stall", http2=False)
    assert status == 502 and b"502 ferrovel" in body
    assert time.monotonic() - t >= 1.4
    assert "context deadline exceeded" in d.wait_for("upstream request failed")
    rc, status, headers, body = d.curl("/slow-body", http2=False)
    assert status == 200 and body == b"x" * 100
    assert rc != 0  # curl knows the answer is incomplete


def test_stalled_body_is_cut_short_for_http2_visitors(proxy, upstream):
    # The frames are read with Python h2: curl (7.88) prints neither head nor
    # body of a stream that ends in a reset.
    import h2.errors
    import h2.events
    d = proxy(record(upstream.port), "--exchange-limit-ms", "1500")
    t, conn, _ = h2_connect_websocket(d.port)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", "/slow-body"), (":scheme", "https"),
                            (":authority", "demo.example.com")], end_stream=True)
    t.sendall(conn.data_to_send())
    status, body, end = None, b"", None
    deadline = time.monotonic() + 15
    while end is None and time.monotonic() < deadline:
        for ev in conn.receive_data(t.recv(65536)):
            if isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers)[b":status"]
            elif isinstance(ev, h2.events.DataReceived):
                body += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamReset):
                end = ev.error_code
            elif isinstance(ev, h2.events.StreamEnded):
                end = "ended"
        t.sendall(conn.data_to_send())
    t.close()
    # The head and the 100 bytes that came, then a reset: never a clean end.
    assert (status, body) == (b"200", b"x" * 100)
    assert end == h2.errors.ErrorCodes.INTERNAL_ERROR


def test_default_bound_is_thirty_seconds(proxy, upstream):
    d = proxy(record(upstream.port))
    t = time.monotonic()
    assert d.curl("/stall", http2=False, timeout=90)[1] == 502
    assert 29 <= time.monotonic() - t < 45


def test_ipv6_upstream_address_is_bracketed(proxy):
    u = RecordingUpstream("::1")
    try:
        d = proxy(record(u.port, client_address="::1"))
        rc, status, _, body = d.curl("/v6")
        assert status == 200 and b'"/v6"' in body
    finally:
        u.close()


@pytest.mark.parametrize("size", [50 << 20])
def test_large_bodies_both_ways_over_http2(proxy, upstream, tmp_path, size):
    # Flow control and integrity are under test here, not the exchange bound
    # (tested on its own): a slow machine or a sanitizer build may need more
    # than its 30 s for 50 MiB.
    d = proxy(record(upstream.port), "--exchange-limit-ms", "600000")
    data = (bytes(range(256)) * 4096)[: 1 << 20] * (size >> 20)
    up = tmp_path / "up.bin"
    up.write_bytes(data)
    rc, status, headers, body = d.curl("/echo", "--data-binary", f"@{up}", "-H", "Content-Type: application/octet-stream",
                                       timeout=300)
    assert rc == 0 and status == 200
    assert sha256(body) == sha256(data)
    rc, status, headers, body = d.curl(f"/bytes?n={size}", timeout=300)
    block = bytes(range(256)) * 256
    assert rc == 0 and sha256(body) == sha256((block * (size // len(block) + 1))[:size])


def test_many_concurrent_streams_on_one_http2_connection(proxy, upstream):
    d = proxy(record(upstream.port))
    urls = []
    for i in range(40):
        urls += [d.url(f"/bytes?n={1000 + i}")]
    p = subprocess.run(["curl", "-sk", "--http2", "--parallel", "--parallel-max", "40", "--resolve",
                        f"demo.example.com:{d.port}:127.0.0.1", "-w", "%{http_code} %{size_download} %{num_connects}\n",
                        *[a for u in urls for a in ("-o", "/dev/null", u)]], capture_output=True, timeout=60)
    lines = p.stdout.decode().split()
    codes = lines[0::3]
    sizes = sorted(int(x) for x in lines[1::3])
    assert codes == ["200"] * 40
    assert sizes == [1000 + i for i in range(40)]
    assert sum(int(x) for x in lines[2::3]) == 1


def test_malformed_and_oversized_heads(proxy, upstream):
    d = proxy(record(upstream.port))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])

    def raw(payload):
        with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s, \
                ctx.wrap_socket(s, server_hostname="demo.example.com") as t:
            t.sendall(payload)
            out = b""
            while True:
                try:
                    chunk = t.recv(65536)
                except (ConnectionResetError, ssl.SSLError):
                    break
                if not chunk:
                    break
                out += chunk
            return out

    assert raw(b"GARBAGE\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request\r\n")
    big = b"GET / HTTP/1.1\r\nHost: demo.example.com\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n"
    assert raw(big).startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")
    assert raw(b"GET / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400 ")  # no Host
    # The server lives on.
    assert d.curl("/")[1] == 200


# --- WebSockets -------------------------------------------------------------


def tls_client(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


def ws_frame(payload, opcode=1):
    mask = b"\x01\x02\x03\x04"
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frame(recv):
    """Reads one unmasked server frame with recv(n) -> bytes; returns the payload."""
    buf = b""
    while len(buf) < 2:
        buf += recv()
    n = buf[1] & 0x7F
    hl = 2
    if n == 126:
        while len(buf) < 4:
            buf += recv()
        n, hl = int.from_bytes(buf[2:4], "big"), 4
    while len(buf) < hl + n:
        buf += recv()
    return buf[hl:hl + n]


def test_websocket_echo_over_http1_with_early_bytes_and_past_the_bound(proxy):
    ws = WebSocketEcho(subprotocols=["chat"])
    try:
        d = proxy(record(ws.port, websockets=True), "--exchange-limit-ms", "1000")
        with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s, \
                tls_client(["http/1.1"]).wrap_socket(s, server_hostname="demo.example.com") as t:
            hello = (b"GET /chat HTTP/1.1\r\nHost: demo.example.com\r\nConnection: keep-alive, Upgrade\r\n"
                     b"Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n\r\n")
            # The first frame rides in the same write as the handshake.
            t.sendall(hello + ws_frame(b"early"))
            head = b""
            while b"\r\n\r\n" not in head:
                head += t.recv(1)
            assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
            assert b"sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=" in head.lower()
            assert b"sec-websocket-protocol: chat" in head.lower()
            assert read_frame(lambda: t.recv(65536)) == b"early"
            time.sleep(2.5)  # past the exchange bound
            t.sendall(ws_frame(b"later"))
            assert read_frame(lambda: t.recv(65536)) == b"later"
        h = {k.lower(): v for k, v in ws.handshakes[0].items()}
        assert (h["host"], h["connection"], h["upgrade"]) == ("demo.example.com", "Upgrade", "websocket")
    finally:
        ws.close()


def test_websocket_upgrade_with_websockets_off_is_an_ordinary_request(proxy, upstream):
    d = proxy(record(upstream.port, websockets=False))
    rc, status, _, body = d.curl("/plain", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", http2=False)
    assert status == 200
    h = upstream.last_headers()
    assert "Connection" not in h and "Upgrade" not in h


def h2_connect_websocket(port, path="/chat", protocol=b"websocket"):
    import h2.config
    import h2.connection
    import h2.events
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = tls_client(["h2"]).wrap_socket(s, server_hostname="demo.example.com")
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    t.sendall(conn.data_to_send())
    settings = {}
    while not settings:
        for ev in conn.receive_data(t.recv(65536)):
            if isinstance(ev, h2.events.RemoteSettingsChanged):
                settings = {k: v.new_value for k, v in ev.changed_settings.items()}
        t.sendall(conn.data_to_send())
    return t, conn, settings


def test_websocket_over_http2_needs_the_switch(proxy):
    ws = WebSocketEcho(subprotocols=["chat"])
    try:
        import h2.events
        off = proxy(record(ws.port, websockets=True))
        t, conn, settings = h2_connect_websocket(off.port)
        assert settings.get(0x8, 0) == 0
        t.close()

        d = proxy(record(ws.port, websockets=True), env={"FERROVEL_HTTP2_EXTENDED_CONNECT": "1"})
        t, conn, settings = h2_connect_websocket(d.port)
        assert settings.get(0x8) == 1
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"),
                                (":path", "/chat"), (":authority", "demo.example.com"),
                                ("sec-websocket-protocol", "chat"), ("sec-websocket-version", "13")])
        t.sendall(conn.data_to_send())
        status, chosen, got = None, None, b""
        pending = [ws_frame(b"over h2")]
        deadline = time.monotonic() + 10
        while (status is None or got == b"" or len(got) < 9) and time.monotonic() < deadline:
            for ev in conn.receive_data(t.recv(65536)):
                if isinstance(ev, h2.events.ResponseReceived):
                    hd = dict(ev.headers)
                    status, chosen = hd[b":status"], hd.get(b"sec-websocket-protocol")
                    while pending:
                        conn.send_data(sid, pending.pop())
                elif isinstance(ev, h2.events.DataReceived):
                    got += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            t.sendall(conn.data_to_send())
        assert (status, chosen) == (b"200", b"chat")
        assert read_frame(iter([got]).__next__) == b"over h2"
        h = {k.lower(): v for k, v in ws.handshakes[-1].items()}
        assert len(h["sec-websocket-key"]) == 24 and h["sec-websocket-version"] == "13"
        assert h["upgrade"] == "websocket" and h["connection"] == "Upgrade"
        t.close()
    finally:
        ws.close()


# --- shutdown ---------------------------------------------------------------


def test_stops_cleanly_with_live_http1_and_http2_connections(proxy, upstream):
    """The driver returns from main with connections of every kind still
    open: its io_context is torn down with live HTTP/1.1 connections (idle,
    mid-head, waiting for the upstream), HTTP/2 sessions with streams waiting
    for the upstream and for the visitor's body, an HTTP/2 stream whose
    answer waits for the visitor's window, and idle pooled upstream
    connections. Under AddressSanitizer (FERROVEL_SANITIZE=ON) any use after
    free or leak of that teardown ends the driver with a failure status."""
    import h2.events
    d = proxy(record(upstream.port))
    ctx = tls_client(["http/1.1"])
    held = []

    def h1(request):
        t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", d.port), timeout=10),
                            server_hostname="demo.example.com")
        if request:
            t.sendall(request)
        held.append(t)
        return t

    # Idle after a whole exchange (leaves an idle upstream connection in the pool).
    idle = h1(b"GET /a HTTP/1.1\r\nHost: demo.example.com\r\n\r\n")
    assert idle.recv(65536).startswith(b"HTTP/1.1 200")
    h1(b"GET /b HTTP/1.1\r\nHost: demo.exa")                             # mid-head
    h1(b"GET /stall HTTP/1.1\r\nHost: demo.example.com\r\n\r\n")         # waiting for the upstream
    h1(b"POST /echo HTTP/1.1\r\nHost: demo.example.com\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)

    t, conn, _ = h2_connect_websocket(d.port)
    held.append(t)
    auth = [(":scheme", "https"), (":authority", "demo.example.com")]
    done = conn.get_next_available_stream_id()
    conn.send_headers(done, [(":method", "GET"), (":path", "/c")] + auth, end_stream=True)
    stall = conn.get_next_available_stream_id()
    conn.send_headers(stall, [(":method", "GET"), (":path", "/stall")] + auth, end_stream=True)
    body = conn.get_next_available_stream_id()
    conn.send_headers(body, [(":method", "POST"), (":path", "/echo")] + auth + [("content-length", "100000")])
    conn.send_data(body, b"y" * 1000)
    # An answer larger than the stream window, never acknowledged.
    big = conn.get_next_available_stream_id()
    conn.send_headers(big, [(":method", "GET"), (":path", "/bytes?n=4000000")] + auth, end_stream=True)
    t.sendall(conn.data_to_send())
    ended, deadline = False, time.monotonic() + 10
    while not ended and time.monotonic() < deadline:
        for ev in conn.receive_data(t.recv(65536)):
            ended = ended or (isinstance(ev, h2.events.StreamEnded) and ev.stream_id == done)
    assert ended
    wait = time.monotonic() + 10
    while len([r for r in upstream.requests if r["path"] in ("/stall", "/bytes?n=4000000")]) < 3:
        assert time.monotonic() < wait, upstream.requests
        time.sleep(0.05)

    start = time.monotonic()
    d.stop()  # asserts a zero exit status
    assert time.monotonic() - start < 10
    for s in held:
        s.close()

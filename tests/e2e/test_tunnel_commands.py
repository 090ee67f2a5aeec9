"""add, list, delete and rename through the binary against the local control
server, with real loopback upstreams for the probe."""

import datetime
import http.server
import json
import os
import re
import socket
import threading
import urllib.parse

import pytest

DASH = "\u2014"
SPINNER_END = re.compile(rb"^(\rCreating tunnel\.\.\. [|/\-\\])*\r\x1b\[K")


# ---- local upstreams ---------------------------------------------------------


class HttpUpstream:
    """An HTTP server on loopback answering every request with one status."""

    def __init__(self, status, family=socket.AF_INET, host="127.0.0.1"):
        code = status

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(code)
                if 300 <= code < 400:
                    self.send_header("Location", "http://127.0.0.1:1/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = family

        self.server = Server((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RawUpstream:
    """A TCP server on loopback that writes fixed bytes (or nothing) on every
    connection and keeps it open until closed."""

    def __init__(self, greeting=b""):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.greeting = greeting
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            if self.greeting:
                try:
                    c.sendall(self.greeting)
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def upstreams():
    made = []

    def make(kind, *args, **kw):
        u = HttpUpstream(*args, **kw) if kind == "http" else RawUpstream(*args, **kw)
        made.append(u)
        return u

    yield make
    for u in made:
        u.close()


@pytest.fixture
def server(devserver, home):
    """The control server with a configuration for client "test-pc" that
    points at it over HTTPS; tunnel records get no sshd credentials."""
    devserver.config(provision=False)
    devserver.write_config(home)
    return devserver


@pytest.fixture
def frun(run, server):
    """run() with the control server's CA trusted."""

    def _run(*args, **kw):
        env = dict(server.env())
        env.update(kw.pop("env", {}) or {})
        return run(*args, env=env, **kw)

    return _run


def after_spinner(out):
    m = SPINNER_END.match(out)
    assert m, f"stdout does not start with the spinner's cleared line: {out!r}"
    return out[m.end():].decode()


def form_of(request):
    return {k: v[0] for k, v in request["form"].items()}


CERT_LINE = "SSL certificate will be automatically provisioned on first request.\n"


# ---- add -------------------------------------------------------------------------


def test_add_needs_domain_and_target_before_anything_else(run, home):
    r = run("add", "only-domain.example")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"Usage: ferrovel add <domain> <port|host:port|/path/to/dir>\n"


def test_add_without_configuration(run):
    r = run("add", "a.example", "3000")
    assert r.returncode == 1
    assert r.stderr == b"No client config found. Run 'ferrovel' first to set up.\n"


@pytest.mark.parametrize("status,block", [
    (200, "  OK: localhost:{p} is responding (HTTP 200).\n"),
    (302, "  OK: localhost:{p} is responding (HTTP 302).\n"),
    (404, "\n  ***** NOTICE *****\n"
          "  localhost:{p} returned HTTP 404 \u2014 the app is up, but \"/\" returned an error\n"
          "  (often fine if it serves other paths).\n\n"),
    (503, "\n  ***** WARNING *****\n"
          "  localhost:{p} returned HTTP 503 \u2014 your local app is returning a server error.\n\n"),
])
def test_add_probes_an_http_upstream(frun, server, upstreams, status, block):
    up = upstreams("http", status)
    r = frun("add", "web.example", str(up.port))
    assert r.returncode == 0, r.stderr
    assert after_spinner(r.stdout) == (
        f"Tunnel created: https://web.example -> localhost:{up.port}\n" + block.format(p=up.port) + CERT_LINE)
    (req,) = server.requests("POST", "/api/tunnels")
    f = form_of(req)
    assert f["local-upstream"] == "reachable"
    assert f["local-upstream-code"] == str(status)


def test_add_with_nothing_listening(frun, server):
    port = closed_port()
    r = frun("add", "down.example", f"127.0.0.1:{port}")
    assert r.returncode == 0, r.stderr
    assert after_spinner(r.stdout) == (
        f"Tunnel created: https://down.example -> 127.0.0.1:{port}\n"
        "\n  ***** NOTICE *****\n"
        f"  Nothing is listening on 127.0.0.1:{port} yet.\n"
        "  That's fine if your local server isn't started \u2014 the tunnel is live\n"
        "  and will connect automatically once it is.\n\n" + CERT_LINE)
    (req,) = server.requests("POST", "/api/tunnels")
    assert form_of(req) == {
        "client-addr": "127.0.0.1", "client-name": "test-pc", "client-port": str(port),
        "domain": "down.example", "local-upstream": "no_server", "tls-termination": "server",
    }


def test_add_with_a_non_http_upstream(frun, server, upstreams):
    up = upstreams("raw", b"SSH-2.0-OpenSSH_9.2\r\n")
    r = frun("add", "ssh.example", str(up.port))
    assert r.returncode == 0, r.stderr
    assert after_spinner(r.stdout) == (
        f"Tunnel created: https://ssh.example -> localhost:{up.port}\n"
        "\n  ***** WARNING *****\n"
        f"  Something is listening on localhost:{up.port}, but it didn't answer as HTTP.\n"
        "  Wrong port or protocol? (e.g. an HTTPS-only or non-web service.)\n\n" + CERT_LINE)
    (req,) = server.requests("POST", "/api/tunnels")
    f = form_of(req)
    assert f["local-upstream"] == "not_http"
    assert "local-upstream-code" not in f


def test_add_sends_the_exact_form_and_headers(frun, server, upstreams):
    up = upstreams("http", 200)
    r = frun("add", "my app.example", f"127.0.0.1:{up.port}", "--external-tcp", "-w", "--bogus")
    assert r.returncode == 0, r.stderr
    (req,) = server.requests("POST", "/api/tunnels")
    assert req["body"] == (
        "allow-external-tcp=on&client-addr=127.0.0.1&client-name=test-pc"
        f"&client-port={up.port}&domain=my+app.example&local-upstream=reachable&local-upstream-code=200"
        "&tls-termination=server&websockets=on")
    assert server.header(req, "Authorization") == "bearer test-token"
    assert server.header(req, "X-Client-Version") == "dev"
    assert server.header(req, "Content-Type") == "application/x-www-form-urlencoded"
    assert req["tls"] is True
    out = after_spinner(r.stdout)
    # The server confirms WebSockets and hands out the TCP endpoint.
    assert out.endswith(CERT_LINE + "\n\u2713 WebSocket support is enabled for this tunnel.\n"
                        "\n\u2713 External TCP enabled \u2014 connect a raw TCP client to 127.0.0.1:0\n")


def test_add_options_before_the_target_are_not_options(frun, server, upstreams):
    up = upstreams("http", 200)
    r = frun("add", "-w", str(up.port))
    assert r.returncode == 0, r.stderr
    f = form_of(server.requests("POST", "/api/tunnels")[0])
    assert f["domain"] == "-w" and "websockets" not in f


def test_add_reports_what_the_server_replied(frun, server, upstreams):
    up = upstreams("http", 200)
    server.script("POST", "/api/tunnels", {"status": 200, "json": {
        "domain": "web-1a2b.example", "cert_ready": "true", "websockets": "true",
        "tcp_endpoint": "", "notice": "Free plan: tunnels expire after 24h.", "extra": "ignored"}})
    r = frun("add", "web", str(up.port), "--external-tcp")
    assert r.returncode == 0, r.stderr
    assert after_spinner(r.stdout) == (
        f"Tunnel created: https://web-1a2b.example -> localhost:{up.port}\n"
        f"  OK: localhost:{up.port} is responding (HTTP 200).\n"
        "\n\u2713 WebSocket support is enabled for this tunnel.\n"
        "\n\u2713 External TCP enabled \u2014 see the tunnel in the dashboard for its public port.\n"
        "\nFree plan: tunnels expire after 24h.\n")


@pytest.mark.parametrize("reply", [
    {"status": 200, "body": "Created!", "content_type": "text/plain"},
    {"status": 200, "json": {}},
    {"status": 200, "json": {"domain": "x.example", "cert_ready": True}},
    {"status": 200, "json": {"domain": "", "cert_ready": "TRUE", "websockets": "True"}},
    {"status": 200, "json": ["x.example"]},
])
def test_add_with_an_undecodable_or_unhelpful_reply_still_succeeds(frun, server, upstreams, reply):
    up = upstreams("http", 200)
    server.script("POST", "/api/tunnels", reply)
    r = frun("add", "typed.example", str(up.port))
    assert r.returncode == 0, r.stderr
    assert after_spinner(r.stdout) == (
        f"Tunnel created: https://typed.example -> localhost:{up.port}\n"
        f"  OK: localhost:{up.port} is responding (HTTP 200).\n" + CERT_LINE)


@pytest.mark.parametrize("status", [201, 400, 409, 500])
def test_add_fails_on_any_status_but_200(frun, server, upstreams, status):
    up = upstreams("http", 200)
    server.script("POST", "/api/tunnels", {"status": status, "body": "nope: quota reached"})
    r = frun("add", "a.example", str(up.port))
    assert r.returncode == 1
    assert SPINNER_END.fullmatch(r.stdout), r.stdout
    assert r.stderr == b"Failed to create tunnel: nope: quota reached\n"


def test_add_when_the_server_is_unreachable(run, home, devserver, upstreams):
    up = upstreams("http", 200)
    port = closed_port()
    devserver.write_config(home, serverAddr=f"http://127.0.0.1:{port}")
    r = run("add", "a.example", str(up.port))
    assert r.returncode == 1
    assert r.stderr.startswith(f'Failed to create tunnel: Post "http://127.0.0.1:{port}/api/tunnels": '.encode())


def test_add_ipv6_target(frun, server, upstreams):
    try:
        up = upstreams("http", 204, family=socket.AF_INET6, host="::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    r = frun("add", "v6.example", f"[::1]:{up.port}")
    assert r.returncode == 0, r.stderr
    assert after_spinner(r.stdout) == (
        f"Tunnel created: https://v6.example -> ::1:{up.port}\n"
        f"  OK: [::1]:{up.port} is responding (HTTP 204).\n" + CERT_LINE)
    f = form_of(server.requests("POST", "/api/tunnels")[0])
    assert (f["client-addr"], f["client-port"]) == ("::1", str(up.port))


def test_add_directory_target(frun, server, home):
    site = home / "site"
    site.mkdir()
    r = frun("add", "docs.example", "./site/")
    assert r.returncode == 0, r.stderr
    assert after_spinner(r.stdout) == f"Tunnel created: https://docs.example -> serving {site}\n" + CERT_LINE
    (req,) = server.requests("POST", "/api/tunnels")
    assert form_of(req) == {
        "client-addr": "localhost", "client-name": "test-pc", "client-port": "0",
        "domain": "docs.example", "serve-dir": str(site), "tls-termination": "server",
    }


@pytest.mark.parametrize("target,message", [
    ("missing", "Path does not exist: {home}/missing"),
    ("~/site", "Path does not exist: {home}/~/site"),
    ("host:http", "Path does not exist: {home}/host:http"),
    ("./file.txt", "Path is not a directory: {home}/file.txt"),
])
def test_add_directory_target_failures_send_nothing(frun, server, home, target, message):
    (home / "file.txt").write_text("x")
    (home / "site").mkdir()
    r = frun("add", "docs.example", target)
    assert r.returncode == 1
    assert r.stderr.decode() == message.format(home=home) + "\n"
    assert server.requests("POST", "/api/tunnels") == []


# ---- list ------------------------------------------------------------------------


def test_list_rejects_unknown_options_before_any_request(frun, server):
    r = frun("list", "--json", "--all")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"Unknown option for `list`: --all\n\nUsage: ferrovel list [--json]\n"
    assert server.requests() == []


def test_list_unknown_option_is_reported_even_without_configuration(run):
    r = run("list", "--all")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Unknown option for `list`: --all")


@pytest.mark.parametrize("body", ["{}", "null"])
def test_list_with_no_tunnels(frun, server, body):
    server.script("GET", "/api/tunnels", {"status": 200, "body": body, "times": 2})
    r = frun("list")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"No tunnels.\n", b"")
    r = frun("list", "--json", "-json")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"[]\n", b"")


def test_list_failures(frun, server):
    server.script("GET", "/api/tunnels", {"status": 401, "body": "bad token\n"})
    r = frun("list")
    assert (r.returncode, r.stderr) == (1, b"Failed to list tunnels: bad token\n\n")
    server.script("GET", "/api/tunnels", {"status": 200, "json": {"a": {"client_port": "80"}}})
    r = frun("list")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Failed to parse tunnels: ")


def _iso(delta):
    # Whole seconds, so the printed instant is the same text (the client
    # prints only the fraction digits needed).
    t = (datetime.datetime.now(datetime.timezone.utc) + delta).replace(microsecond=0)
    return t.isoformat().replace("+00:00", "Z")


def table(rows):
    widths = [max(len(r[i]) for r in rows) + 2 for i in range(len(rows[0]) - 1)]
    return "".join("".join(c.ljust(w) for c, w in zip(r, widths)) + r[-1] + "\n" for r in rows)


@pytest.fixture
def mixed(server, home, upstreams):
    """One tunnel of every kind for client test-pc (and one of another client)."""
    ok = upstreams("http", 200)
    missing = upstreams("http", 404)
    broken = upstreams("http", 500)
    garbage = upstreams("raw", b"\x00\x01garbage\r\n\r\n")
    down = closed_port()
    later = datetime.timedelta
    tunnels = {
        "a-ok.example": dict(client_address="127.0.0.1", client_port=ok.port, websockets=True, ssl_ready=True),
        "b-404.example": dict(client_address="localhost", client_port=missing.port, tls_termination="server-tls"),
        "c-500.example": dict(client_address="127.0.0.1", client_port=broken.port, tls_termination="client"),
        "d-down.example": dict(client_address="127.0.0.1", client_port=down, expires_at=_iso(later(minutes=90, seconds=30))),
        "e-garbage.example": dict(client_address="127.0.0.1", client_port=garbage.port, tls_termination=""),
        "f-disabled.example": dict(client_address="127.0.0.1", client_port=down, enabled=False,
                                   expires_at=_iso(later(hours=-1))),
        "g-expired.example": dict(client_address="127.0.0.1", client_port=down, expires_at=_iso(later(seconds=-5))),
        "h-soon.example": dict(client_address="127.0.0.1", client_port=ok.port,
                               expires_at=_iso(later(minutes=59, seconds=59))),
        "i-seconds.example": dict(client_address="127.0.0.1", client_port=ok.port, expires_at=_iso(later(seconds=30))),
        "j-files.example": dict(client_address="localhost", client_port=0, serve_dir=str(home), client_name="test-pc"),
    }
    for domain, fields in tunnels.items():
        fields.setdefault("client_name", "test-pc")
        server.add_tunnel(domain=domain, provision=False, **fields)
    server.add_tunnel(domain="other.example", client_name="other-pc", client_address="127.0.0.1",
                      client_port=ok.port, provision=False)
    return dict(ok=ok.port, missing=missing.port, broken=broken.port, garbage=garbage.port, down=down,
                tunnels=tunnels)


def test_list_table(frun, server, mixed):
    m = mixed
    r = frun("list")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    out = r.stdout.decode()
    table_text, _, check = out.partition("\n\n")
    rows = [
        ["DOMAIN", "TARGET", "TLS", "SSL", "WS", "STATUS", "UPSTREAM"],
        ["a-ok.example", f"127.0.0.1:{m['ok']}", "server", "ready", "on", "enabled", "HTTP 200"],
        ["b-404.example", f"localhost:{m['missing']}", "server-tls", "pending", "-", "enabled", "HTTP 404"],
        ["c-500.example", f"127.0.0.1:{m['broken']}", "client", "n/a", "-", "enabled", "HTTP 500"],
        ["d-down.example", f"127.0.0.1:{m['down']}", "server", "pending", "-", "expires in 1h30m", "no server"],
        ["e-garbage.example", f"127.0.0.1:{m['garbage']}", "", "n/a", "-", "enabled", "not HTTP"],
        ["f-disabled.example", f"127.0.0.1:{m['down']}", "server", "pending", "-", "disabled", DASH],
        ["g-expired.example", f"127.0.0.1:{m['down']}", "server", "pending", "-", "expired", DASH],
        ["h-soon.example", f"127.0.0.1:{m['ok']}", "server", "pending", "-", "expires in 59m", "HTTP 200"],
        ["i-seconds.example", f"127.0.0.1:{m['ok']}", "server", "pending", "-", "expires in 0m", "HTTP 200"],
        ["j-files.example", "localhost:0", "server", "pending", "-", "enabled", "files"],
    ]
    expected = table(rows).splitlines()
    got = (table_text + "\n").splitlines()
    # Rows may come in any order; the header comes first and every column lines up.
    assert got[0] == expected[0]
    assert sorted(got[1:]) == sorted(expected[1:])
    assert check == (
        "  ***** CHECK THESE TUNNELS *****\n"
        "  [NOTICE] b-404.example: HTTP 404 \u2014 app is up, but \"/\" returned an error (often fine if it serves other paths).\n"
        "  [NOTICE] d-down.example: nothing is listening \u2014 is your local server running on that port?\n"
        "  [WARNING] c-500.example: HTTP 500 \u2014 your local app is returning a server error.\n"
        "  [WARNING] e-garbage.example: listening but not speaking HTTP \u2014 wrong port, or an HTTPS-only / non-web service?\n")
    (req,) = server.requests("GET", "/api/tunnels")
    assert req["raw_query"] == "client-name=test-pc"
    assert server.header(req, "Authorization") == "bearer test-token"


def test_list_json(frun, server, mixed, home):
    m = mixed
    r = frun("list", "--json")
    assert r.returncode == 0, r.stderr
    items = json.loads(r.stdout)
    assert [i["domain"] for i in items] == sorted(m["tunnels"])
    # Two-space indentation, one item member per line, a final line feed.
    assert r.stdout.startswith(b'[\n  {\n    "domain": "a-ok.example",\n    "client_name": "test-pc",\n')
    assert r.stdout.endswith(b"\n  }\n]\n")
    by = {i["domain"]: i for i in items}

    def expect_expiry(domain, seconds):
        item = by[domain]
        assert item.pop("expires_at") == m["tunnels"][domain]["expires_at"]
        left = item.pop("expires_in_seconds")
        assert seconds - 20 <= left <= seconds, (domain, left)

    assert by["a-ok.example"] == {
        "domain": "a-ok.example", "client_name": "test-pc", "client_address": "127.0.0.1",
        "client_port": m["ok"], "target": f"127.0.0.1:{m['ok']}", "tls_termination": "server",
        "ssl_ready": True, "websockets": True, "enabled": True, "expired": False,
        "expires_at": None, "expires_in_seconds": None, "upstream": "HTTP 200", "upstream_code": 200}
    expect_expiry("d-down.example", 90 * 60 + 30)
    assert by["d-down.example"] == {
        "domain": "d-down.example", "client_name": "test-pc", "client_address": "127.0.0.1",
        "client_port": m["down"], "target": f"127.0.0.1:{m['down']}", "tls_termination": "server",
        "ssl_ready": False, "websockets": False, "enabled": True, "expired": False, "upstream": "no server"}
    assert by["e-garbage.example"]["upstream"] == "not HTTP" and "upstream_code" not in by["e-garbage.example"]
    expect_expiry("f-disabled.example", -3600)
    assert by["f-disabled.example"]["expired"] is True and "upstream" not in by["f-disabled.example"]
    expect_expiry("g-expired.example", -5)
    assert by["g-expired.example"]["expired"] is True and "upstream" not in by["g-expired.example"]
    expect_expiry("i-seconds.example", 30)
    assert by["i-seconds.example"]["expired"] is False
    assert by["i-seconds.example"]["upstream_code"] == 200
    assert by["j-files.example"] == {
        "domain": "j-files.example", "client_name": "test-pc", "client_address": "localhost",
        "client_port": 0, "target": "localhost:0", "serve_dir": str(home),
        "tls_termination": "server", "ssl_ready": False, "websockets": False, "enabled": True,
        "expired": False, "expires_at": None, "expires_in_seconds": None}


def test_list_json_keeps_the_received_zone_offset(frun, server):
    server.add_tunnel(domain="z.example", client_name="test-pc", client_address="127.0.0.1",
                      client_port=closed_port(), provision=False, enabled=False,
                      expires_at="2030-06-01T12:00:00.250+02:00")
    r = frun("list", "--json")
    assert r.returncode == 0, r.stderr
    assert b'"expires_at": "2030-06-01T12:00:00.25+02:00",' in r.stdout


# ---- delete ----------------------------------------------------------------------


def test_delete_reports_the_servers_domain(frun, server):
    server.add_tunnel(domain="gone.example", client_name="test-pc", provision=False)
    server.script("DELETE", "/api/tunnels", {"status": 200, "json": {"domain": "Gone.Example", "status": "deleted"}})
    r = frun("delete", "gone & away.example")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Tunnel deleted: Gone.Example\n", b"")
    (req,) = server.requests("DELETE", "/api/tunnels")
    assert req["raw_query"] == "domain=gone+%26+away.example"
    assert req["body"] == ""
    assert server.header(req, "Content-Type") is None


def test_delete_real_tunnel_and_unknown_one(frun, server):
    server.add_tunnel(domain="gone.example", client_name="test-pc", provision=False)
    r = frun("delete", "gone.example", "ignored")
    assert (r.returncode, r.stdout) == (0, b"Tunnel deleted: gone.example\n")
    assert "gone.example" not in server.tunnels()
    r = frun("delete", "gone.example")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"Failed to delete tunnel: tunnel not found: gone.example\n\n"


def test_delete_with_an_undecodable_reply_reports_the_typed_domain(frun, server):
    server.script("DELETE", "/api/tunnels", {"status": 200, "body": "ok"})
    r = frun("delete", "typed.example")
    assert (r.returncode, r.stdout) == (0, b"Tunnel deleted: typed.example\n")


def test_delete_usage(run):
    r = run("delete")
    assert (r.returncode, r.stderr) == (1, b"Usage: ferrovel delete <domain>\n")


# ---- rename ----------------------------------------------------------------------


def config_of(home):
    return json.loads((home / ".ferrovel" / "client.json").read_text())


def test_rename_on_server_and_locally(frun, server, home):
    server.register("test-pc")
    server.add_tunnel(domain="t.example", client_name="test-pc", provision=False)
    r = frun("rename", 'new "pc"')
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    path = home / ".ferrovel" / "client.json"
    assert r.stdout.decode() == (f"Config saved to {path}\n"
                                 'Client renamed to "new \\"pc\\"". Restart the client to apply changes.\n')
    assert config_of(home)["clientName"] == 'new "pc"'
    (req,) = server.requests("PUT", "/api/clients/")
    assert req["body"] == "new-name=new+%22pc%22&old-name=test-pc"
    assert server.header(req, "Content-Type") == "application/x-www-form-urlencoded"
    assert server.tunnels()["t.example"]["client_name"] == 'new "pc"'


def test_rename_while_the_server_is_down_still_renames_locally(run, devserver, home):
    port = closed_port()
    devserver.write_config(home, serverAddr=f"127.0.0.1:{port}")
    r = run("rename", "laptop")
    assert r.returncode == 0
    assert r.stderr.startswith(f'Warning: could not rename on server: Put "https://127.0.0.1:{port}/api/clients/": '.encode())
    assert r.stderr.endswith(b"\n") and r.stderr.count(b"\n") == 1
    assert r.stdout.endswith(b'Client renamed to "laptop". Restart the client to apply changes.\n')
    assert config_of(home)["clientName"] == "laptop"


def test_rename_with_a_refusing_server_still_renames_locally(frun, server, home):
    r = frun("rename", "laptop")  # the server knows no client "test-pc": 404
    assert r.returncode == 0
    assert r.stderr == b"Warning: server rename failed (HTTP 404). The old client entry may remain.\n"
    assert config_of(home)["clientName"] == "laptop"


def test_rename_to_the_current_name_does_nothing(frun, server, home):
    path = home / ".ferrovel" / "client.json"
    before = (path.read_bytes(), os.stat(path).st_mtime_ns)
    r = frun("rename", "test-pc")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Client is already named test-pc\n", b"")
    assert (path.read_bytes(), os.stat(path).st_mtime_ns) == before
    assert server.requests() == []


def test_rename_usage(run):
    r = run("rename")
    assert (r.returncode, r.stderr) == (1, b"Usage: ferrovel rename <new-name>\n")


def test_requests_without_a_token_carry_no_authorization(run, devserver, home):
    devserver.write_config(home, plain_http=True, token="", client_name="a b&c")
    r = run("list")
    assert r.returncode == 1
    (req,) = devserver.requests("GET", "/api/tunnels")
    assert devserver.header(req, "Authorization") is None
    assert devserver.header(req, "X-Client-Version") == "dev"
    assert req["raw_query"] == "client-name=a+b%26c"
    assert req["tls"] is False

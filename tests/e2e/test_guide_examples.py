"""The command examples of the user's guide (docs/usage.md) and of the
README, run against the local control server, its tunnel server and the
Windows tool stand-ins, in a pseudo-terminal as a user would see them.

An example is a fenced block right after a marker comment:

    <!-- example {"name": "add-port"} -->
    ```text
    > ferrovel add myapp.example.com 3000
    Tunnel created: https://myapp.example.com -> localhost:3000
    ...
    ```

Lines that begin with "> " are commands; the lines after a command are what
the terminal shows for it (both output streams, typed answers included, the
spinner and colours as a terminal leaves them). The guide is written for a
Windows machine; the examples run in a world where its names stand for local
things (see World): C:\\Users\\ana is a private home folder, the control server
api.ferrovel.example is the devserver, ports 3000, 5173, 8000 and 5432 are
local targets of four kinds. Marker options (JSON):

    name       the test id (unique)
    config     false: no configuration file; an object: keys that replace the
               standard ones (serverAddr, token, clientName)
    windows    scripted state of the Windows tool stand-ins
    before     commands run first (doc world, without "ferrovel"), output unchecked
    connect    true: a background `ferrovel connect` runs during the example
    server_key "other": the control server publishes a host key that is not
               the tunnel server's
    server     "down": api.ferrovel.example is a port where nothing listens
    input      lines typed at the prompts, in order
    status     the exit status of every command (default 0)
    any        texts of the example that stand for any text (ids, ports,
               system error texts)
    follow     the command keeps running: wait until every shown line has
               appeared, then interrupt it; shown lines must appear, in any
               order, among others. Tunnels get real credentials on the
               tunnel server only in these examples
    visit      a domain: once its tunnel is open, one visitor sends a GET
               through the tunnel server's side of it (with "mode": over
               HTTPS, once the tunnel's certificate is there)
    mode       "client" or "client-tls": every tunnel made by "before" gets
               this tls_termination, and an ACME authority (pebble, with
               pebble-challtestsrv as its DNS) stands for
               https://acme.example/dir, validating through the tunnel of
               "visit" (or of the first tunnel)
    remove     true: once the client's event stream is open, the control server
               removes the client (a disconnect event)
    release    true: the commands are those of the release build v1.1.121
               (fixtures/release.py), not the development build
    versions   the control server's version data per release track
               ({"available": {"latest_version": "1.2.0", ...}})
    publish    an update the control server offers: {"version", "key":
               "release" (trusted by the release build) or "other"}
    unordered  the lines may come in any order

Date and time stamps of log lines (2026/12/15 14:02:11) match any stamp.
FERROVEL_GUIDE_SHOW=1 prints each example's actual transcript, translated
back into the guide's names, for writing the guide."""

import http.server
import json
import os
import pathlib
import pty
import re
import select
import shlex
import signal
import socket
import subprocess
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BIN, SOURCE_DIR, WindowsTools
from devserver import tls
from devserver.server import DevServer
from fixtures.pebble import Pebble
from fixtures.upstream import Upstream

DOCS = [SOURCE_DIR / "docs" / "usage.md", SOURCE_DIR / "README.md"]
# The marker and its block may be indented alike (inside a list item).
MARKER = re.compile(r"^( *)<!-- example (\{.*?\}) -->\n\1```[\w-]*\n(.*?)^\1```$", re.M | re.S)
OPTIONS = {"name", "config", "windows", "before", "connect", "server_key", "server", "input", "status", "any",
           "follow", "unordered", "visit", "remove", "release", "versions", "publish", "mode"}

DOC_HOME = "C:\\Users\\ana"
DOC_SERVER = "api.ferrovel.example"
DOC_TUNNEL_SERVER = "eu1.tunnels.example:22"
DOC_ACME = "https://acme.example/dir"
TOKEN = "fv_7Q2mK9xR4tB8"
CLIENT = "ana-laptop"
# C:\Users\ana and what follows, with single backslashes or with doubled
# ones (in JSON text).
WIN_PATH = re.compile(r"C:(\\{1,2})Users\1ana((?:\1[^\\\s'\"]+)*)")
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
DOC_STAMP = re.compile(STAMP)
GAP = re.compile(r"(?<=[^ ])  +")
SGR = re.compile(r"\x1b\[[0-9;]*m")
COMMAND_TIMEOUT = 20.0
FOLLOW_TIMEOUT = 20.0


class Example:
    def __init__(self, doc, line, options, body):
        unknown = set(options) - OPTIONS
        assert not unknown, f"{doc.name}:{line}: unknown example options {sorted(unknown)}"
        self.doc, self.line, self.options = doc, line, options
        self.name = options["name"]
        self.steps = []  # (command line, [expected lines])
        for text in body.rstrip("\n").split("\n"):
            if text.startswith("> "):
                self.steps.append((text[2:], []))
            else:
                assert self.steps, f"{doc.name}:{line}: an example begins with a '> ' command line"
                self.steps[-1][1].append(text)


def examples():
    found = []
    for doc in DOCS:
        text = doc.read_text(encoding="utf-8")
        for m in MARKER.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            indent = m.group(1)
            body = "".join(l[len(indent):] if l.startswith(indent) else l for l in m.group(3).splitlines(True))
            found.append(Example(doc, line, json.loads(m.group(2)), body))
    names = [e.name for e in found]
    assert len(names) == len(set(names)), "example names repeat"
    return found


EXAMPLES = examples()


# --- local targets -------------------------------------------------------------------

class _Site(http.server.BaseHTTPRequestHandler):
    status = 200

    def do_GET(self):
        body = b"<h1>my app</h1>\n" if self.status == 200 else b"not found\n"
        self.send_response(self.status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class _NotFound(_Site):
    status = 404


def _http_server(handler):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    return srv


def _not_http(c):
    c.sendall(b"220 ready, but not for HTTP\r\n")


def _closed_port():
    """A loopback port that refuses connections: bound, never listening, so
    nothing else can take it while the socket stays open."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


@pytest.fixture(scope="module")
def targets():
    """Doc port -> local port: 3000 a web app, 5173 nothing listening, 8000
    an app answering 404 at /, 5432 a service that does not speak HTTP."""
    site, not_found, not_http = _http_server(_Site), _http_server(_NotFound), Upstream(_not_http)
    closed, closed_port = _closed_port()
    yield {"3000": site.server_address[1], "5173": closed_port, "8000": not_found.server_address[1],
           "5432": not_http.port}
    for srv in (site, not_found):
        srv.shutdown()
        srv.server_close()
    not_http.close()
    closed.close()


# --- the example world ---------------------------------------------------------------

class World:
    """The guide's names and the local things they stand for, both ways."""

    def __init__(self, home, server, ports):
        self.home = str(home)
        self.names = {DOC_SERVER: server}
        self.ports = {doc: str(port) for doc, port in ports.items()}

    def add(self, doc, real):
        self.names[doc] = real

    def to_real(self, text):
        text = WIN_PATH.sub(lambda m: self.home + m.group(2).replace(m.group(1), "/"), text)
        for doc, real in sorted(self.names.items(), key=lambda kv: -len(kv[0])):
            text = text.replace(doc, real)
        for doc, real in self.ports.items():
            text = re.sub(r"(?<![\w.])%s(?!\w)" % doc, real, text)
        return text

    def to_doc(self, text):
        home = re.escape(self.home)
        text = re.sub(home + r"((?:/[^/\s'\"]*)*)", lambda m: DOC_HOME + m.group(1).replace("/", "\\"), text)
        for doc, real in sorted(self.names.items(), key=lambda kv: -len(kv[1])):
            text = text.replace(real, doc)
        for doc, real in self.ports.items():
            text = re.sub(r"(?<![\w.])%s(?!\w)" % real, doc, text)
        return text


def line_pattern(line, world, anys):
    """A regular expression for one shown line: literal text, with the any
    texts and log stamps as wildcards."""
    pieces = [re.escape(a) for a in sorted(anys, key=len, reverse=True)] + [STAMP]
    splitter = re.compile("(" + "|".join(pieces) + ")")
    out = []
    for i, part in enumerate(splitter.split(line)):
        if i % 2 == 0:
            # Runs of two or more blanks inside a line are table column gaps,
            # whose widths follow the real values.
            out.append(" {2,}".join(re.escape(piece) for piece in GAP.split(world.to_real(part))))
        elif DOC_STAMP.fullmatch(part):
            out.append(STAMP)
        else:
            out.append(".+?")
    return re.compile("".join(out))


# --- a terminal ------------------------------------------------------------------------

def render(raw):
    """What a terminal shows for the bytes: carriage returns, erase-to-end-of-
    line and colours applied; lines without trailing blanks."""
    text = SGR.sub("", raw.decode("utf-8", errors="replace"))
    lines, cur, col = [], [], 0
    i = 0
    while i < len(text):
        ch = text[i]
        if text.startswith("\x1b[K", i):
            del cur[col:]
            i += 3
            continue
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append("".join(cur).rstrip())
            cur, col = [], 0
        else:
            if col < len(cur):
                cur[col] = ch
            else:
                cur.append(ch)
            col += 1
        i += 1
    if cur:
        lines.append("".join(cur).rstrip())
    return lines


class Terminal:
    """One command in a pseudo-terminal."""

    def __init__(self, argv, env, cwd):
        master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        self.raw = b""

    def pump(self, wait):
        """Reads what is there within wait seconds; False at the end."""
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.raw += data
        return True

    def prompting(self):
        tail = self.raw.rsplit(b"\n", 1)[-1]
        return tail.endswith(b": ")

    def run(self, inputs, timeout):
        pending = list(inputs)
        end = time.monotonic() + timeout
        quiet = 0
        while time.monotonic() < end:
            before = len(self.raw)
            if not self.pump(0.05):
                break
            quiet = quiet + 1 if len(self.raw) == before else 0
            if pending and quiet >= 1 and self.prompting():
                os.write(self.master, pending.pop(0).encode() + b"\n")
        return self.finish()

    def follow(self, done, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and not done(render(self.raw)):
            if not self.pump(0.05):
                break
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        end = time.monotonic() + 5
        while time.monotonic() < end and self.pump(0.05):
            pass
        return self.finish()

    def finish(self):
        try:
            status = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            status = self.proc.wait(5)
        while self.pump(0):
            pass
        os.close(self.master)
        return status, render(self.raw)


# --- running an example ------------------------------------------------------------------

@pytest.fixture(scope="module")
def tls_dir(tmp_path_factory):
    """The control servers' CA and certificate, made before the examples run
    side by side."""
    d = tmp_path_factory.mktemp("guide-tls")
    tls.ensure_certificates(d)
    return d


def _other_host_key(tmp_path):
    key = tmp_path / "other_host_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    return (tmp_path / "other_host_key.pub").read_text()


def _visit(srv, domain, stop, timeout=10.0):
    """One visitor of the tunnel's public side, once its listener is open.
    Gives up when the example ends first (`stop`): its port may then belong
    to a server of the next test."""
    rec = srv.state.tunnels[domain]
    if not srv.state.sshd.wait_listening(rec["tunnel_port"], timeout, True) or stop.is_set():
        return
    try:
        with socket.create_connection(("127.0.0.1", rec["tunnel_port"]), timeout=timeout) as s:
            s.sendall(b"GET / HTTP/1.0\r\nHost: " + domain.encode() + b"\r\n\r\n")
            while s.recv(65536):
                pass
    except OSError:
        pass


def _visit_https(srv, domain, trust, stop, timeout=15.0):
    """One visitor over HTTPS, once the tunnel's certificate is served; gives
    up when the example ends first."""
    import ssl
    port = srv.state.tunnels[domain]["tunnel_port"]
    ctx = ssl.create_default_context(cafile=str(trust))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
                    ctx.wrap_socket(raw, server_hostname=domain) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: " + domain.encode() +
                          b"\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n")
                while s.recv(65536):
                    pass
                return
        except (OSError, ssl.SSLError):
            time.sleep(0.5)


def _remove_client(srv, stop, timeout=10.0):
    """Removes the client at the control server once its stream is open."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not any(s.client == CLIENT for s in srv.state.streams):
        if stop.is_set():
            return
        time.sleep(0.05)
    _admin(srv, "clients", {"name": CLIENT, "disconnect": True}, method="DELETE")


def _matches_in_any_order(patterns, lines):
    """Every pattern matches its own line (a small bipartite matching)."""
    owner = {}

    def place(i, seen):
        for j, line in enumerate(lines):
            if j not in seen and patterns[i].fullmatch(line):
                seen.add(j)
                if j not in owner or place(owner[j], seen):
                    owner[j] = i
                    return True
        return False

    return all(place(i, set()) for i in range(len(patterns)))


SHOW_LOCK = threading.Lock()


def show(example, world, transcript):
    if os.environ.get("FERROVEL_GUIDE_SHOW"):
        with SHOW_LOCK:
            print(f"\n--- {example.doc.name}:{example.line} {example.name}")
            for line in transcript:
                print(world.to_doc(line))


def _admin(srv, path, body, method="POST"):
    req = urllib.request.Request(f"{srv.http_url}/admin/{path}", data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def run_example(example, tmp_path, tls_dir, targets, release):
    """Runs one example in its own world; raises AssertionError on a
    difference."""
    opts = example.options
    exe = release.bin if opts.get("release") else BIN
    home = tmp_path / "home"
    (home / "AppData" / "Local").mkdir(parents=True)
    site = home / "site"
    site.mkdir()
    (site / "index.html").write_text("<h1>docs</h1>\n")
    windows = WindowsTools(tmp_path / "windows")
    if opts.get("windows"):
        windows.set(**opts["windows"])

    srv = DevServer(state_dir=tmp_path / "devserver", tokens=[TOKEN], tls_dir=tls_dir)
    srv.start()
    children = []
    helpers = []
    stop = threading.Event()
    try:
        server = f"127.0.0.1:{srv.https_port}"
        if opts.get("server") == "down":
            down, port = _closed_port()
            children.append(down)
            server = f"127.0.0.1:{port}"
        world = World(home, server, targets)
        pebble = None
        if opts.get("mode"):
            pebble = Pebble(tmp_path / "pebble", tls_port=0)
            children.append(pebble)
            world.add(DOC_ACME, pebble.directory)
        srv.state.config["provision"] = bool(opts.get("follow"))
        if opts.get("server_key") == "other":
            srv.state.config["server_key"] = _other_host_key(tmp_path)
        for track, info in opts.get("versions", {}).items():
            srv.state.config["version"]["tracks"][track] = info
        if opts.get("publish"):
            pub = opts["publish"]
            key = release.key if pub.get("key", "release") == "release" else release.other_key
            _admin(srv, "release", {"text": "new ferrovel.exe", "version": pub["version"], "key_path": str(key)})
        env = {"PATH": f"{windows.bin}:/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8", "TERM": "dumb",
               "SSL_CERT_FILE": str(srv.ca_path), "CURL_CA_BUNDLE": str(srv.ca_path),
               "WINSTUB_STATE": str(windows.state_dir), "LOCALAPPDATA": str(home / "AppData" / "Local")}

        config = opts.get("config", {})
        if config is not False:
            d = home / ".ferrovel"
            d.mkdir(mode=0o700)
            f = d / "client.json"
            f.write_text(json.dumps({"serverAddr": server, "token": TOKEN, "clientName": CLIENT,
                                     **{k: world.to_real(v) if isinstance(v, str) else v
                                        for k, v in config.items()}}, indent=2))
            f.chmod(0o600)

        def argv(command):
            words = shlex.split(world.to_real(command))
            assert words and words[0] == "ferrovel", f"{example.name}: a command begins with ferrovel"
            return [str(exe), *words[1:]]

        for command in opts.get("before", []):
            r = subprocess.run(argv("ferrovel " + command), env=env, cwd=home, capture_output=True, timeout=30,
                               stdin=subprocess.DEVNULL)
            assert r.returncode == 0, f"before: {command}: {r.stdout!r} {r.stderr!r}"

        if srv.state.sshd is not None:
            world.add(DOC_TUNNEL_SERVER, f"{srv.state.sshd.address}:{srv.state.sshd.port}")

        trust = None
        if pebble is not None:
            domains = list(srv.state.tunnels)
            for domain in domains:
                _admin(srv, "tunnels", {"domain": domain, "set": {"tls_termination": opts["mode"]}}, method="PATCH")
            pebble.tls_port = srv.state.tunnels[opts.get("visit") or domains[0]]["tunnel_port"]
            pebble.start()
            # The client trusts the control server and the authority.
            bundle = tmp_path / "ca-bundle.pem"
            bundle.write_text(pathlib.Path(srv.ca_path).read_text() + pathlib.Path(pebble.ca).read_text())
            env.update(SSL_CERT_FILE=str(bundle), CURL_CA_BUNDLE=str(bundle))
            trust = pebble.trust_file(tmp_path / "pebble-roots.pem")

        if opts.get("connect"):
            children.append(subprocess.Popen([str(exe), "connect"], env=env, cwd=home, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not any(s.client == CLIENT for s in srv.state.streams):
                time.sleep(0.05)

        if opts.get("visit"):
            if trust is not None:
                helpers.append(threading.Thread(target=_visit_https, args=(srv, opts["visit"], trust, stop),
                                                daemon=True))
            else:
                helpers.append(threading.Thread(target=_visit, args=(srv, opts["visit"], stop), daemon=True))
        if opts.get("remove"):
            helpers.append(threading.Thread(target=_remove_client, args=(srv, stop), daemon=True))
        for t in helpers:
            t.start()

        anys = opts.get("any", [])
        inputs = list(opts.get("input", []))
        for command, shown in example.steps:
            term = Terminal(argv(command), env, home)
            patterns = [line_pattern(line, world, anys) for line in shown]
            if opts.get("follow"):
                status, transcript = term.follow(lambda lines: _matches_in_any_order(patterns, lines),
                                                 FOLLOW_TIMEOUT)
            else:
                status, transcript = term.run(inputs, COMMAND_TIMEOUT)
                inputs = []
            while transcript and not transcript[-1]:
                transcript.pop()
            show(example, world, transcript)
            where = f"{example.doc.name}:{example.line} {command!r}"
            shown_doc = "\n".join(shown)
            got_doc = "\n".join(world.to_doc(line) for line in transcript)
            # An interrupted client ends with status 0 too.
            assert status == opts.get("status", 0), f"{where}: exit status {status}\n{got_doc}"
            if opts.get("follow"):
                assert _matches_in_any_order(patterns, transcript), f"{where}\n--- shown\n{shown_doc}\n--- got\n{got_doc}"
                continue
            if opts.get("unordered"):
                ok = len(patterns) == len(transcript) and _matches_in_any_order(patterns, transcript)
            else:
                ok = len(patterns) == len(transcript) and all(p.fullmatch(l) for p, l in zip(patterns, transcript))
            assert ok, f"{where}\n--- shown\n{shown_doc}\n--- got\n{got_doc}"
    finally:
        # No helper outlives its example: a visitor that reached a port
        # after the example's servers were gone could reach the next test's.
        stop.set()
        for t in helpers:
            t.join(20)
        for p in children:
            if isinstance(p, (socket.socket, Pebble)):
                p.close()
            elif p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        srv.stop()


# Every example has a world of its own, so they run side by side; each test
# reports the outcome of its example.
WORKERS = 6


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory, tls_dir, targets):
    # Only the examples selected for this run (pytest -k) are run, and the
    # release build is made only when one of them needs it.
    chosen = {item.callspec.params["example"].name for item in request.session.items
              if getattr(item, "originalname", "") == "test_guide_example"}
    selected = [e for e in EXAMPLES if e.name in chosen]
    release = request.getfixturevalue("release") if any(e.options.get("release") for e in selected) else None

    def attempt(example):
        try:
            run_example(example, tmp_path_factory.mktemp(example.name), tls_dir, targets, release)
        except Exception as e:  # reported by the example's own test
            return e
        return None

    with ThreadPoolExecutor(WORKERS) as pool:
        return dict(zip((e.name for e in selected), pool.map(attempt, selected)))


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_guide_example(example, outcomes):
    error = outcomes[example.name]
    if error is not None:
        raise error

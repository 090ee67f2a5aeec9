"""The local control server: clients, tunnels, the event stream, the server
key, version checks and update downloads, over plain HTTP and HTTPS, with an
admin interface under /admin/ through which tests script its replies.

Everything is kept in memory. Tunnels get real credentials on a private sshd
(devserver.sshd), started the first time a tunnel is provisioned.
"""

import base64
import copy
import hashlib
import hmac
import http.server
import json
import pathlib
import queue
import secrets
import select
import socket
import ssl
import tempfile
import threading
import time
import traceback
import urllib.parse

from . import release, tls, versions
from .sshd import Sshd

EXE_PATH = "/client/" + release.EXE_NAME

DEFAULT_CONFIG = {
    # Accepted access tokens ("bearer TOKEN"); an empty list accepts any request.
    "tokens": [],
    # Appended (after a dot) to a created tunnel's domain when that has no dot.
    "domain_suffix": "",
    # Reply values of tunnel creation.
    "cert_ready": False,
    "notice": "",
    "owner": "dev@localhost",
    # Tunnel records get real sshd credentials (False: placeholder values).
    "provision": True,
    # Event stream: announce every tunnel change, greet with "event: connected",
    # and send a comment line every keepalive seconds (0: never).
    "auto_events": True,
    "connected_event": True,
    "keepalive": 15.0,
    # ETag of the tunnel list: "auto" (digest of the body), "" (none), or a fixed value.
    "etag": "auto",
    # Body of /api/server-key; None serves the sshd's host key.
    "server_key": None,
    # Host key types of the sshd, the first one published (read when it is made).
    "sshd_host_key_types": ["ed25519"],
    # Version check: per track, latest_version, minimum_version (older is
    # required to update), update_type, download_url, message.
    "version": {"tracks": {"available": {"latest_version": ""}, "beta": {"latest_version": ""}}},
}

TUNNEL_FIELDS = [
    ("domain", ""), ("server_address", ""), ("server_port", 0), ("server_public_key", ""),
    ("username", ""), ("tunnel_port", 0), ("tunnel_private_key", ""), ("client_address", ""),
    ("client_port", 0), ("serve_dir", ""), ("allow_external_tcp", False), ("tls_termination", "server"),
    ("ssl_ready", False), ("owner", ""), ("client_name", ""), ("auth_username", ""),
    ("auth_password", ""), ("auth_token", ""), ("enabled", True), ("expires_at", None),
    ("websockets", False), ("protected", False), ("has_auth_token", False),
]

CLOSE = object()


class HttpError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Synthetic:
    """A large download made of one repeated byte, generated while it is sent."""

    CHUNK = 1 << 20

    def __init__(self, size, fill):
        self.size = size
        self.fill = fill

    def __len__(self):
        return self.size

    def chunks(self):
        block = self.fill * min(self.size, self.CHUNK)
        left = self.size
        while left > 0:
            yield block[:left]
            left -= len(block)

    def sha256(self):
        h = hashlib.sha256()
        for c in self.chunks():
            h.update(c)
        return h.hexdigest()


def _file_data(a):
    """The bytes of an admin file request: b64, text, or size (+ fill, one
    character) for a generated file."""
    if "size" in a:
        return Synthetic(int(a["size"]), a.get("fill", "A").encode()[:1] or b"A")
    if "b64" in a:
        return base64.b64decode(a["b64"])
    return a.get("text", "").encode()


def _digest(data):
    return data.sha256() if isinstance(data, Synthetic) else hashlib.sha256(data).hexdigest()


class Stream:
    """One open event stream."""

    def __init__(self, client):
        self.client = client
        self.queue = queue.Queue()
        self.opened = time.time()

    def send(self, data):
        self.queue.put(data)


class State:
    def __init__(self, state_dir, tokens=()):
        self.dir = pathlib.Path(state_dir)
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.config = copy.deepcopy(DEFAULT_CONFIG)
        self.config["tokens"] = list(tokens)
        self.clients = {}    # name -> {"name", "os", "registered_at"}
        self.tunnels = {}    # list key -> record
        self.keys = {}       # list key -> sshd key name
        self.streams = []
        self.scripts = {}    # (METHOD, path) -> [reply, ...]
        self.requests = []
        self.files = {}      # path -> bytes
        self.sshd = None
        self._seq = 0
        self._request_id = 0
        self.stopping = False

    # ---- sshd -------------------------------------------------------------

    def get_sshd(self, start):
        with self.lock:
            if self.sshd is None:
                self.sshd = Sshd(state_dir=self.dir / "sshd",
                                 host_key_types=tuple(self.config["sshd_host_key_types"]))
            if start and self.sshd.proc is None:
                self.sshd.start()
            return self.sshd

    # ---- events -----------------------------------------------------------

    def push(self, clients, data):
        """Queues data on the open streams of the named clients (None: all);
        returns how many streams got it."""
        n = 0
        with self.lock:
            for s in self.streams:
                if clients is None or s.client in clients:
                    s.send(data)
                    n += 1
        return n

    def tunnel_changed(self, clients, domain, action):
        if self.config["auto_events"]:
            data = json.dumps({"domain": domain, "action": action})
            self.push(set(clients), f"event: tunnel-update\ndata: {data}\n\n".encode())

    # ---- tunnels ----------------------------------------------------------

    def new_record(self, fields, provision=None):
        rec = {k: v for k, v in TUNNEL_FIELDS}
        rec["owner"] = self.config["owner"]
        rec["ssl_ready"] = bool(self.config["cert_ready"])
        rec.update(fields)
        key_name = None
        if self.config["provision"] if provision is None else provision:
            sshd = self.get_sshd(start=True)
            self._seq += 1
            key_name = f"t{self._seq}"
            key = sshd.add_tunnel_key(port=fields.get("tunnel_port") or None,
                                      allow_external=bool(rec["allow_external_tcp"]), name=key_name)
            rec.update(server_address=sshd.address, server_port=sshd.port, username=sshd.username,
                       server_public_key=sshd.host_public_key, tunnel_port=key.port,
                       tunnel_private_key=key.private_key)
            rec.update(fields)  # fields given explicitly win (a bad key, another port, ...)
        return rec, key_name

    def add_tunnel(self, key, rec, key_name):
        with self.lock:
            self.tunnels[key] = rec
            if key_name:
                self.keys[key] = key_name
            self.tunnel_changed([rec.get("client_name", "")], rec.get("domain", key), "created")

    def remove_tunnel(self, key):
        with self.lock:
            rec = self.tunnels.pop(key)
            key_name = self.keys.pop(key, None)
            if key_name and self.sshd:
                self.sshd.remove_tunnel_key(key_name)
            self.tunnel_changed([rec.get("client_name", "")], rec.get("domain", key), "deleted")
            return rec

    def find_tunnel(self, domain):
        with self.lock:
            if domain in self.tunnels:
                return domain
            for k, rec in self.tunnels.items():
                if rec.get("domain") == domain:
                    return k
            return None

    def tunnel_list(self, client):
        with self.lock:
            return {k: copy.deepcopy(r) for k, r in self.tunnels.items() if r.get("client_name") == client}

    # ---- scripting --------------------------------------------------------

    def next_script(self, method, path):
        with self.lock:
            for k in ((method, path), ("*", path)):
                replies = self.scripts.get(k)
                if replies:
                    r = replies[0]
                    times = r.get("times", 1)
                    if times is not None and times >= 0:
                        if times <= 1:
                            replies.pop(0)
                        else:
                            r["times"] = times - 1
                    return dict(r)
            return None

    def record(self, entry):
        with self.cond:
            self._request_id += 1
            entry["id"] = self._request_id
            self.requests.append(entry)
            self.cond.notify_all()


def _json_bytes(value):
    return (json.dumps(value, indent=None) + "\n").encode()


def _form(body):
    return urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)


def _one(form, key, default=None):
    v = form.get(key)
    return v[0] if v else default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ferrovel-devserver"
    sys_version = ""

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    # ---- plumbing ---------------------------------------------------------

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        hdrs = {"Content-Type": content_type, **(headers or {})}
        for k, v in hdrs.items():
            if v is not None:
                self.send_header(k, str(v))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, status, value, headers=None):
        self.reply(status, _json_bytes(value), "application/json", headers)

    def _dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        self.url_path = url.path
        self.raw_query = url.query
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        try:
            self.body = self._read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        try:
            if self.url_path.startswith("/admin/"):
                self.admin()
            else:
                self.api()
        except HttpError as e:
            self.reply(e.status, e.text + "\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        except Exception:
            self.reply(500, traceback.format_exc())

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _dispatch

    # ---- the control API --------------------------------------------------

    def api(self):
        st = self.state
        form = None
        if "application/x-www-form-urlencoded" in self.headers.get("Content-Type", ""):
            form = _form(self.body)
        st.record({
            "time": time.time(),
            "method": self.command,
            "path": self.url_path,
            "raw_query": self.raw_query,
            "query": self.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": self.body.decode("utf-8", "replace"),
            "form": form,
            "tls": isinstance(self.connection, ssl.SSLSocket),
        })
        script = st.next_script(self.command, self.url_path)
        if script is not None:
            if script.get("delay"):
                time.sleep(float(script["delay"]))
            if script.get("close"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if not script.get("pass"):
                return self.scripted(script)
        route = {
            ("POST", "/api/clients/"): self.api_register,
            ("PUT", "/api/clients/"): self.api_rename,
            ("GET", "/api/events"): self.api_events,
            ("GET", "/api/tunnels"): self.api_tunnels,
            ("POST", "/api/tunnels"): self.api_create,
            ("DELETE", "/api/tunnels"): self.api_delete,
            ("GET", "/api/online-clients"): self.api_online,
            ("GET", "/api/server-key"): self.api_server_key,
            ("GET", "/api/version-check"): self.api_version,
        }.get((self.command, self.url_path))
        if route:
            return route()
        if self.command in ("GET", "HEAD"):
            with st.lock:
                data = st.files.get(self.url_path)
            if isinstance(data, Synthetic):
                return self.reply_synthetic(data)
            if data is not None:
                return self.reply(200, data, "application/octet-stream")
        self.reply(404, "404 page not found\n")

    def reply_synthetic(self, f):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(f.size))
        self.end_headers()
        if self.command == "HEAD":
            return
        for chunk in f.chunks():
            self.wfile.write(chunk)

    def scripted(self, s):
        body = s.get("body", "")
        ctype = s.get("content_type", "text/plain; charset=utf-8")
        if "json" in s:
            body, ctype = json.dumps(s["json"]), "application/json"
        if "body_b64" in s:
            body = base64.b64decode(s["body_b64"])
        if isinstance(body, str):
            body = body.encode()
        status = int(s.get("status", 200))
        headers = s.get("headers") or {}
        if not s.get("stream"):
            return self.reply(status, body, ctype, headers)
        # A close-delimited reply: written, held open for a while, then closed.
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in headers.items():
            self.send_header(k, str(v))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if s.get("hold"):
            time.sleep(float(s["hold"]))

    def authorized(self):
        tokens = self.state.config["tokens"]
        if not tokens:
            return True
        auth = self.headers.get("Authorization", "")
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer":
            return False
        return any(hmac.compare_digest(token.encode(), t.encode()) for t in tokens)

    def require_auth(self):
        if not self.authorized():
            raise HttpError(401, "unauthorized")

    def q(self, key, required=True):
        v = self.query.get(key)
        if not v or v[0] == "":
            if required:
                raise HttpError(400, f"missing {key}")
            return None
        return v[0]

    def api_register(self):
        self.require_auth()
        name = self.q("client-name")
        os_name = self.q("client-os", required=False) or ""
        st = self.state
        with st.lock:
            c = st.clients.get(name)
            if c is None:
                st.clients[name] = {"name": name, "os": os_name, "registered_at": time.time(),
                                    "version": self.headers.get("X-Client-Version", "")}
            else:
                c.update(os=os_name, version=self.headers.get("X-Client-Version", ""))
        self.reply_json(200, {"client_name": name, "status": "registered"})

    def api_rename(self):
        self.require_auth()
        form = _form(self.body)
        old, new = _one(form, "old-name", ""), _one(form, "new-name", "")
        if not old or not new:
            raise HttpError(400, "old-name and new-name are required")
        st = self.state
        with st.lock:
            owned = [k for k, r in st.tunnels.items() if r.get("client_name") == old]
            if old not in st.clients and not owned:
                raise HttpError(404, f"client not found: {old}")
            if new != old and (new in st.clients or any(r.get("client_name") == new for r in st.tunnels.values())):
                raise HttpError(409, f"client name already in use: {new}")
            if old in st.clients:
                c = st.clients.pop(old)
                c["name"] = new
                st.clients[new] = c
            for k in owned:
                st.tunnels[k]["client_name"] = new
            if st.config["auto_events"]:
                data = json.dumps({"old_name": old, "new_name": new})
                st.push({old, new}, f"event: tunnel-update\ndata: {data}\n\n".encode())
        self.reply_json(200, {"old_name": old, "new_name": new})

    def api_tunnels(self):
        self.require_auth()
        name = self.q("client-name")
        st = self.state
        body = _json_bytes(st.tunnel_list(name))
        etag = st.config["etag"]
        if etag == "auto":
            etag = '"' + hashlib.sha256(body).hexdigest()[:16] + '"'
        self.reply(200, body, "application/json", {"ETag": etag or None})

    def api_create(self):
        self.require_auth()
        form = _form(self.body)
        st = self.state
        domain = _one(form, "domain", "").strip()
        client = _one(form, "client-name", "")
        if not domain:
            raise HttpError(400, "domain is required")
        if not client:
            raise HttpError(400, "client-name is required")
        try:
            port = int(_one(form, "client-port", "0"))
        except ValueError:
            raise HttpError(400, "invalid client-port")
        if not 0 <= port <= 65535:
            raise HttpError(400, "invalid client-port")
        if st.config["domain_suffix"] and "." not in domain:
            domain = f"{domain}.{st.config['domain_suffix']}"
        external = _one(form, "allow-external-tcp") == "on"
        websockets = _one(form, "websockets") == "on"
        with st.lock:
            if st.find_tunnel(domain) is not None:
                raise HttpError(409, f"tunnel {domain} already exists")
            rec, key_name = st.new_record({
                "domain": domain,
                "client_address": _one(form, "client-addr", "localhost"),
                "client_port": port,
                "serve_dir": _one(form, "serve-dir", ""),
                "allow_external_tcp": external,
                "tls_termination": _one(form, "tls-termination", "server"),
                "client_name": client,
                "websockets": websockets,
            })
            st.add_tunnel(domain, rec, key_name)
            tcp = f"{rec['server_address'] or '127.0.0.1'}:{rec['tunnel_port']}" if external else ""
            reply = {"domain": domain, "cert_ready": "true" if st.config["cert_ready"] else "false",
                     "websockets": "true" if websockets else "false", "tcp_endpoint": tcp,
                     "notice": st.config["notice"]}
        self.reply_json(200, reply)

    def api_delete(self):
        self.require_auth()
        domain = self.q("domain")
        st = self.state
        with st.lock:
            key = st.find_tunnel(domain)
            if key is None:
                raise HttpError(404, f"tunnel not found: {domain}")
            rec = st.remove_tunnel(key)
        self.reply_json(200, {"domain": rec.get("domain") or key, "status": "deleted"})

    def api_online(self):
        self.require_auth()
        st = self.state
        with st.lock:
            online = {s.client for s in st.streams}
            out = {name: name in online for name in st.clients}
        self.reply_json(200, out)

    def api_server_key(self):
        st = self.state
        text = st.config["server_key"]
        if text is None:
            text = st.get_sshd(start=False).host_public_key + "\n"
        self.reply(200, text)

    def api_version(self):
        st = self.state
        track = self.q("track", required=False) or "available"
        current = self.headers.get("X-Client-Version", "")
        with st.lock:
            info = st.config["version"]["tracks"].get(track)
        if info is None:
            raise HttpError(400, f"unknown track: {track}")
        latest = info.get("latest_version", "")
        minimum = info.get("minimum_version", "")
        reply = {
            # Version numbers as a release server keeps them: without the
            # leading "v" of the client's release tag.
            "current_version": current[1:] if current.startswith("v") else current,
            "latest_version": latest,
            "update_available": bool(latest) and versions.less_than(current, latest),
            "update_required": bool(minimum) and versions.less_than(current, minimum),
            "update_type": info.get("update_type", ""),
            "download_url": info.get("download_url", ""),
            "message": info.get("message", ""),
        }
        for k in ("update_available", "update_required"):
            if k in info:
                reply[k] = bool(info[k])
        self.reply_json(200, reply)

    def api_events(self):
        self.require_auth()
        name = self.q("client-name")
        st = self.state
        with st.lock:
            if name not in st.clients:
                raise HttpError(403, "client not registered")
            stream = Stream(name)
            st.streams.append(stream)
            st.cond.notify_all()
        self.close_connection = True
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            if st.config["connected_event"]:
                self.wfile.write(b"event: connected\ndata: {}\n\n")
            self.wfile.flush()
            last = time.monotonic()
            while not st.stopping:
                try:
                    item = stream.queue.get(timeout=0.2)
                except queue.Empty:
                    item = None
                if item is CLOSE:
                    break
                if item is not None:
                    self.wfile.write(item)
                    self.wfile.flush()
                    last = time.monotonic()
                    continue
                ka = st.config["keepalive"]
                if ka and time.monotonic() - last >= ka:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    last = time.monotonic()
                if self._peer_gone():
                    break
        except (OSError, ssl.SSLError):
            pass
        finally:
            with st.lock:
                if stream in st.streams:
                    st.streams.remove(stream)
                st.cond.notify_all()

    def _peer_gone(self):
        conn = self.connection
        try:
            readable, _, _ = select.select([conn], [], [], 0)
            if not readable:
                return False
            conn.settimeout(0.01)
            try:
                data = conn.recv(1)
            finally:
                conn.settimeout(None)
            return data == b""
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except (OSError, ValueError):
            return True

    # ---- admin ------------------------------------------------------------

    def admin(self):
        st = self.state
        try:
            args = json.loads(self.body) if self.body.strip() else {}
        except ValueError:
            raise HttpError(400, "body must be JSON")
        for k, v in self.query.items():
            args.setdefault(k, v[0])
        parts = self.url_path[len("/admin/"):].strip("/").split("/")
        name = getattr(self, "admin_" + "_".join(parts).replace("-", "_"), None)
        if name is None:
            raise HttpError(404, "no such admin endpoint")
        result = name(st, args)
        self.reply_json(200, result if result is not None else {"ok": True})

    def admin_state(self, st, a):
        with st.lock:
            return {"config": st.config, "clients": st.clients, "tunnels": st.tunnels,
                    "streams": [{"client": s.client, "opened": s.opened} for s in st.streams],
                    "scripts": {f"{m} {p}": r for (m, p), r in st.scripts.items()},
                    "files": sorted(st.files)}

    def admin_config(self, st, a):
        with st.lock:
            if self.command in ("PUT", "POST", "PATCH"):
                for k, v in a.items():
                    if k not in st.config:
                        raise HttpError(400, f"unknown setting: {k}")
                    st.config[k] = v
            return st.config

    def admin_version(self, st, a):
        with st.lock:
            if self.command in ("PUT", "POST"):
                tracks = a.get("tracks")
                if tracks is None:
                    tracks = {k: v for k, v in a.items() if isinstance(v, dict)}
                st.config["version"]["tracks"].update(tracks)
            return st.config["version"]

    def admin_script(self, st, a):
        with st.lock:
            if self.command == "DELETE":
                if a.get("path"):
                    st.scripts.pop((a.get("method", "*").upper(), a["path"]), None)
                else:
                    st.scripts.clear()
                return {"ok": True}
            if self.command == "GET":
                return {f"{m} {p}": r for (m, p), r in st.scripts.items()}
            key = (a.get("method", "*").upper(), a["path"])
            replies = a.get("replies") or [a.get("reply", {})]
            if a.get("append"):
                st.scripts.setdefault(key, []).extend(replies)
            else:
                st.scripts[key] = list(replies)
            return {"ok": True, "queued": len(st.scripts[key])}

    def admin_requests(self, st, a):
        if self.command == "DELETE":
            with st.lock:
                st.requests.clear()
            return {"ok": True}
        method, path = a.get("method"), a.get("path")
        since = int(a.get("since", 0))
        want = int(a.get("min", 0))
        deadline = time.monotonic() + float(a.get("timeout", 0))

        def matching():
            return [r for r in st.requests if r["id"] > since
                    and (not method or r["method"] == method.upper())
                    and (not path or r["path"] == path)]
        with st.cond:
            while True:
                found = matching()
                left = deadline - time.monotonic()
                if len(found) >= want or left <= 0:
                    return found
                st.cond.wait(min(left, 0.5))

    def admin_streams(self, st, a):
        client = a.get("client")
        want = int(a.get("min", 0))
        deadline = time.monotonic() + float(a.get("timeout", 0))
        with st.cond:
            while True:
                found = [{"client": s.client, "opened": s.opened} for s in st.streams
                         if client is None or s.client == client]
                left = deadline - time.monotonic()
                if len(found) >= want or left <= 0:
                    return found
                st.cond.wait(min(left, 0.5))

    def admin_events(self, st, a):
        clients = {a["client"]} if a.get("client") else None
        if a.get("wait"):
            deadline = time.monotonic() + float(a["wait"])
            with st.cond:
                while not any(clients is None or s.client in clients for s in st.streams):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    st.cond.wait(min(left, 0.5))
        if "raw" in a:
            data = a["raw"].encode()
        else:
            data = "".join(line + "\n" for line in a.get("lines", [])).encode()
            if a.get("lines") and not a.get("no_blank"):
                data += b"\n"
        n = st.push(clients, data) if data else 0
        if a.get("close"):
            st.push(clients, CLOSE)
        return {"delivered": n}

    def admin_events_close(self, st, a):
        return {"closed": st.push({a["client"]} if a.get("client") else None, CLOSE)}

    def admin_events_disconnect(self, st, a):
        clients = {a["client"]} if a.get("client") else None
        n = st.push(clients, b"event: disconnect\ndata: {}\n\n")
        st.push(clients, CLOSE)
        return {"delivered": n}

    def admin_clients(self, st, a):
        with st.lock:
            if self.command in ("POST", "PUT"):
                st.clients[a["name"]] = {"name": a["name"], "os": a.get("os", ""),
                                         "registered_at": time.time(), "version": ""}
            elif self.command == "DELETE":
                # Removal: the client's streams get a disconnect event, and from
                # now on the server does not recognise the name.
                name = a["name"]
                st.clients.pop(name, None)
                if a.get("disconnect", True):
                    st.push({name}, b"event: disconnect\ndata: {}\n\n")
                st.push({name}, CLOSE)
            return st.clients

    def admin_tunnels(self, st, a):
        with st.lock:
            if self.command == "POST":
                fields = {k: v for k, v in a.items() if k not in ("key", "provision")}
                if not fields.get("domain"):
                    raise HttpError(400, "domain is required")
                key = a.get("key") or fields["domain"]
                if key in st.tunnels:
                    raise HttpError(409, f"tunnel {key} already exists")
                rec, key_name = st.new_record(fields, a.get("provision"))
                st.add_tunnel(key, rec, key_name)
                return rec
            if self.command == "PATCH":
                key = st.find_tunnel(a["domain"])
                if key is None:
                    raise HttpError(404, "no such tunnel")
                rec = st.tunnels[key]
                changes = a.get("set", {})
                key_name = st.keys.get(key)
                if key_name and st.sshd and ("allow_external_tcp" in changes or "tunnel_port" in changes):
                    st.sshd.update_tunnel_key(key_name, port=changes.get("tunnel_port"),
                                              allow_external=changes.get("allow_external_tcp"))
                rec.update(changes)
                for k in a.get("unset", []):
                    rec.pop(k, None)
                st.tunnel_changed([rec.get("client_name", "")], rec.get("domain", key), "updated")
                return rec
            if self.command == "DELETE":
                key = st.find_tunnel(a["domain"])
                if key is None:
                    raise HttpError(404, "no such tunnel")
                return st.remove_tunnel(key)
            return st.tunnels

    def admin_files(self, st, a):
        with st.lock:
            if self.command in ("PUT", "POST"):
                data = _file_data(a)
                st.files[a["path"]] = data
                return {"path": a["path"], "size": len(data), "sha256": _digest(data)}
            if self.command == "DELETE":
                st.files.pop(a["path"], None)
            return {p: len(d) for p, d in st.files.items()}

    def admin_release(self, st, a):
        """Publishes an executable and its signature file, signed with the
        Ed25519 private key at key_path."""
        data = _file_data(a)
        path = a.get("path", EXE_PATH)
        sig = release.signature_file(a["key_path"], b"", a["version"], a.get("name", release.EXE_NAME),
                                     a.get("sha256") or _digest(data))
        with st.lock:
            st.files[path] = data
            st.files[path + ".sig"] = sig.encode()
        return {"path": path, "signature": sig}

    def admin_sshd(self, st, a):
        s = st.get_sshd(start=False)
        return {"running": s.proc is not None, "pid": s.pid, "address": s.address, "port": s.port,
                "username": s.username, "host_public_key": s.host_public_key,
                "state_dir": str(s.dir), "keys": {k.name: k.port for k in s.tunnel_keys()}}

    def _sshd_action(self, st, action):
        s = st.get_sshd(start=False)
        {"start": s.start, "stop": s.stop, "restart": s.restart, "freeze": s.freeze,
         "resume": s.resume, "drop": s.drop_connections}[action]()
        return self.admin_sshd(st, {})

    def admin_sshd_start(self, st, a):
        return self._sshd_action(st, "start")

    def admin_sshd_stop(self, st, a):
        return self._sshd_action(st, "stop")

    def admin_sshd_restart(self, st, a):
        return self._sshd_action(st, "restart")

    def admin_sshd_freeze(self, st, a):
        return self._sshd_action(st, "freeze")

    def admin_sshd_resume(self, st, a):
        return self._sshd_action(st, "resume")

    def admin_sshd_drop(self, st, a):
        return self._sshd_action(st, "drop")

    def admin_sshd_rotate(self, st, a):
        st.get_sshd(start=False).regenerate_host_keys()
        return self.admin_sshd(st, {})

    def admin_reset(self, st, a):
        with st.lock:
            st.scripts.clear()
            st.requests.clear()
        return {"ok": True}


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, ssl_context=None, verbose=False):
        self.state = state
        self.ssl_context = ssl_context
        self.verbose = verbose
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        if self.ssl_context is not None:
            request.settimeout(30)
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


class DevServer:
    """The control server on loopback: plain HTTP on http_port and HTTPS on
    https_port (0: chosen by the system)."""

    def __init__(self, state_dir=None, host="127.0.0.1", http_port=0, https_port=0, tokens=(),
                 https=True, verbose=False, tls_dir=None):
        self._own_dir = state_dir is None
        self.dir = pathlib.Path(state_dir or tempfile.mkdtemp(prefix="ferrovel-devserver-"))
        self.dir.mkdir(parents=True, exist_ok=True)
        self.state = State(self.dir, tokens)
        self.host = host
        self.verbose = verbose
        self.http = _Server((host, http_port), self.state, verbose=verbose)
        self.https = None
        self.ca_path = None
        if https:
            ca, cert, key = tls.ensure_certificates(tls_dir or self.dir / "tls")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            ctx.set_alpn_protocols(["http/1.1"])
            self.https = _Server((host, https_port), self.state, ssl_context=ctx, verbose=verbose)
            self.ca_path = ca
        self._threads = []

    @property
    def http_port(self):
        return self.http.server_address[1]

    @property
    def https_port(self):
        return self.https.server_address[1] if self.https else None

    @property
    def http_url(self):
        return f"http://{self.host}:{self.http_port}"

    @property
    def https_url(self):
        return f"https://{self.host}:{self.https_port}" if self.https else None

    def info(self):
        s = self.state
        return {"http_url": self.http_url, "https_url": self.https_url,
                "https_address": f"{self.host}:{self.https_port}" if self.https else None,
                "ca_path": str(self.ca_path) if self.ca_path else None, "state_dir": str(self.dir),
                "tokens": s.config["tokens"]}

    def start(self):
        for srv in (self.http, self.https):
            if srv is not None:
                t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
                t.start()
                self._threads.append(t)
        return self

    def go_down(self):
        """Fault switch: the control server goes away. Its listening sockets
        close (new connections are refused) and the open event streams end;
        tunnels and the sshd stay. up() brings it back on the same ports."""
        self._close_listeners()
        self._threads = []
        self.state.push(None, CLOSE)

    def _close_listeners(self):
        for srv in (self.http, self.https):
            if srv is not None:
                srv.shutdown()
                srv.server_close()
        for t in self._threads:
            t.join(5)

    def up(self):
        """Fault switch: listens again on the ports it had before go_down()."""
        self.http = _Server((self.host, self.http_port), self.state, verbose=self.verbose)
        if self.https is not None:
            self.https = _Server((self.host, self.https_port), self.state, ssl_context=self.https.ssl_context,
                                 verbose=self.verbose)
        return self.start()

    def stop(self):
        st = self.state
        st.stopping = True
        st.push(None, CLOSE)
        self._close_listeners()
        with st.lock:
            if st.sshd is not None:
                st.sshd.close()
        if self._own_dir:
            import shutil
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def random_token():
    return secrets.token_urlsafe(18)

"""The custom DNS server (dnsServer) for every name that the control-plane
HTTP client reaches: the control server itself, the hosts that its
redirects lead to, and a proxy named in the environment. The names exist
only on the DNS server (pebble-challtestsrv answers 127.0.0.1 for every
name); the system's resolver knows none of them."""

import os
import socket
import subprocess
import threading
import time
import types

import pytest

from conftest import BUILD_DIR
from fixtures.pebble import Pebble
from test_client_tls import free_dns_address

DRIVER = BUILD_DIR / "ferrovel_client_driver"
NAME = "dns-pc"


@pytest.fixture
def dns(tmp_path):
    ip = free_dns_address()
    # Only its DNS server is wanted; pebble itself is not started.
    p = Pebble(tmp_path / "dns", tls_port=1, dns_host=ip, dns_port=53)
    chall = subprocess.Popen(
        ["pebble-challtestsrv", "-dns01", f"{ip}:53", "-http01", "", "-https01", "", "-tlsalpn01", "",
         "-management", f"127.0.0.1:{p.chall_mgmt}", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Ready once it answers a query (id 0x1234, one question: A of x.test).
        query = bytes.fromhex("123401000001000000000000") + b"\x01x\x04test\x00" + bytes.fromhex("00010001")
        deadline = time.monotonic() + 10
        while True:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.2)
                s.sendto(query, (ip, 53))
                try:
                    if s.recv(512)[:2] == b"\x12\x34":
                        break
                except OSError:
                    pass
            assert time.monotonic() < deadline, "pebble-challtestsrv did not answer"
        yield types.SimpleNamespace(ip=ip, mgmt=p.chall_mgmt)
    finally:
        chall.terminate()
        chall.wait(10)


class ForwardProxy:
    """A plain HTTP forward proxy on loopback: takes absolute-form requests,
    connects to 127.0.0.1 at the URL's port (it resolves nothing) and relays
    both ways. Remembers the first request line of each connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                d = c.recv(65536)
                if not d:
                    return
                head += d
            line, _, rest = head.partition(b"\r\n")
            method, url, version = line.decode().split(" ")
            self.requests.append(f"{method} {url}")
            hostport = url.split("://", 1)[1].split("/", 1)[0]
            path = "/" + url.split("://", 1)[1].split("/", 1)[1] if "/" in url.split("://", 1)[1] else "/"
            port = int(hostport.rsplit(":", 1)[1]) if ":" in hostport else 80
            up = socket.create_connection(("127.0.0.1", port), timeout=30)
            up.sendall(f"{method} {path} {version}\r\n".encode() + rest)

            def back():
                try:
                    while True:
                        d = up.recv(65536)
                        if not d:
                            break
                        c.sendall(d)
                except OSError:
                    pass
                finally:
                    c.close()

            threading.Thread(target=back, daemon=True).start()
            while True:
                d = c.recv(65536)
                if not d:
                    break
                up.sendall(d)
        except (OSError, ValueError, IndexError):
            c.close()

    def close(self):
        self.sock.close()


class Client:
    def __init__(self, server, token, dns_ip, env):
        args = [str(DRIVER), "--server", server, "--token", token, "--client-name", NAME, "--dns-server", dns_ip,
                "--backoff-ms", "300", "--backoff-max-ms", "1000"]
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", **env}
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=e)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode(errors="replace").rstrip("\n")[20:])

    def wait_line(self, text, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in l for l in self.lines):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def test_redirected_event_stream_reaches_a_host_only_the_dns_server_knows(devserver, dns):
    port = devserver.server.http_port
    devserver.script("GET", "/api/events", {
        "status": 302, "headers": {"Location": f"http://events.example.test:{port}/api/events?client-name={NAME}"}})
    c = Client(f"http://control.example.test:{port}", devserver.token, dns.ip, devserver.env())
    try:
        assert c.wait_line("SSE: connected"), "\n".join(c.lines)
        events = devserver.requests("GET", "/api/events")
        assert [devserver.header(r, "Host") for r in events[:2]] == [f"control.example.test:{port}",
                                                                      f"events.example.test:{port}"]
    finally:
        c.stop()


def test_redirect_to_a_name_the_dns_server_does_not_know_fails_the_request(devserver, dns):
    # From here on the DNS server knows no name at all.
    import json
    import urllib.request
    req = urllib.request.Request(f"http://127.0.0.1:{dns.mgmt}/set-default-ipv4",
                                 data=json.dumps({"ip": ""}).encode(), method="POST")
    urllib.request.urlopen(req, timeout=10).read()
    port = devserver.server.http_port
    devserver.script("GET", "/api/events", {
        "status": 302, "headers": {"Location": f"http://events.example.test:{port}/api/events"}, "times": -1})
    c = Client(f"http://127.0.0.1:{port}", devserver.token, dns.ip, devserver.env())
    try:
        assert c.wait_line(f"dial tcp: lookup events.example.test on {dns.ip}:53"), "\n".join(c.lines)
        assert not any("SSE: connected" in l for l in c.lines)
    finally:
        c.stop()


def test_proxy_named_in_the_environment_is_found_through_the_dns_server(devserver, dns):
    proxy = ForwardProxy()
    port = devserver.server.http_port
    try:
        env = {**devserver.env(), "http_proxy": f"http://proxy.example.test:{proxy.port}"}
        c = Client(f"http://control.example.test:{port}", devserver.token, dns.ip, env)
        try:
            assert c.wait_line("SSE: connected"), "\n".join(c.lines)
            # (Requests after the first on a kept-alive connection are not
            # seen by this proxy.)
            assert f"GET http://control.example.test:{port}/api/events?client-name={NAME}" in proxy.requests
        finally:
            c.stop()
    finally:
        proxy.close()

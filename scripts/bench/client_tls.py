#!/usr/bin/python3
"""Client-side TLS through a tunnel against the raw relay on the same sshd.

Starts a private sshd, pebble with pebble-challtestsrv, an upstream that
swallows what it gets and answers with the byte count, and two tunnels
(ferrovel_tunnel_driver): one "server" (raw relay) and one "client-tls"
(the certificate from pebble). Then, same run:
  - bulk throughput of one visitor sending SIZE bytes (TLS for client-tls,
    plain TCP for the raw tunnel), median of ROUNDS runs, and the ratio;
  - new TLS connections per second through the client-tls tunnel (sequential
    handshakes with one byte exchanged), against nginx as a TLS-terminating
    stream proxy to the same upstream on loopback (no SSH): the ceiling;
  - the driver's resident memory with 200 idle TLS visitors connected.

    scripts/bench/client_tls.py [--size MiB] [--rounds N] [--build DIR]
"""

import argparse
import os
import pathlib
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "scripts" / "bench"))

import client_mode  # noqa: E402  (nginx, shared with the client-mode benchmark)


def stream_module(nginx):
    """nginx's stream module (a package of its own in Debian): the system's
    when nginx is installed, else unpacked next to the cached nginx."""
    system = pathlib.Path("/usr/lib/nginx/modules/ngx_stream_module.so")
    if nginx.startswith("/usr/sbin/") and system.exists():
        return str(system)
    root = pathlib.Path(nginx).parents[2]
    module = root / "usr" / "lib" / "nginx" / "modules" / "ngx_stream_module.so"
    if not module.exists():
        cache = root.parent
        subprocess.run(["apt-get", "download", "libnginx-mod-stream"], cwd=cache, check=True, capture_output=True)
        for deb in cache.glob("libnginx-mod-stream_*.deb"):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return str(module)


class StreamProxy:
    """nginx terminating TLS 1.3 on 127.0.0.1:port and relaying the bytes to
    the upstream, like a "client-tls" tunnel without the SSH leg."""

    def __init__(self, nginx, workdir, port, upstream_port, cert, key):
        self.dir = pathlib.Path(workdir) / f"nginx-stream-{port}"
        self.dir.mkdir(parents=True)
        conf = self.dir / "nginx.conf"
        conf.write_text(f"load_module {stream_module(nginx)};\n" + client_mode.nginx_preamble(self.dir) + f"""
stream {{
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.3;
    proxy_pass 127.0.0.1:{upstream_port};
  }}
}}
""")
        self.proc = client_mode.start_nginx(nginx, self.dir, conf, port)
        self.port = port

    def stop(self):
        client_mode.Nginx.stop(self)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", default=str(ROOT / "build"))
    a = ap.parse_args()
    os.environ["FERROVEL_BUILD_DIR"] = a.build

    from devserver.sshd import Sshd
    from fixtures.pebble import Pebble
    from fixtures.upstream import Upstream
    from test_tunnel_session import Driver, published, tunnel_for

    def sink(c):
        # A 16-digit length, then that many bytes; the answer is the count.
        head = b""
        while len(head) < 16:
            d = c.recv(16 - len(head))
            if not d:
                return
            head += d
        want, n = int(head), 0
        while n < want:
            d = c.recv(1 << 20)
            if not d:
                break
            n += len(d)
        c.sendall(str(n).encode())

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="ferrovel-bench-tls-"))
    sshd = Sshd(state_dir=tmp / "sshd")
    sshd.start()
    up = Upstream(sink)
    raw_key = sshd.add_tunnel_key()
    tls_key = sshd.add_tunnel_key()
    pebble = Pebble(tmp / "pebble", tls_port=tls_key.port).start()
    env = {"SSL_CERT_FILE": str(pebble.ca)}
    domain = "bench.example.test"
    raw = Driver(tmp, tunnel_for(sshd, raw_key, up.port, domain="raw.example.test"), *published(sshd))
    tls = Driver(tmp, tunnel_for(sshd, tls_key, up.port, domain=domain, tls_termination="client-tls"),
                 *published(sshd), "--cert-dir", str(tmp / "certs"), "--acme-ca", pebble.directory, env=env)
    try:
        tls.wait_for("certificate obtained for " + domain, timeout=90)
        raw.wait_for("Ferrovel raw.example.test")
        sshd.wait_listening(raw_key.port)
        trust = pebble.trust_file(tmp / "roots.pem")
        ctx = ssl.create_default_context(cafile=str(trust))
        size = a.size << 20
        block = os.urandom(1 << 20)

        def bulk(port, use_tls):
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            if use_tls:
                s = ctx.wrap_socket(s, server_hostname=domain)
            t0 = time.monotonic()
            s.sendall(b"%016d" % size)
            for _ in range(size // len(block)):
                s.sendall(block)
            got = b""
            while True:
                d = s.recv(64)
                if not d:
                    break
                got += d
            dt = time.monotonic() - t0
            s.close()
            assert int(got) == size, got
            return size / dt / 1e6

        raw_mb, tls_mb = [], []
        for r in range(a.rounds):
            order = [(raw_key.port, False, raw_mb), (tls_key.port, True, tls_mb)]
            if r % 2:
                order.reverse()
            for port, use_tls, out in order:
                out.append(bulk(port, use_tls))
        rm, tm = statistics.median(raw_mb), statistics.median(tls_mb)
        print(f"bulk {a.size} MiB, median of {a.rounds}: raw relay {rm:.0f} MB/s, client-tls {tm:.0f} MB/s, "
              f"ratio client-tls / raw {tm / rm:.2f}")

        def new_connections(port, context, name):
            n, t0 = 0, time.monotonic()
            while time.monotonic() - t0 < 5:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    with context.wrap_socket(s, server_hostname=name) as t:
                        t.sendall(b"%016d" % 1 + b"x")
                        t.recv(8)
                n += 1
            return n / (time.monotonic() - t0)

        nginx_exe = client_mode.find_nginx()
        cert, key = client_mode.self_signed(tmp)
        from devserver.sshd import free_port
        stream = StreamProxy(nginx_exe, tmp, free_port(), up.port, cert, key)
        try:
            nginx_ctx = ssl.create_default_context(cafile=str(cert))
            ours, ceiling = [], []
            for r in range(a.rounds):
                ours.append(new_connections(tls_key.port, ctx, domain))
                ceiling.append(new_connections(stream.port, nginx_ctx, client_mode.DOMAIN))
        finally:
            stream.stop()
        om, cm = statistics.median(ours), statistics.median(ceiling)
        print(f"new TLS connections/s (sequential, median of {a.rounds}): client-tls {om:.0f}, nginx TLS stream "
              f"proxy (no SSH) {cm:.0f}, ratio client-tls / nginx {om / cm:.2f}")

        def rss(pid):
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
            return 0

        before = rss(tls.proc.pid)
        idle = []
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", tls_key.port), timeout=10)
            idle.append(ctx.wrap_socket(s, server_hostname=domain))
        time.sleep(1)
        after = rss(tls.proc.pid)
        print(f"driver RSS: {before} KiB before, {after} KiB with 200 idle TLS visitors "
              f"({(after - before) / 200:.1f} KiB each)")
        for s in idle:
            s.close()
    finally:
        raw.stop()
        tls.stop()
        pebble.close()
        up.close()
        sshd.close()


if __name__ == "__main__":
    main()

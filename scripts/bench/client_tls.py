#!/usr/bin/python3
"""Client-side TLS through a tunnel against the raw relay on the same sshd.

Starts a private sshd, pebble with pebble-challtestsrv, an upstream that
swallows what it gets and answers with the byte count, and two tunnels
(ferrovel_tunnel_driver): one "server" (raw relay) and one "client-tls"
(the certificate from pebble). Then, same run:
  - bulk throughput of one visitor sending SIZE bytes (TLS for client-tls,
    plain TCP for the raw tunnel), median of ROUNDS runs, and the ratio;
  - new TLS connections per second through the client-tls tunnel (sequential
    handshakes with one byte exchanged);
  - the driver's resident memory with 200 idle TLS visitors connected.

    scripts/bench/client_tls.py [--size MiB] [--rounds N] [--build DIR]
"""

import argparse
import os
import pathlib
import socket
import ssl
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))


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

        n, t0 = 0, time.monotonic()
        while time.monotonic() - t0 < 5:
            with socket.create_connection(("127.0.0.1", tls_key.port), timeout=10) as s:
                with ctx.wrap_socket(s, server_hostname=domain) as t:
                    t.sendall(b"%016d" % 1 + b"x")
                    t.recv(8)
            n += 1
        print(f"new TLS connections through client-tls: {n / (time.monotonic() - t0):.0f}/s (sequential)")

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

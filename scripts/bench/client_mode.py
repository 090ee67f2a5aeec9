#!/usr/bin/python3
"""The "client" mode (the tunnel's own HTTPS server and request proxy)
against what a user of plain SSH would run: OpenSSH's `ssh -N -R` with an
nginx TLS-terminating reverse proxy behind it; and nginx as a TLS reverse
proxy with no SSH in the path, as the ceiling.

Same run, same private sshd, same upstream (ferrovel_tunnel_driver
--http-server: 1 KiB answers, keep-alive), TLS 1.3 everywhere, visitors on
127.0.0.1 under the name "localhost" (the certificate's name; the tunnel's
certificate comes from pebble, nginx's is a self-signed P-256 one). Each
measure runs through each contender in turn, the order rotating per round:

  - HTTPS HTTP/1.1 req/s and p99 latency at 50 and 200 keep-alive
    connections (wrk);
  - HTTP/2 with 100 concurrent streams on one connection (h2load -c1 -m100)
    against HTTP/1.1 with 100 connections (wrk), through each tunnel;
  - new TLS connections per second: wrk with "Connection: close", 50 at once;
  - resident memory of the forwarding processes (ferrovel's driver; ssh plus
    nginx's processes) with 200 keep-alive visitors, and ferrovel's before and
    after 10 000 sequential TLS visitors (one request each).

    scripts/bench/client_mode.py [--build DIR] [--seconds S] [--rounds N]
                                 [--sequential N] [--only h1,h2,conn,rss]
                                 [--baseline-threads N] [--baseline-build DIR]
                                 [--wrk-threads N]

--baseline-threads N adds a second ferrovel tunnel whose driver runs with
FERROVEL_STREAM_THREADS=N (0: TLS and HTTP on the data plane's one thread,
as before the stream plane), as a fourth contender in the same run;
--baseline-build DIR takes that second driver from another build (the
build before a change), with or without --baseline-threads.

nginx comes from Debian: the one on PATH, else the package's files unpacked
(apt-get download, no installation) into ~/.cache/ferrovel-bench/nginx.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import pathlib
import re
import shutil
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

# The shared helpers of the tunnel benchmark (wrk, /proc, ssh -R).
_loader = importlib.machinery.SourceFileLoader("bench_tunnel", str(ROOT / "scripts" / "bench" / "tunnel"))
_spec = importlib.util.spec_from_loader("bench_tunnel", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)

DOMAIN = "localhost"
HTTP_SIZE = 1024


def find_nginx():
    if shutil.which("nginx"):
        return shutil.which("nginx")
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "ferrovel-bench" / "nginx"
    exe = cache / "root" / "usr" / "sbin" / "nginx"
    if not exe.exists():
        cache.mkdir(parents=True, exist_ok=True)
        subprocess.run(["apt-get", "download", "nginx"], cwd=cache, check=True, capture_output=True)
        for deb in cache.glob("nginx_*.deb"):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(cache / "root")], check=True)
    return str(exe)


def self_signed(directory):
    cert, key = directory / "nginx.crt", directory / "nginx.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={DOMAIN}",
                    "-addext", f"subjectAltName=DNS:{DOMAIN}"], check=True, capture_output=True)
    return cert, key


def nginx_preamble(directory):
    """The top of an nginx configuration whose files live in directory: one
    worker per core, in the foreground."""
    return f"""
worker_processes auto;
pid {directory}/nginx.pid;
error_log {directory}/error.log warn;
daemon off;
events {{ worker_connections 4096; }}
"""


def start_nginx(exe, directory, conf, port):
    """Runs nginx with conf (its files in directory) and waits until it
    accepts on 127.0.0.1:port; returns the process."""
    proc = subprocess.Popen([exe, "-p", str(directory), "-c", str(conf)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(directory / "stderr.log", "w"))
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("nginx did not start:\n" + (directory / "stderr.log").read_text()
                                   + (directory / "error.log").read_text())
            time.sleep(0.05)


class Nginx:
    """nginx as a TLS-terminating reverse proxy on 127.0.0.1:port to the
    upstream, kept-alive upstream connections, TLS 1.3 only, HTTP/2 offered."""

    def __init__(self, exe, workdir, port, upstream_port, cert, key):
        self.dir = pathlib.Path(workdir) / f"nginx-{port}"
        self.dir.mkdir(parents=True)
        conf = self.dir / "nginx.conf"
        temps = "\n".join(f"  {k}_temp_path {self.dir}/{k};" for k in
                          ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf.write_text(nginx_preamble(self.dir) + f"""
http {{
  access_log off;
{temps}
  upstream app {{ server 127.0.0.1:{upstream_port}; keepalive 256; }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.3;
    keepalive_requests 1000000;
    http2_max_concurrent_streams 250;
    location / {{
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto https;
    }}
  }}
}}
""")
        self.proc = start_nginx(exe, self.dir, conf, port)
        self.port = port

    def pids(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout
        return [self.proc.pid] + [int(p) for p in out.split()]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Contender:
    def __init__(self, name, port, pids, stop):
        self.name, self.port, self._pids, self._stop = name, port, pids, stop

    def pids(self):
        return self._pids()

    def rss(self):
        return sum(bench.status_mib(p, "VmRSS") for p in self.pids())

    def stop(self):
        self._stop()


WRK_THREADS = 2


def wrk(port, conns, seconds, close=False):
    args = ["wrk", "-t", str(WRK_THREADS) if conns > 1 else "1", "-c", str(conns), "-d", f"{seconds}s", "--latency"]
    if close:
        args += ["-H", "Connection: close"]
    out = subprocess.run(args + [f"https://{DOMAIN}:{port}/"], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        raise RuntimeError("wrk printed no rate:\n" + out)
    p99 = re.search(r"^\s+99(?:\.0+)?%\s+(\S+)", out, re.M)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx and not close:
        print(f"  wrk: {non2xx.group(1)} answers were not 2xx", flush=True)
    return float(m.group(1)), bench.parse_ms(p99.group(1)) if p99 else float("nan")


def h2load(port, streams, seconds):
    out = subprocess.run(["h2load", "-c", "1", "-m", str(streams), "-D", str(seconds), "--warm-up-time=1",
                          f"--connect-to=127.0.0.1:{port}", f"https://{DOMAIN}:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    ok = re.search(r"requests: .*?(\d+) succeeded", out)
    proto = re.search(r"Application protocol: (\S+)", out)
    if not m or not proto or proto.group(1) != "h2":
        raise RuntimeError("h2load did not run HTTP/2:\n" + out)
    if ok and int(ok.group(1)) == 0:
        raise RuntimeError("h2load: no request succeeded:\n" + out)
    return float(m.group(1))


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


REQUEST = f"GET / HTTP/1.1\r\nHost: {DOMAIN}\r\n\r\n".encode()
CLOSE_REQUEST = f"GET / HTTP/1.1\r\nHost: {DOMAIN}\r\nConnection: close\r\n\r\n".encode()


def read_answer(s):
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + HTTP_SIZE:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the whole answer")
        got += chunk


def hold_connections(port, count):
    ctx = tls_context()
    socks = []
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        s = ctx.wrap_socket(raw, server_hostname=DOMAIN)
        s.sendall(REQUEST)
        socks.append(s)
    for s in socks:
        read_answer(s)
    return socks


def sequential_connections(port, count, limit_seconds):
    ctx = tls_context()
    deadline = time.monotonic() + limit_seconds
    for i in range(count):
        if time.monotonic() > deadline:
            return i
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with ctx.wrap_socket(raw, server_hostname=DOMAIN) as s:
                s.sendall(CLOSE_REQUEST)
                while s.recv(65536):
                    pass
    return count


def main():
    ap = argparse.ArgumentParser(description="ferrovel's client mode against ssh -R with nginx")
    ap.add_argument("--build", default=os.environ.get("FERROVEL_BUILD_DIR", str(ROOT / "build")))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--sequential", type=int, default=10000)
    ap.add_argument("--only", default="", help="comma-separated subset: h1,h2,conn,rss")
    ap.add_argument("--wrk-threads", type=int, default=2,
                    help="wrk's threads (2: what a 2-core machine gives; more where wrk's own TLS is the limit)")
    ap.add_argument("--baseline-threads", type=int, default=None,
                    help="also run a ferrovel driver with FERROVEL_STREAM_THREADS set to this")
    ap.add_argument("--baseline-build", default=None,
                    help="also run the ferrovel driver of this build directory")
    args = ap.parse_args()
    global WRK_THREADS
    WRK_THREADS = args.wrk_threads
    os.environ["FERROVEL_BUILD_DIR"] = args.build
    only = set(filter(None, args.only.split(",")))
    want = lambda m: not only or m in only  # noqa: E731
    for tool in ("wrk", "h2load", "ssh"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup installs it)")
    build = pathlib.Path(args.build)
    nginx = find_nginx()

    from devserver.sshd import Sshd, free_port
    from fixtures.pebble import Pebble
    from test_tunnel_session import Driver, published, tunnel_for

    work = pathlib.Path(tempfile.mkdtemp(prefix="ferrovel-bench-client-"))
    stack = []
    sshd = Sshd(state_dir=work / "sshd").start()
    stack.append(sshd.close)
    loads = []
    try:
        http_port = free_port()
        target = subprocess.Popen([str(build / "ferrovel_tunnel_driver"), "--http-server", str(http_port),
                                   str(HTTP_SIZE)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        stack.append(lambda: (target.stdin.close(), target.wait(10)))
        cert, key = self_signed(work)

        # ferrovel: a "client" tunnel, its certificate from pebble first.
        fkey = sshd.add_tunnel_key()
        pebble = Pebble(work / "pebble", tls_port=fkey.port).start()
        stack.append(pebble.close)
        env = {"SSL_CERT_FILE": str(pebble.ca)}
        record = tunnel_for(sshd, fkey, http_port, domain=DOMAIN, tls_termination="client", enabled=True)
        cert_args = ["--cert-dir", str(work / "certs"), "--acme-ca", pebble.directory]
        first = Driver(work, record, *published(sshd), *cert_args, "--once", env=env)
        first.wait_for("certificate obtained for " + DOMAIN, timeout=120)
        first.stop()
        ferrovel = Driver(work, record, *published(sshd), *cert_args, env=env)
        stack.append(ferrovel.stop)
        ferrovel.wait_for("Ferrovel " + DOMAIN, timeout=30)
        bench.wait_port(fkey.port)
        base = None
        if args.baseline_threads is not None or args.baseline_build:
            bkey = sshd.add_tunnel_key()
            brecord = tunnel_for(sshd, bkey, http_port, domain=DOMAIN, tls_termination="client", enabled=True)
            benv = dict(env)
            if args.baseline_threads is not None:
                benv["FERROVEL_STREAM_THREADS"] = str(args.baseline_threads)
            bdriver = pathlib.Path(args.baseline_build) / "ferrovel_tunnel_driver" if args.baseline_build else None
            base = Driver(work, brecord, *published(sshd), *cert_args, env=benv, driver=bdriver)
            stack.append(base.stop)
            base.wait_for("Ferrovel " + DOMAIN, timeout=30)
            bench.wait_port(bkey.port)

        # OpenSSH's client forwarding to nginx, and nginx alone.
        behind = Nginx(nginx, work, free_port(), http_port, cert, key)
        stack.append(behind.stop)
        okey = sshd.add_tunnel_key()
        ssh = bench.OpenSshTunnel(sshd, okey, behind.port, work)
        stack.append(ssh.stop)
        ceiling = Nginx(nginx, work, free_port(), http_port, cert, key)
        stack.append(ceiling.stop)

        contenders = [
            Contender("ferrovel", fkey.port, lambda: [ferrovel.proc.pid], lambda: None),
            Contender("ssh+nginx", okey.port, lambda: [ssh.pid] + behind.pids(), lambda: None),
            Contender("nginx", ceiling.port, ceiling.pids, lambda: None),
        ]
        tunnels = contenders[:2]
        base_name = None
        if base is not None:
            base_name = "ferrovel base" if args.baseline_build else "ferrovel"
            if args.baseline_threads is not None:
                base_name += f" T={args.baseline_threads}"
            contenders.append(Contender(base_name, bkey.port, lambda: [base.proc.pid], lambda: None))
            tunnels.append(contenders[-1])
        # Warm-up, and a check that each path answers 200.
        for c in contenders:
            out = subprocess.run(["curl", "-sk", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}",
                                  f"https://{DOMAIN}:{c.port}/"], capture_output=True, text=True).stdout
            if out != "200":
                raise RuntimeError(f"{c.name} answered {out!r}")
            wrk(c.port, 10, 1)

        results = {}

        def record_(key, name, value):
            results.setdefault(key, {}).setdefault(name, []).append(value)

        def rotate(cs, r):
            return cs[r % len(cs):] + cs[:r % len(cs)]

        for r in range(args.rounds):
            print(f"round {r + 1}", flush=True)
            if want("h1"):
                for conns in (50, 200):
                    for c in rotate(contenders, r):
                        loads.append(os.getloadavg()[0])
                        rps, p99 = wrk(c.port, conns, args.seconds)
                        record_(f"h1 req/s @{conns}", c.name, rps)
                        record_(f"h1 p99 ms @{conns}", c.name, p99)
                        print(f"  {c.name} h1 @{conns}: {rps:.0f} req/s, p99 {p99:.1f} ms", flush=True)
            if want("h2"):
                for c in rotate(tunnels, r):
                    loads.append(os.getloadavg()[0])
                    rps = h2load(c.port, 100, args.seconds)
                    record_("h2 req/s, 1 conn x 100 streams", c.name, rps)
                    rps1, _ = wrk(c.port, 100, args.seconds)
                    record_("h1 req/s, 100 conns", c.name, rps1)
                    print(f"  {c.name} h2 x100 streams: {rps:.0f} req/s; h1 x100 conns: {rps1:.0f} req/s",
                          flush=True)
            if want("conn"):
                for c in rotate(contenders, r):
                    loads.append(os.getloadavg()[0])
                    rps, _ = wrk(c.port, 50, args.seconds, close=True)
                    record_("new TLS conns/s @50", c.name, rps)
                    print(f"  {c.name} new TLS connections @50: {rps:.0f}/s", flush=True)

        if want("rss"):
            for c in tunnels:
                loads.append(os.getloadavg()[0])
                socks = hold_connections(c.port, 200)
                record_("RSS MiB, 200 keep-alive visitors", c.name, c.rss())
                for s in socks:
                    s.close()
                print(f"  {c.name} RSS with 200 keep-alive visitors: {c.rss():.1f} MiB", flush=True)
            time.sleep(1)
            before = contenders[0].rss()
            loads.append(os.getloadavg()[0])
            done = sequential_connections(fkey.port, args.sequential, limit_seconds=600)
            time.sleep(1)
            after = contenders[0].rss()
            peak = bench.status_mib(ferrovel.proc.pid, "VmHWM")
            results["RSS MiB before / after sequential"] = {"ferrovel": [f"{before:.1f} / {after:.1f} "
                                                                         f"({done} TLS visitors)"]}
            results["peak RSS MiB (whole run)"] = {"ferrovel": [peak]}
            print(f"  ferrovel RSS before / after {done} sequential TLS visitors: {before:.1f} / {after:.1f} MiB, "
                  f"peak {peak:.1f} MiB", flush=True)

        print()
        extra = f" {base_name} | ferrovel / {base_name} |" if base_name else ""
        print("| measure | ferrovel | ssh+nginx | nginx alone | ferrovel / ssh+nginx | ferrovel / nginx |" + extra)
        print("|---|---:|---:|---:|---:|---:|" + ("---:|---:|" if base_name else ""))

        def med(k, n):
            v = results.get(k, {}).get(n)
            if not v:
                return None
            return v[0] if isinstance(v[0], str) else statistics.median(v)

        def fmt(v):
            return "-" if v is None else v if isinstance(v, str) else f"{v:.1f}" if v < 100 else f"{v:.0f}"

        def ratio(a, b):
            return "-" if not isinstance(a, float) or not isinstance(b, float) or not b else f"{a / b:.2f}"

        for k in results:
            f, o, n = med(k, "ferrovel"), med(k, "ssh+nginx"), med(k, "nginx")
            line = f"| {k} | {fmt(f)} | {fmt(o)} | {fmt(n)} | {ratio(f, o)} | {ratio(f, n)} |"
            if base_name:
                b = med(k, base_name)
                line += f" {fmt(b)} | {ratio(f, b)} |"
            print(line)
        h2, h1 = med("h2 req/s, 1 conn x 100 streams", "ferrovel"), med("h1 req/s, 100 conns", "ferrovel")
        if h2 and h1:
            print(f"\nferrovel HTTP/2 (1 connection, 100 streams) / HTTP/1.1 (100 connections): {h2 / h1:.2f}")
        print(f"load average during the run (1 min, sampled before each measure): min {min(loads):.1f}, "
              f"median {statistics.median(loads):.1f}, max {max(loads):.1f}; {os.cpu_count()} CPUs")
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        for stop in reversed(stack):
            try:
                stop()
            except Exception as e:  # noqa: BLE001 - the rest still has to stop
                print("stop:", e, file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Benchmark: `ferrovel list` with many live tunnels whose upstreams accept a
connection but never answer. The probes run side by side, so the whole run
should take about one probe's time (the 2 s HTTP limit plus start-up), not
one probe per tunnel.

    scripts/bench/list_probes.py [--bin build/ferrovel] [--tunnels 50] [--runs 3]

Everything stays on loopback; the script ends every process and socket it
started."""

import argparse
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from devserver.server import DevServer  # noqa: E402


def silent_listener():
    """A loopback port that accepts connections and never writes."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(512)
    held = []

    def serve():
        while True:
            try:
                c, _ = sock.accept()
            except OSError:
                return
            held.append(c)

    threading.Thread(target=serve, daemon=True).start()
    return sock, held


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build" / "ferrovel"))
    ap.add_argument("--tunnels", type=int, default=50)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        srv = DevServer(state_dir=tmp / "devserver", tokens=["bench-token"], tls_dir=tmp / "tls")
        srv.start()
        sock, held = silent_listener()
        try:
            port = sock.getsockname()[1]
            home = tmp / "home"
            (home / ".ferrovel").mkdir(parents=True)
            (home / ".ferrovel" / "client.json").write_text(json.dumps(
                {"serverAddr": srv.http_url, "token": "bench-token", "clientName": "bench"}))
            for i in range(args.tunnels):
                rec, key = srv.state.new_record({"domain": f"t{i:03}.example", "client_name": "bench",
                                                 "client_address": "127.0.0.1", "client_port": port},
                                                provision=False)
                srv.state.add_tunnel(rec["domain"], rec, key)
            env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
            times = []
            for _ in range(args.runs):
                start = time.monotonic()
                r = subprocess.run([args.bin, "list"], env=env, capture_output=True, timeout=120)
                times.append(time.monotonic() - start)
                if r.returncode != 0 or r.stdout.count(b"not HTTP") != args.tunnels:
                    print("unexpected output:", r.returncode, r.stdout[-300:], r.stderr, file=sys.stderr)
                    return 1
                for c in held:
                    c.close()
                held.clear()
            print(f"list with {args.tunnels} silent upstreams: "
                  f"min {min(times):.2f} s, median {statistics.median(times):.2f} s, max {max(times):.2f} s "
                  f"over {args.runs} runs (one probe is bounded by 1.5 s connect + 2 s HTTP)")
        finally:
            sock.close()
            for c in held:
                c.close()
            srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The local demo stack: a control server with its SSH tunnel server, a small
web site, and ferrovel connecting them. A visitor's request travels through
the real SSH tunnel to the site. Everything listens on 127.0.0.1 only."""

import http.server
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("FERROVEL_BIN", ROOT / "build" / "ferrovel"))
TOKEN = "demo-token"


def wait_for(what, check, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.2)
    sys.exit(f"demo: timed out waiting for {what}")


def main():
    once = "--once" in sys.argv
    work = pathlib.Path(tempfile.mkdtemp(prefix="ferrovel-demo-"))
    home = work / "home"
    site = work / "site"
    home.mkdir()
    site.mkdir()
    (site / "index.html").write_text("<h1>Hello from the local site, through a ferrovel tunnel</h1>\n")

    # 1. The control server (and, once a tunnel exists, its sshd).
    info_file = work / "devserver.json"
    devserver = subprocess.Popen([sys.executable, "-m", "devserver", "--token", TOKEN,
                                  "--state-dir", str(work / "devserver"), "--domain-suffix", "localhost", "--info-file", str(info_file)],
                                 cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children = [devserver]
    try:
        def read_info():
            try:
                return json.loads(info_file.read_text())
            except (OSError, ValueError):
                return None

        info = wait_for("the control server", read_info)
        https_url = info.get("https_url") or info.get("https")
        http_url = info.get("http_url") or info.get("http")
        ca = info.get("ca_path") or info.get("ca")
        server = https_url.split("://", 1)[1].rstrip("/")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
               "SSL_CERT_FILE": ca, "CURL_CA_BUNDLE": ca, "LANG": "C.UTF-8"}
        print(f"control server: {https_url} (admin and plain HTTP on {http_url})")

        # 2. The local web site.
        class Site(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=str(site), **kw)

            def log_message(self, *a):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        site_port = httpd.server_address[1]
        print(f"local site:     http://127.0.0.1:{site_port}/")

        # 3. ferrovel's configuration, a tunnel to the site, and the client.
        cfg_dir = home / ".ferrovel"
        cfg_dir.mkdir(mode=0o700)
        (cfg_dir / "client.json").write_text(json.dumps(
            {"serverAddr": server, "token": TOKEN, "clientName": "demo-pc"}, indent=2))
        (cfg_dir / "client.json").chmod(0o600)
        print("\n$ ferrovel add demo", site_port)
        subprocess.run([str(BIN), "add", "demo", str(site_port)], env=env, check=True)
        print("\n$ ferrovel connect   (in the background)")
        client = subprocess.Popen([str(BIN), "connect"], env=env, stdin=subprocess.DEVNULL)
        children.append(client)

        def tunnel_port():
            with urllib.request.urlopen(http_url.rstrip("/") + "/admin/tunnels") as r:
                tunnels = json.load(r)
            items = tunnels.values() if isinstance(tunnels, dict) else tunnels
            for t in items:
                if isinstance(t, dict) and t.get("tunnel_port"):
                    return t["tunnel_port"]
            return None

        port = wait_for("the tunnel record", tunnel_port)

        # 4. A visitor: the tunnel server's listener forwards over SSH to ferrovel,
        # which relays to the local site.
        def visit():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
                    return r.read().decode()
            except OSError:
                return None

        body = wait_for("the tunnel to come up", visit, timeout=60)
        print(f"\n$ curl http://127.0.0.1:{port}/   (the tunnel server's public side)")
        print(body)
        if once:
            return
        print(f"The stack keeps running: try curl http://127.0.0.1:{port}/ . Press Ctrl-C to stop it.")
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        print("demo: stopped")


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    main()

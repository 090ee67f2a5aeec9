"""Runs the control server: python3 -m devserver [options]."""

import argparse
import json
import signal
import sys
import threading

from .server import DevServer, random_token


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m devserver", description=__doc__)
    p.add_argument("--http-port", type=int, default=0, help="plain HTTP port (default: any free port)")
    p.add_argument("--https-port", type=int, default=0, help="HTTPS port (default: any free port)")
    p.add_argument("--no-https", action="store_true", help="serve plain HTTP only")
    p.add_argument("--token", action="append", default=[],
                   help="accepted access token (repeatable; default: a random one, printed)")
    p.add_argument("--any-token", action="store_true", help="accept every request, with or without a token")
    p.add_argument("--state-dir", help="directory for certificates and sshd files (default: a temporary one)")
    p.add_argument("--domain-suffix", default="", help="suffix appended to tunnel domains without a dot")
    p.add_argument("--info-file", help="write the URLs, CA path and tokens as JSON to this file")
    p.add_argument("-v", "--verbose", action="store_true", help="log every request")
    a = p.parse_args(argv)

    tokens = [] if a.any_token else (a.token or [random_token()])
    srv = DevServer(state_dir=a.state_dir, http_port=a.http_port, https_port=a.https_port,
                    tokens=tokens, https=not a.no_https, verbose=a.verbose)
    srv.state.config["domain_suffix"] = a.domain_suffix
    srv.start()
    info = srv.info()
    if a.info_file:
        with open(a.info_file, "w") as f:
            json.dump(info, f, indent=2)
    print(f"devserver: plain HTTP on {info['http_url']}", flush=True)
    if info["https_url"]:
        print(f"devserver: HTTPS on {info['https_url']} (CA certificate: {info['ca_path']})", flush=True)
        print(f"devserver: export SSL_CERT_FILE={info['ca_path']}", flush=True)
    print(f"devserver: tokens: {', '.join(tokens) if tokens else '(any)'}", flush=True)
    print(f"devserver: admin interface under {info['http_url']}/admin/", flush=True)

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

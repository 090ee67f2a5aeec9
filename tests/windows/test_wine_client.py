"""The "client" mode of ferrovel.exe under wine: the tunnel's certificate
comes from pebble (validated through OpenSSH to the executable), curl visits
over HTTPS through the tunnel to a local HTTP upstream, and the tunnel's
credentials are bcrypt hashes made by the Linux libcrypt, so the executable's
bcrypt is checked against it for each prefix ("$2y$" and "$2b$" tokens, a
"$2a$" Basic password with bytes above 0x7f)."""

import base64
import ctypes
import http.server
import json
import pathlib
import subprocess
import threading
import time

from fixtures.pebble import Pebble
from test_wine_tunnel import Client, win_path

DOMAIN = "app.wine.test"


def linux_bcrypt(password, setting):
    """crypt(3) of the Linux libcrypt (libxcrypt)."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    out = lib.crypt(password, setting.encode())
    assert out and not out.startswith(b"*"), setting
    return out.decode()


class HttpUpstream:
    """An HTTP/1.1 upstream on 127.0.0.1: 1 KiB answers, the request heads
    it received recorded."""

    def __init__(self):
        outer = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.requests.append({"path": self.path, "headers": dict(self.headers.items())})
                body = json.dumps({"path": self.path}).encode().ljust(1024)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(user.encode() + b":" + password).decode()


def curl(trust, port, *args, http2=False):
    """(exit status, HTTP version, status, lower-case headers, body) of one GET."""
    p = subprocess.run(["curl", "-sS", "--cacert", str(trust), "--resolve", f"{DOMAIN}:{port}:127.0.0.1",
                        "--http2" if http2 else "--http1.1", "-D", "-", "-o", "-", "--max-time", "30", *args,
                        f"https://{DOMAIN}:{port}/page?x=1"], capture_output=True, timeout=60)
    head, _, body = p.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status = (lines[0].split()[:2] + ["", "0"])[:2] if lines[0] else ("", "0")
    headers = {n.strip().lower(): v.strip() for n, _, v in (l.partition(":") for l in lines[1:])}
    return p.returncode, version, int(status), headers, body


def test_https_get_through_the_client_mode_with_bcrypt_credentials(wine, profile, devserver, tmp_path):
    up = HttpUpstream()
    token_y, token_b = "wine-token-y", "wine-token-b"
    password = "pässwort-".encode() + b"\xff\xa3"
    hashes = {
        "token_y": linux_bcrypt(token_y.encode(), "$2y$04$CCCCCCCCCCCCCCCCCCCCC."),
        "token_b": linux_bcrypt(token_b.encode(), "$2b$04$/OK.fbVrR/bpIqNJ5ianF."),
        "password_a": linux_bcrypt(password, "$2a$04$fpXx1wj6AAhEAQSpJoY8R."),
    }
    devserver.write_config(profile, client_name="wine-app")
    rec = devserver.add_tunnel(domain=DOMAIN, client_name="wine-app", client_address="127.0.0.1",
                               client_port=up.port, tls_termination="client", auth_token=hashes["token_y"],
                               auth_username="ann", auth_password=hashes["password_a"])
    port = rec["tunnel_port"]
    pebble = Pebble(tmp_path / "pebble", tls_port=port).start()
    trust = tmp_path / "trust.pem"
    trust.write_text(pathlib.Path(devserver.ca_path).read_text() + pathlib.Path(pebble.ca).read_text())
    devserver.write_config(profile, client_name="wine-app", acmeCa=pebble.directory)
    client = Client(wine("connect", background=True, env={"SSL_CERT_FILE": win_path(trust)}))
    try:
        devserver.wait_tunnel_listening(DOMAIN, timeout=60)
        roots = pebble.trust_file(tmp_path / "roots.pem")
        bearer_y = "Authorization: Bearer " + token_y
        # The first visitor's handshake has the certificate obtained.
        deadline = time.monotonic() + 120
        while True:
            rc, version, status, headers, body = curl(roots, port, "-H", bearer_y)
            if rc == 0 or time.monotonic() > deadline:
                break
            time.sleep(1)
        assert (rc, version, status) == (0, "HTTP/1.1", 200), body
        assert json.loads(body) == {"path": "/page?x=1"} and len(body) == 1024
        seen = up.requests[-1]["headers"]
        assert seen["Host"] == DOMAIN and seen["X-Forwarded-Proto"] == "https"
        assert "Authorization" not in seen

        cases = [
            # (curl args, HTTP/2, status, challenge)
            ([], False, 401, "Basic"),
            (["-H", bearer_y], True, 200, None),
            (["-H", "Authorization: Bearer " + token_b], False, 401, "Bearer"),
            (["-H", basic("ann", password)], False, 200, None),
            (["-H", basic("ann", password)], True, 200, None),
            (["-H", basic("ann", password[:-1])], False, 401, "Basic"),
        ]
        for args, http2, want, challenge in cases:
            rc, version, status, headers, _ = curl(roots, port, *args, http2=http2)
            assert (rc, status, headers.get("www-authenticate")) == (0, want, challenge), (args, http2)
            assert version == ("HTTP/2" if http2 else "HTTP/1.1")

        # A "$2b$" token hash: the changed record restarts the tunnel.
        devserver.update_tunnel(DOMAIN, auth_token=hashes["token_b"])
        deadline = time.monotonic() + 60
        while True:
            rc, _, status, _, _ = curl(roots, port, "-H", "Authorization: Bearer " + token_b)
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert status == 200
        _, _, status, _, _ = curl(roots, port, "-H", bearer_y)
        assert status == 401
        log = client.log()
        assert token_y not in log and token_b not in log and hashes["password_a"] not in log
    except AssertionError as e:
        raise AssertionError(f"{e}\nferrovel.exe log:\n{client.log()}") from None
    finally:
        client.stop()
        pebble.close()
        up.close()

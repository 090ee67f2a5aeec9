"""Client-side TLS and tuntls of ferrovel.exe under wine: a "client-tls"
tunnel obtains its certificate from pebble (the TLS-ALPN-01 validation
travels through OpenSSH to the executable), keeps it under the prefix's
%LOCALAPPDATA% and serves it; tuntls pipes standard input and output through
TLS to port 443 of a loopback server."""

import hashlib
import os
import pathlib
import random
import socket
import ssl
import threading
import time

from fixtures.pebble import Pebble
from fixtures.upstream import Upstream, echo
from test_wine_tunnel import Client, win_path
from devserver import tls


def test_client_tls_tunnel_obtains_and_serves_its_certificate(wine, wineprefix, profile, devserver, tmp_path):
    up = Upstream(echo)
    domain = "tls.wine.test"
    devserver.write_config(profile, client_name="wine-tls")
    rec = devserver.add_tunnel(domain=domain, client_name="wine-tls", client_address="127.0.0.1",
                               client_port=up.port, tls_termination="client-tls")
    port = rec["tunnel_port"]
    pebble = Pebble(tmp_path / "pebble", tls_port=port).start()
    trust = tmp_path / "trust.pem"
    trust.write_text(pathlib.Path(devserver.ca_path).read_text() + pathlib.Path(pebble.ca).read_text())
    devserver.write_config(profile, client_name="wine-tls", acmeCa=pebble.directory)
    localappdata = pathlib.Path(wineprefix) / "drive_c" / "users" / profile.name / "AppData" / "Local"
    client = Client(wine("connect", background=True, env={"SSL_CERT_FILE": win_path(trust)}))
    try:
        devserver.wait_tunnel_listening(domain, timeout=60)
        roots = pebble.trust_file(tmp_path / "roots.pem")
        ctx = ssl.create_default_context(cafile=str(roots))
        deadline = time.monotonic() + 90
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                    with ctx.wrap_socket(raw, server_hostname=domain) as s:
                        s.sendall(b"through wine")
                        assert s.recv(64) == b"through wine"
                break
            except (ssl.SSLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(1)
        stored = list(localappdata.glob(f"ferrovel/certificates/certificates/*/{domain}/{domain}.crt"))
        assert len(stored) == 1, list(localappdata.rglob("*"))
    except AssertionError as e:
        raise AssertionError(f"{e}\nferrovel.exe log:\n{client.log()}") from None
    finally:
        client.stop()
        pebble.close()
        up.close()


def test_tuntls_pipe(wine, tmp_path):
    ip = None
    for _ in range(50):
        cand = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        with socket.socket() as s:
            try:
                s.bind((cand, 443))
                ip = cand
                break
            except OSError:
                continue
    assert ip
    ca, cert, key = tls.ensure_certificates(tmp_path / "tls", names=("localhost",), ips=(ip,))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    lsock = socket.socket()
    lsock.bind((ip, 443))
    lsock.listen(4)

    def serve():
        c, _ = lsock.accept()
        with ctx.wrap_socket(c, server_side=True) as t:
            data = b""
            while True:
                d = t.recv(65536)
                if not d:
                    break
                data += d
            t.sendall(hashlib.sha256(data).hexdigest().encode())

    threading.Thread(target=serve, daemon=True).start()
    payload = os.urandom(200_000)
    try:
        r = wine("tuntls", "-server", ip, input=payload, env={"SSL_CERT_FILE": win_path(ca)}, timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout == hashlib.sha256(payload).hexdigest().encode()
        assert r.stderr.replace(b"\r\n", b"\n") == f"tuntls connecting to server: {ip}\n".encode()
    finally:
        lsock.close()

"""ferrovel.exe connect under wine against the local control server and a
real OpenSSH tunnel server: visitors' bytes travel through the SSH tunnel to a
local target and back, over TLS to "https://" targets verified against the
Windows root store or the roots named by SSL_CERT_FILE."""

import hashlib
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import wine_env
from devserver import tls
from fixtures.upstream import Upstream, echo, recv_all, tls_echo, visit


def win_path(path):
    """The Windows name of a host path (wine maps the host's / to Z:)."""
    return "Z:" + str(path).replace("/", "\\")


class Client:
    """A running ferrovel.exe; its standard error is collected as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        threading.Thread(target=proc.stdout.read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def log(self):
        return "\n".join(self.lines)

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=10)


def test_visitors_reach_the_local_target_through_the_tunnel(wine, profile, devserver):
    up = Upstream(echo)
    devserver.write_config(profile, client_name="wine-pc")  # the HTTPS address
    devserver.add_tunnel(domain="echo.wine.test", client_name="wine-pc", client_address="127.0.0.1",
                         client_port=up.port)
    client = Client(wine("connect", background=True,
                         env={"SSL_CERT_FILE": win_path(devserver.ca_path)}))
    try:
        rec = devserver.wait_tunnel_listening("echo.wine.test", timeout=60)
        # Registration went over HTTPS, trusting the CA named by SSL_CERT_FILE.
        (reg,) = devserver.requests("POST", "/api/clients/")
        assert reg["tls"]
        port = rec["tunnel_port"]

        # One large exchange, then several visitors at once.
        big = os.urandom(4 << 20)
        assert visit(port, big) == big
        payloads = [os.urandom(100_000 + i) for i in range(8)]
        results = [None] * len(payloads)

        def one(i):
            results[i] = visit(port, payloads[i])

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(payloads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert results == payloads
        assert up.accepted == 1 + len(payloads)

        # Removing the tunnel tears its session down: the listener goes away.
        devserver.delete_tunnel("echo.wine.test")
        assert devserver.sshd.wait_listening(port, 30, listening=False), "the tunnel's listener stayed open"
        assert client.proc.poll() is None
    except AssertionError as e:
        raise AssertionError(f"{e}\nferrovel.exe log:\n{client.log()}") from None
    finally:
        client.stop()
        up.close()
    assert any(line.endswith("Ferrovel echo.wine.test") for line in client.lines), client.log()


# ---- trusted roots of "https://" targets ----------------------------------

@pytest.fixture(scope="session")
def other_ca(tmp_path_factory):
    """A second CA with its own server certificate for localhost: (ca, cert, key)."""
    return tls.ensure_certificates(tmp_path_factory.mktemp("other-ca"))


@pytest.fixture(scope="session")
def root_store_ca(wineprefix, devserver_tls_dir):
    """The devserver's CA, added to the current user's ROOT certificate store
    of the wine prefix: (ca, cert, key)."""
    ca, cert, key = tls.ensure_certificates(devserver_tls_dir)
    der = ssl.PEM_cert_to_DER_cert(ca.read_text())
    # The registry form of a stored certificate: its properties, here only
    # the encoded certificate (property 32), under its SHA-1 thumbprint.
    blob = struct.pack("<III", 32, 1, len(der)) + der
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    subprocess.run(["wine", "reg", "add",
                    rf"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates\{thumbprint}",
                    "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"],
                   env=wine_env(wineprefix), capture_output=True, timeout=120, check=True)
    return ca, cert, key


def relays(port):
    payload = os.urandom(50_000)
    got = visit(port, payload)
    assert got in (payload, b""), "a visitor got other bytes than its own"
    return got == payload


@pytest.mark.parametrize("roots", ["windows store", "SSL_CERT_FILE"])
def test_https_targets_are_verified_against_the_trusted_roots(wine, profile, devserver, root_store_ca,
                                                              other_ca, roots):
    store_up = tls_echo(*root_store_ca[1:])  # certificate from the CA in the Windows store
    file_up = tls_echo(*other_ca[1:])        # certificate from the CA of SSL_CERT_FILE
    if roots == "windows store":
        # HTTPS to the control server trusts the store too.
        devserver.write_config(profile, client_name="wine-pc")
        env = {}
        trusted, refused = store_up, file_up
    else:
        devserver.write_config(profile, client_name="wine-pc", plain_http=True)
        env = {"SSL_CERT_FILE": win_path(other_ca[0])}
        trusted, refused = file_up, store_up
    for name, up in (("trusted", trusted), ("refused", refused)):
        devserver.add_tunnel(domain=f"{name}.wine.test", client_name="wine-pc",
                             client_address="https://localhost", client_port=up.port)
    client = Client(wine("connect", background=True, env=env))
    try:
        good = devserver.wait_tunnel_listening("trusted.wine.test", timeout=60)["tunnel_port"]
        bad = devserver.wait_tunnel_listening("refused.wine.test", timeout=60)["tunnel_port"]
        assert relays(good)
        assert not relays(bad)
        assert relays(good)
        for _ in range(100):  # the target notices the aborted handshake on its own time
            if refused.failed_handshakes:
                break
            time.sleep(0.05)
        assert (refused.failed_handshakes, trusted.failed_handshakes) == (1, 0)
    except AssertionError as e:
        raise AssertionError(f"{e}\nferrovel.exe log:\n{client.log()}") from None
    finally:
        client.stop()
        store_up.close()
        file_up.close()
    assert any("certificate verify failed" in line for line in client.lines), client.log()


def test_no_openssl_configuration_file_is_read(wine, profile, devserver, tmp_path):
    # OpenSSL's built-in configuration path is a path of the build machine,
    # which on Windows names a folder on the current drive that any local
    # user may create. The program reads no OpenSSL configuration at all; a
    # file named by OPENSSL_CONF (the same read, pointed elsewhere) shows it.
    # This one allows only RSA signatures: with the control server's EC
    # certificate every HTTPS handshake would fail.
    cnf = tmp_path / "openssl.cnf"
    cnf.write_text("openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                   "[sys]\nSignatureAlgorithms = RSA+SHA256\n")
    devserver.write_config(profile, client_name="wine-pc")
    client = Client(wine("connect", background=True,
                         env={"SSL_CERT_FILE": win_path(devserver.ca_path), "OPENSSL_CONF": win_path(cnf)}))
    try:
        devserver.wait_stream(timeout=60)
    except AssertionError as e:
        raise AssertionError(f"{e}\nferrovel.exe log:\n{client.log()}") from None
    finally:
        client.stop()


# ---- directory tunnels ------------------------------------------------------

def short_names(wineprefix, directory):
    """The 8.3 aliases that the file system gives the entries of directory."""
    out = subprocess.run(["wine", "cmd", "/c", "dir", "/x", "/a", win_path(directory)], env=wine_env(wineprefix),
                         capture_output=True, timeout=60, check=True).stdout.decode("utf-8", "replace")
    return {parts[-1]: parts[-2] for parts in map(str.split, out.splitlines())
            if len(parts) >= 5 and "~" in parts[-2]}


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: site.wine.test\r\n\r\n".encode())
        head, _, body = recv_all(s).partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def test_directory_tunnel_hides_dot_files_under_every_spelling(wine, wineprefix, profile, devserver, tmp_path):
    site = tmp_path / "site"
    (site / ".git").mkdir(parents=True)
    (site / ".git" / "config").write_text("repository secret")
    (site / ".env").write_text("TOKEN=secret")
    (site / "index.html").write_text("<p>hello</p>")
    (site / "notes-for-everyone.txt").write_text("public notes")
    short = short_names(wineprefix, site)
    assert {".git", ".env", "notes-for-everyone.txt"} <= short.keys(), short

    devserver.write_config(profile, client_name="wine-pc", plain_http=True)
    devserver.add_tunnel(domain="site.wine.test", client_name="wine-pc", serve_dir=win_path(site))
    client = Client(wine("connect", background=True))
    try:
        port = devserver.wait_tunnel_listening("site.wine.test", timeout=60)["tunnel_port"]
        assert http_get(port, "/") == (200, b"<p>hello</p>")
        # Short names resolve on this file system...
        assert http_get(port, "/" + short["notes-for-everyone.txt"]) == (200, b"public notes")
        # ...but never to a hidden entry.
        for path in ["/.git/config", "/.env", f"/{short['.git']}/config", f"/{short['.git']}/",
                     f"/{short['.env']}", f"/{short['.env'].lower()}", f"/{short['.env']}."]:
            assert http_get(port, path)[0] == 404, path
        # Device names are no files either.
        for path in ["/NUL", "/con", "/COM1.txt"]:
            assert http_get(port, path)[0] == 404, path
    except AssertionError as e:
        raise AssertionError(f"{e}\nferrovel.exe log:\n{client.log()}") from None
    finally:
        client.stop()

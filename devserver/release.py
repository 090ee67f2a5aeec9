"""Release signing for test updates: an Ed25519 release key and the signature
file that accompanies an executable, made with the openssl command-line tool."""

import base64
import hashlib
import pathlib
import subprocess
import tempfile

OPENSSL = "/usr/bin/openssl"
MAGIC = "ferrovel-update-v1"
EXE_NAME = "ferrovel-windows-amd64.exe"


def generate_release_key(path):
    """Writes an Ed25519 private key (PEM) at path; returns the public key as
    standard base64 of its 32 raw bytes."""
    path = pathlib.Path(path)
    subprocess.run([OPENSSL, "genpkey", "-algorithm", "ed25519", "-out", str(path)],
                   check=True, capture_output=True, timeout=30)
    path.chmod(0o600)
    return public_key_b64(path)


def public_key_b64(key_path):
    der = subprocess.run([OPENSSL, "pkey", "-in", str(key_path), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True, timeout=30).stdout
    return base64.b64encode(der[-32:]).decode()


def payload(name, version, sha256_hex):
    return f"{MAGIC}\nname: {name}\nversion: {version}\nsha256: {sha256_hex}\n"


def sign(key_path, message):
    """The raw 64-byte Ed25519 signature of message (bytes)."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(message)
        f.flush()
        return subprocess.run([OPENSSL, "pkeyutl", "-sign", "-rawin", "-inkey", str(key_path), "-in", f.name],
                              check=True, capture_output=True, timeout=30).stdout


def signature_file(key_path, data, version, name=EXE_NAME, sha256_hex=None):
    """The signature file text for the executable bytes data."""
    digest = sha256_hex if sha256_hex is not None else hashlib.sha256(data).hexdigest()
    text = payload(name, version, digest)
    sig = sign(key_path, text.encode())
    return text + "sig: " + base64.b64encode(sig).decode() + "\n"

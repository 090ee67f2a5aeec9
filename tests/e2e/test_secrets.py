"""Failure paths that hold a secret close to an error text: the check that
every e2e test ends with (conftest.secrets_stay_secret) must find none of
the test's secrets in what the program printed. The check itself is shown
to catch a secret first."""

import base64
import os
import subprocess

import pytest

import conftest
from conftest import BIN, leaked_secrets, secret
from test_connect import Client

KEY_HEAD = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
KEY_TAIL = "\n-----END OPENSSH PRIVATE KEY-----\n"


def test_the_check_finds_a_secret_in_the_output(run):
    r = run("no-such-command-tok-3f9a1c77e2")
    assert b"tok-3f9a1c77e2" in r.stderr
    output = b"\n".join(bytes(c) for c in conftest._captured)
    assert leaked_secrets(output, {"no-such-command-tok-3f9a1c77e2"}) == ["no-such-command-tok-3f9a1c77e2"]


def garbage_key():
    body = base64.b64encode(os.urandom(300)).decode()
    return KEY_HEAD + "\n".join(body[i:i + 70] for i in range(0, len(body), 70)) + KEY_TAIL


def other_key(tmp_path):
    path = tmp_path / "other_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return path.read_text()


@pytest.mark.parametrize("case", ["key the tunnel server refuses", "key that is no key", "key cut short"])
def test_tunnel_key_failures_do_not_show_the_key(home, devserver, tmp_path, case):
    good = None
    if case == "key the tunnel server refuses":
        key = other_key(tmp_path)
    elif case == "key that is no key":
        key = garbage_key()
    else:
        devserver.add_tunnel(domain="probe.example.test", client_name="nobody")
        good = devserver.tunnels()["probe.example.test"]["tunnel_private_key"]
        key = good[: len(good) // 2]
        secret(good)
    devserver.write_config(home)
    devserver.add_tunnel(domain="k.example.test", client_name="test-pc", client_address="127.0.0.1",
                         client_port=9, tunnel_private_key=key)
    c = Client(home, env=devserver.env())
    try:
        assert c.wait_line(lambda l: "k.example.test" in l and "reconnecting" in l, timeout=20), c.stderr()
    finally:
        c.kill()
    for line in key.splitlines():
        if len(line) >= 24 and not line.startswith("-----"):
            secret(line)


def test_refused_token_is_not_shown(home, devserver):
    devserver.write_config(home)
    devserver.script("POST", "/api/clients/", {"status": 401, "body": "bad token"})
    c = Client(home, env=devserver.env())
    assert c.wait() == 1
    assert "authentication failed" in c.stderr()


@pytest.mark.parametrize("text", [
    b'{"serverAddr": "127.0.0.1:1", "token": "tok-9d8c7b6a5f4e3d2c" x}',
    b'{"serverAddr": 5, "token": "tok-9d8c7b6a5f4e3d2c"}',
    b'{"token": "tok-9d8c7b6a5f4e3d2c\n"}',
])
def test_unreadable_configuration_does_not_show_the_token(run, home, text):
    secret("tok-9d8c7b6a5f4e3d2c")
    (home / ".ferrovel").mkdir()
    (home / ".ferrovel" / "client.json").write_bytes(text)
    for cmd in (["list"], ["connect"]):
        r = run(*cmd, timeout=20)
        assert r.returncode != 0 or r.stderr, cmd

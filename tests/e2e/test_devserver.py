"""The control server used by the suite: its replies, scripting and the real
tunnel credentials it hands out."""

import http.client
import json
import socket
import ssl
import subprocess
import time
import urllib.parse

import pytest

AUTH = {"Authorization": "bearer test-token", "X-Client-Version": "1.2.3"}


def call(ds, method, path, form=None, headers=AUTH, tls=True):
    """One request; returns (status, headers, body bytes)."""
    port = ds.server.https_port if tls else ds.server.http_port
    if tls:
        ctx = ssl.create_default_context(cafile=ds.ca_path)
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    hdrs = dict(headers)
    body = None
    if form is not None:
        body = urllib.parse.urlencode(sorted(form.items()))
        hdrs["Content-Type"] = "application/x-www-form-urlencoded"
    conn.request(method, path, body=body, headers=hdrs)
    r = conn.getresponse()
    out = (r.status, dict(r.getheaders()), r.read())
    conn.close()
    return out


class EventStream:
    def __init__(self, ds, client):
        ctx = ssl.create_default_context(cafile=ds.ca_path)
        self.conn = http.client.HTTPSConnection("127.0.0.1", ds.server.https_port, context=ctx, timeout=10)
        self.conn.request("GET", "/api/events?client-name=" + urllib.parse.quote_plus(client), headers=AUTH)
        self.resp = self.conn.getresponse()

    def line(self):
        return self.resp.fp.readline().decode().rstrip("\n")

    def next_event(self):
        for _ in range(50):
            line = self.line()
            if line.startswith("event: ") or line == "":
                if line:
                    return line
        raise AssertionError("no event line")

    def close(self):
        self.resp.close()
        self.conn.close()


def test_tunnel_lifecycle_hands_out_working_credentials_and_announces_changes(devserver, tmp_path):
    ds = devserver
    assert call(ds, "POST", "/api/clients/?client-name=my+pc&client-os=windows")[0] == 200
    events = EventStream(ds, "my pc")
    try:
        assert events.resp.status == 200
        assert events.next_event() == "event: connected"
        online = json.loads(call(ds, "GET", "/api/online-clients")[2])
        assert online == {"my pc": True}

        status, _, body = call(ds, "POST", "/api/tunnels", form={
            "domain": "app.test", "client-name": "my pc", "client-port": "3000", "client-addr": "localhost",
            "tls-termination": "server", "local-upstream": "no_server", "allow-external-tcp": "on"})
        assert status == 200, body
        created = json.loads(body)
        assert created["domain"] == "app.test" and created["cert_ready"] == "false"
        assert events.next_event() == "event: tunnel-update"

        status, headers, body = call(ds, "GET", "/api/tunnels?client-name=my+pc")
        tunnels = json.loads(body)
        rec = tunnels["app.test"]
        assert created["tcp_endpoint"] == f"127.0.0.1:{rec['tunnel_port']}"
        assert (rec["client_address"], rec["client_port"], rec["allow_external_tcp"]) == ("localhost", 3000, True)
        assert call(ds, "GET", "/api/tunnels?client-name=my+pc")[1]["ETag"] == headers["ETag"]
        assert call(ds, "GET", "/api/tunnels?client-name=other")[2] == b"{}\n"

        # The published server key is the sshd's, and the record's key opens its port there.
        key_line = call(ds, "GET", "/api/server-key", headers={})[2].decode().strip()
        kh = tmp_path / "known_hosts"
        kh.write_text(f"[{rec['server_address']}]:{rec['server_port']} {key_line}\n")
        kf = tmp_path / "tunnel.key"
        kf.write_text(rec["tunnel_private_key"])
        kf.chmod(0o600)
        ssh = subprocess.Popen(
            ["ssh", "-N", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", f"UserKnownHostsFile={kh}",
             "-o", "ExitOnForwardFailure=yes", "-i", str(kf), "-p", str(rec["server_port"]),
             "-R", f"0.0.0.0:{rec['tunnel_port']}:127.0.0.1:9", f"{rec['username']}@{rec['server_address']}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            with pytest.raises(subprocess.TimeoutExpired):
                ssh.wait(1.5)
        finally:
            ssh.kill()
            ssh.wait()
            ssh.stderr.close()

        status, _, body = call(ds, "DELETE", "/api/tunnels?domain=app.test")
        assert (status, json.loads(body)["domain"]) == (200, "app.test")
        assert events.next_event() == "event: tunnel-update"
        status, _, body = call(ds, "DELETE", "/api/tunnels?domain=app.test")
        assert (status, body) == (404, b"tunnel not found: app.test\n")

        ds.remove_client("my pc")
        assert events.next_event() == "event: disconnect"
    finally:
        events.close()
    assert call(ds, "GET", "/api/events?client-name=my+pc")[0] == 403


def test_client_goes_offline_when_its_stream_closes(devserver):
    ds = devserver
    ds.register("pc")
    events = EventStream(ds, "pc")
    ds.wait_stream("pc")
    assert json.loads(call(ds, "GET", "/api/online-clients")[2]) == {"pc": True}
    events.close()
    deadline = time.monotonic() + 5
    while json.loads(call(ds, "GET", "/api/online-clients")[2]) != {"pc": False}:
        assert time.monotonic() < deadline, "client still online after closing its stream"
        time.sleep(0.05)


def test_scripted_replies_come_in_order_then_normal_handling_resumes(devserver):
    ds = devserver
    ds.script("POST", "/api/clients/", {"status": 503, "body": "busy"}, {"status": 429, "times": 2})
    path = "/api/clients/?client-name=a%26b&client-os=windows"
    got = [call(ds, "POST", path, tls=False)[:3:2] for _ in range(4)]
    assert got == [(503, b"busy"), (429, b""), (429, b""), (200, b'{"client_name": "a&b", "status": "registered"}\n')]
    reqs = ds.requests("POST", "/api/clients/")
    assert len(reqs) == 4
    assert reqs[0]["raw_query"] == "client-name=a%26b&client-os=windows"
    assert reqs[0]["query"]["client-name"] == ["a&b"]
    assert ds.header(reqs[0], "Authorization") == "bearer test-token"

    # A delayed pass-through still answers normally.
    ds.script("GET", "/api/online-clients", {"delay": 0.3, "pass": True})
    t0 = time.monotonic()
    assert json.loads(call(ds, "GET", "/api/online-clients")[2]) == {"a&b": False}
    assert time.monotonic() - t0 >= 0.3


def test_wrong_token_is_refused_and_public_endpoints_need_none(devserver):
    ds = devserver
    bad = {"Authorization": "bearer nope"}
    for path in ["/api/tunnels?client-name=x", "/api/online-clients"]:
        assert call(ds, "GET", path, headers=bad)[0] == 401
    assert call(ds, "POST", "/api/clients/?client-name=x&client-os=windows", headers={})[0] == 401
    assert call(ds, "GET", "/api/server-key", headers={})[0] == 200
    assert call(ds, "GET", "/api/version-check?os=windows&arch=amd64", headers={})[0] == 200


def test_rename_moves_the_clients_tunnels(devserver):
    ds = devserver
    ds.register("old")
    ds.add_tunnel(domain="a.test", client_name="old", provision=False)
    status, _, _ = call(ds, "PUT", "/api/clients/", form={"old-name": "old", "new-name": "new"})
    assert status == 200
    assert json.loads(call(ds, "GET", "/api/tunnels?client-name=old")[2]) == {}
    assert list(json.loads(call(ds, "GET", "/api/tunnels?client-name=new")[2])) == ["a.test"]
    assert call(ds, "PUT", "/api/clients/", form={"old-name": "ghost", "new-name": "x"})[0] == 404


@pytest.mark.parametrize("running,info,available,required", [
    ("1.2.3", {"latest_version": "1.2.4"}, True, False),
    ("1.2.3", {"latest_version": "1.2.3"}, False, False),
    ("1.2.3", {"latest_version": "1.3.0", "minimum_version": "1.3.0"}, True, True),
    ("1.3.0-beta.1", {"latest_version": "1.3.0"}, True, False),
    ("v1.2.3", {"latest_version": "1.2.4"}, True, False),
])
def test_version_check_compares_with_the_track(devserver, running, info, available, required):
    ds = devserver
    ds.set_version("beta", **info)
    _, _, body = call(ds, "GET", "/api/version-check?os=windows&arch=amd64&track=beta",
                      headers={"X-Client-Version": running})
    r = json.loads(body)
    # A release tag's "v" is not part of the version number the server reports.
    assert (r["current_version"], r["latest_version"]) == (running.removeprefix("v"), info["latest_version"])
    assert (r["update_available"], r["update_required"]) == (available, required)


def test_release_files_are_served_with_a_verifiable_signature(devserver, tmp_path):
    import base64
    import hashlib
    from devserver import release
    ds = devserver
    key = tmp_path / "release.pem"
    pub = release.generate_release_key(key)
    assert len(base64.b64decode(pub)) == 32
    data = b"MZ\x00new executable"
    ds.release(data, "1.2.4", key)
    assert call(ds, "GET", "/client/ferrovel-windows-amd64.exe", headers={})[2] == data
    sig = call(ds, "GET", "/client/ferrovel-windows-amd64.exe.sig", headers={})[2].decode()
    head, _, b64 = sig.rpartition("sig: ")
    assert head == ("ferrovel-update-v1\nname: ferrovel-windows-amd64.exe\nversion: 1.2.4\n"
                    f"sha256: {hashlib.sha256(data).hexdigest()}\n")
    # openssl verifies the signature under the published key
    msg = tmp_path / "msg"
    msg.write_bytes(head.encode())
    sigf = tmp_path / "sig"
    sigf.write_bytes(base64.b64decode(b64))
    pubpem = tmp_path / "pub.pem"
    subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-out", str(pubpem)], check=True)
    v = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(pubpem), "-rawin",
                        "-in", str(msg), "-sigfile", str(sigf)], capture_output=True)
    assert v.returncode == 0, v.stdout + v.stderr


def test_generated_download_has_exact_size_and_signed_digest(devserver, tmp_path):
    import hashlib
    from devserver import release
    ds = devserver
    key = tmp_path / "release.pem"
    release.generate_release_key(key)
    r = ds.release(None, "2.0.0", key, size=3 * (1 << 20) + 7, fill="Z")
    _, headers, body = call(ds, "GET", "/client/ferrovel-windows-amd64.exe", headers={})
    assert len(body) == 3 * (1 << 20) + 7 and set(body) == {ord("Z")}
    assert f"sha256: {hashlib.sha256(body).hexdigest()}\n" in r["signature"]

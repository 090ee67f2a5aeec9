"""The private tunnel server: per-tunnel keys may only listen on their own port,
forwarded connections reach the target, and freeze/restart behave."""

import socket
import subprocess
import time

import pytest


def ssh_forward(sshd, tmp_path, key, bind, port, target_port=9, host_key=None):
    """Starts `ssh -N -R` with the tunnel key, trusting host_key (default: the
    sshd's current one); returns the process."""
    kf = tmp_path / f"{key.name}.key"
    kf.write_text(key.private_key)
    kf.chmod(0o600)
    kh = tmp_path / "known_hosts"
    kh.write_text(f"[127.0.0.1]:{sshd.port} {host_key or sshd.host_public_key}\n")
    return subprocess.Popen(
        ["ssh", "-N", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
         "-o", f"UserKnownHostsFile={kh}", "-o", "ExitOnForwardFailure=yes",
         "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2",
         "-i", str(kf), "-p", str(sshd.port), "-R", f"{bind}:{port}:127.0.0.1:{target_port}",
         f"{sshd.username}@127.0.0.1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def outcome(proc, wait=2.0):
    """"refused" when ssh exited on a failed forward, "up" when still running."""
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        return "up"
    err = proc.stderr.read().decode()
    assert "remote port forwarding failed" in err, err
    return "refused"


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    proc.stderr.close()


@pytest.mark.parametrize("which_key,bind,which_port,expected", [
    ("a", "127.0.0.1", "a", "up"),
    ("a", "127.0.0.1", "b", "refused"),     # another tunnel's port
    ("a", "0.0.0.0", "a", "refused"),       # loopback-only tunnel asking for all interfaces
    ("a", "127.0.0.1", "free", "refused"),  # a port no tunnel owns
    ("b", "0.0.0.0", "b", "up"),            # external tunnel
    ("b", "127.0.0.1", "b", "up"),
])
def test_tunnel_key_listens_only_on_its_own_port(sshd, tmp_path, which_key, bind, which_port, expected):
    keys = {"a": sshd.add_tunnel_key(), "b": sshd.add_tunnel_key(allow_external=True)}
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]
    port = free if which_port == "free" else keys[which_port].port
    p = ssh_forward(sshd, tmp_path, keys[which_key], bind, port)
    try:
        assert outcome(p) == expected
    finally:
        stop(p)


def echo_server():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    return srv


def connect_through(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def test_forwarded_connection_reaches_target_and_survives_restart(sshd, tmp_path):
    key = sshd.add_tunnel_key()
    target = echo_server()
    p = ssh_forward(sshd, tmp_path, key, "127.0.0.1", key.port, target.getsockname()[1])
    try:
        assert sshd.wait_listening(key.port)
        c = connect_through(key.port)
        t, _ = target.accept()
        c.sendall(b"ping")
        assert t.recv(4) == b"ping"
        c.close(); t.close()

        old_port = sshd.port
        sshd.restart()
        assert sshd.port == old_port
        p.wait(10)  # the session died with the server
        assert sshd.wait_listening(key.port, listening=False)
    finally:
        stop(p)
        target.close()


def test_frozen_server_stops_answering_until_resumed(sshd, tmp_path):
    key = sshd.add_tunnel_key()
    p = ssh_forward(sshd, tmp_path, key, "127.0.0.1", key.port)
    try:
        assert outcome(p, 1.0) == "up"
        sshd.freeze()
        # keep-alives go unanswered: the client gives up after about 3 seconds
        p.wait(15)
        sshd.resume()
        q = ssh_forward(sshd, tmp_path, key, "127.0.0.1", key.port)
        try:
            assert outcome(q, 1.0) == "up"
        finally:
            stop(q)
    finally:
        stop(p)


def test_rotated_host_key_is_presented_after_regeneration(sshd, tmp_path):
    key = sshd.add_tunnel_key()
    old = sshd.host_public_key
    sshd.regenerate_host_keys()
    assert sshd.host_public_key != old
    p = ssh_forward(sshd, tmp_path, key, "127.0.0.1", key.port, host_key=old)
    try:
        p.wait(10)
        assert "Host key verification failed" in p.stderr.read().decode()
    finally:
        stop(p)
    q = ssh_forward(sshd, tmp_path, key, "127.0.0.1", key.port)
    try:
        assert outcome(q, 1.0) == "up"
    finally:
        stop(q)

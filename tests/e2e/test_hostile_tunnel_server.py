"""A tunnel server that breaks the SSH protocol on purpose (paramiko),
driven through ferrovel_tunnel_driver: data sent past the channel window and
forwarded channels for listeners the client never asked for."""

import hashlib
import os
import subprocess
import threading
import time

import paramiko
import pytest

from fixtures.hostile_sshd import HostileSshd
from fixtures.upstream import Upstream, recv_all
from test_tunnel_session import Driver


@pytest.fixture
def hostile(tmp_path):
    server = HostileSshd(tmp_path)
    yield server
    server.close()


@pytest.fixture
def client_key(tmp_path):
    path = tmp_path / "tunnel_key"
    subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return path.read_text()


@pytest.fixture
def start_driver(tmp_path):
    started = []

    def _start(server, key, client_port, tunnel_port=7000, **extra):
        tunnel = {
            "domain": "hostile.example.test",
            "server_address": "127.0.0.1",
            "server_port": server.port,
            "username": "tunnel",
            "tunnel_port": tunnel_port,
            "tunnel_private_key": key,
            "client_address": "127.0.0.1",
            "client_port": client_port,
            "allow_external_tcp": False,
            "tls_termination": "server",
            **extra,
        }
        d = Driver(tmp_path, tunnel, "--server-key", server.host_public_key, "--retry-ms", "60000")
        started.append(d)
        return d

    yield _start
    for d in started:
        d.stop()


def numbered_blocks(count, size=65536):
    """count blocks of size bytes, each one telling its own number, so that a
    gap or a splice in the stream shows."""
    out = bytearray()
    for i in range(count):
        head = f"block {i:08d} ".encode()
        out += head + hashlib.sha256(head).digest() * ((size - len(head)) // 32) + b"\n" * ((size - len(head)) % 32)
    return bytes(out)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class HeldUpstream:
    """A target that accepts, reads nothing until released, then reads all
    until the end of the stream."""

    def __init__(self, pause=0.0):
        self.pause = pause  # between reads once released
        self.release = threading.Event()
        self.connected = threading.Event()
        self.done = threading.Event()
        self.received = bytearray()
        self.up = Upstream(self._serve)
        self.port = self.up.port

    def _serve(self, c):
        self.connected.set()
        self.release.wait(120)
        c.settimeout(60)
        try:
            while True:
                d = c.recv(65536 if self.pause else 1 << 20)
                if not d:
                    break
                self.received += d
                time.sleep(self.pause)
        except OSError:
            pass
        self.done.set()

    def close(self):
        self.release.set()
        self.up.close()


def test_data_past_the_window_ends_the_session_and_is_never_spliced(hostile, client_key, start_driver):
    target = HeldUpstream()
    try:
        d = start_driver(hostile, client_key, target.port)
        addr, port = hostile.wait_forward()
        chan = hostile.open_forwarded(addr, port)
        assert target.connected.wait(15)
        # Far more than any window the client grants, towards a target that
        # reads nothing for now.
        data = numbered_blocks(1024)  # 64 MiB
        try:
            hostile.send_raw(chan, data)
        except (EOFError, OSError, paramiko.SSHException):
            pass  # the client closed the connection while we were sending
        d.wait_for("tunnel hostile.example.test: the tunnel server sent channel data past the window", timeout=60)
        d.wait_for("session ended: SSH connection lost for hostile.example.test", timeout=30)
        target.release.set()
        assert target.done.wait(60), "the target's connection was never ended"
        got = bytes(target.received)
        # A clean prefix (what the window allowed, and what the target's
        # socket buffers took in), never a splice, and not the whole stream.
        assert len(got) < len(data)
        assert got == data[: len(got)]
        # The client held no more than a few MiB beyond its own size for it.
        assert peak_rss_kib(d.proc.pid) < 96 * 1024
    finally:
        target.close()


def test_a_slow_target_behind_a_server_that_keeps_to_the_window_gets_everything(hostile, client_key, start_driver):
    # The server closes the channel right after the last byte, while the
    # target, reading slowly, still has much of it to take: none of it may be
    # lost.
    target = HeldUpstream(pause=0.002)
    try:
        d = start_driver(hostile, client_key, target.port)
        addr, port = hostile.wait_forward()
        chan = hostile.open_forwarded(addr, port)
        assert target.connected.wait(15)
        data = numbered_blocks(256)  # 16 MiB, within the window: paramiko waits for it

        def send():
            chan.sendall(data)
            chan.shutdown_write()
            chan.close()

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        time.sleep(2)  # the client's buffers fill while the target reads nothing
        target.release.set()
        sender.join(120)
        assert target.done.wait(120)
        assert bytes(target.received) == data
        assert d.count("past the window") == 0
        assert d.count("session ended") == 0
    finally:
        target.close()


def test_forwarded_channels_only_for_the_listener_that_was_asked_for(hostile, client_key, start_driver):
    accepted = []

    def answer(c):
        accepted.append(c.getpeername())
        c.sendall(b"target says hello\n")
        # Open until the visitor's side ends: a channel that the client
        # confirms and closes at once can be gone before paramiko's
        # open_channel looks it up ("Unable to open channel").
        c.settimeout(15)
        try:
            c.recv(1)
        except OSError:
            pass

    up = Upstream(answer)
    try:
        d = start_driver(hostile, client_key, up.port, tunnel_port=7000)
        assert hostile.wait_forward() == ("127.0.0.1", 7000)
        refused = [
            ("127.0.0.1", 7001),   # another port
            ("0.0.0.0", 22),       # another listener altogether
            ("10.0.0.1", 7000),    # the right port on another address
            ("0.0.0.0", 7000),     # the address the client did not ask for
            ("localhost", 7000),   # another spelling is another listener
        ]
        for address, port in refused:
            with pytest.raises(paramiko.ChannelException):
                hostile.open_forwarded(address, port)
            d.wait_for(f'tunnel hostile.example.test: refused a forwarded connection for "{address}" port {port}')
        assert up.accepted == 0
        # The listener that was asked for still works, on the same session.
        chan = hostile.open_forwarded("127.0.0.1", 7000)
        chan.settimeout(15)
        got = b""
        while not got.endswith(b"\n"):
            piece = chan.recv(100)
            if not piece:
                break
            got += piece
        assert got == b"target says hello\n"
        chan.close()
        assert d.count("session ended") == 0
    finally:
        up.close()


def recv_line(chan):
    """Reads up to a newline or the end of the stream (socket or channel)."""
    got = b""
    while not got.endswith(b"\n"):
        piece = chan.recv(100)
        if not piece:
            break
        got += piece
    return got


def echo_line(c):
    line = recv_line(c)
    if line.endswith(b"\n"):
        c.sendall(line)


@pytest.mark.parametrize("max_packet", [0, 10])
def test_a_channel_with_no_room_for_data_is_ended_and_the_session_lives_on(hostile, client_key, start_driver,
                                                                           max_packet):
    """A maximum packet size with no room for a byte of data (a packet's
    header alone takes 9): the channel is refused at once (0) or writing to
    it fails (10), never spinning for ever, sending packets the server said
    it cannot take or leaving the open unanswered; other channels of the
    session go on working."""
    up = Upstream(echo_line)
    try:
        d = start_driver(hostile, client_key, up.port)
        addr, port = hostile.wait_forward()
        if max_packet == 0:
            with pytest.raises(paramiko.ChannelException):
                hostile.open_forwarded(addr, port, max_packet_size=max_packet)
        else:
            bad = hostile.open_forwarded(addr, port, max_packet_size=max_packet)
            bad.settimeout(15)
            bad.sendall(b"hello target\n")
            assert recv_line(bad) == b""
        chan = hostile.open_forwarded(addr, port)
        chan.settimeout(15)
        chan.sendall(b"hello again\n")
        assert recv_line(chan) == b"hello again\n"
        assert d.count("session ended") == 0
    finally:
        up.close()

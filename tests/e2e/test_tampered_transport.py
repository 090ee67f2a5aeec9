"""A tunnel session whose SSH connection is tampered with on the way: one bit
of the server's stream is flipped in flight. Whatever cipher the server
picks, the client must notice (the packet fails its authentication) and drop
the session; not one altered byte may reach the local target."""

import hashlib
import socket
import threading
import pytest

from devserver.sshd import Sshd
from fixtures.upstream import Upstream, wait_listening
from test_tunnel_session import driver, published, tunnel_for  # noqa: F401 (driver is a fixture)

FLIP_AT = 300_000  # a byte of the server's stream well past the key exchange


class BitFlipper:
    """A TCP forwarder on loopback in front of sshd that flips the lowest bit
    of the byte at offset `at` of what the server sends."""

    def __init__(self, target_port, at):
        self.target_port, self.at = target_port, at
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.flipped = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        self.sock.close()  # one connection only: a reconnect finds nothing
        s = socket.create_connection(("127.0.0.1", self.target_port))
        threading.Thread(target=self._pump, args=(c, s, False), daemon=True).start()
        threading.Thread(target=self._pump, args=(s, c, True), daemon=True).start()

    def _pump(self, src, dst, tamper):
        seen = 0
        try:
            while True:
                d = src.recv(65536)
                if not d:
                    break
                if tamper and seen <= self.at < seen + len(d):
                    b = bytearray(d)
                    b[self.at - seen] ^= 1
                    d = bytes(b)
                    self.flipped.set()
                seen += len(d)
                dst.sendall(d)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("ciphers, macs", [
    ("aes128-gcm@openssh.com", None),
    ("aes256-gcm@openssh.com", None),
    ("chacha20-poly1305@openssh.com", None),
    ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    ("aes256-ctr", "hmac-sha2-512"),
])
def test_a_flipped_bit_drops_the_session_and_reaches_no_target(tmp_path, driver, ciphers, macs):
    extra = [f"Ciphers {ciphers}"] + ([f"MACs {macs}"] if macs else [])
    sshd = Sshd(state_dir=tmp_path / "sshd", extra_config=extra)
    sshd.start()
    received = bytearray()
    done = threading.Event()

    def target(c):
        # Connections that carry nothing are the listening probe's.
        got = False
        c.settimeout(20)
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                received.extend(d)
                got = True
        except OSError:
            pass
        if got:
            done.set()

    try:
        u = Upstream(target)
        flipper = BitFlipper(sshd.port, FLIP_AT)
        key = sshd.add_tunnel_key()
        driver(tunnel_for(sshd, key, u.port, server_port=flipper.port), *published(sshd))
        wait_listening(key.port)
        sent = hashlib.sha256(b"tamper").digest() * (1 << 15)  # 1 MiB, past the flip point
        v = socket.create_connection(("127.0.0.1", key.port), timeout=5)
        try:
            v.sendall(sent)
            v.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the session may drop while the visitor is still sending
        assert flipper.flipped.wait(15), "the stream never reached the flip point"
        # Usually the packet fails its check and the session ends at once; a
        # flip in a length field may instead leave the client waiting for a
        # packet that never comes (the keep-alive ends that later). Either
        # way nothing altered may have been delivered.
        done.wait(20)
        v.close()
        assert bytes(received) == sent[: len(received)], "altered bytes reached the target"
        assert len(received) < len(sent), "the session carried on past a tampered packet"
        flipper.close()
        u.close()
    finally:
        sshd.close()

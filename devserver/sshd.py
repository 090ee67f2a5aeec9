"""A private OpenSSH server on the loopback interface, acting as a tunnel server.

`Sshd` runs /usr/sbin/sshd in the foreground with its own configuration, host
keys and authorized_keys file in a state directory. Every tunnel gets its own
Ed25519 key pair whose authorized_keys entry only permits a remote listener on
that tunnel's port, so one tunnel's key can never open another tunnel's port.

Only processes this object started are ever signalled, always by pid.
"""

import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"


def free_port(host="127.0.0.1"):
    """A port that was free on host a moment ago (the system's choice)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def current_user():
    return pwd.getpwuid(os.getuid()).pw_name


def generate_key(path, key_type="ed25519", comment=""):
    """Writes an unencrypted key pair at path and path.pub (OpenSSH format);
    returns (private key text, public key line)."""
    path = pathlib.Path(path)
    for p in (path, path.with_name(path.name + ".pub")):
        if p.exists():
            p.unlink()
    args = [SSH_KEYGEN, "-q", "-t", key_type, "-N", "", "-C", comment, "-f", str(path)]
    if key_type == "rsa":
        args[4:4] = ["-b", "2048"]
    subprocess.run(args, check=True, capture_output=True, timeout=60)
    private = path.read_text()
    public = path.with_name(path.name + ".pub").read_text().strip()
    return private, public


class TunnelKey:
    """One tunnel's credentials on the sshd."""

    def __init__(self, name, port, private_key, public_key, allow_external):
        self.name = name
        self.port = port
        self.private_key = private_key
        self.public_key = public_key
        self.allow_external = allow_external

    def authorized_line(self):
        listens = [f'permitlisten="127.0.0.1:{self.port}"']
        if self.allow_external:
            listens.append(f'permitlisten="0.0.0.0:{self.port}"')
        opts = ",".join(["restrict", "port-forwarding", 'command="/bin/false"', *listens])
        return f"{opts} {self.public_key}"


class Sshd:
    """A private sshd. Use start()/stop() or as a context manager.

    host_key_types: the host key types to generate, the first one being the
    key that `host_public_key` reports (e.g. ("ed25519",) or ("rsa", "ed25519")).
    gateway_ports: "no" keeps every remote listener on loopback even when the
    client asks for 0.0.0.0; "clientspecified" honours the asked address.
    """

    def __init__(self, state_dir=None, host_key_types=("ed25519",), gateway_ports="no",
                 log_level="VERBOSE", extra_config=()):
        self._own_dir = state_dir is None
        self.dir = pathlib.Path(state_dir or tempfile.mkdtemp(prefix="ferrovel-sshd-"))
        self.dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.host_key_types = tuple(host_key_types)
        self.gateway_ports = gateway_ports
        self.log_level = log_level
        self.extra_config = list(extra_config)
        self.address = "127.0.0.1"
        self.port = None
        self.username = current_user()
        self.proc = None
        self.log = []  # sshd's stderr lines, in order
        self._log_cond = threading.Condition()
        self._keys = {}
        self._lock = threading.RLock()
        self._frozen = []
        self._counter = 0
        self._host_keys = []
        self.authorized_keys = self.dir / "authorized_keys"
        self.authorized_keys.write_text("")
        os.chmod(self.authorized_keys, 0o600)
        for t in self.host_key_types:
            p = self.dir / f"ssh_host_{t}_key"
            _, pub = generate_key(p, t, comment="")
            self._host_keys.append((p, pub))

    # ---- host key -------------------------------------------------------

    @property
    def host_public_key(self):
        """The host public key line ("ssh-ed25519 AAAA..."), without comment."""
        return " ".join(self._host_keys[0][1].split()[:2])

    def host_public_keys(self):
        return [" ".join(pub.split()[:2]) for _, pub in self._host_keys]

    def known_hosts_line(self, host=None):
        host = host or (self.address if self.port == 22 else f"[{self.address}]:{self.port}")
        return f"{host} {self.host_public_key}"

    def regenerate_host_keys(self):
        """New host keys (a rotated server identity); a running sshd is
        restarted on the same port to present them."""
        with self._lock:
            self._host_keys = []
            for t in self.host_key_types:
                p = self.dir / f"ssh_host_{t}_key"
                _, pub = generate_key(p, t, comment="")
                self._host_keys.append((p, pub))
            if self.proc is not None:
                self.restart()

    # ---- listeners ------------------------------------------------------

    @staticmethod
    def listening_ports():
        """TCP ports in LISTEN state on this machine (from /proc/net)."""
        ports = set()
        for name in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(name) as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        if fields[3] == "0A":
                            ports.add(int(fields[1].rsplit(":", 1)[1], 16))
            except OSError:
                pass
        return ports

    def wait_listening(self, port, timeout=10, listening=True):
        """Waits until a remote listener on port is open (or, with
        listening=False, closed), without connecting to it; returns whether
        that happened in time."""
        deadline = time.monotonic() + timeout
        while True:
            if (port in self.listening_ports()) == listening:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)

    # ---- tunnel keys ----------------------------------------------------

    def add_tunnel_key(self, port=None, allow_external=False, name=None):
        """Generates a key pair allowed to listen on port only (a free port when
        None); returns the TunnelKey."""
        with self._lock:
            self._counter += 1
            name = name or f"tunnel{self._counter}"
            port = port or free_port()
            path = self.dir / "keys" / name
            path.parent.mkdir(exist_ok=True)
            private, public = generate_key(path, "ed25519", comment=name)
            key = TunnelKey(name, port, private, " ".join(public.split()[:2]), allow_external)
            self._keys[name] = key
            self._write_authorized_keys()
            return key

    def update_tunnel_key(self, name, port=None, allow_external=None):
        """Moves a tunnel key to another port and/or changes whether it may
        listen on all interfaces."""
        with self._lock:
            key = self._keys[name]
            if port is not None:
                key.port = int(port)
            if allow_external is not None:
                key.allow_external = bool(allow_external)
            self._write_authorized_keys()
            return key

    def remove_tunnel_key(self, name):
        with self._lock:
            self._keys.pop(name, None)
            self._write_authorized_keys()

    def tunnel_keys(self):
        with self._lock:
            return list(self._keys.values())

    def _write_authorized_keys(self):
        text = "".join(k.authorized_line() + "\n" for k in self._keys.values())
        tmp = self.authorized_keys.with_suffix(".tmp")
        tmp.write_text(text)
        os.chmod(tmp, 0o600)
        os.replace(tmp, self.authorized_keys)

    # ---- process --------------------------------------------------------

    def _config_text(self):
        lines = [
            f"ListenAddress {self.address}:{self.port}",
            *(f"HostKey {p}" for p, _ in self._host_keys),
            "PidFile none",
            "StrictModes no",
            "UsePAM no",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes",
            "PermitRootLogin prohibit-password",
            f"AuthorizedKeysFile {self.authorized_keys}",
            "AllowTcpForwarding remote",
            "AllowAgentForwarding no",
            "X11Forwarding no",
            "PermitTunnel no",
            "PermitTTY no",
            f"GatewayPorts {self.gateway_ports}",
            "PermitListen any",
            "ClientAliveInterval 0",
            "MaxStartups 100:30:200",
            "MaxSessions 100",
            f"LogLevel {self.log_level}",
            *self.extra_config,
        ]
        return "\n".join(lines) + "\n"

    def start(self, timeout=15):
        """Starts sshd (on the same port as before, after a stop); returns self."""
        with self._lock:
            if self.proc is not None:
                return self
            if os.getuid() == 0:
                os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
            keep_port = self.port is not None
            for _ in range(1 if keep_port else 5):
                if not keep_port:
                    self.port = free_port(self.address)
                cfg = self.dir / "sshd_config"
                cfg.write_text(self._config_text())
                subprocess.run([SSHD, "-t", "-f", str(cfg)], check=True, capture_output=True, timeout=30)
                if self._launch(cfg, timeout):
                    return self
            raise RuntimeError("sshd did not start:\n" + "\n".join(self.log[-20:]))

    def _launch(self, cfg, timeout):
        proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(cfg)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        mark = len(self.log)
        threading.Thread(target=self._reader, args=(proc,), daemon=True).start()
        deadline = time.monotonic() + timeout
        with self._log_cond:
            while True:
                if any("Server listening on" in line for line in self.log[mark:]):
                    self.proc = proc
                    return True
                if proc.poll() is not None or time.monotonic() > deadline:
                    break
                self._log_cond.wait(0.1)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        return False

    def _reader(self, proc):
        for raw in proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._log_cond:
                self.log.append(line)
                self._log_cond.notify_all()
        proc.stderr.close()

    def wait_for_log(self, text, timeout=10, start=0):
        """Waits until a log line from index start on contains text; returns it or None."""
        deadline = time.monotonic() + timeout
        with self._log_cond:
            while True:
                for line in self.log[start:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._log_cond.wait(min(left, 0.2))

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def descendants(self):
        """Pids of the processes below our sshd (its per-connection children)."""
        if not self.proc:
            return []
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read().decode("ascii", "replace")
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        out, todo = [], [self.proc.pid]
        while todo:
            for c in children.get(todo.pop(), []):
                out.append(c)
                todo.append(c)
        return out

    def _signal(self, pids, sig):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def drop_connections(self):
        """Ends every open SSH connection (the per-connection processes) and
        keeps the listener running."""
        with self._lock:
            self._signal(self.descendants(), signal.SIGKILL)

    def freeze(self):
        """Stops sshd and its connections with SIGSTOP: connections stay open
        at the TCP level but nothing answers, and new ones are never served."""
        with self._lock:
            if not self.proc:
                return
            pids = [self.proc.pid] + self.descendants()
            self._signal(pids, signal.SIGSTOP)
            self._frozen = pids

    def resume(self):
        with self._lock:
            self._signal(self._frozen, signal.SIGCONT)
            self._frozen = []

    def stop(self):
        """Ends sshd and all its connections; the port is kept for a later start()."""
        with self._lock:
            if not self.proc:
                return
            pids = self.descendants()
            self._signal(self._frozen, signal.SIGCONT)
            self._frozen = []
            self._signal([self.proc.pid] + pids, signal.SIGKILL)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
            self.proc = None

    def restart(self, timeout=15):
        with self._lock:
            self.stop()
            # The old listener's port may linger briefly; retry for a moment.
            deadline = time.monotonic() + timeout
            while True:
                try:
                    return self.start(timeout=timeout)
                except RuntimeError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)

    def close(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

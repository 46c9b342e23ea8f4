"""What the network-isolated suites stand on: the loopback interface of their own namespace and
listeners that record whatever reaches it."""

import fcntl
import os
import select
import socket
import struct
import subprocess
import threading

from harness.fixtures import write
from harness.program import RUN
from harness.webdriver import wait_until


# A check that nothing arrives has no state to wait for: once the page's attempts have settled, the
# listener is heard for this long (and the check fails as soon as anything arrives).
QUIET_SECONDS = 1.5


class Listener:
    """Services on the loopback addresses that record whatever reaches them: TCP on ports 80 and
    443 and the resolver's port 53 (UDP), on 127.0.0.1 and ::1."""

    def __init__(self):
        self.heard = []
        self.lock = threading.Lock()
        self.arrived = threading.Event()
        self.sockets = []
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            for port in (80, 443):
                s = socket.socket(family, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, port))
                s.listen(16)
                self.sockets.append(s)
            u = socket.socket(family, socket.SOCK_DGRAM)
            u.bind((host, 53))
            self.sockets.append(u)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            readable, _, _ = select.select(self.sockets, [], [], 0.5)
            for s in readable:
                if s.type == socket.SOCK_STREAM:
                    conn, _ = s.accept()
                    conn.settimeout(0.5)
                    try:
                        data = conn.recv(200)
                    except OSError:
                        data = b""
                    conn.close()
                    self._record(f"tcp {s.getsockname()[1]}: {data[:100]!r}")
                else:
                    data, _ = s.recvfrom(2048)
                    self._record(f"udp {s.getsockname()[1]}: {data[12:80]!r}")

    def _record(self, text):
        with self.lock:
            self.heard.append(text)
            self.arrived.set()

    def take(self):
        """What was heard since the last take."""
        with self.lock:
            out, self.heard = self.heard, []
            self.arrived.clear()
        return out

    def quiet(self):
        """What arrives within QUIET_SECONDS, or at once when something came already."""
        self.arrived.wait(QUIET_SECONDS)
        return self.take()

    def self_test(self):
        """Reaches each kind of service once, so that an empty record means nothing came."""
        with socket.create_connection(("127.0.0.1", 80), timeout=5) as c:
            c.sendall(b"self test")
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u:
            u.sendto(b"\0" * 12 + b"self test", ("::1", 53))
        wait_until("the listener's self test", lambda: len(self.heard) == 2, 10)
        self.take()


def isolate_network(home):
    """Inside the namespaces of rerun_isolated: brings the loopback interface up (the only one
    there is), points the resolver at it and starts the listener that records what arrives."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))
    resolv = os.path.join(home, "resolv.conf")
    write(resolv, "nameserver 127.0.0.1\n")
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    RUN["listener"] = Listener()
    RUN["listener"].self_test()

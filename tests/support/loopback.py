"""Loopback ports for test peers: a free one, and waiting until a peer listens.

Shared by the end-to-end runner (tests/e2e/) and the lookup benchmark (bench/); the
installed sample service, sample/logservice.py, keeps its own few lines and needs nothing here.
"""

import random
import signal
import socket
import subprocess
import time


def free_port():
    """A loopback port on which nothing listens now (the kernel's choice: a later bind of
    port 0 elsewhere may take it)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_fixed_port():
    """A free loopback port for a peer that is told its port in a configuration file.
    Taken below the usual ephemeral range, so that no listener that binds port 0 can take
    it between this check and the peer's start."""
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(20000, 32000)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port between 20000 and 32000")


def wait_listening(port, process, seconds=10):
    """True once something accepts on 127.0.0.1:port; False if process ended first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

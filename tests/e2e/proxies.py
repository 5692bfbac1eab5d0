"""The proxies of the cases: tests/support/proxy.py (scripted) and tinyproxy."""

import os
import re
import subprocess

import proxy as scripted_proxy  # tests/support/proxy.py
from loopback import free_fixed_port, stop_process, wait_listening
from servers import installed


class ScriptedProxy:
    """tests/support/proxy.py: maps every host name to 127.0.0.1, records each request line."""

    def __init__(self, workdir):
        self.proxy = scripted_proxy.Proxy()
        self.port = self.proxy.server_address[1]

    def start(self):
        self.proxy.start()

    def stop(self):
        self.proxy.stop()

    def seen(self):
        return [line for line, _ in self.proxy.seen()]


TINYPROXY_CONF = """\
Port {port}
Listen 127.0.0.1
Timeout 60
MaxClients 20
LogFile "{dir}/tinyproxy.log"
LogLevel Connect
PidFile "{dir}/tinyproxy.pid"
Allow {allow}
"""
TINYPROXY_REQUEST = re.compile(r"Request \(file descriptor \d+\): (\S+) (\S+) HTTP/")


class Tinyproxy:
    """tinyproxy on 127.0.0.1. It resolves names itself, so through it the cases name
    LOCALHOST (found in /etc/hosts, and proxied by the program, which exempts only
    "localhost" written so). refusing: it accepts the connection and denies the request."""

    def __init__(self, workdir, refusing):
        self.dir = os.path.join(workdir, "tinyproxy")
        os.makedirs(self.dir)
        self.port = free_fixed_port()
        # A refusing proxy admits one address that never calls it.
        self.allow = "192.0.2.1" if refusing else "127.0.0.1"
        self.process = None

    def start(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(TINYPROXY_CONF.format(port=self.port, dir=self.dir, allow=self.allow))
        self.out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.process = subprocess.Popen([installed("tinyproxy", "tinyproxy"), "-d", "-c", conf],
                                        stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=self.out)
        if not wait_listening(self.port, self.process):
            self.stop()
            raise RuntimeError("tinyproxy did not start")

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.out.close()

    def seen(self):
        try:
            with open(os.path.join(self.dir, "tinyproxy.log"), errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [f"{m.group(1)} {m.group(2)}" for m in TINYPROXY_REQUEST.finditer(text)]

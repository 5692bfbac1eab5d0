"""A PostgreSQL server of the tests' own: a new cluster in a temporary
directory, listening on a free loopback port and a socket in that directory,
stopped and removed at the end.

PostgreSQL refuses to run as root: run as root (as CI does), the server runs
as an unprivileged user, created once (`USER`) when missing. Trust
authentication on loopback: the tests' roles need no password, and a URI's
password is only ever shown masked.
"""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile

from loopback import free_fixed_port

USER = "tve-pgtest"


def available():
    """Whether a PostgreSQL server is installed here."""
    return bool(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))


def _bindir():
    for d in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(d, "pg_ctl")):
            return d
    raise RuntimeError("no PostgreSQL server found (Debian package postgresql)")


class Server:
    def __init__(self, fsync=False):
        self.bindir = _bindir()
        self.dir = tempfile.mkdtemp(prefix="tve-pg-")
        self.as_user = []
        if os.geteuid() == 0:
            try:
                pwd.getpwnam(USER)
            except KeyError:
                subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER],
                               check=True)
            shutil.chown(self.dir, USER)
            self.as_user = ["runuser", "-u", USER, "--"]
        # Told its port on its command line: one that no listener binding port 0 takes meanwhile.
        self.port = free_fixed_port()
        data = os.path.join(self.dir, "data")
        # fsync off for the tests: they kill clients, never this server, and its files are
        # thrown away. A benchmark asks for it on, to write as a real server does.
        options = (f"-k {self.dir} -p {self.port} -c listen_addresses=127.0.0.1 -c fsync={'on' if fsync else 'off'} "
                   "-c max_connections=200")
        try:
            self._run("initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync")
            self._run("pg_ctl", "-D", data, "-l", os.path.join(self.dir, "log"), "-o", options, "-w", "start")
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.started = True

    def _run(self, tool, *args):
        proc = subprocess.run([*self.as_user, os.path.join(self.bindir, tool), *args], capture_output=True)
        if proc.returncode != 0:
            raise RuntimeError(f"{tool} failed: {proc.stderr.decode(errors='replace')}")

    def uri(self, database, user="postgres", password=None):
        auth = user if password is None else f"{user}:{password}"
        return f"postgresql://{auth}@127.0.0.1:{self.port}/{database}"

    def psql(self, sql, database="postgres", user="postgres"):
        """Runs sql; returns its rows as lists of texts (None for NULL). Raises on an error."""
        proc = subprocess.run(
            ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-R", "\x1e",
             "-P", "null=\x01", "-d", self.uri(database, user), "-c", sql],
            capture_output=True)
        if proc.returncode != 0:
            raise RuntimeError(f"psql: {proc.stderr.decode(errors='replace')}")
        out = proc.stdout.decode()
        if out.endswith("\n"):
            out = out[:-1]
        rows = [r for r in out.split("\x1e") if r != ""]
        return [[None if f == "\x01" else f for f in r.split("\x1f")] for r in rows]

    def stop(self):
        if getattr(self, "started", False):
            self._run("pg_ctl", "-D", os.path.join(self.dir, "data"), "-m", "immediate", "-w", "stop")
            self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)

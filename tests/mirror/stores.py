"""Where the mirror tests keep their mirrors: SQLite files (`Files`), or
databases on a PostgreSQL server of the tests' own (`Databases`). A test
names a mirror by a file name ("case.db", or a path to one) and asks the
store for what -db takes: the path itself, or a connection URI for a
database of that name. Each store reads the tables back the same way, so
that a test compares what was stored without knowing where."""

import atexit
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import postgres  # noqa: E402


class Files:
    kind = "sqlite"

    def db(self, name):
        return name

    def fresh(self, name):
        """An empty place for a mirror: no file, no journal."""
        for suffix in ("", "-journal"):
            if os.path.exists(name + suffix):
                os.remove(name + suffix)
        return name

    def copy(self, src, name):
        shutil.copyfile(src, name)
        return name

    def exists(self, db):
        return os.path.exists(db)

    def query(self, db, sql):
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def snapshot(self, db):
        """Everything the mirror holds, to tell whether a command wrote to it."""
        with open(db, "rb") as f:
            return f.read()

    def settle(self, db):
        """Returns once a killed process has let go of the mirror (a file's locks go with the process)."""

    def stop(self):
        pass


_INT = re.compile(r"-?[0-9]+\Z")


class Databases:
    kind = "postgres"

    def __init__(self):
        self.server = postgres.Server()
        # Stopped however the test ends: pg_ctl leaves the server running on its own.
        atexit.register(self.server.stop)

    @staticmethod
    def database(name):
        """The database for a mirror file's name: its last two path parts, in
        PostgreSQL's plain identifiers."""
        if name.startswith("postgresql://"):
            return Databases.name(name)
        parts = os.path.normpath(os.path.abspath(name)).split(os.sep)[-2:]
        return re.sub(r"[^a-z0-9_]", "_", "_".join(parts).lower())[:63]

    @staticmethod
    def name(db):
        """The database of a URI (a bare name as it is)."""
        return db.rsplit("/", 1)[-1]

    def db(self, name):
        database = self.database(name)
        if not self.exists(database):
            self.server.psql(f'CREATE DATABASE "{database}"')
        return self.server.uri(database)

    def fresh(self, name, template=None):
        """An empty database for a mirror (or a copy of template's)."""
        database = self.database(name)
        self.server.psql(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
        self.server.psql(f'CREATE DATABASE "{database}"' + (f' TEMPLATE "{self.name(template)}"' if template else ""))
        return self.server.uri(database)

    def copy(self, src, name):
        return self.fresh(name, template=src)

    def exists(self, db):
        """Whether the database of a URI (or of that name) is there."""
        return bool(self.server.psql(f"SELECT 1 FROM pg_database WHERE datname = '{self.name(db)}'"))

    def query(self, db, sql):
        """The rows as SQLite's module gives them: integers as int, bytea as bytes."""
        def value(f):
            if f is None:
                return None
            if f.startswith("\\x"):
                return bytes.fromhex(f[2:])
            return int(f) if _INT.match(f) else f
        rows = self.server.psql(sql, database=self.name(db))
        return [tuple(value(f) for f in r) for r in rows]

    def snapshot(self, db):
        proc = subprocess.run(["pg_dump", "-a", "-d", db], capture_output=True, check=True)
        # pg_dump marks its output with a key of its own, new each run.
        return b"\n".join(l for l in proc.stdout.split(b"\n") if not l.startswith((b"\\restrict", b"\\unrestrict")))

    def settle(self, db):
        """Returns once the server has ended the sessions of a killed process on the mirror's
        database: its locks go only with its backend, which notices the dead peer a moment later."""
        deadline = time.monotonic() + 30
        sql = (f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{self.name(db)}' "
               "AND pid <> pg_backend_pid()")
        while self.server.psql(sql)[0][0] != "0" and time.monotonic() < deadline:
            time.sleep(0.02)

    def stop(self):
        self.server.stop()


def make(kind):
    return Databases() if kind == "postgres" else Files()

#!/usr/bin/env python3
"""tavrel-log-mirror watch end to end, against the mirror test's scripted log on 127.0.0.1.

    watch_test.py --mirror PATH [--store sqlite|postgres] [--only NAME...]

The log grows, fails, rewrites its history while the watch runs (-every 200ms
where the schedule does not matter). Sections:
  follow    matching entries reported once, none that does not match, across a
            restart; the first sync's entries are history; SIGHUP with a nonce
            whose entry is stored: a back-scan; a bad watch list
  exec      the command gets the event; a failing or too slow one is run again
            after the next sync, a succeeding one never again; an alarm during
            the watch reported at once and after every sync, its command run once
  failures  a log that goes down and comes back: one report each way, the tries
            backing off; Retry-After on 503 honoured
  stop      SIGTERM mid-sync: status 0, a mirror the next sync continues
  upgrade   a schema-1 mirror: read as it is, upgraded by the first writer
"""

import argparse
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mirror_test as mt  # noqa: E402  (its scripted log and helpers)

# One list of failures with the mirror test's helpers, which check as they go.
check = mt.check
EVERY = "200ms"


class Watching:
    """A watch running in the background; its standard output's lines as they come."""

    def __init__(self, program, url, db, *extra, env=None):
        self.proc = subprocess.Popen([program, "watch", "-log", url, "-db", db, "-json", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.events, self.err = [], []
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.events, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err, False), daemon=True)]
        for r in self.readers:
            r.start()

    def _read(self, stream, into, parse):
        for line in stream:
            item = line.decode("utf-8", "surrogateescape")
            if parse:
                try:
                    item = json.loads(item)
                except ValueError:
                    check(False, f"watch: a line that is not JSON: {item!r}")
                    continue
            with self.lock:
                into.append(item)

    def of(self, kind):
        with self.lock:
            return [e for e in self.events if e.get("event") == kind]

    def wait(self, cond, what, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return check(cond(), f"{what} (within {timeout} s; status {self.proc.poll()}; stderr {self.err})")

    def heartbeat(self, head, what, timeout=30):
        return self.wait(lambda: any(b["head"] == head for b in self.of("heartbeat")), f"{what}: a heartbeat at {head}",
                         timeout)

    def beats_after(self, n, what, timeout=30):
        """Waits for n more heartbeats than now."""
        have = len(self.of("heartbeat"))
        return self.wait(lambda: len(self.of("heartbeat")) >= have + n, f"{what}: {n} more heartbeats", timeout)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            check(False, f"watch: still running {timeout} s after signal {sig}")
            self.proc.kill()
            self.proc.wait()
        for r in self.readers:
            r.join(10)
        return self.proc.returncode

    def entry_ids(self):
        return [e["entry"]["id"] for e in self.of("entry")]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def entry(id_, **over):
    return mt.make_entry(id_, **over)


# --- follow -------------------------------------------------------------------

def follow(program, log, url, work):
    os.chdir(work)
    base = mt.base_pages()  # ids 2..48, nonces n-ID, key hub-a, tenant t, kind eat
    log.serve_pages(base)
    write("list", "# devices\nnonce n-52\n\n  key hub-z\ntenant t2\nkind special\r\nnonce n-10\n")
    db = mt.STORE.db("w.db")
    w = Watching(program, url, db, "-match", "list", "-every", EVERY)
    w.heartbeat(48, "follow: the first sync")
    check(w.of("entry") == [], f"follow: the first sync's entries are history: {w.of('entry')}")

    # Between its syncs the watch holds no lock: a sync from cron gets its turn.
    tries = [subprocess.run([program, "sync", "-log", url, "-db", db], capture_output=True, timeout=30)
             for _ in range(5)]
    check(any(t.returncode == 0 for t in tries), f"follow: a sync beside the watch: {[t.stderr for t in tries]}")

    # The log grows while the watch runs.
    grown = mt.grown(entry(50), entry(52), entry(54, public_key_id="hub-z"), base=base)
    grown = grown + mt.chained([[entry(56, tenant_id="t2"), entry(58, subject_ref="n-52 "),
                                 entry(60, kind="special")]], prev=grown[-1][-1]["this_entry_hash"])
    log.serve_pages(grown)
    w.heartbeat(60, "follow: the log grew")
    w.beats_after(2, "follow: more syncs")
    got = {e["entry"]["id"]: e for e in w.of("entry")}
    check(w.entry_ids() == [52, 54, 56, 60], f"follow: the matching entries, once each: {w.entry_ids()}")
    want = {52: "nonce n-52", 54: "key hub-z", 56: "tenant t2", 60: "kind special"}
    check(all(got.get(i, {}).get("match") == m and got[i]["back_scan"] is False for i, m in want.items()),
          f"follow: each event names its line: {list(got.values())}")
    check(got.get(56, {}).get("entry") == {**mt.as_read(entry(56, tenant_id="t2",
                                                             prev_entry_hash=grown[-1][0]["prev_entry_hash"]))},
          f"follow: the entry's fields: {got.get(56)}")
    beats = w.of("heartbeat")
    check(all(set(b) == {"event", "head", "new_entries", "at"} and mt.RFC3339_UTC.fullmatch(b["at"]) for b in beats)
          and sum(b["new_entries"] for b in beats) == 6 + 24, f"follow: heartbeats {beats}")

    # SIGHUP with a nonce whose entry is stored already: a back-scan; entry 52,
    # reported already, is not reported again for a second line.
    write("list", "nonce n-52\nkey hub-z\ntenant t2\nkind special\nnonce n-10\nnonce n-20\nkey hub-a\n")
    w.proc.send_signal(signal.SIGHUP)
    w.wait(lambda: 20 in w.entry_ids(), "follow: SIGHUP: the back-scan")
    w.beats_after(2, "follow: after SIGHUP")
    scanned = [e for e in w.of("entry") if e["back_scan"]]
    ids = w.entry_ids()
    check([e["entry"]["id"] for e in scanned] == [i for i in range(2, 61, 2) if i not in want]
          and len(ids) == len(set(ids)), f"follow: back-scan of n-20 and hub-a, once each: {ids}")
    check(next(e["match"] for e in scanned if e["entry"]["id"] == 20) == "nonce n-20", "follow: back-scan match")

    # A watch list that does not read: said on standard error, the list kept.
    write("list", "nonce n-52\nbogus line\n")
    w.proc.send_signal(signal.SIGHUP)
    w.wait(lambda: any("line 2: unknown item" in e for e in w.err), "follow: a bad list on SIGHUP")
    check(w.proc.poll() is None, "follow: a bad list on SIGHUP does not end the watch")
    check(w.stop() == 0, "follow: SIGTERM: status 0")

    # Restarted over a grown log: only what is new, nothing twice.
    write("list", "nonce n-52\nkey hub-z\ntenant t2\nkind special\nnonce n-10\nnonce n-20\nkey hub-a\n")
    more = grown + mt.chained([[entry(62, subject_ref="n-52"), entry(64, public_key_id="hub-q")]],
                              prev=grown[-1][-1]["this_entry_hash"])
    log.serve_pages(more)
    w2 = Watching(program, url, db, "-match", "list", "-every", EVERY)
    w2.heartbeat(64, "follow: restart")
    w2.beats_after(1, "follow: restart")
    check(w2.stop() == 0 and w2.entry_ids() == [62], f"follow: after a restart, only the new entry: {w2.entry_ids()}")

    # A bad list at the start: status 2, the line named, the mirror untouched.
    write("bad", "nonce a\n\nnonce\n")
    proc = subprocess.run([program, "watch", "-log", url, "-db", db, "-match", "bad"], capture_output=True,
                          timeout=30)
    check(proc.returncode == 2 and proc.stderr == b"tavrel-log-mirror: -match bad: line 3: nonce without a value\n",
          f"follow: a bad list: {proc.returncode} {proc.stderr!r}")

    # -from-start on a mirror no watch has followed: history reported too.
    log.serve_pages(base)
    w3 = Watching(program, url, mt.STORE.db("fresh.db"), "-match", "list", "-every", EVERY, "-from-start")
    w3.heartbeat(48, "follow: -from-start")
    check(w3.stop() == 0 and w3.entry_ids() == list(range(2, 49, 2)), f"follow: -from-start {w3.entry_ids()}")


# --- exec -------------------------------------------------------------------------

HOOK = r"""#!/bin/sh
# One call a line; the event's JSON kept; a marker file fails or stalls a call once.
n=$(cat "$OUT/count" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$OUT/count"
cat > "$OUT/stdin-$n"
echo "$TVE_EVENT_KIND $TVE_EVENT_ENTRY_ID ${TVE_EVENT_ALARM_ID:--}" >> "$OUT/calls"
echo "hello from the command"
if [ -e "$OUT/fail-$TVE_EVENT_ENTRY_ID" ]; then rm "$OUT/fail-$TVE_EVENT_ENTRY_ID"; exit 3; fi
if [ -e "$OUT/slow-$TVE_EVENT_ENTRY_ID" ]; then rm "$OUT/slow-$TVE_EVENT_ENTRY_ID"; sleep 30; fi
exit 0
"""


def exec_section(program, log, url, work):
    os.chdir(work)
    out = os.path.join(work, "out")
    os.mkdir(out)
    write("hook.sh", HOOK)
    os.chmod("hook.sh", 0o755)
    base = mt.base_pages()
    log.serve_pages(base)
    write("list", "kind special\n")
    for marker in ("fail-50", "slow-52"):
        write(os.path.join(out, marker), "")
    env = dict(os.environ, OUT=out, TVE_EVENT_KIND="stale")
    db = mt.STORE.db("e.db")
    w = Watching(program, url, db, "-match", "list", "-every", EVERY, "-exec", "./hook.sh", "-exec-timeout",
                 "1s", env=env)
    w.heartbeat(48, "exec: the first sync")
    log.serve_pages(mt.grown(entry(50, kind="special"), entry(52, kind="special"), entry(54, kind="special"), base=base))
    w.heartbeat(54, "exec: new entries")

    def calls():
        try:
            with open(os.path.join(out, "calls")) as f:
                return [tuple(l.split()) for l in f]
        except FileNotFoundError:
            return []
    w.wait(lambda: calls().count(("entry", "50", "-")) == 2 and calls().count(("entry", "52", "-")) == 2,
           "exec: the failed and the killed commands run again")
    w.beats_after(3, "exec: more syncs")
    got = calls()
    check(got.count(("entry", "50", "-")) == 2 and got.count(("entry", "52", "-")) == 2
          and got.count(("entry", "54", "-")) == 1, f"exec: calls {got}")
    check(w.entry_ids() == [50, 52, 54], f"exec: each event printed once: {w.entry_ids()}")
    events = {e["entry"]["id"]: e for e in w.of("entry")}
    with open(os.path.join(out, "stdin-1")) as f:
        check(json.loads(f.read()) == events.get(50), "exec: the event's JSON on the command's standard input")
    err = "".join(w.err)
    check(err.count("-exec for entry 50: exit status 3") == 1
          and err.count("-exec for entry 52: ran longer than -exec-timeout") == 1
          and "hello from the command" in err, f"exec: failures reported once each on stderr: {err!r}")

    # An alarm while the watch runs: reported at once and after every sync; its command once.
    grown = mt.grown(entry(50, kind="special"), entry(52, kind="special"), entry(54, kind="special"), base=base)
    log.serve_pages(mt.edit(grown, 46, payload_hash="e" * 64))
    w.wait(lambda: w.of("alarm"), "exec: the alarm reported")
    first = w.of("alarm")[0]
    check(first["check"] == "changed" and first["entry_id"] == 46 and first["cleared_at"] is None,
          f"exec: the alarm {first}")
    have = len(w.of("alarm"))
    w.wait(lambda: len(w.of("alarm")) >= have + 3, "exec: the alarm reported again after each sync")
    check(w.stop() == 0, "exec: status 0")
    check(calls().count(("alarm", "46", "1")) == 1, f"exec: the alarm's command once: {calls()}")
    alarms = subprocess.run([program, "alarms", "-db", db], capture_output=True).stdout.decode().splitlines()
    check(len(alarms) == 1 and {"event": "alarm", **json.loads(alarms[0])} == first,
          f"exec: the alarm as `alarms` prints it: {alarms} {first}")


# --- failures ---------------------------------------------------------------------

def failures(program, log, url, work):
    os.chdir(work)
    base = mt.base_pages()
    log.serve_pages(base)
    times = []
    state = {"down": True}
    same_try = 0.5  # the shortest wait between tries is 0.75 s

    def down():
        # A dead kept-alive connection is tried again at once, on a new one: a
        # request within same_try of a failed one is that try again and fails
        # too, so that the log comes back only between tries.
        now = time.monotonic()
        if not state["down"] and not (times and now - times[-1] <= same_try):
            return
        times.append(now)
        raise ConnectionResetError("the log is down")
    w = Watching(program, url, mt.STORE.db("f.db"), "-every", "4s")
    w.heartbeat(48, "failures: the first sync")
    # The sync's first request is for the last stored page: after=42.
    log.hooks[42] = down
    def distinct():
        return [t for i, t in enumerate(times) if i == 0 or t - times[i - 1] > same_try]
    w.wait(lambda: len(distinct()) >= 5, "failures: tries while the log is down", timeout=60)
    state["down"] = False
    w.wait(lambda: w.of("recovered"), "failures: recovered", timeout=30)
    w.beats_after(1, "failures: after recovery")
    check(w.stop() == 0, "failures: status 0")
    del log.hooks[42]
    tries = distinct()
    gaps = [b - a for a, b in zip(tries, tries[1:])]
    check(len(w.of("failing")) == 1 and len(w.of("recovered")) == 1
          and "lookup transparency log: " in w.of("failing")[0]["error"]
          and w.of("recovered")[0]["failed_tries"] == len(tries),
          f"failures: one report each way: {w.of('failing')} {w.of('recovered')} ({len(tries)} tries)")
    # 1 s, 2 s, 4 s (each shortened by up to a quarter), then -every (4 s).
    check(len(gaps) >= 3 and 0.7 <= gaps[0] <= 2.5 and 1.4 <= gaps[1] <= 4 and 2.9 <= gaps[2] <= 8
          and all(2.9 <= g <= 8 for g in gaps[3:]), f"failures: the tries back off: {[round(g, 2) for g in gaps]}")
    print(f"failures: gaps between tries {[round(g, 2) for g in gaps]}", flush=True)

    # 503 with Retry-After: 3, and -every 1s: the next try waits the 3 s.
    times.clear()

    def busy():
        times.append(time.monotonic())
    log.hooks[42] = busy
    w = Watching(program, url, mt.STORE.db("f.db"), "-every", "1s")
    w.heartbeat(48, "retry-after: the first sync")
    log.failing[42] = (503, b"busy", {"Retry-After": "3"})
    w.wait(lambda: w.of("failing"), "retry-after: failing")
    start = len(times)
    w.wait(lambda: len(times) >= start + 2, "retry-after: two more tries", timeout=30)
    del log.failing[42]
    w.wait(lambda: w.of("recovered"), "retry-after: recovered")
    check(w.stop() == 0, "retry-after: status 0")
    gaps = [b - a for a, b in zip(times[start - 1:], times[start:])][:2]
    check(w.of("failing") and w.of("failing")[0]["error"] == "lookup transparency log: http 503: busy"
          and all(2.9 <= g <= 6 for g in gaps), f"retry-after: the tries 3 s apart: {[round(g, 2) for g in gaps]}")
    print(f"retry-after: gaps between tries {[round(g, 2) for g in gaps]}", flush=True)
    log.hooks.clear()


# --- stop -------------------------------------------------------------------------

def stop(program, log, url, work):
    os.chdir(work)
    pages = mt.paged(range(1, 301), 3)  # 100 pages
    log.serve_pages(pages)
    seen = []

    def slow():
        seen.append(1)
        time.sleep(0.02)
    for p in [0] + [page[-1]["id"] for page in pages]:
        log.hooks[p] = slow
    db = mt.STORE.db("s.db")
    w = Watching(program, url, db, "-every", EVERY)
    w.wait(lambda: len(seen) >= 24, "stop: mid-sync")
    sent = time.monotonic()
    status = w.stop()
    log.hooks.clear()
    stored = mt.pages_twice(db)
    check(status == 0 and w.err == [] and 0 < stored[0] < 100 and stored[0] % 16 == 0,
          f"stop: SIGTERM mid-sync: status {status}, {stored[0]} pages stored, {time.monotonic() - sent:.1f} s {w.err}")
    proc = subprocess.run([program, "sync", "-log", url, "-db", db], capture_output=True, timeout=60)
    m = mt.SUMMARY.fullmatch(proc.stderr.decode())
    check(proc.returncode == 0 and m and int(m.group(2)) == 300 - 3 * stored[0] and int(m.group(3)) == 300
          and mt.pages_twice(db) == (100, 100), f"stop: the next sync continues: {proc.stderr!r}")


# --- upgrade ----------------------------------------------------------------------

def upgrade(program, log, url, work):
    os.chdir(work)
    log.serve_pages(mt.base_pages())
    proc = subprocess.run([program, "sync", "-log", url, "-db", "old.db"], capture_output=True)
    check(proc.returncode == 0, f"upgrade: a mirror {proc.stderr!r}")
    con = sqlite3.connect("old.db")  # as the previous version wrote it
    con.executescript("DROP INDEX deliveries_pending; DROP TABLE deliveries; PRAGMA user_version = 1;")
    con.close()
    before = mt.file_bytes("old.db")
    for args in (["status"], ["lookup", "n-2", "n-48"], ["alarms"]):
        proc = subprocess.run([program, args[0], "-db", "old.db", *args[1:]], capture_output=True)
        check(proc.returncode == 0 and mt.file_bytes("old.db") == before,
              f"upgrade: {args[0]} reads a schema-1 mirror as it is: {proc.returncode} {proc.stderr!r}")
    proc = subprocess.run([program, "sync", "-log", url, "-db", "old.db"], capture_output=True)
    version = mt.query("old.db", "PRAGMA user_version")[0][0]
    tables = {r[0] for r in mt.query("old.db", "SELECT name FROM sqlite_schema")}
    check(proc.returncode == 0 and version == 3 and "deliveries" in tables,
          f"upgrade: a sync upgrades it: {proc.returncode} {version} {tables}")
    write("list", "nonce n-60\n")
    log.serve_pages(mt.grown(60, base=mt.base_pages()))
    w = Watching(program, url, "old.db", "-match", "list", "-every", EVERY)
    w.heartbeat(60, "upgrade: a watch")
    check(w.stop() == 0 and w.entry_ids() == [], f"upgrade: a first watch: history only {w.entry_ids()}")


SECTIONS = ["follow", "exec", "failures", "stop", "upgrade"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mirror", required=True)
    ap.add_argument("--only", nargs="*", choices=SECTIONS, default=SECTIONS)
    ap.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite",
                    help="keep the mirrors in SQLite files or on a PostgreSQL server of the test's own")
    a = ap.parse_args()
    mt.STORE = mt.stores.make(a.store)
    program = os.path.abspath(a.mirror)
    with tempfile.TemporaryDirectory() as work:
        log = mt.MirrorLog()
        server = mt.scripted_log.serve(log)
        url = f"http://127.0.0.1:{server.server_address[1]}"
        sections = {"follow": follow, "exec": exec_section, "failures": failures, "stop": stop, "upgrade": upgrade}
        for name in a.only:
            if name == "upgrade" and mt.STORE.kind == "postgres":
                print("upgrade: a schema-1 mirror is a SQLite file (SQLite only)", flush=True)
                continue
            mt.run_section(name, work, lambda section, run=sections[name]: run(program, log, url, section),
                           log.hooks.clear)
        server.shutdown()
    mt.STORE.stop()
    return mt.verdict("watch test")


if __name__ == "__main__":
    sys.exit(main())

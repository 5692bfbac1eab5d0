#!/usr/bin/env python3
"""tavrel-log-mirror -fetchers end to end, against the mirror test's scripted log on 127.0.0.1.

    fetchers_test.py --mirror PATH [--seed N] [--only NAME...]

Whatever the fetchers guess, a sync stores what a sequential one stores. Sections:
  same      logs with consecutive ids, and with gaps and uneven pages: the same
            stored pages and lookups as -fetchers 1; the requests counted
  later     429 with Retry-After on some pages: no request until that time, the
            same result
  failures  a page that fails for good: the same message and status as -fetchers 1
  kill      kill -9 mid-sync, then a sync to the end: the sequential sync's pages
  stop      SIGTERM to a watch whose next page hangs: it ends at once, and the
            next sync continues
  usage     -fetchers outside 1..64
"""

import argparse
import os
import random
import signal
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
FETCHERS = "8"


class Arrivals(dict):
    """The log's hooks, which also note when each page request arrives: the handler
    looks its cursor up here first."""

    def __init__(self):
        super().__init__()
        self.times = []

    def get(self, key, default=None):
        self.times.append((time.monotonic(), key))
        return super().get(key, default)


def gappy_pages():
    """Ids with gaps of every size and pages of uneven sizes: most guesses are wrong."""
    ids, i = [], 0
    while len(ids) < 150:
        i += 1 + (i * 7) % 5
        ids.append(i)
    sizes, pages, at = [3, 1, 5, 2, 4, 3, 3], [], 0
    while at < len(ids):
        n = sizes[len(pages) % len(sizes)]
        pages.append(ids[at:at + n])
        at += n
    entries = {e: mt.make_entry(e) for e in ids}
    return mt.chained([[entries[e] for e in page] for page in pages])


def counted(log, proc, title):
    """The summary's requests are the service's (those fetched ahead arrive a moment
    after the sync ends)."""
    m = mt.SUMMARY.fullmatch(mt.text(proc))
    if not check(proc.returncode == 0 and m, f"{title}: sync {proc.returncode} {mt.text(proc)!r}"):
        return
    end = time.monotonic() + 5
    while log.page_requests() != int(m.group(1)) and time.monotonic() < end:
        time.sleep(0.05)
    check(log.page_requests() == int(m.group(1)),
          f"{title}: {m.group(1)} pages requested, the service answered {log.page_requests()}")


def reference(tool, log, pages, db):
    log.serve_pages(pages)
    mt.sync_ok(tool, log, db, f"reference {db}")
    return mt.stored_pages(db)


def same(tool, log, work):
    for title, pages in (("consecutive ids", mt.paged(range(1, 301), 3)), ("gaps, uneven pages", gappy_pages())):
        ref_db, db = os.path.join(work, "ref.db"), os.path.join(work, "f.db")
        for path in (ref_db, db):
            if os.path.exists(path):
                os.remove(path)
        ref = reference(tool, log, pages, ref_db)
        log.reset()
        counted(log, tool.sync(db, "-fetchers", FETCHERS), title)
        check(mt.stored_pages(db) == ref, f"{title}: the stored pages differ from a sequential sync's")
        nonces = mt.nonces_of(pages) + ["n-absent"]
        check(tool.lookup(db, nonces)[1] == tool.lookup(ref_db, nonces)[1], f"{title}: lookups differ")
        # Grown by a page: the last stored page asked again, then on.
        grown = mt.grown(1000, 1001, base=pages)
        ref = reference(tool, log, grown, ref_db)
        log.reset()
        counted(log, tool.sync(db, "-fetchers", FETCHERS), f"{title}, grown")
        check(mt.stored_pages(db) == ref, f"{title}, grown: the stored pages differ from a sequential sync's")


def later(tool, log, work):
    pages = mt.paged(range(1, 301), 3)
    ref = reference(tool, log, pages, os.path.join(work, "ref.db"))
    refused = {}  # cursor -> when its 429 went out

    def once(cursor):
        def hook():
            if cursor in refused:
                log.failing.pop(cursor, None)
            else:
                refused[cursor] = time.monotonic()
        return hook
    arrivals = Arrivals()
    log.hooks = arrivals
    for cursor in (30, 150):
        log.failing[cursor] = (429, b"slow down", {"Retry-After": "2"})
        arrivals[cursor] = once(cursor)
    db = os.path.join(work, "f.db")
    log.reset()
    counted(log, tool.sync(db, "-fetchers", FETCHERS), "429")
    check(mt.stored_pages(db) == ref, "429: the stored pages differ from a sequential sync's")
    check(sorted(refused) == [30, 150], f"429: refused {sorted(refused)}")
    # Only requests already on their way when the 429 went out (one a fetcher at most,
    # however slowly a loaded machine lets them arrive) come within its Retry-After;
    # the refused page's own comes after it.
    for cursor, at in refused.items():
        early = [c for t, c in arrivals.times if at < t < at + 2]
        check(len(early) < int(FETCHERS) and cursor not in early,
              f"429 on page after {cursor}: requests within its Retry-After: {early}")


def failures(tool, log, work):
    pages = mt.paged(range(1, 301), 3)
    rows = [("500", 150, (500, b"broken\n")),
            ("bad body", 150, (200, b'{"entries": [')),
            ("429 for good", 60, (429, b"slow down", {"Retry-After": "1"})),
            ("first page", 0, (503, b"down", {"Retry-After": "0"}))]
    for title, cursor, answer in rows:
        log.serve_pages(pages, bodies={cursor: answer})
        got = {}
        for n in ("1", FETCHERS):
            db = os.path.join(work, f"fail-{n}.db")
            if os.path.exists(db):
                os.remove(db)
            proc = tool.sync(db, "-fetchers", n)
            got[n] = (proc.returncode, mt.text(proc), mt.stored_pages(db), mt.query(db, "SELECT value FROM mirror WHERE name = 'end_error'"))
        check(got["1"][0] == 2 and got["1"] == got[FETCHERS],
              f"{title}: -fetchers {FETCHERS} {got[FETCHERS][:2]}, -fetchers 1 {got['1'][:2]}")


def kill(tool, log, work, seed, runs=8):
    pages = mt.paged(range(1, 201), 2)  # 100 pages
    ref = reference(tool, log, pages, os.path.join(work, "ref.db"))
    rng = random.Random(seed)
    db = os.path.join(work, "killed.db")
    for run in range(runs):
        mt.STORE.fresh(db)
        delay = rng.uniform(0, 0.3)
        proc = subprocess.Popen([tool.program, "sync", "-log", tool.url, "-db", db, "-fetchers", FETCHERS],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        resumed = tool.sync(db, "-fetchers", FETCHERS)
        if not (check(resumed.returncode == 0, f"kill run {run} (seed {seed}, {delay:.3f} s): {mt.text(resumed)!r}")
                and check(mt.stored_pages(db) == ref, f"kill run {run} (seed {seed}, {delay:.3f} s): pages differ")):
            break


def stop(tool, log, work):
    pages = mt.paged(range(1, 301), 3)
    ref = reference(tool, log, pages, os.path.join(work, "ref.db"))
    log.serve_pages(pages)
    reached, release = threading.Event(), threading.Event()

    def hang():
        reached.set()
        release.wait(40)  # longer than a page's 30-second limit
    log.hooks[150] = hang
    db = os.path.join(work, "w.db")
    w = subprocess.Popen([tool.program, "watch", "-log", tool.url, "-db", db, "-fetchers", FETCHERS, "-json"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        check(reached.wait(30), "stop: the watch never reached the hanging page")
        time.sleep(0.3)
        w.send_signal(signal.SIGTERM)
        try:
            _, err = w.communicate(timeout=10)
            check(w.returncode == 0 and err == b"", f"stop: SIGTERM: status {w.returncode} {err!r}")
        except subprocess.TimeoutExpired:
            check(False, "stop: the watch still runs 10 s after SIGTERM")
            w.kill()
            w.communicate()
    finally:
        release.set()
        log.hooks.clear()
    stored = mt.stored_pages(db)
    check(0 < len(stored) <= 50 and stored == ref[:len(stored)], f"stop: {len(stored)} pages stored, as the reference's")
    resumed = tool.sync(db, "-fetchers", FETCHERS)
    check(resumed.returncode == 0 and mt.stored_pages(db) == ref, f"stop: the next sync {mt.text(resumed)!r}")


def usage(tool, log, work):
    for command in ("sync", "audit", "watch"):
        for value in ("0", "65", "x", ""):
            proc = tool.run(command, "-log", tool.url, "-db", os.path.join(work, "u.db"), "-fetchers", value)
            check(proc.returncode == 2 and mt.text(proc).startswith(
                f'invalid value "{value}" for -fetchers: want a number from 1 to 64\n'),
                f"usage: {command} -fetchers {value!r}: {proc.returncode} {mt.text(proc)[:120]!r}")


SECTIONS = ["same", "later", "failures", "kill", "stop", "usage"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mirror", required=True)
    ap.add_argument("--seed", type=int, default=None, help="the kill -9 delays' seed (default: random)")
    ap.add_argument("--only", nargs="*", choices=SECTIONS, default=SECTIONS)
    a = ap.parse_args()
    program = os.path.abspath(a.mirror)
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 32)
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        log = mt.MirrorLog()
        server = mt.scripted_log.serve(log)
        tool = mt.Tool(program, f"http://127.0.0.1:{server.server_address[1]}")
        sections = {"same": same, "later": later, "failures": failures, "stop": stop, "usage": usage,
                    "kill": lambda t, l, section: kill(t, l, section, seed)}

        def reset():
            log.hooks = {}
            log.serve_pages([])

        for name in a.only:
            mt.run_section(name, work, lambda section, run=sections[name]: run(tool, log, section), reset)
        server.shutdown()
    return mt.verdict("fetchers test")


if __name__ == "__main__":
    sys.exit(main())

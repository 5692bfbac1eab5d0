#!/usr/bin/env python3
"""tavrel-log-mirror end to end, against a scripted log service on 127.0.0.1.

    mirror_test.py --mirror PATH --verifier PATH --batch PATH [--store sqlite|postgres] [--no-memory-limits]
                   [--seed N] [--only NAME...]

The mirrors are SQLite files, or with --store postgres databases on a
PostgreSQL server that the test starts for itself (tests/mirror/stores.py):
every section runs against both, but for the disk (SQLite's own) and the
files, whose PostgreSQL counterpart is the section `databases`.

The service is the scripted log of tests/support/scripted_log.py (this process
serves it); the test changes its pages between syncs. Sections:
  hostile    each way a log can rewrite its history, one a row: the alarms it
             raises (status 1, the alarm lines, `alarms`), the stored pages and
             lookups after it as before it; pages that cannot be read (status 2)
  lookups    the mirror's lookups against the verifier and the batch run live
  kill       kill -9 at random moments of a first sync, then a sync to the end:
             the same answers as an uninterrupted sync, no page twice
  disk       a full disk (a small tmpfs; skipped where mount is not permitted)
  files      files that are not a mirror, a damaged one, a newer schema
             (PostgreSQL: databases that are not a mirror, a newer schema, a
             missing database, a role that may only read, a password)
  concurrent two syncs at once; lookups while a sync runs
  logurl     another -log; a password never stored
  memory     peak memory of a sync of a log larger than its bound (left out
             with --no-memory-limits, which CTest passes for a sanitizer build)
"""

import argparse
import copy
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "batch"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import differential_test as differential  # noqa: E402  (outcome_of: the verifier's outcome)
import scripted_log  # noqa: E402
import stores  # noqa: E402
from loopback import free_port  # noqa: E402
from spawn import Spawner  # noqa: E402  (peak memory of a program, not of this process)

FAILURES = []
STORE = stores.Files()  # where the mirrors are kept (--store)
differential.check = lambda cond, what: check(cond, what)  # the checks of its helpers count here
SUMMARY = re.compile(r"tavrel-log-mirror: (\d+) pages? requested, (\d+) new entr(?:y|ies), last id (-?\d+), "
                     r"\d+(?:\.\d+)? s\n")
ALARM_LINE = re.compile(r"alarm (\d+): ([a-z-]+): entry (-?\d+) \(page after (-?\d+)\): (.+)")
RFC3339_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
ZERO = "0" * 64
REPORT_LABEL = re.compile(r"\n  (log entry id|kind|subject \(nonce\)|payload_hash|this_entry_hash|prev_entry_hash|"
                          r"public_key_id|pubkey verified|signed over|created_at) +: ")


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr, flush=True)
    return cond


def run_section(name, work, run, after):
    """One section of a suite, in a folder of its own under work that is the current one while
    it runs (run gets its path): an exception that leaves it counts as one failure, after()
    runs however it ends, and a line gives its failures and its time."""
    started, before = time.monotonic(), len(FAILURES)
    section = os.path.join(work, name)
    os.mkdir(section)
    os.chdir(section)
    try:
        run(section)
    except Exception:
        import traceback
        check(False, f"{name}: {traceback.format_exc()}")
    finally:
        after()
        os.chdir(work)
    print(f"{name}: {len(FAILURES) - before} failures, {time.monotonic() - started:.1f} s", flush=True)


def verdict(suite, about=""):
    """The suite's status: 1 with the count of failures (and `about`, such as a seed), else 0."""
    if FAILURES:
        print(f"{len(FAILURES)} failures{about}", file=sys.stderr)
        return 1
    print(f"{suite}: all checks passed")
    return 0


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


# --- The log ---------------------------------------------------------------

def make_entry(id_, **over):
    e = {"id": id_, "kind": "eat", "tenant_id": "t", "subject_ref": f"n-{id_}", "payload_hash": sha(f"payload {id_}"),
         "prev_entry_hash": ZERO, "this_entry_hash": sha(f"entry {id_}"), "signature": "c2lnbmF0dXJl",
         "public_key_id": "hub-a", "created_at": f"2024-05-01T12:{id_ // 60 % 60:02}:{id_ % 60:02}.{id_:09}+02:00"}
    e.update(over)
    return {k: v for k, v in e.items() if v is not None}


def chained(pages, prev=None):
    """The pages with each entry's prev_entry_hash the this_entry_hash of the entry
    before it, in the order served (the first entry's from prev)."""
    pages = copy.deepcopy(pages)
    for page in pages:
        for e in page:
            if prev is not None:
                e["prev_entry_hash"] = prev
            prev = e.get("this_entry_hash")
    return pages


def paged(ids, per_page, **over):
    entries = [make_entry(i, **over) for i in ids]
    return chained([entries[i:i + per_page] for i in range(0, len(entries), per_page)])


def nonces_of(pages):
    return [e["subject_ref"] for page in pages for e in page]


PER_PAGE = 3  # entries in the pages of the logs served here


class MirrorLog(scripted_log.Log):
    """The scripted log, serving a history given as pages: the page
    after a cursor is the page that follows the page ending at that cursor, whatever
    its size; after the last page, an empty one. `bodies` serves exact bytes for a
    cursor, `last_ids` another last_id. The page after a cursor between pages holds
    `between` entries."""

    between = PER_PAGE

    def __init__(self, pages=()):
        super().__init__()
        self.key_ids = ["hub-a"]
        self.serve_pages(pages)

    def serve_pages(self, pages, last_ids=None, bodies=None):
        with self.lock:
            self.pages = copy.deepcopy(list(pages))
            self.last_ids = dict(last_ids or {})
            self.failing = dict(bodies or {})
            self.by_cursor = {}
            cursor = 0
            for page in self.pages:
                self.by_cursor[cursor] = page
                cursor = self.last_ids.get(cursor, page[-1]["id"] if page else cursor)

    def page(self, after):
        entries = self.by_cursor.get(after)
        if entries is None:
            # A cursor between pages: the entries after it, as many as a page holds.
            entries = [e for page in self.pages for e in page if e["id"] > after][:self.between]
        return {"entries": entries, "last_id": self.last_ids.get(after, entries[-1]["id"] if entries else after)}

    def page_requests(self):
        return sum(n for p, n in self.requests.items() if "/transparency/log" in p)


# --- The program -----------------------------------------------------------

class Tool:
    def __init__(self, program, url):
        self.program, self.url = program, url

    def run(self, *args, timeout=60):
        try:
            return subprocess.run([self.program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as e:
            check(False, f"{args}: did not end within {timeout} s")
            return subprocess.CompletedProcess(e.cmd, -1, e.stdout or b"", e.stderr or b"")

    def sync(self, db, *extra, log=None, command="sync"):
        return self.run(command, "-log", log or self.url, "-db", db, *extra)

    def lookup(self, db, nonces):
        """Status and, per nonce, ("entry", raw entry object) or ("error", text); None for a
        mirror error."""
        proc = self.run("lookup", "-db", db, *nonces)
        if proc.returncode == 2:
            return proc.returncode, None, proc
        lines = proc.stdout.decode("utf-8", "surrogateescape").split("\n")[:-1]  # not at U+2028
        answers = []
        for line in lines:
            obj = json.loads(line)
            if "entry" in obj:
                answers.append(("entry", raw_entry(line)))
            else:
                answers.append(("error", obj.get("error")))
        check(len(lines) == len(nonces) and all(json.loads(l)["nonce"] == n for l, n in zip(lines, nonces)),
              f"lookup: one line a nonce, in order: {lines[:5]}... for {nonces[:5]}...")
        return proc.returncode, answers, proc

    def alarms(self, db, *extra):
        proc = self.run("alarms", "-db", db, *extra)
        check(proc.returncode == 0, f"alarms: status {proc.returncode} {proc.stderr!r}")
        return [json.loads(l) for l in proc.stdout.decode().splitlines()]

    def status(self, db):
        proc = self.run("status", "-db", db)
        check(proc.returncode == 0, f"status: {proc.returncode} {proc.stderr!r}")
        return dict(l.split(": ", 1) for l in proc.stdout.decode().splitlines() if ": " in l)


def raw_entry(line):
    """The entry object of a lookup line or a batch -json line, as written (it comes last)."""
    at = line.index(',"entry":')
    return line[at + len(',"entry":'):-1]


def text(proc):
    return proc.stderr.decode("utf-8", "surrogateescape")


def message(proc):
    """Standard error without the program's name before it: the contract gives the
    message; the name before it is the batch's form, and either reads the same."""
    said = text(proc)
    return said[len("tavrel-log-mirror: "):] if said.startswith("tavrel-log-mirror: ") else said


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def query(db, sql):
    """The rows of a query of the mirror, read by the tests' own means."""
    return STORE.query(db, sql)


def as_read(entry):
    """An entry as the mirror reads it: created_at the same instant and offset,
    written to the nanosecond without trailing zeros ("Z" for a zero offset)."""
    if not entry or not isinstance(entry.get("created_at"), str):
        return entry
    m = re.fullmatch(r"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]+)(?:\.([0-9]+))?(Z|[+-][0-9:]+)", entry["created_at"])
    if not m:
        return entry
    frac = (m.group(2) or "")[:9].rstrip("0")
    offset = "Z" if m.group(3) in ("Z", "+00:00", "-00:00") else m.group(3)
    return dict(entry, created_at=m.group(1) + ("." + frac if frac else "") + offset)


def stored_pages(db):
    return query(db, "SELECT seq, cursor, first_id, last_id, entries, body FROM pages ORDER BY seq")


def requested_cursors(log):
    return sorted({int(p.split("after=")[1].split("&")[0]) for p in log.requests if "after=" in p})


def pages_twice(db):
    """(pages, distinct cursors): equal unless a page is held twice."""
    return query(db, "SELECT count(*), count(DISTINCT cursor) FROM pages")[0]


def sync_ok(tool, log, db, title, *extra, new_entries=None, last_id=None):
    log.reset()
    proc = tool.sync(db, *extra)
    err = text(proc)
    m = SUMMARY.fullmatch(err)
    check(proc.returncode == 0 and m is not None, f"{title}: sync {proc.returncode} {err!r}")
    if m:
        check(int(m.group(1)) == log.page_requests(),
              f"{title}: {m.group(1)} pages requested, the service answered {log.page_requests()}")
        if new_entries is not None:
            check(int(m.group(2)) == new_entries, f"{title}: {m.group(2)} new entries, want {new_entries}")
        if last_id is not None:
            check(int(m.group(3)) == last_id, f"{title}: last id {m.group(3)}, want {last_id}")
    return proc


# --- 1. Hostile logs -------------------------------------------------------

BASE_IDS = list(range(2, 49, 2))  # gaps, so that an entry can be inserted; 8 pages
GROWN_IDS = [50, 52, 54]


def base_pages():
    return paged(BASE_IDS, PER_PAGE)


def grown(*new_page, base=None):
    """The base history and one more page: new_page (entries or ids), chained after it."""
    pages = copy.deepcopy(base or base_pages())
    entries = [make_entry(x) if isinstance(x, int) else x for x in new_page]
    return pages + chained([entries], prev=pages[-1][-1]["this_entry_hash"])


def edit(pages, id_, **fields):
    pages = copy.deepcopy(pages)
    for page in pages:
        for e in page:
            if e["id"] == id_:
                e.update(fields)
    return pages


def drop(pages, id_):
    return [[e for e in page if e["id"] != id_] for page in copy.deepcopy(pages)]


def insert(pages, after_id, entry):
    pages = copy.deepcopy(pages)
    for page in pages:
        for i, e in enumerate(page):
            if e["id"] == after_id:
                entry = dict(entry, prev_entry_hash=e["this_entry_hash"])
                page.insert(i + 1, entry)
                return pages
    raise ValueError(after_id)


def repaged(pages):
    """The entries of the pages in pages of PER_PAGE again, as a service with a fixed
    page size serves them."""
    entries = [e for page in pages for e in page]
    return [entries[i:i + PER_PAGE] for i in range(0, len(entries), PER_PAGE)]


def reencoded(pages):
    """Every page as other bytes with the same decoded fields: members in another order,
    whitespace, characters escaped that need not be."""
    bodies, cursor = {}, 0
    for page in pages:
        doc = {"last_id": page[-1]["id"], "entries": [dict(reversed(list(e.items()))) for e in page]}
        body = json.dumps(doc, indent=2).replace('"n-', '"n\\u002d').replace('"eat"', '"\\u0065at"')
        bodies[cursor] = (200, body.encode())
        cursor = page[-1]["id"]
    return bodies


def hostile(tool, log, url, work):
    """Each row: the mirror's base history (chain global or none), the log it then
    serves, the subcommand, and the alarms expected as (check, entry id, cursor)
    (a set of checks where the contract lets one page fail two checks at once: an
    id at or below the cursor is also out of order from the page before)."""
    base = base_pages()
    mirrors = {}
    for chain in ("global", "none"):
        db = STORE.fresh(os.path.join(work, f"base-{chain}.db"))
        log.serve_pages(base)
        sync_ok(tool, log, db, f"base mirror, chain {chain}", "-chain", chain, new_entries=len(BASE_IDS),
                last_id=BASE_IDS[-1])
        mirrors[chain] = db
    before_nonces = nonces_of(base) + [f"n-{i}" for i in GROWN_IDS] + ["n-33", "n-absent"]
    _, before, _ = tool.lookup(mirrors["global"], before_nonces)
    check(before is not None and [k for k, _ in before[:len(BASE_IDS)]] == ["entry"] * len(BASE_IDS)
          and [k for k, _ in before[len(BASE_IDS):]] == ["error"] * 5, f"base lookups: {before}")
    st = tool.status(mirrors["global"])
    check(st.get("log") == url and st.get("pages") == "8" and st.get("entries") == str(len(BASE_IDS))
          and st.get("last id") == "48" and st.get("open alarms") == "0", f"base status: {st}")

    later = "2024-05-01T11:00:20.000000020+01:00"  # entry 20's instant, another offset
    chain_bad = "b" * 64
    rows = [
        # title, base, subcommand + options, pages served, last_ids, expected alarms
        ("an old payload_hash changed", "global", ["audit"], edit(base, 8, payload_hash="f" * 64), None,
         [("changed", 8, 6)]),
        ("an old signature changed", "global", ["audit"], edit(base, 16, signature="AAAA"), None,
         [("changed", 16, 12)]),
        ("an old created_at's offset changed (same instant)", "global", ["audit"], edit(base, 20, created_at=later),
         None, [("changed", 20, 18)]),
        ("an old created_at's nanoseconds changed", "global", ["audit"],
         edit(base, 22, created_at="2024-05-01T12:00:22.000000023+02:00"), None, [("changed", 22, 18)]),
        ("an old subject_ref changed", "global", ["audit"], edit(base, 26, subject_ref="n-26\u00e9"), None,
         [("changed", 26, 24)]),
        ("an old entry vanished", "global", ["audit"], drop(base, 16), None, [("vanished", 16, 12)]),
        ("an entry inserted into an older page, audit", "none", ["audit"], insert(base, 32, make_entry(33)), None,
         [("inserted", 33, 30)]),
        ("an entry inserted into a full older page, its last entry pushed on", "none", ["audit"],
         repaged(insert(base, 32, make_entry(33))), None,
         [("inserted", 33, 30), ("vanished", 36, 30), ("last-id", 36, 30)]),  # its last_id is no longer 36
        ("the last page re-requested, an entry changed", "global", ["sync"],
         edit(base, 46, payload_hash="e" * 64), None, [("changed", 46, 42)]),
        ("the last page re-requested, an entry vanished", "global", ["sync"], drop(base, 46), None,
         [("vanished", 46, 42)]),
        ("ids reordered within a page", "global", ["sync"], grown(52, 50, 54), None, [("order", 50, 48)]),
        ("an id repeated within a page", "global", ["sync"], grown(50, 50, 52), None, [("order", 50, 48)]),
        ("an id repeated across pages", "global", ["sync"], grown(48, 50, 52), None, [({"cursor", "order"}, 48, 48)]),
        ("an earlier page's id in a later page", "global", ["sync"], grown(50, 44, 52), None,
         [({"cursor", "order"}, 44, 48)]),
        ("last_id above the page's last id", "global", ["sync"], grown(50, 52, 54), {48: 55}, [("last-id", 54, 48)]),
        ("last_id below the page's last id", "global", ["sync"], grown(50, 52, 54), {48: 52}, [("last-id", 54, 48)]),
        ("the chain broken within a page", "global", ["sync"],
         edit(grown(50, 52, 54), 52, prev_entry_hash=chain_bad), None, [("chain", 52, 48)]),
        ("the chain broken across syncs", "global", ["sync"],
         edit(grown(50, 52, 54), 50, prev_entry_hash=chain_bad), None, [("chain", 50, 48)]),
    ]
    for title, chain, command, pages, last_ids, want in rows:
        db = STORE.copy(mirrors[chain], os.path.join(work, "case.db"))
        log.serve_pages(pages, last_ids)
        expect_alarms(tool, log, url, db, title, command + ["-chain", chain], want, before_nonces, before)

    # With -chain none recorded, a broken chain raises nothing; a grown last page
    # and pages served as other bytes (same decoded fields) raise nothing either.
    quiet_rows = [
        ("chain none: broken within a page", "none", ["sync"], edit(grown(50, 52, 54), 52, prev_entry_hash=chain_bad),
         None, GROWN_IDS),
        ("chain none: broken across syncs", "none", ["sync"], edit(grown(50, 52, 54), 50, prev_entry_hash=chain_bad),
         None, GROWN_IDS),
        ("the last page grown at its end", "global", ["sync"],
         chained(base[:-1] + [base[-1] + [make_entry(50), make_entry(52)]]), None, [50, 52]),
        ("every page served as other bytes, audit", "global", ["audit"], base, reencoded(base), []),
    ]
    for title, chain, command, pages, bodies, new_ids in quiet_rows:
        db = STORE.copy(mirrors[chain], os.path.join(work, "case.db"))
        log.serve_pages(pages, bodies=bodies)
        log.reset()
        proc = tool.sync(db, "-chain", chain, command=command[0])
        m = SUMMARY.fullmatch(text(proc))
        check(proc.returncode == 0 and m and (int(m.group(2)), int(m.group(3))) == (len(new_ids), max([48] + new_ids)),
              f"{title}: {proc.returncode} {text(proc)!r}")
        check(tool.alarms(db, "-all") == [], f"{title}: no alarm")
        check(command[0] != "audit" or set(requested_cursors(log)) >= {p[0]["id"] - 2 for p in base},
              f"{title}: every stored page requested again: {requested_cursors(log)}")
        if new_ids:
            status, answers, _ = tool.lookup(db, [f"n-{i}" for i in new_ids])
            check(status == 0 and all(k == "entry" for k, _ in answers), f"{title}: the new entries taken: {answers}")

    # The id at or below the cursor on a new mirror's first page: nothing stored.
    db = STORE.fresh(os.path.join(work, "fresh.db"))
    log.serve_pages(chained([[make_entry(0), make_entry(2), make_entry(4)]] + base[1:]))
    proc = tool.sync(db)
    got = alarm_lines(text(proc))
    check(proc.returncode == 1 and got and {g[1] for g in got} <= {"cursor", "order"} and "cursor" in {g[1] for g in got}
          and all((g[2], g[3]) == (0, 0) for g in got) and pages_twice(db)[0] == 0,
          f"an id at or below the cursor on the first page: {proc.returncode} {text(proc)!r}")

    # An entry inserted into an older page is caught by the rotating sample: every
    # stored page but the last is requested again within ceil(7 / 2) syncs.
    db = STORE.copy(mirrors["none"], os.path.join(work, "case.db"))
    log.serve_pages(insert(base, 14, make_entry(15)))
    outcomes = []
    for _ in range(4):
        log.reset()
        proc = tool.sync(db, "-sample", "2", "-chain", "none")
        outcomes.append(proc.returncode)
        if proc.returncode != 0:
            break
    check(outcomes[-1] == 1 and all(s == 0 for s in outcomes[:-1])
          and [(a["check"], a["entry_id"], a["cursor"]) for a in tool.alarms(db)] == [("inserted", 15, 12)],
          f"inserted, caught by the sample: statuses {outcomes}, {text(proc)!r}")

    # Two histories served alternately, one sync each (the second rewrites an entry of
    # every page but the last): the second or third sync raises the alarm.
    db = STORE.fresh(os.path.join(work, "split.db"))
    other = base
    for page in base[:-1]:
        other = edit(other, page[0]["id"], payload_hash="d" * 64)
    statuses = []
    for n in range(4):
        log.serve_pages(base if n % 2 == 0 else other)
        statuses.append(tool.sync(db).returncode)
    check(statuses[0] == 0 and 1 in statuses[1:3] and all(s in (0, 1) for s in statuses)
          and all(a["check"] == "changed" for a in tool.alarms(db)) and tool.alarms(db),
          f"two histories alternately: statuses {statuses}, alarms {tool.alarms(db)}")
    _, got, _ = tool.lookup(db, before_nonces)
    check(got == before, "two histories alternately: lookups as after the first sync")

    # A page that cannot be read ends the paging: status 2 and the lookup's own
    # message; the pages before it (this sync's too) kept, and lookups answer as the
    # verifier does live. Once the page reads, the next sync goes on from there.
    pages = grown(50, 52, 54)
    pages = pages + chained([[make_entry(56), make_entry(58)]], prev=pages[-1][-1]["this_entry_hash"])
    asked = ["n-2", "n-48", "n-50", "n-54", "n-56", "n-58", "n-absent"]
    live = tool.live
    for title, body in [("a page that does not parse", (200, b'{"entries": [{"id": 56, "kind": ')),
                        ("a page whose entries are not a list", (200, b'{"entries": 5, "last_id": 58}')),
                        ("a page answered with http 500", (500, b"try later"))]:
        db = STORE.copy(mirrors["global"], os.path.join(work, "case.db"))
        log.serve_pages(pages, bodies={54: body})
        proc = tool.sync(db)
        said = live.verifier_says("n-absent")
        check(said[0] == 2 and said[1].startswith("lookup transparency log: "), f"{title}: the verifier says {said}")
        check(proc.returncode == 2 and text(proc).startswith(said[1] + "\n"),
              f"{title}: sync {proc.returncode} {text(proc)!r}, want {said[1]!r}")
        check(tool.alarms(db, "-all") == [], f"{title}: no alarm")
        st = tool.status(db)
        check(st.get("pages") == "9" and st.get("last id") == "54"
              and said[1][len("lookup transparency log: "):] in st.get("end", ""),
              f"{title}: the pages before it kept, the error recorded: {st}")
        live.compare(title, db, asked)
        log.serve_pages(pages)
        sync_ok(tool, log, db, f"{title}, mended", new_entries=2, last_id=58)
        live.compare(f"{title}, mended", db, asked)

    # The log's very first entry is not checked against any before it.
    db = STORE.fresh(os.path.join(work, "first.db"))
    log.serve_pages(edit(base, 2, prev_entry_hash="c" * 64))
    sync_ok(tool, log, db, "the first entry's prev_entry_hash", new_entries=len(BASE_IDS))


def alarm_lines(err):
    return [(int(m.group(1)), m.group(2), int(m.group(3)), int(m.group(4)), m.group(5))
            for m in map(ALARM_LINE.fullmatch, err.splitlines()) if m]


def as_expected(got, want):
    """The alarms (id, check, entry, cursor, detail) against the rows' (check, entry,
    cursor); a set of checks: one alarm or one of each, "cursor" among them."""
    if len(want) == 1 and isinstance(want[0][0], set):
        checks, entry, cursor = want[0]
        return (1 <= len(got) <= len(checks) and {g[1] for g in got} <= checks and "cursor" in {g[1] for g in got}
                and len({g[1] for g in got}) == len(got) and all((g[2], g[3]) == (entry, cursor) for g in got))
    return sorted(g[1:4] for g in got) == sorted(want)


def expect_alarms(tool, log, url, db, title, command, want, nonces, before):
    held = stored_pages(db)
    for round_ in (1, 2):  # the same open alarm, seen again: reported, not recorded again
        log.reset()
        proc = tool.sync(db, *command[1:], command=command[0])
        err = text(proc)
        lines = err.splitlines()
        got = alarm_lines(err)
        check(proc.returncode == 1 and len(got) == len(lines) - 1 and SUMMARY.fullmatch(lines[-1] + "\n"),
              f"{title} (sync {round_}): status {proc.returncode}, {err!r}")
        check(as_expected(got, want), f"{title} (sync {round_}): alarms {got}, want {want}")
        # A log caught rewriting its history is not followed past the page that showed it.
        cursors = requested_cursors(log)
        check(max(cursors) <= max([BASE_IDS[-1]] + [g[3] for g in got]),
              f"{title} (sync {round_}): paged on past the alarm: {cursors}")
        check(stored_pages(db) == held, f"{title} (sync {round_}): the stored pages changed")
        stored = tool.alarms(db)
        check([(a["id"], a["check"], a["entry_id"], a["cursor"], a["detail"]) for a in stored] == got,
              f"{title} (sync {round_}): `alarms` {stored} for the lines {got}")
    for a in stored:
        request = f"{url}/api/v1/transparency/log?after={a['cursor']}&limit=1000"
        check(a["request"] == request and RFC3339_UTC.fullmatch(a["detected_at"] or "")
              and a["cleared_at"] is None and a["note"] is None and a["detail"],
              f"{title}: alarm fields {a}")
        served = as_read(next((e for p in log.pages for e in p if e["id"] == a["entry_id"]), None))
        if a["check"] == "changed":  # stored and seen: the entry objects themselves
            fields = [k for k in set(a["stored"]) | set(a["seen"]) if a["stored"].get(k) != a["seen"].get(k)]
            check(fields and all(k in a["detail"] for k in fields) and "\n" not in a["detail"],
                  f"{title}: the detail names the fields changed {fields}: {a['detail']!r}")
            check(a["stored"] != a["seen"] and a["seen"] == served,
                  f"{title}: stored and seen, as the service sent them: "
                  f"{ {k: (a['stored'].get(k), a['seen'].get(k), served.get(k)) for k in served if a['seen'].get(k) != served.get(k) or a['stored'].get(k) != a['seen'].get(k)} }")
        elif a["check"] == "vanished":
            check(a["stored"]["id"] == a["entry_id"] and a["seen"] is None, f"{title}: vanished {a}")
        elif a["check"] == "inserted":
            check(a["stored"] is None and a["seen"] == served, f"{title}: inserted {a}")
    st = tool.status(db)
    check(st.get("open alarms") == str(len(stored)), f"{title}: status {st}")
    _, after, _ = tool.lookup(db, nonces)
    check(after == before, f"{title}: lookups after the alarm differ from before it: {after} {before}")


# --- 2. Lookups against the live verifier ----------------------------------

class Live:
    """The verifier and the batch, run live against the service, for a nonce each."""

    def __init__(self, tool, verifier, batch, url, work):
        self.tool, self.verifier, self.batch, self.url, self.work = tool, verifier, batch, url, work
        self.n = 0

    def evidence(self, nonce):
        self.n += 1
        path = os.path.join(self.work, f"ev-{self.n}.json")
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(json.dumps({"nonce": nonce}))
        return path

    def verifier_says(self, nonce):
        proc = subprocess.run([self.verifier, "-log", self.url, "-pubkey", "ab" * 32, self.evidence(nonce)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return differential.outcome_of(proc) + (proc.stdout.decode("utf-8", "surrogateescape"),)

    def compare(self, title, db, nonces):
        status, answers, proc = self.tool.lookup(db, nonces)
        if not check(answers is not None, f"{title}: lookup {status} {text(proc)!r}"):
            return
        check(status == (0 if all(k == "entry" for k, _ in answers) else 1), f"{title}: lookup status {status}")
        paths = [self.evidence(n) for n in nonces]
        proc = subprocess.run([self.batch, "-log", self.url, "-json", "-pubkey", "ab" * 32, *paths],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        batch_lines = proc.stdout.decode("utf-8", "surrogateescape").split("\n")[:-1]
        for nonce, (kind, got), line in zip(nonces, answers, batch_lines):
            res = json.loads(line)
            status, message, report = self.verifier_says(nonce)
            if message.startswith("lookup transparency log: "):
                check((kind, got) == ("error", message[len("lookup transparency log: "):]),
                      f"{title}: {nonce!r}: mirror {kind} {got!r}, the verifier {message!r}")
                continue
            check(kind == "entry", f"{title}: {nonce!r}: mirror {kind} {got!r}, the verifier found it: {message!r}")
            if kind != "entry":
                continue
            entry = json.loads(got)
            if "entry" in res:
                check(raw_entry(line) == got, f"{title}: {nonce!r}: mirror {got}, the batch {raw_entry(line)}")
            if report.startswith("verify: "):
                parts = REPORT_LABEL.split(report.rstrip("\n"))  # a text may hold a line break
                fields = dict(zip(parts[1::2], parts[2::2]))
                mine = {"log entry id": str(entry["id"]), "kind": entry["kind"], "subject (nonce)": entry["subject_ref"],
                        "payload_hash": entry["payload_hash"], "this_entry_hash": entry["this_entry_hash"],
                        "prev_entry_hash": entry["prev_entry_hash"], "public_key_id": entry["public_key_id"],
                        "created_at": entry["created_at"]}
                check(all(fields[k] == v for k, v in mine.items()),
                      f"{title}: {nonce!r}: mirror {mine}, the verifier {fields}")
            else:
                check("entry" not in res, f"{title}: {nonce!r}: {res}")


def lookups(tool, log, work):
    odd = ['n-"quoted"', "n-back\\slash", "n-tab\tx", "n-line\nbreak", "n-\u00e9t\u00e9", "n-\U0001f600",
           "n-\u2028", "n-</script>"]
    ids = iter(range(1, 100))
    entries = []

    def add(**over):
        entries.append(make_entry(next(ids), **over))
    for i, nonce in enumerate(odd):
        add(subject_ref=nonce)
        add(subject_ref=f"filler-{i}")
    add(subject_ref="n-dup", payload_hash="1" * 64)
    add(subject_ref="n-none", payload_hash=None, public_key_id=None, kind=None, created_at=None)
    add(subject_ref="n-empty", payload_hash="", public_key_id="", kind="", tenant_id="", created_at=None)
    for i, when in enumerate(["2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+05:30",
                              "2024-12-31T23:59:59.999999999-08:00", "2024-02-29T00:00:00-00:00",
                              "2024-05-01T12:00:00+14:00", "1970-01-01T00:00:00.000000001Z"]):
        add(subject_ref=f"n-time-{i}", created_at=when)
    add(subject_ref="n-dup", payload_hash="2" * 64)  # a later page: the first entry wins
    add(subject_ref="n-extra", extra={"nested": [1, "x"]}, public_key_id="hub-\u00fc")
    pages = chained([entries[i:i + 4] for i in range(0, len(entries), 4)], prev=ZERO)
    # Escapes that no writer needs: a solidus, a letter, a surrogate pair in upper case.
    bodies, cursor = {}, 0
    for page in pages:
        body = json.dumps({"entries": page, "last_id": page[-1]["id"]})
        body = body.replace("/", "\\/").replace('"n-d', '"n-\\u0064').replace("\\ud83d\\ude00", "\\uD83D\\uDE00")
        bodies[cursor] = (200, body.encode())
        cursor = page[-1]["id"]
    log.serve_pages(pages, bodies=bodies)
    db = STORE.fresh(os.path.join(work, "lookups.db"))
    sync_ok(tool, log, db, "lookups", new_entries=len(entries), last_id=entries[-1]["id"])
    nonces = sorted(set(nonces_of(pages))) + ["n-absent", "n-dup"]
    tool.live.compare("lookups", db, nonces)


# --- 3. kill -9 during a first sync ----------------------------------------

def kills(tool, log, work, seed, runs=50):
    pages = paged(range(1, 161), 2)  # 80 pages: more than one commit batch
    log.serve_pages(pages)
    nonces = nonces_of(pages) + ["n-absent"]
    ref_db = STORE.fresh(os.path.join(work, "ref.db"))
    started = time.monotonic()
    sync_ok(tool, log, ref_db, "kill: reference", new_entries=160, last_id=160)
    full = time.monotonic() - started
    _, ref, _ = tool.lookup(ref_db, nonces)
    ref_pages = pages_twice(ref_db)
    check(ref_pages == (80, 80), f"kill: the reference mirror's pages {ref_pages}")
    rng = random.Random(seed)
    print(f"kill -9: seed {seed}, a full sync {full:.2f} s", flush=True)
    for run in range(runs):
        db = STORE.fresh(os.path.join(work, "killed.db"))
        delay = rng.uniform(0, full * 1.2)
        proc = subprocess.Popen([tool.program, "sync", "-log", tool.url, "-db", db], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        STORE.settle(db)
        resumed = tool.sync(db)
        _, got, _ = tool.lookup(db, nonces)
        twice = pages_twice(db) if resumed.returncode == 0 and STORE.exists(db) else None
        ok = (check(resumed.returncode == 0 and SUMMARY.fullmatch(text(resumed)),
                    f"kill run {run} (seed {seed}, {delay:.3f} s): the next sync {resumed.returncode} {text(resumed)!r}")
              and check(got == ref, f"kill run {run} (seed {seed}, {delay:.3f} s): lookups differ from the reference")
              and check(twice == ref_pages, f"kill run {run} (seed {seed}, {delay:.3f} s): pages {twice}"))
        if not ok:
            break


# --- 4. A full disk ---------------------------------------------------------

def full_disk(tool, log, work):
    """The disk fills in the middle of a sync that commits more than once: it ends with
    the message, the batch open then rolled back, the batches before it kept."""
    pages = paged(range(1, 301), 2, signature="A" * 1200)  # 150 pages, a few KiB each
    nonces = nonces_of(pages) + ["n-absent"]
    ref = os.path.join(work, "full-ref.db")
    log.serve_pages(pages)
    sync_ok(tool, log, ref, "full disk: reference")
    _, want, _ = tool.lookup(ref, nonces)
    small = os.path.join(work, "small")
    os.mkdir(small)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=576k", "tmpfs", small],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        print(f"full disk: skipped, mount not permitted: {mounted.stderr.decode().strip()}", flush=True)
        return
    roomy = os.path.join(work, "moved.db")
    try:
        db = os.path.join(small, "m.db")
        log.serve_pages(pages[:6])
        sync_ok(tool, log, db, "full disk: the first pages", new_entries=12, last_id=12)
        log.serve_pages(pages)
        proc = tool.sync(db)
        check(proc.returncode == 2 and message(proc) == "write mirror: No space left on device\n",
              f"full disk: {proc.returncode} {text(proc)!r}")
        check(not os.path.exists(db + "-journal"), "full disk: the journal left behind")
        shutil.move(db, roomy)
    finally:
        subprocess.run(["umount", small])
    con = sqlite3.connect(f"file:{roomy}?mode=ro", uri=True)
    check(con.execute("PRAGMA integrity_check").fetchall() == [("ok",)], "full disk: the moved file's integrity")
    con.close()
    held, distinct = pages_twice(roomy)
    print(f"full disk: {held} of {len(pages)} pages kept", flush=True)
    kept = len(nonces_of(pages[:held]))
    _, got, _ = tool.lookup(roomy, nonces)
    check(6 <= held < len(pages) and distinct == held
          and got == want[:kept] + [("error", f"nonce {n} not found in transparency log") for n in nonces[kept:]],
          f"full disk: the pages kept ({held}) answer as the reference's")
    sync_ok(tool, log, roomy, "full disk: the sync goes on", new_entries=2 * (len(pages) - held), last_id=300)
    check(tool.lookup(roomy, nonces)[1] == want and pages_twice(roomy) == (len(pages), len(pages)),
          f"full disk: after the sync {pages_twice(roomy)}")


# --- 5. Files that are not a mirror ------------------------------------------

def files(tool, log, work):
    os.chdir(work)
    log.serve_pages(base_pages())
    sync_ok(tool, log, "good.db", "files: a mirror")
    nonces = nonces_of(base_pages())
    with open("notes.txt", "w") as f:
        f.write("shopping list\n" * 200)
    con = sqlite3.connect("other.db")
    con.execute("CREATE TABLE pages(seq INTEGER PRIMARY KEY, cursor INTEGER, body BLOB)")
    con.execute("INSERT INTO pages VALUES (1, 0, x'00')")
    con.commit()
    con.close()
    con = sqlite3.connect("other-id.db")
    con.execute("PRAGMA application_id = 1234")
    con.execute("PRAGMA user_version = 1")
    con.execute("CREATE TABLE t(x)")
    con.commit()
    con.close()
    open("empty.db", "wb").close()
    shutil.copyfile("good.db", "newer.db")
    con = sqlite3.connect("newer.db")
    con.execute("PRAGMA user_version = 4")
    con.commit()
    con.close()

    # A leaf of the pages table (with large database pages, perhaps its only one), the one nearest
    # the middle of the file, overwritten.
    shutil.copyfile("good.db", "damaged.db")
    con = sqlite3.connect("damaged.db")
    size = con.execute("PRAGMA page_size").fetchone()[0]
    count = con.execute("PRAGMA page_count").fetchone()[0]
    leaves = [r[0] for r in con.execute("SELECT pageno FROM dbstat WHERE name = 'pages' AND pagetype = 'leaf'")]
    con.close()
    if check(leaves, "files: the pages table has no leaf"):
        leaf = min(leaves, key=lambda p: abs(p - count / 2))
        with open("damaged.db", "r+b") as f:
            f.seek((leaf - 1) * size)
            f.write(b"\xde\xad\xbe\xef" * (size // 4))
        con = sqlite3.connect("file:damaged.db?mode=ro", uri=True)
        try:
            damaged = con.execute("PRAGMA integrity_check").fetchall() != [("ok",)]
        except sqlite3.DatabaseError:
            damaged = True
        con.close()
        check(damaged, "files: the damaged fixture is damaged")

    not_mirror = "mirror {} is not a mirror of a transparency log\n"
    commands = [["sync", "-log", tool.url], ["audit", "-log", tool.url], ["lookup", "n-2"], ["status"], ["alarms"]]
    rows = [("notes.txt", not_mirror, commands),
            ("other.db", not_mirror, commands),
            ("other-id.db", not_mirror, commands),
            ("empty.db", not_mirror, [["lookup", "n-2"], ["status"], ["alarms"]]),
            ("newer.db", "mirror {} was written by a newer version (schema 4; this program reads schema 3)\n", commands),
            ("damaged.db", "mirror {} is damaged: database disk image is malformed\n",
             [["lookup", *nonces], ["audit", "-log", tool.url]])]
    for path, want, runs in rows:
        for args in runs:
            before = file_bytes(path)
            log.reset()
            proc = tool.run(args[0], "-db", path, *args[1:])
            check(proc.returncode == 2 and message(proc) == want.format(path) and proc.stdout == b"",
                  f"files: {path} {args[0]}: {proc.returncode} {text(proc)!r} {proc.stdout[:200]!r}")
            check(file_bytes(path) == before, f"files: {path} {args[0]}: the file's bytes changed")
            check(not os.path.exists(path + "-journal"), f"files: {path} {args[0]}: a journal left")
            check(args[0] != "sync" or log.page_requests() == 0, f"files: {path} sync: pages requested")
    # A missing file is not created by a reader; an empty one becomes a mirror on sync.
    proc = tool.run("lookup", "-db", "missing.db", "n-2")
    check(proc.returncode == 2 and not os.path.exists("missing.db"), f"files: missing.db: {proc.returncode}")
    sync_ok(tool, log, "empty.db", "files: an empty file synced")
    check(tool.lookup("empty.db", nonces)[1] == tool.lookup("good.db", nonces)[1], "files: empty.db synced")


# What the README has an operator grant a role that only reads a mirror.
READ_ONLY_GRANTS = ("GRANT CONNECT ON DATABASE {database} TO {role}; GRANT USAGE ON SCHEMA public TO {role}; "
                    "GRANT SELECT ON ALL TABLES IN SCHEMA public TO {role}; "
                    "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO {role}")
# A mirror as a newer version would write it.
NEWER_SCHEMA_SQL = "UPDATE mirror_schema SET version = 4"


def databases(tool, log, work):
    """The PostgreSQL counterpart of files: databases that are not a mirror, a
    newer schema, a missing database, a server that is not there; a role that
    may only read; a password in the URI, never shown."""
    server = STORE.server
    log.serve_pages(base_pages())
    good = STORE.fresh("good.db")
    sync_ok(tool, log, good, "databases: a mirror")
    nonces = nonces_of(base_pages()) + ["n-absent"]
    _, want, _ = tool.lookup(good, nonces)

    other = STORE.fresh("other.db")
    server.psql("CREATE TABLE pages(seq BIGINT PRIMARY KEY, cursor BIGINT, body BYTEA); "
                "INSERT INTO pages VALUES (1, 0, '\\x00')", database=STORE.name(other))
    empty = STORE.fresh("empty.db")
    newer = STORE.copy(good, "newer.db")
    server.psql(NEWER_SCHEMA_SQL, database=STORE.name(newer))
    not_mirror = "mirror {} is not a mirror of a transparency log\n"
    commands = [["sync", "-log", tool.url], ["audit", "-log", tool.url], ["lookup", "n-2"], ["status"], ["alarms"]]
    rows = [(other, not_mirror, commands),
            (empty, not_mirror, [["lookup", "n-2"], ["status"], ["alarms"]]),
            (newer, "mirror {} was written by a newer version (schema 4; this program reads schema 3)\n", commands)]
    for db, want_message, runs in rows:
        for args in runs:
            before = STORE.snapshot(db)
            log.reset()
            proc = tool.run(args[0], "-db", db, *args[1:])
            check(proc.returncode == 2 and message(proc) == want_message.format(db) and proc.stdout == b"",
                  f"databases: {db} {args[0]}: {proc.returncode} {text(proc)!r} {proc.stdout[:200]!r}")
            check(STORE.snapshot(db) == before, f"databases: {db} {args[0]}: the database changed")
            check(args[0] != "sync" or log.page_requests() == 0, f"databases: {db} sync: pages requested")
    sync_ok(tool, log, empty, "databases: an empty database synced")
    check(tool.lookup(empty, nonces)[1] == want, "databases: the empty database synced answers as the mirror")

    # No such database, no server: status 2 with libpq's reason; nothing created.
    missing = server.uri("missing_db")
    refused = f"postgresql://postgres@127.0.0.1:{free_port()}/x"
    for uri, title in [(missing, "a missing database"), (refused, "no server")]:
        for args in (["lookup", "n-2"], ["sync", "-log", tool.url]):
            proc = tool.run(args[0], "-db", uri, *args[1:])
            check(proc.returncode == 2 and message(proc).startswith(f"mirror {uri}: ") and text(proc).count("\n") == 1
                  and proc.stdout == b"", f"databases: {title}, {args[0]}: {proc.returncode} {text(proc)!r}")
    check(not STORE.exists(missing), "databases: a missing database was created")

    # A role that may only read: enough for lookup, alarms, status and the batch
    # with -offline; a sync fails without writing.
    server.psql("DROP ROLE IF EXISTS reader; CREATE ROLE reader LOGIN", database="postgres")
    server.psql(READ_ONLY_GRANTS.format(database=STORE.name(good), role="reader"),
                database=STORE.name(good))
    as_reader = server.uri(STORE.name(good), user="reader")
    before = STORE.snapshot(good)
    status, got, proc = tool.lookup(as_reader, nonces)
    check(got == want, f"databases: lookup as a reader {status} {text(proc)!r}")
    for args in (["status"], ["alarms", "-all"]):
        proc = tool.run(args[0], "-db", as_reader, *args[1:])
        check(proc.returncode == 0 and proc.stdout == tool.run(args[0], "-db", good, *args[1:]).stdout,
              f"databases: {args[0]} as a reader: {proc.returncode} {text(proc)!r}")
    evidence = tool.live.evidence("n-2")
    proc = subprocess.run([tool.live.batch, "-mirror", as_reader, "-offline", "-json", "-pubkey", "ab" * 32, evidence],
                          capture_output=True, timeout=60)
    check(proc.returncode in (0, 1) and json.loads(proc.stdout.decode().splitlines()[0])["entry"]["id"] == 2,
          f"databases: the batch -offline as a reader: {proc.returncode} {proc.stdout[:300]!r} {proc.stderr!r}")
    proc = tool.sync(as_reader)
    check(proc.returncode == 2 and STORE.snapshot(good) == before,
          f"databases: a sync as a reader: {proc.returncode} {text(proc)!r}")

    # A password in the URI: shown as ***, in messages and in what is stored.
    secret = server.uri(STORE.name(good), password="s3cret")
    masked = server.uri(STORE.name(good), password="***")
    other_log = tool.url + "/elsewhere"
    proc = tool.sync(secret, log=other_log)
    said = message(proc).split("\n")[0]
    check(proc.returncode == 2 and said == f"mirror {masked} mirrors {tool.url}, not {other_log}",
          f"databases: a password in the URI: {proc.returncode} {text(proc)!r}")
    sync_ok(tool, log, secret, "databases: a sync through a URI with a password")
    check(b"s3cret" not in STORE.snapshot(good), "databases: the URI's password stored")


# --- 6. Concurrency -----------------------------------------------------------

def concurrent(tool, log, work):
    os.chdir(work)
    base = base_pages()
    more = base + chained([[make_entry(i), make_entry(i + 2)] for i in range(50, 90, 4)],
                          prev=base[-1][-1]["this_entry_hash"])
    nonces = nonces_of(more) + ["n-absent"]
    log.serve_pages(base)
    c_db, r_db = STORE.fresh("c.db"), STORE.fresh("r.db")
    sync_ok(tool, log, c_db, "concurrent: base")
    _, before, _ = tool.lookup(c_db, nonces)
    ref = STORE.fresh(os.path.join(work, "c-ref.db"))
    log.serve_pages(more)
    sync_ok(tool, log, ref, "concurrent: reference")
    _, after, _ = tool.lookup(ref, nonces)

    # The first sync held at a page: a second fails at once; a reader sees the mirror
    # as it was.
    held = threading.Event()
    arrived = threading.Event()

    def hold():
        arrived.set()
        held.wait(60)
    held_at = more[len(base) + 3][-1]["id"]  # the fifth new page is held
    log.hooks[held_at] = hold
    first = subprocess.Popen([tool.program, "sync", "-log", tool.url, "-db", c_db], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        check(arrived.wait(30), "concurrent: the first sync reached the held page")
        second = tool.run("sync", "-log", tool.url, "-db", c_db, timeout=20)
        check(second.returncode == 2 and message(second) == f"mirror {c_db} is being synced by another process\n",
              f"concurrent: the second sync {second.returncode} {text(second)!r}")
        status, got, proc = tool.lookup(c_db, nonces)
        check(got == before, f"concurrent: a lookup during the sync {status} {text(proc)!r}")
    finally:
        held.set()
        out, err = first.communicate(timeout=60)
        log.hooks.clear()
    check(first.returncode == 0, f"concurrent: the first sync {first.returncode} {err!r}")
    check(tool.lookup(c_db, nonces)[1] == after, "concurrent: after the sync")

    # Lookups over and over while a slow sync runs: each sees the mirror before or
    # after it, never an error.
    log.serve_pages(base)
    sync_ok(tool, log, r_db, "concurrent: base again")
    log.serve_pages(more)
    for cursor in range(0, 100):
        log.hooks[cursor] = lambda: time.sleep(0.03)
    syncing = subprocess.Popen([tool.program, "sync", "-log", tool.url, "-db", r_db], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    seen = []
    while syncing.poll() is None and len(seen) < 200:
        status, got, proc = tool.lookup(r_db, nonces)
        seen.append("before" if got == before else "after" if got == after else f"{status} {text(proc)!r}")
    syncing.communicate(timeout=60)
    log.hooks.clear()
    check(syncing.returncode == 0 and seen and all(s in ("before", "after") for s in seen),
          f"concurrent: lookups during a sync: {syncing.returncode} {[s for s in seen if s not in ('before', 'after')]}")
    print(f"lookups during a sync: {seen.count('before')} before, {seen.count('after')} after", flush=True)


# --- 7. The log's URL -----------------------------------------------------------

def log_url(tool, log, work):
    os.chdir(work)
    port = tool.url.rsplit(":", 1)[1]
    log.serve_pages(base_pages())
    u_db, p_db = STORE.fresh("u.db"), STORE.fresh("p.db")
    sync_ok(tool, log, u_db, "url: first sync")
    for other in (f"http://127.0.0.1:{port}/elsewhere", f"http://localhost:{port}"):
        log.reset()
        before = STORE.snapshot(u_db)
        proc = tool.sync(u_db, log=other)
        check(proc.returncode == 2 and message(proc).split("\n")[0] == f"mirror {u_db} mirrors {tool.url}, not {other}"
              and log.requests == {} and STORE.snapshot(u_db) == before,
              f"url: another log {other}: {proc.returncode} {text(proc)!r} {dict(log.requests)}")

    secret = f"http://user:secret@127.0.0.1:{port}"
    masked = f"http://user:***@127.0.0.1:{port}"
    log.reset()
    proc = tool.sync(p_db, log=secret)
    check(proc.returncode == 0, f"url: sync with a password {proc.returncode} {text(proc)!r}")
    check(tool.status(p_db).get("log") == masked, f"url: status {tool.status(p_db)}")
    proc = tool.sync(p_db, log=f"http://user:pa55word2@127.0.0.1:{port}")
    check(proc.returncode == 0, f"url: another password is the same log: {proc.returncode} {text(proc)!r}")
    log.reset()
    proc = tool.sync(p_db, log=tool.url)
    check(proc.returncode == 2 and message(proc).split("\n")[0] == f"mirror {p_db} mirrors {masked}, not {tool.url}"
          and log.requests == {}, f"url: no password: {proc.returncode} {text(proc)!r}")
    log.serve_pages(edit(base_pages(), 46, payload_hash="e" * 64))
    proc = tool.sync(p_db, log=secret)
    alarms = tool.alarms(p_db)
    check(proc.returncode == 1 and len(alarms) == 1
          and alarms[0]["request"] == f"{masked}/api/v1/transparency/log?after=42&limit=1000",
          f"url: an alarm's request {alarms}")
    stored = STORE.snapshot(p_db)
    check(b"secret" not in stored and b"pa55word2" not in stored, "url: a password in the mirror's bytes")
    check(b"secret" not in proc.stderr and all("secret" not in json.dumps(a) for a in alarms),
          "url: a password in the alarms")


# --- 8. Memory ---------------------------------------------------------------------

def memory(tool, log, work, spawner):
    big = "B" * (1 << 20)
    pages = paged(range(1, 97), 1, signature=big)  # 96 pages of 1 MiB
    log.serve_pages(pages)
    db = STORE.fresh(os.path.join(work, "mem.db"))
    run = spawner.run([tool.program, "sync", "-log", tool.url, "-db", db], None, work, dict(os.environ), 120)
    check(run.returncode == 0 and run.peak_mib < 64,
          f"memory: a sync of 96 MiB: {run.returncode}, peak {run.peak_mib:.0f} MiB (at most 64) {run.stderr!r}")
    print(f"memory: a sync of 96 pages of 1 MiB: peak {run.peak_mib:.0f} MiB", flush=True)
    STORE.fresh(db)


SECTIONS = ["hostile", "lookups", "kill", "disk", "files", "concurrent", "logurl", "memory"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mirror", required=True)
    ap.add_argument("--verifier", required=True)
    ap.add_argument("--batch", required=True)
    ap.add_argument("--no-memory-limits", action="store_true")
    ap.add_argument("--seed", type=int, default=None, help="the kill -9 delays' seed (default: random)")
    ap.add_argument("--only", nargs="*", choices=SECTIONS, default=SECTIONS)
    ap.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite",
                    help="keep the mirrors in SQLite files or on a PostgreSQL server of the test's own")
    a = ap.parse_args()
    global STORE
    STORE = stores.make(a.store)
    program, verifier, batch = (os.path.abspath(p) for p in (a.mirror, a.verifier, a.batch))
    spawner = None if a.no_memory_limits else Spawner()  # started while this process is small
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 32)

    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        log = MirrorLog()
        server = scripted_log.serve(log)
        url = f"http://127.0.0.1:{server.server_address[1]}"
        tool = Tool(program, url)
        tool.live = Live(tool, verifier, batch, url, work)
        sections = {
            "hostile": lambda section: hostile(tool, log, url, section),
            "lookups": lambda section: lookups(tool, log, section),
            "kill": lambda section: kills(tool, log, section, seed),
            "disk": lambda section: full_disk(tool, log, section),
            "files": lambda section: (databases if STORE.kind == "postgres" else files)(tool, log, section),
            "concurrent": lambda section: concurrent(tool, log, section),
            "logurl": lambda section: log_url(tool, log, section),
            "memory": lambda section: memory(tool, log, section, spawner),
        }
        for name in a.only:
            if name == "memory" and spawner is None:
                print("memory: left out (--no-memory-limits)", flush=True)
            elif name == "disk" and STORE.kind == "postgres":
                print("disk: a full disk is the server's own (SQLite only)", flush=True)
            else:
                run_section(name, work, sections[name], log.hooks.clear)
        server.shutdown()
    STORE.stop()
    if spawner:
        spawner.stop()
    return verdict("mirror test", f" (kill -9 seed {seed})")


if __name__ == "__main__":
    sys.exit(main())

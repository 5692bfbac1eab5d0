#!/usr/bin/env python3
"""A first sync split across workers (sync -shard, -range) and joined by stitch, end to end,
against the mirror test's scripted log on 127.0.0.1.

    shards_test.py --mirror PATH --batch PATH --readme README.md [--store sqlite|postgres] [--seed N]

Each case compares the stitched mirror with one synced from 0 on the same log: the stored
pages (seq, cursor, ids, entries, body) and the lookups of every nonce. With SQLite each
worker writes a file of its own, which the stitch names; with --store postgres (a server
the test starts for itself) every worker writes into the one database, all at once, and
the stitch joins the shares it holds. Cases:
  order     4 shares in a random order, one killed with -9 mid-way and run again (with
            PostgreSQL: the four at once, held until all four hold the mirror)
  uneven    pages of uneven sizes and gaps in the ids: the shares' boundaries miss the
            pages', the stitch fetches between
  unmet     a share whose pages never meet the ones before it: fetched again, and said
  rewrite   a broken hash chain across a join: the sequential sync's alarm
  refused   an unstitched share file: lookup, the batch's -mirror, an ordinary sync
  busy      two workers of one share at once: the second refused at once; a lookup beside
            a worker: refused as not complete, never another error
  readme    the README's GNU parallel lines (one host, and --sshlogin; with PostgreSQL its
            form into one database too), the Slurm array's script with its task's
            variables set (SQLite), and the Kubernetes worker's command with
            JOB_COMPLETION_INDEX set, run as written, then the stitch Job's
"""

import argparse
import json
import os
import random
import re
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
SHARE_LINE = re.compile(r"tavrel-log-mirror: share after (\d+) to (?:(\d+)|the listing's end): (\d+) pages requested, "
                        r"(\d+) new entries, last id (\d+), \d+\.\d s\n")
NEVER_MET = "tavrel-log-mirror: share after {}: its pages never met the pages before it; fetched again\n"
UNSTITCHED = "mirror {} is not complete: its shares are not stitched yet (run tavrel-log-mirror stitch)\n"


def D(name):
    """What -db takes for the mirror of that name (a file, or a database of the store's)."""
    return mt.STORE.db(name)


def uneven(ids, sizes):
    """ids in pages of the sizes given, in turn, chained."""
    pages, at, k = [], 0, 0
    while at < len(ids):
        n = sizes[k % len(sizes)]
        pages.append([mt.make_entry(i) for i in ids[at:at + n]])
        at, k = at + n, k + 1
    return mt.chained(pages)


def share_pages(db):
    return mt.query(db, "SELECT share, n, cursor, first_id, last_id, entries, body FROM share_pages ORDER BY share, n")


def pages_of(db, request):
    """The pages of the share of request (the shares' numbers differ from one mirror to another)."""
    return mt.query(db, "SELECT n, cursor, first_id, last_id, entries, body FROM share_pages WHERE share = "
                        f"(SELECT id FROM shares WHERE request = '{request}') ORDER BY n")


def reference(tool, log, db):
    """A mirror synced from 0, and its lookups of every nonce the log holds (and one it does not)."""
    nonces = [e["subject_ref"] for page in log.pages for e in page] + ["n-absent"]
    proc = tool.sync(db)
    check(proc.returncode in (0, 1), f"reference sync: {proc.returncode} {mt.text(proc)!r}")
    return nonces, mt.stored_pages(db), tool.lookup(db, nonces)[1]


def same_as(tool, title, db, ref):
    nonces, pages, answers = ref
    check(mt.stored_pages(db) == pages, f"{title}: the stored pages differ from a sync from 0")
    check(tool.lookup(db, nonces)[1] == answers, f"{title}: the lookups differ from a sync from 0")


def stitched_as(tool, title, db, ref, proc, unmet=()):
    said = mt.text(proc)
    want = "".join(NEVER_MET.format(u) for u in unmet)
    check(proc.returncode == 0 and said.startswith(want) and mt.SUMMARY.fullmatch(said[len(want):]),
          f"{title}: stitch {proc.returncode} {said!r}")
    same_as(tool, title, db, ref)


def worker(tool, db, *how):
    proc = tool.run("sync", "-log", tool.url, "-db", db, *how)
    check(proc.returncode == 0 and SHARE_LINE.fullmatch(mt.text(proc)), f"worker {how}: {proc.returncode} "
                                                                        f"{mt.text(proc)!r}")
    return proc


def start(tool, db, *how):
    return subprocess.Popen([tool.program, "sync", "-log", tool.url, "-db", db, *how], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def ended(proc, what, status=0):
    """proc's status (status expected) and its standard error, once it ends."""
    _, err = proc.communicate(timeout=120)
    said = err.decode("utf-8", "surrogateescape")
    check(proc.returncode == status and (status != 0 or SHARE_LINE.fullmatch(said)),
          f"{what}: {proc.returncode} {said!r}")
    return said


def workers(tool, prefix, hows):
    """The workers of a split, each how the arguments of one; returns the mirror to stitch into
    and the share files the stitch names. SQLite: each worker into a file of its own, one
    after another; PostgreSQL: all at once into the mirror's own database (no share files)."""
    if mt.STORE.kind == "sqlite":
        files = [f"{prefix}{i}.db" for i in range(len(hows))]
        for f, how in zip(files, hows):
            worker(tool, f, *how)
        return "m.db", files
    m = D("m.db")
    procs = [start(tool, m, *how) for how in hows]
    for how, proc in zip(hows, procs):
        ended(proc, f"worker {how}")
    return m, []


def first_cursors(m, files):
    return sorted(c for db in files or [m] for (c,) in mt.query(db, "SELECT first_cursor FROM shares"))


def order(tool, log, rng):
    if mt.STORE.kind == "postgres":
        return order_together(tool, log, rng)
    log.serve_pages(mt.paged(range(1, 161), 2))  # 80 pages; a share of 20 is more than a commit batch
    ref = reference(tool, log, "ref.db")
    # Share 1 is killed at its 18th page (its first 16 committed), then run again.
    subprocess.run([tool.program, "sync", "-log", tool.url, "-db", "whole-1.db", "-shard", "1/4"], capture_output=True)
    killed = {}

    def kill():
        log.hooks.pop(40 + 2 * 17, None)
        killed["proc"].kill()

    for i in rng.sample(range(4), 4):
        if i == 1:
            log.hooks[40 + 2 * 17] = kill
            killed["proc"] = subprocess.Popen([tool.program, "sync", "-log", tool.url, "-db", "s1.db", "-shard", "1/4"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            check(killed["proc"].wait(timeout=60) == -9, "order: share 1 was not killed")
            check(0 < len(share_pages("s1.db")) < 20, f"order: killed share 1 holds {len(share_pages('s1.db'))} pages")
        worker(tool, f"s{i}.db", "-shard", f"{i}/4")
    check(share_pages("s1.db") == share_pages("whole-1.db"), "order: the share killed and run again differs")
    again = worker(tool, "s1.db", "-shard", "1/4")
    check(" 0 new entries" in mt.text(again), f"order: a finished share run again: {mt.text(again)!r}")
    # A mirror holds any number of shares, each known by its request.
    worker(tool, "s1.db", "-shard", "2/4")
    check(mt.query("s1.db", "SELECT request FROM shares ORDER BY first_cursor") == [("-shard 1/4",), ("-shard 2/4",)],
          f"order: the shares of s1.db: {mt.query('s1.db', 'SELECT request, first_cursor FROM shares')}")
    log.reset()
    proc = tool.run("stitch", "-log", tool.url, "-db", "m.db", "s2.db", "s0.db", "s3.db", "s1.db")
    stitched_as(tool, "order", "m.db", ref, proc)
    # Only the page after the end, and the sync's sample of older pages.
    check(log.page_requests() == 3, f"order: the stitch asked the log for {log.page_requests()} pages")
    log.serve_pages(mt.grown(162, 164, base=mt.paged(range(1, 161), 2)))
    mt.sync_ok(tool, log, "m.db", "order: a sync after the stitch", new_entries=2, last_id=164)


def order_together(tool, log, rng):
    """order with PostgreSQL: the four workers at once into one database, share 1 killed."""
    log.serve_pages(mt.paged(range(1, 161), 2))  # 80 pages; a share of 20 is more than a commit batch
    ref = reference(tool, log, D("ref.db"))
    whole, m = D("whole-1.db"), D("m.db")
    worker(tool, whole, "-shard", "1/4")
    # Each worker's probe of the log's end asks for the page after 0 first: the first four
    # are held until all four workers hold the mirror, each with its own share's lock.
    together, probes = threading.Barrier(4, timeout=30), iter(range(4))

    def probe():
        if next(probes, None) is not None:
            together.wait()

    def kill():
        log.hooks.pop(40 + 2 * 17, None)
        procs[1].kill()

    log.hooks[0] = probe
    log.hooks[40 + 2 * 17] = kill  # share 1's 18th page (its first 16 committed)
    procs = {}
    for i in rng.sample(range(4), 4):
        procs[i] = start(tool, m, "-shard", f"{i}/4")
    for i, proc in procs.items():
        ended(proc, f"order: worker {i}/4", status=-9 if i == 1 else 0)
    log.hooks.clear()
    check(not together.broken, "order: the four workers did not hold the mirror at once")
    check(0 < len(pages_of(m, "-shard 1/4")) < 20, f"order: killed share 1 holds {len(pages_of(m, '-shard 1/4'))} pages")
    mt.STORE.settle(m)  # the killed worker's session, and its share's lock, ended by the server
    worker(tool, m, "-shard", "1/4")
    check(pages_of(m, "-shard 1/4") == pages_of(whole, "-shard 1/4"), "order: the share killed and run again differs")
    again = worker(tool, m, "-shard", "1/4")
    check(" 0 new entries" in mt.text(again), f"order: a finished share run again: {mt.text(again)!r}")
    log.reset()
    proc = tool.run("stitch", "-log", tool.url, "-db", m)
    stitched_as(tool, "order", m, ref, proc)
    check(log.page_requests() == 3, f"order: the stitch asked the log for {log.page_requests()} pages")
    check(mt.query(m, "SELECT count(*) FROM shares") == [(0,)], "order: the stitched mirror still holds shares")
    log.serve_pages(mt.grown(162, 164, base=mt.paged(range(1, 161), 2)))
    mt.sync_ok(tool, log, m, "order: a sync after the stitch", new_entries=2, last_id=164)


def gaps(tool, log):
    """uneven: the shares' boundaries (whole first pages after the first page) miss the pages'."""
    log.serve_pages(uneven(list(range(3, 400, 3)) + list(range(401, 460)), [3, 5, 2, 4, 7]))
    ref = reference(tool, log, D("ref.db"))
    m, files = workers(tool, "u", [("-shard", f"{i}/4") for i in range(4)])
    firsts = [f for f in first_cursors(m, files) if f != 0]
    check(len(firsts) == 3 and any(f not in log.by_cursor for f in firsts),
          f"uneven: every share begins at a page boundary {firsts}")
    proc = tool.run("stitch", "-log", tool.url, "-db", m, *files)
    stitched_as(tool, "uneven", m, ref, proc)


def unmet(tool, log):
    """unmet: pages of 4 at cursors 0, 4, 8...; from 42 on, 46, 50...: never one of them."""
    log.between = 4
    try:
        log.serve_pages(mt.paged(range(1, 81), 4))
        ref = reference(tool, log, D("ref.db"))
        m, files = workers(tool, "ab", [("-range", "0:40"), ("-range", "42:")])
        proc = tool.run("stitch", "-log", tool.url, "-db", m, *files)
        stitched_as(tool, "unmet", m, ref, proc, unmet=[42])
    finally:
        del log.between


def rewrite(tool, log):
    """rewrite: entry 81 (share 2's first) does not chain to entry 80 (share 1's last)."""
    log.serve_pages(mt.edit(mt.paged(range(1, 161), 2), 81, prev_entry_hash=mt.sha("another history")))
    ref = reference(tool, log, D("ref.db"))
    m, files = workers(tool, "r", [("-shard", f"{i}/4") for i in range(4)])
    proc = tool.run("stitch", "-log", tool.url, "-db", m, *files)
    seq = mt.text(tool.sync(D("seq.db")))
    check(proc.returncode == 1 and mt.alarm_lines(mt.text(proc)) == mt.alarm_lines(seq)
          and [a[1] for a in mt.alarm_lines(seq)] == ["chain"],
          f"rewrite: stitch {proc.returncode} {mt.text(proc)!r}, a sync from 0 {seq!r}")
    strip = lambda alarms: [{k: v for k, v in a.items() if k != "detected_at"} for a in alarms]
    check(strip(tool.alarms(m)) == strip(tool.alarms(D("ref.db"))), "rewrite: the alarms differ")
    check(mt.stored_pages(m) == ref[1], "rewrite: the stored pages differ from a sync from 0")


def refused(tool, log, batch):
    log.serve_pages(mt.paged(range(1, 31), 3))
    x = D("x.db")
    worker(tool, x, "-shard", "0/2")
    evidence = os.path.abspath("ev.json")
    with open(evidence, "w") as f:
        f.write(json.dumps({"nonce": "n-3"}))
    runs = [[tool.program, "lookup", "-db", x, "n-3"],
            [tool.program, "sync", "-log", tool.url, "-db", x],
            [batch, "-mirror", x, "-offline", "-pubkey", "ab" * 32, evidence],
            [batch, "-mirror", x, "-log", tool.url, "-pubkey", "ab" * 32, evidence]]
    for args in runs:
        before = mt.STORE.snapshot(x)
        proc = subprocess.run(args, capture_output=True)
        said = proc.stderr.decode()
        check(proc.returncode == 2 and said.split(": ", 1)[-1] == UNSTITCHED.format(x),
              f"refused: {args[1:3]}: {proc.returncode} {said!r}")
        check(mt.STORE.snapshot(x) == before, f"refused: {args[1:3]} changed the file")


def busy(tool, log):
    log.serve_pages(mt.paged(range(1, 121), 3))
    m = D("b.db")
    held, arrived = threading.Event(), threading.Event()

    def hold():
        arrived.set()
        held.wait(60)
    log.hooks[30] = hold  # the share's first page: -range needs no probe
    first = start(tool, m, "-range", "30:90")
    try:
        check(arrived.wait(30), "busy: the first worker reached its first page")
        second = tool.run("sync", "-log", tool.url, "-db", m, "-range", "30:90", timeout=20)
        refusal = (f"mirror {m} is being synced by another process\n" if mt.STORE.kind == "sqlite"
                   else f"mirror {m}: the share of -range 30:90 is being synced by another process\n")
        check(second.returncode == 2 and mt.message(second) == refusal,
              f"busy: a second worker of the share {second.returncode} {mt.text(second)!r}")
        if mt.STORE.kind == "postgres":
            worker(tool, m, "-range", "0:30")  # another share meanwhile
        proc = tool.run("lookup", "-db", m, "n-3", timeout=20)
        check(proc.returncode == 2 and mt.message(proc) == UNSTITCHED.format(m),
              f"busy: a lookup beside a held worker {proc.returncode} {mt.text(proc)!r}")
    finally:
        held.set()
    # Lookups over and over while the worker pages: each refused as not complete.
    for cursor in range(33, 90, 3):
        log.hooks[cursor] = lambda: time.sleep(0.02)
    seen = []
    while first.poll() is None and len(seen) < 100:
        proc = tool.run("lookup", "-db", m, "n-3", timeout=20)
        seen.append(proc.returncode == 2 and mt.message(proc) == UNSTITCHED.format(m) or (proc.returncode, mt.text(proc)))
    ended(first, "busy: the first worker")
    log.hooks.clear()
    check(seen and all(s is True for s in seen), f"busy: lookups beside a worker: {[s for s in seen if s is not True]}")


def readme_blocks(readme):
    text = open(readme, encoding="utf-8").read()
    section = text.split("### A first sync split across workers", 1)[1].split("\n### ", 1)[0]
    return re.findall(r"```sh\n(.*?)```\n", section, re.S)


def readme(tool, log, readme_path):
    blocks = readme_blocks(readme_path)
    one_host, several = blocks[0], blocks[1]
    into_one = next(b for b in blocks if b.startswith("parallel") and '-db "$MIRROR"' in b)
    kube = next(b for b in blocks if "kubectl create job tavrel-log-shards" in b)
    log.serve_pages(mt.paged(range(1, 121), 3))
    ref = reference(tool, log, D("ref.db"))
    env = dict(os.environ, LOG=tool.url, PATH=os.path.dirname(tool.program) + os.pathsep + os.environ["PATH"])
    # The forms with share files, or the form into one mirror (a file takes one worker at a time).
    runs = [("parallel", one_host, {}), ("parallel --sshlogin", several + one_host.split("\n")[1], {"HOSTS": ":"})]
    if mt.STORE.kind == "postgres":
        runs = [("parallel into one mirror", into_one, {"MIRROR": D("parallel-mirror.db")})]
    for title, block, extra in runs:
        folder = title.replace(" ", "")
        os.mkdir(folder)
        proc = subprocess.run(["bash", "-e", "-c", block], cwd=folder, env=dict(env, **extra),
                              capture_output=True, timeout=120)
        check(proc.returncode == 0, f"readme {title}: {proc.returncode} {proc.stderr!r}")
        same_as(tool, f"readme {title}", extra.get("MIRROR", os.path.join(folder, "log.db")), ref)
    if mt.STORE.kind == "sqlite":
        # The Slurm array's script, as each task of `sbatch --array=0-3` runs it, then the stitch.
        slurm = next(b for b in blocks if "SLURM_ARRAY_TASK_ID" in b)
        os.mkdir("slurm")
        for task in ("3", "1", "0", "2"):
            proc = subprocess.run(["sh", "-c", slurm], cwd="slurm", capture_output=True, timeout=60,
                                  env=dict(env, SLURM_ARRAY_TASK_ID=task, SLURM_ARRAY_TASK_COUNT="4"))
            check(proc.returncode == 0, f"readme slurm: task {task}: {proc.returncode} {proc.stderr!r}")
        proc = subprocess.run(["bash", "-e", "-c", one_host.split("\n")[1]], cwd="slurm", env=env,
                              capture_output=True, timeout=60)
        check(proc.returncode == 0, f"readme slurm: the stitch {proc.returncode} {proc.stderr!r}")
        same_as(tool, "readme slurm", os.path.join("slurm", "log.db"), ref)
    # The Kubernetes Job: the worker's command as the README has kubectl write it, with the
    # Job's variables (the password, were there one, from the Secret), each pod at once on
    # PostgreSQL; then the stitch Job's command against the same URI.
    command = re.search(r"-- sh -c '([^']*)'", kube).group(1)
    job = dict(env, MIRROR=D("k.db"), SHARDS="4", PGPASSWORD="unused-with-trust")
    pods = []
    for index in ("2", "0", "3", "1"):
        pods.append((index, subprocess.Popen(["sh", "-c", command], stderr=subprocess.PIPE,
                                             env=dict(job, JOB_COMPLETION_INDEX=index))))
        if mt.STORE.kind == "sqlite":
            pods[-1][1].wait(timeout=60)
    for index, pod in pods:
        ended(pod, f"readme: the Job's pod {index}")
    stitch = re.search(r"-- sh -c '([^']*)'", next(b for b in blocks if "tavrel-log-stitch" in b)).group(1)
    proc = subprocess.run(["sh", "-c", stitch], capture_output=True, timeout=60, env=job)
    stitched_as(tool, "readme kubernetes", job["MIRROR"], ref, proc)


SECTIONS = ["order", "uneven", "unmet", "rewrite", "refused", "busy", "readme"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mirror", required=True)
    ap.add_argument("--batch", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite",
                    help="where the mirrors are kept: SQLite files, or databases on a PostgreSQL server of the test's own")
    ap.add_argument("--seed", type=int, default=None, help="the order of the workers (default: random)")
    ap.add_argument("--only", nargs="*", choices=SECTIONS, default=SECTIONS)
    a = ap.parse_args()
    program, batch, readme_path = (os.path.abspath(p) for p in (a.mirror, a.batch, a.readme))
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    mt.STORE = mt.stores.make(a.store)
    with tempfile.TemporaryDirectory() as work:
        log = mt.MirrorLog()
        server = mt.scripted_log.serve(log)
        tool = mt.Tool(program, f"http://127.0.0.1:{server.server_address[1]}")
        sections = {
            "order": lambda section: order(tool, log, rng),
            "uneven": lambda section: gaps(tool, log),
            "unmet": lambda section: unmet(tool, log),
            "rewrite": lambda section: rewrite(tool, log),
            "refused": lambda section: refused(tool, log, batch),
            "busy": lambda section: busy(tool, log),
            "readme": lambda section: readme(tool, log, readme_path),
        }
        for name in a.only:
            mt.run_section(name, work, sections[name], log.hooks.clear)
        server.shutdown()
    mt.STORE.stop()
    return mt.verdict("shards test", f" (seed {seed})")


if __name__ == "__main__":
    sys.exit(main())

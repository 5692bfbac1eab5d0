#!/usr/bin/env python3
"""A first sync split across workers (sync -shard, -range) and joined by stitch, end to end,
against the mirror test's scripted log on 127.0.0.1.

    shards_test.py --mirror PATH --batch PATH --readme README.md [--seed N]

Each case compares the stitched mirror with one synced from 0 on the same log: the stored
pages (seq, cursor, ids, entries, body) and the lookups of every nonce. Cases:
  order     4 shares in a random order, one killed with -9 mid-way and run again
  uneven    pages of uneven sizes and gaps in the ids: the shares' boundaries miss the
            pages', the stitch fetches between
  unmet     a share whose pages never meet the ones before it: fetched again, and said
  rewrite   a broken hash chain across a join: the sequential sync's alarm
  refused   an unstitched share file: lookup, the batch's -mirror, an ordinary sync
  readme    the README's GNU parallel lines (one host, and --sshlogin), and the Kubernetes
            worker's command with JOB_COMPLETION_INDEX set, run as written
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mirror_test as mt  # noqa: E402  (its scripted log and helpers)

FAILURES = []
mt.check = lambda cond, what: check(cond, what)
SHARE_LINE = re.compile(r"tavrel-log-mirror: share after (\d+) to (?:(\d+)|the listing's end): (\d+) pages requested, "
                        r"(\d+) new entries, last id (\d+), \d+\.\d s\n")
NEVER_MET = "tavrel-log-mirror: share after {}: its pages never met the pages before it; fetched again\n"
UNSTITCHED = "mirror {} is not complete: its shares are not stitched yet (run tavrel-log-mirror stitch)\n"


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr, flush=True)
    return cond


class EvenLog(mt.MirrorLog):
    """The mirror test's log, whose pages after a cursor between its pages hold `between`
    entries (the mirror test's log: 3)."""

    between = mt.PER_PAGE

    def page(self, after):
        if after in self.by_cursor:
            return super().page(after)
        entries = [e for page in self.pages for e in page if e["id"] > after][:self.between]
        return {"entries": entries, "last_id": entries[-1]["id"] if entries else after}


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


def order(tool, log, rng):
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


def gaps(tool, log):
    """uneven: the shares' boundaries (whole first pages after the first page) miss the pages'."""
    log.serve_pages(uneven(list(range(3, 400, 3)) + list(range(401, 460)), [3, 5, 2, 4, 7]))
    ref = reference(tool, log, "ref.db")
    for i in range(4):
        worker(tool, f"u{i}.db", "-shard", f"{i}/4")
    firsts = [mt.query(f"u{i}.db", "SELECT first_cursor FROM shares")[0][0] for i in range(1, 4)]
    check(any(f not in log.by_cursor for f in firsts), f"uneven: every share begins at a page boundary {firsts}")
    proc = tool.run("stitch", "-log", tool.url, "-db", "m.db", *[f"u{i}.db" for i in range(4)])
    stitched_as(tool, "uneven", "m.db", ref, proc)


def unmet(tool, log):
    """unmet: pages of 4 at cursors 0, 4, 8...; from 42 on, 46, 50...: never one of them."""
    EvenLog.between = 4
    log.serve_pages(mt.paged(range(1, 81), 4))
    ref = reference(tool, log, "ref.db")
    worker(tool, "a.db", "-range", "0:40")
    worker(tool, "b.db", "-range", "42:")
    proc = tool.run("stitch", "-log", tool.url, "-db", "m.db", "a.db", "b.db")
    stitched_as(tool, "unmet", "m.db", ref, proc, unmet=[42])
    EvenLog.between = mt.PER_PAGE


def rewrite(tool, log):
    """rewrite: entry 81 (share 2's first) does not chain to entry 80 (share 1's last)."""
    log.serve_pages(mt.edit(mt.paged(range(1, 161), 2), 81, prev_entry_hash=mt.sha("another history")))
    ref = reference(tool, log, "ref.db")
    for i in range(4):
        worker(tool, f"r{i}.db", "-shard", f"{i}/4")
    proc = tool.run("stitch", "-log", tool.url, "-db", "m.db", *[f"r{i}.db" for i in range(4)])
    seq = mt.text(tool.sync("seq.db"))
    check(proc.returncode == 1 and mt.alarm_lines(mt.text(proc)) == mt.alarm_lines(seq)
          and [a[1] for a in mt.alarm_lines(seq)] == ["chain"],
          f"rewrite: stitch {proc.returncode} {mt.text(proc)!r}, a sync from 0 {seq!r}")
    strip = lambda alarms: [{k: v for k, v in a.items() if k != "detected_at"} for a in alarms]
    check(strip(tool.alarms("m.db")) == strip(tool.alarms("ref.db")), "rewrite: the alarms differ")
    check(mt.stored_pages("m.db") == ref[1], "rewrite: the stored pages differ from a sync from 0")


def refused(tool, log, batch):
    log.serve_pages(mt.paged(range(1, 31), 3))
    worker(tool, "x.db", "-shard", "0/2")
    evidence = os.path.abspath("ev.json")
    with open(evidence, "w") as f:
        f.write(json.dumps({"nonce": "n-3"}))
    runs = [[tool.program, "lookup", "-db", "x.db", "n-3"],
            [tool.program, "sync", "-log", tool.url, "-db", "x.db"],
            [batch, "-mirror", "x.db", "-offline", "-pubkey", "ab" * 32, evidence],
            [batch, "-mirror", "x.db", "-log", tool.url, "-pubkey", "ab" * 32, evidence]]
    for args in runs:
        before = mt.file_bytes("x.db")
        proc = subprocess.run(args, capture_output=True)
        said = proc.stderr.decode()
        check(proc.returncode == 2 and said.split(": ", 1)[-1] == UNSTITCHED.format("x.db"),
              f"refused: {args[1:3]}: {proc.returncode} {said!r}")
        check(mt.file_bytes("x.db") == before, f"refused: {args[1:3]} changed the file")


def readme_blocks(readme):
    text = open(readme, encoding="utf-8").read()
    section = text.split("### A first sync split across workers", 1)[1].split("\n### ", 1)[0]
    return re.findall(r"```sh\n(.*?)```\n", section, re.S)


def readme(tool, log, readme_path):
    blocks = readme_blocks(readme_path)
    one_host, several = blocks[0], blocks[1]
    kube = next(b for b in blocks if "kubectl create job tavrel-log-shards" in b)
    log.serve_pages(mt.paged(range(1, 121), 3))
    ref = reference(tool, log, "ref.db")
    env = dict(os.environ, LOG=tool.url, PATH=os.path.dirname(tool.program) + os.pathsep + os.environ["PATH"])
    for title, block, extra in (("parallel", one_host, {}), ("parallel --sshlogin", several + one_host.split("\n")[1],
                                                            {"HOSTS": ":"})):
        os.mkdir(title.replace(" ", ""))
        proc = subprocess.run(["bash", "-e", "-c", block], cwd=title.replace(" ", ""), env=dict(env, **extra),
                              capture_output=True, timeout=120)
        check(proc.returncode == 0, f"readme {title}: {proc.returncode} {proc.stderr!r}")
        same_as(tool, f"readme {title}", os.path.join(title.replace(" ", ""), "log.db"), ref)
    # The Kubernetes worker: the command as the README has kubectl write it, with the Job's variables.
    command = re.search(r"-- sh -c '([^']*)'", kube).group(1)
    os.mkdir("shares")
    for index in ("2", "0", "3", "1"):
        proc = subprocess.run(["sh", "-c", command], capture_output=True, timeout=60,
                              env=dict(env, JOB_COMPLETION_INDEX=index, SHARDS="4", SHARES=os.path.abspath("shares")))
        check(proc.returncode == 0 and SHARE_LINE.fullmatch(proc.stderr.decode()),
              f"readme: the Job's pod {index}: {proc.returncode} {proc.stderr!r}")
    stitch = re.search(r"-- sh -c '([^']*)'", next(b for b in blocks if "tavrel-log-stitch" in b)).group(1)
    stitch = stitch.replace("/data/log.db", "k.db")
    proc = subprocess.run(["sh", "-c", stitch], capture_output=True, timeout=60,
                          env=dict(env, SHARES=os.path.abspath("shares")))
    stitched_as(tool, "readme kubernetes", "k.db", ref, proc)


SECTIONS = ["order", "uneven", "unmet", "rewrite", "refused", "readme"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mirror", required=True)
    ap.add_argument("--batch", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--seed", type=int, default=None, help="the order of the workers (default: random)")
    ap.add_argument("--only", nargs="*", choices=SECTIONS, default=SECTIONS)
    a = ap.parse_args()
    program, batch, readme_path = (os.path.abspath(p) for p in (a.mirror, a.batch, a.readme))
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as work:
        log = EvenLog()
        server = mt.scripted_log.serve(log)
        tool = mt.Tool(program, f"http://127.0.0.1:{server.server_address[1]}")
        for name in a.only:
            before = len(FAILURES)
            section = os.path.join(work, name)
            os.mkdir(section)
            os.chdir(section)
            try:
                if name == "order":
                    order(tool, log, rng)
                elif name == "uneven":
                    gaps(tool, log)
                elif name == "unmet":
                    unmet(tool, log)
                elif name == "rewrite":
                    rewrite(tool, log)
                elif name == "refused":
                    refused(tool, log, batch)
                elif name == "readme":
                    readme(tool, log, readme_path)
            except Exception:
                import traceback
                check(False, f"{name}: {traceback.format_exc()}")
            finally:
                log.hooks.clear()
                os.chdir(work)
            print(f"{name}: {len(FAILURES) - before} failures", flush=True)
        server.shutdown()
    if FAILURES:
        print(f"{len(FAILURES)} failures (seed {seed})", file=sys.stderr)
        return 1
    print("shards test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

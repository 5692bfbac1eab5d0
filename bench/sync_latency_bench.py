#!/usr/bin/env python3
"""The first sync of a log over a network with latency: one fetcher against several.

    python3 bench/sync_latency_bench.py [--build build] [--runs 3] [--pages 1000] [--delay-ms 20]

A log of --pages pages (3 entries each) is served on 127.0.0.1 by the tests'
scripted log with a round trip of --delay-ms: real netem delay on the loopback
of a network namespace of the bench's own when the kernel has it (`unshare -n`,
`tc qdisc ... netem`, half the delay each way), else a server that waits that
long before each answer. Which one was used is printed. Measured side by side
in one run, alternating, --runs times each: the first sync into a new mirror
with -fetchers 1, 4 and 8, then 4 and 8 shards as separate processes
(`sync -shard i/n` each into a file of its own, all at once, then `stitch`);
the wall time of each and the speed-up over one fetcher (target: 6 x at 8
fetchers, and at 8 shards with their stitch). 1000 round trips of 20 ms are
20 s.

Nothing leaves 127.0.0.1.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import scripted_log  # noqa: E402

INSIDE = "TAVREL_LATENCY_BENCH_NETNS"  # set when running in the bench's own namespace


def netem_command(delay_ms):
    """The command that reruns this script in a new network namespace whose loopback
    delays every packet, or None when that cannot be made here."""
    if not shutil.which("unshare") or not shutil.which("tc"):
        return None
    probe = subprocess.run(["unshare", "-n", "sh", "-c",
                            f"ip link set lo up && tc qdisc add dev lo root netem delay {delay_ms / 2}ms"],
                           capture_output=True)
    if probe.returncode != 0:
        print(f"netem: not available ({probe.stderr.decode().strip()}): a server that waits instead", flush=True)
        return None
    script = (f"ip link set lo up && tc qdisc add dev lo root netem delay {delay_ms / 2}ms && "
              f"exec {sys.executable} \"$0\" \"$@\"")
    return ["unshare", "-n", "sh", "-c", script, os.path.abspath(__file__), *sys.argv[1:]]


class WaitingHandler(scripted_log.Handler):
    delay = 0.0

    def do_GET(self):
        time.sleep(self.delay)
        super().do_GET()


def serve(pages, delay):
    log = scripted_log.Log()
    log.filler(pages * scripted_log.PER_PAGE)
    server = scripted_log.Server(log)
    WaitingHandler.delay = delay
    server.RequestHandlerClass = WaitingHandler
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def first_sync(program, url, work, *extra):
    db = os.path.join(work, "bench.db")
    for suffix in ("", "-journal", "-wal"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    started = time.monotonic()
    proc = subprocess.run([program, "sync", "-log", url, "-db", db, *extra], capture_output=True)
    took = time.monotonic() - started
    if proc.returncode != 0:
        sys.exit(f"sync {' '.join(extra)}: status {proc.returncode}: {proc.stderr.decode()}")
    return took


def fetcher_rows(program):
    """(label, how to run it) for each row of the table: the sync with 1, 4, 8 fetchers."""
    return [(f"sync -fetchers {n}", lambda url, work, n=n: first_sync(program, url, work, "-fetchers", str(n)))
            for n in (1, 4, 8)]


def sharded_sync(program, url, work, shares):
    """Every share's worker at once (`sync -shard i/n`, each into a file of its own),
    then the stitch into a new mirror: the wall time of the whole."""
    files = [os.path.join(work, f"share-{i}.db") for i in range(shares)]
    db = os.path.join(work, "stitched.db")
    for path in files + [db]:
        for suffix in ("", "-journal"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
    started = time.monotonic()
    workers = [subprocess.Popen([program, "sync", "-shard", f"{i}/{shares}", "-log", url, "-db", f],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for i, f in enumerate(files)]
    for i, w in enumerate(workers):
        _, err = w.communicate()
        if w.returncode != 0:
            sys.exit(f"sync -shard {i}/{shares}: status {w.returncode}: {err.decode()}")
    proc = subprocess.run([program, "stitch", "-log", url, "-db", db, *files], capture_output=True)
    took = time.monotonic() - started
    if proc.returncode != 0:
        sys.exit(f"stitch of {shares} shares: status {proc.returncode}: {proc.stderr.decode()}")
    return took


def shard_rows(program):
    """(label, how to run it) for separate shard processes and their stitch: 4 and 8 shares."""
    return [(f"{n} shards + stitch", lambda url, work, n=n: sharded_sync(program, url, work, n)) for n in (4, 8)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--pages", type=int, default=1000)
    ap.add_argument("--delay-ms", type=float, default=20)
    a = ap.parse_args()
    program = os.path.join(a.build, "cmd", "tavrel-log-mirror", "tavrel-log-mirror")
    if os.environ.get(INSIDE):
        latency, wait = f"netem delay {a.delay_ms / 2:g} ms each way on the namespace's loopback", 0.0
    else:
        command = netem_command(a.delay_ms)
        if command:
            sys.exit(subprocess.run(command, env=dict(os.environ, **{INSIDE: "1"})).returncode)
        latency, wait = f"the server waits {a.delay_ms:g} ms before each answer", a.delay_ms / 1000
    server = serve(a.pages, wait)
    url = f"http://127.0.0.1:{server.server_address[1]}"
    rows = fetcher_rows(program) + shard_rows(program)
    times = {label: [] for label, _ in rows}
    print(f"{a.pages} pages, round trip {a.delay_ms:g} ms ({latency}), {a.runs} runs", flush=True)
    with tempfile.TemporaryDirectory() as work:
        for run in range(a.runs):
            for label, go in rows:
                times[label].append(go(url, work))
                print(f"run {run + 1}: {label}: {times[label][-1]:.2f} s", flush=True)
    server.shutdown()
    base = times[rows[0][0]]
    print("\n| how | wall time, median (range) | speed-up over 1 fetcher, median (range) |")
    print("|---|---:|---:|")
    for label, _ in rows:
        t = times[label]
        ups = [b / x for b, x in zip(base, t)]  # each run against the one-fetcher sync of the same run
        print(f"| {label} | {statistics.median(t):.2f} s ({min(t):.2f}-{max(t):.2f}) "
              f"| {statistics.median(ups):.2f} x ({min(ups):.2f}-{max(ups):.2f}) |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The idle cost of `tavrel-log-mirror watch`: a watch following a log with no
new entries, its syncs included.

    python3 bench/watch_bench.py [--build build] [--every 1s] [--seconds 60] [--pages 100] [--runs 1]

A log of --pages pages of 1000 entries is served on 127.0.0.1 by the mirror
test's scripted service (in this process; its own CPU time is not counted).
A mirror is synced to its end first; then a watch with a watch list of 1000
nonces runs with -every (1 s: sixty times as many syncs as the default), and
after a warm-up of 5 s its CPU time (utime + stime of /proc/PID/stat) is read
over --seconds, as a share of one processor and per sync (the key listing's
requests count the syncs), and its peak resident memory (VmHWM of
/proc/PID/status) at the end. The share at the default -every 60s is the CPU
time a sync over 60 s: between syncs the watch sleeps in poll(). Targets
(at the default -every): well under 1 % (reported against 1 %), at most 32 MiB.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "mirror"))
import mirror_test as mt  # noqa: E402  (the scripted log)

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime (fields 14 and 15)


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--every", default="1s")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--pages", type=int, default=100)
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    program = os.path.join(a.build, "cmd", "tavrel-log-mirror", "tavrel-log-mirror")
    if not os.path.exists(program):
        sys.exit(f"{program}: not built")

    mt.PER_PAGE = 1000
    pages = mt.paged(range(1, a.pages * 1000 + 1), 1000)
    log = mt.MirrorLog(pages)
    server = mt.differential.serve(log)
    url = f"http://127.0.0.1:{server.server_address[1]}"
    rows = []
    with tempfile.TemporaryDirectory() as work:
        db = os.path.join(work, "m.db")
        proc = subprocess.run([program, "sync", "-log", url, "-db", db], capture_output=True)
        if proc.returncode != 0:
            sys.exit(f"sync: {proc.returncode} {proc.stderr!r}")
        listed = os.path.join(work, "list")
        with open(listed, "w") as f:
            f.writelines(f"nonce device-{i}\n" for i in range(1000))
        for run in range(a.runs):
            watch = subprocess.Popen([program, "watch", "-log", url, "-db", db, "-every", a.every, "-match", listed,
                                      "-json"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            time.sleep(5)
            log.reset()
            t0, c0 = time.monotonic(), cpu_seconds(watch.pid)
            time.sleep(a.seconds)
            t1, c1 = time.monotonic(), cpu_seconds(watch.pid)
            peak = peak_mib(watch.pid)
            requests = log.page_requests()
            syncs = sum(n for path, n in log.requests.items() if "/transparency/keys" in path)  # one a sync
            watch.send_signal(signal.SIGTERM)
            out, _ = watch.communicate(timeout=60)
            beats = out.count(b'"event":"heartbeat"')
            share = 100 * (c1 - c0) / (t1 - t0)
            per_sync = 1000 * (c1 - c0) / max(syncs, 1)
            rows.append((share, peak, requests, beats, watch.returncode, syncs, per_sync))
    server.shutdown()
    print(f"watch -every {a.every} over a mirror of {a.pages * 1000} entries ({a.pages} pages), "
          f"1000 nonces watched, {a.seconds:.0f} s measured after 5 s:")
    print("| run | CPU (% of one processor) | at -every 60s | target | peak RSS (MiB) | target | syncs | "
          "CPU a sync (ms) | page requests | heartbeats | status |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for i, (share, peak, requests, beats, status, syncs, per_sync) in enumerate(rows, 1):
        # The default -every: one such sync a minute (the sleeping between costs nothing).
        print(f"| {i} | {share:.2f} | {per_sync / 600:.3f} | < 1 | {peak:.1f} | <= 32 | {syncs} | {per_sync:.1f} | "
              f"{requests} | {beats} | {status} |")
    missed = [r for r in rows if r[6] / 600 >= 1 or r[1] > 32]
    if missed:
        print(f"missed the targets (at the default -every 60s) in {len(missed)} of {len(rows)} runs")
    if any(r[0] >= 1 for r in rows):
        print(f"at -every {a.every} itself the share is 1 % or more: the syncs' own cost, not the waiting")
    return 0


if __name__ == "__main__":
    sys.exit(main())

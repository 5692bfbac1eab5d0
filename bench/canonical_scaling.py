#!/usr/bin/env python3
"""Time and peak memory of tavrel-eat-canonical against the size of the evidence.

    python3 bench/canonical_scaling.py [--build build] [--sizes 1,10,100,500] [--runs 3]
                                        [--dense] [--plot bench/canonical_scaling.png]

For each size (in MB) the evidence of make_evidence.py is generated, and the tool is run
--runs times with its output going to /dev/null (it streams it), timed as a whole process
(the best and the mean wall time) with its peak resident memory measured by GNU time. Prints
a table and, when matplotlib is there (Debian: python3-matplotlib), draws time and peak
memory against the size: both should grow in a straight line, the memory at most twice the
file. Needs python3 and GNU time (/usr/bin/time).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from lookup_bench import run_where_matplotlib_is  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_once(argv):
    """Wall time in seconds and peak resident memory in bytes of one run."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} ended with status {done.returncode}: {done.stderr.decode()}")
    return elapsed, int(done.stderr.decode().split()[-1]) * 1024


def plot(rows, path, kind):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no plot: matplotlib is not installed; Debian: python3-matplotlib)", file=sys.stderr)
        return False
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.2), dpi=100)
    mb = [r["mb"] for r in rows]
    left.plot(mb, [r["best"] for r in rows], "o-", color="tab:blue", label="tavrel-eat-canonical (best run)")
    left.plot(mb, [r["mean"] for r in rows], "s--", color="tab:blue", alpha=0.5, label="mean of the runs")
    left.set_xlabel("evidence, MB")
    left.set_ylabel("whole run, s")
    left.set_title("Time")
    right.plot(mb, [r["rss"] / 1e6 for r in rows], "o-", color="tab:red", label="peak resident memory")
    right.plot(mb, [2 * m for m in mb], ":", color="gray", label="twice the file")
    right.plot(mb, mb, "--", color="gray", alpha=0.6, label="the file")
    right.set_xlabel("evidence, MB")
    right.set_ylabel("MB")
    right.set_title("Peak memory")
    for ax in (left, right):
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.suptitle(f"Canonical form of generated evidence ({kind}), against its size")
    fig.tight_layout()
    fig.savefig(path)
    return True


def main():
    run_where_matplotlib_is(__file__)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory")
    parser.add_argument("--sizes", default="1,10,100,500", help="sizes in MB (default 1,10,100,500)")
    parser.add_argument("--runs", type=int, default=3, help="runs per size (default 3)")
    parser.add_argument("--dense", action="store_true", help="make_evidence.py's denser document")
    parser.add_argument("--plot", default=os.path.join(REPO, "bench", "canonical_scaling.png"),
                        help="where the plot goes (default bench/canonical_scaling.png)")
    args = parser.parse_args()
    tool = os.path.join(args.build, "cmd", "tavrel-eat-canonical", "tavrel-eat-canonical")
    if not os.access(tool, os.X_OK):
        sys.exit(f"canonical_scaling: {tool} is not built")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("canonical_scaling: GNU time (/usr/bin/time) not found")
    kind = "dense" if args.dense else "records"
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for size in [float(s) for s in args.sizes.split(",")]:
            path = os.path.join(work, "eat.json")
            subprocess.run([sys.executable, os.path.join(REPO, "bench", "make_evidence.py"), path, "--megabytes",
                            str(size)] + (["--dense"] if args.dense else []), check=True)
            nbytes = os.path.getsize(path)
            runs = [run_once([tool, path]) for _ in range(args.runs)]
            times = [t for t, _ in runs]
            rows.append({"mb": nbytes / 1e6, "best": min(times), "mean": sum(times) / len(times),
                         "rss": max(m for _, m in runs)})
            os.remove(path)
    print(f"| evidence ({kind}) | best | mean | rate (best) | peak memory | against the file |")
    print("|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['mb']:.1f} MB | {r['best']:.3f} s | {r['mean']:.3f} s | {r['mb'] / r['best']:.0f} MB/s "
              f"| {r['rss'] / 1e6:.0f} MB | {r['rss'] / (r['mb'] * 1e6):.2f} x |")
    if plot(rows, args.plot, kind):
        print(f"plot: {os.path.relpath(args.plot, REPO)}")


if __name__ == "__main__":
    main()

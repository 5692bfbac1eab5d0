#!/usr/bin/env python3
"""The batch tool over a 1000-page log against its floor.

    python3 bench/batch_bench.py [--build build] [--runs 3] [--plot bench/batch_scaling.png]
                                 [--pages 1000] [--files 10000] [--compare OTHER-BUILD] [--quick]

A generated log of 1000 pages of 1000 entries is served as static files by
nginx on 127.0.0.1 over plain HTTP/1.1. 10,000 small evidence files are signed
with one Ed25519 key, their entries spread evenly over the log (the last one
on the last page). Measured, alternating, --runs times each:

  - tavrel-verify-eat-batch over all 10,000 files, the default -j;
  - the floor: curl fetching every page in one process over one connection,
    plus the CPU time of 10,000 Ed25519 checks at the rate that
    `openssl speed ed25519` gives, spread over the processors;
  - tavrel-verify-eat once through the whole log (the file on the last page);
  - tavrel-verify-eat once per file: 20 files spread over the log, each run
    alone, the mean extrapolated to 10,000 files.

Then the peak memory of the 10,000-file run (GNU time), and the batch's time
against the number of files (100 to 10,000, spread over the log) into a PNG
when matplotlib is there. --compare runs another build's batch (an older
version, say) in the same rounds, and its peak memory; --quick leaves out the
verifier once per file and the scaling. Needs nginx, curl, openssl, GNU time and the
python3-cryptography package (all Debian). Nothing leaves 127.0.0.1.
"""

import argparse
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lookup_bench import NGINX_CONF, free_port, make_tls, peak_memory_kb, run, run_where_matplotlib_is, wait_listening  # noqa: E402

PER_PAGE = 1000
SCALING = [100, 300, 1000, 3000, 10000]
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(argv, env, ok=(0,)):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode not in ok:
        sys.exit(f"batch_bench: {argv[0]} ended with {done.returncode}: {done.stderr.decode(errors='replace')}")
    return elapsed


def ed25519_rate():
    out = run("openssl", "speed", "-seconds", "2", "ed25519").decode()
    m = re.search(r"Ed25519\)\s+\S+\s+\S+\s+\S+\s+(\S+)", out)
    if not m:
        sys.exit("batch_bench: cannot read the rate from openssl speed ed25519")
    return float(m.group(1))


def span(xs):
    return f"{min(xs):.3f} to {max(xs):.3f}"


def main():
    run_where_matplotlib_is(__file__)
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--plot", default=os.path.join(REPO, "bench", "batch_scaling.png"))
    ap.add_argument("--pages", type=int, default=1000)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--compare", help="another build whose batch runs in the same rounds")
    ap.add_argument("--quick", action="store_true", help="no verifier once per file, no scaling")
    args = ap.parse_args()
    PAGES, FILES = args.pages, args.files
    other = os.path.join(args.compare, "cmd", "tavrel-verify-eat-batch", "tavrel-verify-eat-batch") \
        if args.compare else None
    batch = os.path.join(args.build, "cmd", "tavrel-verify-eat-batch", "tavrel-verify-eat-batch")
    verifier = os.path.join(args.build, "cmd", "tavrel-verify-eat", "tavrel-verify-eat")
    maker = os.path.join(args.build, "bench", "make_bench_log")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"

    work = tempfile.mkdtemp(prefix="batch-bench-")
    os.chmod(work, 0o755)
    nginx = None
    try:
        for sub in ("www/pages", "tmp", "ev"):
            os.makedirs(os.path.join(work, sub))
        key = Ed25519PrivateKey.generate()
        pubkey = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
        key_id = pubkey[:16]
        paths = []
        with open(f"{work}/overrides.tsv", "w") as overrides:
            for i in range(FILES):
                nonce = f"batch-bench-{i:05d}"
                body = ('{"nonce":"%s","iat":1767225600,"ueid":"AQIDBAUGBwgJ","claim":"%s"}\n'
                        % (nonce, "x" * 200)).encode()
                path = f"{work}/ev/{i:05d}.json"
                with open(path, "wb") as f:
                    f.write(body)
                paths.append(path)
                entry_id = (i + 1) * (PAGES * PER_PAGE // FILES)  # the last one is the log's last entry
                overrides.write(f"{entry_id}\t{nonce}\t{base64.b64encode(key.sign(body)).decode()}\t{key_id}\n")
        run(maker, f"{work}/www/pages", str(PAGES), f"@{work}/overrides.tsv")
        make_tls(work)  # the shared nginx configuration also listens for TLS

        ports = {"http": free_port(), "https": free_port()}
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(NGINX_CONF.format(user="user root;\n" if os.geteuid() == 0 else "", d=work, **ports))
        nginx = subprocess.Popen([nginx_bin, "-c", f"{work}/nginx.conf", "-p", work, "-e", f"{work}/error.log",
                                  "-g", f"daemon off; pid {work}/nginx.pid;"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(ports["http"], nginx):
            sys.exit("batch_bench: nginx did not start")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        base = f"http://127.0.0.1:{ports['http']}"

        def batch_cmd(files, program=batch):
            with open(f"{work}/list-{len(files)}.txt", "w") as f:
                f.write("".join(p + "\n" for p in files))
            return [program, "-log", base, "-pubkey", pubkey, "-files-from", f"{work}/list-{len(files)}.txt"]

        curl = ["curl", "-s", "--fail", "--noproxy", "*", "--http1.1", "-o", "/dev/null",
                f"{base}/api/v1/transparency/log?after=[0-{(PAGES - 1) * PER_PAGE}:{PER_PAGE}]&limit=1000"]
        full = batch_cmd(paths)
        done = subprocess.run(full, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0 or done.stdout.count(b"\nOK ") != FILES - 1:
            sys.exit(f"batch_bench: the batch did not verify every file: {done.stderr.decode(errors='replace')}")
        print(done.stderr.decode().strip())

        rate = ed25519_rate()
        cpus = len(os.sched_getaffinity(0))
        checks = FILES / rate / cpus
        print(f"openssl speed ed25519: {rate:.0f} verifications/s; {FILES} checks over {cpus} processors: "
              f"{checks * 1000:.0f} ms")

        batch_t, curl_t, whole_t, other_t = [], [], [], []
        other_full = batch_cmd(paths, other) if other else None
        for _ in range(args.runs):
            batch_t.append(timed(full, env))
            curl_t.append(timed(curl, env))
            if other:
                other_t.append(timed(other_full, env))
            whole_t.append(timed([verifier, "-log", base, "-pubkey", pubkey, paths[-1]], env))
        ratios = [b / (c + checks) for b, c in zip(batch_t, curl_t)]
        step = FILES // 20
        per_file = [] if args.quick else [timed([verifier, "-log", base, "-pubkey", pubkey, paths[i]], env)
                                          for i in range(step // 2, FILES, step)]
        one_by_one = sum(per_file) / len(per_file) * FILES if per_file else 0
        peak = peak_memory_kb(full, env)

        mean = lambda xs: sum(xs) / len(xs)  # noqa: E731
        print(f"\n| run ({args.runs} runs each, alternating) | time (mean) | range |")
        print("|---|---:|---:|")
        print(f"| batch, {FILES} files, default -j | {mean(batch_t):.3f} s | {span(batch_t)} s |")
        print(f"| curl, every page, one process | {mean(curl_t):.3f} s | {span(curl_t)} s |")
        print(f"| floor: curl + {FILES} Ed25519 checks over {cpus} processors | {mean(curl_t) + checks:.3f} s | "
              f"{min(curl_t) + checks:.3f} to {max(curl_t) + checks:.3f} s |")
        print(f"| verifier, once through the whole log | {mean(whole_t):.3f} s | {span(whole_t)} s |")
        if per_file:
            print(f"| verifier once per file (20 runs, mean {mean(per_file):.3f} s, x {FILES}) | "
                  f"{one_by_one:.0f} s | |")
        if other:
            print(f"| other build's batch | {mean(other_t):.3f} s | {span(other_t)} s |")
        print(f"\nbatch / floor: {mean(ratios):.2f} (median {sorted(ratios)[len(ratios) // 2]:.2f}, "
              f"range {min(ratios):.2f} to {max(ratios):.2f}; target 1.2)")
        if other:
            others = [o / (c + checks) for o, c in zip(other_t, curl_t)]
            print(f"other build / floor: {mean(others):.2f} (median {sorted(others)[len(others) // 2]:.2f}, "
                  f"range {min(others):.2f} to {max(others):.2f})")
        if per_file:
            print(f"speed-up over the verifier once per file: {one_by_one / mean(batch_t):.0f} x")
        print(f"peak memory of the {FILES}-file batch: {peak / 1024:.1f} MiB (target 64 MiB)")
        if other:
            print(f"peak memory of the other build's batch: {peak_memory_kb(other_full, env) / 1024:.1f} MiB")
        if args.quick:
            return

        scaling = {}
        for n in [n for n in SCALING if n <= FILES]:
            files = paths[FILES // n - 1::FILES // n]  # spread over the log; the last on the last page
            cmd = batch_cmd(files)
            scaling[n] = (min(timed(cmd, env) for _ in range(args.runs)), mean(curl_t) + n / rate / cpus)
        print("\n| files | batch (best of runs) | floor |")
        print("|---:|---:|---:|")
        for n, (b, f) in scaling.items():
            print(f"| {n} | {b:.3f} s | {f:.3f} s |")
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots(figsize=(7, 4.5), dpi=100)
            ns = list(scaling)
            ax.plot(ns, [scaling[n][0] for n in ns], "o-", label="tavrel-verify-eat-batch")
            ax.plot(ns, [scaling[n][1] for n in ns], "s--", label="floor (curl + Ed25519 CPU)")
            ax.plot(ns, [1.2 * scaling[n][1] for n in ns], ":", color="gray", label="target, 1.2 x floor")
            ax.set_xscale("log")
            ax.set_xlabel(f"evidence files (entries spread over a {PAGES}-page log)")
            ax.set_ylabel("whole run, s")
            ax.set_ylim(bottom=0)
            ax.set_title("One pass through the log for many files, HTTP/1.1 on loopback")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend()
            fig.tight_layout()
            fig.savefig(args.plot)
            print(f"plot: {args.plot}")
        except ImportError:
            print("(no plot: matplotlib is not installed; Debian: python3-matplotlib)")
    finally:
        if nginx is not None and nginx.poll() is None:
            nginx.terminate()
            nginx.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

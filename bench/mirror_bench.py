#!/usr/bin/env python3
"""The log mirror against its floors.

    python3 bench/mirror_bench.py [--build build] [--runs 3] [--large-pages 10000]
                                  [--cache DIR] [--plot bench/mirror_sync.png]

Generated logs of 1000 entries a page (one of 1000 pages: a million entries;
one of --large-pages pages, by default 10,000: ten million) are served as
static files by nginx on 127.0.0.1 over plain HTTP/1.1, with a key listing.
10,000 small evidence files are signed with one Ed25519 key, their entries
spread evenly over the first 1000 pages (the first in the log's first page).
The large log is generated once into the cache folder (it takes several GB)
and kept for the next run. Measured side by side in one run, alternating,
--runs times each (the range over the runs is given):

  (a) the first sync of the 1000-page log into a new mirror, against its
      floor: curl fetching every page (the end-of-listing page too) in one
      process into files on the same disk, then one `sync`; target 3 x;
      the same first sync into a new database on a PostgreSQL server that the
      bench starts on 127.0.0.1 (when the server is installed; Debian
      postgresql), against the same floor; target 3 x;
  (b) the peak memory of that sync (GNU time), target 64 MiB, and the mirror
      file's size against the pages' JSON, target 1.1 x;
  (c) a sync with nothing new against curl fetching one page, one process
      each; target 2 x;
  (d) the batch with -mirror and one file (its entry in the log's first page)
      against mirrors of the 1000-page and of the large log: equal within the
      noise, and at most 2 x the verifier's time for that file against the
      live log;
  (e) the batch with -mirror and the 10,000 files against the 1000-page
      mirror, against the floor of the checks alone: the CPU time of 10,000
      Ed25519 checks at the rate of `openssl speed ed25519`, spread over the
      processors; target 1.3 x;
  (f) a fleet against one mirror of the large log: 16 batch runs started at
      once, each with its own 625 of the 10,000 files and -mirror, against a
      PostgreSQL mirror (the large log synced into a database of the bench's
      server) and against the SQLite mirror on the same disk; each run's wall
      time, PostgreSQL against SQLite (the means over the 16 of one round);
      target 2 x. With and without -offline (without it, each run syncs the
      mirror first, one after another under the sync lock).

(d) and (e) are also run with -offline, for comparison. Prints Markdown tables
with the ratios and draws the ratios against their targets into a PNG when
matplotlib is there. Parts whose program is not built yet (tavrel-log-mirror,
the batch's -mirror) are left out and only their floors are measured.

Needs nginx, curl, openssl, GNU time and the python3-cryptography package (all
Debian). Nothing leaves 127.0.0.1.
"""

import argparse
import base64
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch_bench import ed25519_rate  # noqa: E402
from lookup_bench import free_port, run, run_where_matplotlib_is, wait_listening  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
import postgres  # noqa: E402

PER_PAGE = 1000
PAGES = 1000
FILES = 10000
PAGE_BYTES = 536 * 1000  # a generated page of 1000 entries, rounded up
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

NGINX_CONF = """{user}worker_processes 1;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp;
  proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp;
  scgi_temp_path {d}/tmp;
  keepalive_requests 100000;
{servers}}}
"""
SERVER = """  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = /api/v1/transparency/log {{
      default_type application/json;
      try_files /pages/after-$arg_after.json =404;
    }}
    location = /api/v1/transparency/keys {{
      default_type application/json;
      try_files /keys.json =404;
    }}
  }}
"""


def fail(message):
    sys.exit(f"mirror_bench: {message}")


def timed(argv, env, ok=(0,), peak=False):
    """Wall time of one run (and its peak memory in KiB with peak=True, from GNU time)."""
    if peak:
        argv = ["/usr/bin/time", "-f", "%M", *argv]
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode not in ok:
        fail(f"{' '.join(argv[:3])} ... ended with {done.returncode}: {done.stderr.decode(errors='replace')[-2000:]}")
    if peak:
        return elapsed, int(done.stderr.decode().split()[-1]), done
    return elapsed, done


def alternate(commands, runs):
    """Each callable of commands run in turn, runs times; their times in lists."""
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            times[i].append(command())
    return times


def mean(xs):
    return sum(xs) / len(xs)


def seconds(xs):
    return f"{mean(xs):.3f} s ({min(xs):.3f} to {max(xs):.3f})"


def ratios(num, den):
    return [n / d for n, d in zip(num, den)]


def remove_mirror(path):
    for p in (path, path + "-journal", path + "-wal", path + "-shm"):
        if os.path.exists(p):
            os.remove(p)


def make_log(maker, root, pages, overrides, key_id):
    """The log of pages pages (and its end-of-listing page, and the key listing) under root,
    unless a complete one for this key is already there."""
    marker = os.path.join(root, "complete")
    if os.path.exists(marker) and open(marker).read() == key_id:
        return False
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "pages"))
    run(maker, os.path.join(root, "pages"), str(pages), f"@{overrides}")
    with open(os.path.join(root, "pages", f"after-{pages * PER_PAGE}.json"), "w") as f:
        f.write('{"entries":[],"last_id":%d}' % (pages * PER_PAGE))
    with open(os.path.join(root, "keys.json"), "w") as f:
        f.write('{"keys":[{"public_key_id":"%s"}]}' % key_id)
    with open(marker, "w") as f:
        f.write(key_id)
    return True


def pages_bytes(root):
    d = os.path.join(root, "pages")
    return sum(os.path.getsize(os.path.join(d, p)) for p in os.listdir(d))


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no plot: matplotlib is not installed; Debian: python3-matplotlib)")
        return
    fig, ax = plt.subplots(figsize=(9, 0.6 * len(rows) + 1.8), dpi=100)
    ys = list(range(len(rows)))[::-1]
    for y, (label, rs, target) in zip(ys, rows):
        m = mean(rs)
        ax.barh(y, m, color="tab:green" if target is None or max(rs) <= target else
                ("tab:orange" if m <= target else "tab:red"), alpha=0.8)
        ax.errorbar(m, y, xerr=[[m - min(rs)], [max(rs) - m]], color="black", capsize=4)
        if target is not None:
            ax.plot([target, target], [y - 0.4, y + 0.4], color="black", linestyle=":", linewidth=2)
    ax.set_yticks(ys)
    ax.set_yticklabels([r[0] for r in rows])
    ax.axvline(1.0, color="gray", linewidth=0.8)
    ax.set_xlabel("time / floor (bar: mean; whiskers: range over the runs; dotted: target)")
    ax.set_title("The mirror and the batch with -mirror against their floors\n(HTTP/1.1 on loopback)", fontsize=10)
    ax.grid(True, axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    print(f"plot: {path}")


def main():
    run_where_matplotlib_is(__file__)
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--large-pages", type=int, default=10000,
                    help="pages of the large log of (d) (default 10000: ten million entries; 0 leaves it out)")
    ap.add_argument("--cache", default=os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                                    os.path.expanduser("~/.cache"), "tavrel-mirror-bench"),
                    help="where the generated logs are kept from run to run")
    ap.add_argument("--plot", default=os.path.join(REPO, "bench", "mirror_sync.png"))
    ap.add_argument("--keep", action="store_true", help="keep the work directory (mirrors, evidence, lists)")
    ap.add_argument("--no-postgres", action="store_true", help="leave out PostgreSQL (the first sync into it, and (f))")
    args = ap.parse_args()
    if args.runs < 1:
        fail("--runs must be at least 1")
    mirror = os.path.join(args.build, "cmd", "tavrel-log-mirror", "tavrel-log-mirror")
    batch = os.path.join(args.build, "cmd", "tavrel-verify-eat-batch", "tavrel-verify-eat-batch")
    verifier = os.path.join(args.build, "cmd", "tavrel-verify-eat", "tavrel-verify-eat")
    maker = os.path.join(args.build, "bench", "make_bench_log")
    for path in (batch, verifier, maker):
        if not os.access(path, os.X_OK):
            fail(f"{path} is not built")
    for tool in ("nginx", "curl", "openssl", "sync"):
        if not shutil.which(tool) and not os.access(f"/usr/sbin/{tool}", os.X_OK):
            fail(f"{tool} not found")
    if not os.access("/usr/bin/time", os.X_OK):
        fail("/usr/bin/time not found (Debian package time)")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    have_mirror = os.access(mirror, os.X_OK)
    if not have_mirror:
        print(f"mirror_bench: {mirror} is not built: only the floors are measured")

    # The key and the 10,000 files' entries, the same from run to run, so that the cached
    # large log serves them (Ed25519 signatures are deterministic).
    os.makedirs(args.cache, exist_ok=True)
    seed_path = os.path.join(args.cache, "key.seed")
    if not os.path.exists(seed_path):
        with open(seed_path, "wb") as f:
            f.write(os.urandom(32))
    with open(seed_path, "rb") as f:
        key = Ed25519PrivateKey.from_private_bytes(f.read())
    pubkey = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    key_id = pubkey[:16]

    work = tempfile.mkdtemp(prefix="mirror-bench-")
    os.chmod(work, 0o755)
    nginx = None
    pg = None
    try:
        for sub in ("tmp", "ev", "floor"):
            os.makedirs(os.path.join(work, sub))
        paths = []
        with open(f"{work}/overrides.tsv", "w") as overrides:
            for i in range(FILES):
                nonce = f"mirror-bench-{i:05d}"
                body = ('{"nonce":"%s","iat":1767225600,"ueid":"AQIDBAUGBwgJ","claim":"%s"}\n'
                        % (nonce, "x" * 200)).encode()
                path = f"{work}/ev/{i:05d}.json"
                with open(path, "wb") as f:
                    f.write(body)
                paths.append(path)
                entry_id = (i + 1) * (PAGES * PER_PAGE // FILES)  # the first on the first page, the last the last
                overrides.write(f"{entry_id}\t{nonce}\t{base64.b64encode(key.sign(body)).decode()}\t{key_id}\n")
        with open(f"{work}/files.txt", "w") as f:
            f.write("".join(p + "\n" for p in paths))

        logs = {"small": (os.path.join(args.cache, f"log-{PAGES}"), PAGES)}
        large = args.large_pages
        if large:
            root = os.path.join(args.cache, f"log-{large}")
            need = large * PAGE_BYTES * 2.2  # the pages, the mirror beside them, room to spare
            have_complete = os.path.exists(os.path.join(root, "complete"))
            free = shutil.disk_usage(args.cache).free + (pages_bytes(root) if have_complete else 0)
            if free < need:
                fitting = int(free / (PAGE_BYTES * 2.2)) // 1000 * 1000
                print(f"mirror_bench: {free / 2**30:.0f} GiB free, a {large}-page log and its mirror need "
                      f"{need / 2**30:.0f} GiB: the large log has {fitting} pages instead")
                large = fitting
            if large > PAGES:
                logs["large"] = (os.path.join(args.cache, f"log-{large}"), large)
        for name, (root, pages) in logs.items():
            start = time.perf_counter()
            if make_log(maker, root, pages, f"{work}/overrides.tsv", key_id):
                print(f"generated the {pages}-page log in {time.perf_counter() - start:.1f} s (cached in {root})")

        ports = {name: free_port() for name in logs}
        servers = "".join(SERVER.format(port=ports[name], root=root) for name, (root, _) in logs.items())
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(NGINX_CONF.format(user="user root;\n" if os.geteuid() == 0 else "", d=work, servers=servers))
        nginx = subprocess.Popen([nginx_bin, "-c", f"{work}/nginx.conf", "-p", work, "-e", f"{work}/error.log",
                                  "-g", f"daemon off; pid {work}/nginx.pid;"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not all(wait_listening(p, nginx) for p in ports.values()):
            fail("nginx did not start")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        base = {name: f"http://127.0.0.1:{port}" for name, port in ports.items()}
        log_url = base["small"] + "/api/v1/transparency/log"
        small_bytes = pages_bytes(logs["small"][0])

        # The floors.
        floor_dir = f"{work}/floor"
        curl_all = ["sh", "-c", f'curl -s --fail --noproxy "*" --http1.1 -o "{floor_dir}/after-#1.json" '
                    f'"{log_url}?after=[0-{PAGES * PER_PAGE}:{PER_PAGE}]&limit=1000" && sync']
        curl_one = ["curl", "-s", "--fail", "--noproxy", "*", "--http1.1", "-o", "/dev/null",
                    f"{log_url}?after={(PAGES - 1) * PER_PAGE}&limit=1000"]

        def floor_sync():
            shutil.rmtree(floor_dir)
            os.mkdir(floor_dir)
            return timed(curl_all, env)[0]

        done = subprocess.run(curl_all, env=env)
        if done.returncode != 0 or len(os.listdir(floor_dir)) != PAGES + 1:
            fail("curl did not fetch every page")
        rate = ed25519_rate()
        cpus = len(os.sched_getaffinity(0))
        checks = FILES / rate / cpus
        print(f"openssl speed ed25519: {rate:.0f} verifications/s; {FILES} checks over {cpus} processors: "
              f"{checks * 1000:.0f} ms")
        verify_first = [verifier, "-log", base["small"], "-pubkey", pubkey, paths[0]]

        table = []  # (goal, what, program, floor, ratios, target)
        plot_rows = []
        if not have_mirror:
            a_floor, c_floor, d_floor = alternate([floor_sync, lambda: timed(curl_one, env)[0],
                                                   lambda: timed(verify_first, env)[0]], args.runs)
            print(f"\n| floor ({args.runs} runs) | time (mean, range) |")
            print("|---|---:|")
            print(f"| (a) curl, {PAGES + 1} pages into files, then sync | {seconds(a_floor)} |")
            print(f"| (c) curl, one page | {seconds(c_floor)} |")
            print(f"| (d) verifier, the file on the first page | {seconds(d_floor)} |")
            print(f"| (e) {FILES} Ed25519 checks over {cpus} processors | {checks:.3f} s |")
            print(f"| pages' JSON | {small_bytes / 2**20:.1f} MiB |")
            return

        # (a) and (b): the first sync.
        dbs = {name: f"{work}/mirror-{name}.db" for name in logs}
        sync_small = [mirror, "sync", "-log", base["small"], "-db", dbs["small"]]
        peaks = []
        summary = {}

        def first_sync():
            remove_mirror(dbs["small"])
            t, kb, done = timed(sync_small, env, peak=True)
            peaks.append(kb)
            summary["small"] = done.stderr.decode(errors="replace").strip().splitlines()[-2]
            return t

        # (a) into PostgreSQL too, side by side with the same floor: a new database each run, on
        # one server of the bench's own for (a) and (f), writing to its disk as SQLite does.
        use_pg = not args.no_postgres and postgres.available()
        if use_pg:
            pg = postgres.Server(fsync=True)
            sync_pg = [mirror, "sync", "-log", base["small"], "-db", pg.uri("bench")]

            def first_sync_pg():
                pg.psql("DROP DATABASE IF EXISTS bench")
                pg.psql("CREATE DATABASE bench")
                return timed(sync_pg, env)[0]

            a_prog, a_pg, a_floor = alternate([first_sync, first_sync_pg, floor_sync], args.runs)
        else:
            a_prog, a_floor = alternate([first_sync, floor_sync], args.runs)
        size = os.path.getsize(dbs["small"])
        print(summary["small"])
        table.append(("a", f"first sync, {PAGES} pages ({PAGES * PER_PAGE:,} entries)",
                      seconds(a_prog), f"curl into files + sync: {seconds(a_floor)}", ratios(a_prog, a_floor), 3.0))
        plot_rows.append((f"(a) first sync, {PAGES} pages / curl + sync", ratios(a_prog, a_floor), 3.0))
        if use_pg:
            table.append(("a", f"first sync into PostgreSQL, {PAGES} pages", seconds(a_pg),
                          f"curl into files + sync: {seconds(a_floor)}", ratios(a_pg, a_floor), 3.0))
            plot_rows.append(("(a) first sync into PostgreSQL / curl + sync", ratios(a_pg, a_floor), 3.0))

        # (c): a sync with nothing new.
        # Also without the sample (-sample 0): the last page again, the end of the listing, the keys.
        c_runs = max(args.runs, 10)
        no_sample = sync_small + ["-sample", "0"]
        c_prog, c_bare, c_floor = alternate([lambda: timed(sync_small, env)[0], lambda: timed(no_sample, env)[0],
                                             lambda: timed(curl_one, env)[0]], c_runs)
        for argv in (sync_small, no_sample):
            print(timed(argv, env)[1].stderr.decode(errors="replace").strip())
        table.append(("c", "sync, nothing new", seconds(c_prog), f"curl, one page: {seconds(c_floor)}",
                      ratios(c_prog, c_floor), 2.0))
        table.append(("c", "sync -sample 0, nothing new", seconds(c_bare), f"curl, one page: {seconds(c_floor)}",
                      ratios(c_bare, c_floor), 2.0))
        plot_rows.append(("(c) sync, nothing new / curl, one page", ratios(c_prog, c_floor), 2.0))
        plot_rows.append(("(c) sync -sample 0, nothing new / curl", ratios(c_bare, c_floor), 2.0))

        large_line = ""
        if "large" in logs:
            pages = logs["large"][1]
            t, kb, done = timed([mirror, "sync", "-log", base["large"], "-db", dbs["large"]], env, peak=True)
            large_line = (f"first sync of the {pages}-page log ({pages * PER_PAGE:,} entries): {t:.1f} s, "
                          f"peak {kb / 1024:.1f} MiB, mirror {os.path.getsize(dbs['large']) / 2**30:.2f} GiB "
                          f"for {pages_bytes(logs['large'][0]) / 2**30:.2f} GiB of pages")
            print(large_line)

        # Whether this batch looks nonces up in a mirror yet: one file, offline.
        trial = subprocess.run([batch, "-mirror", dbs["small"], "-offline", "-pubkey", pubkey, paths[0]], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        have_batch_mirror = trial.returncode == 0 and trial.stdout.startswith(b"OK ")
        if not have_batch_mirror:
            print("mirror_bench: this batch does not verify from a mirror yet (-mirror -offline: status "
                  f"{trial.returncode}, {(trial.stdout + trial.stderr).decode(errors='replace').strip()[:300]}): "
                  "(d) and (e) are left out")
        if have_batch_mirror:
            # (d): one file, against mirrors of both sizes.
            def one_file(name, *extra):
                argv = [batch, "-mirror", dbs[name], *extra, "-log", base[name], "-pubkey", pubkey, paths[0]]
                return lambda: timed(argv, env)[0]

            names = list(dbs)
            d_times = alternate([one_file(n) for n in names] + [one_file(n, "-offline") for n in names] +
                                [lambda: timed(verify_first, env)[0]], args.runs)
            d_verifier = d_times[-1]
            for i, n in enumerate(names):
                pages = logs[n][1]
                for j, how in ((i, "-mirror"), (i + len(names), "-mirror -offline")):
                    table.append(("d", f"batch {how}, one file, {pages * PER_PAGE:,}-entry mirror", seconds(d_times[j]),
                                  f"verifier, entry on page 1: {seconds(d_verifier)}", ratios(d_times[j], d_verifier),
                                  2.0))
                    plot_rows.append((f"(d) batch {how}, 1 file, {pages * PER_PAGE // 10**6}M / verifier",
                                      ratios(d_times[j], d_verifier), 2.0))
            if len(names) == 2:
                table.append(("d", f"{logs['large'][1] * PER_PAGE:,} against {PAGES * PER_PAGE:,} entries, -mirror",
                              seconds(d_times[1]), seconds(d_times[0]), ratios(d_times[1], d_times[0]), None))

            # (e): 10,000 files against the 1000-page mirror.
            many = [batch, "-mirror", dbs["small"], "-log", base["small"], "-pubkey", pubkey, "-files-from",
                    f"{work}/files.txt"]
            done = subprocess.run(many, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if done.returncode != 0 or done.stdout.count(b"OK ") != FILES:
                fail(f"the batch with -mirror did not verify every file: {done.stderr.decode(errors='replace')}")
            print(done.stderr.decode(errors="replace").strip())
            e_prog, e_off = alternate([lambda: timed(many, env)[0],
                                       lambda: timed(many[:3] + ["-offline"] + many[3:], env)[0]], args.runs)
            _, e_peak, _ = timed(many, env, peak=True)
            for how, ts in (("-mirror", e_prog), ("-mirror -offline", e_off)):
                table.append(("e", f"batch {how}, {FILES:,} files, {PAGES * PER_PAGE:,}-entry mirror", seconds(ts),
                              f"{FILES:,} Ed25519 checks over {cpus} processors: {checks:.3f} s",
                              [t / checks for t in ts], 1.3))
                plot_rows.append((f"(e) batch {how}, {FILES} files / checks' CPU", [t / checks for t in ts], 1.3))

        # (f): 16 runs at once against one mirror of the large log, PostgreSQL against SQLite.
        fleet_line = ""
        if have_batch_mirror and "large" in logs and use_pg:
            pg.psql("CREATE DATABASE fleet")
            fleet_uri = pg.uri("fleet")
            t, _ = timed([mirror, "sync", "-log", base["large"], "-db", fleet_uri], env)
            fleet_line = (f"(f) first sync of the {logs['large'][1]}-page log into PostgreSQL: {t:.1f} s")
            print(fleet_line)
            runs_at_once = 16
            share = FILES // runs_at_once
            lists = []
            for k in range(runs_at_once):
                lists.append(f"{work}/fleet-{k}.txt")
                with open(lists[-1], "w") as f:
                    f.write("".join(p + "\n" for p in paths[k * share:(k + 1) * share]))

            def fleet(db, *extra):
                """The mean wall time of runs_at_once batch runs started together."""
                def one(k):
                    argv = [batch, "-mirror", db, *extra, "-log", base["large"], "-pubkey", pubkey,
                            "-files-from", lists[k]]
                    return timed(argv, env)[0]

                def go():
                    # A run that fails ends the bench here too (map's results raise what the thread raised).
                    with concurrent.futures.ThreadPoolExecutor(runs_at_once) as runs:
                        return mean(list(runs.map(one, range(runs_at_once))))
                return go

            f_times = alternate([fleet(fleet_uri), fleet(dbs["large"]), fleet(fleet_uri, "-offline"),
                                 fleet(dbs["large"], "-offline")], args.runs)
            entries = logs["large"][1] * PER_PAGE
            pairs = (("-mirror", f_times[0], f_times[1]), ("-mirror -offline", f_times[2], f_times[3]))
            for how, pg_t, lite_t in pairs:
                table.append(("f", f"{runs_at_once} batch runs {how} at once, {share} files each, {entries:,}-entry "
                              "PostgreSQL mirror", seconds(pg_t), f"the same against SQLite: {seconds(lite_t)}",
                              ratios(pg_t, lite_t), 2.0))
                plot_rows.append((f"(f) {runs_at_once} runs {how}, PostgreSQL / SQLite", ratios(pg_t, lite_t), 2.0))
        print(f"\n| goal | run ({args.runs} runs or more, alternating) | time (mean, range) | floor | ratio (mean, range) "
              "| target |")
        print("|---|---|---:|---|---:|---:|")
        for goal, what, prog, floor, rs, target in table:
            met = "" if target is None else (" met" if max(rs) <= target else
                                            (" met in the mean" if mean(rs) <= target else " missed"))
            print(f"| ({goal}) | {what} | {prog} | {floor} | {mean(rs):.2f} ({min(rs):.2f} to {max(rs):.2f}) | "
                  f"{'equal' if target is None else f'{target} x'}{met} |")
        peak = max(peaks)
        print(f"\n(b) peak memory of the first sync (GNU time): {peak / 1024:.1f} MiB over {len(peaks)} runs "
              f"(target 64 MiB: {'met' if peak <= 64 * 1024 else 'missed'})")
        print(f"(b) mirror file: {size / 2**20:.1f} MiB for {small_bytes / 2**20:.1f} MiB of pages' JSON: "
              f"{size / small_bytes:.3f} x (target 1.1 x: {'met' if size <= 1.1 * small_bytes else 'missed'})")
        if large_line:
            print(large_line)
        if fleet_line:
            print(fleet_line)
        if have_batch_mirror:
            print(f"(e) peak memory of the {FILES}-file batch with -mirror: {e_peak / 1024:.1f} MiB")
        plot(plot_rows, args.plot)
    finally:
        if pg is not None:
            pg.stop()
        if nginx is not None and nginx.poll() is None:
            nginx.terminate()
            nginx.wait(10)
        if args.keep:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

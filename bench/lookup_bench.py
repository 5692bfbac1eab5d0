#!/usr/bin/env python3
"""Whole runs of the verifier against the transfer floor.

    python3 bench/lookup_bench.py [--build build] [--runs 5] [--plot bench/lookup_scaling.png]

A generated log of 1000 pages of 1000 entries (shaped like real ones) is
served as static files by nginx on 127.0.0.1, over plain HTTP/1.1 and over
TLS with HTTP/2. Evidence of about 1 KB is signed with a fresh Ed25519 key
and listed in the last entry of page 1, 10, 100 and 1000. hyperfine then
times, over both protocols:

  - the lookup through N pages (N = 1, 10, 100, 1000): the verifier's whole
    run, which pages up to the entry and checks the signature, against the
    floor: the curl command-line tool fetching the same N URLs in one process
    over one connection, the bodies thrown away;
  - N = 1 is the single small run.

It prints the times and the ratios (verifier / curl) as a Markdown table,
measures the peak memory of the 1000-page run over HTTP, and draws the
scaling curve (time against pages, both programs, both protocols) into a PNG
when matplotlib is there (Debian: python3-matplotlib).

Needs nginx, curl, openssl, hyperfine and GNU time (all Debian packages), and the build
of the verifier and of bench/make_bench_log. Nothing leaves 127.0.0.1.
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

PAGES = [1, 10, 100, 1000]
PER_PAGE = 1000
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from loopback import free_port, wait_listening  # noqa: E402


def run(*args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw).stdout


def make_tls(d):
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
        "-subj", "/CN=lookup benchmark CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(f"{d}/server.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "req", "-new", *ec, "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr", "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2", "-extfile", f"{d}/server.ext")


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
  server {{
    listen 127.0.0.1:{http};
    listen 127.0.0.1:{https} ssl http2;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    root {d}/www;
    location = /api/v1/transparency/log {{
      default_type application/json;
      try_files /pages/after-$arg_after.json =404;
    }}
  }}
}}
"""


def hyperfine(commands, runs, warmup, env):
    """Mean and standard deviation in seconds of each command, in one hyperfine run."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run("hyperfine", "-N", "--warmup", str(warmup), "--runs", str(runs), "--export-json", out.name,
            *commands, env=env)
        with open(out.name) as f:
            results = json.load(f)["results"]
    return [(r["mean"], r["stddev"]) for r in results]


def peak_memory_kb(argv, env):
    """The peak resident memory of one run, in KiB.

    Measured by GNU time (Debian package time): Linux counts into a process's
    peak the memory of the process it was forked from, and a child of this
    script would start out as a copy of it."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} ended with status {done.returncode}")
    return int(done.stderr.decode().split()[-1])


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no plot: matplotlib is not installed; Debian: python3-matplotlib)", file=sys.stderr)
        return False
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=100)
    styles = {("verifier", "http"): ("tab:blue", "-", "o"), ("curl", "http"): ("tab:blue", "--", "s"),
              ("verifier", "https"): ("tab:red", "-", "o"), ("curl", "https"): ("tab:red", "--", "s")}
    labels = {"http": "HTTP/1.1", "https": "TLS + HTTP/2"}
    for (who, proto), (color, line, marker) in styles.items():
        xs = [n for n in PAGES if n >= 10]
        ys = [results[(proto, n)][0 if who == "verifier" else 1][0] * 1000 for n in xs]
        ax.plot(xs, ys, color=color, linestyle=line, marker=marker, label=f"{who}, {labels[proto]}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("pages of 1000 entries (about 535 KB each)")
    ax.set_ylabel("whole run, ms (mean)")
    ax.set_title("Lookup through a generated log: verifier against curl")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    return True


def has_matplotlib(python):
    return subprocess.run([python, "-c", "import matplotlib"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def run_where_matplotlib_is(script):
    """A python3 of its own (pyenv, a virtual environment) may lack the
    distribution's matplotlib: then the script runs again under the
    distribution's python3, with the same arguments."""
    system_python = "/usr/bin/python3"
    if (not has_matplotlib(sys.executable) and os.path.realpath(sys.executable) != os.path.realpath(system_python)
            and os.access(system_python, os.X_OK) and has_matplotlib(system_python)):
        os.execv(system_python, [system_python, os.path.abspath(script), *sys.argv[1:]])


def main():
    run_where_matplotlib_is(__file__)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory")
    parser.add_argument("--runs", type=int, default=5, help="hyperfine runs per command (default 5)")
    parser.add_argument("--plot", default=os.path.join(REPO, "bench", "lookup_scaling.png"),
                        help="where the scaling curve goes (default bench/lookup_scaling.png)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()

    program = os.path.join(args.build, "cmd", "tavrel-verify-eat", "tavrel-verify-eat")
    maker = os.path.join(args.build, "bench", "make_bench_log")
    for path in (program, maker):
        if not os.access(path, os.X_OK):
            sys.exit(f"lookup_bench: {path} is not built")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("lookup_bench: /usr/bin/time not found (Debian package time)")
    for tool in ("nginx", "curl", "openssl", "hyperfine"):
        if not shutil.which(tool) and not os.access(f"/usr/sbin/{tool}", os.X_OK):
            sys.exit(f"lookup_bench: {tool} not found (a Debian package of the same name)")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"

    work = tempfile.mkdtemp(prefix="lookup-bench-")
    os.chmod(work, 0o755)
    nginx = None
    try:
        for sub in ("www/pages", "tmp", "ev"):
            os.makedirs(os.path.join(work, sub))
        # The hub's key, and evidence signed over its raw bytes for each target page.
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", f"{work}/hub.key")
        der = run("openssl", "pkey", "-in", f"{work}/hub.key", "-pubout", "-outform", "DER")
        pubkey = der[-32:].hex()
        key_id = pubkey[:16]
        overrides = []
        for n in PAGES:
            nonce = f"lookup-bench-{n}-pages"
            evidence = os.path.join(work, "ev", f"eat-{n}.json")
            claims = ",".join(f'"claim{i:02d}":"{"x" * 24}"' for i in range(28))
            with open(evidence, "w") as f:
                f.write('{"nonce":"%s","iat":1767225600,"ueid":"AQIDBAUGBwgJ",%s}\n' % (nonce, claims))
            sig = run("openssl", "pkeyutl", "-sign", "-rawin", "-inkey", f"{work}/hub.key", "-in", evidence)
            overrides += [str(n * PER_PAGE), nonce, base64.b64encode(sig).decode(), key_id]
        run(maker, f"{work}/www/pages", str(max(PAGES)), *overrides)
        make_tls(work)

        ports = {"http": free_port(), "https": free_port()}
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(NGINX_CONF.format(user="user root;\n" if os.geteuid() == 0 else "", d=work, **ports))
        nginx = subprocess.Popen([nginx_bin, "-c", f"{work}/nginx.conf", "-p", work, "-e", f"{work}/error.log",
                                  "-g", f"daemon off; pid {work}/nginx.pid;"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not all(wait_listening(p, nginx) for p in ports.values()):
            sys.exit("lookup_bench: nginx did not start")

        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["SSL_CERT_FILE"] = f"{work}/ca.pem"
        base = {"http": f"http://127.0.0.1:{ports['http']}", "https": f"https://127.0.0.1:{ports['https']}"}
        curl_opts = {"http": ["--http1.1"], "https": ["--http2", "--cacert", f"{work}/ca.pem"]}

        def verifier(proto, n):
            return [program, "-log", base[proto], "-pubkey", pubkey, f"{work}/ev/eat-{n}.json"]

        def floor(proto, n):
            # curl's URL globbing: after=[0-9000:1000] is the ten URLs of ten pages.
            url = f"{base[proto]}/api/v1/transparency/log?after="
            url += "0" if n == 1 else f"[0-{(n - 1) * PER_PAGE}:{PER_PAGE}]"
            return ["curl", "-s", "--fail", "--noproxy", "*", *curl_opts[proto], url + "&limit=1000"]

        # Each run must verify; and the floor must fetch what the verifier fetches.
        for proto in base:
            for n in PAGES:
                done = subprocess.run(verifier(proto, n), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if done.returncode != 0:
                    sys.exit(f"lookup_bench: the verifier failed ({proto}, {n} pages): "
                             f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
            fetched = subprocess.run(floor(proto, 10), env=env, stdout=subprocess.PIPE, check=True).stdout
            if fetched.count(b'"entries"') != 10:
                sys.exit(f"lookup_bench: curl did not fetch the 10 pages over {proto}")

        results = {}
        for proto in base:
            for n in PAGES:
                cmds = [" ".join(verifier(proto, n)), " ".join(floor(proto, n))]
                # hyperfine -N splits on spaces; the URLs hold none.
                results[(proto, n)] = hyperfine(cmds, args.runs if n < 1000 else max(3, args.runs // 2),
                                                1 if n < 1000 else 0, env)

        peak = peak_memory_kb(verifier("http", 1000), env)
        largest = max(os.path.getsize(os.path.join(work, "www", "pages", p))
                      for p in os.listdir(os.path.join(work, "www", "pages")))

        print("\n| protocol | pages | verifier | curl (floor) | ratio |")
        print("|---|---:|---:|---:|---:|")
        for (proto, n), ((vm, vs), (cm, cs)) in results.items():
            print(f"| {'HTTP/1.1' if proto == 'http' else 'TLS + HTTP/2'} | {n} | {vm * 1000:.1f} ± {vs * 1000:.1f} ms "
                  f"| {cm * 1000:.1f} ± {cs * 1000:.1f} ms | {vm / cm:.2f} |")
        print(f"\npeak memory of the 1000-page run over HTTP/1.1: {peak / 1024:.1f} MiB "
              f"(target: 2 x largest page + 16 MiB = {(2 * largest / 1024 + 16 * 1024) / 1024:.1f} MiB)")
        if args.plot and plot(results, args.plot):
            print(f"scaling curve: {args.plot}")
    finally:
        if nginx is not None and nginx.poll() is None:
            nginx.terminate()
            nginx.wait(10)
        if args.keep:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

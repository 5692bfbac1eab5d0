#!/usr/bin/env python3
"""The README's pasted blocks, run as written.

    readme_test.py --readme README.md --build-dir BUILD

The build is installed (cmake --install) into an empty prefix whose bin comes
first on PATH, as after the README's install steps. Then:
- the sample-service walk-through runs with bash in an empty directory and
  prints what the README shows after it, the values that differ from run to
  run (keys, nonces, hashes, signatures, times) aside;
- the nightly CI step runs under bash -e against the sample log service, with
  files of two hubs, a tampered one and one that the log does not hold, and
  prints the counts per status and per stage, the files that need attention
  and the summary, and ends with the batch's status.
Needs python3, openssl and jq (Debian packages).
"""

import argparse
import base64
import os
import re
import subprocess
import sys
import tempfile

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def block_after(readme, marker, first_line=None):
    """The first ```sh block after marker (whose first line is first_line, when given),
    and the next plain ``` block, which shows what it prints."""
    text = readme.split(marker, 1)[1]
    for m in re.finditer(r"```sh\n(.*?)```\n", text, re.S):
        if first_line is None or m.group(1).startswith(first_line):
            shown = re.compile(r"^```\n(.*?)^```$", re.S | re.M).search(text, m.end())
            return m.group(1), shown.group(1) if shown else None
    raise SystemExit(f"no block after {marker!r}")


def varying_aside(text):
    """The text with what differs from run to run replaced by placeholders."""
    text = re.sub(r'"signature": "[A-Za-z0-9+/=]+"', '"signature": SIG', text)
    text = re.sub(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "TIME", text)
    return re.sub(r"[0-9a-f]{16,}", "HEX", text)


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, stdout=subprocess.PIPE).stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--build-dir", required=True)
    a = ap.parse_args()
    with open(a.readme, encoding="utf-8") as f:
        readme = f.read()

    with tempfile.TemporaryDirectory() as d:
        prefix = os.path.join(d, "prefix")
        subprocess.run(["cmake", "--install", a.build_dir, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ.get("PATH", ""))
        svc = os.path.join(prefix, "share", "tavrel-verify-eat", "logservice.py")

        # The walk-through, in an empty directory.
        walk, shown = block_after(readme, "## Testing an integration with the sample log service")
        empty = os.path.join(d, "walk")
        os.mkdir(empty)
        proc = subprocess.run(["bash", "-c", walk], cwd=empty, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        out = proc.stdout.decode()
        check(proc.returncode == 0 and proc.stderr == b"", f"walk-through: status {proc.returncode}, {proc.stderr!r}")
        check(shown is not None and varying_aside(out) == varying_aside(shown),
              f"walk-through printed {out!r}, the README shows {shown!r}")

        # The CI step, against the sample service.
        step, shown = block_after(readme, "A nightly CI step", "status=0\n")
        work = os.path.join(d, "ci")
        os.makedirs(os.path.join(work, "evidence"))
        keys = {}
        for hub in ("hub-a", "hub-b"):
            pem = os.path.join(work, f"{hub}.pem")
            openssl("genpkey", "-algorithm", "ed25519", "-out", pem)
            keys[hub] = (pem, openssl("pkey", "-in", pem, "-pubout", "-outform", "DER")[-32:].hex())
        with open(os.path.join(work, "hubs.keys"), "w") as f:
            f.write("".join(f"{hub} {hexkey}\n" for hub, (_, hexkey) in keys.items()))
        log = os.path.join(work, "log.jsonl")
        subprocess.run(["python3", svc, "generate", "--log", log, "--count", "2500"], check=True,
                       stdout=subprocess.DEVNULL)
        for name, hub, recorded, tamper in [("a", "hub-a", True, False), ("b", "hub-b", True, False),
                                            ("c", "hub-a", True, True), ("d", "hub-b", False, False)]:
            path = os.path.join(work, "evidence", f"{name}.json")
            with open(path, "w") as f:
                f.write(f'{{"nonce": "n-{name}", "ueid": "AQIDBAUGBwgJ"}}\n')
            sig = base64.b64encode(openssl("pkeyutl", "-sign", "-rawin", "-inkey", keys[hub][0], "-in", path)).decode()
            if recorded:
                subprocess.run(["python3", svc, "add", "--log", log, "--evidence", path, "--signature", sig,
                                "--public-key-id", hub], check=True, stdout=subprocess.DEVNULL)
            if tamper:
                with open(path, "w") as f:
                    f.write(f'{{"nonce": "n-{name}", "ueid": "AQIDBAUGBwgK"}}\n')
        subprocess.run(["python3", svc, "generate", "--log", log, "--count", "10"], check=True,
                       stdout=subprocess.DEVNULL)
        port_file = os.path.join(work, "port")
        server = subprocess.Popen(["python3", svc, "serve", "--log", log, "--port-file", port_file],
                                  stdout=subprocess.DEVNULL)
        try:
            for _ in range(300):
                if os.path.exists(port_file):
                    break
                subprocess.run(["sleep", "0.1"])
            with open(port_file) as f:
                port = f.read().strip()
            proc = subprocess.run(["bash", "-e", "-c", step], cwd=work,
                                  env=dict(env, LOG=f"http://127.0.0.1:{port}"), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
        finally:
            server.terminate()
            server.wait()
        out = proc.stdout.decode()
        seconds = lambda text: re.sub(r'"seconds":[0-9.]+', '"seconds":S', text or "")
        check(proc.returncode == 2 and proc.stderr == b"", f"CI step: status {proc.returncode}, {proc.stderr!r}")
        check(shown is not None and seconds(out) == seconds(shown),
              f"CI step printed {out!r}, the README shows {shown!r}")

    if FAILURES:
        print(f"{len(FAILURES)} failures", file=sys.stderr)
        return 1
    print("README blocks: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Texts from the log service reach a terminal with their control characters
escaped, and a pipe unchanged.

    terminal_test.py --program build/cmd/tavrel-verify-eat/tavrel-verify-eat
"""

import argparse
import os
import pty
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOGSERVICE = os.path.join(HERE, "..", "..", "sample", "logservice.py")
HOSTILE_KIND = "eat\x1b]0;owned\x07\x1b[2J\r\nverify: OK\u009b"
SHOWN_KIND = b"eat\\x1b]0;owned\\a\\x1b[2J\\r\\nverify: OK\\u009b"


def run_on_pty(argv, env):
    """Runs argv with a terminal as standard output; returns (status, output)."""
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(argv, stdout=secondary, stderr=subprocess.DEVNULL, env=env)
    os.close(secondary)
    chunks = []
    while True:
        try:
            data = os.read(primary, 65536)
        except OSError:  # the terminal closes with the process
            break
        if not data:
            break
        chunks.append(data)
    os.close(primary)
    return proc.wait(timeout=30), b"".join(chunks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        eat = os.path.join(work, "eat.json")
        with open(eat, "w") as f:
            f.write('{"nonce":"n-tty"}')
        log = os.path.join(work, "log.jsonl")
        subprocess.run([sys.executable, LOGSERVICE, "add", "--log", log, "--evidence", eat,
                        "--signature", "AAAA", "--kind", HOSTILE_KIND],
                       check=True, stdout=subprocess.DEVNULL)
        port_file = os.path.join(work, "port")
        service = subprocess.Popen([sys.executable, LOGSERVICE, "serve", "--log", log,
                                    "--port", "0", "--port-file", port_file],
                                   stdout=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                    break
                time.sleep(0.1)
            with open(port_file) as f:
                base = "http://127.0.0.1:" + f.read().strip()
            argv = [program, "-v", "-log", base, "-pubkey", "d75a980182b10ab7d54bfed3c964073a"
                    "0ee172f3daa62325af021a68f707511a", eat]
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}

            status, out = run_on_pty(argv, env)
            # The terminal driver turns each "\n" into "\r\n".
            lines = out.replace(b"\r\n", b"\n").split(b"\n")
            want_notice = b"found log entry #1 kind=" + SHOWN_KIND + b" subject=n-tty"
            want_kind = b"  kind              : " + SHOWN_KIND
            if status != 1 or want_notice not in lines or want_kind not in lines or b"\x1b" in out:
                failures += 1
                print("FAIL terminal: status %d, output %r" % (status, out))

            piped = subprocess.run(argv, capture_output=True, env=env, timeout=30)
            raw_kind = HOSTILE_KIND.encode()
            if piped.returncode != 1 or b"  kind              : " + raw_kind + b"\n" not in piped.stdout:
                failures += 1
                print("FAIL pipe: status %d, output %r" % (piped.returncode, piped.stdout))
        finally:
            service.terminate()
            service.wait()
    print("%d passed, %d failed" % (2 - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

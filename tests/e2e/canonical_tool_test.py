#!/usr/bin/env python3
"""End-to-end cases of tavrel-eat-canonical, the signers' tool: the built program run as a
user runs it, on files in a temporary folder.

    canonical_tool_test.py --program PATH [--no-memory-limits]

One line is printed per failed check; the last line is "N passed, N failed" and the exit
status is 0 only when nothing failed. --no-memory-limits leaves out the cases that run the
program under a small address-space limit or bound its peak memory (a sanitizer build
reserves far more, and its memory is the sanitizer's).
"""

import argparse
import hashlib
import os
import re
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from spawn import Spawner  # noqa: E402

USAGE = "usage: tavrel-eat-canonical [--] <eat.json>\n"
EXAMPLE_IN = b'{ "signature": "S", "nonce": "n-1", "b": [1.50, true, null, {}], "a": "x<y", "c": 1e21, "d": 0.0000001 }\n'
EXAMPLE_OUT = b'{"a":"x\\u003cy","b":[1.5,true,null,{}],"c":1e+21,"d":1e-7,"nonce":"n-1"}'

# Each case: name, arguments, files to make {name: bytes}, expected status, stdout (bytes or a
# compiled pattern), stderr (text or a compiled pattern), and optionally a memory limit.
CASES = [
    ("the canonical form", ["eat.json"], {"eat.json": EXAMPLE_IN}, 0, EXAMPLE_OUT, ""),
    ("after --", ["--", "eat.json"], {"eat.json": EXAMPLE_IN}, 0, EXAMPLE_OUT, ""),
    ("a file named like an option, after --", ["--", "-h"], {"-h": b'{"nonce":"n","b":1,"a":2}'}, 0,
     b'{"a":2,"b":1,"nonce":"n"}', ""),
    ("a file named -, after --", ["--", "-"], {"-": b'{"z":[],"signature":null}'}, 0, b'{"z":[]}', ""),
    ("-h", ["-h"], {}, 0, b"", re.compile(r"\Ausage: tavrel-eat-canonical \[--\] <eat\.json>\n(.|\n)*--version")),
    ("--help, with a file", ["eat.json", "--help"], {"eat.json": EXAMPLE_IN}, 0, b"",
     re.compile(r"\Ausage: tavrel-eat-canonical ")),
    ("--version", ["--version"], {}, 0, re.compile(rb"\Atavrel-eat-canonical [0-9]+\.[0-9]+\.[0-9]+\n\Z"), ""),
    ("an unknown option", ["-x", "eat.json"], {"eat.json": EXAMPLE_IN}, 2, b"",
     'tavrel-eat-canonical: unknown option "-x"\n' + USAGE),
    ("the old one-dash help", ["-help"], {}, 2, b"", 'tavrel-eat-canonical: unknown option "-help"\n' + USAGE),
    ("a lone dash", ["-"], {"-": b"{}"}, 2, b"", 'tavrel-eat-canonical: unknown option "-"\n' + USAGE),
    ("--version after --", ["--", "--version"], {}, 2, b"",
     "tavrel-eat-canonical: read EAT: open --version: No such file or directory\n"),
    ("no file", [], {}, 2, b"", USAGE),
    ("only --", ["--"], {}, 2, b"", USAGE),
    ("two files", ["a.json", "b.json"], {"a.json": b"{}", "b.json": b"{}"}, 2, b"", USAGE),
    ("a missing file", ["missing.json"], {}, 2, b"",
     "tavrel-eat-canonical: read EAT: open missing.json: No such file or directory\n"),
    ("a folder", ["."], {}, 2, b"", "tavrel-eat-canonical: read EAT: read .: Is a directory\n"),
    ("a syntax error", ["eat.json"], {"eat.json": b'{"nonce":"n",}'}, 2, b"",
     "tavrel-eat-canonical: parse EAT: json: syntax error at byte 13: unexpected character '}'\n"),
    ("a number out of range", ["eat.json"], {"eat.json": b'{"nonce":"n","x":[1,-1e400]}'}, 2, b"",
     "tavrel-eat-canonical: parse EAT: json: number -1e400 out of range\n"),
    ("a syntax error after a number out of range", ["eat.json"], {"eat.json": b'{"x":1e400,}'}, 2, b"",
     "tavrel-eat-canonical: parse EAT: json: number 1e400 out of range\n"),
    ("an array", ["eat.json"], {"eat.json": b' [{"nonce":"n"}]'}, 2, b"",
     "tavrel-eat-canonical: parse EAT: the evidence is an array, not an object\n"),
    ("a text", ["eat.json"], {"eat.json": b'"x"'}, 2, b"",
     "tavrel-eat-canonical: parse EAT: the evidence is a string, not an object\n"),
    ("null", ["eat.json"], {"eat.json": b"null"}, 2, b"",
     "tavrel-eat-canonical: parse EAT: the evidence is null, not an object\n"),
]


def check(name, got, want):
    if isinstance(want, re.Pattern):
        return None if want.search(got) else f"{name}: {got!r} does not match {want.pattern!r}"
    return None if got == want else f"{name}: {got!r}, expected {want!r}"


def run_case(program, case, folder):
    name, args, files, status, stdout, stderr = case[:6]
    for fname, content in files.items():
        with open(os.path.join(folder, fname), "wb") as f:
            f.write(content)
    p = subprocess.run([program, *args], cwd=folder, capture_output=True, timeout=60)
    problems = [check(f"{name}: stdout", p.stdout, stdout),
                check(f"{name}: stderr", p.stderr.decode("utf-8", "replace"), stderr),
                None if p.returncode == status else f"{name}: status {p.returncode}, expected {status}"]
    return [x for x in problems if x]


def out_of_memory(program, folder):
    """A file larger than the address space the program may use: one line, status 2."""
    path = os.path.join(folder, "big.json")
    with open(path, "wb") as f:
        f.truncate(200 << 20)  # sparse: made at once, read as NUL bytes
    limit = 96 << 20

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    p = subprocess.run([program, "big.json"], cwd=folder, capture_output=True, timeout=60, preexec_fn=cap)
    problems = [check("out of memory: stderr", p.stderr.decode("utf-8", "replace"),
                      "tavrel-eat-canonical: out of memory\n"),
                check("out of memory: stdout", p.stdout, b""),
                None if p.returncode == 2 else f"out of memory: status {p.returncode}, expected 2"]
    return [x for x in problems if x]


# The tool writes its output a block at a time, so beside the file it holds only what
# orders the document: its peak stays within twice the file and a fixed amount (the
# spawner's own size, about 14 MiB, included). Each shape once took nine times the file.
PEAK_FIXED_MIB = 32
PEAK_SHAPES = [
    # 16 MiB of members out of order and repeated: the whole object ordered anew.
    ("members out of order", b'{"nonce": "n-1", ', b'"b":0,"a":0,', 1398101, b'"z": 0}',
     lambda count: [b'{"a":0,"b":0,"nonce":"n-1","z":0}']),
    # 16 MiB of small objects, each with its two members out of order.
    ("small objects out of order", b'{"nonce": "n-1", "x": [{"b":0,"a":0}', b',{"b":0,"a":0}', 1198372, b']}',
     lambda count: [b'{"nonce":"n-1","x":[{"a":0,"b":0}', *(b',{"a":0,"b":0}' for _ in range(count)), b']}']),
    # A text of 16 Mi "<", each written as six bytes.
    ("a text that grows sixfold", b'{"nonce": "n-1", "s": "', b"<", 16 << 20, b'"}',
     lambda count: [b'{"nonce":"n-1","s":"', *(b"\\u003c" * (1 << 20) for _ in range(count >> 20)), b'"}']),
]


def peak_memory(program, folder, spawner, shape):
    """A large document of one shape: the right bytes, and the peak within the bound."""
    name, head, unit, count, tail, expected = shape
    path = os.path.join(folder, "eat.json")
    with open(path, "wb") as f:
        f.write(head)
        piece = unit * max(1, (1 << 20) // len(unit))
        written = 0
        while written < count:
            n = min(count - written, len(piece) // len(unit))
            f.write(piece[:n * len(unit)])
            written += n
        f.write(tail)
    size = os.path.getsize(path)
    done = spawner.run([program, "eat.json"], program, folder, {"PATH": os.environ.get("PATH", "")}, 120)
    want = hashlib.sha256()
    for part in expected(count):
        want.update(part)
    limit = 2 * size / (1 << 20) + PEAK_FIXED_MIB
    problems = [None if done.returncode == 0 else f"{name}: status {done.returncode}, stderr {done.stderr[:200]!r}",
                None if hashlib.sha256(done.stdout).digest() == want.digest() else
                f"{name}: {len(done.stdout)} bytes written, not the canonical form",
                None if done.peak_mib <= limit else
                f"{name}: peak resident memory {done.peak_mib:.1f} MiB for a file of {size / (1 << 20):.1f} MiB, "
                f"above {limit:.1f} MiB (twice the file and {PEAK_FIXED_MIB} MiB)"]
    return [x for x in problems if x]


def closed_output(program, folder):
    """Standard output that cannot be written: the message names the cause, status 2."""
    path = os.path.join(folder, "eat.json")
    with open(path, "wb") as f:
        f.write(EXAMPLE_IN)
    with open("/dev/full", "wb") as full:
        p = subprocess.run([program, "eat.json"], cwd=folder, stdout=full, stderr=subprocess.PIPE, timeout=60)
    problems = [check("a full device: stderr", p.stderr.decode(),
                      "tavrel-eat-canonical: write canonical form: No space left on device\n"),
                None if p.returncode == 2 else f"a full device: status {p.returncode}, expected 2"]
    return [x for x in problems if x]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--no-memory-limits", action="store_true")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    passed = failed = 0
    checks = [lambda folder, c=c: run_case(program, c, folder) for c in CASES]
    checks.append(lambda folder: closed_output(program, folder))
    spawner = None
    if not args.no_memory_limits:
        checks.append(lambda folder: out_of_memory(program, folder))
        # Started now, while this process is small: its size is the floor of every peak.
        spawner = Spawner()
        checks += [lambda folder, s=s: peak_memory(program, folder, spawner, s) for s in PEAK_SHAPES]
    try:
        for run in checks:
            with tempfile.TemporaryDirectory() as folder:
                problems = run(folder)
            for problem in problems:
                print(problem)
            if problems:
                failed += 1
            else:
                passed += 1
    finally:
        if spawner is not None:
            spawner.stop()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

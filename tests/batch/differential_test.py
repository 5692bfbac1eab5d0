#!/usr/bin/env python3
"""The batch tool against the verifier, file by file, over one scripted log.

    differential_test.py --batch PATH --verifier PATH --canonical PATH --log-mirror PATH [--no-memory-limits]

A small log service on 127.0.0.1 (this process: tests/support/scripted_log.py)
serves a scripted log of a few entries a page, can fail a chosen page, and counts every request. A mixed
batch of evidence files is then run through tavrel-verify-eat-batch in several
settings, and every file's status and message must equal what
tavrel-verify-eat says for that file alone with the key the batch chose for
it; the service must see each page at most once per batch run, the paging
must stop once every nonce is found, and the key listing is requested at most
once. Usage errors come as a table: one message, status 2, no request. The
lists of paths are read as they arrive, whatever their length.
Evidence in pipes (a FIFO written once, a pipe as /dev/fd/N) gets what the
verifier says for the same bytes in a file; streams share the one evidence
bound, which the peak memory shows. Under address-space limits (left out with
--no-memory-limits, which CTest passes for a sanitizer build) a file that runs
out of memory gets its own result and the batch goes on, and threads that
cannot be started leave the batch with those that could; the peak-memory
checks are left out too.
Needs openssl (Debian package) for the keys and signatures.
"""

import argparse
import base64
import collections
import hashlib
import json
import os
import pty
import re
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scripted_log import PER_PAGE, Log, serve  # noqa: E402  (the log service, in this process)
from spawn import Spawner  # noqa: E402  (peak memory of a program, not of this process)

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


class Key:
    def __init__(self, d, name):
        self.pem = os.path.join(d, f"{name}.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.pem)
        self.hex = openssl("pkey", "-in", self.pem, "-pubout", "-outform", "DER")[-32:].hex()
        self.d = d

    def sign(self, data):
        path = os.path.join(self.d, "message")
        with open(path, "wb") as f:
            f.write(data)
        return base64.b64encode(openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.pem, "-in", path)).decode()


def outcome_of(proc):
    """The verifier's status and message: the report's first line for a verdict,
    else its one line on standard error."""
    out, err = proc.stdout.decode("utf-8", "surrogateescape"), proc.stderr.decode("utf-8", "surrogateescape")
    if out.startswith("verify: "):
        return proc.returncode, out.split("\n", 1)[0]
    check(err.endswith("\n"), f"verifier wrote its message on stderr: {err!r}")
    return proc.returncode, err[:-1]


def limits(address_space, stack=None):
    """For preexec_fn: the address space (and the stack, which sets a thread's) limited."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if stack:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    return apply


def run_measured(args, timeout=120, **kwargs):
    """The run's status, standard output and error, and its peak resident memory in MiB; a run
    that never ends is killed after timeout seconds."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdout=out, stderr=err, **kwargs)
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss / 1024


def to_json_text(s):
    """What the batch's JSON holds for a text: bytes that are not UTF-8 as U+FFFD."""
    return s.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch", required=True)
    ap.add_argument("--verifier", required=True)
    ap.add_argument("--canonical", required=True)
    ap.add_argument("--log-mirror", required=True)
    ap.add_argument("--no-memory-limits", action="store_true",
                    help="leave out the runs under address-space limits and the peak-memory checks")
    a = ap.parse_args()
    batch, verifier, canonical, log_mirror = (os.path.abspath(p) for p in (a.batch, a.verifier, a.canonical,
                                                                           a.log_mirror))
    spawner = None if a.no_memory_limits else Spawner()  # started while this process is small

    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        hub_a, hub_b, hub_c = Key(d, "a"), Key(d, "b"), Key(d, "c")
        log = Log()
        log.key_ids = ["hub-a", "hub-b"]
        files = {}  # name -> bytes

        def evidence(name, nonce, extra=""):
            body = (f'{{"nonce": "{nonce}", "claims": {{"b": 2, "a": [1.50, "x"]}}{extra}}}\n').encode()
            files[name] = body
            return body

        def record(name, key, key_id="hub-a", **over):
            body = files[name]
            nonce = json.loads(body)["nonce"]
            fields = dict(subject_ref=nonce, payload_hash=hashlib.sha256(body).hexdigest(),
                          signature=key.sign(body) if key else "", public_key_id=key_id)
            fields.update(over)
            log.filler(2)
            return log.add(**fields)

        evidence("raw.json", "n-raw")
        record("raw.json", hub_a)
        evidence("canonical.json", "n-canonical", ', "signature": "in the evidence"')
        with open("canonical.json", "wb") as f:
            f.write(files["canonical.json"])
        canon = subprocess.run([canonical, "canonical.json"], check=True, stdout=subprocess.PIPE).stdout
        record("canonical.json", None, signature=hub_a.sign(canon))
        evidence("tampered.json", "n-tampered")
        record("tampered.json", hub_a)
        files["tampered.json"] = files["tampered.json"].replace(b'"b": 2', b'"b": 3')
        evidence("nosig.json", "n-nosig")
        record("nosig.json", None, signature=None)
        evidence("nohash.json", "n-nohash")
        record("nohash.json", hub_a, payload_hash=None)
        evidence("absent.json", "n-absent")
        files["nononce.json"] = b'{"claims": 1}'
        files["notjson.json"] = b'{"nonce": '
        evidence("badbase64.json", "n-badbase64")
        record("badbase64.json", hub_a, signature="AAA@AAAA")
        evidence("same1.json", "n-same")
        record("same1.json", hub_a)
        evidence("same2.json", "n-same", ', "more": true')
        evidence("twice.json", "n-twice")
        record("twice.json", hub_a)
        record("twice.json", hub_b, payload_hash=None)  # never seen: the first entry wins
        evidence("hub-b.json", "n-hub-b")
        record("hub-b.json", hub_b, key_id="hub-b")
        evidence("hub-c.json", "n-hub-c")
        record("hub-c.json", hub_c, key_id="hub-c")
        evidence("hub-b-by-a.json", "n-hub-b-by-a")
        record("hub-b-by-a.json", hub_a, key_id="hub-b")
        evidence("no-key-id.json", "n-no-key-id")
        record("no-key-id.json", hub_a, key_id=None)
        evidence("unlisted-id.json", "n-unlisted-id")
        record("unlisted-id.json", hub_a, key_id="hub-zz")
        evidence("line\nbreak.json", "n-line-break")
        record("line\nbreak.json", hub_a)
        evidence("changed.json", "n-changed")
        changed_id = record("changed.json", hub_a)
        # Over the size of a file retained from its first reading: read again for its check.
        evidence("changed-large.json", "n-changed-large", extra=', "pad": "' + "x" * (1 << 20) + '"')
        record("changed-large.json", hub_a)
        log.filler(7)
        for name, body in files.items():
            with open(name, "wb") as f:
                f.write(body)
        with open("keys.txt", "w") as f:
            f.write(f"# hubs\n\nhub-b {hub_b.hex}\r\nhub-c\t{hub_c.hex.upper()}\n")
        keys = {"hub-b": hub_b.hex, "hub-c": hub_c.hex.upper()}

        server = serve(log)
        url = f"http://127.0.0.1:{server.server_address[1]}"
        first = {}
        for e in log.entries:
            first.setdefault(e["subject_ref"], e)

        mixed = ["raw.json", "canonical.json", "tampered.json", "nosig.json", "nohash.json", "absent.json",
                 "nononce.json", "notjson.json", "badbase64.json", "missing.json", "same1.json", "same2.json",
                 "twice.json", "hub-b.json", "hub-c.json", "hub-b-by-a.json", "line\nbreak.json", "no-key-id.json",
                 "unlisted-id.json"]

        def key_for(name, pubkey, use_keys):
            """The key text the batch takes for the file's entry, None for none."""
            try:
                nonce = json.loads(files[name]).get("nonce")
            except (KeyError, ValueError):
                nonce = None
            entry = first.get(nonce)
            key_id = entry.get("public_key_id", "") if entry else ""
            if use_keys and key_id in keys:
                return keys[key_id]
            return pubkey

        # The key that each file's signature verifies with, as the cases were
        # built; the others verify with none.
        signer = {"raw.json": hub_a, "canonical.json": hub_a, "same1.json": hub_a, "twice.json": hub_a,
                  "hub-b.json": hub_b, "hub-c.json": hub_c, "hub-b-by-a.json": hub_a, "line\nbreak.json": hub_a,
                  "no-key-id.json": hub_a, "unlisted-id.json": hub_a, "changed.json": hub_a,
                  "changed-large.json": hub_a}

        def built_to_be(name, r, pubkey, use_keys, expect_changed):
            """The stage, digest, payload_hash_matches and key (None: absent) that the
            file's case was built to give; a lookup that fails (the message says so)
            leaves the file at the lookup."""
            if name not in files:
                return "read", None, None, None
            digest = hashlib.sha256(files[name]).hexdigest()
            if name in expect_changed:
                return "read", digest, True, None
            try:
                nonce = json.loads(files[name]).get("nonce")
            except ValueError:
                nonce = None
            if not nonce:
                return "parse", digest, None, None
            entry = first.get(nonce)
            if entry is None or r["message"].startswith("lookup transparency log: "):
                return "lookup", digest, None, None
            matches = entry.get("payload_hash") == digest
            if "payload_hash" not in entry:
                return "payload-hash", digest, matches, None
            key = key_for(name, pubkey, use_keys)
            if key is None:
                return "key", digest, matches, None
            key_name = entry.get("public_key_id", "") if use_keys and entry.get("public_key_id", "") in keys \
                else "pubkey"
            if len(key) != 64:
                return "key", digest, matches, key_name
            verifies = name in signer and signer[name].hex == key.lower() and matches
            return ("verified" if verifies else "signature"), digest, matches, key_name

        def run_batch(args, names, stdin=b""):
            log.reset()
            proc = subprocess.run([batch, "-log", url, *args, *names], input=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            return proc

        def compare(title, args, names, pubkey, use_keys, expect_changed=(), as_first_read=()):
            proc = run_batch(["-json", *args], names)
            # Files checked as the first reading saw them: the verifier alone is given those bytes.
            for name in as_first_read:
                with open(name, "wb") as f:
                    f.write(files[name])
            lines = proc.stdout.decode().splitlines()
            check(len(lines) == len(names), f"{title}: one result a file ({len(lines)} for {len(names)})")
            results = [json.loads(l) for l in lines]
            check([r["index"] for r in results] == list(range(len(names))), f"{title}: results in order")
            requests = dict(log.requests)
            pages = {p: n for p, n in requests.items() if "/transparency/log" in p}
            check(all(n == 1 for n in pages.values()), f"{title}: each page requested once: {pages}")
            check(log.requests["/api/v1/transparency/keys"] <= 1, f"{title}: the key listing at most once")
            worst = 0
            for r, name in zip(results, names):
                check(r["path"] == to_json_text(name), f"{title}: path {r['path']!r}")
                worst = max(worst, r["status"])
                if name in expect_changed:
                    want = (2, f"read EAT: {name} changed while the batch ran")
                else:
                    key = key_for(name, pubkey, use_keys)
                    alone = subprocess.run([verifier, "-log", url] + (["-pubkey", key] if key else []) + [name],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    want = outcome_of(alone)
                    if alone.stdout.startswith(b"verify: "):
                        report = dict(l.split(" : ", 1) for l in alone.stdout.decode().strip().split("\n")[1:])
                        report = {k.strip(): v for k, v in report.items()}
                        e = r.get("entry", {})
                        check(r.get("signed_over") == report["signed over"]
                              and str(e.get("id")) == report["log entry id"]
                              and e.get("payload_hash") == report["payload_hash"]
                              and e.get("created_at") == report["created_at"]
                              and e.get("subject_ref") == report["subject (nonce)"],
                              f"{title}: {name!r}: the report's data {r}")
                    else:
                        check("entry" not in r, f"{title}: {name!r}: no report data without a report")
                check((r["status"], r["message"]) == want, f"{title}: {name!r}: batch {(r['status'], r['message'])} "
                                                           f"!= verifier {want}")
                got = (r.get("stage"), r.get("digest"), r.get("payload_hash_matches"), r.get("key"))
                built = built_to_be(name, r, pubkey, use_keys, expect_changed)
                check(got == built, f"{title}: {name!r}: stage, digest, payload_hash_matches, key {got}, "
                                    f"built to be {built}")
                check((r["status"] == 0) == (r["stage"] == "verified"), f"{title}: {name!r}: status and stage {r}")
            check(proc.returncode == worst, f"{title}: exit status {proc.returncode}, the highest is {worst}")
            summary = proc.stderr.decode()
            check(summary.count("\n") == 1 and summary.endswith("\n"),
                  f"{title}: one summary line, no progress off a terminal: {summary!r}")
            check_summary(title, json.loads(summary), results, requests)
            return results, requests

        def check_summary(title, summary, results, requests, interrupted=False, files=None, unread=()):
            """The -json summary against the results written and the requests the service saw."""
            statuses = collections.Counter(r["status"] for r in results)
            stages = collections.Counter(r["stage"] for r in results if r["status"] == 2)
            files = len(results) if files is None else files
            want = {"files": files, "verified": statuses[0], "not_verified": statuses[1],
                    "not_checked": statuses[2],
                    "not_checked_by_stage": {st: stages[st] for st in ("read", "parse", "lookup", "payload-hash",
                                                                       "key", "signature")},
                    "not_written": 0, "pages": sum(n for p, n in requests.items() if "/transparency/log" in p and
                                 int(urllib.parse.parse_qs(urllib.parse.urlsplit(p).query)["after"][0])
                                 not in log.failing and p not in unread),  # a page that failed was not read
                    "requests": sum(requests.values()), "interrupted": interrupted,
                    "left": files - len(results) if interrupted else 0}
            if interrupted and not unread and summary.get("pages") == want["pages"] - 1:
                want["pages"] -= 1  # the signal cut the request in flight; it may also have come after its answer
            if interrupted and summary.get("requests") == want["requests"] + 1:
                want["requests"] += 1  # the request cut may not have reached the service
            got = {k: v for k, v in summary.items() if k != "seconds"}
            check(got == want and isinstance(summary.get("seconds"), (int, float)) and summary["seconds"] >= 0,
                  f"{title}: summary {summary}, want {want}")

        # The whole mix, -keys and -pubkey; two files change while their pages are still to come.
        # The small one is checked as first read; the large one is read again and found changed.
        def change():  # once: the verifier's own runs page the log too
            log.hooks.clear()
            for name in ("changed.json", "changed-large.json"):
                with open(name, "ab") as f:
                    f.write(b" ")
        log.hooks[(changed_id - 1) // PER_PAGE * PER_PAGE - PER_PAGE] = change
        mixed_results, _ = compare("mixed", ["-pubkey", hub_a.hex, "-keys", "keys.txt", "-j", "3"],
                                   mixed + ["changed.json", "changed-large.json"], hub_a.hex, True,
                                   expect_changed=("changed-large.json",), as_first_read=("changed.json",))
        mixed_results = mixed_results[:len(mixed)]
        log.hooks.clear()
        for name in ("changed.json", "changed-large.json"):
            with open(name, "wb") as f:
                f.write(files[name])

        # Text output of the same mix, one thread: one line a file, control characters escaped.
        proc = run_batch(["-pubkey", hub_a.hex, "-keys", "keys.txt", "-j", "1"], mixed)
        text = proc.stdout.decode()
        check(text.count("\n") == len(mixed), "text: one line a file")
        for line in ["OK raw.json raw bytes entry 3", "OK canonical.json canonical-minus-sig entry 6",
                     "FAIL tampered.json: verify: FAIL", "FAIL nohash.json: log entry has no payload_hash",
                     "ERROR absent.json: lookup transparency log: nonce n-absent not found in transparency log",
                     "ERROR nononce.json: EAT has no nonce", "OK line\\nbreak.json raw bytes entry " +
                     str(first["n-line-break"]["id"])]:
            check(line + "\n" in text, f"text: line {line!r} in {text!r}")

        # -q: the lines of the files that verified are left out, text and
        # -json alike; every other line, the summary's counts and the status
        # stay as they are.
        for args in ([], ["-json"]):
            full = run_batch(["-pubkey", hub_a.hex, "-keys", "keys.txt", "-j", "2", *args], mixed)
            quiet = run_batch(["-q", "-pubkey", hub_a.hex, "-keys", "keys.txt", "-j", "2", *args], mixed)
            lines = full.stdout.decode().splitlines(keepends=True)
            kept = [l for l in lines if not (l.startswith("OK ") or l.startswith('{') and json.loads(l)["status"] == 0)]
            counts = lambda p: (p.stderr.decode().split("; ")[0] if not args else
                                {k: v for k, v in json.loads(p.stderr).items() if k != "seconds"})
            check(len(kept) < len(lines) and quiet.stdout.decode() == "".join(kept)
                  and quiet.returncode == full.returncode == 2 and counts(quiet) == counts(full)
                  and quiet.stderr.decode().count("\n") == 1,
                  f"-q {args}: {quiet.stdout!r} {quiet.stderr!r}, without -q {full.stdout!r} {full.stderr!r}")

        # No key at all: the listing answers, requested once, after the paging,
        # which stops at the page of the last nonce.
        nokey = ["raw.json", "hub-b.json", "no-key-id.json", "unlisted-id.json", "nohash.json", "missing.json"]
        nokey_results, requests = compare("no key", [], nokey, None, False)
        check(requests.get("/api/v1/transparency/keys") == 1, "no key: the listing requested once")
        pages = [p for p in requests if "/transparency/log" in p]
        last = max(first[json.loads(files[n])["nonce"]]["id"] for n in nokey if n in files)
        check(max(int(p.split("after=")[1].split("&")[0]) for p in pages) < last,
              f"no key: paging stopped at the page of the last nonce: {sorted(pages)}")

        # A key that does not decode: each found file gets the verifier's message after the lookup.
        compare("bad pubkey", ["-pubkey", hub_a.hex[:62]], ["raw.json", "nohash.json", "absent.json", "nosig.json"],
                hub_a.hex[:62], False)

        # A page fails mid-log: what was found before it is still checked.
        fail_at = first["n-twice"]["id"] + 1
        fail_at -= fail_at % PER_PAGE
        log.failing[fail_at] = (500, b"boom\nsecond line")
        results, _ = compare("failing page", ["-pubkey", hub_a.hex, "-keys", "keys.txt"], mixed, hub_a.hex, True)
        failing_results = results
        statuses = collections.Counter(r["message"].startswith("lookup transparency log: http 500") for r in results)
        check(statuses[True] >= 3 and statuses[False] >= 8, f"failing page: a mix {statuses}")
        log.failing.clear()

        # A page whose last_id leads back to the start: what was found before it
        # is still checked, the rest get the verifier's error, and no page twice.
        log.rewinds[fail_at] = 0
        results, _ = compare("backwards last_id", ["-pubkey", hub_a.hex, "-keys", "keys.txt"], mixed, hub_a.hex, True)
        check(any(r["message"] == f"lookup transparency log: listing goes backwards: last_id 0 after cursor {fail_at}"
                  for r in results), f"backwards last_id: the lookup's error {results}")
        log.rewinds.clear()

        # A mirror of the log (-mirror FILE): synced first (every page, then
        # some pages again and the key listing), then every nonce looked up in
        # it. Each file's result is the live batch's, field for field, whether
        # the mirror is new, already synced, or read offline (no request at
        # all); a page that fails gives the files not found before it the
        # live lookup's error, online and offline.
        synced_at = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
        keyed = ["-pubkey", hub_a.hex, "-keys", "keys.txt", "-j", "2"]

        def compare_mirror(title, args, names, live, last_id, offline):
            proc = run_batch(["-json", *args], names)
            requests = dict(log.requests)
            results = [json.loads(l) for l in proc.stdout.decode().splitlines()]
            check(len(results) == len(live), f"{title}: one result a file ({len(results)} for {len(live)})")
            for got, want in zip(results, live):
                check(got == want, f"{title}: {want['path']!r}: {got} != live {want}")
            check(proc.returncode == max(r["status"] for r in live), f"{title}: exit status {proc.returncode}")
            said = proc.stderr.decode()
            check(said.count("\n") == 1, f"{title}: one summary line: {said!r}")
            summary = json.loads(said.splitlines()[-1])
            note = summary.pop("mirror", None)
            check(isinstance(note, dict) and note.get("offline") == offline and note.get("last_id") == last_id
                  and synced_at.fullmatch(str(note.get("synced_at"))) is not None, f"{title}: mirror {note}")
            check_summary(title, summary, results, requests)
            if offline:
                check(not requests, f"{title}: no request offline: {requests}")
            else:
                cursors = {int(p.split("after=")[1].split("&")[0]) for p in requests if "after=" in p}
                every = set(range(0, min(last_id, len(log.entries) - 1) + 1, PER_PAGE))
                check(requests.get("/api/v1/transparency/keys") == 1 and (every <= cursors or "new" not in title),
                      f"{title}: the sync's requests {sorted(requests)}")

        last = len(log.entries)
        for title, args, names, live, offline in [
                ("mirror, new", keyed + ["-mirror", "mirror.db"], mixed, mixed_results, False),
                ("mirror, synced", keyed + ["-mirror", "mirror.db"], mixed, mixed_results, False),
                ("mirror, offline", keyed + ["-mirror", "mirror.db", "-offline"], mixed, mixed_results, True),
                ("mirror, no key", ["-mirror", "mirror.db"], nokey, nokey_results, False),
                ("mirror, no key, offline", ["-mirror", "mirror.db", "-offline"], nokey, nokey_results, True)]:
            compare_mirror(title, args, names, live, last, offline)
        # A mirror made without the chain check keeps it off: the batch syncs
        # it as it was made.
        made = subprocess.run([log_mirror, "sync", "-log", url, "-db", "unchained.db", "-chain", "none"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(made.returncode == 0, f"tavrel-log-mirror sync -chain none: {made.returncode} {made.stderr!r}")
        compare_mirror("mirror made with -chain none", keyed + ["-mirror", "unchained.db"], mixed, mixed_results, last,
                       False)
        # Offline, the text summary says how old the mirror is instead of the pages read.
        proc = run_batch(["-pubkey", hub_a.hex, "-mirror", "mirror.db", "-offline"], ["raw.json", "absent.json"])
        check(proc.stdout.decode() == "OK raw.json raw bytes entry 3\nERROR absent.json: lookup transparency log: "
              "nonce n-absent not found in transparency log\n" and proc.returncode == 2 and not log.requests
              and re.fullmatch(r"tavrel-verify-eat-batch: 1 verified, 0 not verified, 1 not checked; offline: mirror "
                               r"synced \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, last id %d; 2 files in \d+\.\d\d s, "
                               r"\d+ files/s\n" % last, proc.stderr.decode()) is not None,
              f"mirror, offline text: {proc.returncode} {proc.stdout!r} {proc.stderr!r}")

        # A mirror whose one sync never ended (killed while the service held
        # its first page): offline there is nothing to look up in.
        first_page = threading.Event()
        log.hooks[0] = lambda: first_page.wait(30)
        log.reset()
        killed = subprocess.Popen([log_mirror, "sync", "-log", url, "-db", "killed.db"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        while not log.requests and killed.poll() is None:
            time.sleep(0.01)
        killed.kill()
        killed.wait()
        first_page.set()
        log.hooks.clear()
        proc = run_batch(["-mirror", "killed.db", "-offline"], ["raw.json"])
        check(proc.returncode == 2 and proc.stdout == b"" and proc.stderr == b"mirror killed.db has never been synced\n"
              and not log.requests, f"never synced: {proc.returncode} {proc.stdout!r} {proc.stderr!r}")

        log.failing[fail_at] = (500, b"boom\nsecond line")
        for title, args in [("mirror, failing page, new", ["-mirror", "failing.db"]),
                            ("mirror, failing page, offline", ["-mirror", "failing.db", "-offline"])]:
            compare_mirror(title, keyed + args, mixed, failing_results, fail_at, title.endswith("offline"))
        log.failing.clear()

        # The log rewrites an entry that the mirror holds: the sync raises an
        # alarm (on standard error, before the summary) and no file is
        # checked, then or offline, while the alarm is open.
        rewritten = log.entries[-1]
        kept_hash = rewritten["payload_hash"]
        rewritten["payload_hash"] = "f" * 64
        alarm = re.compile(r"mirror mirror\.db holds 1 open alarm \(alarm 1: changed: entry %d \(page after %d\): "
                           r".*\); not verified against a log that rewrote its history"
                           % (last, (last - 1) // PER_PAGE * PER_PAGE))
        for title, args in [("alarm", ["-mirror", "mirror.db"]),
                            ("alarm, offline", ["-mirror", "mirror.db", "-offline"])]:
            proc = run_batch(["-json", *keyed, *args], mixed)
            results = [json.loads(l) for l in proc.stdout.decode().splitlines()]
            check(len(results) == len(mixed) and all(r["status"] == 2 and r["stage"] == "lookup"
                                                     and alarm.fullmatch(r["message"]) for r in results)
                  and proc.returncode == 2,
                  f"{title}: every file stopped by the alarm: {proc.returncode} {results}")
            said = proc.stderr.decode().splitlines()
            alarm_lines = said[:-1]
            check(alarm_lines == ([] if title.endswith("offline") else
                                  [results[0]["message"].split(" (", 1)[1].split("); not verified")[0]]),
                  f"{title}: the sync's alarm lines {alarm_lines}")
            summary = json.loads(said[-1])
            check((summary["not_checked"], summary["not_checked_by_stage"]["lookup"]) == (len(mixed), len(mixed))
                  and summary["mirror"]["offline"] == title.endswith("offline")
                  and bool(log.requests) != title.endswith("offline"),
                  f"{title}: summary {summary}, {dict(log.requests)}")
        rewritten["payload_hash"] = kept_hash

        # Usage errors: one message on standard error, status 2, no result, no request.
        with open("empty-list.txt", "w") as f:
            f.write("\n\r\n")
        with open("list.txt", "w") as f:
            f.write("raw.json\r\n\nnosig.json")
        usage = "usage: tavrel-verify-eat-batch [options] <eat.json>...\n"
        bad_keys = {
            "one-field.txt": ("hub-b\n", "keys one-field.txt line 1: want KEY-ID HEX, two fields\n"),
            "three.txt": (f"# c\nhub-b {hub_b.hex} x\n", "keys three.txt line 2: want KEY-ID HEX, two fields\n"),
            "short.txt": (f"hub-b {hub_b.hex[:62]}\n", "keys short.txt line 1: the key is not 64 hexadecimal digits\n"),
            "nothex.txt": (f"hub-b {hub_b.hex[:63]}g\n", "keys nothex.txt line 1: the key is not 64 hexadecimal digits\n"),
            "twice.txt": (f"hub-b {hub_b.hex}\nhub-c {hub_c.hex}\nhub-b {hub_c.hex}\n",
                          "keys twice.txt line 3: key id \"hub-b\" given twice (first on line 1)\n"),
            # An editor's byte-order mark, control characters: a key id no entry names.
            "bom.txt": (f"\ufeffhub-b {hub_b.hex}\n",
                        "keys bom.txt line 1: the key id \"\\ufeffhub-b\" holds a byte-order mark\n"),
            "bom-comment.txt": (f"\ufeff# hubs\nhub-b {hub_b.hex}\n",
                                "keys bom-comment.txt line 1: the key id \"\\ufeff#\" holds a byte-order mark\n"),
            "control-id.txt": (f"# c\nhub\x01b {hub_b.hex}\n",
                               "keys control-id.txt line 2: the key id \"hub\\x01b\" holds a control character\n"),
            "c1-id.txt": (f"hub\u0085b {hub_b.hex}\n",
                          "keys c1-id.txt line 1: the key id \"hub\\u0085b\" holds a control character\n"),
            "vt-id.txt": (f"hub-b\v{hub_b.hex}\n",
                          f"keys vt-id.txt line 1: the key id \"hub-b\\v{hub_b.hex}\" holds a control character\n"),
            "control-key.txt": (f"hub-b {hub_b.hex}\x7f\n",
                                f"keys control-key.txt line 1: the key \"{hub_b.hex}\\x7f\" holds a control "
                                "character\n"),
        }
        for name, (content, _) in bad_keys.items():
            with open(name, "w") as f:
                f.write(content)
        with open("nul-list.txt", "wb") as f:
            f.write(b"raw.json\nraw.json\0evil.json\n")
        nul = ": a path cannot hold a NUL byte (for paths ended by NUL bytes: -files0-from)\n"
        table = [([], usage),
                 (["-j", "0", "raw.json"], 'invalid value "0" for -j: want a number from 1 to 256\n'),
                 (["-j", "257", "raw.json"], 'invalid value "257" for -j: want a number from 1 to 256\n'),
                 (["-j=", "raw.json"], 'invalid value "" for -j: want a number from 1 to 256\n'),
                 (["-j", "2x", "raw.json"], 'invalid value "2x" for -j: want a number from 1 to 256\n'),
                 (["-j", "-1", "raw.json"], 'invalid value "-1" for -j: want a number from 1 to 256\n'),
                 (["-keys", "nothere.txt", "raw.json"], "read keys: open nothere.txt: No such file or directory\n"),
                 (["-files-from", "nothere.txt"], "read files-from: open nothere.txt: No such file or directory\n"),
                 (["-files-from", ".", "raw.json"], "read files-from: read .: Is a directory\n"),
                 (["-keys", "-", "-files-from", "-"], "-keys - and -files-from - cannot both read standard input\n"),
                 (["-keys", "-", "-files0-from", "-"], "-keys - and -files0-from - cannot both read standard input\n"),
                 (["-files-from", "-", "-files0-from", "-"],
                  "-files-from - and -files0-from - cannot both read standard input\n"),
                 # A NUL byte ends the path that a line names: refused, whole list and all.
                 (["-files-from", "nul-list.txt", "raw.json"], "files-from nul-list.txt line 2" + nul),
                 (["-files-from", "-"], "files-from - line 1" + nul, b"raw.json\0nosig.json\0"),
                 (["-files-from", "-", "raw.json"], "files-from - line 3" + nul, b"nosig.json\n\r\n\0\r\n"),
                 (["-files0-from", "nothere.txt"], "read files0-from: open nothere.txt: No such file or directory\n"),
                 (["-files0-from", "-"], "files0-from -: path 2 is empty\n", b"raw.json\0\0nosig.json\0"),
                 (["-files0-from", "-", "raw.json"], "files0-from -: path 1 is empty\n", b"\0raw.json"),
                 (["-bogus", "raw.json"], "flag provided but not defined: -bogus\n"),
                 (["-log"], "flag needs an argument: -log\n"),
                 (["-json=maybe", "x"], 'invalid boolean value "maybe" for -json: parse error\n'),
                 (["-offline", "raw.json"], "-offline needs -mirror: the mirror to read\n"),
                 (["-offline=true", "-json", "raw.json"], "-offline needs -mirror: the mirror to read\n"),
                 (["-mirror=", "raw.json"], "-mirror needs a file name\n"),
                 # Not a mirror: named, left as it is.
                 (["-mirror", "keys.txt", "raw.json"],
                  "tavrel-verify-eat-batch: mirror keys.txt is not a mirror of a transparency log\n"),
                 # Offline, a -log given is still the mirror's.
                 (["-mirror", "mirror.db", "-offline", "-log", "http://u:pw@other.example/", "raw.json"],
                  f"tavrel-verify-eat-batch: mirror mirror.db mirrors {url}, not http://u:***@other.example\n"),
                 ] + [(["-keys", name, "raw.json"], msg) for name, (_, msg) in bad_keys.items()]
        for args, want, *stdin in table:
            log.reset()
            proc = subprocess.run([batch, "-log", url, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  input=stdin[0] if stdin else b"")
            err = proc.stderr.decode()
            if want is None:
                check(proc.returncode == 0 and proc.stdout, f"usage {args}: accepted ({proc.returncode}, {err!r})")
                continue
            check(proc.returncode == 2 and proc.stdout == b"", f"usage {args}: status {proc.returncode}")
            check(err == want or (err.startswith(want) and "\nUsage of " in err and err.endswith(usage)),
                  f"usage {args}: {err!r}, want {want!r}")
            check(not log.requests, f"usage {args}: no request before the error ({dict(log.requests)})")
        with open("keys.txt", "rb") as f:
            check(f.read() == f"# hubs\n\nhub-b {hub_b.hex}\r\nhub-c\t{hub_c.hex.upper()}\n".encode(),
                  "-mirror keys.txt: the file left as it was")
        # Offline, a mirror that is not there is not made.
        proc = run_batch(["-mirror", "nothere.db", "-offline"], ["raw.json"])
        check(proc.returncode == 2 and proc.stdout == b"" and not log.requests and not os.path.exists("nothere.db")
              and proc.stderr.startswith(b"tavrel-verify-eat-batch: ") and b"nothere.db" in proc.stderr
              and proc.stderr.count(b"\n") == 1, f"offline, no mirror: {proc.returncode} {proc.stderr!r}")

        # A list that names no file (nothing found that night) is no usage
        # error: no result, "0 files" in the summary, status 0, no request.
        # With no list and no path at all, it stays one.
        for args, stdin in [(["-files-from", "empty-list.txt"], b""), (["-files0-from", "-"], b""),
                            (["-files-from", "-"], b"\n\r\n"), (["-json", "-files-from", "empty-list.txt"], b"")]:
            proc = run_batch(args, [], stdin=stdin)
            said = proc.stderr.decode()
            check(proc.returncode == 0 and proc.stdout == b"" and not log.requests and said.count("\n") == 1
                  and (json.loads(said)["files"] == 0 if "-json" in args else " 0 files in " in said),
                  f"empty list {args}: {proc.returncode} {proc.stdout!r} {proc.stderr!r}")
        for args in ([], ["-json"], ["-pubkey", hub_a.hex]):
            proc = run_batch(args, [])
            check(proc.returncode == 2 and proc.stdout == b"" and proc.stderr.decode() == usage,
                  f"no path {args}: {proc.returncode} {proc.stderr!r}")

        # Help, version, and the list of paths from standard input.
        proc = subprocess.run([batch, "-help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(proc.returncode == 0 and proc.stdout == b"" and proc.stderr.decode().startswith(f"Usage of {batch}:\n")
              and proc.stderr.decode().endswith("\n  -version\n    \tPrint the version and exit\n" + usage),
              f"help: {proc.stderr!r}")
        proc = subprocess.run([batch, "-version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(proc.returncode == 0 and proc.stdout.startswith(b"tavrel-verify-eat-batch ") and proc.stderr == b"",
              f"version: {proc.stdout!r}")
        proc = run_batch(["-pubkey", hub_a.hex, "-files-from", "-", "raw.json"], [], stdin=b"list.txt\nnosig.json\r\n")
        check(proc.stdout.decode() == "OK raw.json raw bytes entry 3\nERROR list.txt: parse EAT: "
              + proc.stdout.decode().split("parse EAT: ", 1)[-1].split("\n")[0] + "\n"
              "FAIL nosig.json: no signature available in entry or EAT\n" and proc.returncode == 2,
              f"files-from stdin: {proc.stdout!r}")
        proc = run_batch(["-pubkey", hub_a.hex, "-files-from", "list.txt"], [])
        check(proc.stdout.decode() == "OK raw.json raw bytes entry 3\n"
              "FAIL nosig.json: no signature available in entry or EAT\n" and proc.returncode == 1,
              f"files-from: {proc.stdout!r}")
        # NUL-ended paths: a newline is a path's own; the last one may lack its NUL.
        line_break_id = first["n-line-break"]["id"]
        proc = run_batch(["-pubkey", hub_a.hex, "-files0-from", "-"], [],
                         stdin=b"raw.json\0line\nbreak.json\0nosig.json")
        check(proc.stdout.decode() == f"OK raw.json raw bytes entry 3\nOK line\\nbreak.json raw bytes entry "
              f"{line_break_id}\nFAIL nosig.json: no signature available in entry or EAT\n" and proc.returncode == 1,
              f"files0-from stdin: {proc.stdout!r}")
        # A list that arrives in pieces (a pipe, read as it comes): a path and
        # its line end split across reads.
        def in_pieces(args, pieces):
            log.reset()
            proc = subprocess.Popen([batch, "-log", url, "-pubkey", hub_a.hex, *args], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for piece in pieces:
                proc.stdin.write(piece)
                proc.stdin.flush()
                time.sleep(0.05)
            proc.stdin.close()
            out = proc.stdout.read()
            proc.wait()
            return out
        want = b"OK raw.json raw bytes entry 3\nFAIL nosig.json: no signature available in entry or EAT\n"
        for args, pieces in [(["-files-from", "-"], [b"raw.json\r", b"\nnos", b"ig.json", b"\r", b"\n"]),
                             (["-files0-from", "-"], [b"raw.", b"json\0nosig", b".json", b"\0"])]:
            out = in_pieces(args, pieces)
            check(out == want, f"list in pieces {args} {pieces}: {out!r}")

        # The arguments, then -files-from's lines, then -files0-from's paths.
        with open("list0.txt", "wb") as f:
            f.write(b"nohash.json\0absent.json\0")
        proc = run_batch(["-json", "-pubkey", hub_a.hex, "-files0-from", "list0.txt", "-files-from", "list.txt",
                          "missing.json"], [])
        check([json.loads(l)["path"] for l in proc.stdout.decode().splitlines()]
              == ["missing.json", "raw.json", "nosig.json", "nohash.json", "absent.json"],
              f"lists in order: {proc.stdout!r}")

        # Lists far longer than one read, lines of every length (one longer
        # than any read), CRs and NULs at every place in a read: each path
        # comes through whole, in order. The files are missing: the results
        # come at once.
        names = [f"m{i:05}" + "x" * (i % 300) + ".json" for i in range(3000)]
        names.insert(1500, "y" * 200000 + ".json")
        for flag, sep, data in [("-files-from", "\r\n", "\r\n".join(names) + "\r\n"),
                                ("-files-from", "\n", "\n\n".join(names)),
                                ("-files0-from", "\0", "\0".join(names) + "\0")]:
            with open("long-list.txt", "w") as f:
                f.write(data)
            proc = run_batch(["-json", "-j", "2", flag, "long-list.txt"], [])
            got = [json.loads(l)["path"] for l in proc.stdout.decode().splitlines()]
            check(got == names and proc.returncode == 2 and not log.requests,
                  f"long list {flag} {sep!r}: {len(got)} paths for {len(names)}, "
                  f"first difference at {next((i for i, (g, n) in enumerate(zip(got, names)) if g != n), None)}")

        # Text lines: a backslash is doubled, so that an escape reads back as
        # one path only; -json's strings are escaped anyway.
        esc, backslash = "a\x1b.json", "a\\x1b.json"
        proc = run_batch([], [esc, backslash, "b\\"])
        check(proc.stdout.decode() == "ERROR a\\x1b.json: read EAT: open a\\x1b.json: No such file or directory\n"
              "ERROR a\\\\x1b.json: read EAT: open a\\\\x1b.json: No such file or directory\n"
              "ERROR b\\\\: read EAT: open b\\\\: No such file or directory\n", f"backslashes: {proc.stdout!r}")
        proc = run_batch(["-json"], [esc, backslash])
        check([json.loads(l)["path"] for l in proc.stdout.decode().splitlines()] == [esc, backslash],
              f"backslashes, json: {proc.stdout!r}")

        # Standard output fails: the batch ends with status 2, one line says
        # why, and the summary counts what was written and what was not.
        def failing_output(args, names, limit=None):
            log.reset()

            def limited():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            with open("/dev/full" if limit is None else "out.txt", "wb") as out:
                proc = subprocess.run([batch, "-log", url, *args, *names], stdout=out, stderr=subprocess.PIPE,
                                      preexec_fn=None if limit is None else limited)
            return proc, proc.stderr.decode().split("\n")

        summary = "tavrel-verify-eat-batch: 0 verified, 0 not verified, 0 not checked, 3 not written; 0 pages read; "
        summary_json = {"files": 3, "verified": 0, "not_verified": 0, "not_checked": 0, "not_written": 3, "pages": 0,
                        "requests": 0}
        for args in ([], ["-json"]):
            # The first result fails to be written, before the log is read: no request at all.
            proc, lines = failing_output(["-pubkey", hub_a.hex, *args], ["missing.json", "raw.json", "absent.json"])
            said = (lines[1].startswith(summary) if not args else
                    summary_json.items() <= json.loads(lines[1]).items())
            check(proc.returncode == 2 and len(lines) == 3 and lines[0] == "write standard output: No space left on "
                  "device" and said and not log.requests,
                  f"/dev/full {args}: {proc.returncode} {lines} {dict(log.requests)}")
        # Two lines fit, the third does not (its start is written).
        line = len("ERROR m00000.json: read EAT: open m00000.json: No such file or directory\n")
        proc, lines = failing_output(["-j", "1"], names[:5], limit=2 * line + 10)
        with open("out.txt", "rb") as f:
            written = f.read()
        check(proc.returncode == 2 and lines[0] == "write standard output: File too large" and
              lines[1].startswith("tavrel-verify-eat-batch: 0 verified, 0 not verified, 2 not checked, 3 not written; ")
              and written.count(b"\n") == 2, f"file size limit: {proc.returncode} {lines} {written!r}")

        # Memory: a path costs its bytes and a few dozen more, a blank line
        # nothing, whatever the list's length (each path is missing here and
        # gets its result at once; a list over the 1 GiB bound of a whole-file
        # read is no different).
        if not a.no_memory_limits:
            def peak_mib(args, names=()):
                # The results (one a path) go to /dev/null, not into this process.
                run = spawner.run(["/bin/sh", "-c", 'exec "$0" "$@" >/dev/null', batch, "-log", url, *args, *names],
                                  None, d, dict(os.environ), 120)
                return run.peak_mib, run.returncode, run.stderr.decode()

            n = 3_000_000
            with open("many.txt", "w") as f:
                f.write("".join(chr(ord("a") + i % 26) + "\n" for i in range(26)) * (n // 26))
                f.write("".join(chr(ord("a") + i % 26) + "\n" for i in range(n % 26)))
            peak, status, err = peak_mib(["-files-from", "many.txt"])
            check(status == 2 and f": 0 verified, 0 not verified, {n} not checked; 0 pages read; " in err
                  and peak < 256, f"{n} paths: peak {peak:.0f} MiB (at most 256), {status}, {err!r}")
            print(f"{n} missing paths: peak {peak:.0f} MiB")
            with open("blank.txt", "wb") as f:
                for _ in range(100):
                    f.write(b"\n" * 1_000_000)
            for flag in ("-files-from", "-keys"):
                peak, status, err = peak_mib([flag, "blank.txt"], ["missing.json"])
                check(status == 2 and ": 0 verified, 0 not verified, 1 not checked; " in err and peak < 64,
                      f"100 MB of blank lines in {flag}: peak {peak:.0f} MiB (at most 64), {status}, {err!r}")
                print(f"100 MB of blank lines in {flag}: peak {peak:.0f} MiB")

        # On a terminal, standard error shows a progress line while the log is
        # read, cleared before the results and at the end.
        # The progress counts files (two of them share a nonce) and both lines
        # give the time and the rate.
        log.reset()
        master, slave = pty.openpty()
        proc = subprocess.Popen([batch, "-log", url, "-pubkey", hub_a.hex, "raw.json", "same1.json", "same2.json",
                                 "absent.json"], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        out = proc.stdout.read()
        proc.wait()
        same_id = first["n-same"]["id"]
        check(out == b"OK raw.json raw bytes entry 3\nOK same1.json raw bytes entry %d\nFAIL same2.json: verify: FAIL\n"
              b"ERROR absent.json: lookup transparency log: nonce n-absent not found in transparency log\n" % same_id,
              f"terminal: results {out!r}")
        progress = shown.split(b"\x1b[K", 1)[0]
        summary = shown.rsplit(b"\x1b[K", 1)[-1].decode()
        check(re.fullmatch(rb"\rreading the log: 1 page, 3 entries, entries found for 1 of 4 files, "
                           rb"\d+\.\d\d s, \d+ pages/s", progress) is not None
              and b"\x1b[K\r\x1b[K" in shown, f"terminal: progress {shown!r}")
        pages_read = sum(1 for p in log.requests if "/transparency/log" in p)
        check(re.fullmatch(r"tavrel-verify-eat-batch: 2 verified, 1 not verified, 1 not checked; %d pages read; "
                           r"4 files in \d+\.\d\d s, \d+ files/s\r\n" % pages_read, summary) is not None,
              f"terminal: summary {summary!r}")

        # SIGINT and SIGTERM on a real run, while a slow log is paged: the
        # results written are whole lines, in order, each what the whole run
        # writes for its file; the summary says how many files were left, and
        # the status is 128 and the signal's number. A second signal ends the
        # batch at once, by that signal.
        full = {}
        for args in ([], ["-json"]):
            full[tuple(args)] = run_batch(["-pubkey", hub_a.hex, "-keys", "keys.txt", "-j", "2", *args],
                                          mixed).stdout.decode().splitlines(keepends=True)
        def slow():
            time.sleep(0.25)
        for cursor in range(0, len(log.entries) + 1):
            log.hooks[cursor] = slow
        # A page that the service holds until the batch has ended: a signal
        # cuts the request in flight rather than wait for its answer.
        held = threading.Event()
        held_cursor = 3 * PER_PAGE

        def hold():
            held.wait(60)
        for args, signals, title in [([], [signal.SIGINT], "SIGINT"), (["-json"], [signal.SIGTERM], "SIGTERM"),
                                     (["-json"], [signal.SIGINT], "SIGINT, json"),
                                     (["-json"], [signal.SIGTERM], "SIGTERM, page held")]:
            log.reset()
            holding = title.endswith("page held")
            held.clear()
            log.hooks[held_cursor] = hold if holding else slow
            proc = subprocess.Popen([batch, "-log", url, "-pubkey", hub_a.hex, "-keys", "keys.txt", "-j", "2",
                                     *args, *mixed], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Once the first result is out (the log's first page found it), mid-paging.
            first_line = proc.stdout.readline()
            cursor = lambda: max((int(p.split("after=")[1].split("&")[0]) for p in list(log.requests) if "after=" in p),
                                 default=0)
            while holding and cursor() < held_cursor and proc.poll() is None:
                time.sleep(0.01)
            at_signal = cursor()
            for sig in signals:
                proc.send_signal(sig)
                time.sleep(0.02)
            try:
                out, err = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                check(False, f"{title}: the batch did not end")
            if holding:
                check(not held.is_set(), f"{title}: the batch ended while the page was held")
                held.set()
            requests = dict(log.requests)
            out = first_line + out
            lines = out.decode().splitlines(keepends=True)
            written = full[tuple(args)][:len(lines)]
            check(0 < len(lines) < len(mixed) and lines == written and out.decode().endswith("\n"),
                  f"{title}: whole lines, in order, as the whole run writes them: {out!r}")
            check(proc.returncode == 128 + signals[0], f"{title}: status {proc.returncode}")
            said = err.decode()
            check(said.count("\n") == 1, f"{title}: one summary line: {said!r}")
            if args:
                held_page = [p for p in requests if f"after={held_cursor}&" in p] if holding else []
                check_summary(title, json.loads(said), [json.loads(l) for l in lines], requests, interrupted=True,
                              files=len(mixed), unread=held_page)
            else:
                check(f" not checked, interrupted with {len(mixed) - len(lines)} files left; " in said,
                      f"{title}: summary {said!r}")
            check(at_signal < len(log.entries) - PER_PAGE and cursor() <= at_signal + PER_PAGE,
                  f"{title}: the paging stopped: signalled after cursor {at_signal}, {sorted(requests)}")
        log.hooks.clear()

        # A batch that cannot stop (it reads a pipe whose writer neither
        # writes nor closes) stays after the first signal; the second ends it
        # by that signal.
        os.mkfifo("fifo-silent")
        proc = subprocess.Popen([batch, "-log", url, "-pubkey", hub_a.hex, "raw.json", "fifo-silent"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        silent = os.open("fifo-silent", os.O_WRONLY)  # returns once the batch has opened it to read
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        stayed = proc.poll() is None
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
        os.close(silent)
        check(stayed and proc.returncode == -signal.SIGINT,
              f"second signal: stayed after the first {stayed}, status {proc.returncode}")

        def alone(name, env_limits=None):
            """What the verifier says for the file on its own, with the key of the mix."""
            return outcome_of(subprocess.run([verifier, "-log", url, "-pubkey", hub_a.hex, name],
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             preexec_fn=env_limits))

        def batch_results(title, proc_out, names):
            lines = proc_out.decode().splitlines()
            results = [json.loads(l) for l in lines]
            check([r["index"] for r in results] == list(range(len(names))),
                  f"{title}: one result a file, in order: {lines}")
            return results

        def write_fifo(path, data):
            """A FIFO that a writer fills once, as soon as a reader opens it."""
            os.mkfifo(path)

            def write():
                with open(path, "wb") as f:
                    f.write(data)
            threading.Thread(target=write, daemon=True).start()

        # Evidence that is not a regular file is read once: a FIFO written once
        # and a pipe passed as /dev/fd/N (what a shell's <(...) gives), checked,
        # left without an entry or without a payload hash, or not JSON, each get
        # what the verifier says for the same bytes in a file.
        streams = {"fifo-raw": "raw.json", "fifo-nohash": "nohash.json", "fifo-absent": "absent.json",
                   "fifo-notjson": "notjson.json", "fifo-same": "same1.json"}
        for path, name in streams.items():
            write_fifo(path, files[name])
        r, w = os.pipe()
        os.write(w, files["tampered.json"])
        os.close(w)
        names = ["fifo-raw", f"/dev/fd/{r}", "raw.json", "fifo-nohash", "fifo-absent", "fifo-notjson", "fifo-same",
                 "same2.json"]
        like = dict(streams, **{f"/dev/fd/{r}": "tampered.json"})
        log.reset()
        try:
            proc = subprocess.run([batch, "-log", url, "-pubkey", hub_a.hex, "-json", "-j", "2", *names],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(r,), timeout=120)
            results = batch_results("pipes", proc.stdout, names)
            for res, name in zip(results, names):
                want = alone(like.get(name, name))
                check((res["status"], res["message"]) == want,
                      f"pipes: {name!r}: batch {(res['status'], res['message'])} != verifier {want}")
            check(proc.returncode == 2 and proc.stderr.decode().count("\n") == 1,
                  f"pipes: status {proc.returncode}, summary {proc.stderr!r}")
        except subprocess.TimeoutExpired:
            check(False, "pipes: the batch never ended")
        os.close(r)

        # Streams share the one bound of 1 GiB for the evidence the batch
        # holds: two endless ones, read on two threads, take no more than one
        # alone and each gets the verifier's message; a stream that finds the
        # bound taken by a pipe kept for its check gets an error naming it.
        want = alone("/dev/zero")
        status, out, err, peak = run_measured([batch, "-log", url, "-json", "-j", "2", "/dev/zero", "/dev/zero"])
        for res in batch_results("endless streams", out, ["/dev/zero"] * 2):
            check((res["status"], res["message"]) == want, f"endless streams: {res} != verifier {want}")
        check(a.no_memory_limits or peak < 1536, f"endless streams: peak {peak:.0f} MiB, one bound is 1024 MiB")
        write_fifo("fifo-kept", files["raw.json"])
        status, out, err, peak = run_measured([batch, "-log", url, "-pubkey", hub_a.hex, "-json", "-j", "2",
                                               "fifo-kept", "/dev/zero"])
        got = [(res["status"], res["message"]) for res in batch_results("bound", out, ["fifo-kept", "/dev/zero"])]
        check(got == [alone("raw.json"), (2, "read EAT: read /dev/zero: the batch holds at most 1 GiB of evidence at once")],
              f"bound: {got}")
        check(a.no_memory_limits or peak < 1536, f"bound: peak {peak:.0f} MiB")

        if not a.no_memory_limits:
            # A file whose reading runs out of memory (a 256 MiB nonce, and no
            # room for its copy) gets its own "out of memory" where the
            # verifier ends with it; the other files still get theirs.
            with open("big-nonce.json", "wb") as f:
                f.write(b'{"nonce": "' + b"n" * (256 << 20) + b'"}')
            cap = limits(440 << 20)
            verifier_says = subprocess.run([verifier, "-log", url, "-pubkey", hub_a.hex, "big-nonce.json"],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=cap)
            check((verifier_says.returncode, verifier_says.stderr) == (2, b"tavrel-verify-eat: out of memory\n"),
                  f"big nonce: the verifier {verifier_says.returncode} {verifier_says.stderr!r}")
            proc = subprocess.run([batch, "-log", url, "-pubkey", hub_a.hex, "-json", "-j", "1", "raw.json",
                                   "big-nonce.json", "nosig.json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=cap)
            got = [(res["status"], res["message"])
                   for res in batch_results("big nonce", proc.stdout, ["raw.json", "big-nonce.json", "nosig.json"])]
            check(got == [alone("raw.json"), (2, "out of memory"), alone("nosig.json")], f"big nonce: {got}")
            said = json.loads(proc.stderr)
            check(proc.returncode == 2 and (said["verified"], said["not_verified"], said["not_checked"]) == (1, 1, 1),
                  f"big nonce: status {proc.returncode}, summary {proc.stderr!r}")
            os.remove("big-nonce.json")

            # More threads than the address space has room for (256 stacks of
            # 8 MiB in less than 1 GB): the batch runs on those that could be
            # started, and every file gets its result.
            many = ["raw.json", "nosig.json"] * 150
            proc = subprocess.run([batch, "-log", url, "-pubkey", hub_a.hex, "-json", "-j", "256", *many],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=limits(1000000 << 10, stack=8 << 20))
            got = collections.Counter((res["status"], res["message"])
                                      for res in batch_results("threads", proc.stdout, many))
            check(got == collections.Counter({alone("raw.json"): 150, alone("nosig.json"): 150}),
                  f"threads: {got}")
            check(proc.returncode == 1 and proc.stderr.decode().count("\n") == 1,
                  f"threads: status {proc.returncode}, {proc.stderr[-300:]!r}")
        server.shutdown()
    if spawner:
        spawner.stop()

    if FAILURES:
        print(f"{len(FAILURES)} failures", file=sys.stderr)
        return 1
    print("batch differential test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

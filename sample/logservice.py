#!/usr/bin/env python3
"""Sample transparency log service, for the demo, for trying an integration, and for the tests.

The log is a JSON Lines file: one entry object a line, in ascending order of "id"
(blank lines are skipped). An entry has the members

    id, kind, tenant_id, subject_ref, payload_hash, prev_entry_hash,
    this_entry_hash, signature, public_key_id, created_at

Entries recorded with `add` are chained:
    subject_ref     = the evidence's "nonce"
    payload_hash    = SHA-256 (lowercase hex) of the evidence file's bytes
    prev_entry_hash = the previous entry's this_entry_hash, or 64 zeros for the first
    this_entry_hash = SHA-256 (lowercase hex) of the UTF-8 text
                      prev_entry_hash + "\\n" + payload_hash + "\\n" + subject_ref
    id              = the previous entry's id + 1, or 1 for the first
    created_at      = now, UTC, to the second, e.g. 2024-05-01T12:00:00Z

Subcommands:

    serve     --log FILE [--port N] [--port-file F] [--keys-file F]
              [--tls-cert PEM --tls-key PEM] [--no-gzip] [--verbose]
        Serves, on 127.0.0.1 only, over HTTP/1.1 with keep-alive:
          GET /api/v1/transparency/log?after=N&limit=M
              200 {"entries":[...],"last_id":K}: the entries whose id > N, at most M
              (M defaults to 100 and is capped at 1000); K is the id of the last entry
              returned, or N itself when none is left, so that a client stops there.
          GET /api/v1/transparency/keys
              200 {"keys":[{"public_key_id":ID},...]}: the distinct non-empty key ids
              of the log in order of first use, or the keys file's content verbatim.
        Bodies are gzip-compressed when the request asks for gzip (unless --no-gzip).
        The log file is read again whenever it changes. --port 0 (the default)
        picks a free port; the port is printed and, with --port-file, written there.

    add       --log FILE --evidence EAT.json --signature B64
              [--public-key-id ID] [--kind eat] [--tenant-id T]
        Appends the entry for an evidence file and prints it. An empty --signature
        ("") records an entry without one, for evidence that carries its own.

    generate  --log FILE --count N [--public-key-id ID] [--kind eat] [--tenant-id T]
        Appends N filler entries (random nonces, unverifiable signatures), so that a
        lookup has pages to walk through.

Standard library only.
"""

import argparse
import base64
import datetime
import gzip
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import urllib.parse

API_LOG = "/api/v1/transparency/log"
API_KEYS = "/api/v1/transparency/keys"
MAX_LIMIT = 1000
DEFAULT_LIMIT = 100
ZERO_HASH = "0" * 64


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def entry_hash(prev_hash, payload_hash, subject_ref):
    text = prev_hash + "\n" + payload_hash + "\n" + subject_ref
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def read_log(path):
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                entry = json.loads(line)
            except ValueError as e:
                raise SystemExit(f"{path}:{number}: not a JSON entry: {e}")
            if not isinstance(entry, dict) or not isinstance(entry.get("id"), int):
                raise SystemExit(f"{path}:{number}: an entry needs an integer \"id\"")
            entries.append(entry)
    return entries


def last_entry(path):
    entries = read_log(path)
    return entries[-1] if entries else None


def make_entry(previous, subject_ref, payload_hash, signature, public_key_id, kind, tenant_id):
    prev_hash = previous["this_entry_hash"] if previous else ZERO_HASH
    return {
        "id": previous["id"] + 1 if previous else 1,
        "kind": kind,
        "tenant_id": tenant_id,
        "subject_ref": subject_ref,
        "payload_hash": payload_hash,
        "prev_entry_hash": prev_hash,
        "this_entry_hash": entry_hash(prev_hash, payload_hash, subject_ref),
        "signature": signature,
        "public_key_id": public_key_id,
        "created_at": now_rfc3339(),
    }


def append_entries(path, entries):
    with open(path, "a", encoding="utf-8") as f:
        for entry in entries:
            f.write(json.dumps(entry, separators=(",", ":"), ensure_ascii=False) + "\n")


# ---- add / generate -------------------------------------------------------------------

def cmd_add(args):
    with open(args.evidence, "rb") as f:
        evidence = f.read()
    try:
        nonce = json.loads(evidence).get("nonce")
    except (ValueError, AttributeError):
        nonce = None
    if not isinstance(nonce, str) or not nonce:
        raise SystemExit(f"{args.evidence}: the evidence has no \"nonce\" text")
    try:
        base64.b64decode(args.signature, validate=True)
    except ValueError:
        raise SystemExit("--signature is not standard Base64")
    entry = make_entry(last_entry(args.log), nonce, hashlib.sha256(evidence).hexdigest(),
                       args.signature, args.public_key_id, args.kind, args.tenant_id)
    append_entries(args.log, [entry])
    print(json.dumps(entry, indent=2, ensure_ascii=False))


def cmd_generate(args):
    previous = last_entry(args.log)
    entries = []
    for _ in range(args.count):
        payload = json.dumps({"nonce": secrets.token_hex(16), "sample": True}).encode()
        nonce = json.loads(payload)["nonce"]
        signature = base64.b64encode(secrets.token_bytes(64)).decode()
        previous = make_entry(previous, nonce, hashlib.sha256(payload).hexdigest(), signature,
                              args.public_key_id, args.kind, args.tenant_id)
        entries.append(previous)
    append_entries(args.log, entries)
    print(f"added {len(entries)} entries to {args.log}")


# ---- serve ----------------------------------------------------------------------------

class LogStore:
    """The log file's entries, read again when the file changes."""

    def __init__(self, path, keys_file):
        self.path = path
        self.keys_file = keys_file
        self.lock = threading.Lock()
        self.stamp = None
        self.entries = []

    def current(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            stamp = None
        with self.lock:
            if stamp != self.stamp:
                self.entries = read_log(self.path) if stamp else []
                self.stamp = stamp
            return self.entries

    def page(self, after, limit):
        chosen = []
        for entry in self.current():
            if entry["id"] > after:
                chosen.append(entry)
                if len(chosen) == limit:
                    break
        return {"entries": chosen, "last_id": chosen[-1]["id"] if chosen else after}

    def page_body(self, after, limit):
        return json.dumps(self.page(after, limit), ensure_ascii=False).encode()

    def keys(self):
        if self.keys_file:
            with open(self.keys_file, "rb") as f:
                return f.read()
        seen = []
        for entry in self.current():
            key_id = entry.get("public_key_id")
            if key_id and key_id not in seen:
                seen.append(key_id)
        return json.dumps({"keys": [{"public_key_id": k} for k in seen]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    """Answers from server.store, which gives each body's bytes: page_body(after, limit)
    and keys(). The tests' scripted log (tests/support/scripted_log.py) is another store."""

    protocol_version = "HTTP/1.1"
    server_version = "sample-log-service/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def reply(self, status, body, content_type="application/json", more_headers=()):
        headers = [("Content-Type", content_type), *more_headers]
        accepted = self.headers.get("Accept-Encoding", "")
        if self.server.gzip and "gzip" in [a.split(";")[0].strip() for a in accepted.split(",")]:
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, text):
        self.reply(status, json.dumps({"error": text}).encode() + b"\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == API_LOG:
            query = urllib.parse.parse_qs(url.query)
            try:
                after = int(query.get("after", ["0"])[-1])
                limit = int(query.get("limit", [str(DEFAULT_LIMIT)])[-1])
            except ValueError:
                return self.error(400, "after and limit must be integers")
            if limit <= 0:
                limit = DEFAULT_LIMIT
            return self.reply(200, self.server.store.page_body(after, min(limit, MAX_LIMIT)))
        if url.path == API_KEYS:
            return self.reply(200, self.server.store.keys())
        return self.error(404, "no such endpoint")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, store, tls_context, use_gzip, verbose):
        self.store = store
        self.tls_context = tls_context
        self.gzip = use_gzip
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls_context:
            # The handshake runs in the connection's own thread, on first read.
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def certificate_host(cert_path):
    """The name under which a client reaches 127.0.0.1 and accepts the certificate:
    localhost or 127.0.0.1 when the certificate names one, else its first DNS name
    (which must then resolve to 127.0.0.1 on the client's side)."""
    try:
        cert = ssl._ssl._test_decode_cert(cert_path)
    except (AttributeError, ssl.SSLError, OSError, ValueError):
        return "127.0.0.1"
    names = [value for kind, value in cert.get("subjectAltName", ()) if kind in ("DNS", "IP Address")]
    if not names:
        names = [value for rdn in cert.get("subject", ()) for key, value in rdn if key == "commonName"]
    for preferred in ("localhost", "127.0.0.1"):
        if preferred in names:
            return preferred
    return names[0] if names else "127.0.0.1"


def cmd_serve(args):
    if bool(args.tls_cert) != bool(args.tls_key):
        raise SystemExit("--tls-cert and --tls-key go together")
    context = None
    if args.tls_cert:
        for path in (args.tls_cert, args.tls_key):
            open(path, "rb").close()  # a missing file is named in the error
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        try:
            context.load_cert_chain(args.tls_cert, args.tls_key)
        except ssl.SSLError as e:
            raise SystemExit(f"cannot use --tls-cert {args.tls_cert} with --tls-key {args.tls_key}: "
                             f"{e.reason or e}")
        context.set_alpn_protocols(["http/1.1"])
    if args.keys_file:
        open(args.keys_file, "rb").close()
    store = LogStore(args.log, args.keys_file)
    store.current()
    server = Server(args.port, store, context, not args.no_gzip, args.verbose)
    port = server.server_address[1]
    scheme = "https" if context else "http"
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    host = "127.0.0.1"
    if context:
        host = certificate_host(args.tls_cert)
    print(f"serving {args.log} ({len(store.current())} entries) on {scheme}://{host}:{port}",
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    serve = sub.add_parser("serve", help="serve a log file on 127.0.0.1",
                           description="Serves the entry listing and the key listing of a log "
                                       "file on 127.0.0.1, until interrupted.")
    serve.add_argument("--log", required=True, help="JSON Lines file of entries")
    serve.add_argument("--port", type=int, default=0, help="port (0: pick a free one)")
    serve.add_argument("--port-file", help="write the chosen port to this file")
    serve.add_argument("--keys-file", help="JSON document served verbatim as the key listing")
    serve.add_argument("--tls-cert", help="PEM certificate chain: serve HTTPS")
    serve.add_argument("--tls-key", help="PEM private key of --tls-cert")
    serve.add_argument("--no-gzip", action="store_true", help="never compress bodies")
    serve.add_argument("--verbose", action="store_true", help="log every request to stderr")
    serve.set_defaults(run=cmd_serve)

    add = sub.add_parser("add", help="append the entry for an evidence file",
                         description="Appends the entry for an evidence file to the log file "
                                     "(created if missing) and prints it.")
    add.add_argument("--log", required=True, help="JSON Lines file of entries")
    add.add_argument("--evidence", required=True, help="evidence JSON file with a \"nonce\"")
    add.add_argument("--signature", required=True,
                     help="standard Base64 signature, or \"\" for an entry without one")
    add.add_argument("--public-key-id", default="", help="the entry's public_key_id (default: none)")
    add.add_argument("--kind", default="eat", help="the entry's kind (default: eat)")
    add.add_argument("--tenant-id", default="demo-tenant", help="the entry's tenant_id (default: demo-tenant)")
    add.set_defaults(run=cmd_add)

    generate = sub.add_parser("generate", help="append filler entries",
                              description="Appends filler entries (random nonces, unverifiable "
                                          "signatures) to the log file, created if missing.")
    generate.add_argument("--log", required=True, help="JSON Lines file of entries")
    generate.add_argument("--count", type=int, required=True, help="how many entries")
    generate.add_argument("--public-key-id", default="5a3f0c1e9b7d2a64",
                          help="their public_key_id (default: 5a3f0c1e9b7d2a64)")
    generate.add_argument("--kind", default="eat", help="their kind (default: eat)")
    generate.add_argument("--tenant-id", default="sample-tenant",
                          help="their tenant_id (default: sample-tenant)")
    generate.set_defaults(run=cmd_generate)

    args = parser.parse_args(argv)
    if getattr(args, "count", 0) < 0:
        parser.exit(2, f"{parser.prog} generate: --count must not be negative\n")
    try:
        args.run(args)
    except SystemExit as e:
        if isinstance(e.code, str):
            raise SystemExit(f"{parser.prog}: {e.code}")
        raise
    except OSError as e:
        # A missing or unreadable file, a port in use: one line, not a traceback.
        where = f"{e.filename}: " if e.filename else ""
        raise SystemExit(f"{parser.prog}: {where}{e.strerror or e}")
    except UnicodeDecodeError as e:
        raise SystemExit(f"{parser.prog}: not UTF-8 text: {e}")


if __name__ == "__main__":
    main()

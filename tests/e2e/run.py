#!/usr/bin/env python3
"""End-to-end runner: the built program against scripted loopback log services.

    run.py --program PATH --cases DIR [-k FILTER ...] [-j N] [--keep] [-v]

Every *.case file in DIR is one scenario (format: README.md beside this file). Each case
runs in its own temporary directory, which is the program's working directory, against
its own scripted server on an ephemeral 127.0.0.1 port, with a clean environment (PATH
plus what the case sets). One line is printed per failed check; the last line is
"N passed, N failed" and the exit status is 0 only when nothing failed.

Standard library only; `openssl` (the command-line tool) signs evidence with the RFC 8032
test key and makes the throwaway TLS test CA.
"""

import argparse
import base64
import concurrent.futures
import gzip
import hashlib
import http.server
import os
import re
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

# RFC 8032, section 7.1, TEST 1: a published test vector, not a secret.
TEST_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
TEST_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
PKCS8_ED25519_PREFIX = "302e020100300506032b657004220420"

DEFAULT_LOG_URL = "https://transparency.tavrel.invalid"
PROGRAM_TIMEOUT = 60  # seconds; the cases' own delays are far shorter

HEADER_KEYS = {"title", "argv0", "args", "env", "tls", "eat", "status", "stdout-re",
               "stderr-re", "request", "requests", "request-header", "no-request-header",
               "allow-unscripted"}
ROUTE_KEYS = {"status", "header", "location", "gzip", "delay", "stall", "close-after"}
SECTION_MODS = {"noeol", "esc", "hex", "subst"}
PLACEHOLDER = re.compile(rb"\{([a-z][a-z0-9]*)(?::([A-Za-z0-9_.-]+))?\}")


class CaseError(Exception):
    """The case file itself is wrong."""


# ---- case files -----------------------------------------------------------------------

class Section:
    def __init__(self, kind, arg, mods, content):
        self.kind, self.arg, self.mods, self.content = kind, arg, mods, content


class Route:
    def __init__(self, method, target):
        self.method, self.target = method, target
        self.status = 200
        self.headers = []          # (name, value) texts, placeholders unexpanded
        self.gzip = False
        self.delay = 0.0
        self.stall = None          # (bytes, seconds)
        self.close_after = None    # bytes
        self.body = b""
        self.body_mods = set()


class Case:
    def __init__(self, name):
        self.name = name
        self.header = []           # (key, value) in file order
        self.eat = None            # Section or None
        self.blobs = {}            # name -> Section
        self.stdout = None
        self.stderr = None
        self.routes = []

    def values(self, key):
        return [v for k, v in self.header if k == key]

    def value(self, key, default=None):
        found = self.values(key)
        if len(found) > 1:
            raise CaseError(f"{key}: given more than once")
        return found[0] if found else default


def parse_mods(words, where):
    mods = set(words)
    unknown = mods - SECTION_MODS
    if unknown:
        raise CaseError(f"{where}: unknown modifier(s) {sorted(unknown)}")
    return mods


def split_key(line, where):
    key, sep, value = line.partition(":")
    if not sep:
        raise CaseError(f"{where}: expected 'key: value', got {line!r}")
    return key.strip(), value.strip()


def parse_case(path):
    with open(path, "rb") as f:
        data = f.read()
    case = Case(os.path.basename(path)[:-len(".case")])
    lines = data.splitlines(keepends=True)
    i = 0
    while i < len(lines) and not lines[i].startswith(b"--- "):
        text = lines[i].decode("utf-8").rstrip("\r\n")
        i += 1
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        key, value = split_key(text, f"line {i}")
        if key not in HEADER_KEYS:
            raise CaseError(f"line {i}: unknown header key {key!r}")
        case.header.append((key, value))
    while i < len(lines):
        words = lines[i].decode("utf-8").split()[1:]
        start = i + 1
        i = start
        while i < len(lines) and not lines[i].startswith(b"--- "):
            i += 1
        content = b"".join(lines[start:i])
        if not words:
            raise CaseError(f"line {start}: section without a name")
        kind, rest = words[0], words[1:]
        where = f"line {start} ({kind})"
        if kind == "eat":
            case.eat = Section(kind, None, parse_mods(rest, where), content)
        elif kind == "blob":
            if not rest:
                raise CaseError(f"{where}: blob without a name")
            case.blobs[rest[0]] = Section(kind, rest[0], parse_mods(rest[1:], where), content)
        elif kind in ("stdout", "stderr"):
            setattr(case, kind, Section(kind, None, parse_mods(rest, where), content))
        elif kind == "route":
            if len(rest) == 2:
                method, target = rest
            elif len(rest) == 1:
                method, target = "GET", rest[0]
            else:
                raise CaseError(f"{where}: expected '--- route [METHOD] TARGET'")
            case.routes.append(parse_route(method, target, content, where))
        else:
            raise CaseError(f"{where}: unknown section kind {kind!r}")
    if case.value("status") is None:
        raise CaseError("no 'status:' line")
    return case


def parse_route(method, target, content, where):
    route = Route(method, target)
    lines = content.splitlines(keepends=True)
    for n, raw in enumerate(lines):
        text = raw.decode("utf-8").rstrip("\r\n")
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        key, value = split_key(text, where)
        if key == "body":
            route.body_mods = parse_mods(value.split(), where)
            route.body = b"".join(lines[n + 1:])
            return route
        if key not in ROUTE_KEYS:
            raise CaseError(f"{where}: unknown route key {key!r}")
        if key == "status":
            route.status = int(value)
        elif key == "header":
            name, value2 = split_key(value, where)
            route.headers.append((name, value2))
        elif key == "location":
            route.headers.append(("Location", value))
        elif key == "gzip":
            route.gzip = value == "yes"
        elif key == "delay":
            route.delay = float(value)
        elif key == "stall":
            count, seconds = value.split()
            route.stall = (int(count), float(seconds))
        elif key == "close-after":
            route.close_after = int(value)
    return route


ESCAPES = {b"n": b"\n", b"r": b"\r", b"t": b"\t", b"0": b"\0", b"\\": b"\\"}


def decode_escapes(data):
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i:i + 1]
        if c != b"\\":
            out += c
            i += 1
            continue
        nxt = data[i + 1:i + 2]
        if nxt == b"x":
            out.append(int(data[i + 2:i + 4], 16))
            i += 4
        elif nxt in ESCAPES:
            out += ESCAPES[nxt]
            i += 2
        else:
            raise CaseError(f"unknown escape {data[i:i + 2]!r}")
    return bytes(out)


def materialise(content, mods, expand):
    """Applies a section's modifiers; expand is None when no placeholders apply."""
    if "hex" in mods:
        return bytes.fromhex(re.sub(rb"\s+", b"", content).decode("ascii"))
    if ("noeol" in mods or "esc" in mods) and content.endswith(b"\n"):
        content = content[:-1]
    if expand is not None:
        content = expand(content)
    if "esc" in mods:
        content = decode_escapes(content)
    return content


# ---- signing and the TLS test CA ------------------------------------------------------

class Tools:
    def __init__(self, workdir):
        self.workdir = workdir
        self.lock = threading.Lock()
        self.signatures = {}
        self.tls = None
        der = os.path.join(workdir, "testkey.der")
        with open(der, "wb") as f:
            f.write(bytes.fromhex(PKCS8_ED25519_PREFIX + TEST_SEED))
        self.key_pem = os.path.join(workdir, "testkey.pem")
        openssl("pkey", "-inform", "DER", "-in", der, "-out", self.key_pem)
        self.counter = 0

    def sign(self, content):
        with self.lock:
            if content in self.signatures:
                return self.signatures[content]
            self.counter += 1
            name = os.path.join(self.workdir, f"msg{self.counter}")
        if not content:
            raise CaseError("openssl cannot sign empty content")
        with open(name, "wb") as f:
            f.write(content)
        sig = openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.key_pem, "-in", name)
        os.unlink(name)
        if len(sig) != 64:
            raise RuntimeError(f"openssl gave a {len(sig)}-byte signature")
        text = base64.b64encode(sig).decode()
        with self.lock:
            self.signatures[content] = text
        return text

    def tls_files(self):
        """(ca.pem, server.pem, server.key), made once, on first use."""
        with self.lock:
            if self.tls is None:
                self.tls = make_test_ca(self.workdir)
            return self.tls


def openssl(*args):
    done = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr.decode(errors='replace')}")
    return done.stdout


def make_test_ca(workdir):
    d = os.path.join(workdir, "tls")
    os.makedirs(d, exist_ok=True)
    ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, pem = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), \
        os.path.join(d, "server.pem")
    ext = os.path.join(d, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "3",
            "-subj", "/CN=tavrel-verify-eat e2e test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-CAserial", os.path.join(d, "ca.srl"), "-out", pem, "-days", "3",
            "-extfile", ext)
    return ca_pem, pem, key


# ---- the scripted log service ---------------------------------------------------------

class Recorded:
    def __init__(self, method, target, headers, scripted):
        self.method, self.target, self.headers, self.scripted = method, target, headers, scripted


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "scripted-log/1"

    def log_message(self, fmt, *args):
        pass

    def answer(self):
        server = self.server
        route = server.routes.get((self.command, self.path))
        with server.lock:
            server.recorded.append(Recorded(self.command, self.path, self.headers,
                                            route is not None))
        if route is None:
            body = f"unscripted request: {self.command} {self.path}\n".encode()
            self.send_response(599, "Unscripted")
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        script, headers, body = route
        status = script.status
        if script.delay:
            time.sleep(script.delay)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if script.gzip:
            self.send_header("Content-Encoding", "gzip")
        if not (100 <= status < 200 or status in (204, 304)):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if script.close_after is not None:
            self.wfile.write(body[:script.close_after])
            self.wfile.flush()
            self.close_connection = True
            return
        if script.stall is not None:
            count, seconds = script.stall
            self.wfile.write(body[:count])
            self.wfile.flush()
            time.sleep(seconds)
            body = body[count:]
        self.wfile.write(body)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = answer


class ScriptedServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, tls_context):
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.recorded = []
        self.routes = {}           # (method, target) -> (Route, headers, body as sent)
        super().__init__(("127.0.0.1", 0), ScriptedHandler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls_context:
            # Handshake on first read, in the connection's thread: a client that fails
            # verification must not hold up the accept loop.
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a client that hangs up or rejects our certificate is not our failure


# ---- running one case -----------------------------------------------------------------

class Failures(list):
    shown = None

    def mismatch(self, what, expected, got):
        extra = ""
        if isinstance(expected, bytes) and isinstance(got, bytes):
            k = next((j for j in range(min(len(expected), len(got)))
                      if expected[j] != got[j]), min(len(expected), len(got)))
            extra = f" (first difference at byte {k})"
        self.append(f"{what}: expected {expected!r}, got {got!r}{extra}")


def free_closed_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def help_listing(argv0, default_log):
    return (f"Usage of {argv0}:\n"
            "  -log string\n"
            f"    \tTransparency log base URL (default \"{default_log}\")\n"
            "  -pubkey string\n"
            "    \tHub Ed25519 public key (hex, 32 bytes)\n"
            "  -pubkey-id string\n"
            "    \tPublic key id (16-char fingerprint, fetched from /transparency/keys)\n"
            "  -v\tPrint intermediate state\n").encode()


class Runner:
    def __init__(self, program, tools, default_log, keep, show=False):
        self.show = show
        self.program = program
        self.tools = tools
        self.default_log = default_log
        self.keep = keep

    def run(self, path):
        """Returns the list of failure texts for one case file."""
        failures = Failures()
        try:
            case = parse_case(path)
        except (CaseError, ValueError, UnicodeDecodeError) as e:
            return [f"bad case file: {e}"]
        workdir = tempfile.mkdtemp(prefix=f"e2e-{case.name}-")
        server = None
        serving = False
        try:
            tls = case.value("tls", "no") == "yes"
            context = None
            ca = ""
            if tls:
                ca, cert, key = self.tools.tls_files()
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(cert, key)
                context.set_alpn_protocols(["http/1.1"])
            server = ScriptedServer(context)
            port = server.server_address[1]
            host = "localhost" if tls else "127.0.0.1"
            values = {
                "prog": self.program.encode(),
                "base": f"{'https' if tls else 'http'}://{host}:{port}".encode(),
                "host": host.encode(),
                "port": str(port).encode(),
                "hostport": f"{host}:{port}".encode(),
                "closedport": str(free_closed_port()).encode(),
                "pk": TEST_PUBLIC.encode(),
                "pk16": TEST_PUBLIC[:16].encode(),
                "eat": b"eat.json",
                "dir": workdir.encode(),
                "ca": ca.encode(),
                "defaultlog": self.default_log.encode(),
            }
            blobs = {}
            argv0 = b""

            def expand_with(escape):
                def expand(data):
                    def one(m):
                        name = m.group(1).decode()
                        arg = m.group(2).decode() if m.group(2) else None
                        if arg is None and name in values:
                            out = values[name]
                        elif arg is None and name == "help":
                            out = help_listing(argv0.decode("utf-8", "surrogateescape"),
                                               self.default_log)
                        elif name in ("sig", "sha256", "b64") and arg is not None:
                            if arg not in blobs:
                                raise CaseError(f"{{{name}:{arg}}}: no such blob")
                            blob = blobs[arg]
                            out = (self.tools.sign(blob) if name == "sig" else
                                   hashlib.sha256(blob).hexdigest() if name == "sha256" else
                                   base64.b64encode(blob).decode()).encode()
                        else:
                            raise CaseError(f"unknown placeholder {m.group(0)!r}")
                        return re.escape(out) if escape else out
                    return PLACEHOLDER.sub(one, data)
                return expand

            expand = expand_with(False)
            expand_re = expand_with(True)

            def text(value):
                return expand(value.encode()).decode("utf-8", "surrogateescape")

            argv0 = expand(case.value("argv0", "{prog}").encode())
            # Blobs first (they may not refer to each other), then the evidence.
            for name, section in case.blobs.items():
                blobs[name] = materialise(section.content, section.mods,
                                          expand if "subst" in section.mods else None)
            eat_mode = case.value("eat", "file" if case.eat else "missing")
            eat_path = os.path.join(workdir, "eat.json")
            if case.eat is not None:
                eat_bytes = materialise(case.eat.content, case.eat.mods,
                                        expand if "subst" in case.eat.mods else None)
                blobs["eat"] = eat_bytes
            if eat_mode == "file":
                if case.eat is None:
                    raise CaseError("eat: file, but no '--- eat' section")
                with open(eat_path, "wb") as f:
                    f.write(eat_bytes)
            elif eat_mode == "directory":
                os.mkdir(eat_path)
            elif eat_mode != "missing":
                raise CaseError(f"eat: {eat_mode!r} is not file, missing or directory")

            args = [expand(a.encode()) for a in shlex.split(case.value("args", ""))]

            for route in case.routes:
                key = (route.method, text(route.target))
                body = materialise(route.body, route.body_mods, expand)
                if route.gzip:
                    body = gzip.compress(body, mtime=0)
                headers = [(n, text(v)) for n, v in route.headers]
                server.routes[key] = (route, headers, body)
            thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
            thread.start()
            serving = True

            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
                if name in os.environ:
                    env[name] = os.environ[name]
            for item in case.values("env"):
                name, sep, value = item.partition("=")
                if not sep:
                    raise CaseError(f"env: {item!r} is not NAME=VALUE")
                env[name] = text(value)

            try:
                done = subprocess.run([argv0] + args, executable=self.program, cwd=workdir,
                                      env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=PROGRAM_TIMEOUT)
            except subprocess.TimeoutExpired:
                failures.append(f"program still running after {PROGRAM_TIMEOUT} s")
                return failures
            except OSError as e:
                failures.append(f"cannot start the program: {e}")
                return failures

            if self.show:
                failures.shown = (f"status {done.returncode}, stdout {done.stdout!r}, "
                                  f"stderr {done.stderr!r}")
            expected_status = int(case.value("status"))
            if done.returncode != expected_status:
                failures.mismatch("exit status", expected_status, done.returncode)
            for stream, got in (("stdout", done.stdout), ("stderr", done.stderr)):
                pattern = case.value(f"{stream}-re")
                section = getattr(case, stream)
                if pattern is not None:
                    if section is not None:
                        raise CaseError(f"both {stream}-re and a {stream} section")
                    regex = re.compile(expand_re(pattern.encode()))
                    if not regex.fullmatch(got):
                        failures.append(f"{stream}: expected a match of "
                                        f"{regex.pattern!r}, got {got!r}")
                else:
                    want = b"" if section is None else materialise(
                        section.content, section.mods, expand)
                    if got != want:
                        failures.mismatch(stream, want, got)
            self.check_requests(case, server, failures, text, expand_re)
        except CaseError as e:
            failures.append(f"bad case file: {e}")
        except Exception as e:  # noqa: BLE001 - a runner bug must not hide other cases
            failures.append(f"runner error: {type(e).__name__}: {e}")
        finally:
            if serving:
                server.shutdown()
            if server is not None:
                server.server_close()
            if self.keep and failures:
                failures.append(f"(kept {workdir})")
            else:
                shutil.rmtree(workdir, ignore_errors=True)
        return failures

    def check_requests(self, case, server, failures, text, expand_re):
        with server.lock:
            recorded = list(server.recorded)
        if case.value("allow-unscripted", "no") != "yes":
            for r in recorded:
                if not r.scripted:
                    failures.append(f"unscripted request: {r.method} {r.target!r}")
        requests = case.value("requests")
        wanted = [text(v) for v in case.values("request")]
        if requests is not None:
            if requests != "none":
                raise CaseError("requests: only 'none' is known; list paths with request:")
            if wanted:
                raise CaseError("both 'requests: none' and request: lines")
            if recorded:
                failures.mismatch("requests", [], [r.target for r in recorded])
        elif wanted:
            got = [r.target for r in recorded]
            if got != wanted:
                failures.mismatch("requests", wanted, got)
        for item in case.values("request-header"):
            name, _, pattern = item.partition(":")
            regex = re.compile(expand_re(pattern.strip().encode()).decode())
            for r in recorded:
                value = r.headers.get(name.strip())
                if value is None:
                    failures.append(f"request {r.target!r}: no {name.strip()} header")
                elif not regex.fullmatch(value):
                    failures.append(f"request {r.target!r}: {name.strip()}: expected a match "
                                    f"of {regex.pattern!r}, got {value!r}")
            if not recorded:
                failures.append(f"request-header {name.strip()}: no request was made")
        for name in case.values("no-request-header"):
            for r in recorded:
                if r.headers.get(name) is not None:
                    failures.append(f"request {r.target!r}: unexpected {name} header "
                                    f"{r.headers.get(name)!r}")


# ---- main -----------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the built tavrel-verify-eat")
    parser.add_argument("--cases", required=True, help="folder of *.case files")
    parser.add_argument("-k", dest="filters", action="append", default=[],
                        help="run only cases whose name contains this text (repeatable)")
    parser.add_argument("-j", "--jobs", type=int, default=3, help="cases run at once")
    parser.add_argument("--default-log", default=DEFAULT_LOG_URL,
                        help="the build's default -log value, shown in the help listing")
    parser.add_argument("--keep", action="store_true", help="keep the temp dirs of failed cases")
    parser.add_argument("-v", "--verbose", action="store_true", help="name passing cases too")
    parser.add_argument("--show", action="store_true",
                        help="print every case's exit status and output")
    args = parser.parse_args(argv)

    program = os.path.abspath(args.program)
    names = sorted(n for n in os.listdir(args.cases) if n.endswith(".case"))
    if args.filters:
        names = [n for n in names if any(f in n for f in args.filters)]
    if not names:
        print("no case selected", file=sys.stderr)
        print("0 passed, 0 failed")
        return 1
    if not os.access(program, os.X_OK):
        print(f"warning: {program} is not an executable file", file=sys.stderr)

    workdir = tempfile.mkdtemp(prefix="e2e-runner-")
    out_lock = threading.Lock()
    passed = failed = 0
    try:
        runner = Runner(program, Tools(workdir), args.default_log, args.keep, args.show)

        def one(name):
            return name, runner.run(os.path.join(args.cases, name))

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for name, failures in pool.map(one, names):
                case = name[:-len(".case")]
                with out_lock:
                    if args.show and getattr(failures, "shown", None):
                        print(f"---- {case}: {failures.shown}", flush=True)
                    if failures:
                        failed += 1
                        for failure in failures:
                            print(f"FAIL {case}: {failure}", flush=True)
                    else:
                        passed += 1
                        if args.verbose:
                            print(f"ok   {case}", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

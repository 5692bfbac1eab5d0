#!/usr/bin/env python3
"""End-to-end runner: the built program against scripted loopback log services.

    run.py --program PATH --cases DIR [-k FILTER ...] [-j N] [--skip-slow] [--keep] [-v]

Every *.case file in DIR is one scenario (format: README.md beside this file). Each case
runs in its own temporary directory, which is the program's working directory, against
its own log service on an ephemeral 127.0.0.1 port (the scripted server of this file, or
nginx), optionally behind its own proxy (the scripted proxy of testing/proxy.py, or
tinyproxy), with a clean environment (PATH plus what the case sets). One line is printed
per failed check; the last line is "N passed, N failed" and the exit status is 0 only
when nothing failed. Cases marked `slow: yes` (time limits, bodies of hundreds of MiB)
all run at once, beside the others; --skip-slow (or TVE_E2E_SKIP_SLOW=1) leaves them out.

Python standard library only; `openssl` (the command-line tool) signs evidence with the
RFC 8032 test key and makes the throwaway TLS test CA; `nginx` and `tinyproxy` are
started only by the cases that ask for them.
"""

import argparse
import base64
import concurrent.futures
import gzip
import hashlib
import http.server
import json
import os
import pickle
import random
import re
import shlex
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
import proxy as scripted_proxy  # noqa: E402  (testing/proxy.py)

# RFC 8032, section 7.1, TEST 1: a published test vector, not a secret.
TEST_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
TEST_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
PKCS8_ED25519_PREFIX = "302e020100300506032b657004220420"

DEFAULT_LOG_URL = "https://transparency.tavrel.invalid"
PROGRAM_TIMEOUT = 60  # seconds; the cases' own delays are far shorter

HEADER_KEYS = {"title", "argv0", "args", "env", "tls", "eat", "status", "stdout-re",
               "stderr-re", "request", "requests", "request-header", "no-request-header",
               "allow-unscripted", "slow", "server", "proxy", "proxy-request",
               "proxy-requests", "connections", "request-protocol", "request-header-names",
               "never-printed", "response-encoding", "max-rss-mib", "eat-fill",
               "address-space-mib"}
ROUTE_KEYS = {"status", "header", "location", "gzip", "delay", "stall", "close-after",
              "want-header", "want-no-header", "size", "reset-after", "raw", "fill", "pages"}
TLS_MODES = {"no", "yes", "self-signed", "wrong-host"}
PROXY_KINDS = {"scripted", "tinyproxy", "tinyproxy-refusing"}
SECTION_MODS = {"noeol", "esc", "hex", "subst"}
PLACEHOLDER = re.compile(rb"\{([a-z][a-z0-9]*)(?::([A-Za-z0-9_.-]+))?\}")
# Placeholders of a route body that stand for bytes made while the body is sent.
ROUTE_PLACEHOLDER = re.compile(rb"\{(?:fill:([A-Za-z0-9_.-]+)|(n|next))\}")
RESET_PAUSE = 0.2  # seconds between the last body byte and the reset: the client has read them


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
        self.size = None           # the body repeated to this many bytes
        self.reset_after = None    # bytes, then a TCP reset
        self.raw = False           # the body is the whole answer, sent as is
        self.fills = {}            # name -> (count, unit): {fill:NAME} in the body
        self.pages = None          # (first, last): a family of targets, {n} in the target
        self.key = None            # (method, target as matched), set when the case runs
        self.want_headers = []     # (name, regex text): the request that hits this route
        self.want_no_headers = []  # names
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
            break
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
        elif key == "size":
            route.size = int(value)
        elif key == "reset-after":
            route.reset_after = int(value)
        elif key == "raw":
            route.raw = value == "yes"
        elif key == "fill":
            words = value.split(maxsplit=2)
            if len(words) != 3:
                raise CaseError(f"{where}: expected 'fill: NAME COUNT TEXT'")
            unit = decode_escapes(words[2].encode())
            if not unit:
                raise CaseError(f"{where}: fill {words[0]}: empty text")
            route.fills[words[0]] = (int(words[1]), unit)
        elif key == "pages":
            first, last = value.split()
            route.pages = (int(first), int(last))
        elif key == "want-header":
            route.want_headers.append(split_key(value, where))
        elif key == "want-no-header":
            route.want_no_headers.append(value)
    endings = [k for k, on in (("size", route.size is not None), ("stall", route.stall),
                               ("close-after", route.close_after is not None),
                               ("reset-after", route.reset_after is not None),
                               ("raw", route.raw), ("fill", route.fills),
                               ("pages", route.pages)) if on]
    if len(endings) > 1 and set(endings) != {"fill", "pages"}:
        raise CaseError(f"{where}: {' and '.join(endings)} cannot be combined")
    if route.gzip and set(endings) & {"raw", "fill", "pages", "reset-after"}:
        raise CaseError(f"{where}: gzip cannot be combined with {', '.join(endings)}")
    if route.pages and "{n}" not in route.target:
        raise CaseError(f"{where}: pages, but no {{n}} in the target")
    if route.raw and (route.headers or route.status != 200):
        raise CaseError(f"{where}: a raw answer carries its own status line and headers")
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


class Fill:
    """{fill:NAME}: count repetitions of unit, made while the body is sent."""

    def __init__(self, count, unit):
        self.count, self.unit = count, unit

    def __len__(self):
        return self.count * len(self.unit)


class Counter:
    """{n} (offset 0) and {next} (offset 1): the page number of a page family's target."""

    def __init__(self, offset):
        self.offset = offset


class Template:
    """A route body made while it is sent, so that a body of hundreds of MiB is never
    held: literal bytes, fills and page numbers in order."""

    def __init__(self, parts):
        self.parts = [p for p in parts if not (isinstance(p, bytes) and not p)]

    def length(self, n):
        return sum(len(str(n + p.offset)) if isinstance(p, Counter) else len(p)
                   for p in self.parts)

    def pieces(self, n):
        for p in self.parts:
            if isinstance(p, bytes):
                yield p
            elif isinstance(p, Fill):
                yield from repeated_chunks(p.unit, len(p))
            else:
                yield str(n + p.offset).encode()


def body_template(route, expand):
    """The route's body as a Template: placeholders expanded and modifiers applied to the
    literal pieces, {fill:NAME}, {n} and {next} kept as parts."""
    content, mods = route.body, route.body_mods
    if "hex" in mods:
        raise CaseError("a hex body takes no {fill:NAME}, {n} or {next}")
    if ("noeol" in mods or "esc" in mods) and content.endswith(b"\n"):
        content = content[:-1]

    def literal(piece):
        piece = expand(piece)
        return decode_escapes(piece) if "esc" in mods else piece

    parts, pos = [], 0
    for m in ROUTE_PLACEHOLDER.finditer(content):
        parts.append(literal(content[pos:m.start()]))
        if m.group(1) is not None:
            name = m.group(1).decode()
            if name not in route.fills:
                raise CaseError(f"{{fill:{name}}} without a 'fill: {name} COUNT TEXT' line")
            parts.append(Fill(*route.fills[name]))
        elif route.pages is None:
            raise CaseError(f"{m.group(0).decode()} in a route without 'pages:'")
        else:
            parts.append(Counter(0 if m.group(2) == b"n" else 1))
        pos = m.end()
    parts.append(literal(content[pos:]))
    return Template(parts)


def family_pattern(target, expand):
    """A page family's target as a regular expression whose one group is {n}; also
    the target as shown, with {n} kept."""
    pieces = [expand(p.encode()).decode("utf-8", "surrogateescape") for p in target.split("{n}")]
    return re.compile("(-?[0-9]+)".join(re.escape(p) for p in pieces)), "{n}".join(pieces)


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
        self.packed = {}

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
        """The TLS test material (see make_test_ca), made once, on first use."""
        with self.lock:
            if self.tls is None:
                self.tls = make_test_ca(self.workdir)
            return self.tls

    def gzip_of_repeated(self, content, size):
        """gzip of content repeated to size bytes, made once per (content, size)."""
        key = (content, size)
        with self.lock:
            if key not in self.packed:
                self.packed[key] = gzip_repeated(content, size)
            return self.packed[key]


def gzip_repeated(content, size):
    """gzip of content repeated to size bytes, without compressing every byte: after a
    full flush the compressor starts afresh, so each repetition of the same unit packs to
    the same bytes, and the whole is that block repeated, the packed tail and the trailer."""
    units = repeated_chunks(content, size)
    unit = next(units, b"")
    full, rest = divmod(size, len(unit)) if unit else (0, 0)
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    block = packer.compress(unit) + packer.flush(zlib.Z_FULL_FLUSH)
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    tail = packer.compress(unit[:rest]) + packer.flush()
    crc = 0
    for _ in range(full):
        crc = zlib.crc32(unit, crc)
    crc = zlib.crc32(unit[:rest], crc)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    return header + block * full + tail + struct.pack("<II", crc, size & 0xFFFFFFFF)


def repeated_chunks(content, size, chunk=1 << 20):
    """content repeated and cut to size bytes, in pieces of about chunk bytes."""
    if not content:
        raise CaseError("size: the body must not be empty")
    unit = content * max(1, chunk // len(content))
    left = size
    while left > 0:
        piece = unit[:left]
        yield piece
        left -= len(piece)


def openssl(*args):
    done = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr.decode(errors='replace')}")
    return done.stdout


SERVER_NAMES = ("localhost", "log.localhost", "log.e2e.test")


def make_test_ca(workdir):
    """A throwaway CA and certificates made with it, as a dict of paths:
    ca, cert, key         the CA, and the server's certificate for SERVER_NAMES and 127.0.0.1;
    wrong-host            (cert, key) from the same CA for wrong.test only;
    self-signed           (cert, key) for the server's names, signed by itself;
    otherca               another CA, which signed none of these;
    cadir                 a directory holding only the CA, under a plain (not hashed) name."""
    d = os.path.join(workdir, "tls")
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_ext = ["-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    server_alt = ",".join([f"DNS:{n}" for n in SERVER_NAMES] + ["IP:127.0.0.1"])

    def path(name):
        return os.path.join(d, name)

    def make_ca(name, subject):
        openssl("req", "-x509", *ec, "-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                "-days", "3", "-subj", subject, *ca_ext)
        return path(name + ".pem")

    def issue(name, cn, alt_names, ca):
        with open(path(name + ".ext"), "w") as f:
            f.write(f"subjectAltName={alt_names}\n"
                    "basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        openssl("req", "-new", *ec, "-keyout", path(name + ".key"), "-out", path(name + ".csr"),
                "-subj", f"/CN={cn}")
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"),
                "-CAkey", path(ca + ".key"), "-CAcreateserial", "-CAserial", path(ca + ".srl"),
                "-out", path(name + ".pem"), "-days", "3", "-extfile", path(name + ".ext"))
        return path(name + ".pem"), path(name + ".key")

    ca = make_ca("ca", "/CN=tavrel-verify-eat e2e test CA")
    cert, key = issue("server", "localhost", server_alt, "ca")
    wrong = issue("wrong", "wrong.test", "DNS:wrong.test", "ca")
    openssl("req", "-x509", *ec, "-keyout", path("self.key"), "-out", path("self.pem"),
            "-days", "3", "-subj", "/CN=localhost", "-addext", f"subjectAltName={server_alt}")
    other = make_ca("other", "/CN=tavrel-verify-eat e2e other CA")
    cadir = path("cadir")
    os.makedirs(cadir, exist_ok=True)
    shutil.copyfile(ca, os.path.join(cadir, "test-ca.pem"))
    # The layout of a system directory: the CA under its own name with a
    # subject-hash link to it, and a bundle that repeats it.
    hashedcadir = path("hashedcadir")
    os.makedirs(hashedcadir, exist_ok=True)
    shutil.copyfile(ca, os.path.join(hashedcadir, "test-ca.pem"))
    subject_hash = openssl("x509", "-hash", "-noout", "-in", ca).decode().strip()
    os.symlink("test-ca.pem", os.path.join(hashedcadir, subject_hash + ".0"))
    with open(os.path.join(hashedcadir, "bundle.crt"), "wb") as out:
        for pem in (other, ca):
            with open(pem, "rb") as f:
                out.write(f.read())
    return {"ca": ca, "cert": cert, "key": key, "wrong-host": wrong,
            "self-signed": (path("self.pem"), path("self.key")), "otherca": other,
            "cadir": cadir, "hashedcadir": hashedcadir}


# ---- the scripted log service ---------------------------------------------------------

class HeaderMap:
    """Request headers by name, without regard to case."""

    def __init__(self, pairs):
        self.pairs = [(n, v) for n, v in pairs]

    def get(self, name):
        for n, v in self.pairs:
            if n.lower() == name.lower():
                return v
        return None

    def names(self):
        return {n.lower() for n, _ in self.pairs}


class Recorded:
    """One request as the log service saw it."""

    def __init__(self, method, target, headers, scripted, connection="", protocol="",
                 route=None, encoding=None):
        self.method, self.target, self.headers, self.scripted = method, target, headers, scripted
        self.connection = connection  # which connection carried it
        self.protocol = protocol      # "HTTP/1.1", "HTTP/2.0"
        self.route = route            # the (method, target) of its route, or None
        self.encoding = encoding      # the answer's Content-Encoding (nginx only)


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "scripted-log/1"
    # Headers and body go out in separate writes; with Nagle's algorithm the body would
    # wait for the client's delayed acknowledgement, some 40 ms a request.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.lock:
            self.server.connections += 1
            self.connection_number = self.server.connections

    def answer(self):
        server = self.server
        route, n = server.find(self.command, self.path)
        with server.lock:
            server.recorded.append(Recorded(
                self.command, self.path, HeaderMap(self.headers.items()), route is not None,
                str(self.connection_number), self.request_version,
                route[0].key if route is not None else None))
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
        if script.raw:
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if script.gzip:
            self.send_header("Content-Encoding", "gzip")
        if isinstance(body, Template):
            length = body.length(n)
        else:
            length = script.size if script.size is not None and not script.gzip else len(body)
        if not (100 <= status < 200 or status in (204, 304)):
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command == "HEAD":
            return
        if isinstance(body, Template):
            for piece in body.pieces(n):
                self.wfile.write(piece)
            return
        if script.size is not None and not script.gzip:
            for piece in repeated_chunks(body, script.size):
                self.wfile.write(piece)
            return
        if script.close_after is not None:
            self.wfile.write(body[:script.close_after])
            self.wfile.flush()
            self.close_connection = True
            return
        if script.reset_after is not None:
            self.wfile.write(body[:script.reset_after])
            self.wfile.flush()
            time.sleep(RESET_PAUSE)
            self.reset()
            return
        if script.stall is not None:
            count, seconds = script.stall
            self.wfile.write(body[:count])
            self.wfile.flush()
            time.sleep(seconds)
            body = body[count:]
        self.wfile.write(body)

    def reset(self):
        """Ends the connection with a TCP reset instead of a FIN: no lingering on close, and
        the socket closed here, before the server would shut down its sending side."""
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        self.wfile.close()
        self.connection.close()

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
        self.connections = 0
        self.routes = {}           # (method, target) -> (Route, headers, body as sent)
        self.families = []         # (method, regex, Route, headers, Template): page families
        self.thread = None
        super().__init__(("127.0.0.1", 0), ScriptedHandler)

    def find(self, method, target):
        """The route that answers a request, and the page number for a page family's
        route (None otherwise); (None, None) when no route does. Exact targets first."""
        route = self.routes.get((method, target))
        if route is not None:
            return route, None
        for family_method, regex, script, headers, body in self.families:
            m = regex.fullmatch(target)
            if family_method != method or not m:
                continue
            n = int(m.group(1))
            first, last = script.pages
            if str(n) == m.group(1) and first <= n <= last:
                return (script, headers, body), n
        return None, None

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

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def stop(self):
        if self.thread is not None:
            self.shutdown()
        self.server_close()

    def seen(self):
        with self.lock:
            return list(self.recorded)


# ---- nginx as the log service ---------------------------------------------------------

# Each route is a static file named after its target: "/files" + path + "@" + query.
NGINX_CONF = """\
{user}worker_processes 1;
error_log {dir}/error.log notice;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  log_format e2e escape=json '{{"method":"$request_method","target":"$request_uri",'
      '"protocol":"$server_protocol","connection":"$connection","status":"$status",'
      '"encoding":"$sent_http_content_encoding","user_agent":"$http_user_agent",'
      '"accept":"$http_accept","accept_encoding":"$http_accept_encoding",'
      '"authorization":"$http_authorization","upgrade":"$http_upgrade",'
      '"via":"$http_via"}}';
  access_log {dir}/access.log e2e;
  default_type application/json;
  keepalive_requests 1000;
  gzip on;
  gzip_types application/json text/plain;
  gzip_min_length 1;
  server {{
    listen 127.0.0.1:{port}{listen};
    {tls}
    root {dir}/www;
    location / {{ try_files "/files$uri@$args" =404; }}
  }}
}}
"""
NGINX_LOGGED = {"user_agent": "User-Agent", "accept": "Accept",
                "accept_encoding": "Accept-Encoding", "authorization": "Authorization",
                "upgrade": "Upgrade", "via": "Via"}


def installed(command, package):
    """The path of a peer's command; its absence fails the case with a clear text."""
    for folder in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/sbin"]:
        path = os.path.join(folder, command)
        if os.access(path, os.X_OK):
            return path
    raise RuntimeError(f"{command} not found: install the Debian package {package}")


def wait_listening(port, process, seconds=10):
    """True once something accepts on 127.0.0.1:port; False if process ended first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Nginx:
    """nginx on 127.0.0.1, serving the case's routes as static files."""

    def __init__(self, workdir, tls):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"))
        os.makedirs(os.path.join(self.dir, "www", "files"))
        self.tls = tls               # (cert, key) or None
        self.port = free_fixed_port()
        self.process = None
        self.routes = set()

    def add(self, target, body):
        path, _, query = target.partition("?")
        if not path.startswith("/") or "/../" in path + "/" or "\0" in target:
            raise CaseError(f"route {target!r}: not a plain path for nginx")
        name = os.path.join(self.dir, "www", "files", path.lstrip("/") + "@" + query)
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(body)
        self.routes.add(("GET", target))

    def start(self):
        tls = ""
        if self.tls:
            tls = f"ssl_certificate {self.tls[0]};\n    ssl_certificate_key {self.tls[1]};"
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(
                # As root, nginx would hand its workers to an account of its own choosing.
                user="user root;\n" if os.geteuid() == 0 else "",
                dir=self.dir, port=self.port, listen=" ssl http2" if self.tls else "",
                tls=tls))
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.process = subprocess.Popen(
            [installed("nginx", "nginx"), "-c", conf, "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
             "-g", f"daemon off; pid {self.dir}/nginx.pid;"],
            stdin=subprocess.DEVNULL, stdout=self.stderr, stderr=self.stderr)
        if not wait_listening(self.port, self.process):
            self.stop()
            raise RuntimeError("nginx did not start: " + self.log_tail())

    def log_tail(self):
        texts = []
        for name in ("stderr.txt", "error.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    texts.append(f.read()[-2000:])
            except OSError:
                pass
        return " | ".join(texts)

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.stderr.close()

    def seen(self):
        out = []
        try:
            with open(os.path.join(self.dir, "access.log"), "rb") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return out
        for line in lines:
            entry = json.loads(line)
            headers = HeaderMap((name, entry[field]) for field, name in NGINX_LOGGED.items()
                                if entry[field] != "")
            key = (entry["method"], entry["target"])
            out.append(Recorded(entry["method"], entry["target"], headers, key in self.routes,
                                entry["connection"], entry["protocol"],
                                key if key in self.routes else None, entry["encoding"]))
        return out


# ---- proxies ----------------------------------------------------------------------------

class ScriptedProxy:
    """testing/proxy.py: maps every host name to 127.0.0.1, records each request line."""

    def __init__(self, workdir):
        self.proxy = scripted_proxy.Proxy()
        self.port = self.proxy.server_address[1]

    def start(self):
        self.proxy.start()

    def stop(self):
        self.proxy.stop()

    def seen(self):
        return [line for line, _ in self.proxy.seen()]


TINYPROXY_CONF = """\
Port {port}
Listen 127.0.0.1
Timeout 60
MaxClients 20
LogFile "{dir}/tinyproxy.log"
LogLevel Connect
PidFile "{dir}/tinyproxy.pid"
Allow {allow}
"""
TINYPROXY_REQUEST = re.compile(r"Request \(file descriptor \d+\): (\S+) (\S+) HTTP/")


class Tinyproxy:
    """tinyproxy on 127.0.0.1. It resolves names itself, so through it the cases name
    LOCALHOST (found in /etc/hosts, and proxied by the program, which exempts only
    "localhost" written so). refusing: it accepts the connection and denies the request."""

    def __init__(self, workdir, refusing):
        self.dir = os.path.join(workdir, "tinyproxy")
        os.makedirs(self.dir)
        self.port = free_fixed_port()
        # A refusing proxy admits one address that never calls it.
        self.allow = "192.0.2.1" if refusing else "127.0.0.1"
        self.process = None

    def start(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(TINYPROXY_CONF.format(port=self.port, dir=self.dir, allow=self.allow))
        self.out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.process = subprocess.Popen([installed("tinyproxy", "tinyproxy"), "-d", "-c", conf],
                                        stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=self.out)
        if not wait_listening(self.port, self.process):
            self.stop()
            raise RuntimeError("tinyproxy did not start")

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.out.close()

    def seen(self):
        try:
            with open(os.path.join(self.dir, "tinyproxy.log"), errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [f"{m.group(1)} {m.group(2)}" for m in TINYPROXY_REQUEST.finditer(text)]


# ---- evidence files -------------------------------------------------------------------

def write_evidence(path, content, fill):
    """The evidence file; with eat-fill (COUNT TEXT), "{fill}" in it stands for TEXT
    repeated COUNT times, written piece by piece."""
    with open(path, "wb") as f:
        if fill is None:
            f.write(content)
            return
        words = fill.split(maxsplit=1)
        if len(words) != 2:
            raise CaseError("eat-fill: expected 'COUNT TEXT'")
        before, sep, after = content.partition(b"{fill}")
        if not sep:
            raise CaseError("eat-fill, but no {fill} in the eat section")
        unit = decode_escapes(words[1].encode())
        f.write(before)
        for piece in repeated_chunks(unit, int(words[0]) * len(unit)):
            f.write(piece)
        f.write(after)


class FifoFeeder:
    """Writes content to a FIFO over and over, for as long as a reader holds it open."""

    def __init__(self, path, content):
        self.path, self.unit = path, content * max(1, (1 << 20) // len(content))
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.feed, daemon=True)

    def start(self):
        self.thread.start()

    def feed(self):
        while not self.stopping.is_set():
            try:  # without a reader yet, a non-blocking open fails: wait for one
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.01)
                continue
            os.set_blocking(fd, True)
            try:
                while not self.stopping.is_set():
                    os.write(fd, self.unit)
            except OSError:
                pass  # the reader is gone
            finally:
                os.close(fd)
            return

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


# ---- listeners that never answer --------------------------------------------------------

class QuietListeners:
    """silent: a listener whose connections are never accepted by the program side, so a
    client connects and then waits forever for a byte (no TLS handshake, no headers).
    blackhole: a listener whose accept queue is full, so a connect never completes."""

    def __init__(self):
        self.sockets = []

    def _listen(self, backlog):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(backlog)
        self.sockets.append(s)
        return s

    def silent(self):
        return self._listen(16).getsockname()[1]

    def blackhole(self):
        s = self._listen(0)
        port = s.getsockname()[1]
        # Linux keeps one connection in a backlog-0 queue; with it taken, SYNs are dropped.
        filler = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sockets.append(filler)
        return port

    def close(self):
        for s in self.sockets:
            s.close()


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


def free_fixed_port():
    """A free loopback port for a peer that is told its port in a configuration file.
    Taken below the usual ephemeral range, so that no other case's listener, which binds
    port 0, can take it between this check and the peer's start."""
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(20000, 32000)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port between 20000 and 32000")


class Finished:
    """A finished run of the program."""

    def __init__(self, returncode, stdout, stderr, peak_mib, seconds):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr
        self.peak_mib, self.seconds = peak_mib, seconds


class Spawner:
    """spawner.py, a small process that starts every run of the program and reports the
    program's own peak resident memory (see there why not run.py itself). Started once,
    while run.py is still small; runs from several threads go to it side by side."""

    def __init__(self):
        self.sock, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "spawner.py"), str(theirs.fileno())],
            pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL)
        theirs.close()
        self.lock = threading.Lock()
        self.next_id = 0
        self.waiting = {}          # id -> [threading.Event, answer]
        threading.Thread(target=self.read_answers, daemon=True).start()

    def read_answers(self):
        while True:
            message = self.sock.recv(1 << 16)
            with self.lock:
                if not message:  # the spawner has ended: no answer will come
                    for slot in self.waiting.values():
                        slot[1] = {"error": "the spawner ended"}
                        slot[0].set()
                    self.waiting.clear()
                    return
                answer = pickle.loads(message)
                slot = self.waiting.pop(answer["id"])
            slot[1] = answer
            slot[0].set()

    def run(self, argv, executable, cwd, env, timeout):
        """Runs the program to its end. Raises subprocess.TimeoutExpired when it was
        killed for taking longer than timeout, OSError when it could not be started."""
        slot = [threading.Event(), None]
        with self.lock:
            self.next_id += 1
            request = {"id": self.next_id, "argv": argv, "executable": executable, "cwd": cwd,
                       "env": env, "timeout": timeout}
            self.waiting[self.next_id] = slot
        out = {}
        pipes = {name: os.pipe() for name in ("stdout", "stderr")}  # (read end, write end)
        try:
            socket.send_fds(self.sock, [pickle.dumps(request)], [w for _, w in pipes.values()])
        except OSError:
            with self.lock:
                self.waiting.pop(request["id"], None)
            for r, _ in pipes.values():
                os.close(r)
            raise
        finally:
            for _, w in pipes.values():
                os.close(w)

        def drain(name, read_end):
            with open(read_end, "rb") as stream:
                out[name] = stream.read()

        readers = [threading.Thread(target=drain, args=(name, r), daemon=True)
                   for name, (r, _) in pipes.items()]
        for reader in readers:
            reader.start()
        slot[0].wait()
        for reader in readers:
            reader.join()
        answer = slot[1]
        if "error" in answer:
            raise OSError(answer["error"])
        if answer["killed"]:
            raise subprocess.TimeoutExpired(argv, timeout)
        return Finished(answer["returncode"], out.get("stdout", b""), out.get("stderr", b""),
                        answer["peak_kib"] / 1024, answer["seconds"])

    def stop(self):
        self.sock.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def shorten(data, keep=2000):
    """Output as --show prints it: long streams cut in the middle."""
    if len(data) <= keep:
        return data
    return data[:keep // 2] + b"[... %d bytes ...]" % (len(data) - keep) + data[-keep // 2:]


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
    def __init__(self, program, tools, spawner, default_log, keep, show=False, memory_limits=True):
        self.show = show
        self.memory_limits = memory_limits
        self.spawner = spawner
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
        peers = []                 # started servers and proxies, stopped in reverse order
        quiet = QuietListeners()
        try:
            self.run_case(case, workdir, peers, quiet, failures)
        except CaseError as e:
            failures.append(f"bad case file: {e}")
        except Exception as e:  # noqa: BLE001 - a runner bug must not hide other cases
            failures.append(f"runner error: {type(e).__name__}: {e}")
        finally:
            for peer in reversed(peers):
                try:
                    peer.stop()
                except Exception as e:  # noqa: BLE001
                    failures.append(f"runner error while stopping a peer: {e}")
            quiet.close()
            if self.keep and failures:
                failures.append(f"(kept {workdir})")
            else:
                shutil.rmtree(workdir, ignore_errors=True)
        return failures

    def run_case(self, case, workdir, peers, quiet, failures):
        tls_mode = case.value("tls", "no")
        if tls_mode not in TLS_MODES:
            raise CaseError(f"tls: {tls_mode!r} is not one of {sorted(TLS_MODES)}")
        server_kind = case.value("server", "scripted")
        if server_kind not in ("scripted", "nginx"):
            raise CaseError(f"server: {server_kind!r} is not scripted or nginx")
        proxy_kind = case.value("proxy")
        if proxy_kind is not None and proxy_kind not in PROXY_KINDS:
            raise CaseError(f"proxy: {proxy_kind!r} is not one of {sorted(PROXY_KINDS)}")
        tls = self.tools.tls_files() if tls_mode != "no" or needs_tls_files(case) else None
        cert_key = None
        if tls_mode == "yes":
            cert_key = (tls["cert"], tls["key"])
        elif tls_mode != "no":
            cert_key = tls[tls_mode]

        if server_kind == "nginx":
            if tls_mode not in ("no", "yes"):
                raise CaseError("server: nginx takes tls: yes or no")
            server = Nginx(workdir, cert_key)
            port = server.port
        else:
            context = None
            if cert_key:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(*cert_key)
                context.set_alpn_protocols(["http/1.1"])
            server = ScriptedServer(context)
            peers.append(server)
            port = server.server_address[1]
        proxy = None
        if proxy_kind == "scripted":
            proxy = ScriptedProxy(workdir)
        elif proxy_kind is not None:
            proxy = Tinyproxy(workdir, proxy_kind == "tinyproxy-refusing")

        host = "localhost" if tls_mode != "no" else "127.0.0.1"
        values = {
            "prog": self.program.encode(),
            "base": f"{'https' if tls_mode != 'no' else 'http'}://{host}:{port}".encode(),
            "host": host.encode(),
            "port": str(port).encode(),
            "hostport": f"{host}:{port}".encode(),
            "closedport": str(free_closed_port()).encode(),
            "pk": TEST_PUBLIC.encode(),
            "pk16": TEST_PUBLIC[:16].encode(),
            "eat": b"eat.json",
            "dir": workdir.encode(),
            "ca": (tls["ca"] if tls else "").encode(),
            "cadir": (tls["cadir"] if tls else "").encode(),
            "hashedcadir": (tls["hashedcadir"] if tls else "").encode(),
            "otherca": (tls["otherca"] if tls else "").encode(),
            "defaultlog": self.default_log.encode(),
        }
        if proxy is not None:
            values["proxy"] = f"http://127.0.0.1:{proxy.port}".encode()
            values["proxyport"] = str(proxy.port).encode()
        lazy = {"silentport": lambda: str(quiet.silent()).encode(),
                "blackholeport": lambda: str(quiet.blackhole()).encode()}
        blobs = {}
        argv0 = b""

        def expand_with(escape):
            def expand(data):
                def one(m):
                    name = m.group(1).decode()
                    arg = m.group(2).decode() if m.group(2) else None
                    if arg is None and name in lazy:
                        values[name] = lazy.pop(name)()
                    if arg is None and name in values:
                        out = values[name]
                    elif arg is None and name == "help":
                        out = help_listing(argv0.decode("utf-8", "surrogateescape"),
                                           self.default_log)
                    elif name == "byte" and arg is not None and re.fullmatch(
                            r"[0-9a-fA-F]{2}", arg):
                        out = bytes([int(arg, 16)])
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
        eat_mode, _, eat_arg = case.value("eat", "file" if case.eat else "missing").partition(" ")
        eat_path = os.path.join(workdir, "eat.json")
        eat_bytes = b""
        if case.eat is not None:
            eat_bytes = materialise(case.eat.content, case.eat.mods,
                                    expand if "subst" in case.eat.mods else None)
            blobs["eat"] = eat_bytes
        if case.value("eat-fill") is not None and eat_mode != "file":
            raise CaseError("eat-fill: only for eat: file")
        if eat_mode == "file":
            if case.eat is None:
                raise CaseError("eat: file, but no '--- eat' section")
            write_evidence(eat_path, eat_bytes, case.value("eat-fill"))
        elif eat_mode == "directory":
            os.mkdir(eat_path)
        elif eat_mode == "sparse":
            with open(eat_path, "wb") as f:
                f.write(eat_bytes)
                f.truncate(int(eat_arg))
        elif eat_mode == "fifo":
            os.mkfifo(eat_path)
            feeder = FifoFeeder(eat_path, eat_bytes or b"\0")
            peers.append(feeder)
            feeder.start()
        elif eat_mode != "missing":
            raise CaseError(f"eat: {eat_mode!r} is not file, missing, directory, sparse or fifo")

        args = [expand(a.encode()) for a in shlex.split(case.value("args", ""))]

        for route in case.routes:
            headers = [(n, text(v)) for n, v in route.headers]
            if route.pages is not None:
                regex, shown = family_pattern(route.target, expand)
                route.key = (route.method, shown)
            else:
                route.key = (route.method, text(route.target))
            key = route.key
            if server_kind == "nginx":
                if (route.method != "GET" or route.status != 200 or route.headers or
                        route.gzip or route.delay or route.stall or route.raw or route.fills or
                        route.pages or route.close_after is not None or
                        route.reset_after is not None or route.size is not None):
                    raise CaseError(f"route {key[1]}: nginx serves status 200 and a body only")
                server.add(key[1], materialise(route.body, route.body_mods, expand))
                continue
            if route.fills or route.pages is not None or ROUTE_PLACEHOLDER.search(route.body):
                template = body_template(route, expand)
                if route.pages is not None:
                    server.families.append((route.method, regex, route, headers, template))
                else:
                    server.routes[key] = (route, headers, template)
                continue
            body = materialise(route.body, route.body_mods, expand)
            if route.gzip:
                body = (self.tools.gzip_of_repeated(body, route.size)
                        if route.size is not None else gzip.compress(body, mtime=0))
            server.routes[key] = (route, headers, body)
        if server_kind == "nginx":
            peers.append(server)
        server.start()
        if proxy is not None:
            peers.append(proxy)
            proxy.start()

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        for item in case.values("env"):
            name, sep, value = item.partition("=")
            if not sep:
                raise CaseError(f"env: {item!r} is not NAME=VALUE")
            env[name] = text(value)

        argv, executable = [argv0] + args, self.program
        address_space = case.value("address-space-mib")
        if address_space is not None:
            if not self.memory_limits:
                return  # a sanitizer's shadow memory alone is larger than any such limit
            # prlimit runs the program (argv[0] its path) with the limit in place.
            executable = installed("prlimit", "util-linux")
            argv = [b"prlimit", b"--as=%d" % (int(address_space) << 20), b"--",
                    self.program.encode()] + args
        try:
            done = self.spawner.run(argv, executable, workdir, env, PROGRAM_TIMEOUT)
        except subprocess.TimeoutExpired:
            failures.append(f"program still running after {PROGRAM_TIMEOUT} s")
            return
        except OSError as e:
            failures.append(f"cannot start the program: {e}")
            return

        if self.show:
            failures.shown = (f"status {done.returncode}, stdout {shorten(done.stdout)!r}, "
                              f"stderr {shorten(done.stderr)!r}, peak RSS {done.peak_mib:.1f} MiB, "
                              f"{done.seconds:.2f} s")
        limit = case.value("max-rss-mib")
        if limit is not None and self.memory_limits and done.peak_mib > float(limit):
            failures.append(f"peak resident memory {done.peak_mib:.1f} MiB, above {limit} MiB")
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
        for secret in case.values("never-printed"):
            word = expand(secret.encode())
            if not word:
                raise CaseError("never-printed: empty text")
            for stream, got in (("stdout", done.stdout), ("stderr", done.stderr)):
                if word in got:
                    failures.append(f"{stream} shows {word!r}: {got!r}")

        # nginx writes its access log as each request ends; stop it to have all of it.
        if server_kind == "nginx":
            peers.remove(server)
            server.stop()
        self.check_requests(case, server_kind, server.seen(), failures, text, expand_re)
        self.check_proxy(case, proxy, failures, text)

    def check_requests(self, case, server_kind, recorded, failures, text, expand_re):
        if case.value("allow-unscripted", "no") != "yes":
            for r in recorded:
                if not r.scripted:
                    failures.append(f"unscripted request: {r.method} {r.target!r}")
        requests = case.value("requests")
        wanted = [text(v) for v in case.values("request")]
        if requests is not None:
            if requests != "none" and not requests.isdigit():
                raise CaseError("requests: 'none' or a count; list paths with request:")
            if wanted:
                raise CaseError("both 'requests:' and request: lines")
            if requests == "none" and recorded:
                failures.mismatch("requests", [], [r.target for r in recorded])
            elif requests != "none" and len(recorded) != int(requests):
                failures.mismatch("number of requests", int(requests), len(recorded))
        elif wanted:
            got = [r.target for r in recorded]
            if got != wanted:
                failures.mismatch("requests", wanted, got)

        def header_check(r, name, pattern):
            regex = re.compile(expand_re(pattern.strip().encode()).decode())
            value = r.headers.get(name)
            if value is None:
                failures.append(f"request {r.target!r}: no {name} header")
            elif not regex.fullmatch(value):
                failures.append(f"request {r.target!r}: {name}: expected a match "
                                f"of {regex.pattern!r}, got {value!r}")

        def no_header_check(r, name):
            if r.headers.get(name) is not None:
                failures.append(f"request {r.target!r}: unexpected {name} header "
                                f"{r.headers.get(name)!r}")

        for item in case.values("request-header"):
            name, _, pattern = item.partition(":")
            for r in recorded:
                header_check(r, name.strip(), pattern)
            if not recorded:
                failures.append(f"request-header {name.strip()}: no request was made")
        for name in case.values("no-request-header"):
            for r in recorded:
                no_header_check(r, name)
        names = case.value("request-header-names")
        if names is not None:
            if server_kind == "nginx":
                raise CaseError("request-header-names: nginx logs only some headers")
            want = {n.strip().lower() for n in names.split(",") if n.strip()}
            for r in recorded:
                if r.headers.names() != want:
                    failures.append(f"request {r.target!r}: header names "
                                    f"{sorted(r.headers.names())}, expected {sorted(want)}")
            if not recorded:
                failures.append("request-header-names: no request was made")
        for route in case.routes:
            key = route.key
            hits = [r for r in recorded if r.route == key]
            if (route.want_headers or route.want_no_headers) and not hits:
                failures.append(f"route {key[1]!r}: no request came for it")
            for r in hits:
                for name, pattern in route.want_headers:
                    header_check(r, name, pattern)
                for name in route.want_no_headers:
                    no_header_check(r, name)

        protocol = case.value("request-protocol")
        if protocol is not None:
            for r in recorded:
                if r.protocol != protocol:
                    failures.append(f"request {r.target!r}: protocol {r.protocol!r}, "
                                    f"expected {protocol!r}")
            if not recorded:
                failures.append("request-protocol: no request was made")
        encoding = case.value("response-encoding")
        if encoding is not None:
            if server_kind != "nginx":
                raise CaseError("response-encoding: only for server: nginx")
            for r in recorded:
                if r.encoding != encoding:
                    failures.append(f"request {r.target!r}: answered with Content-Encoding "
                                    f"{r.encoding!r}, expected {encoding!r}")
        connections = case.value("connections")
        if connections is not None:
            got = len({r.connection for r in recorded})
            if got != int(connections):
                failures.mismatch("connections", int(connections), got)

    def check_proxy(self, case, proxy, failures, text):
        wanted = [text(v) for v in case.values("proxy-request")]
        none = case.value("proxy-requests")
        if proxy is None:
            if wanted or none is not None:
                raise CaseError("proxy-request(s) without a proxy: line")
            return
        got = proxy.seen()
        if none is not None:
            if none != "none" or wanted:
                raise CaseError("proxy-requests: only 'none', and without proxy-request lines")
            if got:
                failures.mismatch("proxy requests", [], got)
        elif wanted and got != wanted:
            failures.mismatch("proxy requests", wanted, got)


def needs_tls_files(case):
    """Whether the case names a file of the TLS test material."""
    texts = [v for _, v in case.header]
    texts += [s.content.decode("utf-8", "replace")
              for s in (case.stdout, case.stderr) if s is not None]
    return any(p in t for t in texts for p in ("{ca}", "{cadir}", "{hashedcadir}", "{otherca}"))


# ---- main -----------------------------------------------------------------------------

def is_slow(path):
    """Whether the case says `slow: yes` (a case file that cannot be read counts as fast:
    its error is reported when it runs)."""
    try:
        return parse_case(path).value("slow", "no") == "yes"
    except (CaseError, ValueError, UnicodeDecodeError, OSError):
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the built tavrel-verify-eat")
    parser.add_argument("--cases", required=True, help="folder of *.case files")
    parser.add_argument("-k", dest="filters", action="append", default=[],
                        help="run only cases whose name contains this text (repeatable)")
    parser.add_argument("-j", "--jobs", type=int, default=3,
                        help="fast cases run at once (slow ones all run at once beside them)")
    parser.add_argument("--skip-slow", action="store_true",
                        default=os.environ.get("TVE_E2E_SKIP_SLOW", "") not in ("", "0"),
                        help="leave out the cases marked 'slow: yes' (also TVE_E2E_SKIP_SLOW=1)")
    parser.add_argument("--default-log", default=DEFAULT_LOG_URL,
                        help="the build's default -log value, shown in the help listing")
    parser.add_argument("--keep", action="store_true", help="keep the temp dirs of failed cases")
    parser.add_argument("-v", "--verbose", action="store_true", help="name passing cases too")
    parser.add_argument("--no-memory-limits", action="store_true",
                        help="do not check max-rss-mib (for a sanitizer build, whose memory is its own)")
    parser.add_argument("--show", action="store_true",
                        help="print every case's exit status and output")
    args = parser.parse_args(argv)

    program = os.path.abspath(args.program)
    names = sorted(n for n in os.listdir(args.cases) if n.endswith(".case"))
    if args.filters:
        names = [n for n in names if any(f in n for f in args.filters)]
    slow = {n for n in names if is_slow(os.path.join(args.cases, n))}
    skipped = 0
    if args.skip_slow:
        skipped = len(slow)
        names = [n for n in names if n not in slow]
        slow = set()
    if not names:
        print("no case selected", file=sys.stderr)
        print("0 passed, 0 failed")
        return 1
    if not os.access(program, os.X_OK):
        print(f"warning: {program} is not an executable file", file=sys.stderr)

    workdir = tempfile.mkdtemp(prefix="e2e-runner-")
    passed = failed = 0
    spawner = Spawner()
    try:
        runner = Runner(program, Tools(workdir), spawner, args.default_log, args.keep, args.show,
                        not args.no_memory_limits)

        def one(name):
            return name, runner.run(os.path.join(args.cases, name))

        # Slow cases mostly wait for the program's time limits: each gets its own thread,
        # started first, so the whole suite takes about as long as the slowest of them.
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(slow))) as waiting, \
                concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = [waiting.submit(one, n) for n in names if n in slow]
            futures += [pool.submit(one, n) for n in names if n not in slow]
            for future in concurrent.futures.as_completed(futures):
                name, failures = future.result()
                case = name[:-len(".case")]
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
        spawner.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    note = f", {skipped} slow skipped" if skipped else ""
    print(f"{passed} passed, {failed} failed{note}", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

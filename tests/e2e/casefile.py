"""Case files: reading one into a Case (format: README.md beside this file).

A case may include parts (`include: NAME` reads NAME.part from the cases folder, itself
in the case format) and define placeholders of its own (`define: NAME VALUE` or a
`--- define NAME` section). What a case states replaces what its parts state: a header
key given in the case replaces every value of that key from the parts, a section (the
evidence, a blob, a route of the same target, a define, stdout or stderr) replaces the
part's section of the same name.
"""

import os
import re

HEADER_KEYS = {"title", "argv0", "args", "env", "tls", "eat", "status", "stdout-re",
               "stderr-re", "request", "requests", "request-header", "no-request-header",
               "allow-unscripted", "slow", "server", "proxy", "proxy-request",
               "proxy-requests", "connections", "request-protocol", "request-header-names",
               "never-printed", "response-encoding", "max-rss-mib", "include", "define",
               "eat-fill", "address-space-mib", "timeout"}
ROUTE_KEYS = {"status", "header", "location", "gzip", "delay", "stall", "close-after",
              "want-header", "want-no-header", "size", "reset-after", "raw", "fill", "pages"}
SECTION_MODS = {"noeol", "esc", "hex", "subst"}
DEFINE_NAME = re.compile(r"[a-z][a-z0-9]*")
PART_SUFFIX = ".part"
MAX_INCLUDE_DEPTH = 8


class CaseError(Exception):
    """The case file itself is wrong."""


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
        self.header = []           # (key, value) in file order; include and define taken out
        self.eat = None            # Section or None
        self.blobs = {}            # name -> Section
        self.stdout = None
        self.stderr = None
        self.routes = []
        self.defines = {}          # name -> bytes: {NAME}, expanded where it is used
        self.includes = []         # part names, in order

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


def parse_case(path, _depth=0):
    """The case at path, its parts merged in. A .part file is read the same way."""
    case = parse_file(path)
    if not case.includes:
        if not path.endswith(PART_SUFFIX) and case.value("status") is None:
            raise CaseError("no 'status:' line")
        return case
    if _depth >= MAX_INCLUDE_DEPTH:
        raise CaseError(f"include: nested more than {MAX_INCLUDE_DEPTH} deep")
    merged = None
    for name in case.includes:
        if not DEFINE_NAME.fullmatch(name.replace("-", "")):
            raise CaseError(f"include: {name!r} is not a part name")
        part_path = os.path.join(os.path.dirname(path), name + PART_SUFFIX)
        try:
            part = parse_case(part_path, _depth + 1)
        except OSError as e:
            raise CaseError(f"include: {name}: {e.strerror}") from None
        except CaseError as e:
            raise CaseError(f"include: {name}: {e}") from None
        merged = part if merged is None else overlay(merged, part)
    result = overlay(merged, case)
    result.name, result.includes = case.name, case.includes
    if not path.endswith(PART_SUFFIX) and result.value("status") is None:
        raise CaseError("no 'status:' line")
    return result


def overlay(base, top):
    """base with what top states put over it."""
    out = Case(top.name)
    top_keys = {k for k, _ in top.header}
    if "stdout-re" in top_keys:
        top_keys.add("--- stdout")
    if "stderr-re" in top_keys:
        top_keys.add("--- stderr")
    out.header = [(k, v) for k, v in base.header if k not in top_keys] + list(top.header)
    out.eat = top.eat if top.eat is not None else base.eat
    out.blobs = {**base.blobs, **top.blobs}
    out.defines = {**base.defines, **top.defines}
    for stream in ("stdout", "stderr"):
        mine = getattr(top, stream)
        if mine is None and f"--- {stream}" not in top_keys:
            mine = getattr(base, stream)
        setattr(out, stream, mine)
    replaced = {(r.method, r.target) for r in top.routes}
    out.routes = [r for r in base.routes if (r.method, r.target) not in replaced] + top.routes
    return out


def parse_file(path):
    """One file as it is written, its includes not yet read."""
    with open(path, "rb") as f:
        data = f.read()
    base = os.path.basename(path)
    for suffix in (".case", PART_SUFFIX):
        if base.endswith(suffix):
            base = base[:-len(suffix)]
    case = Case(base)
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
        if key == "include":
            case.includes.append(value)
        elif key == "define":
            name, _, text_value = value.partition(" ")
            add_define(case, name, text_value.strip().encode(), f"line {i}")
        else:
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
        elif kind == "define":
            if not rest:
                raise CaseError(f"{where}: define without a name")
            mods = parse_mods(rest[1:], where)
            if "subst" in mods:
                raise CaseError(f"{where}: a define is always expanded where it is used")
            # Its value is the text without the final newline, like a header value.
            add_define(case, rest[0], materialise(content, mods | {"noeol"}, None), where)
        else:
            raise CaseError(f"{where}: unknown section kind {kind!r}")
    return case


def add_define(case, name, value, where):
    from expand import BUILTIN_NAMES  # the placeholders that a define may not take over
    if not DEFINE_NAME.fullmatch(name):
        raise CaseError(f"{where}: define {name!r}: a name is lowercase letters and digits")
    if name in BUILTIN_NAMES:
        raise CaseError(f"{where}: define {name!r}: the runner's own placeholder")
    if name in case.defines:
        raise CaseError(f"{where}: define {name!r}: defined twice")
    case.defines[name] = value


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


def is_slow(path):
    """Whether the case says `slow: yes` (a case file that cannot be read counts as fast:
    its error is reported when it runs)."""
    try:
        return parse_case(path).value("slow", "no") == "yes"
    except (CaseError, ValueError, UnicodeDecodeError, OSError):
        return False

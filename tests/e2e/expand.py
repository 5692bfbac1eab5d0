"""Placeholders: the {name} and {name:ARG} words of a case, and route bodies (and page
families' header values) made while they are sent ({fill:NAME}, {n}, {next})."""

import base64
import hashlib
import re

from casefile import CaseError, decode_escapes

PLACEHOLDER = re.compile(rb"\{([a-z][a-z0-9]*)(?::([A-Za-z0-9_.-]+))?\}")
# Placeholders of a route body that stand for bytes made while the body is sent.
ROUTE_PLACEHOLDER = re.compile(rb"\{(?:fill:([A-Za-z0-9_.-]+)|(n|next))\}")
# The page number's placeholders, which a page family's header values may hold too.
COUNTER_PLACEHOLDER = re.compile(rb"\{(n|next)\}")
# Every name the runner gives a value itself; a case's define may take none of them.
BUILTIN_NAMES = {"prog", "base", "host", "port", "hostport", "closedport", "silentport",
                 "blackholeport", "proxy", "proxyport", "byte", "pk", "pk16", "eat", "dir",
                 "ca", "cadir", "hashedcadir", "otherca", "defaultlog", "keyhost", "help",
                 "sig", "sha256", "b64", "fill", "n", "next"}
MAX_DEFINE_DEPTH = 16


def help_listing(argv0, default_log):
    return (f"Usage of {argv0}:\n"
            "  -log string\n"
            f"    \tTransparency log base URL (default \"{default_log}\")\n"
            "  -pubkey string\n"
            "    \tHub Ed25519 public key (hex, 32 bytes)\n"
            "  -pubkey-id string\n"
            "    \tPublic key id (16-char fingerprint, fetched from /transparency/keys)\n"
            "  -v\tPrint intermediate state\n").encode()


class Expander:
    """Expands placeholders. values: name -> bytes; lazy: name -> function giving bytes on
    first use; defines: the case's own names -> unexpanded bytes; blobs: name -> bytes, for
    {sig:NAME}, {sha256:NAME} and {b64:NAME}; sign(bytes) -> Base64 text."""

    def __init__(self, values, lazy, defines, blobs, sign, default_log):
        self.values, self.lazy, self.defines = values, lazy, defines
        self.blobs, self.sign, self.default_log = blobs, sign, default_log
        self.argv0 = b""

    def expand(self, data, escape=False, _depth=0):
        def one(m):
            name = m.group(1).decode()
            arg = m.group(2).decode() if m.group(2) else None
            if arg is None and name in self.lazy:
                self.values[name] = self.lazy.pop(name)()
            if arg is None and name in self.values:
                out = self.values[name]
            elif arg is None and name in self.defines:
                if _depth >= MAX_DEFINE_DEPTH:
                    raise CaseError(f"define {name}: defines nested too deep (a loop?)")
                out = self.expand(self.defines[name], False, _depth + 1)
            elif arg is None and name == "help":
                out = help_listing(self.argv0.decode("utf-8", "surrogateescape"),
                                   self.default_log)
            elif name == "byte" and arg is not None and re.fullmatch(r"[0-9a-fA-F]{2}", arg):
                out = bytes([int(arg, 16)])
            elif name in ("sig", "sha256", "b64") and arg is not None:
                if arg not in self.blobs:
                    raise CaseError(f"{{{name}:{arg}}}: no such blob")
                blob = self.blobs[arg]
                out = (self.sign(blob) if name == "sig" else
                       hashlib.sha256(blob).hexdigest() if name == "sha256" else
                       base64.b64encode(blob).decode()).encode()
            else:
                raise CaseError(f"unknown placeholder {m.group(0)!r}")
            return re.escape(out) if escape else out
        return PLACEHOLDER.sub(one, data)

    def plain(self, data):
        return self.expand(data)

    def regex(self, data):
        """For a regular expression: every placeholder stands for its literal value."""
        return self.expand(data, escape=True)

    def text(self, value):
        return self.expand(value.encode()).decode("utf-8", "surrogateescape")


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


def header_value(value, route, expand):
    """A route header's value as text; in a page family, a Template when it holds {n} or
    {next} (a redirect to the next page: `location: /r/{next}`)."""
    data = value.encode("utf-8", "surrogateescape")
    counters = list(COUNTER_PLACEHOLDER.finditer(data))
    if not counters:
        return expand(data).decode("utf-8", "surrogateescape")
    if route.pages is None:
        raise CaseError(f"{counters[0].group(0).decode()} in a route without 'pages:'")
    parts, pos = [], 0
    for m in counters:
        parts.append(expand(data[pos:m.start()]))
        parts.append(Counter(0 if m.group(1) == b"n" else 1))
        pos = m.end()
    parts.append(expand(data[pos:]))
    return Template(parts)


def family_pattern(target, expand):
    """A page family's target as a regular expression whose one group is {n}; also
    the target as shown, with {n} kept."""
    pieces = [expand(p.encode()).decode("utf-8", "surrogateescape") for p in target.split("{n}")]
    return re.compile("(-?[0-9]+)".join(re.escape(p) for p in pieces)), "{n}".join(pieces)

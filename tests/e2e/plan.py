"""A case made concrete: the program's argv and environment, the files of its working
directory, the service's answers and every expectation, placeholders expanded. Nothing
here starts a peer or the program, so a case can be planned without running it."""

import gzip
import os
import re
import shlex

from casefile import CaseError, materialise
from evidence import parse_eat_mode
from expand import ROUTE_PLACEHOLDER, body_template, family_pattern, header_value

TLS_MODES = {"no", "yes", "self-signed", "wrong-host"}
SERVER_KINDS = {"scripted", "nginx"}
PROXY_KINDS = {"scripted", "tinyproxy", "tinyproxy-refusing"}
TLS_FILE_PLACEHOLDERS = ("{ca}", "{cadir}", "{hashedcadir}", "{otherca}")
PASSED_ENVIRONMENT = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


class Peers:
    """What a case asks of its peers, checked: tls mode, server kind, proxy kind."""

    def __init__(self, case):
        self.tls = case.value("tls", "no")
        if self.tls not in TLS_MODES:
            raise CaseError(f"tls: {self.tls!r} is not one of {sorted(TLS_MODES)}")
        self.server = case.value("server", "scripted")
        if self.server not in SERVER_KINDS:
            raise CaseError(f"server: {self.server!r} is not scripted or nginx")
        self.proxy = case.value("proxy")
        if self.proxy is not None and self.proxy not in PROXY_KINDS:
            raise CaseError(f"proxy: {self.proxy!r} is not one of {sorted(PROXY_KINDS)}")
        if self.server == "nginx" and self.tls not in ("no", "yes"):
            raise CaseError("server: nginx takes tls: yes or no")
        self.needs_tls_files = self.tls != "no" or needs_tls_files(case)


def needs_tls_files(case):
    """Whether the case names a file of the TLS test material."""
    texts = [v for _, v in case.header]
    texts += [s.content.decode("utf-8", "replace")
              for s in (case.stdout, case.stderr) if s is not None]
    texts += [v.decode("utf-8", "replace") for v in case.defines.values()]
    return any(p in t for t in texts for p in TLS_FILE_PLACEHOLDERS)


class PlannedRoute:
    """One route as the service answers it: body is bytes, or a Template made while it
    is sent; headers are (name, text or Template); regex is set for a page family."""

    def __init__(self, route, key, headers, body, regex=None):
        self.route, self.key, self.headers, self.body, self.regex = route, key, headers, body, regex


class Plan:
    def __init__(self):
        self.argv = []             # bytes, argv[0] first
        self.env = {}              # name -> text
        self.eat_mode = "missing"  # see evidence.EAT_MODES
        self.eat_arg = ""          # the size of a sparse file
        self.eat_fill = None       # 'COUNT TEXT' for "{fill}" in the evidence
        self.eat_bytes = None
        self.address_space_mib = None  # run under this address-space limit
        self.timeout = None        # seconds the program may run, when not the runner's default
        self.routes = []           # PlannedRoute
        self.status = None
        self.streams = {}          # "stdout"/"stderr" -> ("exact", bytes) or ("regex", bytes)
        self.never_printed = []    # bytes
        self.max_rss_mib = None
        # Requests: each check with its placeholders expanded (regexes as regex text).
        self.allow_unscripted = False
        self.requests = None       # None, "none" or a count
        self.request_targets = []  # texts
        self.request_headers = []  # (name, regex text)
        self.no_request_headers = []
        self.request_header_names = None  # set of lower-case names
        self.route_headers = []    # (route key, [(name, regex text)], [names])
        self.request_protocol = None
        self.response_encoding = None
        self.connections = None
        self.proxy_requests = None  # None (unchecked), [] for none, or texts
        self.slow = False


def make_plan(case, peers, expander, tools, path_env):
    """The plan of a case. expander holds the values of this run (ports, directory);
    tools gzips large bodies; path_env is the PATH the program gets."""
    plan = Plan()
    expand, text = expander.plain, expander.text
    expander.argv0 = expand(case.value("argv0", "{prog}").encode())
    plan.argv.append(expander.argv0)
    # Blobs first (they may not refer to each other), then the evidence.
    for name, section in case.blobs.items():
        expander.blobs[name] = materialise(section.content, section.mods,
                                           expand if "subst" in section.mods else None)
    plan.eat_mode, plan.eat_arg = parse_eat_mode(case.value("eat", "file" if case.eat else "missing"))
    plan.eat_fill = case.value("eat-fill")
    if plan.eat_fill is not None and plan.eat_mode != "file":
        raise CaseError("eat-fill: only for eat: file")
    if case.eat is not None:
        plan.eat_bytes = materialise(case.eat.content, case.eat.mods,
                                     expand if "subst" in case.eat.mods else None)
        expander.blobs["eat"] = plan.eat_bytes
    if plan.eat_mode == "file" and case.eat is None:
        raise CaseError("eat: file, but no '--- eat' section")

    plan.argv += [expand(a.encode()) for a in shlex.split(case.value("args", ""))]

    for route in case.routes:
        headers = [(n, header_value(v, route, expand)) for n, v in route.headers]
        regex = None
        if route.pages is not None:
            regex, shown = family_pattern(route.target, expand)
            route.key = (route.method, shown)
        else:
            route.key = (route.method, text(route.target))
        if peers.server == "nginx":
            if (route.method != "GET" or route.status != 200 or route.headers or
                    route.gzip or route.delay or route.stall or route.raw or route.fills or
                    route.pages or route.close_after is not None or
                    route.reset_after is not None or route.size is not None):
                raise CaseError(f"route {route.key[1]}: nginx serves status 200 and a body only")
            body = materialise(route.body, route.body_mods, expand)
        elif route.fills or route.pages is not None or ROUTE_PLACEHOLDER.search(route.body):
            body = body_template(route, expand)
        else:
            body = materialise(route.body, route.body_mods, expand)
            if route.gzip:
                body = (tools.gzip_of_repeated(body, route.size)
                        if route.size is not None else gzip.compress(body, mtime=0))
        plan.routes.append(PlannedRoute(route, route.key, headers, body, regex))

    plan.env = {"PATH": path_env}
    for name in PASSED_ENVIRONMENT:
        if name in os.environ:
            plan.env[name] = os.environ[name]
    for item in case.values("env"):
        name, sep, value = item.partition("=")
        if not sep:
            raise CaseError(f"env: {item!r} is not NAME=VALUE")
        plan.env[name] = text(value)

    plan.status = int(case.value("status"))
    for stream in ("stdout", "stderr"):
        pattern = case.value(f"{stream}-re")
        section = getattr(case, stream)
        if pattern is not None:
            if section is not None:
                raise CaseError(f"both {stream}-re and a {stream} section")
            plan.streams[stream] = ("regex", expander.regex(pattern.encode()))
        else:
            plan.streams[stream] = ("exact", b"" if section is None else materialise(
                section.content, section.mods, expand))
    for secret in case.values("never-printed"):
        word = expand(secret.encode())
        if not word:
            raise CaseError("never-printed: empty text")
        plan.never_printed.append(word)
    limit = case.value("max-rss-mib")
    plan.max_rss_mib = float(limit) if limit is not None else None
    address_space = case.value("address-space-mib")
    plan.address_space_mib = int(address_space) if address_space is not None else None
    timeout = case.value("timeout")
    plan.timeout = int(timeout) if timeout is not None else None
    plan.slow = case.value("slow", "no") == "yes"
    plan_requests(case, peers, expander, plan)
    return plan


def plan_requests(case, peers, expander, plan):
    text = expander.text

    def header_regex(pattern):
        return expander.regex(pattern.strip().encode()).decode()

    plan.allow_unscripted = case.value("allow-unscripted", "no") == "yes"
    requests = case.value("requests")
    wanted = [text(v) for v in case.values("request")]
    if requests is not None:
        if requests != "none" and not requests.isdigit():
            raise CaseError("requests: 'none' or a count; list paths with request:")
        if wanted:
            raise CaseError("both 'requests:' and request: lines")
        plan.requests = requests if requests == "none" else int(requests)
    plan.request_targets = wanted
    for item in case.values("request-header"):
        name, _, pattern = item.partition(":")
        plan.request_headers.append((name.strip(), header_regex(pattern)))
    plan.no_request_headers = list(case.values("no-request-header"))
    names = case.value("request-header-names")
    if names is not None:
        if peers.server == "nginx":
            raise CaseError("request-header-names: nginx logs only some headers")
        plan.request_header_names = {n.strip().lower() for n in names.split(",") if n.strip()}
    for route in case.routes:
        plan.route_headers.append((route.key,
                                   [(n, header_regex(p)) for n, p in route.want_headers],
                                   list(route.want_no_headers)))
    plan.request_protocol = case.value("request-protocol")
    plan.response_encoding = case.value("response-encoding")
    if plan.response_encoding is not None and peers.server != "nginx":
        raise CaseError("response-encoding: only for server: nginx")
    connections = case.value("connections")
    plan.connections = int(connections) if connections is not None else None

    wanted = [text(v) for v in case.values("proxy-request")]
    none = case.value("proxy-requests")
    if peers.proxy is None:
        if wanted or none is not None:
            raise CaseError("proxy-request(s) without a proxy: line")
        return
    if none is not None:
        if none != "none" or wanted:
            raise CaseError("proxy-requests: only 'none', and without proxy-request lines")
        plan.proxy_requests = []
    elif wanted:
        plan.proxy_requests = wanted


def describe(plan):
    """Every expectation and input of a plan as plain data, routes in a fixed order: two
    cases with equal descriptions run and check the same."""
    def body(b):
        if isinstance(b, bytes):
            return b
        return [p if isinstance(p, bytes) else (type(p).__name__, vars(p)) for p in b.parts]

    def route(p):
        r = p.route
        headers = [(n, v if isinstance(v, str) else body(v)) for n, v in p.headers]
        return {"key": p.key, "status": r.status, "headers": headers, "gzip": r.gzip,
                "delay": r.delay, "stall": r.stall, "close_after": r.close_after,
                "size": r.size, "reset_after": r.reset_after, "raw": r.raw,
                "pages": r.pages, "regex": p.regex.pattern if p.regex else None,
                "body": body(p.body)}

    out = {k: v for k, v in vars(plan).items() if k not in ("routes", "route_headers")}
    exact = sorted((route(p) for p in plan.routes if p.regex is None), key=lambda d: d["key"])
    families = [route(p) for p in plan.routes if p.regex is not None]  # order matters
    out["routes"] = exact + families
    out["route_headers"] = sorted((k, h, n) for k, h, n in plan.route_headers if h or n)
    return out

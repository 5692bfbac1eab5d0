"""Comparing what happened with a case's plan: one failure text for each check missed."""

import re


class Failures(list):
    shown = None

    def mismatch(self, what, expected, got):
        extra = ""
        if isinstance(expected, bytes) and isinstance(got, bytes):
            k = next((j for j in range(min(len(expected), len(got)))
                      if expected[j] != got[j]), min(len(expected), len(got)))
            extra = f" (first difference at byte {k})"
        self.append(f"{what}: expected {expected!r}, got {got!r}{extra}")


def check_run(plan, done, failures, memory_limits):
    """The program's status, streams and memory."""
    if plan.max_rss_mib is not None and memory_limits and done.peak_mib > plan.max_rss_mib:
        failures.append(f"peak resident memory {done.peak_mib:.1f} MiB, "
                        f"above {plan.max_rss_mib:g} MiB")
    if done.returncode != plan.status:
        failures.mismatch("exit status", plan.status, done.returncode)
    for stream, got in (("stdout", done.stdout), ("stderr", done.stderr)):
        how, want = plan.streams[stream]
        if how == "regex":
            regex = re.compile(want)
            if not regex.fullmatch(got):
                failures.append(f"{stream}: expected a match of {regex.pattern!r}, got {got!r}")
        elif got != want:
            failures.mismatch(stream, want, got)
    for word in plan.never_printed:
        for stream, got in (("stdout", done.stdout), ("stderr", done.stderr)):
            if word in got:
                failures.append(f"{stream} shows {word!r}: {got!r}")


def check_requests(plan, recorded, failures):
    """The requests that the log service saw."""
    if not plan.allow_unscripted:
        for r in recorded:
            if not r.scripted:
                failures.append(f"unscripted request: {r.method} {r.target!r}")
    if plan.requests == "none":
        if recorded:
            failures.mismatch("requests", [], [r.target for r in recorded])
    elif plan.requests is not None:
        if len(recorded) != plan.requests:
            failures.mismatch("number of requests", plan.requests, len(recorded))
    elif plan.request_targets:
        got = [r.target for r in recorded]
        if got != plan.request_targets:
            failures.mismatch("requests", plan.request_targets, got)

    def header_check(r, name, pattern):
        regex = re.compile(pattern)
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

    for name, pattern in plan.request_headers:
        for r in recorded:
            header_check(r, name, pattern)
        if not recorded:
            failures.append(f"request-header {name}: no request was made")
    for name in plan.no_request_headers:
        for r in recorded:
            no_header_check(r, name)
    if plan.request_header_names is not None:
        want = plan.request_header_names
        for r in recorded:
            if r.headers.names() != want:
                failures.append(f"request {r.target!r}: header names "
                                f"{sorted(r.headers.names())}, expected {sorted(want)}")
        if not recorded:
            failures.append("request-header-names: no request was made")
    for key, want_headers, want_no_headers in plan.route_headers:
        hits = [r for r in recorded if r.route == key]
        if (want_headers or want_no_headers) and not hits:
            failures.append(f"route {key[1]!r}: no request came for it")
        for r in hits:
            for name, pattern in want_headers:
                header_check(r, name, pattern)
            for name in want_no_headers:
                no_header_check(r, name)

    if plan.request_protocol is not None:
        for r in recorded:
            if r.protocol != plan.request_protocol:
                failures.append(f"request {r.target!r}: protocol {r.protocol!r}, "
                                f"expected {plan.request_protocol!r}")
        if not recorded:
            failures.append("request-protocol: no request was made")
    if plan.response_encoding is not None:
        for r in recorded:
            if r.encoding != plan.response_encoding:
                failures.append(f"request {r.target!r}: answered with Content-Encoding "
                                f"{r.encoding!r}, expected {plan.response_encoding!r}")
    if plan.connections is not None:
        got = len({r.connection for r in recorded})
        if got != plan.connections:
            failures.mismatch("connections", plan.connections, got)


def check_proxy(plan, seen, failures):
    """The request lines that the case's proxy saw."""
    if plan.proxy_requests is None:
        return
    if not plan.proxy_requests:
        if seen:
            failures.mismatch("proxy requests", [], seen)
    elif seen != plan.proxy_requests:
        failures.mismatch("proxy requests", plan.proxy_requests, seen)

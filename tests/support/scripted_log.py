"""A scripted log service in the test's own process, for the batch and mirror tests.

It speaks HTTP through the sample log service's handler and server (sample/logservice.py,
the one users run), so the two endpoints, their queries and their answers are written
once; what this adds is a log held in memory that a test changes between runs:

    log = Log(); log.add(subject_ref=..., ...); server = serve(log)  # on 127.0.0.1
    log.failing[cursor] = (status, body)   # that page answers so instead (a third item: headers)
    log.hooks[cursor] = fn                 # called before that page is answered
    log.rewinds[cursor] = last_id          # that page's last_id, instead of its own
    log.requests                           # request target -> count; log.reset()

Pages hold PER_PAGE entries whatever limit a request asks for; a subclass serves other
pages by overriding page(after). Bodies are never compressed.
"""

import collections
import json
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sample"))
import logservice  # noqa: E402

PER_PAGE = 3


class Log:
    """The scripted log: after=N answers with the PER_PAGE entries whose id is above N,
    or with a failure set for that cursor."""

    def __init__(self):
        self.entries = []
        self.key_ids = []
        self.failing = {}  # cursor -> (status, body[, {header: value}])
        self.hooks = {}    # cursor -> called before that page is answered
        self.rewinds = {}  # cursor -> the last_id that page answers instead of its own
        self.requests = collections.Counter()
        self.lock = threading.Lock()

    def add(self, **fields):
        # Each entry chained to the one before it, as a mirror checks.
        entry = {"id": len(self.entries) + 1, "kind": "eat", "tenant_id": "t",
                 "prev_entry_hash": "%064x" % len(self.entries),
                 "this_entry_hash": "%064x" % (len(self.entries) + 1), "created_at": "2024-05-01T12:00:00+02:00"}
        entry.update(fields)
        self.entries.append({k: v for k, v in entry.items() if v is not None})
        return entry["id"]

    def filler(self, n):
        for _ in range(n):
            self.add(subject_ref=f"filler-{len(self.entries)}", payload_hash="0" * 64, signature="AAAA",
                     public_key_id="hub-a")

    def page(self, after):
        rest = [e for e in self.entries if e["id"] > after][:PER_PAGE]
        return {"entries": rest, "last_id": self.rewinds.get(after, rest[-1]["id"] if rest else after)}

    def reset(self):
        self.requests.clear()

    # What the sample service's handler asks its store for: each body's bytes.
    def page_body(self, after, limit):
        return json.dumps(self.page(after)).encode()

    def keys(self):
        return json.dumps({"keys": [{"public_key_id": k} for k in self.key_ids]}).encode()


class Handler(logservice.Handler):
    # Headers and body go out in separate writes; with Nagle's algorithm the body would
    # wait for the client's delayed acknowledgement, some 40 ms a request.
    disable_nagle_algorithm = True

    def do_GET(self):
        log = self.server.store
        with log.lock:
            log.requests[self.path] += 1
        url = urllib.parse.urlsplit(self.path)
        if url.path == logservice.API_LOG:
            after = int(urllib.parse.parse_qs(url.query)["after"][0])
            # Looked up once each: a test may take them away while a request is answered.
            hook = log.hooks.get(after)
            if hook:
                hook()
            failing = log.failing.get(after)
            if failing:
                status, body, *headers = failing
                return self.reply(status, body, more_headers=headers[0].items() if headers else ())
        super().do_GET()


class Server(logservice.Server):
    # Room for a sync's fetchers and shard workers connecting at once: a full
    # backlog drops a connection's SYN, which is sent again only a second later.
    request_queue_size = 64

    def __init__(self, log):
        super().__init__(0, log, None, False, False)
        self.RequestHandlerClass = Handler

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):  # a program ended mid-answer, as a signal does
            super(logservice.Server, self).handle_error(request, client_address)


def serve(log):
    """Serves log on a free port of 127.0.0.1 from a thread of its own, until shutdown()."""
    server = Server(log)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

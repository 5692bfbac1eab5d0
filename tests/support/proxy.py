#!/usr/bin/env python3
"""A scripted HTTP proxy for tests: every host name it is asked for is 127.0.0.1.

A program that never sends loopback requests through a proxy can be tested against a
loopback server by naming it with a made-up host (for instance log.e2e.test): the proxy
maps every host to 127.0.0.1 and keeps the port. It never connects anywhere else, so no
test traffic leaves the machine and no resolver is asked.

    Proxy().start() -> port;  .seen() -> [(request line without version, headers)];  .stop()

It serves, on 127.0.0.1 only:
  - absolute-form requests ("GET http://host:port/path HTTP/1.1"): sent on to
    127.0.0.1:port in origin form, headers kept except the Proxy-* ones, the answer
    relayed back; the client's connection stays open for further requests;
  - CONNECT host:port: answered 200, then bytes are relayed both ways until one side
    closes (a TLS session passes through untouched).
Anything else gets 400. Standalone: `python3 tests/support/proxy.py [--port N]` serves until
interrupted and prints each request line.
"""

import argparse
import socket
import socketserver
import sys
import threading
import urllib.parse

HEAD_LIMIT = 65536


def read_head(stream):
    """The bytes of one message head up to and including the empty line; b"" at EOF."""
    lines = []
    size = 0
    while True:
        line = stream.readline(HEAD_LIMIT)
        if not line:
            return b""
        lines.append(line)
        size += len(line)
        if line in (b"\r\n", b"\n") or size > HEAD_LIMIT:
            return b"".join(lines)


def parse_headers(head):
    """[(name, value)] of a head whose first line is already removed."""
    out = []
    for line in head.split(b"\r\n"):
        if not line:
            continue
        name, _, value = line.partition(b":")
        out.append((name.decode("latin-1").strip(), value.decode("latin-1").strip()))
    return out


def relay(a, b):
    """Copies bytes from a to b until a closes, then half-closes b."""
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        upstream = None
        try:
            while True:
                head = read_head(self.rfile)
                if not head:
                    return
                first, _, rest = head.partition(b"\r\n")
                words = first.decode("latin-1").split()
                if len(words) != 3:
                    self.refuse(b"400 Bad Request")
                    return
                method, target, version = words
                headers = parse_headers(rest)
                self.server.record(f"{method} {target}", headers)
                if method == "CONNECT":
                    self.tunnel(target)
                    return
                upstream = self.forward(method, target, version, headers, upstream)
                if upstream is None:
                    return
        except OSError:
            pass
        finally:
            if upstream is not None:
                upstream.close()

    def refuse(self, status):
        body = b"refused by the test proxy\n"
        self.wfile.write(b"HTTP/1.1 " + status + b"\r\nContent-Length: " +
                         str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)

    def tunnel(self, target):
        host, _, port = target.rpartition(":")
        if not host or not port.isdigit():
            self.refuse(b"400 Bad Request")
            return
        try:
            up = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except OSError:
            self.refuse(b"502 Bad Gateway")
            return
        up.settimeout(None)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        back = threading.Thread(target=relay, args=(up, self.connection), daemon=True)
        back.start()
        relay(self.connection, up)
        back.join()
        up.close()

    def forward(self, method, target, version, headers, upstream):
        """Sends one request on and relays its answer; the upstream socket to keep, or None."""
        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            self.refuse(b"400 Bad Request")
            return None
        port = url.port or 80
        if upstream is not None and upstream.getpeername()[1] != port:
            upstream.close()
            upstream = None
        if upstream is None:
            try:
                upstream = socket.create_connection(("127.0.0.1", port), timeout=60)
            except OSError:
                self.refuse(b"502 Bad Gateway")
                return None
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        out = [f"{method} {path} {version}\r\n".encode("latin-1")]
        for name, value in headers:
            if name.lower().startswith("proxy-"):
                continue
            out.append(f"{name}: {value}\r\n".encode("latin-1"))
        out.append(b"\r\n")
        upstream.sendall(b"".join(out))

        reader = upstream.makefile("rb")
        head = read_head(reader)
        if not head:
            self.connection.close()
            return None
        self.wfile.write(head)
        status_line, _, rest = head.partition(b"\r\n")
        status = int(status_line.split()[1])
        answer_headers = {n.lower(): v for n, v in parse_headers(rest)}
        if method == "HEAD" or 100 <= status < 200 or status in (204, 304):
            length = 0
        elif "content-length" in answer_headers:
            length = int(answer_headers["content-length"])
        else:
            length = None  # until the server closes
        while length is None or length > 0:
            data = reader.read1(65536 if length is None else min(65536, length))
            if not data:
                # The server closed early: so does the proxy, as a real one would.
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                upstream.close()
                return None
            self.wfile.write(data)
            self.wfile.flush()
            if length is not None:
                length -= len(data)
        self.wfile.flush()
        connection = answer_headers.get("connection", "").lower()
        if length is None or connection == "close" or (
                status_line.startswith(b"HTTP/1.0") and connection != "keep-alive"):
            self.connection.shutdown(socket.SHUT_RDWR)
            upstream.close()
            return None
        return upstream


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, port=0, echo=False):
        self.lock = threading.Lock()
        self.requests = []
        self.echo = echo
        self.thread = None
        super().__init__(("127.0.0.1", port), Handler)

    def record(self, line, headers):
        with self.lock:
            self.requests.append((line, headers))
        if self.echo:
            print(line, flush=True)

    def seen(self):
        with self.lock:
            return list(self.requests)

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()

    def handle_error(self, request, client_address):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any)")
    args = parser.parse_args(argv)
    proxy = Proxy(args.port, echo=True)
    print(f"proxy on http://127.0.0.1:{proxy.server_address[1]}", flush=True)
    try:
        proxy.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The log services of the cases: the scripted server (answers as the case scripts them,
hostile ones included), nginx (static files, real TLS with HTTP/2 and gzip), and the
listeners that never answer. Each records the requests it saw."""

import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

from casefile import CaseError
from expand import Template, repeated_chunks
from loopback import free_fixed_port, stop_process, wait_listening

RESET_PAUSE = 0.2  # seconds between the last body byte and the reset: the client has read them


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
            if isinstance(value, Template):  # a page family's, with {n} or {next}
                value = b"".join(value.pieces(n)).decode("utf-8", "surrogateescape")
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

#!/usr/bin/python3
"""Scripted HTTP and HTTPS server for the tests of the HTTP clients.

Usage: http_test_server.py CERT_CHAIN KEY

Listens with TLS on 127.0.0.1:P and 127.0.0.2:P (the same port P), and without
TLS on 127.0.0.1:Q, then prints "READY P Q" on standard output. Every GET (and
POST, whose body length is recorded) is answered from its query string:

  status=N        status code (200)
  type=T          Content-Type value, sent as raw bytes (none when absent)
  size=N          body length in bytes (16); the body is N times "x"
  nolen=1         no Content-Length: the body ends when the connection closes
  location=URL    Location header

A fixed answer may be set for a path instead (see "route" below); it takes
precedence over the query string. The request target is looked up as written
first (with its query), then by its path alone, then as "*" (every other path).

Commands on standard input, one per line, each answered by one JSON line:
  stats   {"counts": {path: n}, "headers": {path: {name: value}},
           "written": {path: bytes}, "local": {path: address the request came to},
           "bodies": {path: bytes received}, "posted": {path: body as Latin-1 text},
           "requests": {"METHOD path": n} (every request line that parses, whatever
           its method, answered or not), "connections": {"address:port": n} (every
           connection accepted, also those that send nothing or no HTTP)}
  reset   {} after clearing the counters (routes stay)
  clear   {} after removing every route
  route JSON   sets the answer of one path: {"path": P, "status": N (200),
           "type": T, "body": text (UTF-8) or "body_b64": bytes, "size": N (a body
           of N times "x"), "headers": [[name, value], ...], "stall": true (read the
           request, answer nothing, keep the connection open), "endless": true
           (a body of "x" without Content-Length and without end, written until
           the client hangs up; "written" then holds what went out and "ended"
           the path), "once": true (the route answers one request, then the next
           lookup applies)}; answers {}
End of input stops the server.
"""
import base64
import json
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote_to_bytes, urlsplit

lock = threading.Lock()
state = {"counts": {}, "headers": {}, "written": {}, "local": {}, "bodies": {}, "posted": {}, "requests": {},
         "connections": {}, "ended": {}}
routes = {}


def query_params(path):
    out = {}
    for part in urlsplit(path).query.split("&"):
        if not part:
            continue
        key, _, value = part.partition("=")
        out[key] = unquote_to_bytes(value.replace("+", " "))
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def parse_request(self):
        ok = super().parse_request()
        if ok:
            key = "%s %s" % (self.command, self.path)
            with lock:
                state["requests"][key] = state["requests"].get(key, 0) + 1
        return ok

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        with lock:
            state["bodies"][self.path] = len(body)
            state["posted"][self.path] = body.decode("latin-1")
        self.do_GET()

    def do_GET(self):
        with lock:
            state["counts"][self.path] = state["counts"].get(self.path, 0) + 1
            state["headers"][self.path] = {k.lower(): v for k, v in self.headers.items()}
            state["local"][self.path] = self.request.getsockname()[0]
        with lock:
            key = next((k for k in (self.path, urlsplit(self.path).path, "*") if k in routes), None)
            route = routes.get(key) if key is not None else None
            if route is not None and route.get("once"):
                del routes[key]
        if route is not None:
            self.answer_route(route)
            return
        q = query_params(self.path)
        status = int(q.get("status", b"200"))
        size = int(q.get("size", b"16"))
        self.wfile.write(b"HTTP/1.0 %d Test\r\n" % status)
        if "type" in q:
            self.wfile.write(b"Content-Type: " + q["type"] + b"\r\n")
        if "location" in q:
            self.wfile.write(b"Location: " + q["location"] + b"\r\n")
        if q.get("nolen") != b"1":
            self.wfile.write(b"Content-Length: %d\r\n" % size)
        self.wfile.write(b"Connection: close\r\n\r\n")
        written = 0
        chunk = b"x" * 65536
        try:
            while written < size:
                n = min(len(chunk), size - written)
                self.wfile.write(chunk[:n])
                written += n
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass
        with lock:
            state["written"][self.path] = written


    def answer_route(self, route):
        if route.get("stall"):
            stalled.wait()
            return
        if route.get("endless"):
            self.answer_endless(route)
            return
        if "body_b64" in route:
            body = base64.b64decode(route["body_b64"])
        elif "size" in route:
            body = b"x" * int(route["size"])
        else:
            body = route.get("body", "").encode("utf-8")
        head = b"HTTP/1.0 %d Test\r\n" % int(route.get("status", 200))
        if "type" in route:
            head += b"Content-Type: " + route["type"].encode("latin-1") + b"\r\n"
        for name, value in route.get("headers", []):
            head += name.encode("latin-1") + b": " + value.encode("latin-1") + b"\r\n"
        head += b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        written = 0
        try:
            self.wfile.write(head)
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i:i + 65536])
                written += len(body[i:i + 65536])
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass
        with lock:
            state["written"][self.path] = written

    def answer_endless(self, route):
        head = b"HTTP/1.0 %d Test\r\n" % int(route.get("status", 200))
        if "type" in route:
            head += b"Content-Type: " + route["type"].encode("latin-1") + b"\r\n"
        head += b"Connection: close\r\n\r\n"
        written = 0
        chunk = b"x" * 65536
        try:
            self.wfile.write(head)
            while True:
                self.wfile.write(chunk)
                written += len(chunk)
        except (OSError, ssl.SSLError):
            pass
        with lock:
            state["written"][self.path] = written
            state["ended"][self.path] = True


# Never set: a stalled request waits until the server process ends.
stalled = threading.Event()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        pass  # clients that refuse the certificate or hang up are part of the tests

    def verify_request(self, request, client_address):
        key = "%s:%d" % self.server_address[:2]
        with lock:
            state["connections"][key] = state["connections"].get(key, 0) + 1
        return True


def tls_server(address, context):
    server = Server(address, Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    servers = None
    for _ in range(50):
        first = tls_server(("127.0.0.1", 0), context)
        port = first.server_address[1]
        try:
            second = tls_server(("127.0.0.2", port), context)
        except OSError:
            first.server_close()
            continue
        servers = [first, second]
        break
    if servers is None:
        print("ERROR no common port on 127.0.0.1 and 127.0.0.2", flush=True)
        return 1
    plain = Server(("127.0.0.1", 0), Handler)
    servers.append(plain)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("READY %d %d" % (port, plain.server_address[1]), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        with lock:
            if cmd == "stats":
                answer = json.dumps(state)
            elif cmd.startswith("route "):
                spec = json.loads(cmd[6:])
                routes[spec["path"]] = spec
                answer = "{}"
            elif cmd == "clear":
                routes.clear()
                answer = "{}"
            elif cmd == "reset":
                for v in state.values():
                    v.clear()
                answer = "{}"
            else:
                answer = json.dumps({"error": cmd})
        print(answer, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A small HTTPS server for the upload tests.

Each path answers as its route says ({"status": N, "location": "...", "hang": true});
every request is appended to the log as one JSON line before it is answered. The port
(chosen by the system) is printed on the first line of standard output.
"""
import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--routes", required=True)
parser.add_argument("--log", required=True)
args = parser.parse_args()
routes = json.loads(args.routes)
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with log_lock, open(args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        route = routes.get(self.path, {"status": 404})
        if route.get("hang"):
            time.sleep(3600)
            return
        self.send_response(route["status"])
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = answer


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()

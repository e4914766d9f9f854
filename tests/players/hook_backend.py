#!/usr/bin/env python3
"""hook_backend.py PORT LOG [SECRET]: a web backend for serve's hooks on
127.0.0.1:PORT, as a service's own would be: each POST is checked (JSON,
and with SECRET its X-Flvpack-Signature, HMAC-SHA256 of the body) and
written to LOG as one JSON line: path, the event, whether the signature
was good, the status answered.

What it answers depends on the path:
  /allow            200
  /refuse           403
  /slow             waits 5 s, then 200 (past serve's --hook-timeout)
  /token            200 when the event's query holds token=good, else 403;
                    "slow" in the query: waits 5 s first
  /flaky            500 to the first 3 requests, then 200 (notifications:
                    serve must retry, in order, and deliver each once)
  /silent           reads the request and never answers (the connection
                    held for 30 s, then closed): a backend that hangs
Every other request is answered or times out within 6 s."""
import hashlib
import hmac
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, log_path = int(sys.argv[1]), sys.argv[2]
secret = sys.argv[3].encode() if len(sys.argv) > 3 else None
lock = threading.Lock()
flaky = [0]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        signature = self.headers.get("X-Flvpack-Signature", "")
        good = None
        if secret is not None:
            expected = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
            good = hmac.compare_digest(signature, expected)
        try:
            event = json.loads(body)
        except ValueError:
            event = None
        path = self.path.split("?")[0]
        status = 200
        if path == "/refuse":
            status = 403
        elif path == "/slow":
            time.sleep(5)
        elif path == "/token":
            query = (event or {}).get("query", "")
            if "slow" in query:
                time.sleep(5)
            status = 200 if "token=good" in query else 403
        elif path == "/flaky":
            with lock:
                flaky[0] += 1
                status = 500 if flaky[0] <= 3 else 200
        if event is None or (secret is not None and not good):
            status = 400
        with lock, open(log_path, "a") as f:
            f.write(json.dumps({"path": path, "event": event, "signed": good,
                                "status": status, "at": time.time()}) + "\n")
        if path == "/silent":
            time.sleep(30)
            self.close_connection = True
            return
        try:
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
        except OSError:
            pass  # serve gave up waiting


ThreadingHTTPServer.daemon_threads = True
# A listen backlog for hundreds of requests at once (http.server's default,
# 5, drops connections, which then wait seconds for a SYN retransmission).
ThreadingHTTPServer.request_queue_size = 1024
ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()

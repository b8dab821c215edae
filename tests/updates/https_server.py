"""A small HTTPS server on 127.0.0.1 for the update-check tests.

Usage: https_server.py CERT KEY ROUTES_JSON LIFETIME_SECONDS

Prints its port on the first line of standard output, then serves until its
standard input closes or its lifetime ends, whichever comes first. ROUTES_JSON
maps a path to {"status": int, "body": text, "headers": {name: value}}, or to
{"hang": true} for a request that is never answered. A path "/chain/N" answers
a redirect to "/chain/N-1", and "/chain/0" answers like "/latest.json".
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time


def main():
    cert, key, routes_path, lifetime = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    with open(routes_path, encoding="utf-8") as f:
        routes = json.load(f)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = self.path
            if path.startswith("/chain/"):
                n = int(path[len("/chain/"):])
                if n > 0:
                    route = {"status": 302, "body": "", "headers": {"Location": "/chain/%d" % (n - 1)}}
                else:
                    route = routes["/latest.json"]
            else:
                route = routes.get(path, {"status": 404, "body": "not found"})
            if route.get("hang"):
                time.sleep(lifetime)
                return
            body = route.get("body", "").encode("utf-8")
            self.send_response(route["status"])
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            if route["status"] != 304:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if route["status"] != 304:
                self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def stop_when_stdin_closes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

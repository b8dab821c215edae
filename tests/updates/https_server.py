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
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import loopback_https  # noqa: E402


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

    loopback_https.serve(Handler, cert, key, lifetime)


if __name__ == "__main__":
    main()

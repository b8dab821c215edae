#!/usr/bin/python3
"""A local HTTPS server of model files for the download tests, journeys and
benchmark, with a certificate authority of its own.

Usage: model_server.py FILES_DIR CERT_DIR BEHAVIOUR_JSON LOG_FILE [LIFETIME_SECONDS]

Makes CERT_DIR/ca.pem (the authority a client trusts) and the server's key
and certificate with the openssl program unless they are there. Serves
GET /OWNER/NAME/resolve/REVISION/PATH from FILES_DIR/PATH, honouring
"Range: bytes=N-". Prints its port on the first line of standard output and
serves until standard input closes or its lifetime ends. Each request adds a
line "PATH RANGE" to LOG_FILE.

BEHAVIOUR_JSON is read again at every request; each member is optional:
  "cut":      {PATH: N}   the first whole request of PATH ends after N bytes
  "stall":    {PATH: N}   every request of PATH sends N bytes, then nothing
  "redirect": {PATH: URL} answers 302 to URL
  "rate":     bytes a second for every answer (a slow server)
  "ignore_range": true    answers 200 with the whole file to a range request
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import loopback_https  # noqa: E402

CHUNK = 256 * 1024


def make_certificates(d):
    if os.path.exists(os.path.join(d, "server.pem")):
        return
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for args in (["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Velna Test CA"],
                 ["req", "-new"] + ec + ["-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"],
                 ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", "server.pem", "-days", "2", "-extfile", "server.ext"]):
        subprocess.run(["openssl"] + args, cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    files, certs, behaviour_path, log_path = sys.argv[1:5]
    lifetime = float(sys.argv[5]) if len(sys.argv) > 5 else 600
    make_certificates(certs)
    cut_done = set()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            try:
                with open(behaviour_path) as f:
                    behaviour = json.load(f)
            except (OSError, ValueError):
                behaviour = {}
            marker = "/resolve/"
            at = self.path.find(marker)
            rel = self.path[at + len(marker):].split("/", 1)[1] if at >= 0 and "/" in self.path[at + len(marker):] else ""
            rng = self.headers.get("Range", "")
            with log_lock, open(log_path, "a") as log:
                log.write("%s %s\n" % (rel, rng))
            if rel in behaviour.get("redirect", {}):
                self.send_response(302)
                self.send_header("Location", behaviour["redirect"][rel])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            full = os.path.join(files, rel)
            if not rel or ".." in rel.split("/") or not os.path.isfile(full):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(full, "rb") as f:
                data = f.read()
            start = 0
            if rng.startswith("bytes=") and not behaviour.get("ignore_range"):
                start = int(rng[len("bytes="):].split("-")[0])
            if start >= len(data) and start > 0:
                self.send_response(416)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206 if start else 200)
            if start:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.send_header("Content-Length", str(len(data) - start))
            self.end_headers()
            body = memoryview(data)[start:]
            limit = len(body)
            if rel in behaviour.get("cut", {}) and not start and rel not in cut_done:
                cut_done.add(rel)
                limit = behaviour["cut"][rel]
            stall = behaviour.get("stall", {}).get(rel)
            if stall is not None:
                limit = min(limit, stall)
            rate = behaviour.get("rate")
            sent = 0
            began = time.monotonic()
            while sent < limit:
                n = min(CHUNK if not rate else max(1, min(CHUNK, rate // 10)), limit - sent)
                self.wfile.write(body[sent:sent + n])
                sent += n
                if rate:
                    ahead = sent / rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
            self.wfile.flush()
            if stall is not None:
                time.sleep(lifetime)
            if limit < len(body):
                self.close_connection = True
                self.connection.shutdown(2)

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client that went away (a cancel, a kill, a cut) is no error here.
            if not isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)):
                super().handle_error(request, client_address)

    loopback_https.serve(Handler, os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"), lifetime, Server)


if __name__ == "__main__":
    main()

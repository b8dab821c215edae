"""The part the tests' HTTPS servers share: one server on 127.0.0.1 at a port
the system picks, printed on the first line of standard output, ended when
standard input closes (the test went away) or after `lifetime` seconds."""
import http.server
import os
import ssl
import sys
import threading


def serve(handler, cert, key, lifetime, server_class=http.server.ThreadingHTTPServer):
    server = server_class(("127.0.0.1", 0), handler)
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

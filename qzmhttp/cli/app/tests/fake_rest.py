"""A stand-in for the REST API on the loopback interface.

    server = FakeRest()                  # HTTP; FakeRest(tls=pki) for HTTPS
    server.reply(b'{"error": false}', cookie="sid=abc")   # next answer
    ... run vnqli ...
    server.requests[0].method, .path, .headers, .body

Every request is recorded whole. Answers come from the queue the test
filled, else the default envelope. With `silent` set, the server reads the
request and never answers.
"""

import http.server
import os
import ssl
import subprocess
import threading
import time

DEFAULT_REPLY = b'{"timeout": 0, "errorMsg": null, "execTime": 0.5, "error": false, "output": "ok"}'


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # list of (name, value), as sent
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None


class FakeRest:
    def __init__(self, tls=None):
        self.requests = []
        self.answers = []
        self.silent = False
        self._stop = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                owner.requests.append(Recorded(self.command, self.path,
                                               list(self.headers.items()), body))
                if owner.silent:
                    owner._stop.wait(120)
                    return
                status, payload, headers = (owner.answers.pop(0) if owner.answers
                                            else (200, DEFAULT_REPLY, []))
                if payload is None:  # hang up without an answer
                    self.close_connection = True
                    return
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        scheme = "http"
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls.server_cert, tls.server_key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.port = self.server.server_address[1]
        self.url = "%s://127.0.0.1:%d/" % (scheme, self.port)
        # A short poll keeps shutdown() quick: tests start a server each.
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    def reply(self, body, status=200, cookie=None, headers=()):
        """Queues the next answer; a body of None closes the connection
        without one."""
        if isinstance(body, str):
            body = body.encode()
        extra = list(headers)
        if cookie is not None:
            extra.append(("Set-Cookie", cookie))
        self.answers.append((status, body, extra))

    def close(self):
        self._stop.set()
        self.server.shutdown()
        self.server.server_close()


class Pki:
    """A certificate authority and a server certificate for 127.0.0.1 and
    localhost, made with openssl in `folder`."""

    def __init__(self, folder):
        self.folder = folder
        self.ca_cert = os.path.join(folder, "ca.pem")
        self.ca_key = os.path.join(folder, "ca.key")
        self.server_cert = os.path.join(folder, "server.pem")
        self.server_key = os.path.join(folder, "server.key")
        ext = os.path.join(folder, "server.ext")
        csr = os.path.join(folder, "server.csr")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n")
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run = lambda args: subprocess.run(["openssl"] + args, check=True,  # noqa: E731
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        run(["req", "-x509", *curve, "-keyout", self.ca_key, "-out", self.ca_cert,
             "-days", "2", "-subj", "/CN=vnqli test CA"])
        run(["req", *curve, "-keyout", self.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"])
        run(["x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
             "-CAcreateserial", "-out", self.server_cert, "-days", "2", "-extfile", ext])


def wait_for(predicate, timeout=30.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()

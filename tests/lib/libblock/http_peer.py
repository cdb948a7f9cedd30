# A small web server for the URL driver's tests, on 127.0.0.1 only.
#
#   http_peer.py MODE PORT ROOT LOG [CERT KEY]
#
# MODE: "range"    files with Range support (206 and Content-Range);
#       "norange"  files whole, Range ignored, the bytes each request really
#                  sent logged as "sent <path> <n>";
#       "chunked"  files whole, chunked, without Content-Length, Range ignored;
#       "redirect" every GET or HEAD answered 302 to the text of ROOT + path.
# Each request logs its request line and its Range and Cookie headers to
# LOG. With CERT and KEY the server speaks TLS. PEER_HOST in the
# environment picks another loopback address.
import http.server
import os
import socket
import ssl
import sys

MODE, PORT, ROOT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        log("request %s" % self.requestline)
        for name in ("Range", "Cookie", "Authorization"):
            if self.headers.get(name) is not None:
                log("%s: %s" % (name, self.headers.get(name)))

    def do_HEAD(self):
        self.serve(False)

    def do_GET(self):
        self.serve(True)

    def serve(self, body):
        self.note()
        if MODE == "redirect":
            self.send_response(302)
            self.send_header("Location", ROOT + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(ROOT, self.path.split("?")[0].lstrip("/"))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        rng = self.headers.get("Range")
        if MODE == "range" and rng and rng.startswith("bytes="):
            a, b = rng[6:].split("-")
            a = int(a)
            b = min(int(b) if b else len(data) - 1, len(data) - 1)
            if a >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (a, b, len(data)))
            self.send_header("Content-Length", str(b - a + 1))
            self.end_headers()
            if body:
                self.wfile.write(data[a:b + 1])
            return
        self.send_response(200)
        if MODE == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if body:
                for i in range(0, len(data), 1000):
                    piece = data[i:i + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not body:
            return
        sent = 0
        try:
            for i in range(0, len(data), 65536):
                self.wfile.write(data[i:i + 65536])
                sent += len(data[i:i + 65536])
        except OSError:
            self.close_connection = True
        log("sent %s %d" % (self.path, sent))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # A small send buffer: what the server counts as sent is close to
        # what the client took.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        super().server_bind()

    def get_request(self):
        conn, addr = super().get_request()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        return conn, addr


srv = Server((os.environ.get("PEER_HOST", "127.0.0.1"), PORT), Handler)
if len(sys.argv) > 6:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[5], sys.argv[6])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()

# A relay between a client and a server of the file-RPC protocol for the
# client tests, on the tests' protocol module: it forwards both directions,
# logs every frame, can delay each direction and can cut a connection at a
# chosen frame.
#
#   yxd_relay.py CONFIG_JSON
# CONFIG: {"port": P, "target": T, "log": path, "ready": path,
#   "delay_ms": D (each direction, before every forwarded piece),
#   "cut": {"dir": "up"|"down", "code": C, "nth": N, "at": K},
#   "silent": true (accept, forward nothing), "silent_after_cut": true (so
#   once the cut happened), "raw": true (forward the bytes as they come,
#   neither parsed nor logged: TLS, or a frame the server leaves unfinished),
#   "rcvbuf": B (the receive buffer of the connection to the server, so
#   that with a delay the server's sends wait for the relay)}
# A cut ends the first connection that carries the nth frame of code C in
# that direction ("up" is client to server; a reply's code is its request's)
# after K bytes of that frame went through (0: before it, -1: all of it);
# later connections are relayed whole.
# Each frame becomes one JSON line in the log: {"conn", "dir", "head" (hex of
# the first four bytes), "code", "size", "fields": {name: hex}} ("fields"
# for requests only); each connection an {"accept": n} line.
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import yxd_wire as w  # noqa: E402


class Relay:
    def __init__(self, cfg):
        self.cfg = cfg
        self.log = open(cfg["log"], "a", buffering=1)
        self.lock = threading.Lock()
        self.delay = cfg.get("delay_ms", 0) / 1000.0
        self.cut = cfg.get("cut")
        self.cut_done = False
        self.seen = 0  # frames of the cut's code in its direction

    def write(self, rec):
        with self.lock:
            self.log.write(json.dumps(rec) + "\n")


class Pump:
    """One direction of one connection: frames parsed as they pass."""

    def __init__(self, relay, conn_no, direction, src, dst, peer_pump=None):
        self.r, self.conn, self.dir = relay, conn_no, direction
        self.src, self.dst = src, dst
        self.buf = b""
        self.codes = []  # request codes in order, shared with the reply pump
        self.peer = peer_pump
        self.cur = None  # (code, cut point) of the frame at the buffer's start

    def run(self):
        try:
            while True:
                data = self.src.recv(1 << 20)
                if not data:
                    break
                if self.r.delay:
                    time.sleep(self.r.delay)
                if self.r.cfg.get("raw"):
                    self.dst.sendall(data)
                elif not self.forward(data):
                    break
        except OSError:
            pass
        for s in (self.src, self.dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def forward(self, data):
        """Forwards whole frames (a cut frame only its first bytes); False
        once the connection is cut."""
        self.buf += data
        while len(self.buf) >= 8:
            n = struct.unpack(">I", self.buf[4:8])[0] & w.MAX_LEN
            size = 4 + (4 if n < 4 else w.pad4(n))
            if self.cur is None:
                code = self.buf[3]
                if self.dir == "down":
                    code = self.codes.pop(0) if self.codes else 255
                elif self.peer is not None:
                    self.peer.codes.append(code)
                self.cur = (code, self.cut_point(code))
            code, cut_at = self.cur
            if cut_at is not None and len(self.buf) >= min(cut_at, size):
                self.dst.sendall(self.buf[:min(cut_at, size)])
                return False
            if len(self.buf) < size:
                break
            frame, self.buf = self.buf[:size], self.buf[size:]
            self.cur = None
            rec = {"conn": self.conn, "dir": self.dir, "head": frame[:4].hex(), "code": code,
                   "size": size}
            if self.dir == "up":
                rec["fields"] = w.fields_hex(frame[4:])
            self.r.write(rec)
            self.dst.sendall(frame)
        return True

    def cut_point(self, code):
        c = self.r.cut
        if not c or self.r.cut_done or c.get("dir", "up") != self.dir or code != c["code"]:
            return None
        with self.r.lock:
            self.r.seen += 1
            if self.r.seen < c.get("nth", 1):
                return None
            self.r.cut_done = True
        at = c.get("at", 0)
        return 1 << 62 if at < 0 else at


def serve(relay, conn_no, client):
    if relay.cfg.get("silent") or (relay.cfg.get("silent_after_cut") and relay.cut_done):
        try:
            while client.recv(65536):
                pass
        except OSError:
            pass
        client.close()
        return
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if relay.cfg.get("rcvbuf"):
            server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, relay.cfg["rcvbuf"])
        server.settimeout(10)
        server.connect(("127.0.0.1", relay.cfg["target"]))
    except OSError:
        server.close()
        client.close()
        return
    server.settimeout(None)
    client.settimeout(None)
    down = Pump(relay, conn_no, "down", server, client)
    up = Pump(relay, conn_no, "up", client, server, down)
    t = threading.Thread(target=down.run, daemon=True)
    t.start()
    up.run()
    t.join()
    client.close()
    server.close()


def main():
    cfg = json.loads(sys.argv[1])
    relay = Relay(cfg)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", cfg["port"]))
    srv.listen(16)
    open(cfg["ready"], "w").close()
    n = 0
    while True:
        client, _ = srv.accept()
        relay.write({"accept": n})
        threading.Thread(target=serve, args=(relay, n, client), daemon=True).start()
        n += 1


if __name__ == "__main__":
    main()

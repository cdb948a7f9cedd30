# A scripted file-RPC server for the client tests, on the tests' protocol
# module: it answers with a chosen "ver" and frame version byte, can answer
# chosen requests with hostile replies, and records every request.
#
#   yxd_fake_srv.py CONFIG_JSON
# CONFIG: {"port": P, "log": path, "ready": path, "ver": "1.8.16.2",
#   "vbyte": 2, "hostile": {"<code>": "<kind>"}, "ioctl2": {"<cmd>": "<hex>"},
#   "silent": [codes never answered], "conns": how many connections to serve,
#   "resume": {"code": C, "when": "after"|"before", "behind": N},
#   "listing": ["<hex>" or "errno", ...]: the replies of readdir and readdir2
#   in turn (then the end line); "errno" answers 13 "Permission denied",
#   "finfo": {"len": L, "sector_bytes": S}: what finfo answers (1 MiB, 512),
#   "tls": {"cert": path, "key": path}: TLS on every connection}
# With "resume" the server keeps one session across connections and answers
# the session links 103-107 itself: the first request C on the first
# connection ends it, either after the request ran (its reply kept for 105)
# or before it ran; 103 about the old session answers N less than the true
# count of replies sent.
# Each request becomes one JSON line in the log: {"conn", "code", "fields":
# {name: hex value}}.
import json
import os
import socket
import ssl
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import yxd_wire as w  # noqa: E402


def frame(fields, vbyte, magic=b"YX"):
    return magic + bytes([vbyte, 0xFF]) + w.message(fields)


def reply(sock, fields, vbyte, magic=b"YX"):
    sock.sendall(frame(fields, vbyte, magic))


def ok(extra=()):
    return [w.u32("errno", 0), w.string("errno_str", "")] + list(extra)


def main():
    cfg = json.loads(sys.argv[1])
    ver = cfg.get("ver", "1.8.16.2")
    vbyte = cfg.get("vbyte", 2)
    hostile = cfg.get("hostile", {})
    answers = cfg.get("ioctl2", {})
    silent = set(cfg.get("silent", []))
    state = {"finfo": cfg.get("finfo", {}), "listing": list(cfg.get("listing", [])), "cfg": cfg.get("resume"), "count": 0, "attached": False, "kept": None,
             "dropped": False}
    log = open(cfg["log"], "a", buffering=1)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", cfg["port"]))
    srv.listen(4)
    srv.settimeout(60)
    tls = None
    if cfg.get("tls"):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cfg["tls"]["cert"], cfg["tls"]["key"])
    open(cfg["ready"], "w").close()
    for conn_no in range(cfg.get("conns", 1)):
        try:
            sock, _ = srv.accept()
        except socket.timeout:
            break
        sock.settimeout(30)
        try:
            if tls:
                sock = tls.wrap_socket(sock, server_side=True)
            serve(sock, conn_no, log, ver, vbyte, hostile, answers, silent, state)
        except (OSError, socket.timeout, ssl.SSLError):
            pass
        sock.close()


class Counting:
    """The socket of one connection; counts the replies sent for the kept
    session (every reply of the first connection, and those after an attach)."""

    def __init__(self, sock, conn_no, state):
        self.sock, self.conn_no, self.state = sock, conn_no, state
        self.local = 0

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def counts(self):
        return self.conn_no == 0 or self.state["attached"]

    def sendall(self, data):
        self.local += 1
        if self.counts():
            self.state["count"] += 1
        self.sock.sendall(data)


def session_link(sock, code, f, vbyte, state):
    """Handles the resume's requests; True when handled, "end" to close."""
    rs = state["cfg"]
    if not rs:
        return False
    if sock.conn_no == 0 and code == rs["code"] and not state["dropped"]:
        state["dropped"] = True
        if rs["when"] == "after":
            want = struct.unpack(">I", bytes.fromhex(f.get("len", "00000000")))[0]
            state["kept"] = frame(ok([w.u32("len", want), w.u32("flags", 0),
                                      w.binary("data", b"\1" * want)]), vbyte)
            state["count"] += 1
        return "end"
    if code != 8:
        return False
    cmd = struct.unpack(">I", bytes.fromhex(f["cmd"]))[0]
    data = bytes.fromhex(f.get("data", "")).rstrip(b"\0")
    if cmd == 103:
        n = sock.local if not sock.counts() else state["count"]
        if data != b"0" and not state["attached"]:
            n = state["count"] - rs.get("behind", 0)
        reply(sock, ok([w.binary("data", b"%d\0" % n)]), vbyte)
    elif cmd == 105:
        state["attached"] = True
        sock.sendall(state["kept"])
    elif cmd == 104:
        state["attached"] = True
        reply(sock, ok([w.binary("data", b"")]), vbyte)
    elif cmd in (106, 107):
        reply(sock, ok([w.binary("data", b"0\0")]), vbyte)
    else:
        return False
    return True


def serve(raw, conn_no, log, ver, vbyte, hostile, answers, silent, state):
    sock = Counting(raw, conn_no, state)
    while True:
        head = w.recv_exact(sock, 8)
        if len(head) < 8:
            return
        n = struct.unpack(">I", head[4:8])[0] & w.MAX_LEN
        p = 4 if n < 4 else w.pad4(n)
        body = w.recv_exact(sock, p - 4)
        msg = head[4:8] + body
        code = head[3]
        f = w.fields_hex(msg)
        log.write(json.dumps({"conn": conn_no, "code": code, "fields": f}) + "\n")
        if code == 2:
            return
        if code in silent:
            continue
        link = session_link(sock, code, f, vbyte, state)
        if link == "end":
            return
        if link:
            continue
        kind = hostile.get(str(code))
        if kind:
            if hostile_reply(sock, kind, vbyte):
                return
            continue
        if code == 1:
            user = bytes.fromhex(f.get("user", "")).rstrip(b"\0")
            if user == b":":
                reply(sock, [w.u32("errno", 1), w.string("errno_str", "Wrong user or password")],
                      vbyte)
            else:
                reply(sock, ok([w.u32("os_type", 1)]), vbyte)
        elif code == 90:
            reply(sock, [w.u32("ver", 1), w.u32("errno", 0), w.string("errno_str", ""),
                         w.string("cert", "0123456789abcdef")], vbyte)
        elif code == 4:
            info = "ver=[%s]\nplat=[linux]\nlog_file=[/var/log/fake.log]\nallow_shell=[1]\n" % ver
            reply(sock, ok([w.string("info", info)]), vbyte)
        elif code in (10, 25, 24, 41, 45):
            reply(sock, ok([w.u64("fd", 5)]), vbyte)
        elif code in (42, 44):
            part = state["listing"].pop(0) if state["listing"] else (b"\n\0").hex()
            if part == "errno":
                reply(sock, [w.u32("errno", 13), w.string("errno_str", "Permission denied")],
                      vbyte)
            else:
                data = bytes.fromhex(part)
                reply(sock, ok([w.u32("len", len(data)), w.binary("data", data)]), vbyte)
        elif code == 19:
            fi = state["finfo"]
            reply(sock, ok([w.u32("type", 2), w.u64("len", fi.get("len", 1 << 20) & (2**64 - 1)),
                            w.u64("offset", 0), w.u32("sector_bytes", fi.get("sector_bytes", 512)),
                            w.string("info", "fake")]), vbyte)
        elif code in (6, 7, 21, 26, 28):
            # type, mode, uid, gid, size, three times; the long form goes on
            # with three nanoseconds and nlink, dev, rdev, ino, blksize, blocks.
            f32 = [("type", 2), ("attrib_mode", 0o100644), ("uid", 1), ("gid", 2)]
            f64 = [("len", 3), ("time_access", 4), ("time_write", 5), ("time_create", 6)]
            out = [w.u32(n, v) for n, v in f32] + [w.u64(n, v) for n, v in f64]
            if code not in (6, 21):
                out += [w.u32(n, v) for n, v in [("time_access_ns", 7), ("time_write_ns", 8),
                                                 ("time_create_ns", 9)]]
                out += [w.u64(n, v) for n, v in [("st_nlink", 10), ("st_dev", 11),
                                                 ("st_rdev", 12), ("st_ino", 13),
                                                 ("st_blksize", 14), ("st_blocks", 15)]]
            reply(sock, ok(out), vbyte)
        elif code == 15:
            reply(sock, ok([w.u64("offset", struct.unpack(">Q", bytes.fromhex(f["offset"]))[0])]),
                  vbyte)
        elif code in (12, 29):
            want = struct.unpack(">I", bytes.fromhex(f["len"]))[0]
            reply(sock, ok([w.u32("len", want), w.u32("flags", 0), w.binary("data", b"\0" * want)]),
                  vbyte)
        elif code in (13, 30, 50):
            reply(sock, ok([w.u32("len", struct.unpack(">I", bytes.fromhex(f["len"]))[0])]), vbyte)
        elif code == 8:
            cmd = struct.unpack(">I", bytes.fromhex(f["cmd"]))[0]
            ans = bytes.fromhex(answers.get(str(cmd), ""))
            reply(sock, ok([w.binary("data", ans)]), vbyte)
        else:
            reply(sock, ok(), vbyte)


def hostile_reply(sock, kind, vbyte):
    """Sends one hostile reply; True when the connection should end."""
    if kind == "len_big":
        reply(sock, ok([w.u32("len", 0x7FFFFFFF)]), vbyte)
    elif kind == "len_neg":
        reply(sock, ok([w.u32("len", 0xFFFFFFFF)]), vbyte)
    elif kind == "no_errno_str":
        reply(sock, [w.u32("errno", 0), w.u32("len", 1)], vbyte)
    elif kind == "magic":
        reply(sock, ok([w.u32("len", 1)]), vbyte, magic=b"YA")
    elif kind == "claim_16m":
        sock.sendall(b"YX" + bytes([vbyte, 0xFF]) + struct.pack(">I", 0x02FFFFFF) + b"\0" * 64)
        return True
    return False


if __name__ == "__main__":
    main()

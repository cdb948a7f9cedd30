#!/usr/bin/env python3
"""A misbehaving NBD server for one client: nbd_fake_server.py CASE PORTFILE.

Listens on a free port of 127.0.0.1, writes the port to PORTFILE, serves one
connection in the way CASE names and exits. The cases send a faulty
greeting, faulty option replies, or a faulty reply to the first request."""
import socket
import struct
import sys

IHAVEOPT = 0x49484156454F5054
REP_MAGIC = 0x3E889045565A9
REPLY_MAGIC = 0x67446698


def rep(opt, typ, data=b""):
    return struct.pack(">QIII", REP_MAGIC, opt, typ, len(data)) + data


def info_export(size=1 << 20, flags=1):
    return rep(7, 3, struct.pack(">HQH", 0, size, flags))


def recv_all(c, n):
    b = b""
    while len(b) < n:
        got = c.recv(n - len(b))
        if not got:
            raise EOFError
        b += got
    return b


def main():
    case, portfile = sys.argv[1], sys.argv[2]
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    import os
    os.rename(portfile + ".tmp", portfile)
    s.settimeout(30)
    c, _ = s.accept()
    c.settimeout(30)
    try:
        if case == "oldstyle":
            c.sendall(b"NBDMAGIC" + struct.pack(">QQI", 0x00420281861253, 1 << 20, 1) + bytes(124))
            c.recv(4096)
            return
        c.sendall(b"NBDMAGIC" + struct.pack(">QH", IHAVEOPT, 3))
        flags, magic, opt, length = struct.unpack(">IQII", recv_all(c, 20))
        recv_all(c, length)
        if case in ("info0", "info1"):
            c.sendall(rep(7, 3, struct.pack(">H", 0)[: int(case[4:])]) + rep(7, 1))
        elif case == "info11":  # an export record 1 byte short
            c.sendall(rep(7, 3, struct.pack(">HQ", 0, 1 << 20) + b"\0") + rep(7, 1))
        elif case == "info13":  # a valid export, then a block-size record 1 byte short
            c.sendall(info_export() + rep(7, 3, struct.pack(">HIIH", 3, 512, 4096, 1)[:13]) + rep(7, 1))
        elif case == "huge_option":
            c.sendall(struct.pack(">QIII", REP_MAGIC, 7, 3, 0xFFFFFFF0) + bytes(64))
        elif case == "error_300":
            c.sendall(rep(7, 0x80000006, b"E" * 300))
        else:
            c.sendall(info_export() + rep(7, 1))
            magic, cflags, typ, handle, off, ln = struct.unpack(">IHHQQI", recv_all(c, 28))
            data = bytes(range(256)) * (ln // 256 + 1)
            if case == "bad_magic":
                c.sendall(struct.pack(">IIQ", 0x12345678, 0, handle) + data[:ln])
            elif case == "bad_handle":
                c.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle + 1) + data[:ln])
            elif case == "short_reply":
                c.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle)[:10])
            elif case == "short_data":
                c.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle) + data[: ln // 2])
        c.shutdown(socket.SHUT_WR)
        while c.recv(4096):
            pass
    except (EOFError, OSError):
        pass
    finally:
        c.close()


main()

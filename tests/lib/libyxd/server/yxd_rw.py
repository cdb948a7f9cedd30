# A file-RPC client for the data and file requests (open, open2, wopen,
# close, read, pread, write, pwrite, the stat family, directories, handle
# requests, ioctl), written from the protocol's description on top of
# yxd_wire.py, packing with python3-lz4. The file-request scenarios are in
# yxd_files.py.
#
#   yxd_rw.py SCENARIO JSON
# JSON: {"port": yxp port, "tls_port": yxps port, "user", "passwd",
#        "file": a test file, ...scenario values}
# Prints "ok", or the first failure.
import hashlib
import json
import mmap
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time

import lz4.block

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import yxd_wire as w  # noqa: E402

CFG = {}
INIT, CLOSE, OPEN, READ, WRITE, IOCTL, PREAD, PWRITE = (
    w.YXD_REQ_INIT, w.YXD_REQ_CLOSE, w.YXD_REQ_OPEN, w.YXD_REQ_READ, w.YXD_REQ_WRITE,
    w.YXD_REQ_IOCTL, w.YXD_REQ_PREAD, w.YXD_REQ_PWRITE)
PACK = w.YXD_IOCTL_PACK
RO, RW, CREAT, BDEV = 0x1, 0x4, 0x8, 0x8000
INVALID = (-2, "Invalid parameter.")
BAD_FD = (-4, "Invalid handle.")


class Fail(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Fail(msg)


def conn(tls=False, timeout=20):
    s = socket.create_connection(("127.0.0.1", CFG["tls_port"] if tls else CFG["port"]),
                                 timeout=timeout)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_verify_locations(CFG["cert"])
        ctx.check_hostname = True
        s = ctx.wrap_socket(s, server_hostname="localhost")
    return s


def send(s, code, fields):
    s.sendall(w.request(code, w.message(fields)))


def reply(s):
    """[(name, value)] of the reply in wire order, or None when closed."""
    head, msg = w.read_reply(s)
    if msg is None:
        return None
    check(head[:4] == b"YX\x02\xff", "reply head %r" % head[:4])
    attrs, rem = w.walk(msg[4:])
    check(rem == 0, "reply has %d stray bytes" % rem)
    out = []
    for a in attrs:
        name, val = a.header()
        if a.type == w.INT32:
            v = struct.unpack(">i", val)[0]
        elif a.type == w.INT64:
            v = struct.unpack(">q", val)[0]
        elif a.type == w.STRING:
            v = val[:-1].decode("latin-1")
        else:
            v = bytes(val)
        out.append((name.decode(), v))
    return out


def call(s, code, fields):
    send(s, code, fields)
    r = reply(s)
    check(r is not None, "connection closed after code %d" % code)
    return dict(r), [n for n, _ in r]


def no_reply(s, wait=1.5):
    old = s.gettimeout()
    s.settimeout(wait)
    try:
        d = s.recv(1)
        return False if d else "closed"
    except (socket.timeout, TimeoutError):
        return True
    finally:
        s.settimeout(old)


def login(s, user=None, pwd=None):
    r, _ = call(s, INIT, [w.string("user", user or CFG["user"]),
                          w.string("passwd", pwd if pwd is not None else CFG["passwd"])])
    return r["errno"], r["errno_str"]


def pack(s, name):
    r, _ = call(s, IOCTL, [w.u64("fd", 0), w.u32("cmd", PACK), w.u32("len", 0),
                           w.binary("data", name.encode() + b"\0")])
    return r["errno"], r["errno_str"]


def open_(s, path, flags):
    r, _ = call(s, OPEN, [w.string("path", path), w.u64("mode", flags)])
    return r["errno"], r["errno_str"], r["fd"]


def close(s, fd):
    r, _ = call(s, CLOSE, [w.u64("fd", fd)])
    return r["errno"], r["errno_str"]


# ---- the file requests ----

OPEN2, WOPEN, IOCTL2 = w.YXD_REQ_OPEN2, w.YXD_REQ_WOPEN, w.YXD_REQ_IOCTL2
STAT, STAT2, LSTAT2, FSTAT, FSTAT2, FINFO, STATFS, INFO, LSBLK = (
    w.YXD_REQ_STAT, w.YXD_REQ_STAT2, w.YXD_REQ_LSTAT2, w.YXD_REQ_FSTAT, w.YXD_REQ_FSTAT2,
    w.YXD_REQ_FINFO, w.YXD_REQ_STATFS, w.YXD_REQ_INFO, w.YXD_REQ_LSBLK)
OPENDIR, OPENDIR2, READDIR, READDIR2, CLOSEDIR = (
    w.YXD_REQ_OPENDIR, w.YXD_REQ_OPENDIR2, w.YXD_REQ_READDIR, w.YXD_REQ_READDIR2,
    w.YXD_REQ_CLOSEDIR)
SEEK, FTRUNCATE, FSYNC, FLOCK, FUTIME, FUTIME2, PWRITX, LSETXATTR = (
    w.YXD_REQ_SEEK, w.YXD_REQ_FTRUNCATE, w.YXD_REQ_FSYNC, w.YXD_REQ_FLOCK, w.YXD_REQ_FUTIME,
    w.YXD_REQ_FUTIME2, w.YXD_REQ_PWRITX, w.YXD_REQ_LSETXATTR)
STAT_SHORT = ["errno", "errno_str", "type", "attrib_mode", "uid", "gid", "len", "time_access",
              "time_write", "time_create"]
STAT_LONG = STAT_SHORT + ["time_access_ns", "time_write_ns", "time_create_ns", "st_nlink",
                          "st_dev", "st_rdev", "st_ino", "st_blksize", "st_blocks"]


def req(s, code, fields):
    """The reply as a dict, and its field order."""
    return call(s, code, fields)


def open2(s, path, flag, mode):
    r, _ = call(s, OPEN2, [w.string("path", path), w.u32("flag", flag), w.u32("mode", mode)])
    return r["errno"], r["errno_str"], r["fd"]


def wopen(s, path, access, disp, attrib=0, share=3):
    r, _ = call(s, WOPEN, [w.string("path", path), w.u32("desire_access", access),
                           w.u32("share_mode", share), w.string("sec_attrib", ""),
                           w.u32("creat_disp", disp), w.u32("flag_attrib", attrib),
                           w.u64("temp_handle", 0)])
    return r["errno"], r["errno_str"], r["fd"]


def stat(s, code, path):
    return call(s, code, [w.string("path", path)])


def fstat(s, code, fd):
    return call(s, code, [w.u64("fd", fd)])


def ioctl(s, cmd, text, fd=0):
    data = text.encode("latin-1") if isinstance(text, str) else text
    r, _ = call(s, IOCTL, [w.u64("fd", fd), w.u32("cmd", cmd), w.u32("len", len(data) + 1),
                           w.binary("data", data + b"\0")])
    return r["errno"], r["errno_str"]


def opendir(s, path, pattern="", flag=None):
    f = [w.string("path", path), w.string("pattern", pattern)]
    if flag is not None:
        f.append(w.u32("flag", flag))
    r, _ = call(s, OPENDIR if flag is None else OPENDIR2, f)
    return r["errno"], r["errno_str"], r["fd"]


def readdir(s, fd, n, long_form=True):
    """(errno, errno_str, len, text bytes) of one batch (lz4 session)."""
    r, order = call(s, READDIR2 if long_form else READDIR, [w.u64("fd", fd), w.u32("len", n)])
    check(order == ["errno", "errno_str", "len", "data"], "readdir order %s" % order)
    text = b""
    if r["len"] > 0:
        text = lz4.block.decompress(r["data"], uncompressed_size=r["len"])
    return r["errno"], r["errno_str"], r["len"], text


def closedir(s, fd):
    r, _ = call(s, CLOSEDIR, [w.u64("fd", fd)])
    return r["errno"], r["errno_str"]


def pwritx(s, fd, fill, n, off):
    r, _ = call(s, PWRITX, [w.u64("fd", fd), w.u32("mode", fill), w.u32("len", n),
                            w.u64("offset", off)])
    return r["errno"], r["errno_str"], r["len"]


def lsetxattr_fields(path, name, value, n=None, flags=0):
    return [w.string("path", path), w.string("name", name), w.u32("flags", flags),
            w.u32("len", len(value) if n is None else n),
            w.binary("data", lz4.block.compress(value, store_size=False) if value else b"")]


def lsetxattr(s, path, name, value, n=None, flags=0):
    r, _ = call(s, LSETXATTR, lsetxattr_fields(path, name, value, n, flags))
    return r["errno"], r["errno_str"], r["len"]


def pread_fields(fd, n, off):
    return [w.u64("fd", fd), w.u32("len", n), w.u64("offset", off)]


def pread(s, fd, n, off, codec):
    r, order = call(s, PREAD, pread_fields(fd, n, off))
    check(order == ["errno", "errno_str", "len", "flags", "data"], "read reply order %s" % order)
    data = r["data"]
    if codec == "lz4" and r["len"] > 0:
        data = lz4.block.decompress(data, uncompressed_size=r["len"])
    return r["errno"], r["errno_str"], r["len"], r["flags"], data


def packed(codec, data):
    return lz4.block.compress(data, store_size=False) if codec == "lz4" else data


def pwrite_fields(fd, data, off, codec, n=None):
    return [w.u64("fd", fd), w.u32("flags", 0), w.u32("len", len(data) if n is None else n),
            w.u64("offset", off), w.binary("data", packed(codec, data))]


def pwrite(s, fd, data, off, codec, n=None):
    r, order = call(s, PWRITE, pwrite_fields(fd, data, off, codec, n))
    check(order == ["errno", "errno_str", "len"], "write reply order %s" % order)
    return r["errno"], r["errno_str"], r["len"]


# ---- scenarios ----

def sc_rw():
    src = open(CFG["file"], "rb").read()
    s = conn()
    check(login(s) == (0, ""), "login")
    # A read before any codec is chosen gets no reply; the next is served.
    send(s, PREAD, pread_fields(1, 16, 0))
    check(no_reply(s) is True, "read before PACK answered")
    check(pack(s, "lz4") == (0, ""), "PACK lz4")
    e, t, fd = open_(s, CFG["file"], RW)
    check(e == 0 and t == "" and fd > 0 and fd >> 32 == 0, "open %r" % ((e, t, fd),))
    r = pread(s, fd, 65536, 131072, "lz4")
    check(r[:4] == (0, "", 65536, 0), "pread lz4 %r" % (r[:4],))
    check(r[4] == src[131072:131072 + 65536], "pread lz4 data")
    # Past the end: nothing, and no error.
    r = pread(s, fd, 65536, 2 << 20, "lz4")
    check(r == (0, "", 0, 0, b""), "pread past end %r" % (r,))
    check(pack(s, "none") == (0, ""), "PACK none")
    r = pread(s, fd, 65536, 131072, "none")
    check(r[:4] == (0, "", 65536, 0) and r[4] == src[131072:131072 + 65536], "pread none")
    r = pread(s, fd, 65536, 2 << 20, "none")
    check(r == (0, "", 0, 0, b""), "pread none past end %r" % (r,))
    # Lengths and offsets the server refuses, without allocating them.
    for n, off in ((-1, 0), (CFG["max"] + 1, 0), (0x7FFFFFFF, 0), (16, -1)):
        r = pread(s, fd, n, off, "none")
        check(r[:3] == INVALID + (0,) and r[4] == b"", "pread n=%d off=%d %r" % (n, off, r[:3]))
        r = pwrite(s, fd, b"x" * 16, off, "none", n)
        check(r == INVALID + (0,), "pwrite n=%d off=%d %r" % (n, off, r))
    # The largest read the server takes is answered whole.
    r = pread(s, fd, CFG["max"], 0, "none")
    check(r[:4] == (0, "", len(src), 0) and r[4] == src, "largest read %r" % (r[:4],))
    if CFG.get("big"):
        # Random bytes pack to their bound: the largest reply still fits.
        big = open(CFG["big"], "rb").read()
        check(pack(s, "lz4") == (0, ""), "PACK lz4 big")
        e, t, bfd = open_(s, CFG["big"], RO)
        check(e == 0, "open big")
        r = pread(s, bfd, CFG["max"], 0, "lz4")
        check(r[:4] == (0, "", CFG["max"], 0) and r[4] == big[:CFG["max"]], "largest lz4 read")
        check(close(s, bfd) == (0, "Success."), "close big")
    # Writes, packed.
    check(pack(s, "lz4") == (0, ""), "PACK lz4 again")
    blob = os.urandom(2048) + bytes(2048)
    r = pwrite(s, fd, blob, 4096, "lz4")
    check(r == (0, "", 4096), "pwrite lz4 %r" % (r,))
    open(os.path.join(CFG["dir"], "written.bin"), "wb").write(blob)
    # A write that unpacks to fewer bytes than it claims gets no reply.
    send(s, PWRITE, pwrite_fields(fd, blob[:1000], 8192, "lz4", n=4096))
    check(no_reply(s) is True, "short unpack answered")
    # Read before the data: read (12) and write (13) at the current position.
    r, order = call(s, READ, [w.u64("fd", fd), w.u32("len", 100)])
    check(order == ["errno", "errno_str", "len", "flags", "data"] and r["len"] == 100, "read")
    check(lz4.block.decompress(r["data"], uncompressed_size=100) == src[:100], "read data")
    r, order = call(s, WRITE, [w.u64("fd", fd), w.u32("flags", 0), w.u32("len", 4),
                               w.binary("data", packed("lz4", b"WXYZ"))])
    check(order == ["errno", "errno_str", "len"] and r["len"] == 4, "write %r" % r)
    check(close(s, fd) == (0, "Success."), "close")
    s.close()


def sc_login():
    """Logs in with the configured account; a wrong password is refused."""
    s = conn()
    e, _ = login(s, pwd=CFG["passwd"] + "x")
    check(e != 0, "a wrong password was accepted")
    s.close()
    s = conn()
    check(login(s) == (0, ""), "login")
    s.close()


def sc_readonly():
    s = conn()
    check(login(s) == (0, ""), "login")
    check(pack(s, "lz4") == (0, ""), "PACK")
    e, t, fd = open_(s, CFG["file"], RO)
    check(e == 0 and fd > 0, "open RO")
    r = pwrite(s, fd, os.urandom(4096), 0, "lz4")
    check(r == (-113, "yxd config is in read-only mode", 0), "pwrite readonly %r" % (r,))
    # A claimed 16 MiB - 128 KiB of zeros packs into a few bytes: refused
    # before anything is unpacked.
    r = pwrite(s, fd, bytes(CFG["max"]), 0, "lz4")
    check(r == (-113, "yxd config is in read-only mode", 0), "big pwrite readonly %r" % (r,))
    s.close()


def sc_handles():
    a, b = conn(), conn()
    for s in (a, b):
        check(login(s) == (0, ""), "login")
        check(pack(s, "none") == (0, ""), "PACK")
    e, t, fa = open_(a, CFG["file"], RO)
    check(e == 0 and fa > 0, "open a")
    e, t, fb = open_(b, CFG["file"], RO)
    check(e == 0, "open b")
    e, t, fb2 = open_(b, CFG["file"], RO)
    check(e == 0 and fb2 != fb, "open b twice")
    # b has two handles, a one: a's view of b's second number is foreign.
    for fd in (fb2, 0, 12345, 1 << 32 | fa, -1):
        r = pread(a, fd, 16, 0, "none")
        check(r[:3] == BAD_FD + (0,), "fd %x: %r" % (fd, r[:3]))
        # A write answers the failed call's result.
        r = pwrite(a, fd, b"x", 0, "none")
        check(r == BAD_FD + (-1,), "pwrite fd %x: %r" % (fd, r))
        check(close(a, fd) == BAD_FD, "close fd %x" % fd)
    check(close(a, fa) == (0, "Success."), "close a")
    check(close(a, fa) == BAD_FD, "second close")
    r = pread(a, fa, 16, 0, "none")
    check(r[:3] == BAD_FD + (0,), "closed fd %r" % (r[:3],))
    # The server went on serving both.
    r = pread(b, fb, 4, 0, "none")
    check(r[0] == 0 and r[2] == 4, "b still served")
    # A failed open answers fd 0.
    e, t, fd = open_(a, CFG["file"] + ".missing/x", RO)
    check(e != 0 and t != "" and fd == 0, "failed open %r" % ((e, t, fd),))
    a.close()
    b.close()


def sc_vdev():
    """Virtual devices by absolute name: zeros up to the size, and EIO's
    status for a read over a bad range; through the file layer and, with
    BDEV, the block layer."""
    s = conn()
    check(login(s) == (0, ""), "login")
    check(pack(s, "none") == (0, ""), "PACK")
    size = CFG["zero_size"]
    for flags in (RO, RO | BDEV):
        e, t, fd = open_(s, CFG["zero"], flags)
        check(e == 0 and fd > 0, "open zero 0x%x %r" % (flags, (e, t)))
        r = pread(s, fd, 65536, 4096, "none")
        check(r == (0, "", 65536, 0, bytes(65536)), "zeros 0x%x %r" % (flags, r[:4]))
        r = pread(s, fd, 65536, size - 100, "none")
        check(r[:3] == (0, "", 100) and r[4] == bytes(100), "tail 0x%x %r" % (flags, r[:4]))
        check(close(s, fd) == (0, "Success."), "close zero")
        e, t, fd = open_(s, CFG["bad"], flags)
        check(e == 0 and fd > 0, "open bad 0x%x %r" % (flags, (e, t)))
        r = pread(s, fd, 512, 99 * 512, "none")
        check(r == (0, "", 512, 0, bytes(512)), "good sector 0x%x %r" % (flags, r[:4]))
        r = pread(s, fd, 4096, 96 * 512, "none")
        check(r[0] == CFG["eio"] and r[2] <= 0, "bad sector 0x%x %r" % (flags, r[:4]))
        check(close(s, fd) == (0, "Success."), "close bad")
    # The listing: the configured devices with their sizes, without the
    # blacklisted one (which still opens: the blacklist only hides).
    r, order = req(s, LSBLK, [])
    check(order == ["errno", "errno_str", "lsblk"] and r["errno"] == 0, "lsblk %r" % r)
    devs = {}
    for line in r["lsblk"].split("\n"):
        if line.startswith("dev["):
            n, rest = line[4:].split("].", 1)
            key, val = rest.split("=", 1)
            devs.setdefault(int(n), {})[key] = val
    names = [d["name"] for _, d in sorted(devs.items())]
    check(len(names) == len(set(names)), "listed twice %r" % names)
    zero = [d for d in devs.values() if d["name"] == "[%s]" % CFG["zero"]]
    check(zero == [{"name": "[%s]" % CFG["zero"], "len": "[%d]" % size,
                    "ssize": "[512]"}], "zero listed %r" % r["lsblk"])
    check("[%s]" % CFG["bad"] not in names, "blacklisted listed %r" % names)
    s.close()


def sc_timed_reads():
    """Reads total bytes in pieces; prints the seconds taken."""
    s = conn()
    check(login(s) == (0, ""), "login")
    check(pack(s, "none") == (0, ""), "PACK")
    e, t, fd = open_(s, CFG["file"], RO)
    check(e == 0, "open")
    piece, total = CFG["piece"], CFG["total"]
    size = os.path.getsize(CFG["file"])
    t0 = time.monotonic()
    done = 0
    while done < total:
        r = pread(s, fd, piece, done % size, "none")
        check(r[0] == 0 and r[2] == piece, "read %r" % (r[:4],))
        done += piece
    return "%.3f" % (time.monotonic() - t0)


def session(tls, codec, path, pieces):
    s = conn(tls)
    check(login(s) == (0, ""), "login tls=%s" % tls)
    check(pack(s, codec) == (0, ""), "PACK %s" % codec)
    e, t, fd = open_(s, path, RW | CREAT)
    check(e == 0 and fd > 0, "open new %s %r" % (path, (e, t)))
    mib = 1 << 20
    src = os.urandom(pieces * mib)
    order = list(range(pieces))
    random.shuffle(order)
    for i in order:
        r = pwrite(s, fd, src[i * mib:(i + 1) * mib], i * mib, codec)
        check(r == (0, "", mib), "pwrite %d %r" % (i, r))
    want = hashlib.sha256(src).hexdigest()

    def read_all(fd):
        h = hashlib.sha256()
        for i in range(pieces):
            r = pread(s, fd, mib, i * mib, codec)
            check(r[:4] == (0, "", mib, 0), "pread %d %r" % (i, r[:4]))
            h.update(r[4])
        return h.hexdigest()

    check(read_all(fd) == want, "sha256 after write")
    check(close(s, fd) == (0, "Success."), "close")
    e, t, fd = open_(s, path, RO)
    check(e == 0, "reopen")
    check(read_all(fd) == want, "sha256 after reopen")
    check(close(s, fd) == (0, "Success."), "close 2")
    # The memory device: a pattern across it, zeros elsewhere.
    e, t, fd = open_(s, "dev://umem_disk/?size=64M", RW | BDEV)
    check(e == 0 and fd > 0, "open umem %r" % ((e, t),))
    size = 64 << 20
    spots = [0, (1 << 20) + 4096, size // 2 + 512, size - 65536]
    for k, off in enumerate(spots):
        pat = bytes([(k * 37 + j) & 0xFF for j in range(256)]) * 256
        check(pwrite(s, fd, pat, off, codec) == (0, "", 65536), "umem write %d" % off)
    for k, off in enumerate(spots):
        pat = bytes([(k * 37 + j) & 0xFF for j in range(256)]) * 256
        r = pread(s, fd, 65536, off, codec)
        check(r[:3] == (0, "", 65536) and r[4] == pat, "umem read %d %r %r" % (off, r[:3], r[4][:8]))
    r = pread(s, fd, 65536, 8 << 20, codec)
    check(r[:3] == (0, "", 65536) and r[4] == bytes(65536), "umem zeros")
    check(close(s, fd) == (0, "Success."), "close umem")
    s.close()


def sc_e2e():
    results = []
    lock = threading.Lock()
    base = CFG["dir"]
    pieces = CFG.get("pieces", 8)

    def worker(k):
        try:
            for tls in (False, True):
                for codec in ("lz4", "none"):
                    session(tls, codec, os.path.join(base, "e2e_%d_%d_%s.bin" % (k, tls, codec)),
                            pieces)
            res = "ok"
        except Exception as e:  # noqa: BLE001
            res = "worker %d: %s" % (k, e)
        with lock:
            results.append(res)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = [r for r in results if r != "ok"]
    check(not bad and len(results) == 5, "; ".join(bad))
    # A wrong password is refused, on both transports.
    for tls in (False, True):
        s = conn(tls)
        e, t = login(s, pwd=CFG["passwd"] + "x")
        check(e != 0, "wrong password accepted tls=%s" % tls)
        s.close()


def sc_bdev_sha():
    """Block devices named by URLs ("bdevs"), opened read-only with BDEV and
    read whole in 1 MiB pieces: each sha256 must be "sha"."""
    s = conn()
    check(login(s) == (0, ""), "login")
    check(pack(s, "none") == (0, ""), "PACK")
    mib = 1 << 20
    for path in CFG["bdevs"]:
        e, t, fd = open_(s, path, RO | BDEV)
        check(e == 0 and fd > 0, "open %s %r" % (path, (e, t)))
        h = hashlib.sha256()
        off = 0
        while True:
            r = pread(s, fd, mib, off, "none")
            check(r[0] == 0 and r[2] >= 0, "pread %s at %d %r" % (path, off, r[:4]))
            if r[2] == 0:
                break
            h.update(r[4])
            off += r[2]
        check(h.hexdigest() == CFG["sha"], "sha256 of %s after %d bytes" % (path, off))
        check(close(s, fd) == (0, "Success."), "close %s" % path)
    s.close()


def sc_bdev_write():
    """The local file "src" written to the block device "url" (RW, CREAT and
    BDEV) in 1 MiB pieces front to back; with "refused" set, a write open
    (RW and BDEV) of "url" must fail instead."""
    s = conn()
    check(login(s) == (0, ""), "login")
    check(pack(s, "none") == (0, ""), "PACK")
    if CFG.get("refused"):
        e, t, fd = open_(s, CFG["url"], RW | BDEV)
        check(e != 0, "write open of %s taken: %r" % (CFG["url"], (e, t, fd)))
        s.close()
        return
    e, t, fd = open_(s, CFG["url"], RW | CREAT | BDEV)
    check(e == 0 and fd > 0, "open %s %r" % (CFG["url"], (e, t)))
    with open(CFG["src"], "rb") as f:
        data = f.read()
    mib = 1 << 20
    for off in range(0, len(data), mib):
        piece = data[off:off + mib]
        r = pwrite(s, fd, piece, off, "none")
        check(r[0] == 0 and r[2] == len(piece), "pwrite at %d %r" % (off, r))
    check(close(s, fd) == (0, "Success."), "close %s" % CFG["url"])
    s.close()


# ---- reads racing another writer ----

RACE_SIZES = (64 << 10, 100 << 10, (128 << 10) + 1, 1 << 20, 8 << 20)


def race_pattern(size):
    """The racing file's bytes: (off % 251) ^ ((off >> 12) & 0xff) at off."""
    base = bytes(i % 251 for i in range(251 + 4096))
    xor = [bytes(b ^ k for b in range(256)) for k in range(256)]
    return b"".join(base[p * 4096 % 251:p * 4096 % 251 + 4096].translate(xor[p & 0xFF])
                    for p in range(size // 4096))


def race_check(got, want, off, kind, fig, first):
    """Counts the bytes of a reply (to a read of RACE_SIZES[kind] at off)
    that are not the file's: zeros, with the runs of zeros that hold them,
    apart from the others; the first is told in first."""
    if got == want:
        return
    fig["bad"] += 1
    run_end = 0
    for b in range(0, len(got), 4096):
        if got[b:b + 4096] == want[b:b + 4096]:
            continue
        for i in range(b, min(b + 4096, len(got))):
            if got[i] == want[i]:
                continue
            if not first:
                first.append("byte %d of a read of %d at %d is %d, the file's %d" %
                             (off + i, RACE_SIZES[kind], off, got[i], want[i]))
            if got[i]:
                fig["other"] += 1
                continue
            fig["zero_bytes"] += 1
            if i >= run_end:
                fig["zero_runs"][kind] += 1
                rest = got[i:]
                run_end = i + len(rest) - len(rest.lstrip(b"\0"))


def sc_race():
    """Raw readers of a file of "size" bytes that another process changes
    (yxd_cutter.py), one thread per channel: preads of RACE_SIZES in turn at
    random offsets, a quarter of them unaligned, each byte checked against
    the file's pattern (or the bytes of the file "ref", in its first "span"
    bytes, zeros allowed from "zeros_from" on, where the file held them).
    They read for "seconds", and until "min_reads" reads
    each and "min_rounds" rounds of the writer (the u64 in "rounds"), a
    minute at most. One line per channel: name, reads, short ones, failed
    ones (all, of 64 KiB), replies with wrong bytes, runs of zeros by size
    (a/b/c/d/e), wrong zeros, other wrong bytes | the first failure | the
    first wrong byte."""
    path, size = CFG["file"], CFG["size"]
    span, zeros_from = CFG.get("span", size), CFG.get("zeros_from", size)
    if "ref" in CFG:
        with open(CFG["ref"], "rb") as f:
            ref = f.read()
    else:
        ref = race_pattern(size)
    rounds = None
    if "rounds" in CFG:
        with open(CFG["rounds"], "rb") as f:
            rounds = mmap.mmap(f.fileno(), 8, prot=mmap.PROT_READ)
    start = time.monotonic()
    lines = {}

    def reader(k, name):
        tls, codec = name == "yxps", "lz4" if name == "lz4" else "none"
        fig = dict.fromkeys(("reads", "short", "failed", "failed_64k", "bad", "zero_runs",
                             "zero_bytes", "other"), 0)
        fig["zero_runs"] = [0] * len(RACE_SIZES)
        first, first_wrong = [], []
        rnd = random.Random(CFG["seed"] * 10 + k)

        def failed(text, n=0):
            fig["failed"] += 1
            fig["failed_64k"] += n == RACE_SIZES[0]
            if not first:
                first.append(text)

        def go_on():
            t = time.monotonic() - start
            return t < 60 and (t < CFG["seconds"] or fig["reads"] < CFG["min_reads"] or
                               (rounds is not None and
                                struct.unpack("<Q", rounds[0:8])[0] < CFG["min_rounds"]))

        s = None
        try:
            while go_on():
                if s is None:
                    s = conn(tls)
                    check(login(s) == (0, ""), "login")
                    check(pack(s, codec) == (0, ""), "PACK %s" % codec)
                    e, t, fd = open_(s, path, RO)
                    check(e == 0, "open %r" % ((e, t),))
                kind = fig["reads"] % len(RACE_SIZES)
                n = RACE_SIZES[kind]
                off = rnd.randrange((span - n) // 4096 + 1) * 4096
                if fig["reads"] % 4 == 3:
                    off = min(off + rnd.randrange(1, 4096), span - n)
                fig["reads"] += 1
                try:
                    send(s, PREAD, pread_fields(fd, n, off))
                    r = reply(s)
                except (OSError, Fail) as ex:
                    r = "%s: %s" % (type(ex).__name__, ex)
                if not isinstance(r, list):
                    failed("read of %d at %d: %s" % (n, off, r or "connection closed"), n)
                    s.close()
                    s = None
                    continue
                r = dict(r)
                if r["errno"] != 0:
                    failed("read of %d at %d: %d %s" % (n, off, r["errno"], r["errno_str"]), n)
                    continue
                data = r["data"]
                if codec == "lz4" and 0 < r["len"] <= n:
                    try:
                        data = lz4.block.decompress(data, uncompressed_size=r["len"])
                    except lz4.block.LZ4BlockError as ex:
                        failed("read of %d at %d: %s" % (n, off, ex), n)
                        continue
                if not 0 <= r["len"] <= n or len(data) != r["len"]:
                    failed("read of %d at %d: len %d, %d bytes" % (n, off, r["len"], len(data)), n)
                    continue
                if len(data) < n:
                    fig["short"] += 1
                want = ref[off:off + len(data)]
                if off + len(data) > zeros_from:
                    # Zeros the file held there: taken as its bytes.
                    k = max(zeros_from - off, 0)
                    data = data[:k] + bytes(w if g == 0 else g
                                            for g, w in zip(data[k:], want[k:]))
                race_check(data, want, off, kind, fig, first_wrong)
        except Exception as ex:  # noqa: BLE001
            failed("%s: %s" % (type(ex).__name__, ex))
        if s is not None:
            s.close()
        fig["zero_runs"] = "/".join(str(z) for z in fig["zero_runs"])
        lines[name] = " | ".join([" ".join([name] + [str(v) for v in fig.values()]),
                                  "".join(first), "".join(first_wrong)])

    threads = [threading.Thread(target=reader, args=(k, name))
               for k, name in enumerate(("yxp", "yxps", "lz4"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return "\n".join(lines[n] for n in ("yxp", "yxps", "lz4"))


def raw_reply(s):
    """The whole reply frame as it came, or None when closed."""
    head, msg = w.read_reply(s)
    return None if msg is None else head[:4] + msg


def sc_wire():
    """The raw reply frames of plain reads: one line per read, its size and
    SHA-256, each reply's data checked against the file."""
    with open(CFG["file"], "rb") as f:
        src = f.read()
    size = len(src)
    cases = [(0, 4096), (0, 65536), (1, 65536 + 3), (12345, 1 << 20), (size - 70001, 1 << 20),
             (size - 65536, 65536), (size, 65536), (size + 5, 65536), (3, CFG["max"]),
             (0, CFG["max"]), (size - (3 << 19) - 5, CFG["max"]), (size - (2 << 19) - 7, CFG["max"])]
    out = []
    for tls in ([False, True] if CFG.get("tls_port") else [False]):
        s = conn(tls)
        check(login(s) == (0, ""), "login")
        check(pack(s, "none") == (0, ""), "PACK")
        e, t, fd = open_(s, CFG["file"], RO)
        check(e == 0, "open")

        def frame(code, fields, want):
            send(s, code, fields)
            raw = raw_reply(s)
            check(raw is not None, "closed after %r" % (fields,))
            r, order = call_parse(raw)
            check(r["errno"] == 0 and r["data"] == want and r["len"] == len(want),
                  "data of %r: errno %d len %d" % (fields, r["errno"], r["len"]))
            out.append("%d %s" % (len(raw), hashlib.sha256(raw).hexdigest()))

        for off, n in cases:
            frame(PREAD, pread_fields(fd, n, off), src[off:off + n])
        # Reads from the file's position: it advances by what each gave.
        pos = 0
        for n in (70000, 1 << 20, 65536 + 1):
            frame(READ, [w.u64("fd", fd), w.u32("len", n)], src[pos:pos + n])
            pos += min(n, max(0, size - pos))
        # Three requests in one send: three replies in order.
        pipelined = [(100, 65536), (7, 200000), (size - 10, 65536)]
        s.sendall(b"".join(w.request(PREAD, w.message(pread_fields(fd, n, off)))
                           for off, n in pipelined))
        for off, n in pipelined:
            raw = raw_reply(s)
            check(raw is not None, "closed in pipelined reads")
            r, _ = call_parse(raw)
            check(r["data"] == src[off:off + n], "pipelined read %d" % off)
            out.append("%d %s" % (len(raw), hashlib.sha256(raw).hexdigest()))
        check(close(s, fd) == (0, "Success."), "close")
        s.close()
    return "\n".join(out)


def small_window_session(rcvbuf, timeout):
    """A plain session on "port", logged in, packing none, whose receive
    buffer is rcvbuf bytes (set before connecting, so the window stays
    small)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", CFG["port"]))
    check(login(s) == (0, ""), "login")
    check(pack(s, "none") == (0, ""), "PACK")
    return s


def sc_slow_reader():
    """Plain preads of "piece" bytes at rising offsets for "seconds", each
    reply taken at "rate" bytes a second through a small receive buffer and
    checked against the file (which keeps its bytes): "ok reads=N"."""
    with open(CFG["file"], "rb") as f:
        src = f.read()
    s = small_window_session(65536, 30)
    e, t, fd = open_(s, CFG["file"], RO)
    check(e == 0, "open")
    piece, rate = CFG["piece"], CFG["rate"]
    end = time.monotonic() + CFG["seconds"]
    off = reads = 0
    while time.monotonic() < end:
        send(s, PREAD, pread_fields(fd, piece, off))
        t0 = time.monotonic()
        got = bytearray()
        head = w.recv_exact(s, 8)
        check(len(head) == 8, "closed")
        n = struct.unpack(">I", head[4:8])[0] & w.MAX_LEN
        left = w.pad4(n) - 4
        while left:
            b = s.recv(min(left, 16384))
            check(b, "closed mid-reply")
            got += b
            left -= len(b)
            ahead = t0 + len(got) / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        r, _ = call_parse(head + bytes(got))
        check(r["errno"] == 0 and r["data"] == src[off:off + piece],
              "read at %d: errno %d len %d" % (off, r["errno"], r["len"]))
        reads += 1
        off = (off + piece) % (len(src) - piece)
    s.close()
    return "ok reads=%d" % reads


def sc_lease_holders():
    """Sessions of "per" read-only handles each, "handles" in all, of the
    "files" in turn (session k opens files[k % len(files)]); every handle
    takes its lease with a plain 64 KiB pread. With "unread", each session
    then sends one more pread and never reads its reply. Prints "ready",
    holds all until the file "stop" exists, then closes."""
    files, per, total = CFG["files"], CFG["per"], CFG["handles"]
    socks = []
    done = 0
    while done < total:
        s = small_window_session(65536, 60)
        path = files[len(socks) % len(files)]
        fd = None
        for k in range(min(per, total - done)):
            e, t, fd = open_(s, path, RO)
            check(e == 0, "open %d: %d %s" % (done + k, e, t))
            # The session's first reply shows its pace.
            for _ in range(2 if k == 0 else 1):
                e, t, n, _f, _d = pread(s, fd, 65536, 0, "none")
                check(e == 0 and n == 65536, "pread: %d %s" % (e, t))
        done += min(per, total - done)
        if CFG.get("unread"):
            send(s, PREAD, pread_fields(fd, 65536, 0))
        socks.append(s)
    print("ready", flush=True)
    while not os.path.exists(CFG["stop"]):
        time.sleep(0.05)
    for s in socks:
        s.close()
    return "ok sessions=%d" % len(socks)


def sc_fresh_handles():
    """"sessions" sessions, each for "seconds": open a fresh read-only
    handle of "file", read 64 KiB twice at once (the second may go under a
    read lease), send one more pread and leave its reply unread for "hold"
    seconds, then read it and close the handle. "ok cycles=N"."""
    cycles = [0]
    errors = []

    def one():
        try:
            s = small_window_session(65536, 60)
            end = time.monotonic() + CFG["seconds"]
            while time.monotonic() < end:
                e, t, fd = open_(s, CFG["file"], RO)
                check(e == 0, "open: %d %s" % (e, t))
                for _ in range(2):
                    e, t, n, _f, _d = pread(s, fd, 65536, 0, "none")
                    check(e == 0, "pread: %d %s" % (e, t))
                send(s, PREAD, pread_fields(fd, 65536, 0))
                time.sleep(min(CFG["hold"], max(0, end - time.monotonic())))
                check(reply(s) is not None, "closed")
                close(s, fd)
                cycles[0] += 1
            s.close()
        except Exception as e:  # noqa: BLE001
            errors.append(str(e))

    threads = [threading.Thread(target=one) for _ in range(CFG["sessions"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not errors, "; ".join(errors))
    return "ok cycles=%d" % cycles[0]


def sc_stalled_reader():
    """A client with a small receive buffer: 64 KiB plain preads of "file"
    at pace (the later ones go under a read lease), then a pread of "piece"
    bytes of which it reads 16 KiB and stops. Prints "stalled", waits for
    the file "cut", then reads what comes until the connection ends:
    "ok queued=Q after=A end=E bad=B", Q the bytes its socket held when
    told of the cut, A those it read in all after that, E how it ended, B
    the bytes past the first Q that differ from "orig" (the file's bytes
    before the cut); then "again=ok" when a new session's read of the same
    range answers the file as the cut left it."""
    import fcntl
    import termios
    with open(CFG["orig"], "rb") as f:
        orig = f.read()
    s = small_window_session(4096, 30)
    e, t, fd = open_(s, CFG["file"], RO)
    check(e == 0, "open")
    for i in range(4):
        e, t, n, _f, d = pread(s, fd, 65536, 65536 * i, "none")
        check(e == 0 and d == orig[65536 * i:65536 * (i + 1)], "pread %d" % i)
    off = 4 * 65536
    send(s, PREAD, pread_fields(fd, CFG["piece"], off))
    head = w.recv_exact(s, 8)
    got = bytearray()
    while len(got) < 16384:
        b = s.recv(16384 - len(got))
        check(b, "closed early")
        got += b
    print("stalled", flush=True)
    while not os.path.exists(CFG["cut"]):
        time.sleep(0.01)
    queued = struct.unpack("i", fcntl.ioctl(s, termios.FIONREAD, b"\0\0\0\0"))[0]
    start = len(got)
    end = "eof"
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except OSError as e:  # noqa: BLE001
        end = type(e).__name__
    after = got[start:]
    # The reply's data starts past its head: find it by the first bytes.
    at = got.find(orig[off:off + 64])
    bad = 0
    if at >= 0:
        data = got[at:]
        for i in range(max(0, start + queued - at), min(len(data), CFG["piece"])):
            if data[i] != orig[off + i]:
                bad += 1
    s.close()
    # As a resuming client does: a new session reads the range again, and
    # gets the file as the cut left it.
    s = small_window_session(65536, 30)
    e, t, fd = open_(s, CFG["file"], RO)
    check(e == 0, "open again")
    with open(CFG["file"], "rb") as f:
        now = f.read()
    e, t, n, _f, d = pread(s, fd, CFG["piece"], off, "none")
    again = "ok" if e == 0 and d == now[off:off + CFG["piece"]] else "bad"
    s.close()
    return "ok queued=%d after=%d end=%s bad=%d again=%s" % (queued, len(after), end, bad, again)


def call_parse(raw):
    attrs, rem = w.walk(raw[8:])
    check(rem == 0, "reply has %d stray bytes" % rem)
    out = {}
    order = []
    for a in attrs:
        name, val = a.header()
        name = name.decode()
        order.append(name)
        if a.type == w.INT32:
            out[name] = struct.unpack(">i", val)[0]
        elif a.type == w.STRING:
            out[name] = val[:-1].decode("latin-1")
        else:
            out[name] = bytes(val)
    return out, order


def sc_drop():
    """Asks for large reads and closes at once, on both transports; then a
    new session reads: "ok"."""
    for tls in ([False, True] if CFG.get("tls_port") else [False]):
        for k in range(3):
            s = conn(tls)
            check(login(s) == (0, ""), "login")
            check(pack(s, "none") == (0, ""), "PACK")
            e, t, fd = open_(s, CFG["file"], RO)
            check(e == 0, "open")
            send(s, PREAD, pread_fields(fd, CFG["max"], 0))
            if k == 1:
                s.recv(100000)  # part of the reply, then away
            s.close()
        s = conn(tls)
        check(login(s) == (0, ""), "login after drops")
        check(pack(s, "none") == (0, ""), "PACK after drops")
        e, t, fd = open_(s, CFG["file"], RO)
        r = pread(s, fd, 1 << 20, 0, "none")
        with open(CFG["file"], "rb") as f:
            check(r[4] == f.read(1 << 20), "read after drops")
        s.close()


def sc_stream():
    """Reads until the connection ends; prints "ended"."""
    s = conn()
    check(login(s) == (0, ""), "login")
    check(pack(s, "none") == (0, ""), "PACK")
    e, t, fd = open_(s, CFG["file"], RO)
    check(e == 0, "open")
    print("streaming", flush=True)
    try:
        while True:
            send(s, PREAD, pread_fields(fd, 65536, 0))
            if reply(s) is None:
                break
    except OSError:
        pass
    return "ended"


def sc_idle():
    """Logs in and waits; prints "ended" when the server closes."""
    s = conn(timeout=30)
    check(login(s) == (0, ""), "login")
    print("idle", flush=True)
    try:
        d = s.recv(1)
        check(d == b"", "data while idle")
    except ConnectionResetError:
        pass
    return "ended"


def sc_trace():
    """Every traced request once as it succeeds and once as it fails, in a
    fixed order on one session of the "dir" folder (file "f", folder "sub"),
    for the trace lines the server writes."""
    d = CFG["dir"]
    f, miss, sub = d + "/f", d + "/missing", d + "/sub"
    s = conn()
    check(login(s) == (0, ""), "login")
    check(pack(s, "lz4") == (0, ""), "pack")
    bad = 12345
    e, _, fd = open_(s, f, RW | CREAT)
    check(e == 0 and fd > 0, "open")
    open_(s, miss, RO)
    r, _ = call(s, OPEN2, [w.string("path", f), w.u32("flag", 2), w.u32("mode", 0o644)])
    fd2 = r["fd"]
    call(s, OPEN2, [w.string("path", miss), w.u32("flag", 0), w.u32("mode", 0)])
    e, _, fd3 = wopen(s, f, 0x80000000, 3)
    wopen(s, miss, 0x80000000, 3)
    for h in (fd, bad):
        pwrite(s, h, b"0123456789abcdef", 0, "lz4")
        call(s, WRITE, [w.u64("fd", h), w.u32("flags", 0), w.u32("len", 4),
                        w.binary("data", packed("lz4", b"wxyz"))])
        pread(s, h, 8, 0, "lz4")
        call(s, READ, [w.u64("fd", h), w.u32("len", 4)])
        pwritx(s, h, 1, 16, 32)
        call(s, SEEK, [w.u64("fd", h), w.u64("offset", 4), w.u64("mode", 0)])
        call(s, FSYNC, [w.u64("fd", h)])
        call(s, FTRUNCATE, [w.u64("fd", h), w.u64("len", 40)])
        call(s, FLOCK, [w.u64("fd", h), w.u32("type", 0x12), w.u64("offset", 0),
                        w.u64("len", 1)])
        call(s, FLOCK, [w.u64("fd", h), w.u32("type", 3), w.u64("offset", 0),
                        w.u64("len", 1)])
        call(s, FUTIME, [w.u64("fd", h), w.u64("time_access", 1000000000),
                         w.u64("time_write", 1000000000), w.u64("time_create", 0)])
        call(s, FUTIME2, [w.u64("fd", h), w.u64("time_access", 1000000000),
                          w.u64("time_write", 1000000000), w.u64("time_create", 0),
                          w.u32("time_access_ns", 5), w.u32("time_write_ns", 5),
                          w.u32("time_create_ns", 0)])
        fstat(s, FSTAT, h)
        fstat(s, FSTAT2, h)
        call(s, FINFO, [w.u64("fd", h)])
    for p in (f, miss):
        stat(s, STAT, p)
        stat(s, STAT2, p)
        stat(s, LSTAT2, p)
        call(s, STATFS, [w.string("path", p)])
    lsetxattr(s, miss, "user.t", b"v")
    os.mkdir(sub)
    e, _, dfd = opendir(s, d, "*")
    opendir(s, miss, "*")
    e, _, dfd2 = opendir(s, d, "", 0)
    opendir(s, miss, "", 0)
    lens = []  # what each listing reply holds: its length depends on the machine
    for h in (dfd, bad):
        lens.append(readdir(s, h, 4096, False)[2])
        lens.append(readdir(s, h, 4096, True)[2])
        closedir(s, h)
    closedir(s, dfd2)
    ioctl(s, w.YXD_IOCTL_MKDIR, d + "/made")
    ioctl(s, w.YXD_IOCTL_MKDIR, miss + "/made")
    ioctl(s, w.YXD_IOCTL_RENAME, d + "/made\t" + d + "/moved\t0")
    # The ioctl2 path sub-commands, each as it works and as it fails.
    os.symlink("f", d + "/ln")
    with open(d + "/c", "wb") as o:
        o.write(b"abc")
    for cmd, text in ((w.YXD_IOCTL2_STATVFS, f), (w.YXD_IOCTL2_STATVFS, miss),
                      (w.YXD_IOCTL2_READLINK, d + "/ln"), (w.YXD_IOCTL2_READLINK, f),
                      (w.YXD_IOCTL2_LLSXATTR, miss), (w.YXD_IOCTL2_LGETXATTR, miss + "\tuser.t"),
                      (w.YXD_IOCTL2_LRMXATTR, miss + "\tuser.t"),
                      (w.YXD_IOCTL2_CDIR_MT, d + "\tsub"), (w.YXD_IOCTL2_CDIR_MT, d + "\tmissing"),
                      (w.YXD_IOCTL2_REALPATH_MT, d + "\tf"),
                      (w.YXD_IOCTL2_GET_CRC32, d + "/c"), (w.YXD_IOCTL2_GET_CRC32, miss)):
        call(s, IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd),
                         w.binary("data", text.encode() + b"\0"), w.u32("olen", 4096)])
    call(s, LSBLK, [])
    for h in (fd, fd2, fd3, bad):
        close(s, h)
    s.close()
    return "ok lens=" + ",".join(str(n) for n in lens)


def main(scenarios=None):
    global CFG
    CFG.clear()
    CFG.update(json.loads(sys.argv[2]))
    fn = (scenarios or globals()).get("sc_" + sys.argv[1])
    if not fn:
        sys.exit("no scenario " + sys.argv[1])
    try:
        r = fn()
        print(r if isinstance(r, str) else "ok")
    except Fail as e:
        print("FAIL", e)
    except Exception as e:  # noqa: BLE001
        print("ERROR %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()

# Scenarios of the ioctl2 data engines (hashing, byte counts, pattern
# writes, chained reads and writes) against a live yxd, compared with
# coreutils, openssl, xxhsum, rhash and python3's own modules.
#
#   yxd_jobs.py SCENARIO JSON
# JSON: as yxd_rw.py, plus "file" (a random file, read only) and "wfile"
# (a random file the scenarios may write). Prints "ok", or the first failure.
import collections
import hashlib
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
RO, RW = 0x1, 0x4
QHASH_INIT, QHASH_CAL, QHASH_GET, BCOUNT_INIT, BCOUNT_CAL = (
    w.YXD_IOCTL2_QHASH_INIT, w.YXD_IOCTL2_QHASH_CAL, w.YXD_IOCTL2_QHASH_GET,
    w.YXD_IOCTL2_BCOUNT_INIT, w.YXD_IOCTL2_BCOUNT_CAL)
PWRITEX_EXEC, PWRITEX_INIT, GET_CAPS, QHASH_GET2 = (
    w.YXD_IOCTL2_PWRITEX_EXEC, w.YXD_IOCTL2_PWRITEX_INIT, w.YXD_IOCTL2_GET_CAPS,
    w.YXD_IOCTL2_QHASH_GET2)
CHAIN_READ, CHAIN_WRITE = w.YXD_IOCTL2_CHAIN_READ, w.YXD_IOCTL2_CHAIN_WRITE
MIB = 1 << 20
BAD_FD = (-4, "Invalid handle.")
UNSUPPORTED_HASH = (-37, "unsupported hash, please upgrade yxd to the latest version")
# flag, digest length, peer command printing the hex digest first
PEERS = [(0x1, 16, "md5sum"), (0x2, 20, "sha1sum"), (0x10, 32, "sha256sum"),
         (0x40, 64, "sha512sum"), (0x100, 32, "openssl dgst -sm3 -r"), (0x400, 16, "xxhsum -H2"),
         (0x1000, 4, "rhash --crc32c")]


def io2(s, cmd, data=b"", olen=4096, fd=0, nul=True):
    if isinstance(data, str):
        data = data.encode()
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", fd), w.u32("cmd", cmd),
                                  w.binary("data", data + (b"\0" if nul else b"")),
                                  w.u32("olen", olen)])
    return r["errno"], r["errno_str"], r["data"]


def text(d):
    return d.split(b"\0")[0].decode()


def session():
    s = rw.conn()
    check(rw.login(s) == (0, ""), "login")
    return s


def opened(s, path, flags=RO):
    e, t, fd = rw.open_(s, path, flags)
    check(e == 0 and fd > 0, "open %s: %r" % (path, (e, t)))
    return fd


def peer(cmd, path):
    out = subprocess.run("%s '%s'" % (cmd, path), shell=True, capture_output=True, text=True)
    return out.stdout.split()[0].lower()


def ok(r, what):
    check(r[0] == 0 and r[1] == "", "%s: %r" % (what, r[:2]))
    return r[2]


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def sc_hash():
    f = CFG["file"]
    size = os.path.getsize(f)
    ranges = [(o, min(2 * MIB, size - o)) for o in range(0, size, 2 * MIB)]
    # Connection A hashes the first ranges and keeps the running state.
    a = session()
    fd = opened(a, f)
    ok(io2(a, QHASH_INIT, "%x\t%d\t%d\t0\t" % (fd, 0x1553, MIB)), "init")
    state = ""
    for off, n in ranges[:2]:
        state = text(ok(io2(a, QHASH_CAL, "%d\t%d" % (off, n)), "cal %d" % off))
    check(state.startswith("crc32c ") and "\nxxh3 " in state, "state %r" % state[:80])
    a.close()
    # Connection B resumes from that text in a session of its own.
    b = session()
    fd = opened(b, f)
    ok(io2(b, QHASH_INIT, "%x\t%d\t%d\t0\t%s" % (fd, 0x1553, MIB, state)), "resume")
    for off, n in ranges[2:]:
        ok(io2(b, QHASH_CAL, "%d\t%d" % (off, n)), "cal %d" % off)
    for flag, n, cmd in PEERS:
        d = ok(io2(b, QHASH_GET, str(flag), olen=64), "get 0x%x" % flag)
        check(len(d) == 64, "get answers olen bytes")
        check(d[:n].hex() == peer(cmd, f), "0x%x differs from %s" % (flag, cmd))
    e, _, d = io2(b, QHASH_GET, "4", olen=64)
    check(e != 0 and d == bytes(64), "a flag not enabled: %r" % e)
    # Per-block digests of one range, against hashlib block by block.
    ok(io2(b, QHASH_INIT, "%x\t4\t65536\t1\t" % fd), "pmd5 init")
    ok(io2(b, QHASH_CAL, "%d\t%d" % (MIB, MIB)), "pmd5 cal")
    rec = text(ok(io2(b, QHASH_GET2, olen=65536), "get2"))
    data = open(f, "rb").read()[MIB:2 * MIB]
    want = "|".join(hashlib.md5(data[i:i + 65536]).hexdigest() for i in range(0, MIB, 65536))
    check(rec == "pmd5 " + want, "records %r" % rec[:80])
    check(ok(io2(b, GET_CAPS), "caps") == b"1fff\0", "caps")
    b.close()


def chain_req(base, entries):
    return struct.pack("<q", base) + b"".join(struct.pack("<iI", o, n) for o, n in entries)


def sc_engines():
    f, wf = CFG["file"], CFG["wfile"]
    data = open(f, "rb").read()
    size = len(data)
    s = session()
    fd = opened(s, f)
    # Byte counts of an odd range against collections.Counter.
    ok(io2(s, BCOUNT_INIT, "%x\t0\t0\t0\t" % fd), "bcount init")
    d = ok(io2(s, BCOUNT_CAL, "%d\t%d" % (1000, 3 * MIB + 7)), "bcount cal")
    c = collections.Counter(data[1000:1000 + 3 * MIB + 7])
    check(text(d) == ",".join("%x" % c[i] for i in range(256)), "counts differ")
    # Chained reads: the answer stops after the first short entry.
    base = 1000
    entries = [(0, 10), (-500, 20), (size - base - 5, 10), (0, 10)]
    want = b""
    for o, n in entries:
        got = data[base + o:base + o + n]
        want += struct.pack("<I", len(got)) + got
        if len(got) < n:
            break
    r = io2(s, CHAIN_READ, chain_req(base, entries), fd=fd, nul=False)
    check(ok(r, "chain read") == want, "chain read answer")
    e, t, d = io2(s, CHAIN_READ, b"1234567", fd=fd, nul=False)
    check(e != 0 and "lbs=7 <8" in t and d == bytes(4096), "7-byte chain read %r" % ((e, t),))
    # Pattern writes: a fill over 3 MiB, then random chunks.
    wfd = opened(s, wf, RW)
    orig = open(wf, "rb").read()
    ok(io2(s, PWRITEX_INIT, "%x\t%u\t%u" % (wfd, 0xAA, MIB)), "pwritex init")
    check(text(ok(io2(s, PWRITEX_EXEC, "4096\t%d" % (3 * MIB)), "pwritex")) == str(3 * MIB),
          "count")
    same = subprocess.run("cmp <(head -c %d /dev/zero | tr '\\0' '\\252') "
                          "<(tail -c +4097 '%s' | head -c %d)" % (3 * MIB, wf, 3 * MIB),
                          shell=True, executable="/bin/bash").returncode == 0
    check(same, "fill differs from head -c | tr")
    after = open(wf, "rb").read()
    check(after[:4096] == orig[:4096] and after[4096 + 3 * MIB:] == orig[4096 + 3 * MIB:],
          "pattern outside its range")
    ok(io2(s, PWRITEX_INIT, "%x\t256\t65536" % wfd), "random init")
    check(text(ok(io2(s, PWRITEX_EXEC, "0\t131072"), "random")) == "131072", "random count")
    now = open(wf, "rb").read(131072)
    check(now[:65536] != now[65536:] and now[:65536] != orig[:65536], "random chunks")
    # Chained writes: one count per entry.
    req = struct.pack("<q", 5000)
    pieces = [(0, b"abc"), (-4000, b"hello"), (100, b"")]
    for o, p in pieces:
        req += struct.pack("<iI", o, len(p)) + p
    r = io2(s, CHAIN_WRITE, req, fd=wfd, nul=False)
    check(ok(r, "chain write") == struct.pack("<3I", 3, 5, 0), "chain write counts")
    now = open(wf, "rb").read()
    check(now[5000:5003] == b"abc" and now[1000:1005] == b"hello", "chain write data")
    s.close()


def sc_refusals():
    f, wf = CFG["file"], CFG["wfile"]
    before = sha(wf)
    s = session()
    # Before their start, every step fails and answers olen zero bytes.
    for cmd, arg in ((QHASH_CAL, "0\t4096"), (QHASH_GET, "1"), (QHASH_GET2, ""),
                     (BCOUNT_CAL, "0\t4096"), (PWRITEX_EXEC, "0\t4096")):
        e, t, d = io2(s, cmd, arg, olen=100)
        check(e != 0 and d == bytes(100), "%d before its start: %r" % (cmd, (e, t)))
    wfd = opened(s, wf, RW)
    fd = opened(s, f)
    ok(io2(s, PWRITEX_INIT, "%x\t%u\t%u" % (wfd, 0xAA, 4096)), "pwritex init")
    ok(io2(s, QHASH_INIT, "%x\t1\t4096\t0\t" % fd), "hash init")
    ok(io2(s, BCOUNT_INIT, "%x\t0\t0\t0\t" % fd), "bcount init")
    cases = [
        ("block size 0", QHASH_INIT, "%x\t1\t0\t0\t" % fd, 4096, (-2,)),
        ("huge block", QHASH_INIT, "%x\t1\t%d\t0\t" % (fd, 1 << 30), 4096, (-2,)),
        ("unknown hash", QHASH_INIT, "%x\t%d\t4096\t0\t" % (fd, 0x2000), 4096, UNSUPPORTED_HASH),
        ("damaged state", QHASH_INIT, "%x\t1\t4096\t0\tmd5 zz" % fd, 4096, (-2,)),
        ("three fields", QHASH_INIT, "%x\t1\t4096" % fd, 4096, (-2,)),
        ("damaged counts", BCOUNT_INIT, "%x\t0\t0\t0\t1,2,3" % fd, 4096, (-2,)),
        ("huge read size", BCOUNT_INIT, "%x\t0\t%d\t0\t" % (fd, 1 << 30), 4096, (-2,)),
        ("negative length", QHASH_CAL, "0\t-1", 4096, (-2,)),
        ("negative count length", BCOUNT_CAL, "0\t-5", 4096, (-2,)),
        ("empty offset", PWRITEX_EXEC, "\t1048576", 4096, (-2,)),
        ("bad offset", PWRITEX_EXEC, "12x\t4096", 4096, (-2,)),
        ("no room for the count", PWRITEX_EXEC, "0\t4096", 0, None),
        ("fill 257", PWRITEX_INIT, "%x\t257\t4096" % wfd, 4096, (-2,)),
        ("huge chunk", PWRITEX_INIT, "%x\t0\t%d" % (wfd, 1 << 30), 4096, (-2,)),
        ("olen negative", GET_CAPS, "", -1, (-2,)),
        ("olen beyond a reply", GET_CAPS, "", 0x7FFFFFFF, (-2,)),
        ("caps olen 0", GET_CAPS, "", 0, None),
        ("sub-command 10112", 10112, "", 4096, (-37,)),
    ]
    for name, cmd, arg, olen, want in cases:
        e, t, d = io2(s, cmd, arg, olen=olen)
        check(e != 0, "%s succeeded" % name)
        if want:
            check((e, t)[:len(want)] == want, "%s: %r" % (name, (e, t)))
        n = 0 if cmd == 10112 or olen < 0 or olen > 0xFF0000 else olen
        check(d == bytes(n), "%s answers %d bytes" % (name, len(d)))
    check(sha(wf) == before, "refused requests changed the file")
    # The failures leave nothing behind: the next success reports success.
    check(io2(s, GET_CAPS)[:2] == (0, ""), "success after failures")
    s.close()


def sc_handles():
    """Handles named in start texts belong to this session and stay open."""
    f, wf = CFG["file"], CFG["wfile"]
    before = sha(wf)
    owner = session()
    theirs = opened(owner, wf, RW)
    s = session()
    starts = [(QHASH_INIT, "%x\t1\t4096\t0\t"), (BCOUNT_INIT, "%x\t0\t0\t0\t"),
              (PWRITEX_INIT, "%x\t0\t4096")]
    for cmd, fmt in starts:
        for fd in (0x777, theirs, 0, 1 << 40):
            check(io2(s, cmd, fmt % fd)[:2] == BAD_FD, "%d with 0x%x" % (cmd, fd))
    mine = opened(s, wf, RW)
    check(mine == theirs, "both sessions number from 1")
    # Closed after the start: the next step refuses it.
    steps = {QHASH_INIT: (QHASH_CAL, "0\t4096"), BCOUNT_INIT: (BCOUNT_CAL, "0\t4096"),
             PWRITEX_INIT: (PWRITEX_EXEC, "0\t4096")}
    for cmd, fmt in starts:
        fd = opened(s, wf, RW)
        ok(io2(s, cmd, fmt % fd), "start %d" % cmd)
        check(rw.close(s, fd)[0] == 0, "close")
        step, arg = steps[cmd]
        check(io2(s, step, arg)[:2] == BAD_FD, "%d after the close" % step)
    check(sha(wf) == before, "file changed through a refused handle")
    check(io2(owner, GET_CAPS)[:2] == (0, ""), "owner still served")
    owner.close()
    s.close()


if __name__ == "__main__":
    rw.main(globals())

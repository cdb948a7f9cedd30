# Scenarios of the file requests (opens, stat and information, directories,
# handle requests, restores, attacks) against a live yxd, through the client
# of yxd_rw.py, compared with python3's os module and coreutils.
#
#   yxd_files.py SCENARIO JSON
# JSON: as yxd_rw.py, plus "T" (a scratch tree root the accounts "writer"
# and "reader" may reach under T/data/), "wpw"/"rpw" (their passwords) and
# scenario values. Prints "ok", or the first failure.
import errno
import hashlib
import os
import stat as st
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check, no_reply  # noqa: E402

w = rw.w
RO, WO, RW, CREAT, TRUNC, BDEV, EXCL = 0x1, 0x2, 0x4, 0x8, 0x20, 0x8000, 0x400000
NAME_ZZ_END, ARGS = 0x80000, 0x100000
DENIED_CONF = (-113, "Permission denied (blocked by config)")
DENIED_RULE = (-10, "Permission denied (blocked by rule)")
BLOCKED = (-10, "Permission denied (blocked by config)")
READONLY = (-113, "yxd config is in read-only mode")
INVALID = (-2, "Invalid parameter.")
BAD_FD = (-4, "Invalid handle.")
SET_FSTAT, CREATE_STAT, CREATE_STAT2, SET_LSTAT, SET_STAT = (
    w.YXD_IOCTL_SET_FILE_FSTAT, w.YXD_IOCTL_CREATE_FILE_STAT, w.YXD_IOCTL_CREATE_FILE_STAT2,
    w.YXD_IOCTL_SET_FILE_LSTAT, w.YXD_IOCTL_SET_FILE_STAT)


def session(user=None, pwd=None, codec="lz4"):
    s = rw.conn()
    check(rw.login(s, user, pwd) == (0, ""), "login %s" % user)
    check(rw.pack(s, codec) == (0, ""), "PACK")
    return s


def writer():
    return session("writer", CFG["wpw"])


def reader():
    return session("reader", CFG["rpw"])


def T(*parts):
    return os.path.join(CFG["T"], *parts)


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()


def q(path):
    return "'" + path.replace("'", "'\\''") + "'"


def stat_c(fmt, path, follow=False):
    return sh("stat %s-c %s %s" % ("-L " if follow else "", q(fmt), q(path)))


def type_code(mode):
    if st.S_ISDIR(mode):
        return 1
    if st.S_ISBLK(mode):
        return 5
    if st.S_ISCHR(mode) or st.S_ISFIFO(mode) or st.S_ISSOCK(mode):
        return 3
    if st.S_ISLNK(mode):
        return 0x102
    return 2


def cesc_decode(b):
    """The tab escape undone: C escapes and three-digit octal."""
    out = bytearray()
    i = 0
    simple = {ord("\\"): 92, ord("t"): 9, ord("n"): 10, ord("r"): 13, ord("b"): 8, ord("f"): 12}
    while i < len(b):
        c = b[i]
        if c != 92:
            out.append(c)
            i += 1
            continue
        n = b[i + 1]
        if n in simple:
            out.append(simple[n])
            i += 2
        else:
            out.append(int(b[i + 1:i + 4], 8))
            i += 4
    return bytes(out)


def tree_state(root):
    """Content hash, mode, owner and times of every entry below root."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            s = os.lstat(p)
            h = ""
            if st.S_ISREG(s.st_mode):
                h = hashlib.sha256(open(p, "rb").read()).hexdigest()
            elif st.S_ISLNK(s.st_mode):
                h = os.readlink(p)
            out[p] = (h, s.st_mode, s.st_uid, s.st_gid, s.st_mtime_ns, s.st_size)
    return out


def rss_kib():
    for line in open("/proc/%d/status" % CFG["pid"]):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


# ---- opens ----

def sc_open():
    os.makedirs(T("data"), exist_ok=True)
    f = T("data", "f")
    open(f, "wb").write(b"hello")
    try:
        os.setxattr(f, "user.k", b"v1")
        xattrs = True
    except OSError:  # a file system without user attributes
        xattrs = False
    r = reader()
    # Intent of each open form, as an account without write rights sees it.
    cases = [
        ("open RO", lambda: rw.open_(r, f, RO), True),
        ("open 0", lambda: rw.open_(r, f, 0), False),
        ("open RO|TRUNC", lambda: rw.open_(r, f, RO | TRUNC), False),
        ("open BDEV", lambda: rw.open_(r, f, BDEV), False),
        ("open2 0x44", lambda: rw.open2(r, f, 0x44, 0o644), False),
        ("open2 0x40", lambda: rw.open2(r, f, 0x40, 0), True),
        ("open2 3", lambda: rw.open2(r, f, 3, 0), False),
        ("wopen 3 read", lambda: rw.wopen(r, f, 0x80000000, 3), True),
        ("wopen 3 write", lambda: rw.wopen(r, f, 0x40000000, 3), False),
        ("wopen 3 delete", lambda: rw.wopen(r, f, 0x80000000, 3, 0x04000000), False),
    ] + [("wopen %d" % d, (lambda d=d: rw.wopen(r, f, 0x80000000, d)), False)
         for d in (1, 2, 4, 5)]
    for name, fn, reads in cases:
        e, t, fd = fn()
        if reads:
            check(e == 0 and t == "" and 0 < fd < 1 << 32, "%s: %r" % (name, (e, t, fd)))
            check(rw.close(r, fd) == (0, "Success."), "%s close" % name)
        else:
            check((e, t, fd) == DENIED_CONF + (0,), "%s: %r" % (name, (e, t, fd)))
    check(open(f, "rb").read() == b"hello", "file changed by refused opens")
    e, t, fd = rw.open_(r, T("outside", "x"), RO)
    check((e, t, fd) == DENIED_RULE + (0,), "outside: %r" % ((e, t, fd),))
    r.close()

    a = session()
    if CFG.get("log"):
        e, t, fd = rw.open_(a, "anything?type=app_log", RO | ARGS)
        check(e == 0 and fd > 0, "app_log %r" % ((e, t),))
        head = rw.pread(a, fd, 16, 0, "lz4")
        check(head[0] == 0 and head[4] == open(CFG["log"], "rb").read()[:16], "app_log head")
        rw.close(a, fd)
    e, t, fd = rw.open_(a, "?type=other", RO | ARGS)
    check((e, t, fd) == (-78, "Generic not found error.", 0), "type=other %r" % ((e, t, fd),))
    # An attribute opened as a file by its escaped NAME_ZZ_END name.
    if xattrs:
        e, t, fd = rw.open_(a, f + "\\0X\\0user.k", RO | NAME_ZZ_END)
        check(e == 0 and fd > 0, "zz open %r" % ((e, t),))
        r2 = rw.pread(a, fd, 16, 0, "lz4")
        check(r2[0] == 0 and r2[4] == b"v1", "zz read %r" % (r2,))
    # A NAME_ZZ_END name without items is the plain file the rules judged.
    e, t, fd = rw.open_(a, f, RO | NAME_ZZ_END)
    check(e == 0 and fd > 0, "zz open without items %r" % ((e, t),))
    check(rw.pread(a, fd, 16, 0, "lz4")[4] == open(f, "rb").read()[:16], "zz plain read")
    rw.close(a, fd)
    # A request missing any attribute gets no reply; the next is answered.
    rw.send(a, rw.OPEN, [w.string("path", f)])
    check(no_reply(a) is True, "open without mode answered")
    rw.send(a, rw.WOPEN, [w.string("path", f), w.u32("desire_access", 0x80000000),
                          w.u32("share_mode", 3), w.string("sec_attrib", ""),
                          w.u32("creat_disp", 3), w.u32("flag_attrib", 0)])
    check(no_reply(a) is True, "wopen without temp_handle answered")
    rw.send(a, rw.OPEN2, [w.string("path", f), w.u32("flag", 0)])
    check(no_reply(a) is True, "open2 without mode answered")
    rw.send(a, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", w.YXD_IOCTL2_GET_CRC32),
                           w.binary("data", f.encode() + b"\0")])
    check(no_reply(a) is True, "ioctl2 without olen answered")
    e, t, fd2 = rw.open_(a, f, RO)
    check(e == 0 and fd2 > 0, "served after the unanswered ones")
    a.close()


def sc_open_secret():
    """Opens that fail with secrets in their names (the trace must mask them)."""
    a = session()
    for name, flags in (("http://u:s3cret@127.0.0.1:1/x?key=s3cret", RO | BDEV),
                        ("nbd://127.0.0.1:1/x?password=s3cret&type=x", RO | ARGS)):
        e, t, fd = rw.open_(a, name, flags)
        check(e != 0 and fd == 0, "%s opened" % name)
    a.close()


# ---- stat and information ----

def make_stat_fixture():
    d = T("data", "st")
    os.makedirs(d + "/dir", exist_ok=True)
    open(d + "/file", "wb").write(b"x" * 5000)
    for n, target in (("lfile", "file"), ("ldir", "dir")):
        if not os.path.lexists(d + "/" + n):
            os.symlink(target, d + "/" + n)
    if not os.path.exists(d + "/fifo"):
        os.mkfifo(d + "/fifo")
    with open(d + "/sparse", "wb") as fh:
        fh.seek(10 << 20)
        fh.write(b"end")
    os.utime(d + "/file", ns=(1600000000123456789, 1500000000987654321))
    paths = [d + "/" + n for n in ("file", "dir", "lfile", "ldir", "fifo", "sparse")]
    paths.append("/dev/null")
    try:
        if not os.path.exists(d + "/blk"):
            os.mknod(d + "/blk", st.S_IFBLK | 0o600, os.makedev(7, 200))
        paths.append(d + "/blk")
    except OSError:
        pass
    return paths


def check_stat_reply(r, order, s, long_form, what):
    check(order == (rw.STAT_LONG if long_form else rw.STAT_SHORT), "%s order %s" % (what, order))
    want = {"errno": 0, "errno_str": "Success.", "type": type_code(s.st_mode),
            "attrib_mode": s.st_mode, "uid": s.st_uid, "gid": s.st_gid, "len": s.st_size,
            "time_access": s.st_atime_ns // 10**9, "time_write": s.st_mtime_ns // 10**9,
            "time_create": s.st_ctime_ns // 10**9}
    if long_form:
        want.update({"time_access_ns": s.st_atime_ns % 10**9,
                     "time_write_ns": s.st_mtime_ns % 10**9,
                     "time_create_ns": s.st_ctime_ns % 10**9, "st_nlink": s.st_nlink,
                     "st_dev": s.st_dev, "st_rdev": s.st_rdev, "st_ino": s.st_ino,
                     "st_blksize": s.st_blksize, "st_blocks": s.st_blocks})
    for k, v in want.items():
        got = r[k] & 0xFFFFFFFF if k in ("attrib_mode", "uid", "gid", "type") else r[k]
        check(got == v, "%s %s: %r want %r" % (what, k, r[k], v))


def check_coreutils(r, path, follow, what):
    # The same figures as coreutils prints them.
    f = stat_c("%f %u %g %s %X %Y %Z %h %d %r %i %o %b", path, follow).split()
    mine = ["%x" % r["attrib_mode"], str(r["uid"]), str(r["gid"]), str(r["len"]),
            str(r["time_access"]), str(r["time_write"]), str(r["time_create"]),
            str(r["st_nlink"]), str(r["st_dev"]), str(r["st_rdev"]), str(r["st_ino"]),
            str(r["st_blksize"]), str(r["st_blocks"])]
    check(f == mine, "%s coreutils %s / %s" % (what, f, mine))


def sc_stat():
    paths = make_stat_fixture()
    types = set()
    a = session()
    for p in paths:
        for code, follow, long_form in ((rw.STAT, True, False), (rw.STAT2, True, True),
                                        (rw.LSTAT2, False, True)):
            s = os.stat(p) if follow else os.lstat(p)
            r, order = rw.stat(a, code, p)
            what = "%s code %d" % (p, code)
            check_stat_reply(r, order, s, long_form, what)
            if long_form:
                check_coreutils(r, p, follow, what)
            types.add(r["type"])
    want_types = {1, 2, 3, 258} | ({5} if paths[-1].endswith("blk") else set())
    check(types == want_types, "type codes %s" % sorted(types))
    # Handles: the short and the long form.
    for p in (paths[0], paths[5]):
        e, t, fd = rw.open_(a, p, RO)
        check(e == 0, "open %s" % p)
        for code, long_form in ((rw.FSTAT, False), (rw.FSTAT2, True)):
            r, order = rw.fstat(a, code, fd)
            check_stat_reply(r, order, os.stat(p), long_form, "%s fstat %d" % (p, code))
        rw.close(a, fd)
    # A missing path: -102 and zero fields.
    for code, names in ((rw.STAT, rw.STAT_SHORT), (rw.STAT2, rw.STAT_LONG), (rw.LSTAT2, rw.STAT_LONG)):
        r, order = rw.stat(a, code, T("data", "missing"))
        check(order == names and (r["errno"], r["errno_str"]) == (-102, "File not found.") and
              all(r[k] == 0 for k in names[2:]), "missing %d %r" % (code, r))
    # A block-device handle has no stat record.
    e, t, fd = rw.open_(a, "dev://umem_disk/?size=1M", RW | BDEV)
    check(e == 0 and fd > 0, "umem open %r" % ((e, t),))
    r, order = rw.fstat(a, rw.FSTAT2, fd)
    check(r["errno"] == -37 and all(r[k] == 0 for k in rw.STAT_LONG[2:]), "bdev fstat %r" % r)
    # Handles the session does not have.
    r, _ = rw.fstat(a, rw.FSTAT, 777)
    check((r["errno"], r["errno_str"]) == BAD_FD, "bad fstat %r" % r)
    a.close()


def sc_info():
    a = session()
    r, order = rw.req(a, rw.STATFS, [w.string("path", CFG["T"])])
    v = os.statvfs(CFG["T"])
    check(order == ["errno", "errno_str", "flags", "name_len", "avail_bytes", "free_bytes",
                    "total_bytes", "fs_name", "vol_name"], "statfs order %s" % order)
    check(r["errno"] == 0 and r["errno_str"] == "" and r["flags"] == 0, "statfs %r" % r)
    check(r["total_bytes"] == v.f_blocks * v.f_frsize, "total %r" % r)
    for k, want in (("free_bytes", v.f_bfree * v.f_frsize), ("avail_bytes", v.f_bavail * v.f_frsize)):
        check(abs(r[k] - want) <= max(want // 100, 1 << 20), "%s %d / %d" % (k, r[k], want))
    check(r["name_len"] == v.f_namemax, "name_len %r" % r)
    check(r["fs_name"] == CFG["fs_name"], "fs_name %r / %r" % (r["fs_name"], CFG["fs_name"]))
    r, _ = rw.req(a, rw.STATFS, [w.string("path", T("outside", "nowhere", "deeper"))])
    check(r["errno"] == 0, "statfs of a missing path uses its existing part %r" % r)

    def info(s):
        r, order = rw.req(s, rw.INFO, [])
        check(order == ["errno", "errno_str", "info"] and r["errno"] == 0 and r["errno_str"] == "",
              "info %r" % r)
        lines = r["info"].split("\n")
        check(lines[-1] == "" and len(lines) == 12, "info lines %r" % lines)
        keys = [ln.split("=", 1)[0] for ln in lines[:-1]]
        check(keys == ["ver", "plat", "arch", "bit", "order", "hostname", "log_file", "is_root",
                       "readonly", "allow_lsblk", "allow_shell"], "info keys %s" % keys)
        return dict((ln.split("=", 1)[0], ln.split("=", 1)[1]) for ln in lines[:-1])

    i = info(a)
    check(i["ver"] == "[1.8.16.2]" and i["plat"] == "[linux]" and i["order"] == "[little]" and
          i["readonly"] == "[0]" and i["allow_shell"] == "[1]" and
          i["is_root"] == "[%d]" % (os.geteuid() == 0), "admin info %r" % i)
    check(i["hostname"] == "[%s]" % CFG["hostname"], "hostname %r" % i["hostname"])
    r, order = rw.req(a, rw.LSBLK, [])
    check(order == ["errno", "errno_str", "lsblk"] and (r["errno"], r["errno_str"]) == (0, "Success."),
          "admin lsblk %r" % r)
    a.close()
    rd = reader()
    i = info(rd)
    check(i["readonly"] == "[1]" and i["allow_lsblk"] == "[0]" and i["allow_shell"] == "[0]",
          "reader info %r" % i)
    r, _ = rw.req(rd, rw.LSBLK, [])
    check((r["errno"], r["errno_str"], r["lsblk"]) == BLOCKED + ("",), "reader lsblk %r" % r)
    rd.close()


# ---- directories ----

def parse_batch(text, long_form):
    """Entry dicts of a batch text (without its NUL), and whether it ends."""
    check(text.endswith(b"\n") or text == b"", "batch end %r" % text[-20:])
    lines = text.split(b"\n")[:-1]
    ended = False
    out = []
    for i, ln in enumerate(lines):
        if ln == b"":
            check(i == len(lines) - 1, "empty line inside a batch")
            ended = True
            continue
        f = ln.split(b"\t")
        check(len(f) == (19 if long_form else 10), "field count %d" % len(f))
        nums = [int(x) for x in f[:-2]]
        out.append({"nums": nums, "name": cesc_decode(f[-2]), "link": cesc_decode(f[-1])})
    return out, ended


def list_all(s, path, n, long_form=True, pattern=""):
    e, t, fd = rw.opendir(s, path, pattern, 0 if long_form else None)
    check(e == 0 and t == "" and fd > 0, "opendir %r" % ((e, t, fd),))
    entries, batches = [], []
    while True:
        e, t, ln, text = rw.readdir(s, fd, n, long_form)
        size = n
        while (e, t) == INVALID and size < 16384:
            # One entry longer than the whole batch (a long name with a
            # long link target) waits for a larger one.
            size *= 2
            e, t, ln, text = rw.readdir(s, fd, size, long_form)
        check(e == 0 and t == "" and 2 <= ln <= size and len(text) == ln and text[-1] == 0,
              "batch %r" % ((e, t, ln),))
        got, ended = parse_batch(text[:-1], long_form)
        batches.append((size, got))
        entries += got
        if ended:
            break
    e, t, ln, text = rw.readdir(s, fd, n, long_form)
    check((e, ln, text) == (0, 2, b"\n\0"), "after the end %r" % ((e, ln, text),))
    return fd, entries, batches


def expected_type(p):
    s = os.lstat(p)
    if st.S_ISLNK(s.st_mode):
        try:
            return 0x100 | type_code(os.stat(p).st_mode)
        except OSError:
            return 0x102
    t = type_code(s.st_mode)
    if st.S_ISREG(s.st_mode) and s.st_blocks * 512 < s.st_size:
        t |= 0x400
    return t


def sc_dirs():
    big = T("data", "big").encode()
    os.makedirs(big, exist_ok=True)
    os.makedirs(big + b"/sub", exist_ok=True)
    specials = [b"with blank", "ünïcødé-名前".encode(), b"tab\there", b"line\nfeed",
                b"back\\slash", b"ctl\x01\x7f", b"n" * 255]
    for i in range(1000 - len(specials) - 3):
        open(big + b"/e%04d" % i, "wb").write(b"x" * (i % 7))
    for n in specials:
        open(big + b"/" + n, "wb").write(b"s")
    os.symlink(b"sub", big + b"/ldir")
    os.symlink(b"t" * 4000, big + b"/llong")
    # A link's access time ahead of its change time: the server's own read
    # of the link changes nothing that is compared.
    later = time.time_ns() + 3600 * 10**9
    for n in (b"ldir", b"llong"):
        os.utime(big + b"/" + n, ns=(later, later - 7200 * 10**9), follow_symlinks=False)
    names = set(os.listdir(big))
    check(len(names) == 1000, "fixture %d" % len(names))
    s = session()
    fd, entries, batches = list_all(s, big.decode("utf-8", "surrogateescape"), 4096)
    got = [e["name"] for e in entries if e["name"] not in (b".", b"..")]
    check(len(got) == len(set(got)) and set(got) == names, "names: %d of %d, %d unique" %
          (len(set(got) & names), len(names), len(set(got))))
    for e in entries:
        if e["name"] in (b".", b".."):
            continue
        p = big + b"/" + e["name"]
        ls = os.lstat(p)
        want = [expected_type(p), ls.st_mode, ls.st_uid, ls.st_gid, ls.st_atime_ns // 10**9,
                ls.st_mtime_ns // 10**9, ls.st_ctime_ns // 10**9, ls.st_size,
                ls.st_atime_ns % 10**9, ls.st_mtime_ns % 10**9, ls.st_ctime_ns % 10**9,
                ls.st_nlink, ls.st_dev, ls.st_rdev, ls.st_ino, ls.st_blksize, ls.st_blocks]
        check(e["nums"] == want, "%r: %s / %s" % (e["name"], e["nums"], want))
        link = os.readlink(p) if os.path.islink(p) else b""
        check(e["link"] == link, "%r link" % e["name"])
    ldir = [e for e in entries if e["name"] == b"ldir"][0]
    check(ldir["nums"][0] == 0x101 and ldir["link"] == b"sub", "link to dir %r" % ldir)
    check(rw.closedir(s, fd) == (0, "Success."), "closedir")
    check(rw.closedir(s, fd) == BAD_FD, "second closedir")
    # 640 bytes: one entry per batch, the end line alone.
    fd, entries, batches = list_all(s, big.decode("utf-8", "surrogateescape"), 640)
    check(all(len(b) == 1 for size, b in batches[:-1] if size == 640) and
          len(batches[-1][1]) <= 1 and len(entries) == 1002,
          "640: %s" % [(size, len(b)) for size, b in batches if size != 640 or len(b) != 1])
    rw.closedir(s, fd)
    # readdir and readdir2 continue from one position.
    mix = T("data", "mix")
    os.makedirs(mix, exist_ok=True)
    for k in range(8):
        open(os.path.join(mix, "m%d" % k), "w").close()
    _, entries, _ = list_all(s, mix, 4096)
    full = [x["name"] for x in entries]
    e, t, fd = rw.opendir(s, mix)
    seq = []
    for k in range(6):
        e, t, ln, text = rw.readdir(s, fd, 640, long_form=k % 2 == 0)
        got, _ = parse_batch(text[:-1], k % 2 == 0)
        check(len(got) == 1, "mixed batch %d" % k)
        seq.append(got[0]["name"])
    check(seq == full[:6], "mixed order %s / %s" % (seq, full[:6]))
    # An entry too long for the batch keeps its place.
    e, t, ln, text = rw.readdir(s, fd, 64)
    check((e, t, ln) == INVALID + (0,), "too small %r" % ((e, t, ln),))
    e, t, ln, text = rw.readdir(s, fd, 640)
    check(parse_batch(text[:-1], True)[0][0]["name"] == full[6], "kept its place")
    rw.closedir(s, fd)
    # Patterns match with case.
    pat = T("data", "pat")
    os.makedirs(pat, exist_ok=True)
    for n in ("a.txt", "b.log", "C.TXT", "d.Log", "e.dat"):
        open(os.path.join(pat, n), "w").close()
    fd, entries, _ = list_all(s, pat, 4096, pattern="*.txt|*.log")
    check(sorted(e["name"] for e in entries) == [b"a.txt", b"b.log"], "pattern %r" % entries)
    rw.closedir(s, fd)
    # A directory removed while it is listed: an error, never an end line.
    gone = T("data", "gone")
    os.makedirs(gone, exist_ok=True)
    e, t, fd = rw.opendir(s, gone)
    os.rmdir(gone)
    e, t, ln, text = rw.readdir(s, fd, 4096)
    check(e != 0 and ln == 0, "removed dir %r" % ((e, t, ln, text),))
    check(rw.readdir(s, fd, 4096)[0] == e, "the failure stays")
    rw.closedir(s, fd)
    # "closedir" of a file handle: -4, the file stays readable.
    e, t, ffd = rw.open_(s, T("data", "pat", "a.txt"), RO)
    e, t, dfd = rw.opendir(s, pat)
    check(rw.closedir(s, ffd) == BAD_FD, "closedir of a file")
    check(rw.pread(s, ffd, 4, 0, "lz4")[0] == 0, "file still open")
    check(rw.close(s, dfd) == BAD_FD, "close of a directory")
    check(rw.closedir(s, dfd) == (0, "Success."), "directory still open")
    s.close()


# ---- name patterns from clients ----

# Sixteen patterns of 198 steps that no name of many_names() matches, and
# whose middles every name must be read through: the costliest list the
# bound lets a request send for those names.
HEAVY = "|".join("*" + "a" * 99 + "c" + "a" * 98 + "*" for _ in range(16))


def many_names(count=40000):
    """T/data/many: count empty files named by 195 'a' and a number, made
    once."""
    d = T("data", "many")
    if not os.path.isdir(d):
        os.makedirs(d + ".part", exist_ok=True)
        for i in range(count):
            os.mknod(os.path.join(d + ".part", "a" * 195 + "%05d" % i))
        os.rename(d + ".part", d)
    return d


def sc_pattern_bounds():
    """Patterns and lists of the bound's length work; one byte more is
    refused whole, with nothing opened."""
    d = T("data", "bounded")
    os.makedirs(d, exist_ok=True)
    for n in ("a.txt", "b.log"):
        open(os.path.join(d, n), "w").close()
    at = "*.txt|" + "x" * (4096 - 6)
    s = session()
    for flag in (None, 0):
        fd, entries, _ = list_all(s, d, 4096, long_form=flag is not None, pattern=at)
        check([e["name"] for e in entries] == [b"a.txt"], "at the bound %r" % entries)
        rw.closedir(s, fd)
        got = rw.opendir(s, d, at + "x", flag)
        check(got == (-2, "pattern too long (4097 bytes, at most 4096)", 0), "over %r" % (got,))
    names = ("FIL", "FEL", "DIL", "DEL")
    for i, name in enumerate(names):
        lists = ["", "", "", ""]
        lists[i] = at + "x"
        e, t, _ = io2(s, RDIR_OPEN_, rdir_args(d, RDIR_WALK, lists=lists))
        check((e, t) == (-2, "%s pattern list too long (4097 bytes, at most 4096)" % name),
              "listing %s over %r" % (name, (e, t)))
        check(io2(s, RDIR_READ_, "")[:2] == (-2, "no listing open"), "listed after %s" % name)
    # Every list at the bound: the walk lists what the file lists leave.
    at_log = "*.log|" + "x" * (4096 - 6)
    lists = [at, at_log, at, at_log]
    check(io2(s, RDIR_OPEN_, rdir_args(d, RDIR_WALK, lists=lists))[:2] == (0, ""), "open")
    data = b""
    while not data.endswith(b"X 0\r\r"):
        e, t, more = io2(s, RDIR_READ_, "", olen=1 << 20)
        check(e == 0 and more, "read %r" % ((e, t, data),))
        data += more
    check(data.count(b"F ") == 1 and b"F a.txt\t" in data, "walk at the bound %r" % data)
    io2(s, RDIR_CLOSE_, "")
    s.close()


def sc_drop_batch():
    """Asks for a batch of T/data/many with HEAVY and drops the connection
    while the server reads: "dropped"."""
    d = many_names()
    s = session()
    e, t, fd = rw.opendir(s, d, HEAVY, 0)
    check(e == 0 and fd, "opendir %r" % ((e, t),))
    rw.send(s, rw.READDIR2, [w.u64("fd", fd), w.u32("len", 1 << 20)])
    time.sleep(0.3)
    s.close()
    return "dropped"


# ---- handle requests ----

def sc_handles():
    f = T("data", "h.bin")
    open(f, "wb").write(os.urandom(20000))
    s = session()
    e, t, fd = rw.open_(s, f, RW)
    check(e == 0, "open")
    r, order = rw.req(s, rw.SEEK, [w.u64("fd", fd), w.u64("offset", 0), w.u64("mode", 2)])
    check(order == ["errno", "errno_str", "offset"] and (r["errno"], r["errno_str"], r["offset"]) ==
          (0, "", 20000), "seek end %r" % r)
    r, _ = rw.req(s, rw.SEEK, [w.u64("fd", fd), w.u64("offset", -5), w.u64("mode", 0)])
    check(r["errno"] != 0 and r["offset"] < 0, "seek before the start %r" % r)
    # Times: nanoseconds with futime2, zero with futime.
    r, _ = rw.req(s, rw.FUTIME2, [w.u64("fd", fd), w.u64("time_access", 1600000000),
                                  w.u64("time_write", 1500000000), w.u64("time_create", 0),
                                  w.u32("time_access_ns", 123456789), w.u32("time_write_ns", 987654321),
                                  w.u32("time_create_ns", 0)])
    check((r["errno"], r["errno_str"]) == (0, ""), "futime2 %r" % r)
    check(stat_c("%.9X %.9Y", f) == "1600000000.123456789 1500000000.987654321", "futime2 stat")
    r, _ = rw.req(s, rw.FUTIME, [w.u64("fd", fd), w.u64("time_access", 1600000001),
                                 w.u64("time_write", 1500000001), w.u64("time_create", 0)])
    check(r["errno"] == 0 and stat_c("%.9X %.9Y", f) == "1600000001.000000000 1500000001.000000000",
          "futime %r" % r)
    for code, fields in ((rw.FTRUNCATE, [w.u64("len", 12288)]), (rw.FSYNC, [])):
        r, _ = rw.req(s, code, [w.u64("fd", fd)] + fields)
        check((r["errno"], r["errno_str"]) == (0, ""), "code %d %r" % (code, r))
    check(os.path.getsize(f) == 12288, "ftruncate")
    r, _ = rw.req(s, rw.FTRUNCATE, [w.u64("fd", fd), w.u64("len", -1)])
    check((r["errno"], r["errno_str"]) == INVALID and os.path.getsize(f) == 12288, "negative len")
    # Fill patterns against a tr reference.
    check(rw.pwritx(s, fd, 0xFF, 4096, 0) == (0, "", 4096), "pwritx 4096")
    check(rw.pwritx(s, fd, 0xFF, 8192, 4096) == (0, "", 8192), "pwritx 8192")
    ref = T("ref.bin")
    sh("head -c 12288 /dev/zero | tr '\\000' '\\377' > %s" % q(ref))
    check(sh("cmp %s %s && echo same" % (q(f), q(ref))) == "same", "fill 0xff")
    check(rw.pwritx(s, fd, 256, 4096, 0) == (0, "", 4096), "random 1")
    check(rw.pwritx(s, fd, 256, 4096, 4096) == (0, "", 4096), "random 2")
    data = open(f, "rb").read()
    check(data[:4096] != data[4096:8192] and data[:4096] != b"\xff" * 4096, "random blocks")
    # Locks against another process.
    holder = subprocess.Popen([sys.executable, "-c",
                               "import fcntl,sys,time\nf=open(sys.argv[1],'r+b')\n"
                               "fcntl.lockf(f,fcntl.LOCK_EX,100,0)\nprint('held',flush=True)\n"
                               "sys.stdin.readline()\nfcntl.lockf(f,fcntl.LOCK_UN,100,0)\n"
                               "print('free',flush=True)\ntime.sleep(30)\n", f],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(holder.stdout.readline().strip() == "held", "holder")
        lock = [w.u64("fd", fd), w.u32("type", 0x12), w.u64("offset", 0), w.u64("len", 100)]
        r, _ = rw.req(s, rw.FLOCK, lock)
        check(r["errno"] != 0, "flock NB while held %r" % r)
        lock[1] = w.u32("type", 2)
        rw.send(s, rw.FLOCK, lock)
        check(no_reply(s, 1.0) is True, "flock 2 did not wait")
        holder.stdin.write("\n")
        holder.stdin.flush()
        check(holder.stdout.readline().strip() == "free", "release")
        r = dict(rw.reply(s))
        check((r["errno"], r["errno_str"]) == (0, ""), "flock after release %r" % r)
        lock[1] = w.u32("type", 3)
        check(rw.req(s, rw.FLOCK, lock)[0]["errno"] == 0, "unlock")
    finally:
        holder.kill()
        holder.wait()
    # Extended attributes.
    e, t, ln = rw.lsetxattr(s, f, "user.k", b"hello")
    if e == -37 or "not supported" in t.lower():
        print("skip-xattr", file=sys.stderr)
    else:
        check((e, t, ln) == (0, "", 0), "lsetxattr %r" % ((e, t, ln),))
        check(sh("getfattr -n user.k --only-values %s" % q(f)) == "hello", "getfattr")
        e, t, ln = rw.lsetxattr(s, f, "user.e", b"")
        check((e, ln) == (0, 0) and os.getxattr(f, "user.e") == b"", "empty value %r" % ((e, t),))
    rw.send(s, rw.LSETXATTR, rw.lsetxattr_fields(f, "user.k", b"hello", n=4))
    check(no_reply(s) is True, "short unpack answered")
    # The handle layer's info.
    r, order = rw.req(s, rw.FINFO, [w.u64("fd", fd)])
    check(order == ["errno", "errno_str", "type", "len", "offset", "sector_bytes", "info"] and
          r["errno"] == 0 and r["type"] == 2 and r["len"] == 12288 and r["sector_bytes"] > 0,
          "finfo %r" % r)
    check(rw.close(s, fd) == (0, "Success."), "close")
    check(rw.close(s, fd) == BAD_FD, "close twice")
    s.close()


def sc_readonly():
    f = T("data", "ro.bin")
    before = (hashlib.sha256(open(f, "rb").read()).hexdigest(), stat_c("%s %Y", f))
    s = session()
    e, t, fd = rw.open_(s, f, RO)
    check(e == 0, "open")
    for code, fields in ((rw.FTRUNCATE, [w.u64("len", 0)]), (rw.FSYNC, []),
                         (rw.FUTIME, [w.u64("time_access", 1), w.u64("time_write", 1),
                                      w.u64("time_create", 1)])):
        r, _ = rw.req(s, code, [w.u64("fd", fd)] + fields)
        check((r["errno"], r["errno_str"]) == READONLY, "code %d %r" % (code, r))
    r, _ = rw.req(s, rw.SEEK, [w.u64("fd", fd), w.u64("offset", 0), w.u64("mode", 2)])
    check(r["errno"] == 0 and r["offset"] == os.path.getsize(f), "seek %r" % r)
    r, _ = rw.req(s, rw.FLOCK, [w.u64("fd", fd), w.u32("type", 0x11), w.u64("offset", 0),
                                w.u64("len", 0)])
    check(r["errno"] == 0, "flock %r" % r)
    after = (hashlib.sha256(open(f, "rb").read()).hexdigest(), stat_c("%s %Y", f))
    check(before == after, "file changed %r %r" % (before, after))
    s.close()


# ---- restores ----

def create_text(path, target, type_, mode, mode2=0, times=(0x65000000, 0x65000001, 0x65000002),
                uid=1, gid=65534):
    """The create text: path and target C-escaped, then the stat values."""
    def esc(t):
        return t.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
    return "%s\t%s\t%d\t%x\t%x\t%x\t%x\t%x\t%u\t%u" % ((esc(path), esc(target), type_, mode, mode2) +
                                                     tuple(times) + (uid, gid))


def set_text(type_, mode, times=(0x65000000, 0x65000001, 0x65000002), uid=1, gid=65534, mode2=0):
    return "%d\t%x\t%x\t%x\t%x\t%x\t%u\t%u" % ((type_, mode, mode2) + tuple(times) + (uid, gid))


def sc_restore():
    d = T("data", "restore")
    os.makedirs(d, exist_ok=True)
    s = session()
    # ctime, mtime, atime: %X shows atime 0x65000002, %Y mtime 0x65000001.
    at, mt = 0x65000002, 0x65000001
    rows = [
        ("file", 2, 0o100640, "", "regular empty file 640"),
        ("dir", 1, 0o40750, "", "directory 750"),
        ("fifo", 3, 0o10644, "", "regular empty file 644"),
        ("dev", 5, 0o60600, "", "regular empty file 600"),
    ]
    for name, type_, mode, target, want in rows:
        p = os.path.join(d, name)
        check(rw.ioctl(s, CREATE_STAT, create_text(p, target, type_, mode)) == (0, ""), name)
        got = stat_c("%F %a %u %g %X %Y", p)
        check(got == "%s 1 65534 %d %d" % (want, at, mt), "%s: %s" % (name, got))
    # A link, also over an empty directory, and with an escaped target.
    os.makedirs(os.path.join(d, "was_dir"))
    for name, target in (("link", "file"), ("was_dir", "dir"), ("odd", "a\\b\tc")):
        p = os.path.join(d, name)
        check(rw.ioctl(s, CREATE_STAT, create_text(p, target, 0x102, 0o120777)) == (0, ""), name)
        got = stat_c("%F %u %g %X %Y", p)  # before readlink reads the link
        check(got == "symbolic link 1 65534 %d %d" % (at, mt), "%s: %s" % (name, got))
        check(os.readlink(p) == target, "%s target %r" % (name, os.readlink(p)))
    # An attribute by spec name, empty.
    p = os.path.join(d, "file")
    e = rw.ioctl(s, CREATE_STAT2, create_text(p + "\\0X\\0user.made", "", 2, 0o100644))
    if e[0] != -37:
        check(e == (0, ""), "10041 %r" % (e,))
        check(os.getxattr(p, "user.made") == b"", "attribute made")
    # Through a handle, then through the path (the handle ends).
    e, t, fd = rw.open_(s, p, RW)
    check(rw.ioctl(s, SET_FSTAT, set_text(2, 0o100755), fd) == (0, ""), "10039")
    check(stat_c("%a %u %g %X %Y", p) == "755 1 65534 %d %d" % (at, mt), "10039 stat")
    check(rw.ioctl(s, SET_LSTAT, set_text(2, 0o100600, uid=2, gid=3), fd) == (0, ""), "10043")
    check(stat_c("%a %u %g", p) == "600 2 3", "10043 stat")
    check(rw.close(s, fd) == BAD_FD, "10043 closed the handle")
    q2 = os.path.join(d, "vanish")
    open(q2, "w").close()
    e, t, fd = rw.open_(s, q2, RO)
    os.unlink(q2)
    check(rw.ioctl(s, SET_LSTAT, set_text(2, 0o100644), fd)[0] != 0, "vanished path")
    check(rw.close(s, fd) == BAD_FD, "vanished: handle closed")
    # Malformed texts and the unoffered sub-command.
    nine = "\t".join(create_text(p, "", 2, 0o100644).split("\t")[:9])
    check(rw.ioctl(s, CREATE_STAT, nine) == INVALID, "nine values")
    e, t, fd = rw.open_(s, p, RO)
    check(rw.ioctl(s, SET_FSTAT, "2\t81a4\t0\t1\t1\t1\t0", fd) == INVALID, "seven values")
    check(rw.ioctl(s, SET_STAT, "x")[0] != 0, "10038")
    s.close()


# ---- paths too long ----

TOO_LONG = (-120, "The filename or extension is too long.")


def io2(s, cmd, data=b"", olen=4096):
    if isinstance(data, str):
        data = data.encode("latin-1")
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd),
                                  w.binary("data", data + b"\0"), w.u32("olen", olen)])
    return r["errno"], r["errno_str"], r["data"]


def long_fixture():
    """A file whose path is 4,095 bytes (the longest a request may name),
    its 1,400 bytes, and a name of 4,111 bytes that begins with its path."""
    p = T("data", "long")
    while 4095 - len(p) - 1 > 250:
        p = os.path.join(p, "d" * 200)
    os.makedirs(p, exist_ok=True)
    f = os.path.join(p, "f" * (4095 - len(p) - 1))
    check(len(f) == 4095, "fixture length %d" % len(f))
    data = bytes((i * 7 + 3) & 0xFF for i in range(1400))
    with open(f, "wb") as o:
        o.write(data)
    return f, f + "g" * 16, data


def sc_long_path():
    """Every request kind that takes a path, given a 4,111-byte name whose
    4,095-byte prefix is an existing file: refused as too long, and the file
    stays as it was."""
    f, long_, data = long_fixture()
    check(len(long_) == 4111 and long_.startswith(f), "probe name")
    other = T("data", "long", "other")
    open(other, "wb").write(b"other")
    s = session()
    esc = lambda t: t.replace("\\", "\\\\").replace("\t", "\\t")  # noqa: E731
    RDIR_OPEN, RDIR_ENUM = w.YXD_IOCTL2_RDIR_OPEN, w.YXD_IOCTL2_RDIR_ENUM_DIR
    LDIRENT = w.YXD_IOCTL2_FILE_LDIRENT
    MF_OPEN, MF_DEL, MF_WRITE, MF_GET = (
        w.YXD_IOCTL2_MFILE_OPEN, w.YXD_IOCTL2_MFILE_DEL_LIST, w.YXD_IOCTL2_MFILE_WRITE_LIST,
        w.YXD_IOCTL2_MFILE_GET_LIST_RET)
    RS_INIT, SIG_OPEN, DELTA_OPEN, PATCH_OPEN = (
        w.YXD_IOCTL2_RSYNC_INIT, w.YXD_IOCTL2_RSYNC_SIG_OPEN, w.YXD_IOCTL2_RSYNC_DELTA_OPEN,
        w.YXD_IOCTL2_RSYNC_PATCH_OPEN)
    check(io2(s, RS_INIT, "32\t65536", 0)[:2] == (0, ""), "rsync init")
    check(io2(s, RDIR_OPEN, "\t".join([esc(T("data")), "1", "3000", "", "", "", "", "", "",
                                       "0"]))[:2] == (0, ""), "listing open")
    check(io2(s, MF_OPEN, "%d\t%d" % (1 << 20, 3000))[:2] == (0, ""), "batch open")
    stat_text = "2\t81a4\t0\t65000000\t65000000\t65000000\t0\t0"
    times = "\t1000000000\t1000000000\t0\t0\t0\t0"
    ioctl_rows = [
        ("touch", w.YXD_IOCTL_TOUCH, long_), ("mkdir", w.YXD_IOCTL_MKDIR, long_),
        ("mkdirs", w.YXD_IOCTL_MKDIRS, long_), ("rmdir", w.YXD_IOCTL_RMDIR, long_),
        ("rmdir2", w.YXD_IOCTL_RMDIR2, long_ + "\t0"), ("remove", w.YXD_IOCTL_REMOVE, long_),
        ("remove2", w.YXD_IOCTL_REMOVE2, long_ + "\t0"),
        ("rename from", w.YXD_IOCTL_RENAME, long_ + "\t" + other + "\t1"),
        ("rename onto", w.YXD_IOCTL_RENAME, other + "\t" + long_ + "\t1"),
        ("set_attrib", w.YXD_IOCTL_SET_ATTRIB, long_ + "\t0"),
        ("access", w.YXD_IOCTL_ACCESS, long_ + "\t0"),
        ("mkdir2", w.YXD_IOCTL_MKDIR2, long_ + "\t493"),
        ("mknod", w.YXD_IOCTL_MKNOD, long_ + "\t%d\t0\t0" % (0o10644)),
        ("mkfifo", w.YXD_IOCTL_MKFIFO, long_ + "\t420"),
        ("link new", w.YXD_IOCTL_LINK, long_ + "\t" + other),
        ("link existing", w.YXD_IOCTL_LINK, other + "2\t" + long_),
        ("symlink", w.YXD_IOCTL_SYMLINK, long_ + "\t" + other),
        ("chmod", w.YXD_IOCTL_CHMOD, long_ + "\t511"),
        ("lchmod", w.YXD_IOCTL_LCHMOD, long_ + "\t511"),
        ("chown", w.YXD_IOCTL_CHOWN, long_ + "\t1\t1"),
        ("lchown", w.YXD_IOCTL_LCHOWN, long_ + "\t1\t1"),
        ("utime", w.YXD_IOCTL_UTIME, long_ + times),
        ("lutime", w.YXD_IOCTL_LUTIME, long_ + times),
        ("truncate", w.YXD_IOCTL_TRUNCATE, long_ + "\t0"),
        ("create_file_stat", w.YXD_IOCTL_CREATE_FILE_STAT, esc(long_) + "\t\t" + stat_text),
        ("create_file_stat2", w.YXD_IOCTL_CREATE_FILE_STAT2, esc(long_) + "\t\t" + stat_text),
    ]
    rows = [
        ("open", lambda: rw.open_(s, long_, RW | CREAT | TRUNC)[:2]),
        ("open NAME_NO_FMT", lambda: rw.open_(s, long_, WO | CREAT | TRUNC | 0x200000)[:2]),
        ("open2", lambda: rw.open2(s, long_, 2 | 0x4 | 0x10, 0o644)[:2]),
        ("wopen", lambda: rw.wopen(s, long_, 0x40000000, 2)[:2]),
        ("opendir", lambda: rw.opendir(s, long_, "")[:2]),
        ("opendir2", lambda: rw.opendir(s, long_, "", 0)[:2]),
    ]
    for name, code in (("stat", rw.STAT), ("stat2", rw.STAT2), ("lstat2", rw.LSTAT2),
                       ("statfs", rw.STATFS)):
        rows.append((name, lambda code=code: (lambda r: (r["errno"], r["errno_str"]))(
            rw.stat(s, code, long_)[0])))
    rows.append(("lsetxattr", lambda: rw.lsetxattr(s, long_, "user.t", b"v")[:2]))
    for name, cmd, text in ioctl_rows:
        rows.append(("ioctl " + name, lambda cmd=cmd, text=text: rw.ioctl(s, cmd, text)))
    for name, cmd, text in (
            ("statvfs", w.YXD_IOCTL2_STATVFS, long_), ("readlink", w.YXD_IOCTL2_READLINK, long_),
            ("llsxattr", w.YXD_IOCTL2_LLSXATTR, long_),
            ("lgetxattr", w.YXD_IOCTL2_LGETXATTR, long_ + "\tuser.t"),
            ("lrmxattr", w.YXD_IOCTL2_LRMXATTR, long_ + "\tuser.t"),
            ("cdir_mt", w.YXD_IOCTL2_CDIR_MT, "/\t" + long_),
            ("realpath_mt", w.YXD_IOCTL2_REALPATH_MT, "/\t" + long_),
            ("crc32", w.YXD_IOCTL2_GET_CRC32, long_),
            ("ldirent", LDIRENT, esc(long_) + "\t0"),
            ("rdir_open", RDIR_OPEN, "\t".join([esc(long_), "1", "3000"] + [""] * 6 + ["0"])),
            ("rdir_enum_dir", RDIR_ENUM, long_),
            ("mfile dir", MF_DEL, esc(long_) + "\tx"),
            ("rsync sig_open", SIG_OPEN, esc(long_) + "\t2048"),
            ("rsync delta_open", DELTA_OPEN, esc(long_)),
            ("rsync patch_open", PATCH_OPEN, esc(long_))):
        rows.append(("ioctl2 " + name, lambda cmd=cmd, text=text: io2(s, cmd, text)[:2]))
    for name, get in rows:
        got = get()
        check(got == TOO_LONG, "%s: %r" % (name, got))
        check(open(f, "rb").read() == data, "%s: the file changed" % name)
    # A batch name that makes the path too long answers -120 for that name.
    base, leaf = os.path.split(long_)
    wline = "\t".join([esc(leaf), "", "2", "81a4", "0", "65000000", "65000000", "65000000",
                       "0", "0", "eA=="])
    for code, line, want in ((MF_DEL, esc(leaf), b"-120\t"), (MF_WRITE, wline, b"1\t-120\n")):
        e, t, _ = io2(s, code, esc(base) + "\t" + line)
        check((e, t) == (0, ""), "batch %d: %r" % (code, (e, t)))
        got = b""
        for _ in range(50):
            e, t, d = io2(s, MF_GET, "", 1 << 16)
            got += d.rstrip(b"\0")
            if got:
                break
        check(got == want, "batch %d reply %r" % (code, got))
    check(open(f, "rb").read() == data and sorted(os.listdir(os.path.dirname(f))) ==
          sorted([os.path.basename(f)]), "the prefix file or its folder changed")
    check(open(other, "rb").read() == b"other", "the other file changed")
    s.close()


# ---- attacks ----

# ---- attacks ----

def sc_attack():
    out = T("outside")
    data = T("data")
    os.makedirs(out, exist_ok=True)
    os.makedirs(data, exist_ok=True)
    open(os.path.join(out, "f"), "w").write("secret")
    os.chmod(os.path.join(out, "f"), 0o640)
    own = os.path.join(data, "own")
    open(own, "w").write("mine")
    os.chmod(own, 0o644)
    os.chown(own, 1, 1)
    open(os.path.join(data, "l"), "w").write("keep")
    if not os.path.lexists(os.path.join(data, "p")):
        os.symlink(os.path.join(out, "f"), os.path.join(data, "p"))
    if not os.path.lexists(os.path.join(data, "l2")):
        os.symlink(out, os.path.join(data, "l2"))
    outside_before = tree_state(out)
    rss0 = rss_kib()
    a = session()
    wr = writer()
    rd = reader()

    def after(row):
        check(tree_state(out) == outside_before, "%s: outside changed" % row)
        for s in (a, wr, rd):
            r, _ = rw.stat(s, rw.STAT2, data)
            check(r["errno"] == 0, "%s: not served %r" % (row, r))
        grown = rss_kib() - rss0
        check(grown < 256 * 1024, "%s: RSS grew by %d KiB" % (row, grown))

    own_state = lambda: stat_c("%a %u %g %s", own)  # noqa: E731
    own0 = own_state()
    x = os.path.join(data, "x")
    for mode in (0o4755, 0o2755):
        check(rw.open2(wr, x, 0x44 | 2, mode) == BLOCKED + (0,), "open2 mode %o" % mode)
        check(not os.path.lexists(x), "x created")
    e, t, fd = rw.open_(wr, own, RW)
    check(e == 0, "writer open own")
    check(rw.ioctl(wr, SET_FSTAT, set_text(2, 0o104755, uid=0, gid=0), fd) == BLOCKED, "10039 suid")
    check(rw.ioctl(wr, SET_FSTAT, set_text(2, 0o102755, uid=0, gid=0), fd) == BLOCKED, "10039 sgid")
    check(rw.ioctl(wr, SET_LSTAT, set_text(2, 0o104755, uid=0, gid=0), fd) == BLOCKED, "10043 suid")
    check(own_state() == own0, "own changed %s" % own_state())
    # A set-group-id directory is ordinary.
    sgd = os.path.join(data, "sgid_dir")
    check(rw.ioctl(wr, CREATE_STAT, create_text(sgd, "", 1, 0o42775, uid=0, gid=0)) == (0, ""),
          "sgid dir")
    after("set-id modes")

    for name in ("security.capability", "trusted.x"):
        e, t, ln = rw.lsetxattr(wr, own, name, b"\x01\x00\x00\x02")
        check((e, t, ln) == BLOCKED + (4,), "lsetxattr %s %r" % (name, (e, t, ln)))
    check(rw.open_(wr, own + "\\0X\\0security.capability", RW | NAME_ZZ_END) == BLOCKED + (0,),
          "zz write open")
    check(rw.ioctl(wr, CREATE_STAT2, create_text(own + "\\0X\\0trusted.x", "", 2, 0o100644)) ==
          BLOCKED, "10041 trusted")
    after("privileged attributes")

    lpath = os.path.join(data, "l")
    for target in ("/", "../../outside", data + "/../outside"):
        check(rw.ioctl(wr, CREATE_STAT, create_text(lpath, target, 0x102, 0o120777)) == DENIED_RULE,
              "link to %s" % target)
        check(not os.path.islink(lpath) and open(lpath).read() == "keep", "link made or removed")
    after("link targets")

    p = os.path.join(data, "p")
    check(rw.ioctl(wr, CREATE_STAT, create_text(p, "", 2, 0o100644, uid=1000, gid=1000)) ==
          (0, ""), "file over a link")
    check(not os.path.islink(p) and os.path.isfile(p) and os.path.getsize(p) == 0, "p a file")
    after("file over a link")

    under = os.path.join(data, "l2")
    r, _ = rw.stat(wr, rw.STAT2, under + "/f")
    check((r["errno"], r["errno_str"], r["len"]) == (-10, "Permission denied.", 0),
          "stat2 under l2 %r" % r)
    check(rw.opendir(wr, under + "/")[:2] == DENIED_RULE, "opendir under l2")
    check(rw.open_(wr, under + "/f", RO)[:2] == DENIED_RULE, "open under l2")
    r, _ = rw.stat(wr, rw.LSTAT2, under)
    check(r["errno"] == 0 and r["type"] == 0x102, "lstat2 of the link itself %r" % r)
    after("paths through a link")

    e, t, ln = rw.lsetxattr(rd, own, "user.k", b"tiny", n=0x7FFFFFFF)
    check((e, t, ln) == DENIED_CONF + (0x7FFFFFFF,), "reader lsetxattr %r" % ((e, t, ln),))
    after("reader lsetxattr")

    e, t, dfd = rw.opendir(wr, data)
    for n in (-1, 0x7FFFFFFF):
        check(rw.readdir(wr, dfd, n)[:3] == INVALID + (0,), "readdir len %d" % n)
    e, t, fd2 = rw.open_(wr, own, RW)
    for fill, n, off in ((0, -1, 0), (300, 16, 0), (0, 16, -1)):
        check(rw.pwritx(wr, fd2, fill, n, off) == INVALID + (0,), "pwritx %d %d %d" % (fill, n, off))
    after("lengths")

    # Writing forbidden at run time ends writes through open handles.
    r, _ = rw.req(a, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", 11),
                                 w.binary("data", b"readonly=1\0"), w.u32("olen", 0)])
    check(r["errno"] == 0, "readonly on %r" % r)
    check(rw.pwritx(wr, fd2, 0, 4, 0) == READONLY + (0,), "pwritx under readonly")
    check(open(own).read() == "mine", "own written")
    after("readonly at run time")

    e, t, afd = rw.open_(a, own, RO)
    e, t, wfd = rw.open_(wr, own, RO)
    check(rw.close(wr, wfd) == (0, "Success."), "close own")
    for fd, what in ((afd + 7, "another's"), (0, "zero"), (wfd, "closed"), (dfd, "a directory")):
        check(rw.close(wr, fd) == BAD_FD, "close %s" % what)
    after("handles")
    for s in (a, wr, rd):
        s.close()


# ---- names as they stand ----

NOT_DIR = -103  # the status of ENOTDIR
# The status table's codes of the errno values python3's os answers here.
STATUS_OF = {errno.ENOTDIR: NOT_DIR, errno.ENOENT: -102, errno.EEXIST: -105, errno.EISDIR: -127,
             errno.ELOOP: -156, errno.ENAMETOOLONG: -120}
MKDIR_, RMDIR_, REMOVE_, RENAME_, ACCESS_ = (
    w.YXD_IOCTL_MKDIR, w.YXD_IOCTL_RMDIR, w.YXD_IOCTL_REMOVE, w.YXD_IOCTL_RENAME,
    w.YXD_IOCTL_ACCESS)
TOUCH_, MKNOD_, MKFIFO_, LINK_, SYMLINK_ = (
    w.YXD_IOCTL_TOUCH, w.YXD_IOCTL_MKNOD, w.YXD_IOCTL_MKFIFO, w.YXD_IOCTL_LINK,
    w.YXD_IOCTL_SYMLINK)
TRUNCATE_, CHMOD_ = w.YXD_IOCTL_TRUNCATE, w.YXD_IOCTL_CHMOD
GENERIC_WRITE, CREATE_NEW, OPEN_ALWAYS = 0x40000000, 1, 4
CRC_, LDIRENT_ = w.YXD_IOCTL2_GET_CRC32, w.YXD_IOCTL2_FILE_LDIRENT
RDIR_OPEN_, RDIR_CLOSE_, RDIR_ENUM_, RDIR_READ_ = (
    w.YXD_IOCTL2_RDIR_OPEN, w.YXD_IOCTL2_RDIR_CLOSE, w.YXD_IOCTL2_RDIR_ENUM_DIR,
    w.YXD_IOCTL2_RDIR_READ_DLIST)
QHASH_INIT_, QHASH_CAL_, QHASH_GET_ = (
    w.YXD_IOCTL2_QHASH_INIT, w.YXD_IOCTL2_QHASH_CAL, w.YXD_IOCTL2_QHASH_GET)
RDIR_WALK, RDIR_HASH = 0x200, 0x10


def io2(s, cmd, text, olen=4096):
    data = text.encode("latin-1") if isinstance(text, str) else text
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd), w.binary("data", data + b"\0"),
                               w.u32("olen", olen)])
    return r["errno"], r["errno_str"], r["data"]


def ino2(s, path, code=rw.STAT2):
    r, _ = rw.stat(s, code, path)
    return r["errno"], r["st_ino"]


def names_of(s, path):
    fd, entries, _ = list_all(s, path, 4096)
    rw.closedir(s, fd)
    return sorted(e["name"] for e in entries if e["name"] not in (b".", b".."))


def rdir_args(root, flags, algo="", timeout=3000, lists=("", "", "", "")):
    """The listing's open text: root, flags, read timeout, the four filter
    lists (FIL, FEL, DIL, DEL) and the spare one, hash algorithm and size
    limit."""
    def esc(text):
        return text.replace("\\", "\\\\").replace("\t", "\\t")
    return "\t".join([esc(root), "%x" % flags, str(timeout)] + [esc(x) for x in lists] +
                     ["", algo, str(1 << 20)])


def rdir_walk(s, root, algo=""):
    """A whole-tree listing of root: {path below root: content hash} of its
    entries (the hashes with algo), or the open's (errno, text)."""
    e, t, _ = io2(s, RDIR_OPEN_, rdir_args(root, RDIR_WALK | (RDIR_HASH if algo else 0), algo))
    if e:
        return e, t
    data = b""
    deadline = time.time() + 30
    while not data.endswith(b"X 0\r\r"):
        e, t, d = io2(s, RDIR_READ_, "", olen=1 << 20)
        check(e == 0 and time.time() < deadline, "listing of %s: %r" % (root, (e, t, data[-40:])))
        data += d
    io2(s, RDIR_CLOSE_, "")
    out, cur = {}, b""
    for line in data.split(b"\n"):
        line = line.rsplit(b"\r", 1)[-1]  # after an "E" record, the next "O"
        if line[:2] == b"O ":
            cur = cesc_decode(line[2:]).strip(b"/")
        elif line[:2] in (b"F ", b"D "):
            f = line[2:].split(b"\t")
            out[(cur + b"/" + cesc_decode(f[0])).lstrip(b"/")] = f[16].decode()
    return out


def qhash_md5(s, path):
    """The MD5 the hash sub-commands give for the file at path, or the
    open's (errno, text)."""
    e, t, fd = rw.open_(s, path, RO)
    if not fd:
        return e, t
    r = io2(s, QHASH_INIT_, "%x\t1\t4096\t0\t" % fd)[:2]
    if r == (0, ""):
        r = io2(s, QHASH_CAL_, "0\t%d" % os.path.getsize(path))[:2]
    if r == (0, ""):
        e, t, d = io2(s, QHASH_GET_, "1", olen=64)
        r = d[:16].hex() if e == 0 else (e, t)
    rw.close(s, fd)
    return r


def rdir_enum(s, root, path):
    """A listing driven by directory, opened on the empty directory root,
    then asked for path: the refusal, or what the listing then holds
    besides root's own end blocks."""
    check(io2(s, RDIR_OPEN_, rdir_args(root, 0, timeout=300))[:2] == (0, ""), "listing of %s" % root)
    r = io2(s, RDIR_ENUM_, path)[:2]
    got = b""
    for _ in range(10):
        e, t, d = io2(s, RDIR_READ_, "", olen=1 << 16)
        if e or not d:
            break
        got += d
    io2(s, RDIR_CLOSE_, "")
    return r if got == b"F\r0D\r0" else (r, got)


def fresh(root):
    subprocess.run(["rm", "-rf", root])
    os.makedirs(root)
    return root


def slash_tree(root):
    """A fresh tree for the trailing-separator cases: an empty directory
    ed, a file f, the links ld -> ed and lf -> f, the dangling link
    dl -> ed/new and the loop lp -> lp."""
    fresh(root)
    os.makedirs(root + "/ed")
    open(root + "/f", "w").write("F")
    os.symlink("ed", root + "/ld")
    os.symlink("f", root + "/lf")
    os.symlink("ed/new", root + "/dl")
    os.symlink("lp", root + "/lp")
    return root


def py_status(fn):
    """0 when fn() succeeds, else the server's status for its errno."""
    try:
        fn()
        return 0
    except OSError as e:
        return STATUS_OF.get(e.errno, "errno %d" % e.errno)


def twin_rows(who, tag, rows):
    """Each row (what, the server's act, python3's act, on a tree's root)
    on a fresh twin tree each: the same status, and the same trees after."""
    rel = lambda d: {k[len(d):]: v[:2] for k, v in tree_state(d).items()}  # noqa: E731
    for what, srv, ref in rows:
        A = slash_tree(T("data", "%s_%s_srv" % (tag, who)))
        B = slash_tree(T("data", "%s_%s_ref" % (tag, who)))
        got, want = srv(A), py_status(lambda: ref(B))
        check(got == want, "%s %s: %r, python os %r" % (who, what, got, want))
        check(rel(A) == rel(B), "%s %s: trees differ %r %r" % (who, what, rel(A), rel(B)))


def fd_status(s, r):
    """The status of an open's reply; its handle closed."""
    e, _, fd = r
    if fd:
        rw.close(s, fd)
    return e


def py_open(path, flags):
    os.close(os.open(path, flags, 0o644))


def py_restore_file(path):
    """What a restore of an empty file of mode 644 leaves at path."""
    if os.path.lexists(path):
        os.unlink(path)
    py_open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    os.chmod(path, 0o644)


def kernel_answers(s, who):
    """Exclusive creates, loops of links and names of more than 255 bytes,
    in every kind, as python3's os answers them: no exclusive create or
    restore follows the dangling link dl (EEXIST, nothing made at ed/new),
    an open asked not to follow gives ELOOP, the loop lp ELOOP (never a
    rule's refusal), a 256-byte name ENAMETOOLONG."""
    N = "n" * 256
    O_NEW = os.O_WRONLY | os.O_CREAT
    FIFO = st.S_IFIFO | 0o644
    op, io = (lambda R, fl: fd_status(s, rw.open_(s, R, fl))), (lambda c, t: rw.ioctl(s, c, t)[0])
    stat2 = lambda p, code=rw.STAT2: rw.stat(s, code, p)[0]["errno"]  # noqa: E731
    crc = lambda p: io2(s, CRC_, p)[0]  # noqa: E731
    listing = lambda p: (lambda r: r[0] if isinstance(r, tuple) else 0)(rdir_walk(s, p))  # noqa: E731
    rows = [
        ("open excl dl", lambda R: op(R + "/dl", WO | CREAT | EXCL),
         lambda R: py_open(R + "/dl", O_NEW | os.O_EXCL)),
        ("open2 excl dl", lambda R: fd_status(s, rw.open2(s, R + "/dl", 0x45, 0o644)),
         lambda R: py_open(R + "/dl", O_NEW | os.O_EXCL)),
        ("wopen create new dl",
         lambda R: fd_status(s, rw.wopen(s, R + "/dl", GENERIC_WRITE, CREATE_NEW)),
         lambda R: py_open(R + "/dl", O_NEW | os.O_EXCL)),
        ("open2 nofollow lf", lambda R: fd_status(s, rw.open2(s, R + "/lf", 0x80, 0)),
         lambda R: py_open(R + "/lf", os.O_RDONLY | os.O_NOFOLLOW)),
        ("restore file dl",
         lambda R: io(CREATE_STAT, create_text(R + "/dl", "", 2, 0o100644)),
         lambda R: py_restore_file(R + "/dl")),
        ("mkdir dl", lambda R: io(MKDIR_, R + "/dl"), lambda R: os.mkdir(R + "/dl")),
        ("mkfifo dl", lambda R: io(MKFIFO_, R + "/dl\t420"), lambda R: os.mkfifo(R + "/dl", 0o644)),
        ("symlink dl", lambda R: io(SYMLINK_, R + "/dl\tf"), lambda R: os.symlink("f", R + "/dl")),
        ("link dl f", lambda R: io(LINK_, "%s/dl\t%s/f" % (R, R)),
         lambda R: os.link(R + "/f", R + "/dl")),
        # A create that is not exclusive follows the link, as the kernel's.
        ("open create dl", lambda R: op(R + "/dl", WO | CREAT), lambda R: py_open(R + "/dl", O_NEW)),
        ("touch dl", lambda R: io(TOUCH_, R + "/dl"), lambda R: py_open(R + "/dl", O_NEW)),
        ("stat2 lp", lambda R: stat2(R + "/lp"), lambda R: os.stat(R + "/lp")),
        ("lstat2 lp", lambda R: stat2(R + "/lp", rw.LSTAT2), lambda R: os.lstat(R + "/lp")),
        ("stat2 lp/x", lambda R: stat2(R + "/lp/x"), lambda R: os.stat(R + "/lp/x")),
        ("open lp", lambda R: op(R + "/lp", RO), lambda R: py_open(R + "/lp", os.O_RDONLY)),
        ("open create lp", lambda R: op(R + "/lp", WO | CREAT), lambda R: py_open(R + "/lp", O_NEW)),
        ("opendir2 lp", lambda R: rw.opendir(s, R + "/lp", "", 0)[0], lambda R: os.listdir(R + "/lp")),
        ("access lp", lambda R: io(ACCESS_, R + "/lp\t0"), lambda R: os.stat(R + "/lp")),
        ("crc32 lp", lambda R: crc(R + "/lp"), lambda R: py_open(R + "/lp", os.O_RDONLY)),
        ("truncate lp", lambda R: io(TRUNCATE_, R + "/lp\t0"), lambda R: os.truncate(R + "/lp", 0)),
        ("chmod lp", lambda R: io(CHMOD_, R + "/lp\t420"), lambda R: os.chmod(R + "/lp", 0o644)),
        ("mkdir lp/x", lambda R: io(MKDIR_, R + "/lp/x"), lambda R: os.mkdir(R + "/lp/x")),
        ("listing lp", lambda R: listing(R + "/lp"), lambda R: os.listdir(R + "/lp")),
        ("remove lp", lambda R: io(REMOVE_, R + "/lp"), lambda R: os.remove(R + "/lp")),
        ("stat2 N", lambda R: stat2(R + "/" + N), lambda R: os.stat(R + "/" + N)),
        ("stat2 N/x", lambda R: stat2(R + "/%s/x" % N), lambda R: os.stat(R + "/%s/x" % N)),
        ("open N", lambda R: op(R + "/" + N, RO), lambda R: py_open(R + "/" + N, os.O_RDONLY)),
        ("open create N", lambda R: op(R + "/" + N, WO | CREAT), lambda R: py_open(R + "/" + N, O_NEW)),
        ("access N", lambda R: io(ACCESS_, "%s/%s\t0" % (R, N)), lambda R: os.stat(R + "/" + N)),
        ("crc32 N", lambda R: crc(R + "/" + N), lambda R: py_open(R + "/" + N, os.O_RDONLY)),
        ("truncate N", lambda R: io(TRUNCATE_, "%s/%s\t0" % (R, N)),
         lambda R: os.truncate(R + "/" + N, 0)),
        ("mkdir N", lambda R: io(MKDIR_, "%s/%s" % (R, N)), lambda R: os.mkdir(R + "/" + N)),
        ("symlink N/", lambda R: io(SYMLINK_, "%s/%s/\tf" % (R, N)),
         lambda R: os.symlink("f", R + "/%s/" % N)),
        ("link N/ f", lambda R: io(LINK_, "%s/%s/\t%s/f" % (R, N, R)),
         lambda R: os.link(R + "/f", R + "/%s/" % N)),
        ("mkfifo N/", lambda R: io(MKFIFO_, "%s/%s/\t420" % (R, N)),
         lambda R: os.mkfifo(R + "/%s/" % N, 0o644)),
        ("mknod N/", lambda R: io(MKNOD_, "%s/%s/\t%d\t0\t0" % (R, N, FIFO)),
         lambda R: os.mknod(R + "/%s/" % N, FIFO)),
        ("rename f N", lambda R: io(RENAME_, "%s/f\t%s/%s\t0" % (R, R, N)),
         lambda R: os.rename(R + "/f", R + "/" + N)),
    ]
    # "." and ".." after a file, a link to a file or a missing name: the
    # kernel's ENOTDIR or ENOENT, and nothing changes.
    xattr = lambda p: os.setxattr(p, "user.t", b"v", follow_symlinks=False)  # noqa: E731
    rows += [
        ("remove lf/.", lambda R: io(REMOVE_, R + "/lf/."), lambda R: os.remove(R + "/lf/.")),
        ("remove f/x/..", lambda R: io(REMOVE_, R + "/f/x/.."), lambda R: os.remove(R + "/f/x/..")),
        ("rmdir ed/nope/..", lambda R: io(RMDIR_, R + "/ed/nope/.."),
         lambda R: os.rmdir(R + "/ed/nope/..")),
        ("rename f/. g", lambda R: io(RENAME_, "%s/f/.\t%s/g\t0" % (R, R)),
         lambda R: os.rename(R + "/f/.", R + "/g")),
        ("open RW|TRUNC lf/x/..", lambda R: op(R + "/lf/x/..", RW | TRUNC),
         lambda R: py_open(R + "/lf/x/..", os.O_RDWR | os.O_TRUNC)),
        ("chmod f/.", lambda R: io(CHMOD_, R + "/f/.\t511"), lambda R: os.chmod(R + "/f/.", 0o777)),
        ("lsetxattr f/.", lambda R: rw.lsetxattr(s, R + "/f/.", "user.t", b"v")[0],
         lambda R: xattr(R + "/f/.")),
        ("restore f/.", lambda R: io(CREATE_STAT, create_text(R + "/f/.", "", 2, 0o100600)),
         lambda R: py_restore_file(R + "/f/.")),
        ("truncate f/.", lambda R: io(TRUNCATE_, R + "/f/.\t0"), lambda R: os.truncate(R + "/f/.", 0)),
        ("truncate nope/../f", lambda R: io(TRUNCATE_, R + "/nope/../f\t0"),
         lambda R: os.truncate(R + "/nope/../f", 0)),
        ("mkdir nope/x/..", lambda R: io(MKDIR_, R + "/nope/x/.."), lambda R: os.mkdir(R + "/nope/x/..")),
        ("mkdirs nope/x/..", lambda R: io(w.YXD_IOCTL_MKDIRS, R + "/nope/x/.."),
         lambda R: os.makedirs(R + "/nope/x/..", exist_ok=True)),
        ("open create nope/../new", lambda R: op(R + "/nope/../new", WO | CREAT),
         lambda R: py_open(R + "/nope/../new", O_NEW)),
        # Touch and the restore of a directory make their parents as
        # "mkdir -p" does, through "." and ".." too; a device open that
        # creates is a creation as open(2) makes it.
        ("touch nope/../new", lambda R: io(TOUCH_, R + "/nope/../new"),
         lambda R: (os.makedirs(R + "/nope/..", exist_ok=True), py_open(R + "/nope/../new", O_NEW))[1]),
        ("open BDEV create nope/../new", lambda R: op(R + "/nope/../new", WO | CREAT | BDEV),
         lambda R: py_open(R + "/nope/../new", O_NEW)),
        ("restore dir nope/x/..", lambda R: io(CREATE_STAT, create_text(R + "/nope/x/..", "", 1, 0o40755)),
         lambda R: os.makedirs(R + "/nope/x/..", 0o755, exist_ok=True)),
        ("restore dir nope/../nd", lambda R: io(CREATE_STAT, create_text(R + "/nope/../nd", "", 1, 0o40755)),
         lambda R: os.makedirs(R + "/nope/../nd", 0o755, exist_ok=True)),
        # ... and after a file the text that stays in the tree names nothing.
        ("open create f/x/../../ed/new", lambda R: op(R + "/f/x/../../ed/new", WO | CREAT),
         lambda R: py_open(R + "/f/x/../../ed/new", O_NEW)),
        ("mkdirs f/x/../../ed/n", lambda R: io(w.YXD_IOCTL_MKDIRS, R + "/f/x/../../ed/n"),
         lambda R: os.makedirs(R + "/f/x/../../ed/n", exist_ok=True)),
        ("stat2 f/.", lambda R: stat2(R + "/f/."), lambda R: os.stat(R + "/f/.")),
        ("access lf/.", lambda R: io(ACCESS_, R + "/lf/.\t0"), lambda R: os.stat(R + "/lf/.")),
        ("crc32 f/.", lambda R: crc(R + "/f/."), lambda R: py_open(R + "/f/.", os.O_RDONLY)),
        ("ldirent f/.", lambda R: io2(s, LDIRENT_, R + "/f/.\t0")[0], lambda R: os.lstat(R + "/f/.")),
        ("opendir2 nope/..", lambda R: rw.opendir(s, R + "/nope/..", "", 0)[0],
         lambda R: os.listdir(R + "/nope/..")),
        ("listing nope/..", lambda R: listing(R + "/nope/.."), lambda R: os.listdir(R + "/nope/..")),
    ]
    twin_rows(who, "ka", rows)


def deleted_names(s, who):
    """A directory whose name really ends in " (deleted)", beside one
    without the suffix and alone: each request acts on it as it stands."""
    R = fresh(T("data", "nm_" + who))
    z, zd = os.path.join(R, "z"), os.path.join(R, "z (deleted)")
    os.makedirs(z)
    os.makedirs(zd)
    open(z + "/f", "w").write("plain")
    open(zd + "/f", "w").write("suffixed")
    alone = os.path.join(R, "x (deleted)")
    os.makedirs(alone)
    open(alone + "/only", "w").write("x")
    reads = [
        ("stat2 z (deleted)/", lambda: ino2(s, zd + "/"), (0, os.stat(zd).st_ino)),
        ("stat2 z (deleted)", lambda: ino2(s, zd), (0, os.stat(zd).st_ino)),
        ("lstat2 z (deleted)/", lambda: ino2(s, zd + "/", rw.LSTAT2), (0, os.lstat(zd + "/").st_ino)),
        ("stat2 z (deleted)/f", lambda: ino2(s, zd + "/f"), (0, os.stat(zd + "/f").st_ino)),
        ("stat2 x (deleted)/", lambda: ino2(s, alone + "/"), (0, os.stat(alone).st_ino)),
        ("list z (deleted)/", lambda: names_of(s, zd + "/"), sorted(os.fsencode(n) for n in os.listdir(zd))),
        ("list x (deleted)/", lambda: names_of(s, alone + "/"), [b"only"]),
        ("access x (deleted)/", lambda: rw.ioctl(s, ACCESS_, "%s/\t0" % alone), (0, "")),
        ("ldirent x (deleted)/", lambda: io2(s, LDIRENT_, "%s/\t0" % alone)[0], 0),
        ("crc z (deleted)/f", lambda: io2(s, CRC_, zd + "/f")[:3:2],
         (0, b"%x\0" % zlib.crc32(b"suffixed"))),
        ("hash z (deleted)/f", lambda: qhash_md5(s, zd + "/f"), hashlib.md5(b"suffixed").hexdigest()),
        ("listing z (deleted)/ with md5", lambda: rdir_walk(s, zd + "/", "md5"),
         {b"f": hashlib.md5(b"suffixed").hexdigest()}),
        ("listing of both", lambda: rdir_walk(s, R, "md5"),
         {b"z": "", b"z (deleted)": "", b"x (deleted)": "", b"z/f": hashlib.md5(b"plain").hexdigest(),
          b"z (deleted)/f": hashlib.md5(b"suffixed").hexdigest(),
          b"x (deleted)/only": hashlib.md5(b"x").hexdigest()}),
    ]
    for what, act, want in reads:
        got = act()
        check(got == want, "%s %s: %r, python os %r" % (who, what, got, want))
    # Changes reach the suffixed directory, never its plain sibling.
    e = os.path.join(R, "e")
    ed = os.path.join(R, "e (deleted)")
    os.makedirs(e)
    os.makedirs(ed)
    check(rw.ioctl(s, RMDIR_, ed + "/") == (0, ""), "%s rmdir e (deleted)/" % who)
    check(os.path.isdir(e) and not os.path.lexists(ed), "%s rmdir removed the wrong one" % who)
    os.makedirs(ed)
    check(rw.ioctl(s, REMOVE_, ed + "/") == (0, ""), "%s remove e (deleted)/" % who)
    check(os.path.isdir(e) and not os.path.lexists(ed), "%s remove removed the wrong one" % who)
    y = os.path.join(R, "y (deleted)")
    check(rw.ioctl(s, RENAME_, "%s/\t%s\t0" % (zd, y)) == (0, ""), "%s rename z (deleted)/" % who)
    check(open(y + "/f").read() == "suffixed" and open(z + "/f").read() == "plain" and
          not os.path.lexists(zd), "%s rename moved the wrong one" % who)
    check(rw.ioctl(s, MKDIR_, alone + "/new") == (0, "") and os.path.isdir(alone + "/new"),
          "%s mkdir below x (deleted)" % who)


def trailing_slash(s, who):
    """A trailing "/" means a directory: the changes python3's os refuses
    (ENOTDIR after a link or a file; no file, node or link made at "name/",
    which open refuses with EISDIR and mknod, symlink and link with ENOENT
    or EEXIST) are refused alike and change nothing; directories written
    with "/" are still made, renamed and removed; the read side answers as
    python3's os does."""
    tree = slash_tree
    srv_open = lambda r: fd_status(s, r)  # noqa: E731
    O_NEW = os.O_WRONLY | os.O_CREAT
    FIFO = st.S_IFIFO | 0o644

    rows = [
        ("rmdir ld/", lambda R: rw.ioctl(s, RMDIR_, R + "/ld/")[0], lambda R: os.rmdir(R + "/ld/")),
        ("remove lf/", lambda R: rw.ioctl(s, REMOVE_, R + "/lf/")[0], lambda R: os.remove(R + "/lf/")),
        ("remove ld/", lambda R: rw.ioctl(s, REMOVE_, R + "/ld/")[0], lambda R: os.remove(R + "/ld/")),
        ("rename lf/ g", lambda R: rw.ioctl(s, RENAME_, "%s/lf/\t%s/g\t0" % (R, R))[0],
         lambda R: os.rename(R + "/lf/", R + "/g")),
        ("rename ld/ h", lambda R: rw.ioctl(s, RENAME_, "%s/ld/\t%s/h\t0" % (R, R))[0],
         lambda R: os.rename(R + "/ld/", R + "/h")),
        ("rename f h/", lambda R: rw.ioctl(s, RENAME_, "%s/f\t%s/h/\t0" % (R, R))[0],
         lambda R: os.rename(R + "/f", R + "/h/")),
        ("rmdir f/", lambda R: rw.ioctl(s, RMDIR_, R + "/f/")[0], lambda R: os.rmdir(R + "/f/")),
        ("remove f/", lambda R: rw.ioctl(s, REMOVE_, R + "/f/")[0], lambda R: os.remove(R + "/f/")),
        # Directories written with a "/" keep working.
        ("rmdir ed/", lambda R: rw.ioctl(s, RMDIR_, R + "/ed/")[0], lambda R: os.rmdir(R + "/ed/")),
        ("rename ed/ h", lambda R: rw.ioctl(s, RENAME_, "%s/ed/\t%s/h\t0" % (R, R))[0],
         lambda R: os.rename(R + "/ed/", R + "/h")),
        ("rename ed h/", lambda R: rw.ioctl(s, RENAME_, "%s/ed\t%s/h/\t0" % (R, R))[0],
         lambda R: os.rename(R + "/ed", R + "/h/")),
        ("rmdir ld", lambda R: rw.ioctl(s, RMDIR_, R + "/ld")[0], lambda R: os.rmdir(R + "/ld")),
        ("remove ld", lambda R: rw.ioctl(s, REMOVE_, R + "/ld")[0], lambda R: os.remove(R + "/ld")),
        # No file, node or link at "name/", new or taken.
        ("open create new/", lambda R: srv_open(rw.open_(s, R + "/new/", WO | CREAT)),
         lambda R: py_open(R + "/new/", O_NEW)),
        ("open create f/", lambda R: srv_open(rw.open_(s, R + "/f/", WO | CREAT | TRUNC)),
         lambda R: py_open(R + "/f/", O_NEW | os.O_TRUNC)),
        ("open create ld/", lambda R: srv_open(rw.open_(s, R + "/ld/", RW | CREAT)),
         lambda R: py_open(R + "/ld/", os.O_RDWR | os.O_CREAT)),
        ("open2 create new/", lambda R: srv_open(rw.open2(s, R + "/new/", 0x5, 0o644)),
         lambda R: py_open(R + "/new/", O_NEW)),
        ("open2 create excl lf/", lambda R: srv_open(rw.open2(s, R + "/lf/", 0x45, 0o644)),
         lambda R: py_open(R + "/lf/", O_NEW | os.O_EXCL)),
        ("wopen create new/", lambda R: srv_open(rw.wopen(s, R + "/new/", GENERIC_WRITE, CREATE_NEW)),
         lambda R: py_open(R + "/new/", O_NEW | os.O_EXCL)),
        ("wopen open always ed/",
         lambda R: srv_open(rw.wopen(s, R + "/ed/", GENERIC_WRITE, OPEN_ALWAYS)),
         lambda R: py_open(R + "/ed/", O_NEW)),
        ("touch new/", lambda R: rw.ioctl(s, TOUCH_, R + "/new/")[0],
         lambda R: py_open(R + "/new/", O_NEW | os.O_EXCL)),
        ("touch x/new/", lambda R: rw.ioctl(s, TOUCH_, R + "/x/new/")[0],
         lambda R: py_open(R + "/x/new/", O_NEW | os.O_EXCL)),
        ("mknod new/", lambda R: rw.ioctl(s, MKNOD_, "%s/new/\t%d\t0\t0" % (R, FIFO))[0],
         lambda R: os.mknod(R + "/new/", FIFO)),
        ("mkfifo new/", lambda R: rw.ioctl(s, MKFIFO_, "%s/new/\t%d" % (R, 0o644))[0],
         lambda R: os.mkfifo(R + "/new/", 0o644)),
        ("mkfifo f/", lambda R: rw.ioctl(s, MKFIFO_, "%s/f/\t%d" % (R, 0o644))[0],
         lambda R: os.mkfifo(R + "/f/", 0o644)),
        ("symlink new/", lambda R: rw.ioctl(s, SYMLINK_, "%s/new/\tf" % R)[0],
         lambda R: os.symlink("f", R + "/new/")),
        ("symlink ld/", lambda R: rw.ioctl(s, SYMLINK_, "%s/ld/\tf" % R)[0],
         lambda R: os.symlink("f", R + "/ld/")),
        ("link new/ f", lambda R: rw.ioctl(s, LINK_, "%s/new/\t%s/f" % (R, R))[0],
         lambda R: os.link(R + "/f", R + "/new/")),
        ("link ed/ f", lambda R: rw.ioctl(s, LINK_, "%s/ed/\t%s/f" % (R, R))[0],
         lambda R: os.link(R + "/f", R + "/ed/")),
        ("restore file new/",
         lambda R: rw.ioctl(s, CREATE_STAT, create_text(R + "/new/", "", 2, 0o100644))[0],
         lambda R: py_open(R + "/new/", O_NEW | os.O_TRUNC)),
        ("restore file ed/",
         lambda R: rw.ioctl(s, CREATE_STAT, create_text(R + "/ed/", "", 2, 0o100644))[0],
         lambda R: py_open(R + "/ed/", O_NEW | os.O_TRUNC)),
        ("restore link new/",
         lambda R: rw.ioctl(s, CREATE_STAT, create_text(R + "/new/", "f", 0x102, 0o120777))[0],
         lambda R: os.symlink("f", R + "/new/")),
        ("restore link ld/",
         lambda R: rw.ioctl(s, CREATE_STAT, create_text(R + "/ld/", "f", 0x102, 0o120777))[0],
         lambda R: os.symlink("f", R + "/ld/")),
        ("mkdir f/", lambda R: rw.ioctl(s, MKDIR_, R + "/f/")[0], lambda R: os.mkdir(R + "/f/")),
        # A directory at "name/" is made.
        ("mkdir new/", lambda R: rw.ioctl(s, MKDIR_, R + "/new/")[0],
         lambda R: os.mkdir(R + "/new/", 0o755)),
        ("restore dir new/",
         lambda R: rw.ioctl(s, CREATE_STAT, create_text(R + "/new/", "", 1, 0o40755))[0],
         lambda R: os.mkdir(R + "/new/", 0o755)),
    ]
    twin_rows(who, "ts", rows)
    # The read side, as python3's os answers.
    R = tree(T("data", "ts_%s_read" % who))
    ed_ino = os.stat(R + "/ed").st_ino
    for path, code, want in ((R + "/f/", rw.STAT2, (NOT_DIR, 0)), (R + "/lf/", rw.STAT2, (NOT_DIR, 0)),
                             (R + "/ld/", rw.STAT2, (0, ed_ino)), (R + "/ld/", rw.LSTAT2, (0, ed_ino)),
                             (R + "/ed/", rw.LSTAT2, (0, ed_ino))):
        check(ino2(s, path, code) == want, "%s stat %d %s: %r" % (who, code, path,
                                                               ino2(s, path, code)))
    check(rw.opendir(s, R + "/f/", "", 0)[0] == NOT_DIR, "%s opendir2 f/" % who)
    check(rw.open_(s, R + "/f/", RO)[0] == NOT_DIR, "%s open f/" % who)
    check(names_of(s, R + "/ld/") == [], "%s list ld/" % who)
    check(rw.ioctl(s, MKDIR_, R + "/ld/") == (0, "") and os.path.islink(R + "/ld"),
          "%s mkdir ld/ (there already)" % who)


def held_removed(s, who):
    """A directory handle whose directory was removed meanwhile names no
    other directory, also not one made under its old name."""
    R = fresh(T("data", "hr_" + who))
    h = os.path.join(R, "h")
    os.makedirs(h)
    open(h + "/a", "w").write("a")
    e, t, fd = rw.opendir(s, h + "/", "", 0)
    check(e == 0 and fd > 0, "%s opendir2 %r" % (who, (e, t)))
    os.remove(h + "/a")
    os.rmdir(h)
    os.makedirs(h)
    open(h + "/intruder", "w").write("i")
    e, t, ln, text = rw.readdir(s, fd, 4096)
    check(b"intruder" not in text and b"\ta\t" not in text, "%s readdir of a removed dir %r" %
          (who, (e, t, text)))
    rw.closedir(s, fd)


def sc_names():
    a = session()
    wr = writer()
    for s, who in ((a, "default"), (wr, "writer")):
        deleted_names(s, who)
        trailing_slash(s, who)
        kernel_answers(s, who)
        held_removed(s, who)
    # An account allowed T/data/ only: T/data (deleted)/ is another tree.
    other = T("data (deleted)")
    fresh(other)
    os.makedirs(other + "/sub")
    open(other + "/f", "w").write("theirs")
    before = tree_state(other)
    # ... also through a link in T/data/ and through "..".
    link = T("data", "nm_other")
    os.symlink("../data (deleted)", link)
    dotdot = T("data", "..", "data (deleted)")
    # "." and ".." after a file in the tree, whose text leads out of it: the
    # rules judge that text and refuse (the kernel would answer ENOTDIR, but
    # the text names no object in the tree, so no rule allows it).
    in_file = T("data", "nm_file")
    open(in_file, "w").write("mine")
    via_file = in_file + "/x/../../../data (deleted)"
    quiet = fresh(T("data", "nm_quiet"))
    rows = [
        ("open", lambda: rw.open_(wr, other + "/f", RO)[:2]),
        ("open via a link", lambda: rw.open_(wr, link + "/f", RO)[:2]),
        ("open2 RW|TRUNC", lambda: rw.open2(wr, other + "/f", 0x202, 0o644)[:2]),
        ("open2 create", lambda: rw.open2(wr, other + "/new", 0x42, 0o644)[:2]),
        ("mkdir", lambda: rw.ioctl(wr, MKDIR_, other + "/made")),
        ("stat2 dir/", lambda: rw.stat(wr, rw.STAT2, other + "/")[0]["errno"]),
        ("stat2 file", lambda: rw.stat(wr, rw.STAT2, other + "/f")[0]["errno"]),
        ("opendir2", lambda: rw.opendir(wr, other + "/", "", 0)[:2]),
        ("crc32", lambda: io2(wr, CRC_, other + "/f")[:2]),
        ("crc32 via ..", lambda: io2(wr, CRC_, dotdot + "/f")[:2]),
        ("crc32 via a link", lambda: io2(wr, CRC_, link + "/f")[:2]),
        ("hash", lambda: qhash_md5(wr, other + "/f")),
        ("hash via a link", lambda: qhash_md5(wr, link + "/f")),
        ("listing", lambda: rdir_walk(wr, other + "/")),
        ("listing with md5", lambda: rdir_walk(wr, other, "md5")),
        ("listing via ..", lambda: rdir_walk(wr, dotdot + "/", "md5")),
        ("listing via a link", lambda: rdir_walk(wr, link + "/")),
        ("listing by directory", lambda: rdir_enum(wr, quiet, other + "/")),
        ("listing by directory, sub", lambda: rdir_enum(wr, quiet, other + "/sub")),
        ("listing by directory via a link", lambda: rdir_enum(wr, quiet, link + "/")),
        ("listing by directory via ..", lambda: rdir_enum(wr, quiet, dotdot)),
        ("access", lambda: rw.ioctl(wr, ACCESS_, other + "/f\t0")),
        ("ldirent", lambda: io2(wr, LDIRENT_, other + "/\t0")[:2]),
        ("rmdir", lambda: rw.ioctl(wr, RMDIR_, other + "/sub/")),
        ("remove", lambda: rw.ioctl(wr, REMOVE_, other + "/f")),
        ("rename", lambda: rw.ioctl(wr, RENAME_, "%s/f\t%s/g\t0" % (other, other))),
        ("open2 create after a file's ..", lambda: rw.open2(wr, via_file + "/new", 0x42, 0o644)[:2]),
        ("mkdirs after a file's ..", lambda: rw.ioctl(wr, w.YXD_IOCTL_MKDIRS, via_file + "/made/x")),
        ("touch after a file's ..", lambda: rw.ioctl(wr, TOUCH_, via_file + "/t")),
        ("crc32 after a file's ..", lambda: io2(wr, CRC_, via_file + "/f")[:2]),
    ]
    for what, act in rows:
        got = act()
        ok_ = got == DENIED_RULE or got == -10 or got == (-10, "Permission denied.")
        check(ok_, "writer %s in data (deleted)/: %r" % (what, got))
        check(tree_state(other) == before, "writer %s changed data (deleted)/" % what)
    # A walk of T/data/ shows the link as an entry and nothing behind it.
    seen = rdir_walk(wr, T("data"), "md5")
    check(seen.get(b"nm_other") == "" and not any(k.startswith(b"nm_other/") for k in seen) and
          hashlib.md5(b"theirs").hexdigest() not in seen.values(), "writer's walk of data/: %r" %
          sorted(k for k in seen if k.startswith(b"nm_")))
    a.close()
    wr.close()


if __name__ == "__main__":
    rw.main(globals())

# Scenarios of the ioctl2 variable, path, mask, directory-position, tool and
# shell sub-commands against a live yxd, compared with python3's os, zlib
# and coreutils.
#
#   yxd_var.py SCENARIO JSON
# JSON: as yxd_files.py ("T"; "bob" may write T/data/ but no "*.key", has
# neither the shell nor the lsblk right; "reader" may not write; "tool" the
# folder of the stub smartctl, which appends its arguments to "tool"/ran).
# Prints "ok", or the first failure.
import os
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_files as yf  # noqa: E402
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
VAR, STATVFS, READLINK, LLSX, LGETX, LRMX = 12, 10001, 10002, 10003, 10004, 10005
CDIR, REALPATH, UMASK, CRC, SEEKDIR, TELLDIR, SMCTL, SHELL = (10007, 10008, 10009, 10010,
                                                             10050, 10051, 10100, 10101)


def io2(s, cmd, data=b"", olen=4096, fd=0):
    if isinstance(data, str):
        data = data.encode("latin-1")
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", fd), w.u32("cmd", cmd),
                                  w.binary("data", data + b"\0"), w.u32("olen", olen)])
    return r["errno"], r["errno_str"], r["data"]


def ok(s, cmd, data="", **kw):
    e, t, d = io2(s, cmd, data, **kw)
    check(e == 0 and t == "", "%d %r: %r" % (cmd, data, (e, t)))
    return d


def sc_paths():
    d = yf.T("data", "v")
    os.makedirs(d + "/sub/deeper")
    body = os.urandom(3 << 20)
    open(d + "/f", "wb").write(body)
    os.symlink("sub/deeper", d + "/ln")
    s = yf.session()
    v = os.statvfs(d)
    want = "\t".join("%d" % x for x in (v.f_bsize, v.f_frsize, v.f_blocks, v.f_bfree,
                                         v.f_bavail, v.f_files, v.f_ffree, v.f_favail,
                                         v.f_fsid, v.f_flag, v.f_namemax)).encode() + b"\0"
    got = ok(s, STATVFS, d)
    # Free counts move with other writers: compare the fixed figures.
    fixed = lambda t: [x for i, x in enumerate(t.split(b"\t")) if i not in (3, 4, 6, 7)]
    check(fixed(got) == fixed(want) and len(got.split(b"\t")) == 11, "statvfs %r" % got)
    check(ok(s, READLINK, d + "/ln") == os.readlink(d + "/ln").encode(), "readlink")
    check(ok(s, CRC, d + "/f") == b"%x\0" % zlib.crc32(body), "crc32")
    check(ok(s, CDIR, d + "/sub\t..") == (d + "/\0").encode(), "cdir ..")
    check(ok(s, CDIR, d + "\tf") == (d + "/\0").encode(), "cdir of a file")
    check(io2(s, CDIR, d + "\tnope")[0] == -103, "cdir of nothing")
    for base, rel in ((d, "sub/./deeper/../x"), ("/", "a/../b"), (d + "/sub", "../../v2")):
        want = subprocess.run(["realpath", "-m", os.path.join(base, rel)], capture_output=True,
                              text=True).stdout.strip()
        check(ok(s, REALPATH, base + "\t" + rel) == (want + "\0").encode(), "realpath " + rel)
    for user in ("nobody", "root"):
        uid = subprocess.run(["id", "-u", user], capture_output=True, text=True).stdout.strip()
        check(ok(s, VAR, "uid\t" + user) == (uid + "\0").encode(), "uid " + user)
    check(ok(s, VAR, "gid\troot") == b"0\0", "gid root")
    for text, code in (("uid\tno_such_user_zz", -78), ("type\tx", -78), ("size\tx", -37),
                       ("uid", -2), ("uid\ta\tb", -2)):
        check(io2(s, VAR, text)[0] == code, "var %r" % text)
    # Extended attributes, where the file system has them.
    r = subprocess.run(["setfattr", "-n", "user.k", "-v", "val", d + "/f"], capture_output=True)
    if r.returncode == 0:
        check(ok(s, LLSX, d + "/f") == b"user.k\0", "listxattr")
        check(ok(s, LGETX, d + "/f\tuser.k") == b"val", "getxattr")
        check(ok(s, LRMX, d + "/f\tuser.k") == b"", "rmxattr")
        r = subprocess.run(["getfattr", "-d", d + "/f"], capture_output=True, text=True)
        check("user.k" not in r.stdout, "attribute still there")
        check(io2(s, LGETX, d + "/f\tuser.k")[0] == -304, "missing attribute")
    check(io2(s, LGETX, d + "/f")[0] == -2, "no tab")
    # Directory positions: tell, read on, seek back, the same entry again.
    e, t, fd = rw.opendir(s, d, "", 0)
    check(e == 0, "opendir")
    pos = int(ok(s, TELLDIR, fd=fd).rstrip(b"\0"))
    first = rw.readdir(s, fd, 4096)[3]
    ok(s, SEEKDIR, str(pos), fd=fd)
    check(rw.readdir(s, fd, 4096)[3] == first and first, "seekdir")
    for bad in (0, fd + 1000):
        check(io2(s, TELLDIR, fd=bad)[:2] == yf.BAD_FD, "telldir of %d" % bad)
    check(io2(s, SEEKDIR, "1x", fd=fd)[0] == -2, "seekdir 1x")
    rw.closedir(s, fd)
    # Answers that do not fit, and read rules.
    check(io2(s, CRC, d + "/f", olen=0)[0] != 0, "olen 0")
    check(io2(s, STATVFS, d, olen=8)[:3] == (-41, io2(s, STATVFS, d, olen=8)[1], bytes(8)),
          "short buffer")
    bob = yf.session("bob", CFG["bpw"])
    open(d + "/a.key", "w").write("k")
    for cmd, text in ((CRC, d + "/a.key"), (STATVFS, yf.T("outside")), (CDIR, d + "\t../.."),
                      (REALPATH, d + "\t../../outside")):
        check(io2(bob, cmd, text)[0] == -10, "bob %d %s" % (cmd, text))
    bob.close()
    s.close()


def umask_of(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("Umask:"):
            return int(line.split()[1], 8)


def sc_rights():
    tool = CFG["tool"]
    ran = os.path.join(tool, "ran")
    s = yf.session()
    bob = yf.session("bob", CFG["bpw"])
    # The stub runs with the client's words, ';' removed; bob may not run it.
    out = ok(s, SMCTL, "-a /dev/zz;x")
    check(out == b"-a|/dev/zzx|\0", "smctl output %r" % out)
    check(io2(bob, SMCTL, "-a")[:2] == yf.BLOCKED, "bob smctl")
    check(open(ran).read() == "-a /dev/zzx\n", "stub runs %r" % open(ran).read())
    # Shell lines: the configured runner, for accounts with the shell right.
    check(ok(s, SHELL, "echo hi") == b"ran[echo hi]\0", "shell")
    check(io2(bob, SHELL, "echo hi")[:2] == yf.BLOCKED, "bob shell")
    check(io2(bob, 11, "readonly=1")[0] == -10, "bob conf_set")
    # The creation mask belongs to the session that sets it.
    proc = umask_of(CFG["pid"])
    check(ok(bob, UMASK, "7") == b"%x\0" % proc, "first umask")
    check(ok(bob, UMASK, "%x" % 0o27) == b"7\0", "previous umask")
    check(ok(s, UMASK, "%x" % proc) == b"%x\0" % proc, "other session's mask")
    check(umask_of(CFG["pid"]) == proc, "process mask changed")
    # Later creations: bob's with its mask, the other session's with the process's.
    for c, name, mode in ((bob, "b", 0o644 & ~0o27), (s, "a", 0o644 & ~proc)):
        path = yf.T("data", "um_" + name)
        e, t, fd = rw.open_(c, path, yf.WO | yf.CREAT)
        check(e == 0, "create %s %r" % (name, (e, t)))
        rw.close(c, fd)
        check(os.stat(path).st_mode & 0o777 == mode, "mode of %s %o" % (name, os.stat(path).st_mode))
    reader = yf.reader()
    check(io2(reader, UMASK, "0")[0] == -113, "reader umask")
    for bad in ("", "1000", "-1", "7 "):
        check(io2(bob, UMASK, bad)[0] == -2, "umask %r" % bad)
    for c in (s, bob, reader):
        c.close()


if __name__ == "__main__":
    rw.main(globals())

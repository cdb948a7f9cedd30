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
import yxd_rsync as rs  # noqa: E402
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
VAR, STATVFS, READLINK, LLSX, LGETX, LRMX = (
    w.YXD_IOCTL2_VAR_GET, w.YXD_IOCTL2_STATVFS, w.YXD_IOCTL2_READLINK, w.YXD_IOCTL2_LLSXATTR,
    w.YXD_IOCTL2_LGETXATTR, w.YXD_IOCTL2_LRMXATTR)
CDIR, REALPATH, UMASK, CRC, SEEKDIR, TELLDIR, SMCTL, SHELL = (
    w.YXD_IOCTL2_CDIR_MT, w.YXD_IOCTL2_REALPATH_MT, w.YXD_IOCTL2_UMASK, w.YXD_IOCTL2_GET_CRC32,
    w.YXD_IOCTL2_SEEKDIR, w.YXD_IOCTL2_TELLDIR, w.YXD_IOCTL2_SMCTL, w.YXD_IOCTL2_RUN_SHELL_CMD)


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
    # Directory positions: tell, read on, seek back, the same entries again
    # (by name: the first listing's link reads move the link's access time).
    e, t, fd = rw.opendir(s, d, "", 0)
    check(e == 0, "opendir")
    pos = int(ok(s, TELLDIR, fd=fd).rstrip(b"\0"))
    first = rw.readdir(s, fd, 4096, long_form=False)[3]
    ok(s, SEEKDIR, str(pos), fd=fd)
    again = rw.readdir(s, fd, 4096, long_form=False)[3]
    check(again == first and first, "seekdir %r %r" % (first, again))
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


def made_by(c, tag, mask):
    """Each way of creating an entry, its entries' modes against base less mask."""
    p = lambda name: yf.T("data", "um" + tag + name)

    def opened(res):
        check(res[0] == 0, "open %r" % (res[:2],))
        rw.close(c, res[2])
        return 0, ""

    def text(path, mode):
        return "%s\t%d" % (path, mode)

    cases = [  # what, action, [(entry, mode before the mask)]
        ("open", lambda: opened(rw.open_(c, p("o"), yf.WO | yf.CREAT)), [(p("o"), 0o644)]),
        ("open2", lambda: opened(rw.open2(c, p("o2"), 0x5, 0o666)), [(p("o2"), 0o666)]),
        ("wopen", lambda: opened(rw.wopen(c, p("w"), 0x40000000, 1)), [(p("w"), 0o644)]),
        ("touch", lambda: rw.ioctl(c, 10012, p("t/f")), [(p("t/f"), 0o644), (p("t"), 0o755)]),
        ("mkdir", lambda: rw.ioctl(c, 10013, p("m")), [(p("m"), 0o755)]),
        ("mkdirs", lambda: rw.ioctl(c, 10042, p("ms/x")), [(p("ms/x"), 0o755), (p("ms"), 0o755)]),
        ("mkdir2", lambda: rw.ioctl(c, 10020, text(p("m2"), 0o777)), [(p("m2"), 0o777)]),
        ("mkfifo", lambda: rw.ioctl(c, 10022, text(p("fi"), 0o666)), [(p("fi"), 0o666)]),
        ("mknod", lambda: rw.ioctl(c, 10021, text(p("nd"), 0o100666) + "\t0\t0"),
         [(p("nd"), 0o666)]),
    ]
    for what, action, entries in cases:
        check(action() == (0, ""), "%s %s" % (tag, what))
        for path, base in entries:
            got = int(subprocess.run(["stat", "-c", "%a", path], capture_output=True,
                                     text=True).stdout, 8)
            check(got == base & ~mask, "%s %s: %s is %o, not %o" % (tag, what, path, got,
                                                                   base & ~mask))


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
    # Later creations take the creating session's mask (bob's 027, then 0);
    # the other session's the process's.
    for c, tag, mask in ((bob, "b", 0o27), (s, "a", proc), (bob, "z", 0)):
        if tag == "z":
            ok(bob, UMASK, "0")
        made_by(c, tag, mask)
    # An rsync patch replaces its target and keeps the target's mode.
    target = yf.T("data", "rs")
    open(target, "wb").write(b"old" * 1000)
    os.chmod(target, 0o640)
    open(target + ".new", "wb").write(b"new" * 1000)
    rs.rdiff("signature", target, target + ".sig")
    rs.rdiff("delta", target + ".sig", target + ".new", target + ".delta")
    rs.ok(rs.io2(bob, rs.INIT, "32\t%d" % rs.BS), "rsync init")
    rs.ok(rs.patch_run(bob, target, open(target + ".delta", "rb").read()), "patch")
    check(open(target, "rb").read() == b"new" * 1000, "patched")
    check(os.stat(target).st_mode & 0o7777 == 0o640, "patched mode %o" % os.stat(target).st_mode)
    # cdir and realpath judge their result before anything is looked up
    # there: a path outside bob's tree gets the rules' refusal whether it
    # names a directory, a file or nothing, also through a link of his tree.
    out, data = yf.T("outside_v"), yf.T("data")
    os.makedirs(out + "/dir", exist_ok=True)
    open(out + "/f", "w").write("x")
    for name, target in (("lv", out), ("lvn", out + "/none"), (out + "/loop", out + "/loop")):
        if not os.path.lexists(os.path.join(data, name)):
            os.symlink(target, os.path.join(data, name))
    rows = [(data, "../outside_v/dir"), (data, "../outside_v/f"), (data, "../outside_v/none"),
            (data, "../outside_v/none/x"), (out, "dir"), (out, "none"), ("/", out[1:] + "/f"),
            (data, "lv/dir"), (data, "lv/none"), (data, "lvn"), (out, "loop/x")]
    for cmd in (CDIR, REALPATH):
        for base, rel in rows:
            got = io2(bob, cmd, base + "\t" + rel)
            check(got[:2] == yf.DENIED_RULE, "bob %d %s %s: %r" % (cmd, base, rel, got))
    # Nor does a loop of links outside answer otherwise than what is not there.
    for p in (out + "/loop/x", data + "/lv/loop/x", out + "/none/x"):
        got = io2(bob, STATVFS, p)
        check(got[:2] == yf.DENIED_RULE, "bob statvfs %s: %r" % (p, got))
    check(io2(s, STATVFS, out + "/loop/x")[0] == -156, "statvfs through a loop")
    # Inside, and for an account without rules, what stands there decides.
    check(io2(bob, CDIR, data + "\tnope")[0] == -103, "bob cdir of nothing")
    check(ok(bob, CDIR, data + "\tlv/..") == (data + "/\0").encode(), "bob cdir lv/..")
    check(ok(s, CDIR, out + "\tf") == (out + "/\0").encode(), "cdir of an outside file")
    check(ok(s, CDIR, data + "\tlv/dir") == (data + "/lv/dir/\0").encode(), "cdir through lv")
    check(io2(s, CDIR, out + "\tnone")[0] == -103, "cdir of nothing outside")
    reader = yf.reader()
    check(io2(reader, UMASK, "0")[0] == -113, "reader umask")
    for bad in ("", "1000", "-1", "7 "):
        check(io2(bob, UMASK, bad)[0] == -2, "umask %r" % bad)
    for c in (s, bob, reader):
        c.close()


if __name__ == "__main__":
    rw.main(globals())

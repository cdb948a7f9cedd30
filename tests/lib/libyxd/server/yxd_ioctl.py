# The ioctl sub-commands (request 20) against a live yxd: path and handle
# operations compared with python3's os module and coreutils, the session
# sub-commands, and the rights of restricted accounts.
#
#   yxd_ioctl.py SCENARIO JSON
# JSON: as yxd_files.py. Prints "ok", or the first failure.
import os
import stat as st
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_files as fl  # noqa: E402
import yxd_rw as rw  # noqa: E402
from yxd_files import BLOCKED, DENIED_RULE, INVALID, T, session, stat_c, tree_state  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
PING, GCONF, GETCWD, CHDIR, TOUCH, MKDIR, RMDIR, REMOVE, RENAME = (
    w.YXD_IOCTL_PING, w.YXD_IOCTL_GCONF, w.YXD_IOCTL_GETCWD, w.YXD_IOCTL_CHDIR, w.YXD_IOCTL_TOUCH,
    w.YXD_IOCTL_MKDIR, w.YXD_IOCTL_RMDIR, w.YXD_IOCTL_REMOVE, w.YXD_IOCTL_RENAME)
ACCESS, MKDIR2, MKNOD, MKFIFO, LINK, SYMLINK = (
    w.YXD_IOCTL_ACCESS, w.YXD_IOCTL_MKDIR2, w.YXD_IOCTL_MKNOD, w.YXD_IOCTL_MKFIFO, w.YXD_IOCTL_LINK,
    w.YXD_IOCTL_SYMLINK)
CHMOD, LCHMOD, CHOWN, LCHOWN, UTIME, LUTIME = (
    w.YXD_IOCTL_CHMOD, w.YXD_IOCTL_LCHMOD, w.YXD_IOCTL_CHOWN, w.YXD_IOCTL_LCHOWN, w.YXD_IOCTL_UTIME,
    w.YXD_IOCTL_LUTIME)
TRUNCATE, RMDIR2, REMOVE2, MKDIRS = (
    w.YXD_IOCTL_TRUNCATE, w.YXD_IOCTL_RMDIR2, w.YXD_IOCTL_REMOVE2, w.YXD_IOCTL_MKDIRS)
SET_READ_TIMEOUT, SET_NAME, FCHMOD, FCHOWN, FCLOSE_DEL, SET_WRITE_TIMEOUT = (
    w.YXD_IOCTL_SET_READ_TIMEOUT, w.YXD_IOCTL_SET_NAME, w.YXD_IOCTL_FCHMOD, w.YXD_IOCTL_FCHOWN,
    w.YXD_IOCTL_FCLOSE_DEL, w.YXD_IOCTL_SET_WRITE_TIMEOUT)
UPDATE, LINK_CTX_ITEM = w.YXD_IOCTL_UPDATE, w.YXD_IOCTL_LINK_CTX_ITEM
UNSUPPORTED = (-37, w.YXD_UNSUPPORTED_TEXT)
EXISTS = (-105, "The object in question already exists.")
READONLY_USER = -113


def io(s, cmd, text, fd=0):
    return rw.ioctl(s, cmd, text, fd)


def ok(s, cmd, text, fd=0):
    r = io(s, cmd, text, fd)
    check(r == (0, ""), "%d %r: %r" % (cmd, text, r))


def ctx_id(s):
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", 102), w.binary("data", b"\0"),
                                  w.u32("olen", 64)])
    check(r["errno"] == 0, "ctx id %r" % r)
    return int(r["data"].rstrip(b"\0"))


def sc_paths():
    s = session()
    d = T("data", "p")
    os.makedirs(d)

    def P(*a):
        return os.path.join(d, *a)

    ok(s, TOUCH, P("a", "b", "t"))
    check(stat_c("%a %F", P("a", "b", "t")) == "644 regular empty file", "touch")
    ok(s, MKDIR, P("m"))
    ok(s, MKDIR, P("m"))  # an existing directory is success
    ok(s, MKDIRS, P("x", "y", "z"))
    ok(s, MKDIR2, P("m2") + "\t%d" % 0o700)
    ok(s, MKFIFO, P("fifo") + "\t%d" % 0o600)
    check(os.path.isdir(P("m")) and os.path.isdir(P("x", "y", "z")), "mkdir, mkdirs")
    check(stat_c("%a", P("m2")) == "700" and stat_c("%F", P("fifo")) == "fifo", "mkdir2, mkfifo")

    for n, c in (("f1", b"one"), ("f2", b"two")):
        open(P(n), "wb").write(c)
    check(io(s, RENAME, "%s\t%s\t0" % (P("f1"), P("f2"))) == EXISTS, "rename onto an existing name")
    check(open(P("f1"), "rb").read() == b"one" and open(P("f2"), "rb").read() == b"two", "rename 0 kept both")
    ok(s, RENAME, "%s\t%s\t1" % (P("f1"), P("f2")))
    check(not os.path.exists(P("f1")) and open(P("f2"), "rb").read() == b"one", "rename 1")

    ok(s, LINK, "%s\t%s" % (P("hard"), P("f2")))
    check(os.stat(P("hard")).st_ino == os.stat(P("f2")).st_ino and stat_c("%h", P("f2")) == "2", "link")
    target = "./m/../f2"
    ok(s, SYMLINK, "%s\t%s" % (P("soft"), target))
    check(os.readlink(P("soft")) == target, "symlink target %r" % os.readlink(P("soft")))

    ok(s, CHMOD, "%s\t%d" % (P("soft"), 0o640))  # follows the link
    check(stat_c("%a", P("f2")) == "640", "chmod")
    ok(s, LCHMOD, "%s\t%d" % (P("f2"), 0o604))
    check(stat_c("%a", P("f2")) == "604", "lchmod of a file")
    ok(s, CHOWN, "%s\t65534\t65534" % P("soft"))
    ok(s, LCHOWN, "%s\t1\t2" % P("soft"))
    check(stat_c("%u %g", P("f2")) == "65534 65534" and stat_c("%u %g", P("soft")) == "1 2", "chown, lchown")

    ok(s, UTIME, "%s\t1000000000\t1100000000\t5\t123\t456789\t7" % P("f2"))
    a = os.stat(P("f2"))
    check((a.st_atime_ns, a.st_mtime_ns) == (1000000000000000123, 1100000000000456789), "utime")
    check(a.st_ctime_ns // 10**9 != 5, "the change time is not applied")
    ok(s, LUTIME, "%s\t1200000000\t1300000000\t0\t1\t2\t0" % P("soft"))
    b = os.lstat(P("soft"))
    check((b.st_atime_ns, b.st_mtime_ns) == (1200000000000000001, 1300000000000000002), "lutime")
    check(os.stat(P("f2")).st_mtime_ns == 1100000000000456789, "lutime left the target")

    ok(s, TRUNCATE, "%s\t10" % P("f2"))
    check(open(P("f2"), "rb").read() == b"one" + b"\0" * 7, "truncate up")
    ok(s, TRUNCATE, "%s\t2" % P("f2"))
    check(open(P("f2"), "rb").read() == b"on", "truncate down")
    ok(s, ACCESS, "%s\t%d" % (P("f2"), os.R_OK))
    check(io(s, ACCESS, "%s\t0" % P("missing"))[0] != 0, "access of a missing path")

    ok(s, REMOVE, P("hard"))
    ok(s, REMOVE2, P("soft") + "\t0")  # the link, not its target
    check(not os.path.lexists(P("hard")) and not os.path.lexists(P("soft")) and os.path.exists(P("f2")),
          "remove")
    ok(s, RMDIR, P("m"))
    ok(s, RMDIR2, P("m2") + "\t1")
    check(not os.path.exists(P("m")) and not os.path.exists(P("m2")), "rmdir")

    # Handles.
    e, t, fd = rw.open_(s, P("f2"), rw.RW)
    check(e == 0, "open")
    ok(s, FCHMOD, "%d" % 0o600, fd)
    ok(s, FCHOWN, "3\t4", fd)
    ok(s, SET_READ_TIMEOUT, "1500", fd)
    ok(s, SET_WRITE_TIMEOUT, "0", fd)
    check(stat_c("%a %u %g", P("f2")) == "600 3 4", "fchmod, fchown")
    ok(s, FCLOSE_DEL, "1", fd)
    r = rw.close(s, fd)
    check(r[0] == 0 and not os.path.exists(P("f2")), "delete on close %r" % (r,))

    # Malformed texts and foreign handles change nothing and never answer 0.
    open(P("g"), "wb").write(b"content")
    os.chmod(P("g"), 0o640)
    e, t, fd = rw.open_(s, P("g"), rw.RW)
    # A number the other session holds and this one does not.
    other = session()
    ofd = max(rw.open_(other, P("g"), rw.RO)[2] for _ in range(3))
    check(e == 0 and ofd > fd, "opens")
    before = tree_state(d)
    rows = [(TRUNCATE, P("g") + "\t12x", 0), (TRUNCATE, P("g"), 0), (TRUNCATE, P("g") + "\t", 0),
            (TRUNCATE, P("g") + "\t-1", 0), (TRUNCATE, P("g") + "\t 3", 0),
            (CHMOD, P("g") + "\t", 0), (CHMOD, P("g") + "\tabc", 0), (CHMOD, P("g") + "\t99999", 0),
            (CHOWN, P("g") + "\t1", 0), (CHOWN, P("g") + "\tx\t1", 0), (CHOWN, P("g") + "\t\t", 0),
            (UTIME, P("g") + "\t1\t2\t3\t1000000000\t0\t0", 0), (UTIME, P("g") + "\t1\t2", 0),
            (RENAME, "%s\t%s" % (P("g"), P("h")), 0), (RENAME, "%s\t%s\tx" % (P("g"), P("h")), 0),
            (MKFIFO, P("q") + "\t", 0), (MKDIR2, P("q"), 0), (LINK, P("g"), 0), (SYMLINK, P("q"), 0),
            (MKNOD, P("q") + "\t%d\t1\t3" % (0o777777), 0), (REMOVE2, P("g") + "\tnope", 0),
            (TOUCH, "", 0), (REMOVE, "", 0), (ACCESS, P("g") + "\t99", 0),
            (FCHMOD, "12x", fd), (FCHMOD, "", fd), (FCHOWN, "1", fd), (FCLOSE_DEL, "x", fd),
            (SET_READ_TIMEOUT, "-5", fd), (SET_NAME, "n", fd),
            (FCHMOD, "%d" % 0o777, ofd), (FCHOWN, "1\t1", ofd), (FCLOSE_DEL, "1", ofd),
            (FCHMOD, "%d" % 0o777, 0), (FCHMOD, "%d" % 0o777, 12345), (SET_READ_TIMEOUT, "10", 99999)]
    for cmd, text, h in rows:
        r = io(s, cmd, text, h)
        check(r[0] in (-2, -4) and r[1], "%d %r fd=%d: %r" % (cmd, text, h, r))
    check(tree_state(d) == before, "a refused row changed the tree")
    check(rw.close(other, ofd)[0] == 0 and os.path.exists(P("g")), "the other session's handle")


def sc_calls():
    """Runs the JSON's "calls" ([code, text] each) in order, whatever they answer."""
    s = session()
    for cmd, text in CFG["calls"]:
        io(s, cmd, text.replace("$T", CFG["T"]))
    s.close()


def sc_session():
    s = session()
    check(io(s, PING, "anything") == (0, ""), "ping")
    check(io(s, 12345, "x") == UNSUPPORTED, "unknown sub-command")
    # A failure after a success, and a success after a failure.
    check(io(s, TRUNCATE, "no tab")[0] != 0 and io(s, PING, "") == (0, ""), "status of each request")
    for name in ("lz4", "none"):
        check(rw.pack(s, name) == (0, ""), "pack %s" % name)
    r = rw.pack(s, "zzz")
    check(r[0] != 0 and r[1], "unknown codec %r" % (r,))
    check(rw.pack(s, "lz4") == (0, ""), "pack again")
    # GETCWD: "len" far above the attribute never writes past it.
    data = b"x\0"
    r, _ = rw.call(s, rw.IOCTL, [w.u64("fd", 0), w.u32("cmd", GETCWD), w.u32("len", 1 << 20),
                                 w.binary("data", data)])
    check(r["errno"] != 0 and r["errno_str"], "getcwd into 2 bytes %r" % r)
    r, _ = rw.call(s, rw.IOCTL, [w.u64("fd", 0), w.u32("cmd", GETCWD), w.u32("len", 4096),
                                 w.binary("data", b"\0" * 4096)])
    check((r["errno"], r["errno_str"]) == (0, ""), "getcwd %r" % r)
    # Handle timeouts of later opens, in seconds (the values are checked in
    # the server's own test); an unknown key is skipped.
    ok(s, GCONF, "read_timeout=5\nwrite_timeout=7\nfoo=1")
    for bad in ("read_timeout=x", "read_timeout=", "write_timeout=-1", "read_timeout=99999999999"):
        check(io(s, GCONF, bad) == INVALID, "gconf %r" % bad)


def sc_rights():
    admin = session()
    wr = fl.writer()
    rd = fl.reader()
    data = T("data")
    out = T("outside")
    open(os.path.join(out, "victim"), "wb").write(b"v")
    open(os.path.join(data, "mine"), "wb").write(b"m")
    before = tree_state(CFG["T"])
    rows = [(TOUCH, os.path.join(out, "t")), (MKDIR, os.path.join(out, "d")),
            (CHMOD, os.path.join(out, "victim") + "\t511"), (REMOVE, os.path.join(out, "victim")),
            (RENAME, "%s\t%s\t1" % (os.path.join(data, "mine"), os.path.join(out, "m"))),
            (LINK, "%s\t%s" % (os.path.join(data, "l"), os.path.join(out, "victim"))),
            (SYMLINK, "%s\t%s" % (os.path.join(data, "s"), "../outside/victim")),
            (SYMLINK, "%s\t%s" % (os.path.join(data, "s"), "/etc/shadow")),
            (TRUNCATE, os.path.join(out, "victim") + "\t0")]
    for cmd, text in rows:
        r = io(wr, cmd, text)
        check(r[0] == DENIED_RULE[0], "writer %d %r: %r" % (cmd, text, r))
    for cmd, text in ((TOUCH, os.path.join(data, "t")), (CHMOD, os.path.join(data, "mine") + "\t511"),
                      (REMOVE, os.path.join(data, "mine"))):
        r = io(rd, cmd, text)
        check(r[0] == READONLY_USER, "reader %d %r: %r" % (cmd, text, r))
    # Process-wide state and the self-update need the shell right.
    cwd = os.readlink("/proc/%d/cwd" % CFG["pid"])
    for cmd, text in ((CHDIR, data), (UPDATE, "")):
        for who in (wr, rd):
            check(io(who, cmd, text) == BLOCKED, "%d without the shell right" % cmd)
    check(os.readlink("/proc/%d/cwd" % CFG["pid"]) == cwd, "the working directory moved")
    # Device nodes and set-id modes: shell right only; a FIFO is fine.
    for cmd, text in ((MKNOD, os.path.join(data, "null") + "\t%d\t1\t3" % (st.S_IFCHR | 0o666)),
                      (MKNOD, os.path.join(data, "disk") + "\t%d\t8\t0" % (st.S_IFBLK | 0o600)),
                      (CHMOD, os.path.join(data, "mine") + "\t%d" % 0o4755),
                      (CHMOD, os.path.join(data, "mine") + "\t%d" % 0o2755),
                      (MKDIR2, os.path.join(data, "sd") + "\t%d" % 0o4755)):
        check(io(wr, cmd, text) == BLOCKED, "writer %d %r" % (cmd, text))
    check(tree_state(CFG["T"]) == before, "a refusal changed the tree")
    e, t, fd = rw.open_(wr, os.path.join(data, "mine"), rw.RW)
    check(e == 0 and io(wr, FCHMOD, "%d" % 0o4755, fd) == BLOCKED, "fchmod 04755")
    ok(wr, MKDIR2, os.path.join(data, "sgid") + "\t%d" % 0o2755)  # set-group-id on a directory
    ok(wr, MKFIFO, os.path.join(data, "fifo") + "\t%d" % 0o600)
    ok(wr, MKNOD, os.path.join(data, "fifo2") + "\t%d\t0\t0" % (st.S_IFIFO | 0o600))
    r = io(admin, MKNOD, os.path.join(data, "null") + "\t%d\t1\t3" % (st.S_IFCHR | 0o666))
    if r == (0, ""):
        check(stat_c("%F %t %T", os.path.join(data, "null")) == "character special file 1 3", "mknod")
    else:
        check(r[0] != 0 and r[1], "mknod refused without a text")  # the container may refuse nodes
    # Borrowing rsync jobs: only from the same user's live sessions.
    wr2 = fl.writer()
    r, _ = rw.call(wr, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", 10150), w.binary("data", b"32\t65536\0"),
                                   w.u32("olen", 0)])
    check(r["errno"] == 0, "rsync init %r" % r)
    wid = ctx_id(wr)
    check(io(admin, LINK_CTX_ITEM, "%d\trsync" % wid) == INVALID, "another user's session")
    check(io(wr2, LINK_CTX_ITEM, "%d\trsync" % (wid ^ 1)) == INVALID, "no such session")
    check(io(wr2, LINK_CTX_ITEM, "12x\trsync") == INVALID, "malformed id")
    check(io(wr2, LINK_CTX_ITEM, "%d\tother" % wid) == UNSUPPORTED, "other item")
    ok(wr2, LINK_CTX_ITEM, "%d\trsync" % wid)
    # The lender ends first: once its session is gone its id is refused,
    # and the borrower's jobs stay valid.
    wr.close()
    end = time.time() + 10
    while io(wr2, LINK_CTX_ITEM, "%d\trsync" % wid) != INVALID:
        check(time.time() < end, "the lender's session did not end")
        time.sleep(0.05)
    f = os.path.join(data, "mine")
    for cmd, text in ((10152, f + "\t2048"), (10153, "")):
        r, _ = rw.call(wr2, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd), w.binary("data", (text + "\0").encode()),
                                        w.u32("olen", 0)])
        check(r["errno"] == 0, "%d on the borrowed jobs %r" % (cmd, r))


def sc_update():
    """On a daemon of its own: "dir" its executable's folder with the stub
    script, "pid" the daemon."""
    marker = os.path.join(CFG["dir"], "marker")
    proc_cwd = "/proc/%d/cwd" % CFG["pid"]
    cwd = os.readlink(proc_cwd)
    for who in (fl.writer(), fl.reader()):
        check(io(who, UPDATE, "") == BLOCKED and io(who, CHDIR, T("data")) == BLOCKED, "without the shell right")
    time.sleep(1.5)
    check(not os.path.exists(marker) and os.readlink(proc_cwd) == cwd, "a refused request ran something")
    s = session()
    ok(s, UPDATE, "")
    ok(s, UPDATE, "")  # the first still runs: nothing more starts
    end = time.time() + 20
    while time.time() < end and not (os.path.exists(marker) and "done" in open(marker).read()):
        time.sleep(0.05)
    time.sleep(1.5)
    lines = open(marker).read().splitlines()
    check(lines == ["run %s -f" % os.path.realpath(CFG["dir"]), "done"], "the script's runs %r" % lines)
    check(os.readlink(proc_cwd) == cwd, "the update moved the daemon's directory")
    ok(s, CHDIR, T("data"))
    check(os.readlink(proc_cwd) == os.path.realpath(T("data")), "chdir")


if __name__ == "__main__":
    rw.main(globals())

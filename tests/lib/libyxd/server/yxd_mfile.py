# Scenarios of the batch file commands (ioctl2 10130-10141) against a live
# yxd, compared with coreutils.
#
#   yxd_mfile.py SCENARIO JSON
# JSON: as yxd_files.py ("T", "bpw" the password of "bob", who may write
# T/data/ but no "*.key" and has no shell right). Prints "ok", or the first
# failure.
import base64
import hashlib
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_files as yf  # noqa: E402
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
OPEN, CLOSE, GET = (
    w.YXD_IOCTL2_MFILE_OPEN, w.YXD_IOCTL2_MFILE_CLOSE, w.YXD_IOCTL2_MFILE_GET_LIST_RET)
READ, MKDIR, WRITE, DEL, DEL_FILES, SYNC, LINK = (
    w.YXD_IOCTL2_MFILE_READ_LIST, w.YXD_IOCTL2_MFILE_MKDIR_LIST, w.YXD_IOCTL2_MFILE_WRITE_LIST,
    w.YXD_IOCTL2_MFILE_DEL_LIST, w.YXD_IOCTL2_MFILE_DEL_DIR_FILES, w.YXD_IOCTL2_MFILE_INIT_SYNC,
    w.YXD_IOCTL2_MFILE_HARDLINK_LIST)


def io2(s, cmd, data=b"", olen=1 << 20):
    if isinstance(data, str):
        data = data.encode("latin-1")
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd),
                                  w.binary("data", data + b"\0"), w.u32("olen", olen)])
    return r["errno"], r["errno_str"], r["data"]


def cesc(text):
    return text.encode("unicode_escape").decode("latin-1").replace("\t", "\\t")


def batch(s, timeout=300, size=1 << 20):
    check(io2(s, OPEN, "%d\t%d" % (size, timeout))[:2] == (0, ""), "batch open")


def cmd(s, code, base, lines, want=0):
    """Posts a command: the escaped base (None: none) and its lines of
    escaped names; then its whole reply."""
    data = ("" if base is None else cesc(base)) + "\t" + cesc("\n".join(lines))
    e, t, _ = io2(s, code, data)
    check(e == want, "command %d on %r: %r" % (code, base, (e, t)))
    return fetch(s, framed=code == READ) if e == 0 else None


def whole_blocks(data):
    """True when data is whole read blocks and then the reply's end NUL."""
    at = 0
    while at + 4 <= len(data):
        at += 4 + (struct.unpack(">I", data[at:at + 4])[0] & 0x3FFFFFFF)
    return at == len(data) - 1 and data[-1] == 0


def fetch(s, olen=1 << 20, framed=False):
    """Fetches pieces up to the reply's end NUL. The data of a read block
    may itself end a piece with a zero byte: read replies end only where
    their blocks do."""
    out = b""
    deadline = time.time() + 30
    while not (whole_blocks(out) if framed else out.endswith(b"\0")):
        e, t, d = io2(s, GET, olen=olen)
        check(e == 0 and time.time() < deadline, "fetch %r %r" % ((e, t), out[:40]))
        out += d
    return out[:-1]


def blocks(data):
    """Read blocks: (flags, bytes or status)."""
    out = []
    while data:
        h, = struct.unpack(">I", data[:4])
        n, flags = h & 0x3FFFFFFF, h >> 30
        body = data[4:4 + n]
        out.append((flags, struct.unpack(">i", body)[0] if flags else body))
        data = data[4 + n:]
    return out


def stat_line(name, target, tcode, mode, mt, uid, gid, data=b""):
    return "\t".join([cesc(name), cesc(target), "%x" % tcode, "%x" % mode, "0", "%x" % mt,
                      "%x" % mt, "%x" % mt, str(uid), str(gid),
                      base64.b64encode(data).decode()])


def sc_commands():
    d = yf.T("data", "m")
    os.makedirs(d)
    s = yf.session()
    batch(s)
    # 3: contents, times, mode and owner as the line gives them.
    big = os.urandom(100000)
    out = cmd(s, WRITE, d, [stat_line("w1", "", 2, 0o640, 1500000000, 1234, 2345, big),
                            stat_line("sub", "", 1, 0o750, 1500000001, 0, 0),
                            stat_line("ln", "w1", 0x102, 0o777, 1500000002, 0, 0)])
    check(out == b"0\t100000\n0\t0\n0\t0\n", "write reply %r" % out)
    src = os.path.join(CFG["T"], "src")
    open(src, "wb").write(big)
    check(subprocess.run(["cmp", src, d + "/w1"]).returncode == 0, "written bytes differ")
    check(yf.stat_c("%a %u %g %Y", d + "/w1") == "640 1234 2345 1500000000", "w1 stat")
    check(yf.stat_c("%F %a", d + "/sub") == "directory 750" and os.readlink(d + "/ln") == "w1",
          "entries without data")
    # 1: the first bytes behind a big-endian header; a missing file's status.
    open(d + "/empty", "wb").close()
    out = blocks(cmd(s, READ, d, ["w1\t1000", "empty\t10", "nope\t5", "w1\t0"]))
    head = subprocess.run(["head", "-c", "1000", d + "/w1"], capture_output=True).stdout
    check(out[0] == (0, head) and out[1] == (0, b"") and out[3] == (0, b""), "read blocks")
    check(out[2][0] == 2 and out[2][1] < 0 and len(out) == 4, "missing file %r" % (out[2],))
    # A count beyond the buffer ends the command there.
    out = blocks(cmd(s, READ, d, ["w1\t10", "w1\t%d" % (1 << 20), "w1\t10"]))
    check(out == [(0, big[:10])], "oversized count %r" % out)
    # 2: directories with their modes.
    out = cmd(s, MKDIR, d + "/mk", ["\t".join(["x%d" % i, "1", "%x" % m, "0", "0", "0", "0",
                                               "0", "0"]) for i, m in ((1, 0o700), (2, 0o751))])
    check(out == b"0\t0\t", "mkdir reply %r" % out)
    check([yf.stat_c("%a", d + "/mk/x%d" % i) for i in (1, 2)] == ["700", "751"], "modes")
    # 4: a present and a missing name.
    open(d + "/a", "w").close()
    out = cmd(s, DEL, d, ["a", "zz"]).decode()
    check(out.startswith("0\t") and int(out.split("\t")[1]) < 0 and out.endswith("\t") and
          not os.path.exists(d + "/a"), "delete reply %r" % out)
    # 8: D, F and C lines.
    os.makedirs(d + "/tree/deep")
    open(d + "/f8", "w").close()
    out = cmd(s, SYNC, d, ["D\ttree", "F\tf8", "C\tnewdir"])
    check(out == b"0\t0\t0\t" and not os.path.exists(d + "/tree") and
          not os.path.exists(d + "/f8") and os.path.isdir(d + "/newdir"), "sync %r" % out)
    # 9: hard links in a directory below the base.
    os.makedirs(d + "/links")
    out = cmd(s, LINK, d + "\0links", ["h1\tw1", "h2\tw1"])
    check(out == b"0\t0\t", "link reply %r" % out)
    ino = yf.stat_c("%i", d + "/w1")
    check(yf.stat_c("%i", d + "/links/h1") == ino == yf.stat_c("%i", d + "/links/h2"), "inodes")
    # 5: the files of the base go, its directories stay.
    out = cmd(s, DEL_FILES, d + "/links", []).decode()
    check(out == "F\t0\t0\t$" and os.listdir(d + "/links") == [], "delete files %r" % out)
    # A second command without a directory works in the base of the first.
    open(d + "/links/b", "w").close()
    check(cmd(s, DEL, None, ["b"]) == b"0\t" and not os.path.exists(d + "/links/b"), "kept base")
    # An empty list answers only the end block: an empty fetch after the timeout.
    check(io2(s, DEL, cesc(d) + "\t")[0] == 0, "empty list")
    check(io2(s, GET)[:3] == (0, "", b""), "empty list reply")
    # A fetch buffer smaller than the next block: -2 with the size, nothing lost.
    check(io2(s, READ, cesc(d) + "\t" + cesc("w1\t100"))[0] == 0, "post")
    time.sleep(0.2)
    e, t, data = io2(s, GET, olen=50)
    check(e == -2 and t.endswith("need=104") and data == bytes(50), "small olen %r" % ((e, t),))
    check(blocks(fetch(s, framed=True)) == [(0, big[:100])], "the block stayed queued")
    # A creation mask the session set applies to the modes of new entries.
    check(io2(s, 10009, "%x" % 0o27, olen=16)[0] == 0, "umask")
    out = cmd(s, MKDIR, d + "/um", ["\t".join(["u1", "1", "%x" % 0o777, "0", "0", "0", "0", "0",
                                               "0"])])
    check(out == b"0\t" and yf.stat_c("%a", d + "/um/u1") == "750", "masked mode %r" % out)
    # Bad input: no batch, bad sizes and numbers.
    check(io2(s, CLOSE)[:2] == (0, ""), "close")
    for code, data in ((READ, cesc(d) + "\tw1\t1"), (GET, ""), (OPEN, "1"), (OPEN, "-1\t0"),
                       (OPEN, "%d\t0" % (1 << 30)), (OPEN, "10x\t0"), (OPEN, "100\t0\t1\tzz")):
        check(io2(s, code, data)[0] == -2, "%d %r accepted" % (code, data))
    batch(s)
    out = cmd(s, MKDIR, d, ["q1\t1\t1ed\t0\t0\t0\t0\t0\t0", "q2\t1\tzz\t0\t0\t0\t0\t0\t0",
                            "q3\t1\t1ed\t0\t0\t0\t0\t0\t0"])
    check(out == b"0\t" and os.path.isdir(d + "/q1") and not os.path.exists(d + "/q2") and
          not os.path.exists(d + "/q3"), "bad number %r" % out)
    # Opens in a loop replace the object: threads stay bounded.
    before = len(os.listdir("/proc/%d/task" % CFG["pid"]))
    for _ in range(20):
        batch(s)
    after = len(os.listdir("/proc/%d/task" % CFG["pid"]))
    check(after <= before + 2, "threads %d -> %d" % (before, after))
    s.close()


def tree_state(root):
    out = []
    for dp, dns, fns in os.walk(root):
        for n in sorted(dns + fns):
            p = os.path.join(dp, n)
            st = os.lstat(p)
            h = hashlib.sha256(open(p, "rb").read()).hexdigest() if os.path.isfile(p) and \
                not os.path.islink(p) else ""
            out.append((p, st.st_mode, st.st_ino, st.st_nlink, h))
    return sorted(out)


def sc_rules():
    T = CFG["T"]
    d = yf.T("data", "r")
    os.makedirs(d + "/sub")
    os.makedirs(yf.T("outside", "o"))
    for p in (yf.T("data", "x"), yf.T("outside", "o", "f"), d + "/keep", d + "/a.key"):
        open(p, "w").write("x")
    os.symlink(yf.T("outside"), d + "/lnk")
    before = tree_state(T)
    bob = yf.session("bob", CFG["bpw"])
    batch(bob)
    # No base yet: the names have nothing to stand on.
    check(cmd(bob, DEL, None, ["keep"]) == b"-10\t", "first command without a base")
    rows = [
        (DEL, d, ["../x", "sub/../../x", d + "/keep", "lnk/o/f", "a.key"], b"-10\t" * 5),
        (WRITE, d, [stat_line("../y", "", 2, 0o644, 0, 0, 0, b"z"),
                    stat_line("n.key", "", 2, 0o644, 0, 0, 0, b"z"),
                    stat_line("sl", "/etc/passwd", 0x102, 0o777, 0, 0, 0),
                    stat_line("suid", "", 2, 0o4755, 0, 0, 0, b"z")], b"1\t-10\n" * 4),
        (MKDIR, d, ["\t".join(["sg", "1", "%x" % 0o4755, "0", "0", "0", "0", "0", "0"])],
         b"-10\t"),
        (LINK, d + "\0../out", ["h\tkeep"], b"-10\t"),
        (LINK, d + "\0sub", ["h\t../../outside/o/f", "h2\tlnk/o/f"], b"-10\t-10\t"),
        (SYNC, d, ["D\t../../outside", "F\t../x", "C\t../newd"], b"-10\t" * 3),
    ]
    for code, base, lines, want in rows:
        out = cmd(bob, code, base, lines)
        check(out == want, "bob %d %r: %r" % (code, lines, out))
    out = blocks(cmd(bob, READ, d, ["../x\t1", "a.key\t1", "lnk/o/f\t1", "keep\t1"]))
    check(out == [(2, -10)] * 3 + [(0, b"x")], "bob reads %r" % out)
    # A base judged for reading is never created by a later command.
    reader = yf.reader()
    batch(reader)
    check(blocks(cmd(reader, READ, d + "/nd", ["x\t1"]))[0][0] == 2, "reader read")
    out = cmd(reader, MKDIR, None, ["\t".join(["x", "1", "1ed", "0", "0", "0", "0", "0", "0"])])
    check(out.startswith(b"-") and not os.path.exists(d + "/nd"), "reader mkdir %r" % out)
    reader.close()
    # A base outside the rules fails the request; nothing is posted.
    cmd(bob, DEL, yf.T("outside", "o"), ["f"], want=-10)
    cmd(bob, DEL, yf.T("data", "..", "outside", "o"), ["f"], want=-10)
    check(tree_state(T) == before, "bob changed the tree")
    bob.close()
    # The set-id line works for an account with the shell right.
    s = yf.session()
    batch(s)
    check(cmd(s, WRITE, d, [stat_line("suid", "", 2, 0o4755, 0, 0, 0, b"z")]) == b"0\t1\n",
          "admin set-id")
    check(yf.stat_c("%a", d + "/suid") == "4755", "admin mode")
    s.close()


def slash_creations(s):
    """No file, link or hard link is made at a name written with a trailing
    "/" (it names a directory): the status python3's os answers for the
    same creation, nothing made and nothing cleared for it; a directory
    there is made. A directory record after "." of a missing name makes
    nothing either."""
    tree, py = yf.slash_tree, yf.py_status

    def py_open(path):
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))

    def dir_line(name, tcode):
        return "\t".join([cesc(name), "%x" % tcode, "1ed", "0", "0", "0", "0", "0", "0"])

    def failed_write(st):
        return b"0\t0\n" if st == 0 else b"1\t%d\n" % st

    def wrote_one(st):
        return b"0\t1\n" if st == 0 else b"1\t%d\n" % st

    def py_replace(path, data):
        os.unlink(path)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)

    def status(st):
        return b"%d\t" % st

    rows = [
        # name, code, base and lines (of the tree's root R), python's act, reply of its status
        ("write new/", WRITE, lambda R: (R, [stat_line("new/", "", 2, 0o644, 0, 0, 0, b"z")]),
         lambda R: py_open(R + "/new/"), failed_write),
        ("write ld/", WRITE, lambda R: (R, [stat_line("ld/", "", 2, 0o644, 0, 0, 0, b"z")]),
         lambda R: py_open(R + "/ld/"), failed_write),
        ("write empty new/", WRITE, lambda R: (R, [stat_line("new/", "", 2, 0o644, 0, 0, 0)]),
         lambda R: py_open(R + "/new/"), failed_write),
        ("write empty ed/", WRITE, lambda R: (R, [stat_line("ed/", "", 2, 0o644, 0, 0, 0)]),
         lambda R: py_open(R + "/ed/"), failed_write),
        ("write link new/", WRITE, lambda R: (R, [stat_line("new/", "f", 0x102, 0o777, 0, 0, 0)]),
         lambda R: os.symlink("f", R + "/new/"), failed_write),
        ("write link ed/", WRITE, lambda R: (R, [stat_line("ed/", "f", 0x102, 0o777, 0, 0, 0)]),
         lambda R: os.symlink("f", R + "/ed/"), failed_write),
        # A link at the name is replaced, never written through (dl -> ed/new).
        ("write dl", WRITE, lambda R: (R, [stat_line("dl", "", 2, 0o644, 0, 0, 0, b"z")]),
         lambda R: py_replace(R + "/dl", b"z"), wrote_one),
        ("write empty dl", WRITE, lambda R: (R, [stat_line("dl", "", 2, 0o644, 0, 0, 0)]),
         lambda R: py_replace(R + "/dl", b""), failed_write),
        ("write lf", WRITE, lambda R: (R, [stat_line("lf", "", 2, 0o644, 0, 0, 0, b"z")]),
         lambda R: py_replace(R + "/lf", b"z"), wrote_one),
        ("mkdir list file new/", MKDIR, lambda R: (R, [dir_line("new/", 2)]),
         lambda R: py_open(R + "/new/"), status),
        ("mkdir list new/", MKDIR, lambda R: (R, [dir_line("new/", 1)]),
         lambda R: os.mkdir(R + "/new/", 0o755), status),
        # A directory record is a restore: "." after a missing name or a
        # file makes nothing, as mkdir(2) answers (".." in a name is refused).
        ("mkdir list nope/./nd", MKDIR, lambda R: (R, [dir_line("nope/./nd", 1)]),
         lambda R: os.mkdir(R + "/nope/./nd", 0o755), status),
        ("mkdir list f/./nd", MKDIR, lambda R: (R, [dir_line("f/./nd", 1)]),
         lambda R: os.mkdir(R + "/f/./nd", 0o755), status),
        ("hard link new/", LINK, lambda R: (R + "\0.", ["new/\tf"]),
         lambda R: os.link(R + "/f", R + "/new/"), status),
        ("hard link ed/", LINK, lambda R: (R + "\0.", ["ed/\tf"]),
         lambda R: os.link(R + "/f", R + "/ed/"), status),
        ("hard link lf/", LINK, lambda R: (R + "\0.", ["lf/\tf"]),
         lambda R: os.link(R + "/f", R + "/lf/"), status),
    ]
    rel = lambda d: {k[len(d):]: v[:2] for k, v in yf.tree_state(d).items()}  # noqa: E731
    for what, code, srv, ref, reply in rows:
        A = tree(yf.T("data", "nb_srv"))
        B = tree(yf.T("data", "nb_ref"))
        base, lines = srv(A)
        want = reply(py(lambda: ref(B)))
        got = cmd(s, code, base, lines)
        check(got == want, "batch %s: %r, python os %r" % (what, got, want))
        check(rel(A) == rel(B), "batch %s: trees differ %r %r" % (what, rel(A), rel(B)))


def sc_names():
    """Batch deletes take names as they stand: "link/" deletes neither the
    link nor what it leads to (ENOTDIR's status, as python3's os answers),
    a directory named "z (deleted)" is itself, no file or link is made at
    "name/", and an account allowed T/data/ gets nothing of
    T/"data (deleted)"/."""
    d = yf.T("data", "nb")
    os.makedirs(d + "/ed")
    os.makedirs(d + "/z")
    os.makedirs(d + "/z (deleted)")
    open(d + "/f", "w").write("F")
    os.symlink("ed", d + "/ld")
    os.symlink("f", d + "/lf")
    s = yf.session()
    batch(s)
    for name in ("ld/", "lf/", "f/"):
        try:
            os.remove(os.path.join(d, name))
            want = 0
        except NotADirectoryError:
            want = -103
        before = tree_state(d)
        out = cmd(s, DEL, d, [name])
        check(out == b"%d\t" % want and tree_state(d) == before, "delete %s: %r" % (name, out))
    check(cmd(s, DEL, d, ["z (deleted)/"]) == b"0\t", "delete z (deleted)/")
    check(os.path.isdir(d + "/z") and not os.path.lexists(d + "/z (deleted)"), "wrong one deleted")
    slash_creations(s)
    s.close()
    other = yf.T("data (deleted)")
    os.makedirs(other + "/sub", exist_ok=True)
    open(other + "/f", "w").write("theirs")
    before = tree_state(other)
    bob = yf.session("bob", CFG["bpw"])
    batch(bob)
    cmd(bob, DEL, other, ["f"], want=-10)
    out = blocks(cmd(bob, READ, d, ["../../data (deleted)/f\t10"]))
    check(out[0][0] == 2 and out[0][1] == -10, "bob reads data (deleted)/f %r" % out)
    out = cmd(bob, DEL, d, ["../../data (deleted)/f", "../../data (deleted)/sub/"])
    check(out == b"-10\t-10\t", "bob deletes in data (deleted) %r" % out)
    check(tree_state(other) == before, "bob changed data (deleted)/")
    bob.close()


def ln_tree(R):
    """The tree of each hard-link case: files, a second name of one, a
    directory with an entry, an empty one, links to a file, to the kept
    file and to nothing."""
    os.makedirs(R + "/d")
    os.makedirs(R + "/e")
    for n, body in (("keep.txt", "keep"), ("a.txt", "a"), ("d/in", "in")):
        open(os.path.join(R, n), "w").write(body)
    os.link(R + "/keep.txt", R + "/hard")
    os.symlink("a.txt", R + "/lf")
    os.symlink("keep.txt", R + "/lk")
    os.symlink("gone", R + "/dang")
    return R


def ln_state(R):
    """Each entry: its kind, contents or link target, and every name of
    its file."""
    names, out = {}, {}
    for dp, dns, fns in os.walk(R):
        for n in dns + fns:
            p = os.path.join(dp, n)
            names.setdefault(os.lstat(p).st_ino, []).append(os.path.relpath(p, R))
    for ino, ps in names.items():
        for rel in ps:
            p = os.path.join(R, rel)
            st = os.lstat(p)
            if os.path.islink(p):
                what = ("l", os.readlink(p))
            elif os.path.isdir(p):
                what = ("d", "")
            else:
                what = ("f", open(p).read())
            out[rel] = what + (tuple(sorted(ps)),)
    return out


def sc_ln():
    """Command 9 against coreutils' "ln -fT EXISTING NEW" on twin trees:
    the same success or failure and the same trees after, so that a link
    that cannot be made leaves the new name's file where it was (an
    existing end missing, a directory, a text that names nothing, the new
    name itself), and no temporary name stays behind."""
    s = yf.session()
    batch(s)
    news = ["keep.txt", "new.txt", "e", "d", "lk", "hard", "d/."]
    existings = ["nope", "d", "a.txt/.", "keep.txt", "hard", "a.txt", "lf", "dang", "d/..",
                 "nope/..", "a.txt/.."]
    k = 0
    for new in news:
        for existing in existings:
            k += 1
            A = ln_tree(yf.T("data", "ln_srv%d" % k))
            B = ln_tree(yf.T("data", "ln_ref%d" % k))
            out = cmd(s, LINK, A + "\0.", ["%s\t%s" % (new, existing)])
            rc = subprocess.run(["ln", "-fT", existing, new], cwd=B,
                                capture_output=True).returncode
            check(out.endswith(b"\t") and (out == b"0\t") == (rc == 0),
                  "ln -fT %s %s: batch %r, ln %d" % (existing, new, out, rc))
            got, want = ln_state(A), ln_state(B)
            check(got == want, "ln -fT %s %s: trees differ %r" %
                  (existing, new, sorted(set(got.items()) ^ set(want.items()))))
    s.close()


if __name__ == "__main__":
    rw.main(globals())

# Scenarios of the recursive listings (ioctl2 10120-10123) against a live
# yxd, compared with find over a fixture tree.
#
#   yxd_rdir.py SCENARIO JSON
# JSON: as yxd_files.py ("T", the accounts "writer" and "reader" under
# T/data/, "bpw" the password of "bob", who may read T/data/ but no
# "*.key"). Prints "ok", or the first failure.
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_files as yf  # noqa: E402
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
OPEN, CLOSE, ENUM, READ, LDIRENT = (
    w.YXD_IOCTL2_RDIR_OPEN, w.YXD_IOCTL2_RDIR_CLOSE, w.YXD_IOCTL2_RDIR_ENUM_DIR,
    w.YXD_IOCTL2_RDIR_READ_DLIST, w.YXD_IOCTL2_FILE_LDIRENT)
WALK = 0x200


def io2(s, cmd, data=b"", olen=1 << 20):
    if isinstance(data, str):
        data = data.encode("latin-1")
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd),
                                  w.binary("data", data + b"\0"), w.u32("olen", olen)])
    return r["errno"], r["errno_str"], r["data"]


def cesc(text):
    return text.encode("unicode_escape").decode("latin-1").replace("\t", "\\t")


def open_args(root, flags, fil="", fel="", dil="", del_=""):
    return "\t".join([cesc(root), "%x" % flags, "3000", cesc(fil), cesc(fel), cesc(dil),
                      cesc(del_), "", "", "0"])


def fixture():
    root = yf.T("data", "tree")
    if os.path.isdir(root):
        return root
    for d in ("a/b/c", "a/e", "empty", "k"):
        os.makedirs(os.path.join(root, d))
    for f, body in (("f1", b"hello"), ("tab\tname", b"x"), ("nl\nname", b"yy"),
                    ("back\\slash", b"zzz"), ("a/y.txt", b"1"), ("a/b/x.txt", b"22"),
                    ("a/b/c/z", b"333"), ("a.key", b"secret"), ("k/in.key", b"s2"),
                    ("a/e/w", b"4")):
        open(os.path.join(root, f), "wb").write(body)
    os.symlink("f1", os.path.join(root, "link_f"))
    os.symlink("a", os.path.join(root, "link_d"))
    os.mkfifo(os.path.join(root, "fifo"))
    return root


def find_set(root, expr=""):
    out = subprocess.run("find '%s' -mindepth 1 %s -printf '%%y\\t%%s\\t%%T@\\t%%i\\t%%n\\t%%U\\t"
                         "%%G\\t%%P\\0'" % (root, expr), shell=True, capture_output=True).stdout
    res = set()
    for rec in out.split(b"\0")[:-1]:
        y, s, t, i, n, u, g, p = rec.split(b"\t", 7)
        y = y.decode()
        res.add((y, p.decode("latin-1"), 0 if y == "l" else int(s), int(float(t)), int(i),
                 int(n), int(u), int(g)))
    return res


def kind(tw):
    if tw & 0x100:
        return "l"
    return {1: "d", 2: "f"}.get(tw & 0xFF, "p")


def entry(rel_dir, line):
    f = line.split("\t")
    check(len(f) == 17, "line of %d fields: %r" % (len(f), line[:80]))
    name = yf.cesc_decode(f[0].encode("latin-1")).decode("latin-1")
    tw = int(f[2], 16)
    path = (rel_dir.rstrip("/") + "/" + name).lstrip("/")
    return (kind(tw), path, int(f[5]), int(f[7], 16), int(f[13], 16), int(f[11]), int(f[9]),
            int(f[10]))


def walk(s, root, olen=1 << 20, **lists):
    """The mode-2 listing: its records in order and the entry set."""
    check(io2(s, OPEN, open_args(root, WALK, **lists))[:2] == (0, ""), "open")
    data = b""
    deadline = time.time() + 60
    while not data.endswith(b"\r") or not data.split(b"\n")[-1].endswith(b"X 0\r\r"):
        e, t, d = io2(s, READ, olen=olen)
        check(e == 0, "read %r" % ((e, t),))
        data += d
        check(time.time() < deadline, "listing never ended")
    text = data.decode("latin-1")
    records, entries, cur, p = [], set(), None, 0
    while p < len(text):
        c = text[p]
        if text.startswith("O ", p):
            q = text.index("\n", p)
            cur = yf.cesc_decode(text[p + 2:q].encode("latin-1")).decode("latin-1")
            records.append(("O", cur))
        elif c in "REX" and text[p + 1] == " ":
            q = text.index("\r", p)
            records.append((c, text[p + 2:q]))
        elif c in "DF" and text[p + 1] == " ":
            q = text.index("\n", p)
            en = entry(cur, text[p + 2:q])
            check((c == "D") == (en[0] == "d"), "prefix %s for %r" % (c, en))
            records.append((c, en[1]))
            entries.add(en)
        elif c == "\r":
            q = p
            records.append(("END", ""))
        else:
            check(False, "stray byte %r at %d" % (c, p))
        p = q + 1
    check(io2(s, CLOSE)[:2] == (0, ""), "close")
    return records, entries


def sc_walk():
    root = fixture()
    s = yf.session()
    records, entries = walk(s, root)
    check(records[0] == ("O", "/") and records[-2:] == [("X", "0"), ("END", "")],
          "framing %r %r" % (records[:1], records[-2:]))
    # Per directory: O, directories sorted, files sorted, E 0.
    i = 0
    while records[i][0] == "O":
        j = records.index(("E", "0"), i)
        body = records[i + 1:j]
        kinds = [k for k, _ in body]
        check(kinds == sorted(kinds), "directories before files in %s" % records[i][1])
        for k in "DF":
            names = [p.rsplit("/", 1)[-1].encode("latin-1") for kk, p in body if kk == k]
            check(names == sorted(names), "%s entries sorted in %s" % (k, records[i][1]))
        i = j + 1
    check(len(entries) == 19, "%d entries" % len(entries))
    check(entries == find_set(root), "walk differs from find: %r" % (entries ^ find_set(root)))
    # Filters against the matching find expressions.
    cases = [
        ({"del_": "/a/b/"}, "-path '%s/a/b' -prune -o" % root),
        ({"fel": "*.txt"}, "! \\( ! -type d -name '*.txt' \\)"),
        ({"dil": "/a/"}, "-type d ! -path '%s/a' -prune -o" % root),
    ]
    for lists, expr in cases:
        _, got = walk(s, root, **lists)
        want = find_set(root, expr)
        check(got == want, "%r differs from find: %r" % (lists, got ^ want))
    # A reply smaller than the next block: -2 with the size, nothing lost.
    check(io2(s, OPEN, open_args(root, WALK))[:2] == (0, ""), "open")
    e, t, d = io2(s, READ, olen=3)
    check(e == -2 and t.endswith("need=4") and d == bytes(3), "small olen %r" % ((e, t),))
    e, t, d = io2(s, READ, olen=1 << 20)
    check(e == 0 and d.startswith(b"O /\n"), "the block stayed queued %r" % d[:20])
    s.close()


def sc_enum():
    root = fixture()
    s = yf.session()
    check(io2(s, OPEN, open_args(root, 0))[:2] == (0, ""), "open")
    got, todo = set(), [""]
    while todo:
        rel = todo.pop(0)
        if rel:
            check(io2(s, ENUM, cesc(root + rel))[:2] == (0, ""), "enum %s" % rel)
        ended = {"F": False, "D": False}
        deadline = time.time() + 30
        while not all(ended.values()):
            e, t, d = io2(s, READ)
            check(e == 0 and time.time() < deadline, "read %r" % ((e, t),))
            if not d:
                continue
            text = d.decode("latin-1")
            side, body = text[0], text[1:]
            for part in body.split("\n"):
                if part.startswith("\r"):
                    check(part == "\r0", "end status %r" % part)
                    ended[side] = True
                elif part:
                    en = entry(rel, part)
                    got.add(en)
                    if side == "D":
                        todo.append(rel + "/" + en[1].rsplit("/", 1)[-1])
    want = find_set(root)
    check(len(got) == 19 and got == want, "enum differs from find: %r" % (got ^ want))
    # Outside the listing's root, or refused: an error and nothing queued.
    for path in ("/etc", root + "/../..", "/proc/self"):
        check(io2(s, ENUM, cesc(path))[0] != 0, "enum %s accepted" % path)
    e, t, d = io2(s, READ, olen=4096)
    check((e, d) == (0, b""), "something queued: %r" % ((e, t, d[:40]),))
    s.close()


def sc_control_names():
    """Names holding LF, CR and TAB, directories among them, one shaped as
    a forged entry line and one as a forged end record: the whole-tree
    listing reads back exactly os.walk's names, nothing more."""
    root = yf.T("data", "ctl")
    if not os.path.isdir(root):
        forged = "ev\nF forged.txt\t\t2\t81a4\t80\t999\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\t"
        for d in (forged, "cr\rX 0\r\r", "t\tab/n\nl", "plain/cr\rin"):
            os.makedirs(os.path.join(root, d))
        for f in (forged + "/in\nfile", "cr\rX 0\r\r/E 0\r", "t\tab/n\nl/x\ty\rz",
                  "plain/cr\rin/\r", "\n", "\\n"):
            open(os.path.join(root, f), "wb").write(b"x")
    want = set()
    for top, dirs, files in os.walk(root):
        for n in dirs + files:
            want.add(os.path.relpath(os.path.join(top, n), root))
    s = yf.session()
    records, entries = walk(s, root)
    got = {p for _, p, *_ in entries}
    check(got == want, "listing differs from os.walk: %r" % sorted(got ^ want))
    opened = {r[1].strip("/") for r in records if r[0] == "O"} - {""}
    check(opened == {p for p in want if os.path.isdir(os.path.join(root, p))},
          "directory records %r" % sorted(opened))
    s.close()


def sc_rules():
    root = fixture()
    bob = yf.session("bob", CFG["bpw"])
    _, entries = walk(bob, yf.T("data"))
    names = {p for _, p, *_ in entries}
    check("tree/f1" in names and "tree/a/b/c/z" in names, "bob's listing %r" % sorted(names)[:5])
    check(len(names) == 18 and not any(p.endswith(".key") for p in names),
          "bob's listing: %r" % sorted(names))
    check(io2(bob, OPEN, open_args(yf.T("outside"), WALK))[0] == -10, "outside root opened")
    check(io2(bob, OPEN, open_args(root, 0))[:2] == (0, ""), "mode 1 open")
    for path in (yf.T("outside"), yf.T("data", "..", "outside")):
        check(io2(bob, ENUM, cesc(path))[0] == -10, "enum %s" % path)
    bob.close()
    # Opens in a loop replace the listing: threads stay bounded.
    s = yf.session()
    before = len(os.listdir("/proc/%d/task" % CFG["pid"]))
    for _ in range(20):
        check(io2(s, OPEN, open_args(root, WALK))[:2] == (0, ""), "open")
    after = len(os.listdir("/proc/%d/task" % CFG["pid"]))
    check(after <= before + 2, "threads %d -> %d" % (before, after))
    s.close()


def sc_ldirent():
    root = fixture()
    s = yf.session()
    for name, tw in (("f1", 2), ("a", 1), ("link_f", 0x102), ("fifo", None)):
        path = os.path.join(root, name)
        e, t, d = io2(s, LDIRENT, "%s\t0" % cesc(path), olen=4096)
        check(e == 0 and d.endswith(b"\n\0"), "ldirent %s: %r" % (name, (e, t, d[:40])))
        f = d[:-2].decode("latin-1").split("\t")
        st = os.lstat(path)
        link = os.readlink(path) if os.path.islink(path) else ""
        # Access times aside: reading a link's target touches it.
        want = [st.st_mode, st.st_uid, st.st_gid, None,
                st.st_mtime_ns // 10**9, st.st_ctime_ns // 10**9, st.st_size,
                None, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9,
                st.st_nlink, st.st_dev, st.st_rdev, st.st_ino, st.st_blksize, st.st_blocks]
        check(len(f) == 19 and [None if i in (3, 7) else int(x) for i, x in enumerate(f[1:17])] == want and f[17:] == [name, link] and
              tw in (None, int(f[0])),
              "ldirent %s: %r, want %r" % (name, f, want))
    for text, code in (("%s\t0" % cesc(root + "/missing"), -1), (cesc(root + "/f1"), -2),
                       ("%s\tzz" % cesc(root), -2)):
        e, _, d = io2(s, LDIRENT, text, olen=4096)
        check(e != 0 and (code == -1 or e == code) and d == bytes(4096), "ldirent %r: %d" % (text, e))
    s.close()
    bob = yf.session("bob", CFG["bpw"])
    for path in (root + "/a.key", yf.T("outside")):
        check(io2(bob, LDIRENT, "%s\t0" % cesc(path), olen=4096)[0] == -10, "bob %s" % path)
    check(io2(bob, LDIRENT, "%s\t0" % cesc(root + "/f1"), olen=4096)[0] == 0, "bob f1")
    bob.close()


def sc_drop_walk():
    """Opens a listing of T/data/many whose file list drops every name
    (HEAVY, read through each name), asks for its records with a read
    timeout of ten minutes and drops the connection while the server reads:
    "dropped". CFG["mode"]: "walk" (mode 2), "enum" (mode 1) or "detached"
    (mode 2 on a session kept for a later connection)."""
    d = yf.many_names()
    s = yf.session()
    mode = CFG["mode"]
    if mode == "detached":
        check(io2(s, w.YXD_IOCTL2_SET_FREE_ON_EXIT, "0")[:2] == (0, ""), "detach")
    args = "\t".join([cesc(d), "%x" % (0 if mode == "enum" else WALK), "600000", cesc(yf.HEAVY),
                      "", "", "", "", "", "0"])
    check(io2(s, OPEN, args)[:2] == (0, ""), "open")
    if mode != "enum":
        check(io2(s, READ)[2].startswith(b"O /\n"), "first record")
    rw.send(s, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", READ), w.binary("data", b"\0"),
                           w.u32("olen", 1 << 20)])
    time.sleep(0.3)
    s.close()
    return "dropped"


if __name__ == "__main__":
    rw.main(globals())

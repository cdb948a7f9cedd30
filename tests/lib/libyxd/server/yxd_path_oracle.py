# The kernel as the oracle of every request that takes a path: each kind
# runs over every target of a small tree written in every form, for the
# default account and a restricted one, while python3's os (coreutils' own
# "mkdir -p" for mkdirs) does the same act on a twin tree. The statuses are
# compared through the server's own errno-to-status table and, for the
# changing kinds, the two trees after the act (types, sizes, contents, link
# targets, modes, owners, attributes).
#
#   yxd_path_oracle.py table JSON
# JSON: as yxd_files.py, plus "A" (the tree of the restricted account
# "alice", who may write there), "apw" her password, "status" the server's
# {errno: status} table, "rounds" (runs of the whole table, 1 by default)
# and "only" (a comma-separated list of kinds, all by default). Prints "ok"
# or the first difference not listed in KNOWN; the counts per kind and
# every such difference go to stderr.
import ctypes
import errno
import fnmatch
import hashlib
import json
import os
import shutil
import stat as st
import subprocess
import sys
import time
import traceback
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_files as yf  # noqa: E402
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
RO, WO, RW_, CREAT, TRUNC, EXCL = 0x1, 0x2, 0x4, 0x8, 0x20, 0x400000
O2_WO, O2_RW, O2_CREAT, O2_TRUNC, O2_EXCL = 0x1, 0x2, 0x4, 0x10, 0x40
GENERIC_WRITE, CREATE_NEW, OPEN_ALWAYS, TRUNCATE_EXISTING = 0x40000000, 1, 4, 5
TIMES = (1000000000, 1000000001)
FIFO = st.S_IFIFO | 0o644
LIBC = ctypes.CDLL(None, use_errno=True)

# ---- the tree, its targets and the forms of a path ----

N255, N256 = b"n" * 255, b"m" * 256
LONG = {}  # the long targets: {text below the root: name}


def long_targets(R):
    """Texts below R whose whole paths are 4,094, 4,095 and 4,096 bytes: a
    chain of directories of 250-byte names under "deep", and three files."""
    rest = 4094 - len(R) - len(b"/deep")
    n = max(0, -(-(rest - 1 - 200) // 251))
    head = b"/".join([b"deep"] + [b"q" * 250] * n)
    leaf = rest - n * 251 - 1
    return {head + b"/" + b"t" * (leaf + k): b"p%d" % (4094 + k) for k in range(3)}


def outside(R):
    """The directory beside the tree that its links "lo" and "lso" lead
    to: below T, outside the restricted account's tree, in a folder of its
    own (what "lo/.." names holds this tree's alone, not the twin's, nor
    those another process makes meanwhile)."""
    base, name = os.path.split(R)
    return os.path.join(os.path.dirname(base), b"O" + os.path.basename(base), name, b"out")


def norm(R, text):
    """A link's text with the tree's own roots named alike in both twins."""
    return text.replace(outside(R), b"^").replace(R, b"@")


def build(R, deep):
    """The tree every case starts from, at R (bytes); with deep, the long
    targets too."""
    out = outside(R)
    os.makedirs(out + b"/sd")
    with open(out + b"/secret", "wb") as fh:
        fh.write(b"secret")
    os.makedirs(R)
    for n in (b"f", b"f (deleted)", b"s p", b"n\nl", b"u\xff", N255):
        with open(R + b"/" + n, "wb") as fh:
            fh.write(b"data of " + n[:8])
    os.mkdir(R + b"/d")
    with open(R + b"/d/in", "wb") as fh:
        fh.write(b"inside")
    os.mkdir(R + b"/e")
    for n, t in ((b"lf", b"f"), (b"ld", b"d"), (b"le", b"e"), (b"af", R + b"/f"),
                 (b"ad", R + b"/d"), (b"ae", R + b"/e"), (b"cf", b"lf"), (b"cd", R + b"/ad"),
                 (b"dang", b"gone"), (b"dangp", b"gp/q/r"), (b"loop", b"loop"), (b"lo", out),
                 (b"lso", out + b"/secret")):
        os.symlink(t, R + b"/" + n)
    try:
        os.setxattr(R + b"/f", "user.k", b"v", follow_symlinks=False)
    except OSError:
        pass
    if not deep:
        return
    names = list(long_targets(R))
    os.makedirs(R + b"/" + os.path.dirname(names[0]))
    d = os.open(R + b"/" + os.path.dirname(names[0]), os.O_RDONLY | os.O_DIRECTORY)
    try:
        for x in names:
            fd = os.open(os.path.basename(x), os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=d)
            os.write(fd, b"long")
            os.close(fd)
    finally:
        os.close(d)


# Links to each kind, relative and absolute, chains of two, and links out
# of the restricted account's tree.
TARGETS = [b"f", b"d", b"e", b"lf", b"ld", b"le", b"af", b"ad", b"ae", b"cf", b"cd", b"dang",
           b"dangp", b"loop", b"lo", b"lso", b"nope", b"f (deleted)", b"s p", b"n\nl", b"u\xff",
           N255, N256]
FORMS = [
    ("as", lambda R, x: R + b"/" + x),
    ("/", lambda R, x: R + b"/" + x + b"/"),
    ("/.", lambda R, x: R + b"/" + x + b"/."),
    ("/..", lambda R, x: R + b"/" + x + b"/.."),
    ("/x/..", lambda R, x: R + b"/" + x + b"/x/.."),
    ("//", lambda R, x: R + b"//" + x),
    ("/./", lambda R, x: R + b"/./" + x),
    # Relative to the working directory, the parent of every tree.
    ("rel", lambda R, x: os.path.basename(R) + b"/" + x),
]


def tname(x):
    """A target's name in the table and in messages."""
    if x in LONG:
        return LONG[x].decode()
    if len(x) > 64:
        return "%s*%d" % (x[:1].decode(), len(x))
    return x.decode("latin-1").encode("unicode_escape").decode()


def walk(R):
    """(path below R, name, its directory's descriptor) of every entry, by
    descriptors: the paths may pass the system's limit."""
    for d, dirs, files, dfd in os.fwalk(R):
        for n in dirs + files:
            yield os.path.join(d, n)[len(R):], n, dfd


def listing(R):
    """{path below R: what the comparison sees} of the whole tree, and of
    the directory outside it ("^" and its path)."""
    out = listing_of(outside(R), R, b"^")
    for rel, n, dfd in walk(R):
        s = os.lstat(n, dir_fd=dfd)
        kind, what = "?", b""
        if st.S_ISREG(s.st_mode):
            kind = "f"
            fd = os.open(n, os.O_RDONLY, dir_fd=dfd)
            try:
                what = hashlib.md5(os.read(fd, 1 << 16)).hexdigest().encode()
            finally:
                os.close(fd)
        elif st.S_ISDIR(s.st_mode):
            kind = "d"
        elif st.S_ISLNK(s.st_mode):
            kind, what = "l", norm(R, os.readlink(n, dir_fd=dfd))
        elif st.S_ISFIFO(s.st_mode):
            kind = "p"
        xa = ()
        if len(R) + len(rel) < 4000:
            try:
                xa = tuple(sorted(os.listxattr(R + rel, follow_symlinks=False)))
            except OSError:
                pass
        out[rel] = (kind, s.st_size if kind in "fp" else 0, what, st.S_IMODE(s.st_mode), s.st_uid,
                    s.st_gid, s.st_mtime == TIMES[1], xa)
    return out


def listing_of(O, R, mark):
    """The entries below O, each as listing() sees it, named mark + path."""
    out = {}
    for rel, n, dfd in walk(O):
        s = os.lstat(n, dir_fd=dfd)
        data = b""
        if st.S_ISREG(s.st_mode):
            fd = os.open(n, os.O_RDONLY, dir_fd=dfd)
            data = os.read(fd, 1 << 16)
            os.close(fd)
        out[mark + rel] = (st.S_IFMT(s.st_mode), data, st.S_IMODE(s.st_mode), s.st_uid, s.st_gid)
    return out


def inodes(R):
    """{inode: its path below R} of every entry, R itself as "." and the
    directory outside as "^"."""
    out = {os.lstat(R).st_ino: b".", os.lstat(outside(R)).st_ino: b"^"}
    for rel, n, dfd in walk(R):
        out[os.lstat(n, dir_fd=dfd).st_ino] = rel
    for rel, n, dfd in walk(outside(R)):
        out[os.lstat(n, dir_fd=dfd).st_ino] = b"^" + rel
    return out


# ---- the acts: the server's and python3's os's, each giving comparable results ----

def status(eno):
    return CFG["status"].get(str(eno), "errno %d" % eno)


def ref(fn):
    """(0, fn's result) or (the status of its errno,)."""
    try:
        return (0,) + tuple(fn())
    except OSError as e:
        return (status(e.errno),)


def act(fn, *args, **kw):
    """fn's act alone: its result is not compared."""
    fn(*args, **kw)
    return ()


def py_access(p):
    if LIBC.access(p, 0) != 0:
        raise OSError(ctypes.get_errno(), "access")
    return ()


def py_open(p, flags, read=False):
    fd = os.open(p, flags, 0o644)
    try:
        if read:
            return (os.pread(fd, 32, 0),)
        return ()
    finally:
        os.close(fd)


def py_remove(p):
    try:
        os.unlink(p)
    except IsADirectoryError:
        os.rmdir(p)
    return ()


def py_mkdir(p):
    try:
        os.mkdir(p, 0o755)
    except FileExistsError:
        if not os.path.isdir(p):
            raise
    return ()


def py_mkdirs(p):
    """What "mkdir -p" does: every prefix made in order, those that are
    directories (also through links) taken as they are; a file on the way is
    no directory, a dangling link or anything at the last name is taken."""
    parts = p.split(b"/")
    last = max(i for i, part in enumerate(parts) if part) + 1 if any(parts) else 0
    for i in range(1, last + 1):
        q = b"/".join(parts[:i])
        if q in (b"", b".") or parts[i - 1] == b"":
            continue
        try:
            os.mkdir(b"/".join(parts[:i] + ([b""] if i == last and len(parts) > last else [])), 0o755)
        except FileExistsError:
            if os.path.isdir(q):
                continue
            if i < last and os.path.exists(q):
                raise NotADirectoryError(errno.ENOTDIR, "mkdir -p")
            raise
    return ()


ERRNO_OF_TEXT = {os.strerror(e): e for e in errno.errorcode}


def cu_mkdirs(p):
    """coreutils' own "mkdir -p", the cause of a failure read back from its
    message as an errno."""
    r = subprocess.run([b"mkdir", b"-p", b"--", p], capture_output=True,
                       env={"LC_ALL": "C", "PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    if r.returncode == 0:
        return ()
    text = r.stderr.decode("utf-8", "replace").strip().rsplit(": ", 1)[-1]
    raise OSError(ERRNO_OF_TEXT.get(text, errno.EIO), text)


def py_touch(p):
    """An existing regular file is left as it is, a directory is taken;
    else a file is made as touch(1) makes it (a dangling link followed),
    with its missing parents."""
    if os.path.isfile(p):
        return ()
    parent = os.path.dirname(p.rstrip(b"/"))
    if parent and not os.path.lexists(parent):
        py_mkdirs(parent)
    if os.path.isdir(p) and not p.endswith(b"/"):
        raise FileExistsError(errno.EEXIST, "touch")
    return py_open(p, os.O_WRONLY | os.O_CREAT)


def py_crc(p):
    with open(p, "rb") as fh:
        return (b"%x" % zlib.crc32(fh.read()),)


def py_listing(p):
    """The names below p as the whole-tree listing gives them."""
    os.close(os.open(p, os.O_RDONLY | os.O_DIRECTORY))
    # A link given as the root is followed, as the listing follows it.
    return (tuple(sorted(rel.lstrip(b"/") for rel, _, _ in walk(p + b"/"))),)


def srv_open(s, p, flags, read=False):
    e, _, fd = rw.open_(s, p, flags)
    if e:
        return (e,)
    try:
        if read:
            r = rw.pread(s, fd, 32, 0, "lz4")
            return (r[0],) if r[0] else (0, r[4])
        return (0,)
    finally:
        rw.close(s, fd)


def srv_fd(res):
    e, _, fd = res
    return e, fd


def srv_open2(s, p, flag):
    e, fd = srv_fd(rw.open2(s, p, flag, 0o644))
    if fd:
        rw.close(s, fd)
    return (e,)


def srv_wopen(s, p, disp):
    e, fd = srv_fd(rw.wopen(s, p, GENERIC_WRITE, disp))
    if fd:
        rw.close(s, fd)
    return (e,)


def srv_stat(s, code, p, R, ino):
    """The status and what was reached: its place in the tree by inode, or
    its type and length from the short reply."""
    r, _ = rw.stat(s, code, p)
    if r["errno"]:
        return (r["errno"],)
    if "st_ino" in r:
        return (0, ino.get(r["st_ino"], "elsewhere"))
    return (0, r["type"] & 0xFFFF, r["len"])


def ref_stat(fn, p, ino, short=False):
    if short:
        return ref(lambda: (lambda x: (yf.type_code(x.st_mode), x.st_size))(fn(p)))
    return ref(lambda: (ino.get(fn(p).st_ino, "elsewhere"),))


def srv_list(s, p):
    e, t, fd = rw.opendir(s, p, "", 0)
    if e:
        return (e,)
    names = []
    while True:
        e, t, ln, text = rw.readdir(s, fd, 16384)
        if e:
            rw.closedir(s, fd)
            return (e,)
        got, ended = yf.parse_batch(text[:-1], True)
        names += [g["name"] for g in got if g["name"] not in (b".", b"..")]
        if ended:
            break
    rw.closedir(s, fd)
    return (0, tuple(sorted(names)))


def io2(s, cmd, text, olen=4096):
    e, t, d = yf.io2(s, cmd, text, olen)
    return e, d.split(b"\0")[0]


def srv_hash(s, p):
    e, _, fd = rw.open_(s, p, RO)
    if e:
        return (e,)
    try:
        e, _ = io2(s, yf.QHASH_INIT_, "%x\t1\t4096\t0\t" % fd)
        if not e:
            e, _ = io2(s, yf.QHASH_CAL_, "0\t64")
        if e:
            return (e,)
        e, _, d = yf.io2(s, yf.QHASH_GET_, "1", olen=64)
        return (e,) if e else (0, d[:16].hex())
    finally:
        rw.close(s, fd)


def py_hash(p):
    fd = os.open(p, os.O_RDONLY)
    try:
        return (hashlib.md5(os.pread(fd, 64, 0)).hexdigest(),)
    finally:
        os.close(fd)


def srv_listing(s, p):
    """The names below p as the whole-tree listing gives them."""
    text = b"\t".join([esc(p), b"%x" % yf.RDIR_WALK, b"3000", b"", b"", b"", b"", b"", b"",
                       b"%d" % (1 << 20)])
    e, _ = io2(s, yf.RDIR_OPEN_, text)
    if e:
        return (e,)
    data = b""
    deadline = time.time() + 30
    while not data.endswith(b"X 0\r\r"):
        e, _, d = yf.io2(s, yf.RDIR_READ_, "", olen=1 << 20)
        check(e == 0 and time.time() < deadline, "listing of %r: %r" % (p, (e, data[-40:])))
        data += d
    io2(s, yf.RDIR_CLOSE_, "")
    out, cur = set(), b""
    for line in data.split(b"\n"):
        line = line.rsplit(b"\r", 1)[-1]
        if line[:2] == b"O ":
            cur = yf.cesc_decode(line[2:]).strip(b"/")
        elif line[:2] in (b"F ", b"D "):
            name = yf.cesc_decode(line[2:].split(b"\t")[0])
            out.add((cur + b"/" + name).lstrip(b"/"))
    return (0, tuple(sorted(out)))


def esc(p):
    """The C escape of a text field."""
    return (p.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\n", b"\\n")
            .replace(b"\0", b"\\x00"))


def answer(r):
    """A reply's status, and its data when it succeeded."""
    return (r[0],) if r[0] else r


def ioc(s, cmd, text):
    return (rw.ioctl(s, cmd, text)[0],)


def lsetx(s, p):
    return (rw.lsetxattr(s, p, "user.t", b"w")[0],)


# ---- restores, batches and rsync jobs ----

RESTORE_FILE, RESTORE_DIR = (2, 0o100640), (1, 0o40750)
STAMP = (0x65000000, 0x65000001, 0x65000002)  # ctime, mtime, atime


def srv_restore(s, p, rec):
    return (rw.ioctl(s, w.YXD_IOCTL_CREATE_FILE_STAT, esc(p) + b"\t\t" +
                     b"%d\t%x\t0\t%x\t%x\t%x\t1\t65534" % (rec + STAMP))[0],)


def names_a_dir(p):
    """A last name that can only be a directory: "", "." or ".."."""
    return p.rsplit(b"/", 1)[-1] in (b"", b".", b"..")


def set_stat(p, mode):
    os.chown(p, 1, 65534, follow_symlinks=False)
    os.chmod(p, mode)
    os.utime(p, ns=(STAMP[2] * 10**9, STAMP[1] * 10**9), follow_symlinks=False)


def py_restore_file(p):
    """The entry itself made a regular file: what stands there (not a lone
    regular file) is cleared first, never followed."""
    if names_a_dir(p):
        return py_open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    fresh = False
    try:
        x = os.lstat(p)
        if not st.S_ISREG(x.st_mode) or x.st_nlink > 1:
            try:
                os.rmdir(p)
            except OSError:
                os.unlink(p)
            fresh = True
    except FileNotFoundError:
        pass
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | (os.O_EXCL if fresh else 0)
    os.close(os.open(p, flags, 0o600))
    set_stat(p, 0o640)
    return ()


def py_restore_dir(p):
    """A directory with its missing parents; one standing there is kept."""
    parent = p.rstrip(b"/").rsplit(b"/", 1)[0] if b"/" in p.rstrip(b"/") else b""
    if parent and not os.path.lexists(parent):
        py_mkdirs(parent)
    try:
        os.mkdir(p, 0o755)
    except FileExistsError:
        try:
            kept = st.S_ISDIR(os.lstat(p).st_mode)
        except FileNotFoundError:  # "link/" leading nowhere: mkdir's answer stands
            kept = False
        if not kept:
            raise
    set_stat(p, 0o750)
    return ()


MF_OPEN, MF_GET, MF_WRITE, MF_DEL, MF_LINK = (
    w.YXD_IOCTL2_MFILE_OPEN, w.YXD_IOCTL2_MFILE_GET_LIST_RET, w.YXD_IOCTL2_MFILE_WRITE_LIST,
    w.YXD_IOCTL2_MFILE_DEL_LIST, w.YXD_IOCTL2_MFILE_HARDLINK_LIST)
MF_READ, MF_MKDIR = w.YXD_IOCTL2_MFILE_READ_LIST, w.YXD_IOCTL2_MFILE_MKDIR_LIST
BATCH_DATA = b"batch"


def batch_reply(s, cmd, base, line):
    """The status of a batch command's one line (its fields escaped, then
    the list as a whole)."""
    e, _ = io2(s, cmd, esc(base) + b"\t" + esc(line))
    if e:
        return (e,)
    got = b""
    deadline = time.time() + 30
    while not got.endswith(b"\0"):
        e, _, d = yf.io2(s, MF_GET, "", 1 << 16)
        check(e == 0 and time.time() < deadline, "batch fetch %r %r %r" % (e, line, got))
        got += d
    f = got[:-1].split(b"\t")
    if cmd == MF_WRITE:
        return (0,) if f[0] == b"0" else (int(f[1].split(b"\n")[0]),)
    return (int(f[0]),)


def batch_read(s, base, name):
    """Command 1 of one line: the bytes of its read block, or its status."""
    e, _ = io2(s, MF_READ, esc(base) + b"\t" + esc(name + b"\t32"))
    if e:
        return (e,)
    got = b""
    deadline = time.time() + 30
    while len(got) < 4 or len(got) < 5 + (int.from_bytes(got[:4], "big") & 0x3FFFFFFF):
        e, _, d = yf.io2(s, MF_GET, "", 1 << 16)
        check(e == 0 and time.time() < deadline, "batch read fetch %r %r" % (e, got))
        got += d
    head = int.from_bytes(got[:4], "big")
    if head >> 30:
        return (int.from_bytes(got[4:8], "big", signed=True),)
    return (0, got[4:4 + (head & 0x3FFFFFFF)])


def py_base_read(base):
    py_base(base, False)
    fd = os.open(batch_join(base, b"f"), os.O_RDONLY)
    try:
        return (os.read(fd, 32),)
    finally:
        os.close(fd)


def py_base_mkdir(base):
    py_base(base, True)
    return py_mkdir_new(batch_join(base, b"new"))


def py_mkdir_new(p):
    os.mkdir(p, 0o755)
    os.chown(p, 0, 0)
    return ()


def batch_join(base, name):
    return base + (b"" if base.endswith(b"/") else b"/") + name


def py_batch_write(p):
    """A batch write with data: the entry itself is written, a link standing
    at the name replaced, never followed."""
    if not names_a_dir(p) and os.path.islink(p):
        os.unlink(p)
    fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, BATCH_DATA)
    finally:
        os.close(fd)
    set_stat(p, 0o640)
    return ()


def py_batch_link(existing, made):
    """A batch hard link as "ln -f" makes it: linked at a free name beside
    the new one, then renamed over it, so that the new name keeps its file
    when the link cannot be made. Two names of one file stay as they are;
    one name is never linked to itself (EEXIST, as link(2) answers)."""
    if names_a_dir(made):
        os.link(existing, made, follow_symlinks=False)
        return ()
    try:
        x = os.lstat(made)
    except OSError:
        x = None
    if x is not None:
        e = os.lstat(existing)
        if os.path.samestat(e, x):
            if e.st_nlink == 1 or (os.path.basename(existing) == os.path.basename(made) and
                                   os.path.samefile(os.path.dirname(existing) or b".",
                                                    os.path.dirname(made) or b".")):
                raise FileExistsError(errno.EEXIST, "link")
            return ()
    tmp = os.path.join(os.path.dirname(made), b".lntmp")
    os.link(existing, tmp, follow_symlinks=False)
    try:
        os.rename(tmp, made)
    except OSError:
        os.unlink(tmp)
        raise
    return ()


def names_nothing(p):
    """A "." or ".." after the first name of p that is missing: p names
    nothing the kernel could reach."""
    parts = p.split(b"/")
    for i in range(1, len(parts) + 1):
        q = b"/".join(parts[:i])
        if q and not os.path.lexists(q) or q and os.path.islink(q) and not os.path.exists(q):
            return any(x in (b".", b"..") for x in parts[i:])
    return False


def py_base(base, make):
    """A batch base as the commands take it: one the kernel cannot reach
    (a missing name followed by "." or "..", a file on the way) answers as
    stat(2) does; a missing one is made with its parents by the writing
    commands (make) where "mkdir -p" makes it, and the names below answer
    for themselves where it does not."""
    try:
        os.stat(base)
        return
    except FileNotFoundError:
        if names_nothing(base):
            raise
    if make:
        try:
            py_mkdirs(base)
        except OSError:
            pass


def py_base_link(base):
    """Command 9 with base as both the base and (as "base/.") the directory
    of the new link: "new" linked to "f"."""
    py_base(base, False)
    return py_batch_link(batch_join(base, b"f"), batch_join(batch_join(base, b"."), b"new"))


def py_base_write(base):
    py_base(base, True)
    return py_batch_write(batch_join(base, b"new"))


def py_base_delete(base):
    py_base(base, False)
    return py_remove(batch_join(base, b"f"))


def enum_names(s):
    """The names of one directory a mode-1 listing gives, both queues read
    to their ends."""
    names, ended = set(), set()
    deadline = time.time() + 30
    while len(ended) < 2:
        e, _, d = yf.io2(s, yf.RDIR_READ_, "", olen=1 << 20)
        check(e == 0 and time.time() < deadline, "enum read %r" % ((e, d[:40]),))
        if not d:
            continue
        for part in d[1:].split(b"\n"):
            if part.startswith(b"\r"):
                ended.add(d[:1])
            elif part:
                names.add(yf.cesc_decode(part.split(b"\t")[0]))
    return names


def srv_enum(s, p, R):
    """ENUM_DIR of p in a mode-1 listing of the tree R: the names it lists."""
    text = b"\t".join([esc(R), b"0", b"3000", b"", b"", b"", b"", b"", b"", b"0"])
    e, _ = io2(s, yf.RDIR_OPEN_, text)
    check(e == 0, "listing of %r: %r" % (R, e))
    enum_names(s)
    e, _ = io2(s, yf.RDIR_ENUM_, p)
    names = None if e else enum_names(s)
    io2(s, yf.RDIR_CLOSE_, "")
    return (e,) if e else (0, tuple(sorted(names)))


def py_enum(p):
    os.close(os.open(p, os.O_RDONLY | os.O_DIRECTORY))
    return (tuple(sorted(os.listdir(p))),)


def batch_write_line(name):
    return b"\t".join([esc(name), b"", b"2", b"81a0", b"0"] + [b"%x" % t for t in STAMP] +
                      [b"1", b"65534", b"YmF0Y2g="])


RS_INIT, SIG_OPEN, SIG_CLOSE, DELTA_OPEN, DELTA_WRITE, DELTA_CLOSE = (
    w.YXD_IOCTL2_RSYNC_INIT, w.YXD_IOCTL2_RSYNC_SIG_OPEN, w.YXD_IOCTL2_RSYNC_SIG_CLOSE,
    w.YXD_IOCTL2_RSYNC_DELTA_OPEN, w.YXD_IOCTL2_RSYNC_DELTA_WRITE, w.YXD_IOCTL2_RSYNC_DELTA_CLOSE)
PATCH_OPEN, PATCH_WRITE, PATCH_CLOSE = (
    w.YXD_IOCTL2_RSYNC_PATCH_OPEN, w.YXD_IOCTL2_RSYNC_PATCH_WRITE, w.YXD_IOCTL2_RSYNC_PATCH_CLOSE)
PATCHED = b"patched"
# A delta of one literal: whatever the basis, the result is PATCHED.
DELTA = b"rs\x026" + bytes([len(PATCHED)]) + PATCHED + b"\0"


def rs_io2(s, cmd, data=b""):
    r, _ = rw.call(s, rw.IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd), w.binary("data", data),
                                  w.u32("olen", 65536)])
    return r["errno"]


def srv_rsync_read(s, p, op, close, text, end=None):
    """The status of a job's open; a job that waits for input gets its end
    first (end: the input command)."""
    e = rs_io2(s, op, text + b"\0")
    if e == 0:
        if end:
            rs_io2(s, end, b"")
        rs_io2(s, close, b"\0")
    return (e,)


def srv_patch(s, p):
    e = rs_io2(s, PATCH_OPEN, esc(p) + b"\0")
    if e:
        return (e,)
    for piece in (DELTA, b""):
        rs_io2(s, PATCH_WRITE, piece)
    return (rs_io2(s, PATCH_CLOSE, b"\0"),)


def py_patch(p):
    """The basis read where the path leads; the result written beside the
    file it led to, and moved over it with the file's mode."""
    fd = os.open(p, os.O_RDONLY)
    try:
        os.pread(fd, 1, 0)
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    real = os.path.realpath(p)
    tmp = os.path.join(os.path.dirname(real), b".patch")
    with open(tmp, "wb") as fh:
        fh.write(PATCHED)
    os.chmod(tmp, st.S_IMODE(mode))
    os.rename(tmp, real)
    return ()


# A kind: (name, changes, server act (s, path, R, inodes), python act (path,
# R, inodes)). R is the tree's root; second paths of two-path kinds are in it.
KINDS = [
    ("stat", False, lambda s, c: srv_stat(s, rw.STAT, c.p, c.R, c.n),
     lambda c: ref_stat(os.stat, c.p, c.n, True)),
    ("stat2", False, lambda s, c: srv_stat(s, rw.STAT2, c.p, c.R, c.n),
     lambda c: ref_stat(os.stat, c.p, c.n)),
    ("lstat2", False, lambda s, c: srv_stat(s, rw.LSTAT2, c.p, c.R, c.n),
     lambda c: ref_stat(os.lstat, c.p, c.n)),
    ("open+pread", False, lambda s, c: srv_open(s, c.p, RO, True),
     lambda c: ref(lambda: py_open(c.p, os.O_RDONLY, True))),
    ("opendir2+readdir2", False, lambda s, c: srv_list(s, c.p),
     lambda c: ref(lambda: (tuple(sorted(os.listdir(c.p))),))),
    ("access", False, lambda s, c: ioc(s, w.YXD_IOCTL_ACCESS, c.p + b"\t0"),
     lambda c: ref(lambda: py_access(c.p))),
    ("ldirent", False, lambda s, c: io2(s, w.YXD_IOCTL2_FILE_LDIRENT, esc(c.p) + b"\t0")[:1],
     lambda c: ref(lambda: act(os.lstat, c.p))),
    ("crc32", False, lambda s, c: answer(io2(s, w.YXD_IOCTL2_GET_CRC32, c.p)),
     lambda c: ref(lambda: py_crc(c.p))),
    ("readlink", False, lambda s, c: (lambda r: (r[0],) if r[0] else (0, norm(c.R, r[1])))(
        io2(s, w.YXD_IOCTL2_READLINK, c.p)),
     lambda c: ref(lambda: (norm(c.R, os.readlink(c.p)),))),
    ("llsxattr", False, lambda s, c: io2(s, w.YXD_IOCTL2_LLSXATTR, c.p)[:1],
     lambda c: ref(lambda: act(os.listxattr, c.p, follow_symlinks=False))),
    ("lgetxattr", False, lambda s, c: io2(s, w.YXD_IOCTL2_LGETXATTR, c.p + b"\tuser.k")[:1],
     lambda c: ref(lambda: act(os.getxattr, c.p, "user.k", follow_symlinks=False))),
    ("hash", False, lambda s, c: srv_hash(s, c.p), lambda c: ref(lambda: py_hash(c.p))),
    ("listing", False, lambda s, c: srv_listing(s, c.p),
     lambda c: ref(lambda: py_listing(c.p))),
    # Changing kinds.
    ("open WO|CREAT", True, lambda s, c: srv_open(s, c.p, WO | CREAT),
     lambda c: ref(lambda: py_open(c.p, os.O_WRONLY | os.O_CREAT))),
    ("open RW|TRUNC", True, lambda s, c: srv_open(s, c.p, RW_ | TRUNC),
     lambda c: ref(lambda: py_open(c.p, os.O_RDWR | os.O_TRUNC))),
    ("open WO|CREAT|EXCL", True, lambda s, c: srv_open(s, c.p, WO | CREAT | EXCL),
     lambda c: ref(lambda: py_open(c.p, os.O_WRONLY | os.O_CREAT | os.O_EXCL))),
    ("open2 create", True, lambda s, c: srv_open2(s, c.p, O2_WO | O2_CREAT),
     lambda c: ref(lambda: py_open(c.p, os.O_WRONLY | os.O_CREAT))),
    ("open2 trunc", True, lambda s, c: srv_open2(s, c.p, O2_RW | O2_TRUNC),
     lambda c: ref(lambda: py_open(c.p, os.O_RDWR | os.O_TRUNC))),
    ("open2 excl", True, lambda s, c: srv_open2(s, c.p, O2_WO | O2_CREAT | O2_EXCL),
     lambda c: ref(lambda: py_open(c.p, os.O_WRONLY | os.O_CREAT | os.O_EXCL))),
    ("wopen create", True, lambda s, c: srv_wopen(s, c.p, OPEN_ALWAYS),
     lambda c: ref(lambda: py_open(c.p, os.O_WRONLY | os.O_CREAT))),
    ("wopen trunc", True, lambda s, c: srv_wopen(s, c.p, TRUNCATE_EXISTING),
     lambda c: ref(lambda: py_open(c.p, os.O_WRONLY | os.O_TRUNC))),
    ("wopen excl", True, lambda s, c: srv_wopen(s, c.p, CREATE_NEW),
     lambda c: ref(lambda: py_open(c.p, os.O_WRONLY | os.O_CREAT | os.O_EXCL))),
    ("mkdir", True, lambda s, c: ioc(s, w.YXD_IOCTL_MKDIR, c.p),
     lambda c: ref(lambda: py_mkdir(c.p))),
    ("mkdirs", True, lambda s, c: ioc(s, w.YXD_IOCTL_MKDIRS, c.p),
     lambda c: ref(lambda: cu_mkdirs(c.p))),
    ("rmdir", True, lambda s, c: ioc(s, w.YXD_IOCTL_RMDIR, c.p),
     lambda c: ref(lambda: act(os.rmdir, c.p))),
    ("remove", True, lambda s, c: ioc(s, w.YXD_IOCTL_REMOVE, c.p),
     lambda c: ref(lambda: py_remove(c.p))),
    ("rename from", True, lambda s, c: ioc(s, w.YXD_IOCTL_RENAME, c.p + b"\t" + c.R + b"/new\t1"),
     lambda c: ref(lambda: act(os.rename, c.p, c.R + b"/new"))),
    ("rename to", True, lambda s, c: ioc(s, w.YXD_IOCTL_RENAME, c.R + b"/f\t" + c.p + b"\t1"),
     lambda c: ref(lambda: act(os.rename, c.R + b"/f", c.p))),
    ("link new", True, lambda s, c: ioc(s, w.YXD_IOCTL_LINK, c.p + b"\t" + c.R + b"/f"),
     lambda c: ref(lambda: act(os.link, c.R + b"/f", c.p, follow_symlinks=False))),
    ("link existing", True, lambda s, c: ioc(s, w.YXD_IOCTL_LINK, c.R + b"/new\t" + c.p),
     lambda c: ref(lambda: act(os.link, c.p, c.R + b"/new", follow_symlinks=False))),
    ("symlink", True, lambda s, c: ioc(s, w.YXD_IOCTL_SYMLINK, c.p + b"\tf"),
     lambda c: ref(lambda: act(os.symlink, b"f", c.p))),
    ("mknod", True, lambda s, c: ioc(s, w.YXD_IOCTL_MKNOD, c.p + b"\t%d\t0\t0" % FIFO),
     lambda c: ref(lambda: act(os.mknod, c.p, FIFO))),
    ("mkfifo", True, lambda s, c: ioc(s, w.YXD_IOCTL_MKFIFO, c.p + b"\t420"),
     lambda c: ref(lambda: act(os.mkfifo, c.p, 0o644))),
    ("chmod", True, lambda s, c: ioc(s, w.YXD_IOCTL_CHMOD, c.p + b"\t448"),
     lambda c: ref(lambda: act(os.chmod, c.p, 0o700))),
    ("chown", True, lambda s, c: ioc(s, w.YXD_IOCTL_CHOWN, c.p + b"\t1\t1"),
     lambda c: ref(lambda: act(os.chown, c.p, 1, 1))),
    ("utime", True, lambda s, c: ioc(s, w.YXD_IOCTL_UTIME, c.p + b"\t%d\t%d\t0\t0\t0\t0" % TIMES),
     lambda c: ref(lambda: act(os.utime, c.p, TIMES))),
    ("truncate", True, lambda s, c: ioc(s, w.YXD_IOCTL_TRUNCATE, c.p + b"\t0"),
     lambda c: ref(lambda: act(os.truncate, c.p, 0))),
    ("touch", True, lambda s, c: ioc(s, w.YXD_IOCTL_TOUCH, c.p),
     lambda c: ref(lambda: py_touch(c.p))),
    ("setxattr", True, lambda s, c: lsetx(s, c.p),
     lambda c: ref(lambda: act(os.setxattr, c.p, "user.t", b"w", follow_symlinks=False))),
    ("rmxattr", True, lambda s, c: io2(s, w.YXD_IOCTL2_LRMXATTR, c.p + b"\tuser.k")[:1],
     lambda c: ref(lambda: act(os.removexattr, c.p, "user.k", follow_symlinks=False))),
    ("restore file", True, lambda s, c: srv_restore(s, c.p, RESTORE_FILE),
     lambda c: ref(lambda: py_restore_file(c.p))),
    ("restore dir", True, lambda s, c: srv_restore(s, c.p, RESTORE_DIR),
     lambda c: ref(lambda: py_restore_dir(c.p))),
    ("batch write", True, lambda s, c: batch_reply(s, MF_WRITE, c.base, batch_write_line(c.name)),
     lambda c: ref(lambda: py_batch_write(batch_join(c.base, c.name)))),
    ("batch delete", True, lambda s, c: batch_reply(s, MF_DEL, c.base, esc(c.name)),
     lambda c: ref(lambda: py_remove(batch_join(c.base, c.name)))),
    ("batch link new", True,
     lambda s, c: batch_reply(s, MF_LINK, c.base + b"\0.", esc(c.name) + b"\tf"),
     lambda c: ref(lambda: py_batch_link(batch_join(c.base, b"f"),
                                         batch_join(batch_join(c.base, b"."), c.name)))),
    ("batch link existing", True,
     lambda s, c: batch_reply(s, MF_LINK, c.base + b"\0.", b"new\t" + esc(c.name)),
     lambda c: ref(lambda: py_batch_link(batch_join(c.base, c.name),
                                         batch_join(batch_join(c.base, b"."), b"new")))),
    # The forms in the base of the batch commands, and in ENUM_DIR's path.
    ("batch base delete", True, lambda s, c: batch_reply(s, MF_DEL, c.p, b"f"),
     lambda c: ref(lambda: py_base_delete(c.p))),
    ("batch base write", True,
     lambda s, c: batch_reply(s, MF_WRITE, c.p, batch_write_line(b"new")),
     lambda c: ref(lambda: py_base_write(c.p))),
    ("batch base read", False, lambda s, c: batch_read(s, c.p, b"f"),
     lambda c: ref(lambda: py_base_read(c.p))),
    ("batch base mkdir", True,
     lambda s, c: batch_reply(s, MF_MKDIR, c.p, b"new\t1\t1ed\t0\t0\t0\t0\t0\t0"),
     lambda c: ref(lambda: py_base_mkdir(c.p))),
    ("batch base link", True, lambda s, c: batch_reply(s, MF_LINK, c.p + b"\0.", b"new\tf"),
     lambda c: ref(lambda: py_base_link(c.p))),
    ("enum dir", False, lambda s, c: srv_enum(s, c.p, c.R), lambda c: ref(lambda: py_enum(c.p))),
    ("rsync signature", True,
     lambda s, c: srv_rsync_read(s, c.p, SIG_OPEN, SIG_CLOSE, esc(c.p) + b"\t2048"),
     lambda c: ref(lambda: py_open(c.p, os.O_RDONLY))),
    ("rsync delta", True, lambda s, c: srv_rsync_read(s, c.p, DELTA_OPEN, DELTA_CLOSE, esc(c.p),
                                                       DELTA_WRITE),
     lambda c: ref(lambda: py_open(c.p, os.O_RDONLY))),
    ("rsync patch", True, lambda s, c: srv_patch(s, c.p), lambda c: ref(lambda: py_patch(c.p))),
]

# Differences that stand, each with its reason: rows of (kinds, targets,
# forms, accounts, reason), each field "|"-separated patterns. A case
# matches a row when each of its four names matches one pattern.
DIRS = "d|e|ld|le|ad|ae|cd|lo"
FILES = "f|lf|af|cf|lso|f (deleted)|s p|n\\nl|u\\xff|n*255"
TOO_LONG_FIRST = ("a text of 4,096 bytes or more is refused (-120) in every kind: the rules need "
                  "a canonical text that fits, where the kernel may fail on another name first")
KNOWN = [
    # The protocol's own answers, or refusals sounder than the kernel's.
    ("batch write|batch delete|batch link *", "*", "/..|/x/..", "*",
     "a batch name never climbs out of its base: one with \"..\" is refused (-10) before "
     "anything is touched"),
    ("*", "loop", "/", "*",
     "a link loop written with a trailing \"/\": the \"/\" asks for the link to be followed, "
     "so the loop answers (-156); the kernel answers from the last name's own kind first "
     "(EISDIR, EEXIST, ENOTDIR); both refuse and nothing changes"),
    ("touch|restore dir", "loop", "/.|/..|/x/..", "*",
     "parents made through a link loop: the loop answers (-156) where mkdir -p reports the "
     "name as taken (EEXIST); both refuse and nothing changes"),
    ("*", "p4094", "/.|/..|/x/..", "*",
     TOO_LONG_FIRST),
    ("*", "p4095", "/|/.|/..|/x/..|//|/./", "*",
     TOO_LONG_FIRST),
    ("*", "p4096", "rel", "*",
     "a relative path is joined to the working directory: the joined text passes 4,095 bytes "
     "and is refused (-120), where the kernel walks the shorter relative text"),
    ("enum dir", "lo", "*", "*",
     "ENUM_DIR lists only below the listing's root: a directory outside it is refused (-2) "
     "and nothing is listed"),
    ("batch base *", "p4094|p4095", "rel", "*",
     "a relative batch base is joined to the working directory, and its names to it: the "
     "joined text passes 4,095 bytes and is refused (-120), where the kernel walks the "
     "shorter relative text"),
    ("batch *", "p4094|p4095", "as|/|//|/./", "*",
     "a batch name is taken below its held base: only its own text counts toward the limit, "
     "where the kernel's act here takes base and name as one text of 4,096 bytes or more"),
    ("mkdirs", "p4094|p4096", "*", "*",
     "a text of 4,096 bytes or more is refused (-120) in every kind, where mkdir -p walks it "
     "one directory at a time"),
    ("*", "m*256", "/", "*",
     "a name over 255 bytes answers -120 in every kind, before the kernel's EISDIR for a "
     "creation at \"name/\""),
    ("*", "lo|lso", "*", "alice",
     "the rules refuse (-10) a path that leads out of the account's tree, before whatever the "
     "kernel would answer there; nothing outside is read or changed"),
    ("link existing|batch link existing", "ld|le|ad|ae|cd|lo|dang|dangp", "/", "*",
     "the existing end of a hard link written with \"/\" names a directory, which is never "
     "linked: refused as no directory (-103) where the kernel answers EPERM (ENOENT for a "
     "dangling link)"),
    ("rsync patch", DIRS, "*", "*",
     "a patch's basis must be a regular file: a directory is refused (-2) at the open, where "
     "the kernel opens it and fails at the read (EISDIR)"),
]


def known(kind, target, form, who):
    def fits(name, patterns):
        return any(fnmatch.fnmatchcase(name, p) for p in patterns.split("|"))
    for row in KNOWN:
        if all(fits(n, p) for n, p in zip((kind, target, form, who), row[:4])):
            return row[4]
    return None


# A batch command takes a base and a name below it: the forms go into both.
BATCH_FORMS = {
    "as": lambda R, x: (R, x), "/": lambda R, x: (R, x + b"/"), "/.": lambda R, x: (R, x + b"/."),
    "/..": lambda R, x: (R, x + b"/.."), "/x/..": lambda R, x: (R, x + b"/x/.."),
    "//": lambda R, x: (R + b"//", x), "/./": lambda R, x: (R + b"/.", x),
    "rel": lambda R, x: (os.path.basename(R), x),
}


class Case:
    """One side of a case: the tree's root R, its inodes n, the path p and
    the batch base and name."""

    def __init__(self, R, n, x, form, make):
        self.R, self.n, self.p = R, n, make(R, x)
        self.base, self.name = BATCH_FORMS[form](R, x)


def session(user=None, pwd=None):
    s = yf.session(user, pwd)
    check(yf.io2(s, MF_OPEN, "%d\t%d" % (1 << 20, 3000))[:2] == (0, ""), "batch open")
    check(rs_io2(s, RS_INIT, b"32\t65536\0") == 0, "rsync init")
    return s


def run_account(who, s, A, ref_root):
    """The whole table for one account's session s: {kind: [cases,
    differences, listed ones, seconds]}, {reason: cases} and the
    differences not listed."""
    only = [k for k in CFG.get("only", "").split(",") if k]
    counts, diffs, listed = {}, [], {}
    serial = [0]

    def fresh(deep):
        """A new pair of twin trees: (root, inodes, listing) of each."""
        serial[0] += 1
        pair = []
        for base in (A, ref_root):
            R = base + b"/%s%06d" % (who[:1].encode(), serial[0])
            build(R, deep)
            pair.append((R, inodes(R), listing(R)))
        return pair

    for _ in range(int(CFG.get("rounds", 1))):
        # The read kinds share one pair of trees (and one with the long
        # targets); the changing kinds get a new pair after an act changed
        # one.
        trees = {False: fresh(False), True: fresh(True)}
        before = {deep: pair[0][2] for deep, pair in trees.items()}
        for R in (trees[True][0][0], trees[True][1][0]):
            LONG.update(long_targets(R))
        targets = TARGETS + list(long_targets(trees[True][0][0]))
        for kind, changes, srv, py in KINDS:
            if only and kind not in only:
                continue
            c = counts.setdefault(kind, [0, 0, 0, 0.0])
            t1 = time.time()
            for x in targets:
                deep = x in LONG
                for form, make in FORMS:
                    (Rs, ns, ls0), (Rr, nr, lr0) = trees[deep]
                    got = srv(s, Case(Rs, ns, x, form, make))
                    want = py(Case(Rr, nr, x, form, make))
                    c[0] += 1
                    what = None
                    if got != want:
                        what = "%r, kernel %r" % (got, want)
                    if changes:
                        ls, lr = listing(Rs), listing(Rr)
                        if what is None and ls != lr:
                            delta = sorted(set(ls.items()) ^ set(lr.items()))
                            what = "trees differ %r" % delta[:4]
                        if got[0] and got != want and ls != ls0:
                            # A refusal the kernel does not share changes
                            # nothing.
                            delta = sorted(set(ls.items()) ^ set(ls0.items()))
                            what = "%r, kernel %r, yet changed %r" % (got, want, delta[:4])
                        if ls != ls0 or lr != lr0:
                            for R in (Rs, Rr):
                                shutil.rmtree(R)
                                shutil.rmtree(os.path.dirname(outside(R)))
                            trees[deep] = fresh(deep)
                    if what is None:
                        continue
                    c[1] += 1
                    why = known(kind, tname(x), form, who)
                    if why:
                        c[2] += 1
                        listed[why] = listed.get(why, 0) + 1
                    else:
                        diffs.append("%s | %s | %s | %s | %s" % (who, kind, tname(x), form, what))
            if not changes:
                for deep, pair in trees.items():
                    check(listing(pair[0][0]) == before[deep], "%s %s changed the tree" % (who, kind))
            c[3] += time.time() - t1
    return counts, listed, diffs


def sc_table():
    A = os.fsencode(CFG["A"])
    ref_root = os.fsencode(CFG["T"]) + b"/B"
    os.umask(0o022)
    # The working directory of the relative forms: A for the server (its
    # process's own, moved by the default account), ref_root here; a
    # relative path goes through the case's tree, named alike in both.
    admin = session()
    check(rw.ioctl(admin, w.YXD_IOCTL_CHDIR, A) == (0, ""), "chdir")
    os.chdir(ref_root)
    t0 = time.time()
    # One process per account, each with its own sessions and trees.
    children = []
    for who, user, pwd in (("default", None, None), ("alice", "alice", CFG["apw"])):
        r, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                out = run_account(who, session(user, pwd), A, ref_root)
            except Exception as e:  # noqa: BLE001
                traceback.print_exc()
                out = ({}, {}, ["%s: %s %s" % (who, type(e).__name__, e)])
            with os.fdopen(wfd, "w") as fh:
                json.dump(out, fh)
            os._exit(0)
        os.close(wfd)
        children.append((pid, r))
    counts, listed, diffs = {}, {}, []
    for pid, r in children:
        with os.fdopen(r) as fh:
            got = fh.read()
        os.waitpid(pid, 0)
        check(got, "no result from an account's process")
        c, l_, d = json.loads(got)
        for kind, v in c.items():
            counts[kind] = [a + b for a, b in zip(counts.get(kind, [0, 0, 0, 0.0]), v)]
        for why, k in l_.items():
            listed[why] = listed.get(why, 0) + k
        diffs += d
    for kind, (total, differ, ok_, spent) in counts.items():
        print("%-20s %5d cases %4d differ %4d listed %5.1f s" % (kind, total, differ, ok_, spent),
              file=sys.stderr)
    for why, k in listed.items():
        print("listed %4d: %s" % (k, why), file=sys.stderr)
    print("%d cases in %.1f s" % (sum(c[0] for c in counts.values()), time.time() - t0),
          file=sys.stderr)
    for d in diffs:
        print(d, file=sys.stderr)
    if not CFG.get("only"):
        # A row no case needs any more is dropped from the list.
        stale = [row[4] for row in KNOWN if row[4] not in listed]
        for why in stale:
            print("stale: %s" % why, file=sys.stderr)
        check(not stale, "%d listed differences no longer occur, the first: %s" %
              (len(stale), stale[:1]))
    if diffs:
        return "FAIL %d differences, the first: %s" % (len(diffs), diffs[0])
    return "ok"


def sc_table_traced():
    """The table, with the place of an unexpected error on stderr."""
    try:
        return sc_table()
    except Exception:
        traceback.print_exc()
        raise


if __name__ == "__main__":
    rw.main({"sc_table": sc_table_traced})

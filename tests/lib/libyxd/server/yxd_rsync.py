# rsync-style jobs (ioctl2 10150-10161) against a live yxd, compared with
# rdiff (librsync's own tool) on the same files.
#
#   yxd_rsync.py SCENARIO JSON
# JSON: as yxd_rw.py ("dir" is a directory the account may write). Prints
# "ok", or the first failure.
import fcntl
import glob
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
IOCTL2 = w.YXD_REQ_IOCTL2
INIT, EXIT, SIG_OPEN, SIG_CLOSE, SIG_READ = (
    w.YXD_IOCTL2_RSYNC_INIT, w.YXD_IOCTL2_RSYNC_EXIT, w.YXD_IOCTL2_RSYNC_SIG_OPEN,
    w.YXD_IOCTL2_RSYNC_SIG_CLOSE, w.YXD_IOCTL2_RSYNC_SIG_READ)
DELTA_OPEN, DELTA_CLOSE, DELTA_WRITE, DELTA_READ = (
    w.YXD_IOCTL2_RSYNC_DELTA_OPEN, w.YXD_IOCTL2_RSYNC_DELTA_CLOSE, w.YXD_IOCTL2_RSYNC_DELTA_WRITE,
    w.YXD_IOCTL2_RSYNC_DELTA_READ)
PATCH_OPEN, PATCH_CLOSE, PATCH_WRITE = (
    w.YXD_IOCTL2_RSYNC_PATCH_OPEN, w.YXD_IOCTL2_RSYNC_PATCH_CLOSE, w.YXD_IOCTL2_RSYNC_PATCH_WRITE)
BS = 65536
RETRY = -52
CAP = 4 << 20


def cesc(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def io2(s, cmd, data=b"", olen=0):
    if isinstance(data, str):
        data = data.encode() + b"\0"
    r, order = rw.call(s, IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd), w.binary("data", data),
                                   w.u32("olen", olen)])
    check(order == ["errno", "errno_str", "data"], "ioctl2 %d reply order %s" % (cmd, order))
    return r["errno"], r["errno_str"], r["data"]


def ok(res, what):
    check(res[0] == 0, "%s: %r" % (what, res[:2]))
    return res


def drain(s, cmd, limit=120):
    """Reads a job's output until the empty answer with errno 0."""
    out = []
    end = time.time() + limit
    while True:
        e, t, d = io2(s, cmd, olen=BS)
        if e == RETRY:
            check(d == b"", "data with -52")
            check(time.time() < end, "no end of the output of %d" % cmd)
            time.sleep(0.01)
            continue
        check(e == 0, "read %d: %r" % (cmd, (e, t)))
        if not d:
            return b"".join(out)
        out.append(d)


def feed(s, cmd, data, piece=100000):
    for i in range(0, len(data), piece):
        ok(io2(s, cmd, data[i:i + piece]), "write %d" % cmd)
    ok(io2(s, cmd, b""), "end of input %d" % cmd)


def rdiff(*args):
    subprocess.run(["rdiff"] + list(args), check=True, capture_output=True)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def temp_left(path):
    base = os.path.basename(path)
    return [p for p in glob.glob(path + "_*")
            if len(os.path.basename(p)) == len(base) + 17]


def session():
    s = rw.conn(timeout=60)
    check(rw.login(s) == (0, ""), "login")
    return s


def one_file(s, d, name, new, old):
    """Signature, delta and patch of one pair of contents."""
    newp, oldp = os.path.join(d, name + ".new"), os.path.join(d, name + ".old")
    for p, data in ((newp, new), (oldp, old)):
        with open(p, "wb") as f:
            f.write(data)
    # Signature: byte for byte what rdiff makes.
    ok(io2(s, SIG_OPEN, "%s\t2048" % cesc(newp)), "sig open")
    sig = drain(s, SIG_READ)
    ok(io2(s, SIG_CLOSE), "sig close")
    rdiff("signature", "-b", "2048", "-S", "32", newp, newp + ".sig")
    with open(newp + ".sig", "rb") as f:
        check(sig == f.read(), "%s: signature differs from rdiff's (%d bytes)" % (name, len(sig)))
    # Delta of the server's new file against the client's old signature.
    rdiff("signature", oldp, oldp + ".sig")
    with open(oldp + ".sig", "rb") as f:
        oldsig = f.read()
    ok(io2(s, DELTA_OPEN, cesc(newp)), "delta open")
    feed(s, DELTA_WRITE, oldsig)
    delta = drain(s, DELTA_READ)
    ok(io2(s, DELTA_CLOSE), "delta close")
    with open(oldp + ".delta", "wb") as f:
        f.write(delta)
    rdiff("patch", oldp, oldp + ".delta", oldp + ".out")
    check(sha(oldp + ".out") == sha(newp), "%s: rdiff patch of our delta differs" % name)
    # Patch of the server's old file with rdiff's delta.
    target = os.path.join(d, name + ".target")
    with open(target, "wb") as f:
        f.write(old)
    rdiff("signature", "-b", "2048", "-S", "32", target, target + ".sig")
    rdiff("delta", target + ".sig", newp, target + ".delta")
    with open(target + ".delta", "rb") as f:
        pdelta = f.read()
    ok(io2(s, PATCH_OPEN, cesc(target)), "patch open")
    feed(s, PATCH_WRITE, pdelta)
    ok(io2(s, PATCH_CLOSE), "patch close")
    check(sha(target) == sha(newp), "%s: patched target differs" % name)
    check(temp_left(target) == [], "%s: temporary files left %r" % (name, temp_left(target)))


def changed(data, every):
    b = bytearray(data)
    for i in range(0, len(b), every):
        b[i] ^= 0x5a
    return bytes(b)


def sc_rdiff():
    d = CFG["dir"]
    s = session()
    ok(io2(s, INIT, "32\t%d" % BS), "init")
    base = os.urandom(3 << 20)
    one_file(s, d, "whole", base, changed(base, 100000))
    odd = base + os.urandom(777)
    one_file(s, d, "odd", odd, changed(odd[:-5000], 30001))
    one_file(s, d, "empty", b"", b"")
    one_file(s, d, "grown", os.urandom(5000), b"")
    ok(io2(s, EXIT), "exit")
    s.close()


def stat_of(path, fmt="%a %u %g %Y"):
    return subprocess.run(["stat", "-c", fmt, path], capture_output=True,
                          text=True).stdout.strip()


def patch_run(s, target, delta, close_text=None, end=True):
    ok(io2(s, PATCH_OPEN, cesc(target)), "patch open")
    for i in range(0, len(delta), 100000):
        ok(io2(s, PATCH_WRITE, delta[i:i + 100000]), "patch write")
    if end:
        ok(io2(s, PATCH_WRITE, b""), "patch end")
    return io2(s, PATCH_CLOSE, close_text if close_text is not None else b"")


def sc_behaviour():
    d = CFG["dir"]
    f = os.path.join(d, "b.bin")
    new = os.path.join(d, "b.new")
    data = os.urandom(300000)
    newdata = changed(data, 50000)
    for p, c in ((f, data), (new, newdata)):
        with open(p, "wb") as h:
            h.write(c)
    rdiff("signature", f, f + ".sig")
    rdiff("delta", f + ".sig", new, f + ".delta")
    with open(f + ".delta", "rb") as h:
        delta = h.read()
    s = session()

    # Before RSYNC_INIT nothing runs, and nothing answers success.
    for cmd, arg in ((SIG_OPEN, "%s\t2048" % f), (SIG_READ, ""), (SIG_CLOSE, ""),
                     (DELTA_OPEN, f), (DELTA_WRITE, b"x"), (DELTA_READ, ""), (DELTA_CLOSE, ""),
                     (PATCH_OPEN, f), (PATCH_WRITE, b"x"), (PATCH_CLOSE, ""), (EXIT, "")):
        e, t, _ = io2(s, cmd, arg, olen=BS)
        check(e not in (0, RETRY) and t, "%d before init: %r" % (cmd, (e, t)))
    for text in ("32\t0", "32\t-1", "32\t%d" % (CAP + 1), "33\t%d" % BS, "0\t%d" % BS,
                 "32\t12x", "32", "", "-5\t%d" % BS):
        e, t, _ = io2(s, INIT, text)
        check(e == -2, "init %r: %r" % (text, (e, t)))
    check(temp_left(f) == [] and sha(f) == hashlib.sha256(data).hexdigest(), "touched before init")

    ok(io2(s, INIT, "32\t%d" % BS), "init")
    # No output yet: retry.
    check(io2(s, SIG_READ, olen=BS)[:2] == (RETRY, "Retry the operation."), "read before output")
    for bl in ("0", "-3", str(CAP + 1), "2k", ""):
        e, t, _ = io2(s, SIG_OPEN, "%s\t%s" % (f, bl))
        check(e == -2, "block length %r: %r" % (bl, (e, t)))
    # An open job of a kind refuses a second open.
    ok(io2(s, SIG_OPEN, "%s\t2048" % f), "sig open")
    check(io2(s, SIG_OPEN, "%s\t2048" % f)[0] == -2, "second sig open")
    ok(io2(s, SIG_CLOSE), "sig close")
    # A missing path.
    e, t, _ = io2(s, PATCH_OPEN, os.path.join(d, "missing"))
    check((e, t) == (-102, "File not found."), "patch open of a missing path: %r" % ((e, t),))
    check(glob.glob(os.path.join(d, "missing*")) == [], "missing path created")

    # A stat text: times, owner and mode applied.
    ct, mt, at = 0x5f000000, 0x5f5e1000, 0x5f5e2000
    text = "1\t1a0\t0\t%x\t%x\t%x\t%d\t%d" % (ct, mt, at, 65534, 65534)
    ok(patch_run(s, f, delta, text), "patch close with a stat text")
    check(stat_of(f) == "640 65534 65534 %d" % mt, "stat after patch %r" % stat_of(f))
    check(sha(f) == sha(new), "patched content")
    # Without a stat text the target keeps its mode and owner.
    with open(f, "wb") as h:
        h.write(data)
    os.chmod(f, 0o600)
    os.chown(f, 65534, 0)
    ok(patch_run(s, f, delta), "patch close without a stat text")
    st = os.stat(f)
    check((st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o600, 65534, 0),
          "mode and owner kept %o %d %d" % (st.st_mode & 0o7777, st.st_uid, st.st_gid))
    check(sha(f) == sha(new), "patched content 2")
    # Paths of 4,080 to 4,095 bytes whose last names take up to 255 bytes
    # patch: the temporary file beside the target fits the name limit.
    for total, last in ((4080, 200), (4090, 255), (4095, 250)):
        p = os.path.join(d, "deep%d" % total)
        while total - len(p) - 2 - last > 255:
            p = os.path.join(p, "d" * 200)
        p = os.path.join(p, "e" * (total - len(p) - 2 - last))
        os.makedirs(p, exist_ok=True)
        deep = os.path.join(p, "t" * last)
        check(len(deep) == total and len(os.path.basename(deep)) == last, "fixture %d" % total)
        with open(deep, "wb") as h:
            h.write(data)
        ok(patch_run(s, deep, delta), "patch of a %d-byte path" % total)
        check(sha(deep) == sha(new) and os.listdir(p) == ["t" * last],
              "%d-byte path: %r" % (total, os.listdir(p)))
    # A bad stat text changes nothing.
    with open(f, "wb") as h:
        h.write(data)
    before = stat_of(f, "%a %u %g")
    for bad in ("1\t1a4\t0\t0\t0\t0\t0", "1\t1a4\t0\t0\t0\t0\t0\tx", "1\tzz\t0\t0\t0\t0\t0\t0"):
        e, t, _ = patch_run(s, f, delta, bad)
        check(e == -2, "bad stat text %r: %r" % (bad, (e, t)))
        ok(io2(s, PATCH_CLOSE), "close after a bad stat text")
        with open(f, "wb") as h:
            h.write(data)
    check(stat_of(f, "%a %u %g") == before, "stat changed by a bad text")
    # Closed before the end of the delta: nothing changes.
    e, t, _ = patch_run(s, f, delta[:len(delta) // 2], end=False)
    check(e != 0 and t == "patch incomplete", "incomplete patch: %r" % ((e, t),))
    check(sha(f) == hashlib.sha256(data).hexdigest(), "target changed by an incomplete patch")
    check(temp_left(f) == [], "temporary file left %r" % temp_left(f))
    # A delta of random bytes fails the job; the close says so.
    ok(io2(s, PATCH_OPEN, cesc(f)), "patch open (random)")
    io2(s, PATCH_WRITE, os.urandom(5000))
    io2(s, PATCH_WRITE, b"")
    e, t, _ = io2(s, PATCH_CLOSE)
    check(e not in (0, RETRY), "patch of random bytes: %r" % ((e, t),))
    check(sha(f) == hashlib.sha256(data).hexdigest() and temp_left(f) == [], "random patch")
    # A signature of random bytes: the next reads answer the job's error.
    ok(io2(s, DELTA_OPEN, f), "delta open")
    ok(io2(s, DELTA_WRITE, os.urandom(4096)), "random signature")
    io2(s, DELTA_WRITE, b"")
    end = time.time() + 30
    while True:
        e, t, dd = io2(s, DELTA_READ, olen=BS)
        if e != RETRY:
            break
        check(time.time() < end, "reads of a failed job answer -52 for ever")
        time.sleep(0.02)
    check(e != 0 and dd == b"", "failed delta read: %r" % ((e, t),))
    check(io2(s, DELTA_READ, olen=BS)[0] == e, "the error stays")
    ok(io2(s, DELTA_CLOSE), "delta close")
    # A signature whose header claims a huge block length.
    ok(io2(s, DELTA_OPEN, f), "delta open 2")
    io2(s, DELTA_WRITE, b"rs\x01G" + (CAP + 1).to_bytes(4, "big") + (32).to_bytes(4, "big"))
    io2(s, DELTA_WRITE, b"")
    end = time.time() + 30
    while True:
        e, t, dd = io2(s, DELTA_READ, olen=BS)
        if e != RETRY:
            break
        check(time.time() < end, "huge block length: no answer")
        time.sleep(0.02)
    check(e == -2, "huge block length in a signature: %r" % ((e, t),))
    ok(io2(s, DELTA_CLOSE), "delta close 2")
    # RSYNC_EXIT: the context is gone.
    ok(io2(s, EXIT), "exit")
    e, t, _ = io2(s, SIG_READ, olen=BS)
    check(e not in (0, RETRY), "read after exit: %r" % ((e, t),))
    # A session that ends with open jobs frees them (ASan watches).
    ok(io2(s, INIT, "32\t%d" % BS), "init 2")
    ok(io2(s, SIG_OPEN, "%s\t2048" % f), "sig open 2")
    ok(io2(s, PATCH_OPEN, f), "patch open 2")
    io2(s, PATCH_WRITE, delta[:1000])
    s.close()
    end = time.time() + 10
    while temp_left(f) and time.time() < end:
        time.sleep(0.05)
    check(temp_left(f) == [], "temporary file left after the session ended")
    check(sha(f) == hashlib.sha256(data).hexdigest(), "target changed at the session's end")


def sc_two_sessions():
    """Two sessions patch one target: the second's open, while the first's
    worker is through (its file closed, its lock gone) but its close has
    not put the file in place, leaves that file alone, and both patches
    land in turn."""
    d = CFG["dir"]
    target = os.path.join(d, "two.bin")
    old = os.urandom(300000)
    new1, new2 = changed(old, 1001), changed(old, 777)
    with open(target, "wb") as f:
        f.write(old)
    deltas = []
    rdiff("signature", "-b", "2048", "-S", "32", target, target + ".sig")
    for i, new in enumerate((new1, new2)):
        p = os.path.join(d, "two.new%d" % i)
        with open(p, "wb") as f:
            f.write(new)
        rdiff("delta", target + ".sig", p, p + ".delta")
        with open(p + ".delta", "rb") as f:
            deltas.append(f.read())
    a, b = session(), session()
    for s in (a, b):
        ok(io2(s, INIT, "32\t%d" % BS), "init")
    ok(io2(a, PATCH_OPEN, cesc(target)), "first patch open")
    feed(a, PATCH_WRITE, deltas[0])
    left = temp_left(target)
    check(len(left) == 1, "first patch's file %r" % left)
    end = time.time() + 60
    while True:
        with open(left[0], "rb") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError:
                check(time.time() < end, "the first patch's worker never finished")
                time.sleep(0.01)
    ok(io2(b, PATCH_OPEN, cesc(target)), "second patch open")
    check(os.path.exists(left[0]), "the second patch removed the first's file")
    ok(io2(a, PATCH_CLOSE), "first patch close")
    check(sha(target) == hashlib.sha256(new1).hexdigest(), "first patch lost")
    feed(b, PATCH_WRITE, deltas[1])
    ok(io2(b, PATCH_CLOSE), "second patch close")
    check(sha(target) == hashlib.sha256(new2).hexdigest(), "second patch lost")
    check(temp_left(target) == [], "temporary files left %r" % temp_left(target))
    a.close()
    b.close()


def killed_paths():
    """The target of the killed-server scenarios, and its work folder (the
    signature, the new contents and the delta) beside it."""
    target = CFG["target"]
    return target, os.path.join(os.path.dirname(target), "work")


def sc_killed():
    """A patch half fed when its server is killed with SIGKILL: its
    temporary file stays beside the target, which is unchanged."""
    target, work = killed_paths()
    os.makedirs(work)
    old = os.urandom(2 << 20)
    with open(target, "wb") as f:
        f.write(old)
    with open(os.path.join(work, "new"), "wb") as f:
        f.write(changed(old, 4099))
    rdiff("signature", "-b", "2048", "-S", "32", target, os.path.join(work, "sig"))
    rdiff("delta", os.path.join(work, "sig"), os.path.join(work, "new"),
          os.path.join(work, "delta"))
    with open(os.path.join(work, "delta"), "rb") as f:
        delta = f.read()
    s = session()
    ok(io2(s, INIT, "32\t%d" % BS), "init")
    ok(io2(s, PATCH_OPEN, cesc(target)), "patch open")
    for i in range(0, len(delta) // 2, 100000):
        ok(io2(s, PATCH_WRITE, delta[i:min(i + 100000, len(delta) // 2)]), "patch write")
    end = time.time() + 60
    while not (temp_left(target) and os.path.getsize(temp_left(target)[0]) > 0):
        check(time.time() < end, "the patch wrote nothing to its temporary file")
        time.sleep(0.01)
    os.kill(CFG["pid"], signal.SIGKILL)
    s.settimeout(60)
    try:
        gone = s.recv(1) == b""
    except OSError:
        gone = True
    check(gone, "the server answered after SIGKILL")
    left = temp_left(target)
    check(len(left) == 1 and os.path.getsize(left[0]) > 0, "left %r" % left)
    check(sha(target) == hashlib.sha256(old).hexdigest(), "target changed by the killed patch")


def sc_after_kill():
    """The next patch of the target, by a server started anew, removes what
    the killed one left, and only that: a file of the same form whose last
    four letters no patch would give, and another name beside the target,
    stay."""
    target, work = killed_paths()
    left = temp_left(target)
    check(len(left) == 1, "left before %r" % left)
    tail = left[0][-4:]
    alike = left[0][:-4] + ("AAAA" if tail != "AAAA" else "BBBB")
    for p in (alike, target + "_notes"):
        with open(p, "w") as f:
            f.write("mine")
    s = session()
    ok(io2(s, INIT, "32\t%d" % BS), "init")
    with open(os.path.join(work, "delta"), "rb") as f:
        ok(patch_run(s, target, f.read()), "patch")
    s.close()
    check(sha(target) == sha(os.path.join(work, "new")), "patched target differs")
    check(not os.path.exists(left[0]), "the killed patch's file stays")
    for p in (alike, target + "_notes"):
        with open(p) as f:
            check(f.read() == "mine", "%s removed or changed" % p)


def main():
    CFG.update(json.loads(sys.argv[2]))
    fn = globals().get("sc_" + sys.argv[1])
    if not fn:
        sys.exit("no scenario " + sys.argv[1])
    try:
        r = fn()
        print(r if isinstance(r, str) else "ok")
    except rw.Fail as e:
        print("FAIL", e)
    except Exception as e:  # noqa: BLE001
        print("ERROR %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()

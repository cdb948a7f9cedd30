# Assembled volumes against a live yxd: a RAID project and a write cache
# opened as block devices, and the paths they name kept to the user's rules.
#
#   yxd_yxi.py SCENARIO JSON
# JSON: as yxd_files.py ("T", "wpw" the password of "writer", who may write
# T/data/ only); the server's write-cache directory is T/cache. Prints "ok",
# or the first failure.
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

DENIED = (-10, "Permission denied (blocked by rule)")
MIB = 1 << 20


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(root):
    """Every path under root with its size and digest."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            out[os.path.join(d, n)] = "dir"
        for n in files:
            p = os.path.join(d, n)
            out[p] = sha(p)
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def session():
    s = rw.conn()
    check(rw.login(s, "writer", CFG["wpw"]) == (0, ""), "login")
    check(rw.pack(s, "none") == (0, ""), "PACK")
    return s


def round_trip(s, name, off):
    e, t, fd = rw.open_(s, name, rw.RW | rw.BDEV)
    check(e == 0 and fd > 0, "open %s: %r" % (name, (e, t)))
    data = os.urandom(65536)
    r = rw.pwrite(s, fd, data, off, "none")
    check(r == (0, "", len(data)), "write %s: %r" % (name, r))
    r = rw.pread(s, fd, len(data), off, "none")
    check(r[:3] == (0, "", len(data)) and r[4] == data, "read back %s: %r" % (name, r[:3]))
    check(rw.close(s, fd)[0] == 0, "close %s" % name)
    return data


def project(path, body):
    write(path, body.encode())


def sc_volumes():
    T = CFG["T"]
    data, out, cache = T + "/data", T + "/outside", T + "/cache"
    os.makedirs(cache, exist_ok=True)
    for n in ("a.img", "b.img", "base.img"):
        write(os.path.join(data, n), os.urandom(2 * MIB))
    write(out + "/secret.img", os.urandom(2 * MIB))
    s = session()

    # A mirror of two members beside its project: both members take the data.
    project(data + "/r.yxi", "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid1\n\n"
            "[raid_dlist]\n0=a.img\n1=b.img\n")
    got = round_trip(s, data + "/r.yxi", 3 * 65536)
    for n in ("a.img", "b.img"):
        with open(os.path.join(data, n), "rb") as f:
            f.seek(3 * 65536)
            check(f.read(65536) == got, "mirror member %s" % n)

    # A write cache: the base keeps its bytes, the cache and its project
    # appear in the user's folder of the write-cache directory.
    base_sha = sha(data + "/base.img")
    got = round_trip(s, data + "/base.img?wcache=c.cache", MIB - 4096)
    check(sha(data + "/base.img") == base_sha, "base changed")
    check(os.listdir(cache) == ["user_writer"], "cache dir %r" % os.listdir(cache))
    check(sorted(os.listdir(cache + "/user_writer")) == ["c.cache", "c.yxi"],
          "user's cache dir %r" % os.listdir(cache + "/user_writer"))

    # Refused without a trace: cache names that are not plain names, and
    # projects naming a base, cache or member outside the user's directory.
    bad = {
        "raw.yxi": "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=../outside/secret.img\n"
                   "cache_file=p.cache\n",
        "cache.yxi": "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=base.img\n"
                     "cache_file=" + out + "/p.cache\n",
        "member.yxi": "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid1\n\n[raid_dlist]\n"
                      "0=a.img\n1=" + out + "/secret.img\n",
    }
    for n, body in bad.items():
        project(os.path.join(data, n), body)
    before = tree(T)
    for val in ("sub/c.cache", "../c.cache", "..", "%25HOME%25.cache", "/tmp/c.cache"):
        r = rw.open_(s, data + "/base.img?wcache=" + val, rw.RW | rw.BDEV)
        check(r[:2] == DENIED, "wcache=%s: %r" % (val, r))
    for n in bad:
        r = rw.open_(s, os.path.join(data, n), rw.RW | rw.BDEV)
        check(r[:2] == DENIED, "%s: %r" % (n, r))
    check(tree(T) == before, "refusals changed the tree")
    s.close()


def open_cache(s, name, want=0):
    e, t, fd = rw.open_(s, name, rw.RW | rw.BDEV)
    check(e == want, "open %s: %r" % (name, (e, t)))
    return fd, t


def read_at(s, fd, n, off):
    r = rw.pread(s, fd, n, off, "none")
    check(r[:3] == (0, "", n), "read %r" % (r[:3],))
    return r[4]


def sc_caches():
    """Two accounts that may both write T/data/: the same cache name, and
    the default name of the same file, give each its own cache; a cache is
    taken only for the base it was made for."""
    T = CFG["T"]
    data, cache = T + "/data", T + "/cache"
    os.makedirs(cache, exist_ok=True)
    mine, theirs = os.urandom(2 * MIB), os.urandom(2 * MIB)
    write(data + "/w.img", mine)
    write(data + "/b.img", theirs)
    writer = session()
    bob = rw.conn()
    check(rw.login(bob, "bob", CFG["bpw"]) == (0, ""), "bob login")
    check(rw.pack(bob, "none") == (0, ""), "bob PACK")
    secret = os.urandom(65536)
    for name in ("c.cache", ""):
        # The writer writes through a cache of that name over its own file.
        fd, _ = open_cache(writer, data + "/w.img?wcache=" + name)
        check(rw.pwrite(writer, fd, secret, 0, "none") == (0, "", len(secret)), "writer write")
        check(rw.close(writer, fd)[0] == 0, "writer close")
        # Bob names the same cache over his own file (and, for the default
        # name, over the writer's file, which he may read): he reads the
        # base's bytes, not the writer's.
        for base, want in (("/b.img", theirs), ("/w.img", mine)):
            if name and base == "/w.img":
                continue
            fd, _ = open_cache(bob, data + base + "?wcache=" + name)
            got = read_at(bob, fd, 65536, 0)
            check(got == want[:65536], "bob read the writer's data through %r" % name)
            check(rw.pwrite(bob, fd, b"B" * 65536, 0, "none") == (0, "", 65536), "bob write")
            check(rw.close(bob, fd)[0] == 0, "bob close")
        # The writer's view holds its own write, not bob's.
        fd, _ = open_cache(writer, data + "/w.img?wcache=" + name)
        check(read_at(writer, fd, 65536, 0) == secret, "writer sees bob's write via %r" % name)
        check(rw.close(writer, fd)[0] == 0, "writer close")
    check(sorted(os.listdir(cache)) == ["user_bob", "user_writer"], "cache dir %r"
          % os.listdir(cache))
    # Over another base the writer's existing cache is refused, and says so.
    fd, t = open_cache(writer, data + "/b.img?wcache=c.cache", -11)
    check(t == "[c.cache] was made for another base [%s/w.img]" % data, "text %r" % t)
    writer.close()
    bob.close()


if __name__ == "__main__":
    rw.main(globals())

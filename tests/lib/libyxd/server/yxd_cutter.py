# Another writer of a file under test: cuts it and writes its bytes back, in
# a loop, as a log rotated in place (copytruncate) or an editor's save is.
#
#   yxd_cutter.py FILE CUTS SEED
# FILE's bytes are read once; then, until the process is ended: a position
# is drawn, published in CUTS, FILE is cut there and its bytes from there
# are written back. CUTS (made here) is what a reader checks zeros against:
# a little-endian u64 count of the cuts published, then one u64 position
# per cut (at most MAX_CUTS; later cuts are made but not published, and
# stop growing the count). A position is written before the count that
# publishes it, and published before its cut begins.
import mmap
import os
import random
import struct
import sys

MAX_CUTS = 1 << 20


def main():
    path, cuts_path, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(path, "rb") as f:
        data = f.read()
    size = len(data)
    with open(cuts_path, "wb") as f:
        f.truncate(8 * (MAX_CUTS + 1))
    cf = open(cuts_path, "r+b")
    cuts = mmap.mmap(cf.fileno(), 8 * (MAX_CUTS + 1))
    rnd = random.Random(seed)
    fd = os.open(path, os.O_WRONLY)
    n = 0
    while True:
        at = rnd.randrange(size) | 1
        if n < MAX_CUTS:
            cuts[8 * (n + 1):8 * (n + 2)] = struct.pack("<Q", at)
            n += 1
            cuts[0:8] = struct.pack("<Q", n)
        os.ftruncate(fd, at)
        os.pwrite(fd, data[at:], at)


if __name__ == "__main__":
    main()

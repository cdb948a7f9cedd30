# Another writer of a file under test: changes it in rounds, as one kind of
# program does, until the process is ended.
#
#   yxd_cutter.py FILE ROUNDS MODE SEED
# MODE:
#   hold    keeps FILE open, cuts it at an odd place and writes its bytes
#           from there back (an editor saving in place);
#   reopen  opens FILE, cuts it, writes its bytes back and closes it: every
#           other round cuts it to nothing as it opens (a shell's ">"), the
#           others cut it at an odd place once it is open;
#   rotate  copies FILE aside (FILE.1) and cuts it to nothing, and a logger
#           holding it open for appending writes its bytes back (a log
#           rotated by copy and truncate).
# Bytes go back in pieces of odd sizes (hold: in one write). FILE's bytes
# are read once, at the start, and only they are ever written, each at its
# own offset: a reader finds in FILE, at any moment, its first bytes or
# nothing. ROUNDS (made here): a little-endian u64, the rounds begun.
import mmap
import os
import random
import shutil
import struct
import sys


def main():
    path, rounds_path, mode, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(path, "rb") as f:
        data = f.read()
    size = len(data)
    with open(rounds_path + ".new", "wb") as f:
        f.write(bytes(8))
    os.rename(rounds_path + ".new", rounds_path)
    with open(rounds_path, "r+b") as f:
        rounds = mmap.mmap(f.fileno(), 8)
    rnd = random.Random(seed)

    def write_back(fd, at):
        # Pieces of odd sizes from at to the end, at the descriptor's place.
        while at < size:
            n = min(rnd.randrange(1, 256 << 10) | 1, size - at)
            at += os.write(fd, data[at:at + n])

    held = os.open(path, os.O_WRONLY | (os.O_APPEND if mode == "rotate" else 0))
    n = 0
    while True:
        n += 1
        rounds[0:8] = struct.pack("<Q", n)
        if mode == "hold":
            at = rnd.randrange(size) | 1
            os.ftruncate(held, at)
            os.pwrite(held, data[at:], at)
        elif mode == "reopen":
            fd = os.open(path, os.O_WRONLY | (os.O_TRUNC if n % 2 else 0))
            at = 0 if n % 2 else rnd.randrange(size) | 1
            if at:
                os.ftruncate(fd, at)
                os.lseek(fd, at, os.SEEK_SET)
            write_back(fd, at)
            os.close(fd)
        elif mode == "rotate":
            shutil.copyfile(path, path + ".1")
            os.truncate(path, 0)
            write_back(held, 0)
        else:
            sys.exit("no mode " + mode)


if __name__ == "__main__":
    main()

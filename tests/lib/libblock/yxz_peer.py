#!/usr/bin/python3
"""Reads and writes compressed block images with python3's struct and lz4.

  check <image> <source> <block_len> <step> <state>
      Parses the header, walks every record (zlen, data, zero pad, zlen),
      unpacks each block with lz4.block and compares it with the source.
      state "side": the side file "<image>_off" starts with the header's GUID
      and entry k is the file offset of the block at k * step; the header's
      off_cache is 0. state "tail": no side file, the header's off_cache
      points at the tail record, whose two words carry the high bit and whose
      entries are those offsets. Prints "ok" or raises.
  make1 <source> <image> <block_len> <step>
      Writes a big-endian ("YXZ1") image of the source with a tail record.
"""
import os
import struct
import sys

import lz4.block

HDR = "4sHHIII4xQI4xQ16s"


def check(image, source, block_len, step, state):
    src = open(source, "rb").read()
    data = open(image, "rb").read()
    (magic, major, minor, pack, blen, sector, file_len, off_blksize, off_cache,
     guid) = struct.unpack_from("<" + HDR, data, 0)
    assert (magic, major, minor, pack, blen, sector) == (b"YXZ0", 1, 0, 1, block_len, 512), \
        (magic, major, minor, pack, blen, sector)
    assert file_len == len(src), (file_len, len(src))
    assert off_blksize == step, off_blksize
    pos, uoff, entries = 64, 0, []
    end = off_cache if off_cache else len(data)
    while uoff < file_len:
        if uoff and uoff % step == 0:
            entries.append(pos)
        (zlen,) = struct.unpack_from("<I", data, pos)
        assert 0 < zlen <= 2 * block_len, (pos, zlen)
        padded = (zlen + 3) & ~3
        body = data[pos + 4:pos + 4 + zlen]
        assert data[pos + 4 + zlen:pos + 4 + padded] == b"\0" * (padded - zlen)
        (zlen2,) = struct.unpack_from("<I", data, pos + 4 + padded)
        assert zlen2 == zlen, (pos, zlen, zlen2)
        want = min(block_len, file_len - uoff)
        block = lz4.block.decompress(body, uncompressed_size=want)
        assert block == src[uoff:uoff + want], ("block differs", uoff)
        pos += 8 + padded
        uoff += want
    assert pos == end, (pos, end)
    side = image + "_off"
    if state == "side":
        assert off_cache == 0, off_cache
        s = open(side, "rb").read()
        assert s[:16] == guid, "side file GUID"
        got = list(struct.unpack_from("<%dQ" % ((len(s) - 16) // 8), s, 16))
        assert got == entries, (got, entries)
    else:
        assert not os.path.exists(side), "side file left"
        assert off_cache == end, (off_cache, end)
        (t1,) = struct.unpack_from("<I", data, off_cache)
        (t2,) = struct.unpack_from("<I", data, len(data) - 4)
        assert t1 == t2 and t1 & 0x80000000, (t1, t2)
        n = (t1 & 0x7FFFFFFF) // 8
        assert off_cache + 8 + 8 * n == len(data)
        got = list(struct.unpack_from("<%dQ" % n, data, off_cache + 4))
        assert got == entries, (got, entries)
    print("ok")


def make1(source, image, block_len, step):
    src = open(source, "rb").read()
    guid = os.urandom(16)
    out, entries, pos = [], [], 64
    for uoff in range(0, len(src), block_len):
        if uoff and uoff % step == 0:
            entries.append(pos)
        z = lz4.block.compress(src[uoff:uoff + block_len], store_size=False)
        pad = b"\0" * (((len(z) + 3) & ~3) - len(z))
        out.append(struct.pack(">I", len(z)) + z + pad + struct.pack(">I", len(z)))
        pos += 8 + len(z) + len(pad)
    tail = b""
    off_cache = 0
    if entries:
        off_cache = pos
        t = struct.pack(">I", 0x80000000 | 8 * len(entries))
        tail = t + struct.pack(">%dQ" % len(entries), *entries) + t
    hdr = struct.pack(">" + HDR, b"YXZ1", 1, 0, 1, block_len, 512, len(src), step, off_cache, guid)
    with open(image, "wb") as f:
        f.write(hdr + b"".join(out) + tail)
    print("ok")


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "check":
        check(a[2], a[3], int(a[4]), int(a[5]), a[6])
    elif a[1] == "make1":
        make1(a[2], a[3], int(a[4]), int(a[5]))

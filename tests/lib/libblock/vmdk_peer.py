#!/usr/bin/python3
"""Reads stream-optimised VMDK images with struct and zlib alone.

vmdk_peer.py head IMAGE          the header fields as JSON
vmdk_peer.py check IMAGE SOURCE  the header, descriptor, directory, tables
                                 and grain records against the source bytes;
                                 prints "ok" or what differs
"""
import json
import re
import struct
import sys
import zlib

SECTOR = 512
GRAIN = 128 * SECTOR

DESC = ("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
        "createType=\"streamOptimized\"\n\n# Extent description\nRW %d SPARSE \"%s\"\n\n"
        "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\n"
        "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%d\"\nddb.geometry.heads = \"255\"\n"
        "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
        "ddb.toolsVersion = \"%s\"")


def head(img):
    h = img[:SECTOR]
    f = {}
    f["magic"] = h[0:4].decode("latin-1")
    (f["version"], f["flags"], f["capacity"], f["grain"], f["desc_off"], f["desc_size"], f["gt_entries"],
     f["rgd_off"], f["gd_off"], f["overhead"]) = struct.unpack_from("<IIQQQQIQQQ", h, 4)
    f["unclean"] = h[72]
    f["newlines"] = h[73:77].decode("latin-1")
    (f["compress"], f["written"], f["next_free"]) = struct.unpack_from("<HQI", h, 77)
    f["level"] = h[91]
    return f


def check(img, src):
    f = head(img)
    cap = (len(src) + SECTOR - 1) // SECTOR
    grains = (cap + 127) // 128
    tables = (grains + 511) // 512
    gd_sectors = (tables * 4 + SECTOR - 1) // SECTOR
    want = {"magic": "KDMV", "version": 3, "flags": 0x30001, "capacity": cap, "grain": 128, "desc_off": 1,
            "desc_size": 20, "gt_entries": 512, "rgd_off": 0, "gd_off": 21,
            "overhead": 21 + gd_sectors + 4 * tables, "unclean": 0, "newlines": "\n \r\n", "compress": 1}
    for k, v in want.items():
        if f[k] != v:
            return "header %s=%r, want %r" % (k, f[k], v)
    # the descriptor, with the random fields masked
    d = img[SECTOR:21 * SECTOR].rstrip(b"\0").decode()
    m = re.search(r"CID=([0-9a-f]{8})\n", d)
    m2 = re.search(r"longContentID = \"([0-9a-f]{32})\"", d)
    if not m or not m2:
        return "descriptor without CID: %r" % d
    cid = int(m.group(1), 16)
    lc = [int(m2.group(1)[i:i + 8], 16) for i in range(0, 32, 8)]
    if lc[3] != cid or cid >= 0xFFFFFFFE:
        return "content ids %r %08x" % (lc, cid)
    name = re.search(r"SPARSE \"([^\"]*)\"", d).group(1)
    cyl = 65535 if cap > 1052819775 else (cap + 16064) // 16065
    if d != DESC % (cid, cap, name, lc[0], lc[1], lc[2], cid, cyl, "2147483647"):
        return "descriptor differs: %r" % d
    # directory, tables and every record
    gd = struct.unpack_from("<%dI" % tables, img, 21 * SECTOR)
    ends = []
    for t in range(tables):
        if gd[t] != 21 + gd_sectors + 4 * t:
            return "directory entry %d = %d" % (t, gd[t])
    for g in range(grains):
        t, i = divmod(g, 512)
        (sec,) = struct.unpack_from("<I", img, gd[t] * SECTOR + 4 * i)
        piece = src[g * GRAIN:(g + 1) * GRAIN]
        if sec == 0:
            if piece.count(0) != len(piece):
                return "grain %d absent but not zero" % g
            continue
        lba, zlen = struct.unpack_from("<QI", img, sec * SECTOR)
        if lba != g * 128:
            return "grain %d marker lba %d" % (g, lba)
        data = zlib.decompress(img[sec * SECTOR + 12:sec * SECTOR + 12 + zlen])
        want_len = min(GRAIN, cap * SECTOR - g * GRAIN)
        if data != piece + bytes(want_len - len(piece)):
            return "grain %d bytes differ" % g
        end = sec * SECTOR + 12 + zlen
        pad = img[end:(end + SECTOR - 1) // SECTOR * SECTOR]
        if pad.count(0) != len(pad):
            return "grain %d padding not zero" % g
        ends.append((end + SECTOR - 1) // SECTOR)
    # the end-of-stream sector closes the records
    last = max(ends) if ends else f["overhead"]
    if len(img) != (last + 1) * SECTOR or img[last * SECTOR:].count(0) != SECTOR:
        return "no end-of-stream sector after sector %d (file of %d bytes)" % (last, len(img))
    return "ok"


def main():
    img = open(sys.argv[2], "rb").read()
    if sys.argv[1] == "head":
        print(json.dumps(head(img)))
    else:
        print(check(img, open(sys.argv[3], "rb").read()))


main()

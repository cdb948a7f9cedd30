#!/usr/bin/env python3
"""Writes md members for the tests: a member's data with a version 0.90,
1.0, 1.1 or 1.2 superblock around it, packed with struct from the field
table of the md superblocks (all integers little-endian).

usage: md_sb.py FILE   (FILE holds the JSON text)
       md_sb.py check MEMBER...   prints per member "ok" when its 1.2
       superblock's checksum is right and bytes 224-255 are zero
JSON: {"version": "1.2", "level": 5, "layout": 2, "chunk": 8 (sectors),
       "size": sectors per member, "raid_disks": n, "uuid": 32 hex digits,
       "members": [{"src": data file or "", "out": member file, "role": k,
                    optional: "dev", "events", "features", "bad_csum",
                    "sb_offset" (stored field), "data_size", "recovery",
                    "resync", "max_dev", "uuid", "raid_disks", "layout",
                    "tail": extra sectors, "decoy": a spoilt 1.2 copy
                    {"bad_csum": true} or {"role": 65534} written at 4096}]}
A member with an empty "src" gets zeros as data; members are sparse. Prints
one line per member: the byte offset of its superblock.
"""
import json
import struct
import sys


def fold(words_sum):
    return ((words_sum & 0xffffffff) + (words_sum >> 32)) & 0xffffffff


def csum1(sb):
    max_dev = struct.unpack_from('<I', sb, 220)[0]
    n = min(256 + 2 * max_dev, 4096)
    s = 0
    for i in range(0, n - n % 4, 4):
        if i != 216:
            s += struct.unpack_from('<I', sb, i)[0]
    if n % 4 >= 2:
        s += struct.unpack_from('<H', sb, n - n % 4)[0]
    return fold(s)


def csum0(sb):
    s = 0
    for i in range(0, 4096, 4):
        if i != 152:
            s += struct.unpack_from('<I', sb, i)[0]
    return fold(s)


def sb1(cfg, m, at):
    sb = bytearray(4096)
    uuid = bytes.fromhex(m.get('uuid', cfg['uuid']))
    n = m.get('raid_disks', cfg['raid_disks'])
    max_dev = m.get('max_dev', 128)
    struct.pack_into('<IIII', sb, 0, 0xa92b4efc, 1, m.get('features', 0), 0)
    sb[16:32] = uuid
    sb[32:32 + len(b'test:0')] = b'test:0'
    struct.pack_into('<QiIQII', sb, 64, 1700000000, cfg['level'], m.get('layout', cfg['layout']),
                     cfg['size'], cfg['chunk'], n)
    off = cfg['data_offset']
    struct.pack_into('<QQQQ', sb, 128, off, m.get('data_size', m.get('len', cfg['size'])),
                     m.get('sb_offset', at // 512), m.get('recovery', 0))
    struct.pack_into('<II', sb, 160, m.get('dev', m['role']), 0)
    sb[168:184] = bytes((m['role'] + i) & 255 for i in range(16))
    struct.pack_into('<QQQ', sb, 192, 1700000000, m.get('events', 10), m.get('resync', 2**64 - 1))
    struct.pack_into('<I', sb, 220, max_dev)
    for k in range(min(max_dev, 1920)):
        struct.pack_into('<H', sb, 256 + 2 * k, 0xffff)
    dev = m.get('dev', m['role'])
    if dev < min(max_dev, 1920):
        struct.pack_into('<H', sb, 256 + 2 * dev, m['role'])
    c = csum1(sb)
    struct.pack_into('<I', sb, 216, c ^ 1 if m.get('bad_csum') else c)
    return sb


def sb0(cfg, m):
    sb = bytearray(4096)
    uuid = bytes.fromhex(m.get('uuid', cfg['uuid']))
    n = cfg['raid_disks']
    events = m.get('events', 10)
    # constant part: magic, 0.90.0, valid words, uuid0, ctime, level, size
    # (KiB), nr_disks, raid_disks, md_minor, not_persistent, uuid1-3
    struct.pack_into('<IIIII', sb, 0, 0xa92b4efc, 0, 90, 0, 0)
    sb[20:24] = uuid[0:4]
    struct.pack_into('<IiIIIII', sb, 24, 1700000000, cfg['level'], cfg['size'] // 2, n, n, 0, 0)
    sb[52:64] = uuid[4:16]
    # state: utime, state (clean), active, working, failed, spare, csum, events
    struct.pack_into('<IIIIIIIII', sb, 128, 1700000000, 1, n, n, 0, 0, 0,
                     events & 0xffffffff, events >> 32)
    struct.pack_into('<II', sb, 256, cfg['layout'], cfg['chunk'] * 512)
    for k in range(n):
        struct.pack_into('<IIIII', sb, 512 + 128 * k, k, 0, 0, k, 6)
    role = m['role']
    struct.pack_into('<IIIII', sb, 3968, m.get('dev', role), 0, 0, role, 6)
    c = csum0(sb)
    struct.pack_into('<I', sb, 152, c ^ 1 if m.get('bad_csum') else c)
    return sb


def main():
    cfg = json.load(open(sys.argv[1]))
    v = cfg['version']
    for m in cfg['members']:
        size = m.get('len', cfg['size']) * 512
        data = open(m['src'], 'rb').read()[:size] if m.get('src') else b''
        tail = m.get('tail', 0) * 512
        if v in ('1.2', '1.1'):
            cfg['data_offset'] = 2048
            at = 4096 if v == '1.2' else 0
            start, total = 2048 * 512, 2048 * 512 + size + tail
            sb = sb1(cfg, m, at)
        elif v == '1.0':
            cfg['data_offset'] = 0
            start, total = 0, size + 8192 + 4096 + tail
            at = (total - 8192) & ~4095
            sb = sb1(cfg, m, at)
        else:
            start, total = 0, ((size + 65535) & ~65535) + 65536 + tail
            at = (total & ~65535) - 65536
            sb = sb0(cfg, m)
        with open(m['out'], 'wb') as f:
            f.truncate(total)
            f.seek(start)
            f.write(data)
            if 'decoy' in m:
                d = dict(m, **m['decoy'])
                f.seek(4096)
                f.write(sb1(dict(cfg, data_offset=2048), d, 4096))
            f.seek(at)
            f.write(sb)
        print(at)


def check(paths):
    for p in paths:
        with open(p, 'rb') as f:
            f.seek(4096)
            sb = f.read(4096)
        ok = struct.unpack_from('<I', sb, 216)[0] == csum1(sb) and sb[224:256] == bytes(32)
        print('ok' if ok else 'bad')


if __name__ == '__main__':
    if sys.argv[1] == 'check':
        check(sys.argv[2:])
    else:
        main()

#!/usr/bin/env python3
"""Independent RAID layout generator for the tests.

Stripes a source file into member files the way Linux md places data:
jbod (concatenation), RAID 0, 1, 4, 5 (layouts 0-3), 6 (layouts 0-3 and
16-19) and 10 (near-2, layout 0x102; layout 0 is the same with one-sector
chunks). RAID 6 Q weights each data block by 2^slot in GF(2^8) (0x11D), the
slots counted from the role after Q (role 0 when Q is the last role),
skipping P and Q.

usage: raid_gen.py LEVEL LAYOUT CHUNK_SECTORS MEMBER_SECTORS SOURCE OUT_PREFIX N
       (MEMBER_SECTORS is a comma list, one size per member)
Writes OUT_PREFIX0 .. OUT_PREFIX<N-1>. With the single argument "serve" it
reads such argument lines from stdin and answers each with "ok" or "err".
"""
import sys

SECTOR = 512

EXP = [0] * 512
LOG = [0] * 256
x = 1
for i in range(255):
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if x & 0x100:
        x ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]


def mul_table(g):
    return bytes(0 if v == 0 else EXP[LOG[v] + LOG[g]] for v in range(256))


def xor(a, b):
    return (int.from_bytes(a, 'little') ^ int.from_bytes(b, 'little')).to_bytes(len(a), 'little')


def raid5_roles(layout, n, t, d):
    """P and the data roles (by data index) of stripe t."""
    r = t % n
    if layout in (0, 2):
        p = n - 1 - r
    elif layout in (1, 3):
        p = r
    else:
        raise ValueError('bad raid5 layout %d' % layout)
    if layout in (0, 1):
        roles = [m + 1 if m >= p else m for m in range(d)]
    else:
        roles = [(p + 1 + m) % n for m in range(d)]
    return p, roles


def raid6_roles(layout, n, t, d):
    r = t % n
    r1 = t % (n - 1)
    if layout in (0, 1):
        p = n - 1 - r if layout == 0 else r
        q = 0 if p == n - 1 else p + 1
        roles = [m + 1 if p == n - 1 else (m if m < p else m + 2) for m in range(d)]
    elif layout in (2, 3):
        p = n - 1 - r if layout == 2 else r
        q = (p + 1) % n
        roles = [(p + 2 + m) % n for m in range(d)]
    elif layout in (16, 17):
        p = n - 2 - r1 if layout == 16 else r1
        q = n - 1
        roles = [m + 1 if m >= p else m for m in range(d)]
    elif layout in (18, 19):
        p = n - 2 - r1 if layout == 18 else r1
        q = n - 1
        roles = [(m + 1 + p) % (n - 1) for m in range(d)]
    else:
        raise ValueError('bad raid6 layout %d' % layout)
    return p, q, roles


def q_slots(n, p, q):
    start = 0 if q == n - 1 else q + 1
    slots = {}
    k = 0
    for i in range(n):
        role = (start + i) % n
        if role in (p, q):
            continue
        slots[role] = k
        k += 1
    return slots


def generate(argv):
    level, layout, chunk = int(argv[0]), int(argv[1], 0), int(argv[2])
    sizes = [int(v) for v in argv[3].split(',')]
    src = open(argv[4], 'rb').read()
    prefix, n = argv[5], int(argv[6])
    msize = sizes[0] * SECTOR
    out = [bytearray(msize) for _ in range(n)]
    cb = chunk * SECTOR
    if level == 100:
        out = []
        pos = 0
        for s in sizes:
            out.append(bytearray(src[pos:pos + s * SECTOR].ljust(s * SECTOR, b'\0')))
            pos += s * SECTOR
    elif level == 1:
        for i in range(n):
            out[i][:] = src[:msize]
    elif level == 0:
        for k in range(len(src) // cb):
            role, row = k % n, k // n
            out[role][row * cb:(row + 1) * cb] = src[k * cb:(k + 1) * cb]
    elif level == 10:
        if layout == 0:
            cb = SECTOR
        pairs = n // 2
        for k in range(len(src) // cb):
            p, row = k % pairs, k // pairs
            for role in (2 * p, 2 * p + 1):
                out[role][row * cb:(row + 1) * cb] = src[k * cb:(k + 1) * cb]
    elif level in (4, 5, 6):
        d = n - 2 if level == 6 else n - 1
        for t in range(msize // cb):
            q = None
            if level == 4:
                p, roles = n - 1, list(range(d))
            elif level == 5:
                p, roles = raid5_roles(layout, n, t, d)
            else:
                p, q, roles = raid6_roles(layout, n, t, d)
            pv = bytes(cb)
            qv = bytes(cb)
            slots = q_slots(n, p, q) if q is not None else {}
            for m in range(d):
                data = src[(t * d + m) * cb:(t * d + m + 1) * cb]
                out[roles[m]][t * cb:(t + 1) * cb] = data
                pv = xor(pv, data)
                if q is not None:
                    qv = xor(qv, data.translate(mul_table(EXP[slots[roles[m]]])))
            out[p][t * cb:(t + 1) * cb] = pv
            if q is not None:
                out[q][t * cb:(t + 1) * cb] = qv
    else:
        raise ValueError('bad level %d' % level)
    for i, data in enumerate(out):
        with open('%s%d' % (prefix, i), 'wb') as f:
            f.write(data)


def main():
    if sys.argv[1:] == ['serve']:
        for line in sys.stdin:
            try:
                generate(line.split())
                print('ok', flush=True)
            except Exception as e:  # answered, so the caller never hangs
                print('err %s' % e, flush=True)
    else:
        generate(sys.argv[1:])


main()

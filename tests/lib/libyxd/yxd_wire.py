# The file-RPC wire in python3, written from the protocol's description with
# struct alone, as an independent peer of the C++ code in tests:
# named-attribute messages (build and parse, strict and lax), request frames
# and reply frames.
#
# Types: 0 unspec, 1 array, 2 table, 3 binary, 4 string, 5 int64, 6 int32,
# 7 int16, 8 int8. An attribute: big-endian id_len (bit 31 extended, bits
# 24-30 type, bits 0-23 length with the 4-byte header), payload, zero padding
# to 4. A name header: 16-bit length n, the name, NUL, zeros to (n+6)&~3.
#
# Command line (used by the C++ tests):
#   yxd_wire.py roundtrip DESC CMSG OUT
#       DESC: one field per line "type namehex valuehex"; CMSG: the C++ side's
#       message (root included). Writes to OUT the python-built message of
#       DESC, then checks that the strict and the lax parse of CMSG give every
#       field back; prints "ok" or the first difference.
import struct
import sys

UNSPEC, ARRAY, TABLE, BINARY, STRING, INT64, INT32, INT16, INT8 = range(9)
EXTENDED = 0x80000000
MAX_LEN = 0xFFFFFF


def pad4(n):
    return (n + 3) & ~3


def hdrlen(n):
    return (n + 6) & ~3


def attr(type_, payload, extended=False, raw_len=None):
    """An attribute of the given payload; raw_len overrides the length."""
    n = 4 + len(payload) if raw_len is None else raw_len
    word = (EXTENDED if extended else 0) | (type_ << 24) | (n & MAX_LEN)
    out = struct.pack(">I", word) + payload
    return out + b"\0" * (pad4(len(out)) - len(out))


def name_header(name):
    if isinstance(name, str):
        name = name.encode()
    h = struct.pack(">H", len(name)) + name + b"\0"
    return h + b"\0" * (hdrlen(len(name)) - len(h))


def field(type_, name, value):
    return attr(type_, name_header(name) + value, extended=True)


def u32(name, v):
    return field(INT32, name, struct.pack(">I", v & 0xFFFFFFFF))


def u64(name, v):
    v &= 0xFFFFFFFFFFFFFFFF
    return field(INT64, name, struct.pack(">II", v >> 32, v & 0xFFFFFFFF))


def string(name, s):
    if isinstance(s, str):
        s = s.encode()
    return field(STRING, name, s + b"\0")


def binary(name, b):
    return field(BINARY, name, b)


def table(name, fields):
    return field(TABLE, name, b"".join(fields))


def array(name, items):
    return field(ARRAY, name, b"".join(items))


def message(fields):
    """A message: the unnamed table root and its fields."""
    return attr(TABLE, b"".join(fields))


# ---- parsing ----

class Attr:
    def __init__(self, buf, off):
        word = struct.unpack_from(">I", buf, off)[0]
        self.buf = buf
        self.off = off
        self.extended = bool(word & EXTENDED)
        self.type = (word >> 24) & 0x7F
        self.raw_len = word & MAX_LEN
        self.padded = pad4(self.raw_len)
        self.payload = buf[off + 4:off + max(self.raw_len, 4)]

    def header(self):
        """(name, value) when the name header fits with its NUL, else None."""
        if not self.extended:
            return (b"", self.payload)
        p = self.payload
        if len(p) < 2:
            return None
        n = struct.unpack_from(">H", p, 0)[0]
        h = hdrlen(n)
        if h > len(p) or p[2 + n] != 0:
            return None
        return (p[2:2 + n], p[h:])

    def name_len(self):
        if not self.extended or len(self.payload) < 2:
            return 0
        return struct.unpack_from(">H", self.payload, 0)[0]


def walk(data):
    """The attributes of a list; ends at a length below 4 or one that does
    not fit."""
    off = 0
    out = []
    while len(data) - off >= 4:
        a = Attr(data, off)
        if a.raw_len < 4 or a.padded > len(data) - off:
            break
        out.append(a)
        off += a.padded
    return out, len(data) - off


def value_ok(type_, v):
    if type_ == STRING:
        return len(v) >= 1 and v[-1] == 0
    return {INT64: 8, INT32: 4, INT16: 2, INT8: 1}.get(type_, len(v)) == len(v)


def valid(a, need_name):
    if a.raw_len < 4:
        return False
    h = a.header()
    if h is None:
        return False
    if need_name and (not a.extended or len(h[0]) == 0):
        return False
    if a.type > 8:
        return False
    if a.type in (ARRAY, TABLE):
        return True
    return value_ok(a.type, h[1])


def parse(policy, data, strict=True):
    """policy: [(name bytes, type)]. A list of Attr or None per entry, or None
    for a failed parse."""
    tb = [None] * len(policy)
    attrs, _ = walk(data)
    for a in attrs:
        for i, (name, type_) in enumerate(policy):
            if name is None:
                continue
            if type_ != UNSPEC and type_ != a.type:
                continue
            if a.name_len() != len(name):
                continue
            if not valid(a, True):
                return None
            if tb[i] is None and a.header()[0] == name:
                tb[i] = a
    if strict and any(t is None for (n, _), t in zip(policy, tb) if n is not None):
        return None
    return tb


def value(a):
    return a.header()[1]


def get_u32(a):
    return struct.unpack(">I", value(a))[0]


def get_u64(a):
    hi, lo = struct.unpack(">II", value(a))
    return (hi << 32) | lo


def get_string(a):
    return value(a)[:-1].decode("latin-1")


# ---- frames ----

def request(code, msg, version=1):
    """A request frame: the head's first word, then the message."""
    return b"YX" + bytes([version, code]) + msg


def recv_exact(sock, n):
    b = b""
    while len(b) < n:
        d = sock.recv(n - len(b))
        if not d:
            break
        b += d
    return b


def read_reply(sock):
    """(head bytes, message bytes) of one reply, or (partial, None)."""
    head = recv_exact(sock, 8)
    if len(head) < 8:
        return head, None
    n = struct.unpack(">I", head[4:8])[0] & MAX_LEN
    p = 4 if n < 4 else pad4(n)
    body = recv_exact(sock, p - 4)
    if len(body) < p - 4:
        return head, None
    return head, head[4:8] + body


def reply_fields(msg, names):
    """Lax parse of a reply's fields (errno, errno_str, ...) by name."""
    policy = [(n.encode(), UNSPEC) for n in names]
    tb = parse(policy, msg[4:], strict=False)
    return dict(zip(names, tb)) if tb is not None else None


def fields_hex(msg):
    """{name: value as hex} of a message's named fields, the unreadable ones
    left out: what the client tests' peers log of each request."""
    attrs, _ = walk(msg[4:])
    out = {}
    for a in attrs:
        try:
            name, val = a.header()
        except Exception:
            continue
        out[name.decode("latin-1")] = val.hex()
    return out


# ---- command line ----

def roundtrip(desc, cmsg, out):
    fields = []
    for line in open(desc):
        parts = line.split()
        if not parts:
            continue
        t = int(parts[0])
        name = bytes.fromhex(parts[1]) if len(parts) > 1 and parts[1] != "-" else b""
        val = bytes.fromhex(parts[2]) if len(parts) > 2 and parts[2] != "-" else b""
        fields.append((t, name, val))
    with open(out, "wb") as f:
        f.write(message([field(t, n, v) for t, n, v in fields]))
    data = open(cmsg, "rb").read()
    root = Attr(data, 0)
    payload = data[4:root.raw_len]
    named = [(n, t) for t, n, v in fields if n]
    for strict in (True, False):
        tb = parse(named, payload, strict)
        if tb is None:
            return "parse failed strict=%s" % strict
        want = [v for t, n, v in fields if n]
        for (n, t), a, v in zip(named, tb, want):
            if a is None or a.type != t or value(a) != v:
                return "field %s differs strict=%s" % (n.hex(), strict)
    # Unnamed fields come back by position.
    attrs, rem = walk(payload)
    if rem != 0 or len(attrs) != len(fields):
        return "walk gives %d of %d" % (len(attrs), len(fields))
    for a, (t, n, v) in zip(attrs, fields):
        if not valid(a, False) or a.header() != (n, v) or a.type != t:
            return "field at %d differs" % a.off
    return "ok"


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "roundtrip":
        print(roundtrip(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        sys.exit("usage: yxd_wire.py roundtrip DESC CMSG OUT")

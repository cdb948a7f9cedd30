# The file-RPC wire in python3, written from the protocol's description with
# struct alone, as an independent peer of the C++ code in tests:
# named-attribute messages (build and parse, strict and lax), request frames
# and reply frames, and the request codes and sub-commands by name.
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
#   yxd_wire.py names HEADER
#       Compares the request codes, sub-commands and reply values below with
#       those of the C++ protocol header; prints "ok" or every difference.
import re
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


# ---- request codes, sub-commands and reply values ----
# The names and numbers of src/lib/libyxd/proto/yxd_proto.h, spelled again
# here for the python peers; check_names compares the two.

# Request codes: byte 3 of a request's head.
YXD_REQ_INIT = 1
YXD_REQ_EXIT = 2
YXD_REQ_LSBLK = 3
YXD_REQ_INFO = 4
YXD_REQ_STATFS = 5
YXD_REQ_STAT = 6
YXD_REQ_STAT2 = 7
YXD_REQ_IOCTL2 = 8
YXD_REQ_LSETXATTR = 9
YXD_REQ_OPEN = 10
YXD_REQ_CLOSE = 11
YXD_REQ_READ = 12
YXD_REQ_WRITE = 13
YXD_REQ_FSYNC = 14
YXD_REQ_SEEK = 15
YXD_REQ_FTRUNCATE = 16
YXD_REQ_FINFO = 19
YXD_REQ_IOCTL = 20
YXD_REQ_FSTAT = 21
YXD_REQ_FUTIME = 22
YXD_REQ_FLOCK = 23
YXD_REQ_WOPEN = 24
YXD_REQ_OPEN2 = 25
YXD_REQ_FSTAT2 = 26
YXD_REQ_FUTIME2 = 27
YXD_REQ_LSTAT2 = 28
YXD_REQ_PREAD = 29
YXD_REQ_PWRITE = 30
YXD_REQ_OPENDIR = 41
YXD_REQ_READDIR = 42
YXD_REQ_CLOSEDIR = 43
YXD_REQ_READDIR2 = 44
YXD_REQ_OPENDIR2 = 45
YXD_REQ_PWRITX = 50
YXD_REQ_INIT2 = 90
YXD_REQ_INIT3 = 91

# Reply values.
YXD_ERRNO_UNKNOWN_REQUEST = 1
YXD_UNSUPPORTED_TEXT = "unsupported commands, please upgrade yxd to the latest version"
YXD_LOGIN_REFUSED = 1
YXD_LOGIN_LOCKED_OUT = 2

# The ioctl sub-commands ("cmd" of YXD_REQ_IOCTL).
YXD_IOCTL_PACK = 10001
YXD_IOCTL_PING = 10002
YXD_IOCTL_GCONF = 10003
YXD_IOCTL_GETCWD = 10010
YXD_IOCTL_CHDIR = 10011
YXD_IOCTL_TOUCH = 10012
YXD_IOCTL_MKDIR = 10013
YXD_IOCTL_RMDIR = 10014
YXD_IOCTL_REMOVE = 10015
YXD_IOCTL_RENAME = 10016
YXD_IOCTL_SET_ATTRIB = 10018
YXD_IOCTL_ACCESS = 10019
YXD_IOCTL_MKDIR2 = 10020
YXD_IOCTL_MKNOD = 10021
YXD_IOCTL_MKFIFO = 10022
YXD_IOCTL_LINK = 10023
YXD_IOCTL_SYMLINK = 10024
YXD_IOCTL_CHMOD = 10025
YXD_IOCTL_LCHMOD = 10026
YXD_IOCTL_CHOWN = 10027
YXD_IOCTL_LCHOWN = 10028
YXD_IOCTL_UTIME = 10029
YXD_IOCTL_LUTIME = 10030
YXD_IOCTL_TRUNCATE = 10035
YXD_IOCTL_RMDIR2 = 10036
YXD_IOCTL_REMOVE2 = 10037
YXD_IOCTL_SET_FILE_STAT = 10038
YXD_IOCTL_SET_FILE_FSTAT = 10039
YXD_IOCTL_CREATE_FILE_STAT = 10040
YXD_IOCTL_CREATE_FILE_STAT2 = 10041
YXD_IOCTL_MKDIRS = 10042
YXD_IOCTL_SET_FILE_LSTAT = 10043
YXD_IOCTL_SET_READ_TIMEOUT = 10100
YXD_IOCTL_SET_NAME = 10101
YXD_IOCTL_FCHMOD = 10102
YXD_IOCTL_FCHOWN = 10103
YXD_IOCTL_FCLOSE_DEL = 10104
YXD_IOCTL_SET_WRITE_TIMEOUT = 10105
YXD_IOCTL_UPDATE = 10200
YXD_IOCTL_SHELL = 10201
YXD_IOCTL_LINK_CTX_ITEM = 10202

# The ioctl2 sub-commands ("cmd" of YXD_REQ_IOCTL2).
YXD_IOCTL2_CONF_GET = 10
YXD_IOCTL2_CONF_SET = 11
YXD_IOCTL2_VAR_GET = 12
YXD_IOCTL2_SET_FREE_ON_EXIT = 101
YXD_IOCTL2_GET_CTX_ID = 102
YXD_IOCTL2_GET_LAST_CMD_IDX = 103
YXD_IOCTL2_ATTACH_CTX = 104
YXD_IOCTL2_ATTACH_CTX_REPLY = 105
YXD_IOCTL2_CTX_RUN_STATUS = 106
YXD_IOCTL2_CTX_REQ_STOP = 107
YXD_IOCTL2_STATVFS = 10001
YXD_IOCTL2_READLINK = 10002
YXD_IOCTL2_LLSXATTR = 10003
YXD_IOCTL2_LGETXATTR = 10004
YXD_IOCTL2_LRMXATTR = 10005
YXD_IOCTL2_FILE_LDIRENT = 10006
YXD_IOCTL2_CDIR_MT = 10007
YXD_IOCTL2_REALPATH_MT = 10008
YXD_IOCTL2_UMASK = 10009
YXD_IOCTL2_GET_CRC32 = 10010
YXD_IOCTL2_SEEKDIR = 10050
YXD_IOCTL2_TELLDIR = 10051
YXD_IOCTL2_SMCTL = 10100
YXD_IOCTL2_RUN_SHELL_CMD = 10101
YXD_IOCTL2_QHASH_INIT = 10103
YXD_IOCTL2_QHASH_CAL = 10104
YXD_IOCTL2_QHASH_GET = 10105
YXD_IOCTL2_BCOUNT_INIT = 10106
YXD_IOCTL2_BCOUNT_CAL = 10107
YXD_IOCTL2_PWRITEX_EXEC = 10108
YXD_IOCTL2_PWRITEX_INIT = 10109
YXD_IOCTL2_GET_CAPS = 10110
YXD_IOCTL2_VSS_MOUNT = 10111
YXD_IOCTL2_10112 = 10112
YXD_IOCTL2_QHASH_GET2 = 10113
YXD_IOCTL2_CHAIN_READ = 10114
YXD_IOCTL2_CHAIN_WRITE = 10115
YXD_IOCTL2_RDIR_OPEN = 10120
YXD_IOCTL2_RDIR_CLOSE = 10121
YXD_IOCTL2_RDIR_ENUM_DIR = 10122
YXD_IOCTL2_RDIR_READ_DLIST = 10123
YXD_IOCTL2_MFILE_OPEN = 10130
YXD_IOCTL2_MFILE_CLOSE = 10131
YXD_IOCTL2_MFILE_GET_LIST_RET = 10132
YXD_IOCTL2_MFILE_READ_LIST = 10133
YXD_IOCTL2_MFILE_MKDIR_LIST = 10134
YXD_IOCTL2_MFILE_WRITE_LIST = 10135
YXD_IOCTL2_MFILE_DEL_LIST = 10136
YXD_IOCTL2_MFILE_DEL_DIR_FILES = 10138
YXD_IOCTL2_MFILE_INIT_SYNC = 10140
YXD_IOCTL2_MFILE_HARDLINK_LIST = 10141
YXD_IOCTL2_RSYNC_INIT = 10150
YXD_IOCTL2_RSYNC_EXIT = 10151
YXD_IOCTL2_RSYNC_SIG_OPEN = 10152
YXD_IOCTL2_RSYNC_SIG_CLOSE = 10153
YXD_IOCTL2_RSYNC_SIG_READ = 10154
YXD_IOCTL2_RSYNC_DELTA_OPEN = 10155
YXD_IOCTL2_RSYNC_DELTA_CLOSE = 10156
YXD_IOCTL2_RSYNC_DELTA_WRITE = 10157
YXD_IOCTL2_RSYNC_DELTA_READ = 10158
YXD_IOCTL2_RSYNC_PATCH_OPEN = 10159
YXD_IOCTL2_RSYNC_PATCH_CLOSE = 10160
YXD_IOCTL2_RSYNC_PATCH_WRITE = 10161


# ---- frames ----

def request(code, msg, version=1):
    """A request frame: the head's first word, then the message."""
    return b"YX" + bytes([version, code]) + msg


def recv_exact(sock, n):
    """n bytes, or fewer when the peer closed first."""
    b = bytearray(n)
    v = memoryview(b)
    got = 0
    while got < n:
        k = sock.recv_into(v[got:])
        if not k:
            break
        got += k
    return bytes(v[:got])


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


# ---- the names against the C++ header ----

def header_names(text):
    """{name: value} of the YXD_ constants a C++ header gives a number or a
    string literal (an enum row or a constexpr, the value possibly on the
    next line)."""
    out = {}
    for m in re.finditer(r'\b(YXD_[A-Z0-9_]+)\s*=\s*(?:(-?\d+)|"([^"]*)")', text):
        out[m.group(1)] = int(m.group(2)) if m.group(2) is not None else m.group(3)
    return out


def check_names(header):
    """"ok", or each name whose value differs between the header and this
    module, or that only one of them has."""
    theirs = header_names(open(header).read())
    ours = {k: v for k, v in globals().items() if k.startswith("YXD_")}
    bad = []
    for k in sorted(set(theirs) | set(ours)):
        if theirs.get(k) != ours.get(k):
            bad.append("%s: header %r, yxd_wire %r" % (k, theirs.get(k), ours.get(k)))
    return "\n".join(bad) if bad else "ok"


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
    elif len(sys.argv) == 3 and sys.argv[1] == "names":
        print(check_names(sys.argv[2]))
    else:
        sys.exit("usage: yxd_wire.py roundtrip DESC CMSG OUT | names HEADER")

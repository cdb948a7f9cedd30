# Attacks on a live yxd daemon that try to keep other clients out, and the
# well-behaved client that must still get in. Written from the protocol's
# description on top of yxd_wire.py.
#
#   yxd_fairshare.py SCENARIO JSON
# JSON: {"port": yxp port, "tls_port": yxps port, "console_port": the debug
#        console's port (0: none), "pid": the daemon's pid, "user", "passwd"
#        (a well-behaved account), "low_user", "low_passwd" (an account with
#        the fewest rights), "file": a file of at least 1 MiB, "cert": the
#        daemon's TLS certificate, ...scenario values}
# The attacker connects from 127.0.0.2 (the stallers from addresses of
# their own), the well-behaved client from 127.0.0.1 (in "stall" a second
# one from 127.0.0.3, and one logged in before the attack from 127.0.0.4).
# Prints "ok" (or the scenario's figures), or the first failure.
import asyncio
import json
import os
import random
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lib",
                                "libyxd"))
import yxd_wire as w  # noqa: E402

CFG = {}
ATTACKER, GOOD = "127.0.0.2", "127.0.0.1"
INIT, OPEN, CLOSE, IOCTL, IOCTL2, PREAD, INIT2 = (
    w.YXD_REQ_INIT, w.YXD_REQ_OPEN, w.YXD_REQ_CLOSE, w.YXD_REQ_IOCTL, w.YXD_REQ_IOCTL2,
    w.YXD_REQ_PREAD, w.YXD_REQ_INIT2)
PACK = w.YXD_IOCTL_PACK
RO = 0x1
# The service check: a well-behaved client is served within this.
SERVICE_S = 1.0
# Everything else waits this long at most: a bound for CI, not a figure.
GENEROUS_S = 30.0


class Fail(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Fail(msg)


def conn(src, timeout=GENEROUS_S):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect(("127.0.0.1", CFG["port"]))
    return s


def call(s, code, fields, names):
    s.sendall(w.request(code, w.message(fields)))
    head, msg = w.read_reply(s)
    if msg is None:
        return None
    check(head[:4] == b"YX\x02\xff", "reply head %r" % head[:4])
    tb = w.reply_fields(msg, names)
    out = {}
    for n in names:
        a = tb[n] if tb else None
        if a is None:
            out[n] = None
        elif a.type == w.INT32:
            v = w.get_u32(a)
            out[n] = v - (1 << 32) if v & 0x80000000 else v
        elif a.type == w.INT64:
            out[n] = w.get_u64(a)
        elif a.type == w.STRING:
            out[n] = w.get_string(a)
        else:
            out[n] = w.value(a)
    return out


def login(s, user, pwd):
    r = call(s, INIT, [w.string("user", user), w.string("passwd", pwd)], ["errno", "errno_str"])
    return r and r["errno"] == 0


def pack_none(s):
    r = call(s, IOCTL, [w.u64("fd", 0), w.u32("cmd", PACK), w.u32("len", 0),
                        w.binary("data", CFG.get("codec", "none").encode() + b"\0")], ["errno"])
    return r and r["errno"] == 0


def open_ro(s, path):
    r = call(s, OPEN, [w.string("path", path), w.u64("mode", RO)], ["errno", "errno_str", "fd"])
    check(r is not None, "open: connection closed")
    return r["errno"], r["errno_str"], r["fd"]


def close_fd(s, fd):
    r = call(s, CLOSE, [w.u64("fd", fd)], ["errno"])
    return r and r["errno"] == 0


def pread(s, fd, n, off):
    r = call(s, PREAD, [w.u64("fd", fd), w.u32("len", n), w.u64("offset", off)],
             ["errno", "errno_str", "len", "data"])
    check(r is not None, "pread: connection closed")
    check(r["errno"] == 0, "pread: %d %s" % (r["errno"], r["errno_str"]))
    return r["data"]


def ioctl2(s, cmd, data=b"", olen=64):
    if isinstance(data, str):
        data = data.encode()
    return call(s, IOCTL2, [w.u64("fd", 0), w.u32("cmd", cmd), w.binary("data", data + b"\0"),
                            w.u32("olen", olen)], ["errno", "errno_str", "data"])


def text_of(r):
    return r["data"].split(b"\0")[0].decode()


def closed_by_server(s, wait=GENEROUS_S):
    """True when the server closes s (without a reply) within wait."""
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except (socket.timeout, TimeoutError):
        return False


def read_to_close(s, wait):
    """What the server sent on s until it closed it (b"" after a reset), or
    None when it was still open after wait."""
    s.settimeout(wait)
    got = b""
    try:
        while True:
            d = s.recv(4096)
            if not d:
                return got
            got += d
    except (ConnectionResetError, BrokenPipeError):
        return b""
    except (socket.timeout, TimeoutError):
        return None


def dropped(s, wait):
    """True when the server closes s within wait, after a refusal that says
    why or nothing at all."""
    got = read_to_close(s, wait)
    if got is None:
        return False
    r = refusal_of(got) if got else None
    check(not got or (r and r[0] == -138 and r[1].startswith(TOO_MANY)),
          "dropped with %r" % got[:64])
    return True


_expect = None


def expected_head():
    global _expect
    if _expect is None:
        with open(CFG["file"], "rb") as f:
            _expect = f.read(65536)
    return _expect


def served(what, limit=SERVICE_S):
    """The well-behaved client logs in and reads a file within limit
    seconds."""
    want = expected_head()
    t0 = time.monotonic()
    s = conn(GOOD, timeout=limit * 5)
    try:
        check(login(s, CFG["user"], CFG["passwd"]), "%s: login refused" % what)
        check(pack_none(s), "%s: PACK" % what)
        e, t, fd = open_ro(s, CFG["file"])
        check(e == 0, "%s: open %d %s" % (what, e, t))
        check(pread(s, fd, 65536, 0) == want, "%s: data" % what)
        check(close_fd(s, fd), "%s: close" % what)
    except OSError as e:
        raise Fail("%s: %s" % (what, e))
    finally:
        s.close()
    took = time.monotonic() - t0
    check(took <= limit, "%s: served after %.2f s" % (what, took))


# ---- scenarios ----

def sc_good():
    served("alone")


def sc_silent():
    """Silent connections from one address, each reopened at once when the
    server drops it, for the given seconds; the good client gets in all
    along."""
    slots = CFG.get("slots", 40)
    seconds = CFG.get("seconds", 10)
    stop = threading.Event()
    stats = {"opened": 0, "dropped": 0}

    def slot():
        while not stop.is_set():
            try:
                s = conn(ATTACKER, timeout=0.5)
            except OSError:
                time.sleep(0.05)
                continue
            stats["opened"] += 1
            while not stop.is_set():
                try:
                    if s.recv(1) == b"":
                        break
                except (socket.timeout, TimeoutError):
                    continue
                except OSError:
                    break
            stats["dropped"] += 1
            s.close()
            time.sleep(0.02)

    threads = [threading.Thread(target=slot) for _ in range(slots)]
    for t in threads:
        t.start()
    try:
        end = time.monotonic() + seconds
        n = 0
        while time.monotonic() < end:
            time.sleep(0.5)
            served("during the attack, check %d" % n)
            n += 1
    finally:
        stop.set()
        for t in threads:
            t.join()
    check(stats["dropped"] > slots, "the attacker was not dropped: %r" % stats)
    served("after the attack")


def sc_crowd():
    """Silent connections from many addresses (127.0.0.1 and up: the good
    client's own among them; from 127.0.0.2 with "own_addr" false), each
    reopened at once when the server drops it, while the good client logs
    in again and again ("pause" seconds apart); at least the given share of
    its logins succeed. Prints the share and the slowest login as figures.
    At the waiting cap the address holding the most waiting connections
    gives up its oldest, so a client that shares its address with the
    largest crowd is pushed out with it: the rows under the cap keep the
    good client's address apart."""
    count = CFG.get("count", 200)
    addrs = CFG.get("addrs", 64)
    first = 1 if CFG.get("own_addr", True) else 2
    logins = CFG.get("logins", 40)
    want = CFG.get("share", 0.95)
    stop = threading.Event()
    stats = {"opened": 0, "dropped": 0}

    def slot(k):
        src = "127.0.0.%d" % (first + k % addrs)
        while not stop.is_set():
            try:
                s = conn(src, timeout=0.5)
            except OSError:
                time.sleep(0.01)
                continue
            stats["opened"] += 1
            while not stop.is_set():
                try:
                    if s.recv(1) == b"":
                        break
                except (socket.timeout, TimeoutError):
                    continue
                except OSError:
                    break
            stats["dropped"] += 1
            s.close()

    threads = [threading.Thread(target=slot, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    ok, slowest, failures = 0, 0.0, []
    try:
        # The crowd is in place before the first login.
        deadline = time.monotonic() + GENEROUS_S
        while stats["opened"] < count and time.monotonic() < deadline:
            time.sleep(0.05)
        for i in range(logins):
            time.sleep(CFG.get("pause", 0))
            t0 = time.monotonic()
            try:
                s = conn(GOOD)
                try:
                    good = login(s, CFG["user"], CFG["passwd"])
                finally:
                    s.close()
            except OSError as e:
                good = e
            took = time.monotonic() - t0
            if good is True:
                ok += 1
                slowest = max(slowest, took)
            elif len(failures) < 5:
                failures.append("%d: %s" % (i, good or "refused"))
    finally:
        stop.set()
        for t in threads:
            t.join()
    check(stats["dropped"] > 0, "the crowd was never pushed out: %r" % stats)
    check(ok >= want * logins, "%d of %d good logins (%s); crowd %r"
          % (ok, logins, "; ".join(failures), stats))
    served("after the attack")
    return "ok %d/%d slowest=%.3f" % (ok, logins, slowest)


TOO_MANY = "too many connected, please try later ["


def refusal_of(data):
    """(errno, errno_str) of a reply frame that data begins with, else None."""
    if len(data) < 8 or data[:4] != b"YX\x02\xff":
        return None
    n = struct.unpack(">I", data[4:8])[0] & w.MAX_LEN
    p = 4 if n < 4 else w.pad4(n)
    if len(data) < p + 4:
        return None
    tb = w.reply_fields(data[4:8 + p - 4], ["errno", "errno_str"])
    if not tb or tb["errno"] is None or tb["errno_str"] is None:
        return None
    v = w.get_u32(tb["errno"])
    return (v - (1 << 32) if v & 0x80000000 else v), w.get_string(tb["errno_str"])


_tls_ctx = None


def tls_client_ctx():
    """A TLS client context (one per process) that trusts the daemon's test
    certificate ("cert") and nothing else; any certificate without one."""
    global _tls_ctx
    if _tls_ctx is None:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        if CFG.get("cert"):
            ctx.load_verify_locations(CFG["cert"])
        else:
            ctx.verify_mode = ssl.CERT_NONE
        _tls_ctx = ctx
    return _tls_ctx


def tls_conn(src, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect(("127.0.0.1", CFG["tls_port"]))
    return tls_client_ctx().wrap_socket(s)


def login_frame():
    return w.request(INIT, w.message([w.string("user", CFG["user"]),
                                      w.string("passwd", CFG["passwd"])]))


def timed_login(tls, src, limit, wait=0.0, read=False):
    """Logs in over yxp or yxps from src, all of it within limit seconds
    (waiting up to wait seconds for a slower answer); with read, then reads
    the first 64 KiB of the file and leaves with an exit request:
    (seconds the login took, None) or (seconds, why it failed, naming the
    step: "connect", "handshake", "login" or "read")."""
    t0 = time.monotonic()
    wait = max(wait, limit)
    s = None
    step = "connect"
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(wait)
        s.bind((src, 0))
        s.connect(("127.0.0.1", CFG["tls_port" if tls else "port"]))
        if tls:
            step = "handshake"
            s = tls_client_ctx().wrap_socket(s)
        step = "login"
        s.settimeout(max(0.01, wait - (time.monotonic() - t0)))
        s.sendall(login_frame())
        head, msg = w.read_reply(s)
        took = time.monotonic() - t0
        if msg is None:
            return took, "login: closed without a reply"
        r = refusal_of(head + msg[4:])
        if r is None or r[0] != 0:
            return took, "login: refused %r" % (r,)
        if took > limit:
            return took, "login: in %.2f s" % took
        if read:
            step = "read"
            s.settimeout(GENEROUS_S)
            check(pack_none(s), "PACK refused")
            e, t, fd = open_ro(s, CFG["file"])
            check(e == 0, "open: %d %s" % (e, t))
            check(pread(s, fd, 65536, 0) == expected_head(), "other bytes than the file's")
            s.sendall(w.request(w.YXD_REQ_EXIT, w.message([])))
        return took, None
    except (OSError, Fail) as e:
        return time.monotonic() - t0, "%s: %s: %s" % (step, type(e).__name__, e)
    finally:
        if s:
            s.close()


def how_refused(why):
    """A short form of a failed login's why (timed_login): its step and what
    the client saw there."""
    step, _, what = why.partition(": ")
    if what.startswith("refused ("):
        m = re.search(r"\((-?\d+), '.*(\[\w+=\d+\])'\)", what)
        what = "%s %s" % m.groups() if m else what[:60]
    elif what.startswith(("in ", "closed")):
        what = "slow" if what.startswith("in ") else what
    else:
        kind, _, text = what.partition(": ")
        what = kind if "SSL" not in kind else "%s %s" % (kind, re.sub(r"\(_ssl.*", "", text)[:40])
    return "%s: %s" % (step, what.strip())


def console_login(src, limit):
    """Asks the debug console for its main page with the configured pair from
    src, the whole answer within limit seconds: (seconds, None) or (seconds,
    why it failed)."""
    import base64
    pair = base64.b64encode(("%s:%s" % (CFG["user"], CFG["passwd"])).encode())
    t0 = time.monotonic()
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", CFG["console_port"]), timeout=limit,
                                      source_address=(src, 0)) as s:
            s.sendall(b"GET / HTTP/1.0\r\nHost: localhost\r\nAuthorization: Basic " + pair +
                      b"\r\n\r\n")
            while True:
                s.settimeout(max(0.01, limit - (time.monotonic() - t0)))
                d = s.recv(65536)
                if not d:
                    break
                got += d
    except OSError as e:
        return time.monotonic() - t0, "%s: %s" % (type(e).__name__, e)
    took = time.monotonic() - t0
    status = got.split(b"\r\n", 1)[0]
    if not status.startswith(b"HTTP/1.") or status.split(b" ")[1:2] != [b"200"]:
        return took, "answered %r" % status[:40]
    return took, None if took <= limit else "in %.2f s" % took


def client_hello():
    """The first flight of a TLS client, as Python's ssl module writes it."""
    import ssl
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_client_ctx().wrap_bio(inc, out)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


async def read_frame(reader):
    """One reply frame (head and message) from reader; b"" at its end."""
    try:
        head = await reader.readexactly(8)
        n = struct.unpack(">I", head[4:8])[0] & w.MAX_LEN
        return head + await reader.readexactly((4 if n < 4 else w.pad4(n)) - 4)
    except asyncio.IncompleteReadError as e:
        return e.partial


def note_close(stats, got, must_tell):
    """What a staller's connection brought before its close: a refusal that
    says why, or (where one was due) anything else."""
    stats["closed"] += 1
    if not got:
        return
    r = refusal_of(got)
    if r and r[0] == -138 and r[1].startswith(TOO_MANY):
        stats["told"] += 1
    elif must_tell:
        stats["garbled"].append(got[:64])


# Kinds of staller: (port key, over TLS, what it does once connected).
#   frame, hello_part, hello_whole: part of a first request, part of a TLS
#       ClientHello or a whole one, then silence;
#   drip, drip_tls: a first request that never ends, or a ClientHello, one
#       byte every 100 ms, then silence;
#   silent: a connection that sends nothing;
#   tls_idle: a finished TLS handshake, then silence;
#   wrong_pw, wrong_pw_tls: a wrong-password login every 0.2 s;
#   cheap, cheap_tls: a whole cheap request (a challenge) every 1.5 s;
#   flood, flood_tls: connects and closes at once;
#   frame_close, hello_close, hello_cut_close, byte_close: part of a first
#       request, a whole ClientHello, half of one or its first byte, then a
#       close at once;
#   hello_answer: a whole ClientHello, then a close as soon as the server's
#       first answer (its handshake flight) came;
#   init2_idle: a finished TLS handshake and a challenge request (INIT2)
#       answered, then silence;
#   init2_repeat: a finished TLS handshake, then an INIT2 every 0.45 s, each
#       answered;
#   init2_drip: a finished TLS handshake, then an INIT2 1 byte every 0.3 s;
#   flights_drip: a whole ClientHello, the server's flight read, then the
#       client's next flight 1 byte every 0.4 s;
#   hello_slow: a ClientHello 1 byte every 0.45 s.
STALLERS = {
    "frame": ("port", False, "part"), "hello_part": ("tls_port", False, "part"),
    "hello_whole": ("tls_port", False, "part"), "tls_idle": ("tls_port", True, "idle"),
    "silent": ("port", False, "idle"),
    "drip": ("port", False, "drip"), "drip_tls": ("tls_port", False, "drip"),
    "wrong_pw": ("port", False, "wrong"), "wrong_pw_tls": ("tls_port", True, "wrong"),
    "cheap": ("port", False, "cheap"), "cheap_tls": ("tls_port", True, "cheap"),
    "flood": ("port", False, "flood"), "flood_tls": ("tls_port", False, "flood"),
    "frame_close": ("port", False, "close"), "hello_close": ("tls_port", False, "close"),
    "hello_cut_close": ("tls_port", False, "close"), "byte_close": ("tls_port", False, "close"),
    "hello_answer": ("tls_port", False, "answer"),
    "init2_idle": ("tls_port", True, "init2_idle"),
    "init2_repeat": ("tls_port", True, "init2_repeat"),
    "init2_drip": ("tls_port", True, "init2_drip"),
    "flights_drip": ("tls_port", False, "flights_drip"),
    "hello_slow": ("tls_port", False, "hello_slow"),
}
# The pace of the dripping and repeating kinds, in seconds.
PACE = {"init2_repeat": 0.45, "init2_drip": 0.3, "flights_drip": 0.4, "hello_slow": 0.45}


def first_bytes(kind, hello):
    """What a staller of the kind sends first (None: nothing of its own), with
    hello the ClientHello."""
    cut = w.request(INIT, w.message([w.string("user", "x")]))[:6]
    return {"frame": cut, "frame_close": cut,
            "hello_part": hello[:len(hello) // 2], "hello_cut_close": hello[:len(hello) // 2],
            "hello_whole": hello, "hello_close": hello, "hello_answer": hello,
            "byte_close": hello[:1], "drip_tls": hello, "hello_slow": hello,
            "init2_drip": w.request(INIT2, w.message([w.string("user", CFG["low_user"]),
                                                      w.u32("ver", 7)])),
            "drip": w.request(INIT, w.message([w.string("user", "x"),
                                               w.binary("pad", bytes(4096))]))}.get(kind)


# Stallers that must be told why where they are dropped (on yxp, or after a
# finished TLS handshake); the others may only see the close.
MUST_TELL = ("frame", "drip", "tls_idle", "wrong_pw", "wrong_pw_tls", "cheap", "cheap_tls",
             "init2_idle", "init2_repeat", "init2_drip")
# The second good client's address, which "own" stallers share.
OWN = "127.0.0.3"


def own_kinds(kinds):
    """The kinds a staller on a good client's address takes: not the
    wrong-password loops, whose failures lock the address out by design, nor
    the handshakes that close at the server's answer: an address's
    handshakes take their turn one after another, so a client sharing its
    address with a crowd of them waits behind the crowd, by design too."""
    return [k for k in kinds if not k.startswith("wrong_pw") and k != "hello_answer"]


def spread(i):
    """The i-th of many loopback addresses, from 127.2.0.1 on."""
    return "127.2.%d.%d" % (i // 250, 1 + i % 250)


def staller_place(k, kinds):
    """(address, kind) of staller k: the first "own" on OWN, the others
    spread over "addrs" addresses in all from 127.0.0.10 on (past 200 of
    them, from 127.2.0.1 on)."""
    own, addrs = CFG.get("own", 0), CFG["addrs"]
    if k < own:
        mine = own_kinds(kinds)
        return OWN, mine[k % len(mine)]
    others = max(addrs - 1 if own else addrs, 1)
    i = (k - own) % others
    return ("127.0.0.%d" % (10 + i) if others <= 200 else spread(i)), kinds[k % len(kinds)]


async def staller(k, kinds, stop, stats):
    """One staller (see STALLERS), connecting again at once whenever the
    server closes its connection."""
    src, kind = staller_place(k, kinds)
    port_key, tls, does = STALLERS[kind]
    port = CFG[port_key]
    part = first_bytes(kind, stats["hello"])
    wrong = w.request(INIT, w.message([w.string("user", CFG["user"]),
                                       w.string("passwd", "wrong")]))
    cheap = w.request(INIT2, w.message([w.string("user", CFG["low_user"]), w.u32("ver", 7)]))
    ssl_ctx = tls_client_ctx() if tls else None
    first = True
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, local_addr=(src, 0), ssl=ssl_ctx,
                server_hostname="" if tls else None)
            stats["connects"] += 1
            if first:
                stats["started"] += 1
                first = False
            if does == "flood":
                stats["closed"] += 1
                continue
            if does == "flights_drip":
                note_close(stats, await drip_flights(reader, writer, stop), False)
                continue
            if does in ("init2_idle", "init2_repeat"):
                writer.write(cheap)
                got = await read_frame(reader)
                r = refusal_of(got) if len(got) >= 8 else None
                if not got or len(got) < 8 or (r and r[0] == -138):
                    note_close(stats, got, kind in MUST_TELL)
                    continue
                got = b""
                while not stop.is_set():
                    if does == "init2_idle":
                        d = await reader.read(65536)
                    else:
                        try:
                            d = await asyncio.wait_for(reader.read(65536), PACE[kind])
                        except asyncio.TimeoutError:
                            writer.write(cheap)
                            got = await read_frame(reader)
                            r = refusal_of(got) if len(got) >= 8 else None
                            if not got or len(got) < 8 or (r and r[0] == -138):
                                break
                            got = b""
                            continue
                    if not d:
                        break
                    got += d
                note_close(stats, got, kind in MUST_TELL)
                continue
            if does in ("part", "close", "answer"):
                writer.write(part)
            if does == "close":
                stats["closed"] += 1
                continue
            if does == "answer":
                note_close(stats, await reader.read(65536), False)
                continue
            got = b""
            sent = 0
            while not stop.is_set():
                if does in ("wrong", "cheap"):
                    writer.write(wrong if does == "wrong" else cheap)
                    got = await read_frame(reader)
                    r = refusal_of(got) if len(got) >= 8 else None
                    if not got or len(got) < 8 or (r and r[0] == -138):
                        break
                    got = b""
                    await asyncio.sleep(0.2 if does == "wrong" else 1.5)
                    continue
                if does in ("drip", "init2_drip", "hello_slow") and sent < len(part):
                    try:
                        d = await asyncio.wait_for(reader.read(65536), PACE.get(kind, 0.1))
                    except asyncio.TimeoutError:
                        writer.write(part[sent:sent + 1])
                        sent += 1
                        continue
                else:
                    d = await reader.read(65536)
                if not d:
                    break
                got += d
            note_close(stats, got, kind in MUST_TELL)
        except (OSError, asyncio.IncompleteReadError, EOFError):
            stats["errors"] += 1
            if first:
                stats["started"] += 1
                first = False
            await asyncio.sleep(0.005)
        finally:
            if writer:
                writer.close()
                if does in ("flood", "close"):
                    try:
                        await writer.wait_closed()
                    except OSError:
                        pass


async def drip_flights(reader, writer, stop):
    """A TLS client's whole ClientHello, then, once the server's flight came,
    its next flight 1 byte every PACE["flights_drip"] seconds; what the
    server sent after its flight, until it closed the connection."""
    import ssl
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_client_ctx().wrap_bio(inc, out)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    writer.write(out.read())
    flight = b""
    while not flight:
        d = await reader.read(65536)
        if not d:
            return b""
        inc.write(d)
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLError:
            return b""
        flight = out.read()
    got = b""
    for i in range(len(flight)):
        if stop.is_set():
            break
        writer.write(flight[i:i + 1])
        try:
            d = await asyncio.wait_for(reader.read(65536), PACE["flights_drip"])
        except asyncio.TimeoutError:
            continue
        if not d:
            return got
        got += d
    while not stop.is_set():
        d = await reader.read(65536)
        if not d:
            break
        got += d
    return got


def sc_stallers():
    """Child process of sc_stall: runs the stallers until its input closes,
    then prints their figures as JSON."""
    count = CFG["count"]
    kinds = CFG["kinds"]
    stats = {"connects": 0, "closed": 0, "told": 0, "garbled": [], "errors": 0, "started": 0,
             "hello": client_hello()}

    async def run():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        procs, part = CFG.get("procs", 1), CFG.get("part", 0)
        mine = [k for k in range(count) if k % procs == part]
        tasks = [asyncio.create_task(staller(k, kinds, stop, stats)) for k in mine]
        done = loop.run_in_executor(None, sys.stdin.read)
        while stats["started"] < len(mine) and not done.done():
            await asyncio.sleep(0.02)
        print("ready", flush=True)
        await done
        stop.set()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(run())
    del stats["hello"]
    stats["garbled"] = [g.hex() for g in stats["garbled"][:3]]
    return json.dumps(stats)


# The client logged in before an attack, from an address of its own.
KEEPER = "127.0.0.4"
# How long the logged-in client waits for an answer before it counts a
# failure.
KEEPER_WAIT_S = 10.0


def keeper_session():
    """A session of the logged-in client (KEEPER), ready to read files."""
    s = conn(KEEPER, timeout=KEEPER_WAIT_S)
    try:
        check(login(s, CFG["user"], CFG["passwd"]), "login refused")
        check(pack_none(s), "PACK refused")
    except BaseException:
        s.close()
        raise
    return s


def keep_reading(s, stop, out):
    """The logged-in client on its session s until stop: every 50 ms a round
    that opens the file, reads its first 64 KiB (checking the bytes) and
    closes it. Counts into out its rounds, the slowest, and every failure
    with its errno and text; a session the daemon dropped is followed by a
    new one."""
    want = expected_head()
    while not stop.is_set():
        t0 = time.monotonic()
        fd = 0
        try:
            if s is None:
                s = keeper_session()
            e, t, fd = open_ro(s, CFG["file"])
            check(e == 0, "open: %d %s" % (e, t))
            check(pread(s, fd, 65536, 0) == want, "read: other bytes than the file's")
            r = call(s, CLOSE, [w.u64("fd", fd)], ["errno", "errno_str"])
            fd = 0
            check(r is not None, "close: connection closed")
            check(r["errno"] == 0, "close: %d %s" % (r["errno"], r["errno_str"]))
            out["rounds"] += 1
            out["worst"] = max(out["worst"], time.monotonic() - t0)
        except (Fail, OSError) as e:
            lost = isinstance(e, OSError) or str(e).endswith("connection closed")
            out["failures"].append(str(e) if isinstance(e, Fail) else
                                   "%s: %s" % (type(e).__name__, e))
            try:
                if fd and not lost:
                    close_fd(s, fd)
            except OSError:
                lost = True
            if lost and s:
                s.close()
                s = None
        stop.wait(max(0.0, 0.05 - (time.monotonic() - t0)))
    if s:
        s.close()


def fds_of(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def watch_daemon(pid, stop, peak):
    """Looks at the daemon's descriptors and threads every 50 ms until stop,
    keeping the most of each in peak."""
    while not stop.is_set():
        try:
            peak["fds"] = max(peak["fds"], fds_of(pid))
            peak["threads"] = max(peak["threads"], threads_of(pid))
        except OSError:
            pass
        stop.wait(0.05)


def start_flooder(spec):
    """The flood of one process (the program "flooder_path"): spec["threads"]
    threads from ATTACKER, each connecting, sending what a staller of
    spec["kind"] (one that closes at once) sends and closing, as fast as it
    can, until its input closes."""
    import subprocess
    port_key, _, does = STALLERS[spec["kind"]]
    check(does == "close", "the flooder sends and closes, not %r" % spec["kind"])
    return subprocess.Popen(
        [CFG["flooder_path"], ATTACKER, str(CFG[port_key]), str(spec.get("threads", 10)),
         str(CFG.get("seconds", 4) + GENEROUS_S), first_bytes(spec["kind"], client_hello()).hex()],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


# Where the holders' addresses begin (see start_holders).
HOLDERS_FROM = "127.1.0.1"


def start_holders(spec):
    """Holders of silent connections (the program "flooder_path" in its hold
    mode): spec["count"] of them spread over spec["addrs"] addresses from
    HOLDERS_FROM on, half on the yxp listener and half on the yxps one, each
    connecting again at once when the daemon closes its connection, until
    its input closes; once they are in place."""
    import subprocess
    p = subprocess.Popen(
        [CFG["flooder_path"], "hold", HOLDERS_FROM, str(spec["addrs"]),
         "%d,%d" % (CFG["port"], CFG["tls_port"]), str(spec["count"]),
         str(CFG.get("seconds", 4) + GENEROUS_S)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check(p.stdout.readline().strip() == "ready", "the holders did not start")
    return p


def refusals_seen(results):
    """The failed logins of results ((seconds, why) pairs) by what the client
    saw and at which step, the most frequent first."""
    from collections import Counter
    seen = Counter(how_refused(e) for _, e in results if e)
    return ", ".join("%d x %s" % (n, how) for how, n in seen.most_common(4)) or "none"


def sc_stall():
    """Stallers of the given kinds (see STALLERS), "count" of them from
    "addrs" addresses, each reconnecting at once when the server drops it
    (in a process of their own), "own" of them on the address of a second
    good client (OWN); with "flooder" ({"kind", "threads"}) also the flood
    of one process from ATTACKER (start_flooder), with "holders" ({"count",
    "addrs"}) silent connections from many addresses (start_holders).
    Meanwhile each good client logs in again and again over yxp, over yxps
    and (with "console_port") at the debug console, each login within
    "limit" seconds, and a client logged in before the attack (KEEPER) reads
    the file every 50 ms. With "shared_loops", the client on OWN is as many
    clients on each of yxp and yxps, as behind one shared address, each
    looping a login, a read of 64 KiB and an exit. The good client from an
    address of its own gets at least "share" of its logins on each, the one
    that shares its address at least "own_share";
    every staller dropped where a reply was due is told why; the logged-in
    client never fails. The daemon's descriptors and threads are looked at
    every 50 ms: at their most, the descriptors stay within the waiting cap
    ("waiting_cap") and a tenth of it, and the sessions of the good,
    shared and fresh clients (four descriptors each, one per login each
    loops at once), above what the daemon held at the
    start, and the threads within "max_threads". Prints the figures."""
    import subprocess
    from collections import Counter
    seconds = CFG.get("seconds", 4)
    limit = CFG.get("limit", 2.0)
    pid = CFG["pid"]
    if not own_kinds(CFG["kinds"]):
        CFG["own"] = 0
    ways = ["yxp", "yxps"] + (["console"] if CFG.get("console_port") else [])
    # (name, address, share, loops on each way, ways)
    clients = [("good", GOOD, CFG.get("share", 0.99), 1, ways)]
    loops = CFG.get("shared_loops", 0)
    fresh = CFG.get("fresh_loops", 0)
    if loops:
        clients.append(("shared", OWN, CFG.get("own_share", 0.95), loops,
                        ways if CFG.get("shared_console") else ["yxp", "yxps"]))
    if fresh:
        # A fresh address for every login (None: chosen per login).
        clients.append(("fresh", None, CFG.get("own_share", 0.95), fresh, ["yxp", "yxps"]))
    sparse = CFG.get("sparse")
    if sparse:
        # Honest clients on OWN that log in over yxps now and then, each try
        # within "limit" seconds; at least "share" of their tries get in.
        clients.append(("sparse", OWN, sparse["share"], sparse["loops"], ["yxps"]))
    elif not loops and CFG.get("own"):
        clients.append(("own", OWN, CFG.get("own_share", 0.95), 1, ways))
    results = {(c[0], way): [] for c in clients for way in c[4]}
    keeper = {"rounds": 0, "worst": 0.0, "failures": []}
    peak = {"fds": 0, "threads": 0}
    # The logged-in client gets in before the attack, once the daemon is
    # through with what an earlier one left.
    deadline = time.monotonic() + GENEROUS_S
    while True:
        try:
            session = keeper_session()
            break
        except (Fail, OSError) as e:
            if time.monotonic() > deadline:
                raise Fail("the logged-in client, before the attack: %s" % e)
            time.sleep(0.5)
    start = {"fds": fds_of(pid), "threads": threads_of(pid)}
    attack_over, watch_over = threading.Event(), threading.Event()
    helpers = [threading.Thread(target=keep_reading, args=(session, attack_over, keeper)),
               threading.Thread(target=watch_daemon, args=(pid, watch_over, peak))]
    for t in helpers:
        t.start()
    children, flooder, holders = [], None, None
    flood, held = {}, {}
    fresh_at = [0]
    pause = CFG.get("pause_s", 0.0)
    try:
        for part in range(CFG.get("procs", 1)):
            children.append(subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "stallers",
                 json.dumps(dict(CFG, part=part))], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, text=True))
        for child in children:
            check(child.stdout.readline().strip() == "ready", "stallers did not start")
        if CFG.get("flooder"):
            flooder = start_flooder(CFG["flooder"])
        if CFG.get("holders"):
            holders = start_holders(CFG["holders"])

        def good(name, src, way):
            end = time.monotonic() + seconds
            if name == "sparse":
                # Spread over the row: each loop starts at its own time.
                time.sleep(random.uniform(0, sparse["pause"][0]))
            while time.monotonic() < end:
                if name == "sparse":
                    results[(name, way)].append(timed_login(True, src, sparse["limit"],
                                                            read=True))
                    time.sleep(random.uniform(*sparse["pause"]))
                    continue
                at = src
                if at is None:
                    fresh_at[0] += 1
                    at = "127.3.%d.%d" % (fresh_at[0] // 250 % 250, 1 + fresh_at[0] % 250)
                if way == "console":
                    results[(name, way)].append(console_login(at, limit))
                    time.sleep(max(pause, 0.2) if name == "good" else pause)
                elif name in ("shared", "fresh"):
                    results[(name, way)].append(
                        timed_login(way == "yxps", at, limit, wait=limit * 2.5, read=True))
                    time.sleep(pause)
                else:
                    results[(name, way)].append(timed_login(way == "yxps", at, limit))

        threads = [threading.Thread(target=good, args=(name, src, way))
                   for name, src, _, n, its_ways in clients for way in its_ways
                   for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if flooder:
            said, _ = flooder.communicate("", timeout=GENEROUS_S)
            flood = dict(kv.split("=", 1) for kv in said.split() if "=" in kv)
        if holders:
            said, _ = holders.communicate("", timeout=GENEROUS_S)
            held = dict(kv.split("=", 1) for kv in said.split() if "=" in kv)
        outs = [c.communicate("", timeout=GENEROUS_S)[0] for c in children]
        attack_over.set()
        watch_over.set()
        for t in helpers:
            t.join()
    stats = {"connects": 0, "closed": 0, "told": 0, "errors": 0, "garbled": []}
    for out in outs:
        one = json.loads(out.strip().splitlines()[-1])
        for key in stats:
            stats[key] += one[key]
    figures, failed = [], []
    for name, _, share, _, its_ways in clients:
        line = name + ":"
        for way in its_ways:
            r = results[(name, way)]
            ok = [t for t, e in r if e is None]
            line += " %s %d/%d (%.1f%%) worst=%.3f" % (way, len(ok), len(r),
                                                       100.0 * len(ok) / max(len(r), 1),
                                                       max([t for t, _ in r] or [0]))
            if len(r) < CFG.get("min_logins", 3) or len(ok) < share * len(r):
                failed.append("%s %s: %d of %d logins (%s)" % (
                    name, way, len(ok), len(r), "; ".join(e for _, e in r if e)[:300]))
            if len(ok) < len(r):
                line += " (refused: %s)" % refusals_seen(r)
        figures.append(line)
    figures.append("connects=%d closed=%d told=%d errors=%d" % (
        stats["connects"], stats["closed"], stats["told"], stats["errors"]))
    if flooder:
        connects = int(flood.get("connects", 0))
        figures.append("flood: connects=%d (%.0f/s) failed=%s" % (
            connects, connects / max(float(flood.get("seconds", 1)), 0.01),
            flood.get("failed", "?")))
        if not connects:
            failed.append("the flood made no connection: %r" % flood)
    if holders:
        figures.append("holders: connects=%s closed=%s told=%s held=%s" % (
            held.get("connects", "?"), held.get("closed", "?"), held.get("told", "?"),
            held.get("held", "?")))
    figures.append("peak: fds=%d threads=%d (start: fds=%d threads=%d)" % (
        peak["fds"], peak["threads"], start["fds"], start["threads"]))
    figures.append("logged in: %d rounds, %d failed, worst=%.3f" % (
        keeper["rounds"], len(keeper["failures"]), keeper["worst"]))
    if CFG.get("waiting_cap"):
        # A session: its connection, the file and the pipe of its read
        # replies; one for each login a client loops at once, the good
        # client's too (a session that ended holds them until its thread
        # is gone, which takes longer on a loaded machine).
        sessions = 4 * sum(n * len(w) for _, _, _, n, w in clients)
        most = start["fds"] + int(CFG["waiting_cap"] * 1.1) + sessions
        if peak["fds"] > most:
            failed.append("%d descriptors at the most, above %d (the waiting cap %d and a tenth, "
                          "and %d for sessions, over %d at the start)" % (
                              peak["fds"], most, CFG["waiting_cap"], sessions, start["fds"]))
    if CFG.get("max_threads") and peak["threads"] > CFG["max_threads"]:
        failed.append("%d threads at the most, above %d" % (peak["threads"], CFG["max_threads"]))
    if keeper["failures"] or not keeper["rounds"]:
        why = Counter(keeper["failures"]).most_common()
        failed.append("the logged-in client: %d of %d rounds failed (%s)" % (
            len(keeper["failures"]), keeper["rounds"] + len(keeper["failures"]),
            "; ".join("%s: %d times" % kv for kv in why)[:400]))
    figures = " | ".join(figures)
    check(not failed, "%s | %s; stallers %r" % (figures, " | ".join(failed), stats))
    check(not stats["garbled"], "%s | stallers dropped without being told why: %r"
          % (figures, stats))
    try:
        served("after the attack", limit)
    except Fail as e:
        raise Fail("%s | %s" % (figures, e))
    return "ok " + figures


async def burst_client(tls, src, go, connected, send, hold, out):
    """One client of a burst: waits for the start, connects from src (over
    yxps, with its TLS handshake), waits until every client of the burst has
    connected, logs in, and stays until every client has its answer. Adds
    to out the answer: (errno, errno_str), or why there was none."""
    writer = None
    step = "handshake" if tls else "connect"
    try:
        await go.wait()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", CFG["tls_port" if tls else "port"], local_addr=(src, 0),
                ssl=tls_client_ctx() if tls else None, server_hostname="" if tls else None),
                GENEROUS_S)
        finally:
            connected.release()
        step = "login"
        await send.wait()
        writer.write(login_frame())
        got = await asyncio.wait_for(read_frame(reader), GENEROUS_S)
        out.append(refusal_of(got) or ("closed", got[:16].hex()))
        await hold.wait()
    except (OSError, asyncio.TimeoutError, EOFError) as e:
        out.append(("error", "%s: %s: %s" % (step, type(e).__name__, e)))
    finally:
        if writer:
            writer.close()


def burst(count, tls, address, prompt=False):
    """Runs count clients of a burst (burst_client), client k from
    address(k), over yxps with tls: they connect at once and log in once all
    have connected (with prompt, each as soon as it has), staying until all
    have their answer. Their answers."""
    out = []

    async def run():
        go, send, hold = asyncio.Event(), asyncio.Event(), asyncio.Event()
        if prompt:
            send.set()
        connected = asyncio.Semaphore(0)
        tasks = [asyncio.create_task(burst_client(tls, address(k), go, connected, send, hold,
                                                  out))
                 for k in range(count)]
        await asyncio.sleep(0.1)
        go.set()
        for _ in range(count):
            await connected.acquire()
        send.set()
        while len(out) < count:
            await asyncio.sleep(0.01)
        hold.set()
        await asyncio.gather(*tasks)

    asyncio.run(asyncio.wait_for(run(), GENEROUS_S * 2))
    return out


def sc_logins():
    """"count" clients from "addrs" addresses (127.0.1.1 on) connect at once
    over yxp, or over yxps with "tls", then all log in at once, each staying
    logged in until all have their answer: as many as max_clients leaves room for get in, every other
    is told that max_clients refused it. Prints how many got in."""
    count, addrs, tls = CFG["count"], CFG.get("addrs", 1), CFG.get("tls", False)
    maxc = CFG["max_clients"]
    out = burst(count, tls, lambda k: "127.0.1.%d" % (1 + k % addrs))
    got_in = sum(1 for r in out if r[0] == 0)
    told = sum(1 for r in out if r == (-138, TOO_MANY + "max_clients=%d]" % maxc))
    other = [r for r in out if r[0] != 0 and r != (-138, TOO_MANY + "max_clients=%d]" % maxc)]
    check(got_in == min(count, maxc) and told == count - got_in,
          "%d in, %d told [max_clients=%d], others %r" % (got_in, told, maxc, other[:4]))
    return "ok in=%d told=%d" % (got_in, told)


def told_or_not(answer):
    """How a burst client's answer (burst_client) reads: "in", "told" (a
    refusal with errno -138 or -106 that names its limit, [LIMIT=N]),
    "untold" (closed or reset without a word) or "other"."""
    if answer[0] == 0:
        return "in"
    if answer[0] in (-138, -106) and re.search(r"\[\w+=\d+\]$", answer[1]):
        return "told"
    if answer[0] == "error" or answer == ("closed", ""):
        return "untold"
    return "other"


def sc_told():
    """"count" clients, each from an address of its own (127.2.0.1 on),
    connect at once over yxp, or over yxps with "tls", and each logs in as
    soon as it can, staying logged in until all have their answer: each
    either gets in or is told which limit refused it; none is closed or
    reset without a word. Prints the figures."""
    from collections import Counter
    count, tls = CFG["count"], CFG.get("tls", False)
    out = burst(count, tls, lambda k: "127.2.%d.%d" % (k // 250, 1 + k % 250), prompt=True)
    kinds = Counter(told_or_not(r) for r in out)
    limits = Counter("%d %s" % (r[0], re.search(r"\[\w+=\d+\]$", r[1]).group(0))
                     for r in out if told_or_not(r) == "told")
    untold = Counter(": ".join(r[1].split(": ")[:2]) if r[0] == "error" else "closed"
                     for r in out if told_or_not(r) == "untold")
    figures = "in=%d told=%d untold=%d other=%d (told: %s; untold: %s)" % (
        kinds["in"], kinds["told"], kinds["untold"], kinds["other"],
        ", ".join("%d x %s" % (n, k) for k, n in limits.most_common()) or "none",
        ", ".join("%d x %s" % (n, k) for k, n in untold.most_common()) or "none")
    others = [r for r in out if told_or_not(r) == "other"]
    check(kinds["in"] + kinds["told"] == count, "%s %r" % (figures, others[:3]))
    return "ok " + figures


def sc_hashers():
    """One account opens many sessions that each start a hash job with
    16 MiB blocks (half of them on the parallel pool) over a large sparse
    file and send a range of 1 GiB; only the account's cap of jobs starts,
    the good client is served meanwhile, and once the attacker leaves its
    ranges end and the daemon is back to its threads. Prints the figures."""
    sessions = CFG.get("sessions", 24)
    pid = CFG["pid"]
    big = os.path.join(os.path.dirname(CFG["file"]), "sparse.bin")
    with open(big, "wb") as f:
        f.truncate(1 << 30)
    idle = threads_of(pid)
    socks, started, refused = [], 0, 0
    peak_threads = peak_rss = 0
    try:
        for k in range(sessions):
            s = conn(ATTACKER)
            check(login(s, CFG["low_user"], CFG["low_passwd"]), "attacker login %d" % k)
            socks.append(s)
            e, t, fd = open_ro(s, big)
            check(e == 0, "open %d: %d %s" % (k, e, t))
            parallel = k % 2
            flags = 0x20 if parallel else 0x1 | 0x2 | 0x10 | 0x40
            r = ioctl2(s, 10103, "%x\t%d\t%d\t%d\t" % (fd, flags, 16 << 20, parallel))
            if r["errno"] == 0:
                started += 1
                s.sendall(w.request(IOCTL2, w.message([
                    w.u64("fd", 0), w.u32("cmd", 10104),
                    w.binary("data", b"0\t%d\0" % (1 << 30)), w.u32("olen", 4096)])))
            else:
                check(r["errno"] == -138 and "hash and count jobs of account [low]"
                      in r["errno_str"], "start %d: %r" % (k, r))
                refused += 1
        for _ in range(10):
            peak_threads = max(peak_threads, threads_of(pid))
            peak_rss = max(peak_rss, rss_kib(pid))
            time.sleep(0.05)
        served("with %d hash jobs running" % started)
    finally:
        for s in socks:
            s.close()
    check(started == CFG["cap"], "%d jobs started, cap %d" % (started, CFG["cap"]))
    # What stays is the hash pool that every session shares: one worker per
    # processor.
    keep = idle + os.cpu_count()
    deadline = time.monotonic() + GENEROUS_S
    while threads_of(pid) > keep and time.monotonic() < deadline:
        time.sleep(0.05)
    check(threads_of(pid) <= keep, "threads %d, %d before" % (threads_of(pid), idle))
    os.unlink(big)
    served("after the attack")
    return "ok started=%d refused=%d threads=%d idle_threads=%d rss_kib=%d" % (
        started, refused, peak_threads, idle, peak_rss)


def nice_of(pid, prefix):
    """Nice values of the daemon's threads whose name begins with prefix, by
    thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                line = f.read()
        except OSError:
            continue
        name = line[line.index("(") + 1:line.rindex(")")]
        if name.startswith(prefix):
            out[tid] = int(line[line.rindex(")") + 2:].split()[16])
    return out


def sc_listings():
    """Sessions that walk a directory of many entries again and again while
    the good client logs in: the walkers run below the threads that serve
    requests. Prints the good logins' latencies as figures."""
    entries = CFG.get("entries", 100000)
    count = CFG.get("count", 20)
    seconds = CFG.get("seconds", 8)
    pid = CFG["pid"]
    root = os.path.join(os.path.dirname(CFG["file"]), "many")
    if not os.path.isdir(root):
        os.makedirs(root)
        for i in range(entries):
            open(os.path.join(root, "entry_%06d" % i), "wb").close()
    stop = threading.Event()
    walks = {"done": 0, "bytes": 0, "errors": []}
    args = "\t".join([root, "%x" % 0x200, "3000", "", "", "", "", "", "", "0"])

    def walker():
        try:
            s = conn(ATTACKER)
            check(login(s, CFG["user"], CFG["passwd"]), "walker login")
            while not stop.is_set():
                r = ioctl2(s, 10120, args)
                check(r["errno"] == 0, "open: %r" % r)
                tail = b""
                while not stop.is_set():
                    r = ioctl2(s, 10123, olen=1 << 20)
                    check(r["errno"] == 0, "read: %r" % r)
                    walks["bytes"] += len(r["data"])
                    tail = (tail + r["data"])[-16:]
                    if tail.endswith(b"\r") and b"X 0\r\r" in tail:
                        walks["done"] += 1
                        break
                ioctl2(s, 10121)
            s.close()
        except (Fail, OSError) as e:
            walks["errors"].append(str(e))

    threads = [threading.Thread(target=walker) for _ in range(count)]
    for t in threads:
        t.start()
    took, nices = [], {}
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.2)
            nices.update(nice_of(pid, "rdir_cmder"))  # the last seen of each
            t0 = time.monotonic()
            s = conn(GOOD)
            try:
                check(login(s, CFG["user"], CFG["passwd"]), "login under the listings")
            finally:
                s.close()
            took.append(time.monotonic() - t0)
    finally:
        stop.set()
        for t in threads:
            t.join()
    took.sort()
    figures = "walks=%d listed=%d logins=%d median=%.3f max=%.3f over_1s=%d" % (
        walks["done"], walks["bytes"], len(took), took[len(took) // 2], took[-1],
        sum(1 for t in took if t > 1))
    check(not walks["errors"], "walkers: %s" % walks["errors"][:3])
    # The walkers were at work (a walk may not end in the time on a busy
    # machine).
    check(walks["bytes"] > 0, "nothing listed (%s)" % figures)
    # The mechanism: every walker seen ran at the lowered priority (a walker
    # lowers it as its first step, after its thread got its name).
    check(set(nices.values()) == {10},
          "walker nice values %r (%s)" % (sorted(set(nices.values())), figures))
    served("after the listings")
    return "ok " + figures


def sc_sessions():
    """Many connections from one address, each half-way through a challenge
    login and silent from then on: every one is answered, and once the
    login deadline ("deadline" seconds after the connect) is over, no more
    than "held" of them are still open."""
    count = CFG.get("count", 30)
    socks = []
    answered = 0
    for _ in range(count):
        try:
            s = conn(ATTACKER, timeout=GENEROUS_S)
            s.sendall(w.request(INIT2, w.message([w.string("user", CFG["low_user"]),
                                                  w.u32("ver", 7)])))
            socks.append(s)
        except OSError:
            pass
    for s in socks:
        try:
            head, msg = w.read_reply(s)
            answered += msg is not None
        except OSError:
            pass
    check(answered == count, "%d of %d challenges answered" % (answered, count))
    time.sleep(CFG.get("deadline", 3.0) + 1.5)
    cap = CFG["held"]
    held = sum(1 for s in socks if not dropped(s, 0.2))
    check(held <= cap, "%d of %d half-logged-in connections kept (%d answered), cap %d"
          % (held, count, answered, cap))
    served("with %d held" % held)
    for s in socks:
        s.close()
    served("after the attack")


def sc_handles():
    """One session opens the same file without closing past its cap."""
    cap = CFG["cap"]
    s = conn(ATTACKER)
    check(login(s, CFG["low_user"], CFG["low_passwd"]), "attacker login")
    refused = None
    for i in range(cap + CFG.get("over", 20)):
        e, t, fd = open_ro(s, CFG["file"])
        if i < cap:
            check(e == 0 and fd != 0, "open %d under the cap: %d %s" % (i, e, t))
        else:
            check(e == -106 and t == "Too many open files" and fd == 0,
                  "open %d over the cap: %d %s" % (i, e, t))
            refused = (e, t)
    check(refused is not None, "nothing refused")
    # The session goes on: a close makes room for one more.
    check(close_fd(s, 1), "close 1")
    e, t, fd = open_ro(s, CFG["file"])
    check(e == 0 and fd != 0, "open after a close: %d %s" % (e, t))
    served("with %d handles held" % cap)
    s.close()
    served("after the attack")


def sc_exhaust():
    """One session opens files until the handle budget refuses it, and the
    good client is served meanwhile; then sessions that log in and stay
    take the descriptors that are left: new connections are then closed at
    once, not left hanging; once the attacker is gone the good client is
    served."""
    s = conn(ATTACKER)
    check(login(s, CFG["low_user"], CFG["low_passwd"]), "attacker login")
    last = None
    held = 0
    for i in range(CFG.get("limit", 100000)):
        e, t, fd = open_ro(s, CFG["file"])
        if e != 0:
            last = (e, t)
            break
        held += 1
    check(last == (-106, "Too many open files"), "open past the budget: %r" % (last,))
    check(held < CFG.get("nofile", 1 << 30), "%d handles held" % held)
    served("with %d handles held" % held)
    # Sessions that stay until no descriptor is left.
    extra = []
    for i in range(CFG.get("sessions", 200)):
        try:
            c = conn(ATTACKER, timeout=2)
            if not login(c, CFG["low_user"], CFG["low_passwd"]):
                c.close()
                break
            extra.append(c)
        except OSError:
            break
    # Connections meanwhile: accepted, told that the descriptor limit
    # refused them, and closed; none hangs.
    for i in range(5):
        c = conn(GOOD)
        got = read_to_close(c, GENEROUS_S)
        check(got is not None, "connection %d left hanging" % i)
        want = "%sopen_files=%d]" % (TOO_MANY, CFG["nofile"])
        check(refusal_of(got) == (-138, want), "connection %d told %r" % (i, got[:80]))
        c.close()
    for c in extra:
        c.close()
    # The attacker's session itself is still served.
    check(close_fd(s, 1), "attacker close")
    s.close()
    deadline = time.monotonic() + GENEROUS_S
    while True:
        try:
            served("after the attack")
            break
        except Fail:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def sc_hog():
    """One account opens sessions that each open files until refused; the
    good client (another account) is served all along. Prints the handles
    the attacker got."""
    sessions = CFG.get("sessions", 20)
    socks = []
    total = 0
    try:
        for k in range(sessions):
            s = conn(ATTACKER)
            check(login(s, CFG["low_user"], CFG["low_passwd"]), "attacker login %d" % k)
            socks.append(s)
            while True:
                e, t, fd = open_ro(s, CFG["file"])
                if e != 0:
                    check((e, t) == (-106, "Too many open files"), "open refused: %d %s" % (e, t))
                    break
                total += 1
        served("with %d handles held by one account" % total)
    finally:
        for s in socks:
            s.close()
    served("after the attack")
    return "ok handles=%d" % total


def sc_detach():
    """One account without write or shell rights leaves detached sessions
    again and again; the well-behaved account logs in all along."""
    rounds = CFG.get("rounds", 40)
    keep = CFG["keep"]
    ids = []
    for i in range(rounds):
        s = conn(ATTACKER)
        check(login(s, CFG["low_user"], CFG["low_passwd"]), "attacker login %d" % i)
        r = ioctl2(s, 101, "0")
        check(r["errno"] == 0, "free_on_exit %d: %r" % (i, r))
        ids.append(text_of(ioctl2(s, 102)))
        s.close()
        if i % 8 == 7:
            served("after %d detaches" % (i + 1))
    # Only the newest few are kept: the others answer "invalid" once the
    # server has ended them.
    s = conn(ATTACKER)
    check(login(s, CFG["low_user"], CFG["low_passwd"]), "attacker login")
    deadline = time.monotonic() + GENEROUS_S
    while True:
        states = [ioctl2(s, 106, i)["errno"] for i in ids]
        kept = [k for k, e in enumerate(states) if e == 0]
        if kept == list(range(rounds - keep, rounds)) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    check(kept == list(range(rounds - keep, rounds)), "kept sessions %r" % kept)
    s.close()
    served("after the attack")


def sc_burst():
    """Connects at once, from one address, then a pause, then all close."""
    count = CFG.get("count", 200)
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((ATTACKER, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", CFG["port"]))
        socks.append(s)
    served("during the burst")
    # Every connect completes: accepted (and mostly closed at once), none
    # left waiting for a SYN to be sent again.
    import select
    pending = set(socks)
    deadline = time.monotonic() + GENEROUS_S
    while pending and time.monotonic() < deadline:
        _, wr, _ = select.select([], list(pending)[:500], [], 0.5)
        for s in wr:
            pending.discard(s)
    check(not pending, "%d connects did not complete" % len(pending))
    for s in socks:
        s.close()
    served("after the burst")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


async def memory_client(k, part, data, logins, together):
    """Logs in from an address of its own (up to 48 at a time, below the cap
    on connections waiting to log in), waits for the others, reads its part in
    64 KiB reads, disconnects."""
    src = "127.1.%d.%d" % (k // 250, 1 + k % 250)
    await logins.acquire()
    logins_held = True
    writer = None

    async def acall(code, fields, names):
        writer.write(w.request(code, w.message(fields)))
        head = await reader.readexactly(8)
        n = struct.unpack(">I", head[4:8])[0] & w.MAX_LEN
        body = await reader.readexactly((4 if n < 4 else w.pad4(n)) - 4)
        tb = w.reply_fields(head[4:8] + body, names)
        check(tb is not None, "client %d: reply" % k)
        return tb

    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(
            "127.0.0.1", CFG["port"], local_addr=(src, 0)), GENEROUS_S)
        r = await acall(INIT, [w.string("user", CFG["user"]), w.string("passwd", CFG["passwd"])],
                        ["errno"])
        check(w.get_u32(r["errno"]) == 0, "client %d: login" % k)
        r = await acall(IOCTL, [w.u64("fd", 0), w.u32("cmd", PACK), w.u32("len", 0),
                                w.binary("data", b"none\0")], ["errno"])
        check(w.get_u32(r["errno"]) == 0, "client %d: PACK" % k)
        r = await acall(OPEN, [w.string("path", CFG["file"]), w.u64("mode", RO)], ["errno", "fd"])
        check(w.get_u32(r["errno"]) == 0, "client %d: open" % k)
        fd = w.get_u64(r["fd"])
        logins.release()
        logins_held = False
        # All logged in at once, then all reading at once.
        await asyncio.wait_for(together.wait(), GENEROUS_S)
        for off in range(k * part, (k + 1) * part, 65536):
            r = await acall(PREAD, [w.u64("fd", fd), w.u32("len", 65536), w.u64("offset", off)],
                            ["errno", "data"])
            check(w.get_u32(r["errno"]) == 0 and w.value(r["data"]) == data[off:off + 65536],
                  "client %d: data at %d" % (k, off))
    finally:
        if logins_held:
            logins.release()
        if writer:
            writer.close()


def sc_memory():
    """Rounds of clients, each from an address of its own, that log in, read
    their own part of the file in 64 KiB reads and disconnect; prints the
    daemon's RSS (KiB) after each round."""
    clients = CFG.get("clients", 200)
    rounds = CFG.get("rounds", 8)
    part = CFG.get("part", 131072)
    pid = CFG["pid"]
    with open(CFG["file"], "rb") as f:
        data = f.read(clients * part)
    check(len(data) == clients * part, "file too small for %d parts" % clients)
    idle_threads = threads_of(pid)
    out = []

    async def one_round():
        together = asyncio.Barrier(clients)
        logins = asyncio.Semaphore(CFG.get("logins", 48))
        res = await asyncio.gather(*[memory_client(k, part, data, logins, together)
                                     for k in range(clients)], return_exceptions=True)
        bad = [r for r in res if r is not None]
        check(not bad, "%d clients failed: %s" % (len(bad), bad[:2]))

    for r in range(rounds):
        asyncio.run(asyncio.wait_for(one_round(), GENEROUS_S * 4))
        # The sessions are gone once their threads are.
        deadline = time.monotonic() + GENEROUS_S
        while threads_of(pid) > idle_threads and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        out.append(rss_kib(pid))
    return " ".join(str(v) for v in out)


def main():
    CFG.update(json.loads(sys.argv[2]))
    fn = globals().get("sc_" + sys.argv[1])
    if not fn:
        sys.exit("no scenario " + sys.argv[1])
    try:
        r = fn()
        print(r if isinstance(r, str) else "ok")
    except Fail as e:
        print("FAIL %s" % e)
    except Exception as e:  # noqa: BLE001
        print("ERROR %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()

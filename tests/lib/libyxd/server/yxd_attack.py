# Attacks on a live yxd server, written from the protocol's description with
# socket, ssl, struct and hashlib, on top of yxd_wire.py.
#
#   yxd_attack.py SCENARIO JSON
# JSON: {"port": yxp port, "tls_port": yxps port, "dir": temp dir,
#        "prefix": first text of login keys, ...scenario values}
# Prints "ok", or the first failure.
import hashlib
import json
import os
import re
import socket
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import yxd_wire as w  # noqa: E402

CFG = {}
WRONG = "Wrong user or password"
_src = [(os.getpid() * 7919) % 60000]


def fail(msg):
    raise AssertionError(msg)


def check(cond, msg):
    if not cond:
        fail(msg)


def new_src():
    """A loopback source address of its own: lock-outs stay per row."""
    _src[0] = (_src[0] + 1) % 60000
    return "127.%d.%d.%d" % (1 + _src[0] // 62500, (_src[0] // 250) % 250, 1 + _src[0] % 250)


def conn(tls=False, src=None, timeout=15):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((src or "127.0.0.1", 0))
    s.connect(("127.0.0.1", CFG["tls_port"] if tls else CFG["port"]))
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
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
        elif a.type == w.STRING:
            out[n] = w.get_string(a)
        else:
            out[n] = w.value(a)
    return out


def init(s, user, pwd):
    return call(s, 1, [w.string("user", user), w.string("passwd", pwd)],
                ["errno", "errno_str", "os_type"])


def init2(s, user, ver=7):
    return call(s, 90, [w.string("user", user), w.u32("ver", ver)],
                ["ver", "errno", "cert", "errno_str"])


def init3(s, key):
    return call(s, 91, [w.string("lkey", key)], ["errno", "errno_str"])


def key_of(user, pwd, cert):
    return hashlib.sha1((CFG["prefix"] + user + pwd + cert).encode("latin-1")).hexdigest()


def challenge_login(s, user, pwd):
    r = init2(s, user)
    if r["errno"] != 0:
        return r
    return init3(s, key_of(user, pwd, r["cert"]))


def ioctl2(s, cmd, data=b"", olen=256, fd=0):
    if isinstance(data, str):
        data = data.encode()
    return call(s, 8, [w.u64("fd", fd), w.u32("cmd", cmd), w.binary("data", data + b"\0"),
                       w.u32("olen", olen)], ["errno", "errno_str", "data"])


def text_of(r):
    return r["data"].split(b"\0")[0].decode()


def closed_without_reply(s):
    try:
        d = s.recv(1)
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False
    return d == b""


def still_works():
    """After every row: a fresh login of the configured account works."""
    u, p = CFG.get("user"), CFG.get("passwd")
    if not u:
        return
    s = conn(src=new_src())
    r = init(s, u, p)
    check(r and r["errno"] == 0, "fresh login failed: %r" % r)
    s.close()


def rc4(key, data):
    S = list(range(256))
    j = 0
    for i in range(256):
        j = (j + S[i] + key[i % len(key)]) % 256
        S[i], S[j] = S[j], S[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) % 256
        j = (j + S[i]) % 256
        S[i], S[j] = S[j], S[i]
        out.append(b ^ S[(S[i] + S[j]) % 256])
    return bytes(out)


def enc_value(lkey, text):
    import base64
    return base64.b64encode(rc4(lkey.encode(), text.encode())).decode()


# ---- scenarios ----

def sc_no_account():
    s = conn(src=new_src())
    r = init(s, "", "")
    check(r["errno"] == 1 and r["errno_str"] == WRONG and r["os_type"] == 2, "init: %r" % r)
    r = init2(s, "")
    check(r["errno"] == 1 and r["cert"] == "", "init2: %r" % r)
    s.sendall(w.request(6, w.message([w.string("path", "/")])))
    check(closed_without_reply(s), "not authenticated: stat must end the session")


def sc_prelogin_stat():
    s = conn(src=new_src())
    s.sendall(w.request(6, w.message([w.string("path", "/etc/passwd")])))
    check(closed_without_reply(s), "stat before login answered")
    still_works()


def sc_silent():
    t0 = time.monotonic()
    for tls in (False, True):
        s = socket.socket()
        s.settimeout(60)
        s.bind((new_src(), 0))
        s.connect(("127.0.0.1", CFG["tls_port"] if tls else CFG["port"]))
        check(s.recv(1) == b"", "silent connection got data")
        s.close()
    took = time.monotonic() - t0
    check(took < 40, "silent connections held %.1f s" % took)
    still_works()


def sc_lockout_keys():
    src = new_src()
    u, p = CFG["user"], CFG["passwd"]
    for i in range(5):
        s = conn(src=src)
        r = init2(s, u)
        check(r["errno"] == 0 and len(r["cert"]) == 256, "init2 %d: %r" % (i, r))
        r = init3(s, "0" * 40)
        check(r["errno"] == 1, "wrong key %d: %r" % (i, r))
        s.close()
    s = conn(src=src)
    r = init2(s, u)
    check(r["errno"] == 2 and r["cert"] == "" and r["ver"] == 7, "locked init2: %r" % r)
    check(re.fullmatch(r"Login failed 5 times, Please try again in (5\d\.\d\d|60\.00) minutes",
                       r["errno_str"]), "lock text: %r" % r["errno_str"])
    r = init(s, u, p)
    check(r["errno"] == 2, "locked init: %r" % r)
    still_works()


def sc_lockout_pwd_then_challenge():
    src = new_src()
    u, p = CFG["user"], CFG["passwd"]
    s = conn(src=src)
    for i in range(5):
        r = init(s, u, "bad")
        check(r["errno"] == 1, "wrong pwd %d: %r" % (i, r))
    r = init2(s, u)
    check(r["errno"] == 2, "challenge while locked: %r" % r)
    still_works()


def sc_key_used_up():
    u, p = CFG["user"], CFG["passwd"]
    s = conn(src=new_src())
    r = init2(s, u)
    right = key_of(u, p, r["cert"])
    check(init3(s, "f" * 40)["errno"] == 1, "wrong key accepted")
    r = init3(s, right)
    check(r["errno"] == 1, "used-up challenge accepted: %r" % r)
    # Replay of an earlier successful key after a new challenge.
    s2 = conn(src=new_src())
    r = init2(s2, u)
    old = key_of(u, p, r["cert"])
    check(init3(s2, old)["errno"] == 0, "right key refused")
    s3 = conn(src=new_src())
    init2(s3, u)
    check(init3(s3, old)["errno"] == 1, "replayed key accepted")
    # init2 admin, init2 nosuch, init3 with admin's key.
    s4 = conn(src=new_src())
    r = init2(s4, u)
    k = key_of(u, p, r["cert"])
    r2 = init2(s4, "nosuch")
    check(r2["errno"] == 0 and len(r2["cert"]) == 256, "unknown names must look alike: %r" % r2)
    check(init3(s4, k)["errno"] == 1, "key paired with another name accepted")
    still_works()


def sc_bad_names():
    s = conn(src=new_src())
    for name in ("n" * 5000, "ev\til", "ev\nil"):
        r = init2(s, name)
        check(r["errno"] == 1 and r["cert"] == "", "name %r: %r" % (name[:10], r))
    log = open(CFG["login_log"], "rb").read().decode("latin-1")
    lines = [l for l in log.split("\n") if l]
    check(any("\tev\\til\tlogin\tlogin failed form" in l for l in lines), "tab name line")
    check(any("\tev\\nil\tlogin\tlogin failed form" in l for l in lines), "LF name line")
    check(all(len(l) < 600 for l in lines), "long name not capped")
    still_works()


def sc_session_ids():
    bob = conn(src=new_src())
    check(init(bob, "bob", "bobpw")["errno"] == 0, "bob login")
    check(ioctl2(bob, 101, "0")["errno"] == 0, "free_on_exit")
    r = ioctl2(bob, 102)
    check(r["errno"] == 0, "102: %r" % r)
    bid = int(text_of(r))
    check(bid != 0, "id 0")
    before = text_of(ioctl2(bob, 103, "0"))
    mal = conn(src=new_src())
    check(init(mal, "mallory", "malpw")["errno"] == 0, "mallory login")
    for cmd in (103, 106, 107, 104):
        for v in (str(bid), str(bid + 1), "140737488355328", "0x7f0000001000"):
            r = ioctl2(mal, cmd, v)
            check(r["errno"] == -2 and r["errno_str"] == "Invalid parameter.",
                  "mallory %d %s: %r" % (cmd, v, r))
    r = ioctl2(mal, 105, str(bid))
    check(r["errno"] == -2, "mallory 105: %r" % r)
    check(ioctl2(mal, 102)["errno"] == 0, "mallory's connection still served")
    # bob's session unchanged and answering.
    r = ioctl2(bob, 103, "0")
    check(r["errno"] == 0 and int(text_of(r)) == int(before) + 1, "bob count %r" % r)
    check(int(text_of(ioctl2(bob, 102))) == bid, "bob id changed")
    # bob reaches his own session from another connection.
    bob2 = conn(src=new_src())
    check(init(bob2, "bob", "bobpw")["errno"] == 0, "bob2 login")
    r = ioctl2(bob2, 106, str(bid))
    check(r["errno"] == 0 and text_of(r) == "1", "106 running: %r" % r)
    # 104 on a running session: refused, connection kept.
    r = ioctl2(bob2, 104, str(bid))
    check(r["errno"] == -2, "104 on running: %r" % r)
    r = ioctl2(bob2, 104, text_of(ioctl2(bob2, 102)))
    check(r["errno"] == -2, "104 on itself: %r" % r)
    check(ioctl2(bob2, 102)["errno"] == 0, "caller still served")
    # Resume: bob's connection drops, bob2 takes the kept session over.
    bob.close()
    deadline = time.time() + 10
    while time.time() < deadline:
        if text_of(ioctl2(bob2, 106, str(bid))) == "0":
            break
        time.sleep(0.05)
    check(text_of(ioctl2(bob2, 106, str(bid))) == "0", "detached session still running")
    r = ioctl2(bob2, 104, str(bid))
    check(r["errno"] == 0, "104 resume: %r" % r)
    r = ioctl2(bob2, 102)
    check(int(text_of(r)) == bid, "resumed session id %r" % r)
    # 105: the kept session's last reply comes again, then it serves.
    bob2.close()
    bob3 = conn(src=new_src())
    check(init(bob3, "bob", "bobpw")["errno"] == 0, "bob3 login")
    deadline = time.time() + 10
    while time.time() < deadline and text_of(ioctl2(bob3, 106, str(bid))) != "0":
        time.sleep(0.05)
    r = ioctl2(bob3, 105, str(bid))
    check(r["errno"] == 0 and int(text_of(r)) == bid, "105 resend: %r" % r)
    r = ioctl2(bob3, 102)
    check(int(text_of(r)) == bid, "after 105: %r" % r)
    still_works()


def sc_conf_set_no_shell():
    bob = conn(src=new_src())
    check(init(bob, "bob", "bobpw")["errno"] == 0, "bob login")
    r = ioctl2(bob, 11, "readonly=1")
    check(r["errno"] == -10 and r["errno_str"] == "Permission denied (blocked by config)",
          "bob CONF_SET: %r" % r)
    r = ioctl2(bob, 10)
    check(r["errno"] == 0 and text_of(r) == "allow_add_user=%d\nallow_set_readonly=1"
          % CFG.get("allow_add", 0), "CONF_GET %r" % r)
    r = ioctl2(bob, 12345)
    check(r["errno"] == -37 and r["data"] == b"", "unsupported: %r" % r)
    still_works()


def sc_conf_set_transport():
    for tls in (False, True):
        s = conn(tls=tls, src=new_src())
        r = init2(s, "carol")
        cert = r["cert"]
        lkey = key_of("carol", "carolpw", cert)
        check(init3(s, lkey)["errno"] == 0, "carol challenge login")
        text = "user=%s\r\npasswd=%s\r\n" % (enc_value(lkey, "newadmin"),
                                             enc_value(lkey, "N3wpass"))
        r = ioctl2(s, 11, text)
        if not tls:
            check(r["errno"] == -10, "yxp CONF_SET: %r" % r)
            n = conn(src=new_src())
            check(init(n, "newadmin", "N3wpass")["errno"] == 1, "account added over yxp")
        else:
            check(r["errno"] == 0, "yxps CONF_SET: %r" % r)
            n = conn(src=new_src())
            check(init(n, "newadmin", "N3wpass")["errno"] == 0, "added account login")


def sc_idle():
    s = conn(src=new_src(), timeout=60)
    check(init(s, CFG["user"], CFG["passwd"])["errno"] == 0, "login")
    t0 = time.monotonic()
    check(s.recv(1) == b"", "idle session got data")
    took = time.monotonic() - t0
    check(4.0 <= took <= 12.0, "idle end after %.1f s" % took)


def sc_max_clients():
    for i in range(2):
        s = conn(src=new_src())
        check(init(s, CFG["user"], CFG["passwd"])["errno"] == 0, "login %d" % i)
        check(ioctl2(s, 101, "0")["errno"] == 0, "keep %d" % i)
        s.close()
    time.sleep(0.5)
    # Detached sessions count up to half of max_clients: one more login.
    s = conn(src=new_src(), timeout=5)
    check(init(s, CFG["user"], CFG["passwd"])["errno"] == 0, "login beside the detached")
    # One more is told why before the close.
    s2 = conn(src=new_src(), timeout=5)
    r = init(s2, CFG["user"], CFG["passwd"])
    check(r and r["errno"] == -138 and
          re.fullmatch(r"too many connected, please try later \[max_clients=\d+\]",
                       r["errno_str"] or ""), "connection over max_clients: %r" % r)
    check(closed_without_reply(s2), "connection over max_clients served")
    s.close()


def sc_many():
    """Sessions for the stop: idle, detached, and one mid-request."""
    socks = []
    for i in range(CFG.get("count", 20)):
        s = conn(src=new_src())
        check(init(s, CFG["user"], CFG["passwd"])["errno"] == 0, "login %d" % i)
        if i % 3 == 1:
            ioctl2(s, 101, "0")
            s.close()
        elif i % 3 == 2:
            s.sendall(b"YX\x01\x08\x02\x00\x01\x00")  # a head whose body never comes
            socks.append(s)
        else:
            socks.append(s)
    print("ready", flush=True)
    sys.stdin.readline()


SCENARIOS = {k[3:]: v for k, v in list(globals().items()) if k.startswith("sc_")}

if __name__ == "__main__":
    CFG.update(json.loads(sys.argv[2]))
    try:
        SCENARIOS[sys.argv[1]]()
        print("ok")
    except AssertionError as e:
        print("FAIL: %s" % e)
    except Exception as e:  # noqa: BLE001
        print("ERROR: %r" % e)

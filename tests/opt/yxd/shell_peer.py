"""A raw debug-shell client for the tests.

  shell_peer.py session PORT FIRST NULS [LINE...]
    FIRST: "login:USER:PASS", "raw:TEXT" (Python escapes) or "none"; LINES
    go out each with a NUL. Reads until NULS NUL bytes came after the first
    message's answer, the server closed, or 4 s of silence. Prints
    "closed=0|1 data=REPR". The source address comes from YXD_SRC (default
    127.0.0.1; "::1" connects over IPv6).
  shell_peer.py mute PORT
    A server that answers each connection's first message (the login) and
    then never answers anything; it runs until it is stopped.
"""
import base64
import codecs
import os
import socket
import sys
import threading


def session(port, first, nuls, lines):
    src = os.environ.get("YXD_SRC", "127.0.0.1")
    if src == "::1":
        s = socket.create_connection(("::1", port), timeout=10)
    else:
        s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(src, 0))
    if first.startswith("login:"):
        _, user, pwd = first.split(":", 2)
        s.sendall(b"login " + base64.b64encode(f"{user}:{pwd}".encode()) + b"\0")
        nuls += 1
    elif first.startswith("raw:"):
        s.sendall(codecs.decode(first[4:], "unicode_escape").encode("latin-1"))
    for line in lines:
        try:
            s.sendall(line.encode() + b"\0")
        except OSError:
            break
    data = b""
    closed = 0
    s.settimeout(4)
    try:
        while data.count(b"\0") < nuls:
            b = s.recv(65536)
            if not b:
                closed = 1
                break
            data += b
    except (socket.timeout, ConnectionResetError):
        pass
    print(f"closed={closed} data={data!r}")


def mute(port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(4)

    def hold(c):
        c.settimeout(60)
        got = b""
        try:
            while b"\0" not in got:
                b = c.recv(4096)
                if not b:
                    return
                got += b
            c.sendall(b"\0")
            while c.recv(4096):
                pass
        except OSError:
            pass

    while True:
        c, _ = ls.accept()
        threading.Thread(target=hold, args=(c,), daemon=True).start()


if sys.argv[1] == "session":
    session(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5:])
else:
    mute(int(sys.argv[2]))

# Loopback peers of the transport tests, run in the foreground and stopped by
# their pid (each also ends by itself after --life seconds).
#
#   peers.py MODE [--host H] [--port P] [--life S] [options]
#
# Every mode prints "port P" once it listens, then one line per event.
# Modes:
#   echo       echoes every connection's bytes back
#   send       sends --data (hex) on each connection, then holds it (--close: closes)
#   hold       accepts and reads nothing (--rcvbuf sets the receive buffer)
#   http       HTTP CONNECT proxy (--status N answers N instead of 200; --fake
#              answers 200 and echoes instead of connecting)
#   socks4     SOCKS4/4a proxy
#   socks5     SOCKS5 proxy (--greet XX, --reply N, --atyp N, --auth user:pwd)
#   hello      reads one TLS ClientHello per connection, prints its suites, closes
#   respond    reads a request head up to its blank line, prints "req N <hex>" of
#              it (N counts the requests from 1), sends the N-th item of --data
#              (hex items separated by ','; the last one repeats), then holds the
#              connection (--close: closes)
# The proxies print "req <hex>" of each request and "line <text>" of an HTTP
# request line, connect every target to 127.0.0.1:--echo when it is given
# (so that names such as "echo.invalid" reach the echo peer), and relay both
# ways.
import argparse
import binascii
import os
import select
import socket
import struct
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("mode")
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--life", type=float, default=30)
ap.add_argument("--data", default="")
ap.add_argument("--close", action="store_true")
ap.add_argument("--rcvbuf", type=int, default=0)
ap.add_argument("--echo", type=int, default=0)
ap.add_argument("--status", type=int, default=200)
ap.add_argument("--greet", default="")
ap.add_argument("--reply", type=int, default=0)
ap.add_argument("--atyp", type=int, default=1)
ap.add_argument("--auth", default="")
ap.add_argument("--tail", default="")
ap.add_argument("--fake", action="store_true")
args = ap.parse_args()

out_lock = threading.Lock()


def say(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d:
            raise EOFError()
        b += d
    return b


def recv_until(c, end):
    b = b""
    while not b.endswith(end):
        d = c.recv(1)
        if not d:
            raise EOFError()
        b += d
    return b


def relay(a, b):
    socks = [a, b]
    try:
        while True:
            r, _, _ = select.select(socks, [], [], 1.0)
            for s in r:
                d = s.recv(65536)
                if not d:
                    return
                (b if s is a else a).sendall(d)
    except OSError:
        pass
    finally:
        for s in socks:
            try:
                s.close()
            except OSError:
                pass


def target(host, port):
    if args.echo:
        host, port = "127.0.0.1", args.echo
    return socket.create_connection((host, port), timeout=5)


def serve_echo(c):
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
    except OSError:
        pass
    c.close()


def serve_send(c):
    c.sendall(binascii.unhexlify(args.data))
    serve_send_tail(c)


def serve_send_tail(c):
    if args.close:
        # Read what the client sent first: a close with unread bytes would
        # reset the connection and drop what was sent.
        end = time.time() + 0.3
        while time.time() < end:
            r, _, _ = select.select([c], [], [], max(0, end - time.time()))
            if r and not c.recv(65536):
                break
        c.close()
        return
    time.sleep(args.life)


responded = [0]


def serve_respond(c):
    head = recv_until(c, b"\r\n\r\n")
    items = args.data.split(",")
    with out_lock:
        responded[0] += 1
        n = responded[0]
    say("req %d %s" % (n, binascii.hexlify(head).decode()))
    c.sendall(binascii.unhexlify(items[min(n, len(items)) - 1]))
    serve_send_tail(c)


def serve_slowread(c):
    # Takes 256 KiB every 50 ms until the client closes.
    while True:
        time.sleep(0.05)
        if not c.recv(256 << 10):
            break
    c.close()


def serve_hold(c):
    time.sleep(args.life)


def serve_http(c):
    head = recv_until(c, b"\r\n\r\n")
    say("req " + binascii.hexlify(head).decode())
    first = head.split(b"\r\n")[0].decode()
    say("line " + first)
    for h in head.split(b"\r\n")[1:]:
        if h:
            say("hdr " + h.decode())
    if args.status != 200:
        c.sendall(("HTTP/1.1 %d Nope\r\nContent-Length: 0\r\n\r\n" % args.status).encode())
        c.close()
        return
    hostport = first.split(" ")[1]
    host, port = hostport.rsplit(":", 1)
    host = host.strip("[]")
    if args.fake:
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        serve_echo(c)
        return
    t = target(host, int(port))
    c.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: t\r\n\r\n")
    relay(c, t)


def serve_socks4(c):
    head = recv_exact(c, 8)
    user = recv_until(c, b"\0")
    req = head + user
    ip = head[4:8]
    port = struct.unpack(">H", head[2:4])[0]
    if ip[:3] == b"\0\0\0" and ip[3] != 0:
        name = recv_until(c, b"\0")
        req += name
        host = name[:-1].decode()
    else:
        host = socket.inet_ntoa(ip)
    say("req " + binascii.hexlify(req).decode())
    t = target(host, port)
    c.sendall(b"\0\x5a" + head[2:8])
    relay(c, t)


def serve_socks5(c):
    g = recv_exact(c, 2)
    methods = recv_exact(c, g[1])
    say("greet " + binascii.hexlify(g + methods).decode())
    if args.greet:
        c.sendall(binascii.unhexlify(args.greet))
        if args.greet[2:] == "ff":
            c.close()
            return
        chosen = int(args.greet[2:], 16)
    else:
        chosen = 2 if args.auth else 0
        c.sendall(bytes([5, chosen]))
    if chosen == 2:
        v = recv_exact(c, 2)
        u = recv_exact(c, v[1])
        pl = recv_exact(c, 1)
        p = recv_exact(c, pl[0])
        say("auth " + binascii.hexlify(v + u + pl + p).decode())
        ok = (u + b":" + p).decode() == args.auth
        c.sendall(b"\x01" + (b"\0" if ok else b"\x01"))
        if not ok:
            c.close()
            return
    h = recv_exact(c, 4)
    if h[3] == 1:
        a = recv_exact(c, 4)
        host = socket.inet_ntoa(a)
    elif h[3] == 4:
        a = recv_exact(c, 16)
        host = socket.inet_ntop(socket.AF_INET6, a)
    else:
        n = recv_exact(c, 1)
        a = n + recv_exact(c, n[0])
        host = a[1:].decode()
    pb = recv_exact(c, 2)
    say("req " + binascii.hexlify(h + a + pb).decode())
    port = struct.unpack(">H", pb)[0]
    if args.reply:
        c.sendall(bytes([5, args.reply, 0, 1, 0, 0, 0, 0, 0, 0]))
        c.close()
        return
    t = target(host, port)
    if args.atyp == 1:
        bound = b"\x01\x7f\0\0\x01\x12\x34"
    elif args.atyp == 4:
        bound = b"\x04" + b"\0" * 15 + b"\x01" + b"\x12\x34"
    elif args.atyp == 3:
        bound = b"\x03\x05hello\x12\x34"
    else:
        bound = bytes([args.atyp]) + b"\0\0\0\0\0\0"
    if args.tail:
        c.sendall(b"\x05\x00\x00" + bytes([args.atyp]) + binascii.unhexlify(args.tail))
        time.sleep(2)
        c.close()
        t.close()
        return
    c.sendall(b"\x05\x00\x00" + bound)
    relay(c, t)


def serve_hello(c):
    try:
        h = recv_exact(c, 5)
        body = recv_exact(c, struct.unpack(">H", h[3:5])[0])
        # handshake header(4) version(2) random(32) session id
        p = 4 + 2 + 32
        p += 1 + body[p]
        n = struct.unpack(">H", body[p:p + 2])[0]
        suites = [struct.unpack(">H", body[p + 2 + i:p + 4 + i])[0] for i in range(0, n, 2)]
        say("suites " + " ".join("%04x" % s for s in suites))
    except (EOFError, OSError, IndexError, struct.error):
        say("suites ?")
    c.close()


def main():
    fam = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    ls = socket.socket(fam, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.rcvbuf:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    ls.bind((args.host, args.port))
    ls.listen(64)
    say("port %d" % ls.getsockname()[1])
    serve = globals()["serve_" + args.mode]
    deadline = time.time() + args.life
    count = 0
    while time.time() < deadline:
        r, _, _ = select.select([ls], [], [], 0.2)
        if not r:
            continue
        c, _ = ls.accept()
        count += 1
        say("conn %d" % count)

        def run(c=c):
            try:
                serve(c)
            except (EOFError, OSError):
                pass
        threading.Thread(target=run, daemon=True).start()
    os._exit(0)


main()

"""A raw HTTP client for the server's tests.

raw PORT TEXT      sends TEXT (Python escapes allowed) and prints the reply bytes
trickle PORT TEXT  sends TEXT one byte a second; prints how many bytes went
                   out before the server closed the connection
date PORT          prints how many seconds the reply's Date lies from now
"""
import codecs
import email.utils
import select
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    return s


def read_all(s):
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            return out
        out += b


def main():
    mode, port = sys.argv[1], sys.argv[2]
    if mode == "raw":
        s = connect(port)
        s.sendall(codecs.decode(sys.argv[3], "unicode_escape").encode("latin-1"))
        sys.stdout.buffer.write(read_all(s))
    elif mode == "trickle":
        s = connect(port)
        data = codecs.decode(sys.argv[3], "unicode_escape").encode("latin-1")
        sent = 0
        for b in data:
            r, _, _ = select.select([s], [], [], 1.0)
            if r and not s.recv(4096):
                break
            try:
                s.send(bytes([b]))
            except OSError:
                break
            sent += 1
        print(sent)
    elif mode == "date":
        s = connect(port)
        s.sendall(b"GET /hdr HTTP/1.0\r\n\r\n")
        head = read_all(s).split(b"\r\n\r\n")[0].decode()
        for line in head.split("\r\n"):
            if line.startswith("Date: "):
                d = email.utils.parsedate_to_datetime(line[6:])
                print(int(abs(d.timestamp() - time.time())))
                return
        print("no date")


main()

# python3's ssl module as a TLS peer of the TLS tests, on loopback.
#
#   tls_peer.py server --cert C --key K [--max 1.2] [--life S]
#       prints "port P" once it listens; per connection prints "version V"
#       and "cipher C", reads one line, answers it reversed (with its line
#       feed) and closes with a close notification.
#   tls_peer.py client --port P --ca F --host H [--max 1.2] --data TEXT
#       connects verifying H against F, prints "version V" and "cipher C",
#       sends TEXT and a line feed, prints "reply R" of the line that comes
#       back.
# --max 1.2 keeps the peer at TLS 1.2; otherwise it offers TLS 1.3 too.
import argparse
import socket
import ssl
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("mode")
ap.add_argument("--cert", default="")
ap.add_argument("--key", default="")
ap.add_argument("--ca", default="")
ap.add_argument("--host", default="localhost")
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--max", default="")
ap.add_argument("--data", default="")
ap.add_argument("--life", type=float, default=30)
args = ap.parse_args()


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_line(s):
    b = b""
    while not b.endswith(b"\n"):
        d = s.recv(1)
        if not d:
            break
        b += d
    return b


def limit(ctx):
    if args.max == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2


if args.mode == "server":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    limit(ctx)
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(8)
    say("port %d" % ls.getsockname()[1])
    ls.settimeout(args.life)
    end = time.time() + args.life
    while time.time() < end:
        try:
            c, _ = ls.accept()
        except OSError:
            break
        try:
            s = ctx.wrap_socket(c, server_side=True)
            say("version %s" % s.version())
            say("cipher %s" % s.cipher()[0])
            line = read_line(s)
            s.sendall(line.rstrip(b"\n")[::-1] + b"\n")
            s.unwrap()
            s.close()
        except (OSError, ssl.SSLError) as e:
            say("error %s" % e)
            c.close()
    sys.exit(0)

if args.mode == "client":
    ctx = ssl.create_default_context(cafile=args.ca)
    limit(ctx)
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", args.port), timeout=20),
                        server_hostname=args.host)
    say("version %s" % s.version())
    say("cipher %s" % s.cipher()[0])
    s.sendall(args.data.encode() + b"\n")
    say("reply %s" % read_line(s).decode().rstrip("\n"))
    s.close()
    sys.exit(0)

sys.exit(2)

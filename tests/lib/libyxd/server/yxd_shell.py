# Remote shell sessions (ioctl 10201) against a live yxd, through the client
# of yxd_rw.py, compared with dash, bash, coreutils and the user database.
#
#   yxd_shell.py SCENARIO JSON
# JSON: as yxd_rw.py, plus "bob"/"bobpw" (an account without the shell
# right) and scenario values. Prints "ok", or the first failure.
#
# After 10201 the connection carries frames: a type byte, a 32-bit
# little-endian length and the data (type 19 has no length, type 17 always
# 4 + 8 bytes). Server: 1 status, 2 exit status, 3 output, 4 error output.
# Client: 16 input, 17 resize, 18 command then exit, 19 heartbeat.
import json
import os
import pwd
import re
import select
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yxd_rw as rw  # noqa: E402
from yxd_rw import CFG, check  # noqa: E402

w = rw.w
SHELL = w.YXD_IOCTL_SHELL
DENIED = "Shell execution is denied."
PEER_CMD = "printf '%s|' \"a b\" 'c\"d'; echo; echo err >&2; exit 3"


def cesc(text):
    out = []
    for ch in text:
        out.append({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}.get(ch, ch))
    return "".join(out)


def req_text(user="", shell="", wdir="", pty=0, cmd=""):
    return "\t".join([user, "x", shell, wdir, str(pty), cesc(cmd)])


def frame(t, data=b""):
    if isinstance(data, str):
        data = data.encode()
    if t == 19:
        return bytes([19])
    return bytes([t]) + struct.pack("<I", len(data)) + data


def resize(cols, rows):
    return bytes([17]) + struct.pack("<I", 8) + struct.pack("<II", cols, rows)


class Shell:
    """A logged-in connection handed to a shell; collects what comes back."""

    def __init__(self, text, user=None, pwd=None, glued=b""):
        self.s = rw.conn(timeout=30)
        check(rw.login(self.s, user, pwd) == (0, ""), "login %s" % user)
        msg = w.message([w.u64("fd", 0), w.u32("cmd", SHELL), w.u32("len", 0),
                         w.binary("data", text.encode() + b"\0")])
        # Frames sent with the request arrive in the same receive.
        self.s.sendall(w.request(rw.IOCTL, msg) + glued)
        self.buf = b""
        self.frames = []
        self.closed = False

    def send(self, data):
        self.s.sendall(data)

    def pump(self, timeout):
        """Reads what arrives within timeout; False when nothing did."""
        if self.closed:
            return False
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return False
        try:
            d = self.s.recv(65536)
        except ConnectionResetError:
            d = b""
        if not d:
            self.closed = True
            return False
        self.buf += d
        while self.buf:
            t = self.buf[0]
            if len(self.buf) < 5:
                break
            n = struct.unpack_from("<I", self.buf, 1)[0]
            if len(self.buf) < 5 + n:
                break
            self.frames.append((t, self.buf[5:5 + n]))
            self.buf = self.buf[5 + n:]
        return True

    def of(self, t):
        return b"".join(d for ft, d in self.frames if ft == t)

    def statuses(self):
        return [d for ft, d in self.frames if ft == 1]

    def wait(self, cond, what, limit=30):
        end = time.time() + limit
        while not cond():
            check(time.time() < end, "timed out waiting for %s; frames %r" % (what, self.frames[-8:]))
            check(not self.closed or cond(), "closed waiting for %s; frames %r" % (what, self.frames))
            self.pump(0.5)

    def wait_out(self, pattern, limit=30):
        self.wait(lambda: re.search(pattern, self.of(3)) is not None, pattern)
        return re.search(pattern, self.of(3))

    def wait_exit(self):
        self.wait(lambda: self.of(2) != b"", "exit status")

    def settle(self, quiet=1.5):
        """Reads until nothing came for quiet seconds."""
        while self.pump(quiet):
            pass

    def close(self):
        self.s.close()


def peer(argv):
    return subprocess.run(argv, capture_output=True)


def check_ok_first(sh):
    st = sh.statuses()
    check(st and st[0] == b"OK\0", "first status %r" % st)


def sc_peers():
    """Pipes, a command: output, error output and status as the shells give them."""
    for shell, exe in (("sh", "sh"), ("", "sh"), ("bash", "bash"), ("/bin/dash", "dash")):
        sh = Shell(req_text(shell=shell, cmd=PEER_CMD))
        sh.wait_exit()
        sh.settle()
        want = peer([exe, "-c", PEER_CMD])
        check_ok_first(sh)
        check(sh.of(3) == want.stdout, "%s stdout %r != %r" % (exe, sh.of(3), want.stdout))
        check(sh.of(4) == want.stderr, "%s stderr %r != %r" % (exe, sh.of(4), want.stderr))
        check(sh.of(2) == b"3\0", "%s exit %r" % (exe, sh.of(2)))
        sh.close()


def sc_interactive():
    """sh without a command starts (dash: "-i"), answers its input; type 18
    runs one command and exits; heartbeats and glued frames pass."""
    sh = Shell(req_text(), glued=frame(19) + frame(16, "echo hi\n"))
    sh.wait_out(rb"hi\n")
    check_ok_first(sh)
    sh.send(frame(19) + frame(16, "echo $((1+2))ok\n"))
    sh.wait_out(rb"3ok\n")
    sh.close()
    for shell in ("", "bash"):
        sh = Shell(req_text(shell=shell))
        sh.send(frame(18, "echo x"))
        sh.wait_exit()
        sh.settle()
        check(sh.of(3) == b"x\n", "%s type 18 output %r" % (shell, sh.of(3)))
        check(sh.of(2) == b"0\0", "%s type 18 exit %r" % (shell, sh.of(2)))
        # The shell is gone: more input fails to reach it and the session ends.
        sh.send(frame(16, "echo more\n"))
        sh.wait(lambda: sh.closed, "close after the shell ended")
        sh.close()


def sc_cat():
    """cat as the shell: messages come back whole, large ones too."""
    sh = Shell(req_text(shell="cat"))
    data = bytes((i * 7 + 1) % 256 for i in range(200))
    f = frame(16, data)
    check(f[1] == 0xc8, "length byte")
    sh.send(f)
    sh.wait(lambda: len(sh.of(3)) >= 200, "200 bytes")
    check(sh.of(3) == data, "200 bytes back %r" % sh.of(3)[:16])
    big = os.urandom(3 << 20)
    sh.send(frame(16, big[:1 << 20]) + frame(19) + frame(16, big[1 << 20:]))
    sh.wait(lambda: len(sh.of(3)) >= 200 + len(big), "3 MiB back", limit=60)
    check(sh.of(3) == data + big, "3 MiB back differs")
    check(sh.of(2) == b"", "cat still runs")
    sh.close()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except FileNotFoundError:
        return False


def sc_pty():
    """A pseudo-terminal: output, window size, status of a command, the
    terminal's name; a disconnect ends the shell and what it started."""
    sh = Shell(req_text(pty=1))
    sh.send(frame(16, "echo MARK_$((6*7))\n"))
    sh.wait_out(rb"MARK_42")
    check_ok_first(sh)
    sh.send(resize(132, 43))
    sh.send(frame(16, "stty size\n"))
    sh.wait_out(rb"43 132")
    sh.send(frame(16, "sh -c 'exit 7'; echo rc=$?\n"))
    sh.wait_out(rb"rc=7")
    sh.send(frame(16, "tty\n"))
    sh.wait_out(rb"/dev/pts/\d+")
    sh.send(frame(16, "sleep 100 & echo PIDS $$ $!\n"))
    m = sh.wait_out(rb"PIDS (\d+) (\d+)")
    pids = [int(m.group(1)), int(m.group(2))]
    check(all(alive(p) for p in pids), "shell and child run")
    sh.close()
    end = time.time() + 5
    while any(alive(p) for p in pids) and time.time() < end:
        time.sleep(0.05)
    check(not any(alive(p) for p in pids), "still alive after the disconnect: %r" % pids)


def sc_denied():
    """An account without the shell right: the refusal, nothing started,
    the connection closed."""
    marker = "sleep 77.%d" % os.getpid()
    sh = Shell(req_text(cmd=marker), user=CFG["bob"], pwd=CFG["bobpw"])
    sh.wait(lambda: sh.closed, "close after the refusal")
    check(sh.statuses() == [DENIED.encode() + b"\0"], "statuses %r" % sh.statuses())
    check([t for t, _ in sh.frames] == [1], "frames %r" % sh.frames)
    ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    check(marker not in ps, "the command ran")
    sh.close()


def sc_nobody():
    """The account named runs the shell: its ids, groups, HOME and USER."""
    pw = pwd.getpwnam("nobody")
    cmd = "id -u; id -G; echo $HOME $USER $LOGNAME"
    sh = Shell(req_text(user="nobody", cmd=cmd))
    sh.wait_exit()
    sh.settle()
    check_ok_first(sh)
    want = "%s\n%s\n%s %s %s\n" % (peer(["id", "-u", "nobody"]).stdout.decode().strip(),
                                   peer(["id", "-G", "nobody"]).stdout.decode().strip(),
                                   pw.pw_dir, "nobody", "nobody")
    check(sh.of(3).decode() == want, "as nobody %r != %r" % (sh.of(3), want))
    check(sh.of(2) == b"0\0", "exit %r" % sh.of(2))
    sh.close()
    if not CFG.get("pty"):
        return
    # With a pseudo-terminal as well.
    sh = Shell(req_text(user="nobody", pty=1))
    sh.send(frame(16, "echo U=$(id -u)\n"))
    sh.wait_out(("U=%d\r?\n" % pw.pw_uid).encode())
    sh.close()


def sc_unknown_user():
    for pty in (0, 1):
        sh = Shell(req_text(user="no_such_user_%d" % os.getpid(), pty=pty, cmd="echo run"))
        sh.wait(lambda: sh.closed, "close after an unknown user")
        st = sh.statuses()
        check(len(st) == 1 and st[0] != b"OK\0" and st[0].endswith(b"\0") and len(st[0]) > 1,
              "statuses %r" % st)
        check(sh.of(3) == b"", "output %r" % sh.of(3))
        sh.close()


def sc_fds():
    """Descriptors of the daemon (other clients' sockets and files) never
    reach the shell."""
    holders = [rw.conn() for _ in range(20)]
    for h in holders[:2]:
        check(rw.login(h) == (0, ""), "holder login")
    files = []
    for i in range(300):
        p = os.path.join(CFG["dir"], "held%d" % i)
        open(p, "w").close()
        e, t, fd = rw.open_(holders[i % 2], p, rw.RO)
        check(e == 0, "open %s: %r" % (p, (e, t)))
        files.append(fd)
    sh = Shell(req_text(cmd="echo PID $$; read x"))
    m = sh.wait_out(rb"PID (\d+)")
    pid = int(m.group(1))
    fds = sorted(int(x) for x in os.listdir("/proc/%d/fd" % pid))
    check(fds == [0, 1, 2], "shell descriptors %r" % fds)
    sh.close()
    for h in holders:
        h.close()


def main():
    CFG.update(json.loads(sys.argv[2]))
    fn = globals().get("sc_" + sys.argv[1])
    if not fn:
        sys.exit("no scenario " + sys.argv[1])
    try:
        r = fn()
        print(r if isinstance(r, str) else "ok")
    except rw.Fail as e:
        print("FAIL", e)
    except Exception as e:  # noqa: BLE001
        print("ERROR %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()

// Standard error on a pseudo-terminal for a while, for output that differs
// on a terminal (colours); what was written comes back from finish().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct stderr_on_tty {
    int master = -1;
    int saved = -1;
    // False when the machine gives no pseudo-terminal: skip.
    bool ok = false;

    stderr_on_tty()
    {
        fflush(stderr);
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char *name = ptsname(master);
        int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0) return;
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t); // bytes as written: no CR before LF
            tcsetattr(slave, TCSANOW, &t);
        }
        saved = dup(2);
        dup2(slave, 2);
        close(slave);
        ok = true;
    }
    stderr_on_tty(const stderr_on_tty &) = delete;
    stderr_on_tty &operator=(const stderr_on_tty &) = delete;
    ~stderr_on_tty()
    {
        finish();
        if (master >= 0) close(master);
    }

    // Puts stderr back and returns what reached the terminal.
    std::string finish()
    {
        if (!ok) return "";
        ok = false;
        static const char end_mark[] = "\x01stderr_on_tty end\x01";
        fflush(stderr);
        (void)!write(2, end_mark, sizeof end_mark - 1);
        dup2(saved, 2);
        close(saved);
        saved = -1;
        // The terminal hands the bytes on in its own time: read up to the
        // mark (10 s only tell a hang).
        std::string out;
        char buf[4096];
        size_t at;
        while ((at = out.find(end_mark)) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return out + "<no end mark>";
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return out + "<no end mark>";
            out.append(buf, size_t(n));
        }
        return out.substr(0, at);
    }
};

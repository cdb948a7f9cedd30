// Serial ports.
#include "libpal/os/posix/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/basic/clock.h"
#include "libpal/os/assert.h"
#include "libpal/log/log2.h"

namespace
{

const struct {
    int32_t rate;
    speed_t speed;
} speeds[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
              {2400, B2400},   {1200, B1200},   {300, B300}};

} // namespace

int32_t os_serial_open(const char *path, int32_t baud)
{
    PL_CHK_ASSERT(path, -1);
    const speed_t *speed = nullptr;
    for (const auto &s : speeds)
        if (s.rate == baud) speed = &s.speed;
    if (!speed) {
        log_error("BaudRate=%d invaild\n", baud);
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_error_eno("open %s error: ", path);
        return -1;
    }
    struct termios tio;
    if (fcntl(fd, F_SETFL, 0) != 0) {
        log_error_eno("fcntl %s error: ", path);
    } else if (tcgetattr(fd, &tio) != 0) {
        log_error_eno("tcgetattr error: ");
    } else {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cflag &= ~tcflag_t(CSTOPB | PARENB | CSIZE);
        tio.c_cflag |= CS8;
        cfsetispeed(&tio, *speed);
        cfsetospeed(&tio, *speed);
        if (tcsetattr(fd, TCSANOW, &tio) == 0) return fd;
        log_error_eno("tcsetattr error: ");
    }
    int eno = errno;
    close(fd);
    errno = eno;
    return -1;
}

int32_t os_serial_read(int32_t fd, void *buf, uint32_t len, int32_t timeout_ms)
{
    PL_CHK_ASSERT(fd >= 0 && (buf || !len), -1);
    auto *p = static_cast<uint8_t *>(buf);
    uint64_t deadline = timeout_ms < 0 ? 0 : os_clock_ms() + uint64_t(timeout_ms);
    uint32_t got = 0;
    while (got < len) {
        int wait = -1;
        if (timeout_ms >= 0) {
            uint64_t now = os_clock_ms();
            wait = now >= deadline ? 0 : int(deadline - now);
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_error_eno("select error: ");
            return got ? int32_t(got) : -1;
        }
        if (n == 0) break; // the time is up: what came so far
        ssize_t r = read(fd, p + got, len - got);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return got ? int32_t(got) : -1;
        }
        if (r == 0) break;
        got += uint32_t(r);
    }
    return int32_t(got);
}

int32_t os_serial_write(int32_t fd, const void *buf, uint32_t len)
{
    PL_CHK_ASSERT(fd >= 0 && (buf || !len), -1);
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, p + done, len - done);
        if (w >= 0) {
            done += uint32_t(w);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, 1000);
    }
    return int32_t(len);
}

int32_t os_serial_close(int32_t fd)
{
    return close(fd);
}

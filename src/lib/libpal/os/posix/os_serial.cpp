// Serial ports: timed reads and whole-length writes on a descriptor.
#include "libpal/os/posix/os_serial.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/os/assert.h"

// poll() rather than select(): any descriptor value works.
static int32_t wait_readable(int32_t fd, int32_t timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) log_error_eno("select error: ");
    return r;
}

int32_t os_serial_read(int32_t fd, void *buf, size_t len, int32_t timeout_ms)
{
    PL_CHK_ASSERT(fd >= 0 && (buf || !len) && len <= INT32_MAX, -1);
    auto *p = static_cast<char *>(buf);
    uint64_t start = os_clock_ms();
    size_t done = 0;
    while (done < len) {
        int32_t left = timeout_ms;
        if (timeout_ms >= 0) {
            uint64_t spent = os_clock_ms() - start;
            left = spent >= static_cast<uint64_t>(timeout_ms)
                       ? 0
                       : static_cast<int32_t>(static_cast<uint64_t>(timeout_ms) - spent);
        }
        int r = wait_readable(fd, left);
        if (r < 0) return done ? static_cast<int32_t>(done) : -1;
        if (r == 0) break;
        ssize_t n = read(fd, p + done, len - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

int32_t os_serial_write(int32_t fd, const void *buf, size_t len)
{
    PL_CHK_ASSERT(fd >= 0 && (buf || !len) && len <= INT32_MAX, -1);
    auto *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            sleep(1);
            continue;
        }
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(len);
}

int32_t os_serial_close(int32_t fd)
{
    return close(fd);
}

#include "libpal/log/log_ring.h"

#include <cstring>

void log_ring::add(const char *text, size_t n)
{
    constexpr size_t cap = LOG_RING_SIZE - 1;
    if (n >= cap) {
        memcpy(buf, text + (n - cap), cap);
        len = cap;
        buf[len] = '\0';
        return;
    }
    if (len + n > cap) {
        size_t need = len + n - cap;
        // the first line feed at or past need-1 ends the dropped part
        const char *lf = static_cast<const char *>(memchr(buf + need - 1, '\n', len - (need - 1)));
        size_t drop = lf ? static_cast<size_t>(lf - buf) + 1 : len;
        memmove(buf, buf + drop, len - drop);
        len -= drop;
    }
    memcpy(buf + len, text, n);
    len += n;
    buf[len] = '\0';
}

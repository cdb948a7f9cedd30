// The text buffer: one block that doubles when it fills (up to
// STR_BUF_MAX_CAPACITY), formatted into in place and kept NUL-terminated,
// and the duration texts, which are built in such a buffer and copied out.
#include "libpal/string/str_buf.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/memory/mem.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_safe.h"

namespace
{

constexpr size_t INITIAL_CAPACITY = 4096;

void wipe(void *p, size_t n)
{
    if (p && n) explicit_bzero(p, n);
}

void release_storage(str_buf *b)
{
    if (b->secret) wipe(b->data, b->capacity);
    os_free(b->data);
    b->data = nullptr;
}

// Makes room for need bytes (text and NUL); false, with the buffer unchanged,
// when that is too much or the storage cannot grow.
bool reserve(str_buf *b, size_t need)
{
    if (need <= b->capacity) return true;
    if (need > STR_BUF_MAX_CAPACITY) return false;
    size_t cap = b->capacity;
    while (cap <= need)
        cap *= cap < 0x10000 ? 4 : 2;
    if (cap > STR_BUF_MAX_CAPACITY) cap = STR_BUF_MAX_CAPACITY;
    char *p;
    if (b->secret) {
        // Allocate, copy and wipe so that no copy of the text is left behind.
        p = static_cast<char *>(os_malloc(cap));
        if (!p) return false;
        memcpy(p, b->data, b->capacity);
        release_storage(b);
    } else {
        p = static_cast<char *>(os_realloc(b->data, cap));
        if (!p) return false;
    }
    memset(p + b->capacity, 0, cap - b->capacity);
    b->data = p;
    b->capacity = cap;
    return true;
}

str_buf *new_buf(bool secret)
{
    auto *b = static_cast<str_buf *>(os_malloc0(sizeof(str_buf)));
    if (!b) return nullptr;
    b->data = static_cast<char *>(os_malloc0(INITIAL_CAPACITY));
    if (!b->data) {
        os_free(b);
        return nullptr;
    }
    b->capacity = INITIAL_CAPACITY;
    b->secret = secret;
    return b;
}

} // namespace

str_buf *str_buf_new()
{
    return new_buf(false);
}

str_buf *str_buf_new_secret()
{
    return new_buf(true);
}

int32_t str_buf_free(str_buf *b)
{
    if (!b) return 0;
    release_storage(b);
    os_free(b);
    return 0;
}

int32_t str_buf_free_wipe(str_buf *b)
{
    if (!b) return 0;
    wipe(b->data, b->capacity);
    return str_buf_free(b);
}

char *str_buf_detach(str_buf *b)
{
    if (!b) return nullptr;
    char *text = nullptr;
    if (b->len)
        text = b->data;
    else
        release_storage(b);
    os_free(b);
    return text;
}

char *str_buf_detach_dup(str_buf *b)
{
    char *text = str_buf_detach(b);
    return text ? text : os_strdup("");
}

int32_t str_buf_clear(str_buf *b)
{
    b->len = 0;
    b->data[0] = '\0';
    b->data[1] = '\0';
    return 0;
}

char *str_buf_data(str_buf *b)
{
    return b->len ? b->data : nullptr;
}

int32_t str_buf_append(str_buf *b, const void *bytes, size_t count)
{
    if (!count) return 0;
    if (count > STR_BUF_MAX_CAPACITY || !reserve(b, b->len + count + 1)) return -1;
    memcpy(b->data + b->len, bytes, count);
    b->len += count;
    b->data[b->len] = '\0';
    return 0;
}

int32_t str_buf_vprintf(str_buf *b, const char *fmt, va_list ap)
{
    // Format straight into the spare storage; grow and format again when the
    // text did not fit.
    size_t room = b->capacity - b->len;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(b->data + b->len, room, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        b->data[b->len] = '\0';
        return -1;
    }
    if (size_t(n) >= room) {
        memset(b->data + b->len, 0, room);
        if (!reserve(b, b->len + size_t(n) + 1)) return -1;
        va_copy(ap2, ap);
        int m = vsnprintf(b->data + b->len, b->capacity - b->len, fmt, ap2);
        va_end(ap2);
        if (m != n) {
            memset(b->data + b->len, 0, b->capacity - b->len);
            return -1;
        }
    }
    b->len += size_t(n);
    return n;
}

int32_t str_buf_printf(str_buf *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = str_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

int32_t str_buf_cat(str_buf *b, const char *s)
{
    return str_buf_append(b, s, strlen(s));
}

int32_t str_buf_add_chr(str_buf *b, char c)
{
    return str_buf_append(b, &c, 1);
}

int32_t str_buf_add_chr_once(str_buf *b, char c)
{
    if (b->len && b->data[b->len - 1] == c) return 0;
    return str_buf_add_chr(b, c);
}

void str_buf_del_last_chr(str_buf *b)
{
    if (b->len) b->data[--b->len] = '\0';
}

void str_buf_drop_tail(str_buf *b, size_t count)
{
    if (!b->len) return;
    size_t n = count < b->len ? count : b->len;
    b->len -= n;
    memset(b->data + b->len, 0, n);
}

int32_t str_buf_replace(str_buf *b, const char *old_text, const char *new_text)
{
    char *r = str_relace(b->data, old_text, new_text);
    if (!r) return -1;
    size_t rlen = strlen(r);
    int32_t rc = 0;
    if (!reserve(b, rlen + 1)) {
        rc = -1;
    } else {
        if (b->secret) wipe(b->data, b->len);
        b->len = 0;
        rc = str_buf_append(b, r, rlen);
        if (rlen == 0) b->data[0] = '\0';
    }
    if (b->secret) wipe(r, rlen);
    os_free(r);
    return rc;
}

// ---- duration texts ----

namespace
{

// Copies a finished text into the caller buffer (error mode: too long a text
// leaves it empty and is logged).
char *put_text(const std::string &s, char *buf, size_t size)
{
    str_safecopy(buf, size, s.c_str());
    return buf;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char tmp[128];
    va_list ap;
    va_start(ap, f);
    vsnprintf(tmp, sizeof(tmp), f, ap);
    va_end(ap);
    return tmp;
}

const char *plural(uint64_t n)
{
    return n > 1 ? "s" : "";
}

// Splits a non-negative number of seconds into whole seconds and fraction,
// keeping the whole part inside int64.
void split_secs(double secs, int64_t *whole, double *frac)
{
    if (!(secs >= 0)) { // negative or NaN
        *whole = 0;
        *frac = 0;
        return;
    }
    if (secs >= 9.2e18) {
        *whole = INT64_C(9200000000000000000);
        *frac = 0;
        return;
    }
    *whole = static_cast<int64_t>(secs);
    *frac = secs - double(*whole);
}

} // namespace

char *str_msec_text(uint64_t ms, char *buf, size_t size)
{
    if (ms == UINT64_MAX) return put_text("N/A", buf, size);
    if (ms >= 1000) return put_text(fmt("%0.3f s", double(ms) / 1000), buf, size);
    return put_text(fmt("%" PRIu64 " ms", ms), buf, size);
}

char *str_nsec_text(uint64_t ns, char *buf, size_t size)
{
    if (ns == UINT64_MAX) return put_text("N/A", buf, size);
    if (ns > 999999999) return put_text(fmt("%0.3f s", double(ns) / 1e9), buf, size);
    if (ns > 999999) return put_text(fmt("%0.3f ms", double(ns) / 1e6), buf, size);
    if (ns > 999) return put_text(fmt("%0.3f us", double(ns) / 1000), buf, size);
    return put_text(fmt("%" PRIu64 " ns", ns), buf, size);
}

char *str_duration_text(double secs, char *buf, size_t size)
{
    std::string out;
    if (secs < 0) {
        // Durations are not negative; such a value is shown with a sign.
        out = "-";
        secs = -secs;
    }
    int64_t s;
    double frac;
    split_secs(secs, &s, &frac);
    if (s >= 86400) {
        int64_t d = s / 86400;
        out += fmt("%" PRId64 " day%s ", d, plural(uint64_t(d)));
        s -= d * 86400;
    }
    if (s >= 3600) {
        int64_t h = s / 3600;
        out += fmt("%" PRId64 " hour%s ", h, plural(uint64_t(h)));
        s %= 3600;
    }
    if (s >= 60) {
        int64_t m = s / 60;
        out += fmt("%" PRId64 " minute%s", m, plural(uint64_t(m)));
        return put_text(out, buf, size);
    }
    double rest = double(s) + frac;
    out += fmt("%0.3f second%s", rest, rest > 1.0 ? "s" : "");
    return put_text(out, buf, size);
}

char *str_time_span_text(double secs, char *buf, size_t size)
{
    std::string sign;
    if (secs < 0) {
        sign = "-";
        secs = -secs;
    }
    int64_t s;
    double frac;
    split_secs(secs, &s, &frac);
    int64_t days = s >= 86400 ? s / 86400 : 0;
    s -= days * 86400;
    int64_t hours = s >= 3600 ? s / 3600 : 0;
    s -= hours * 3600;
    int64_t mins = s >= 60 ? s / 60 : 0;
    s -= mins * 60;
    double sec = double(s) + frac;
    std::string f = fmt("%.3f", sec);
    size_t dot = f.find('.');
    std::string suffix = dot == std::string::npos ? "" : f.substr(dot);
    int whole = static_cast<int>(sec);
    if (days > 0)
        return put_text(sign + fmt("%" PRId64 "_%02d:%02d:%02d%s", days, int(hours), int(mins),
                                   whole, suffix.c_str()),
                        buf, size);
    if (hours > 0)
        return put_text(sign +
                            fmt("%02d:%02d:%02d%s", int(hours), int(mins), whole, suffix.c_str()),
                        buf, size);
    return put_text(sign + fmt("%02d:%02d%s", int(mins), whole, suffix.c_str()), buf, size);
}

char *str_hours_text(uint64_t hours, char *buf, size_t size)
{
    std::string out;
    uint64_t h = hours;
    if (h >= 8760) {
        uint64_t y = h / 8760;
        out += fmt("%" PRIu64 " year%s ", y, plural(y));
        h %= 8760;
    }
    if (h >= 720) {
        uint64_t m = h / 720;
        out += fmt("%" PRIu64 " month%s ", m, plural(m));
        h %= 720;
    }
    if (h >= 24) {
        uint64_t d = h / 24;
        out += fmt("%" PRIu64 " day%s ", d, plural(d));
        h %= 24;
    }
    out += fmt("%" PRIu64 " hour%s ", h, plural(h));
    return put_text(out, buf, size);
}

// Time and time text.
#include "libpal/os/os_time.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/log/log2.h"

namespace
{

bool to_time_t(int64_t sec, time_t *out)
{
    if (sec < int64_t(std::numeric_limits<time_t>::min()) ||
        sec > int64_t(std::numeric_limits<time_t>::max()))
        return false;
    *out = time_t(sec);
    return true;
}

// Reads one field as "%d" does (blanks, an optional sign, digits) from
// *p; at most 9 digits.
bool scan_int(const char **p, int *out)
{
    const char *s = *p;
    while (*s && isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    int v = 0, n = 0;
    while (isdigit(static_cast<unsigned char>(*s))) {
        if (++n > 9) return false;
        v = v * 10 + (*s++ - '0');
    }
    *out = neg ? -v : v;
    *p = s;
    return true;
}

// A literal of the layout: a blank matches any run of blanks (also none).
bool scan_lit(const char **p, char c)
{
    const char *s = *p;
    if (c == ' ') {
        while (*s && isspace(static_cast<unsigned char>(*s)))
            ++s;
    } else {
        if (*s != c) return false;
        ++s;
    }
    *p = s;
    return true;
}

// Exactly n digits.
bool digits(const char *s, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

char static_fmt_buf[64];
char static_sec_buf[24];

} // namespace

char *os_get_time_type2(const struct tm *tm, const uint32_t *ns, int32_t type, char *out,
                        size_t size)
{
    PL_CHK_ASSERT(tm && out && size, out);
    const int y = tm->tm_year + 1900, mo = tm->tm_mon + 1, d = tm->tm_mday;
    const int h = tm->tm_hour, mi = tm->tm_min, s = tm->tm_sec;
    const uint32_t n = ns ? *ns : 0;
    switch (type) {
    case 0:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        break;
    case 1:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s,
                      int(n / 1000000));
        break;
    case 2:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s,
                      int(n / 1000));
        break;
    case 3:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", y, mo, d, h, mi, s, int(n));
        break;
    case 4:
        str_sprintf_s(out, size, "%02d:%02d:%02d", h, mi, s);
        break;
    case 5:
        str_sprintf_s(out, size, "%02d:%02d:%02d.%03d", h, mi, s, int(n / 1000000));
        break;
    case 6:
        str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
        break;
    case 7:
        str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s,
                      int(n / 1000000));
        break;
    case 8:
        str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d%06d", y, mo, d, h, mi, s, int(n / 1000));
        break;
    case 9:
        str_sprintf_s(out, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
        break;
    default:
        log_error("invalid type=%d", type);
        break;
    }
    return out;
}

char *os_time_fmt_local(const os_timespec *ts, int32_t type, char *out, size_t size)
{
    PL_CHK_ASSERT(ts && out && size, out);
    out[0] = '\0';
    struct tm tm;
    if (!os_localtime(ts->tv_sec, &tm)) return out;
    uint32_t ns = uint32_t(ts->tv_nsec);
    return os_get_time_type2(&tm, &ns, type, out, size);
}

char *os_time_fmt_utc(const os_timespec *ts, int32_t type, char *out, size_t size)
{
    PL_CHK_ASSERT(ts && out && size, out);
    out[0] = '\0';
    time_t t;
    struct tm tm;
    if (!to_time_t(ts->tv_sec, &t) || !gmtime_r(&t, &tm)) return out;
    uint32_t ns = uint32_t(ts->tv_nsec);
    return os_get_time_type2(&tm, &ns, type, out, size);
}

char *os_time_fmt_local_static(const os_timespec *ts, int32_t type)
{
    return os_time_fmt_local(ts, type, static_fmt_buf, sizeof static_fmt_buf);
}

char *os_time_str(int32_t type, char *out, size_t size)
{
    os_timespec now;
    os_clock_realtime(&now);
    return os_time_fmt_local(&now, type, out, size);
}

char *os_time_str_static(int32_t type)
{
    return os_time_str(type, static_fmt_buf, sizeof static_fmt_buf);
}

char *os_time_sec_str(int64_t sec, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, out);
    struct tm tm;
    if (!os_localtime(sec, &tm)) {
        str_sprintf_s(out, size, "0000-00-00 00:00:00");
        return out;
    }
    return os_get_time_type2(&tm, nullptr, 0, out, size);
}

char *os_time_sec_str_static(int64_t sec)
{
    return os_time_sec_str(sec, static_sec_buf, sizeof static_sec_buf);
}

char *os_time_date_str(const char *key, char *out, size_t size)
{
    PL_CHK_ASSERT(key != nullptr && out != nullptr && size != 0, out);
    static const struct {
        const char *key;
        int64_t back;
    } days[] = {
        {"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
    for (const auto &d : days) {
        if (strcmp(key, d.key) != 0) continue;
        struct tm tm;
        if (!os_localtime(os_time_sec() - d.back, &tm))
            str_sprintf_s(out, size, "0000-00-00");
        else
            str_sprintf_s(out, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday);
        return out;
    }
    return out;
}

char *os_elapsed_str2(uint64_t start_us, uint64_t now_us, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, out);
    uint64_t us = now_us > start_us ? now_us - start_us : 0;
    str_sprintf_s(out, size, "%d.%06u", int(us / 1000000), unsigned(us % 1000000));
    return out;
}

char *os_elapsed_str(uint64_t start_us, char *out, size_t size)
{
    return os_elapsed_str2(start_us, os_clock_us(), out, size);
}

int32_t os_time_parse(const char *text, int32_t type, struct tm *tm)
{
    PL_CHK_ASSERT(text && tm, -1);
    int f[6] = {};
    const char *p = text;
    int64_t offset = 0;
    bool zone = false;
    switch (type) {
    case 0: {
        // Date fields required; each time field only while they continue.
        const char seps[6] = {0, '-', '-', ' ', ':', ':'};
        int n = 0;
        for (; n < 6; ++n) {
            const char *q = p;
            if (n && !scan_lit(&q, seps[n])) break;
            if (!scan_int(&q, &f[n])) break;
            p = q;
        }
        if (n < 3) return -1;
        tm->tm_year = f[0] - 1900;
        tm->tm_mon = f[1] - 1;
        tm->tm_mday = f[2];
        if (n > 3) tm->tm_hour = f[3];
        if (n > 4) tm->tm_min = f[4];
        if (n > 5) tm->tm_sec = f[5];
        tm->tm_isdst = -1;
        return 0;
    }
    case 6: {
        const int widths[6] = {4, 2, 2, 2, 2, 2};
        for (int i = 0; i < 6; ++i) {
            if (!digits(p, widths[i], &f[i])) return -1; // stops at the NUL
            p += widths[i];
        }
        break;
    }
    case 9: {
        if (!scan_int(&p, &f[0]) || !scan_lit(&p, '-') || !scan_int(&p, &f[1]) ||
            !scan_lit(&p, '-') || !scan_int(&p, &f[2]))
            return -1;
        if (!*p) return -1;
        ++p; // any one character between the date and the time
        if (!scan_int(&p, &f[3]) || !scan_lit(&p, ':') || !scan_int(&p, &f[4]) ||
            !scan_lit(&p, ':') || !scan_int(&p, &f[5]))
            return -1;
        // The zone follows the seconds, after an optional fraction.
        if (*p == '.')
            for (++p; isdigit(static_cast<unsigned char>(*p)); ++p) {
            }
        if (*p == 'Z' || *p == 'z') {
            zone = true;
        } else if (*p == '+' || *p == '-') {
            int sign = *p == '-' ? -1 : 1;
            const char *q = p + 1;
            int hh = 0, mm = 0;
            size_t hd = 0;
            while (hd < 3 && isdigit(static_cast<unsigned char>(q[hd])))
                ++hd;
            if (hd >= 1 && hd <= 2 && q[hd] == ':') {
                size_t md = 0;
                while (md < 3 && isdigit(static_cast<unsigned char>(q[hd + 1 + md])))
                    ++md;
                if (md < 1 || md > 2) return -1;
                digits(q, int(hd), &hh);
                digits(q + hd + 1, int(md), &mm);
            } else if (!digits(q, 2, &hh) || !digits(q + 2, 2, &mm)) {
                return -1;
            }
            if (hh > 14 || mm > 59) return -1;
            offset = sign * (int64_t(hh) * 3600 + int64_t(mm) * 60);
            zone = true;
        }
        break;
    }
    default:
        return -1;
    }
    struct tm t = *tm;
    t.tm_year = f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    t.tm_isdst = -1;
    if (zone) {
        struct tm u = t;
        u.tm_isdst = 0;
        errno = 0;
        time_t secs = timegm(&u);
        if (secs == time_t(-1) && errno != 0) return -1;
        secs -= time_t(offset);
        if (!gmtime_r(&secs, &t)) return -1;
        t.tm_isdst = -1;
    }
    *tm = t;
    return 0;
}

int64_t os_time_parse_local(const char *text, int32_t type)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (os_time_parse(text, type, &tm) != 0) return 0;
    return os_mktime(&tm);
}

int64_t os_time_parse_utc(const char *text, int32_t type)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (os_time_parse(text, type, &tm) != 0) return 0;
    return os_timegm(&tm);
}

int64_t os_time_parse_default(const char *text)
{
    return os_time_parse_local(text, 0);
}

struct tm *os_localtime(int64_t sec, struct tm *out)
{
    static thread_local struct tm own;
    if (!out) out = &own;
    time_t t;
    if (!to_time_t(sec, &t)) return nullptr;
    return localtime_r(&t, out);
}

int64_t os_mktime(struct tm *tm)
{
    PL_CHK_ASSERT(tm, -1);
    return int64_t(mktime(tm));
}

int64_t os_timegm(struct tm *tm)
{
    PL_CHK_ASSERT(tm, -1);
    return int64_t(timegm(tm));
}

uint32_t os_local_date_packed()
{
    struct tm tm;
    if (!os_localtime(os_time_sec(), &tm)) return 0;
    return uint32_t(tm.tm_year) << 16 | uint32_t(tm.tm_mon) << 8 | uint32_t(tm.tm_mday);
}

void os_get_local_systime(os_systime *st)
{
    PL_CHK_ASSERT_VOID(st);
    memset(st, 0, sizeof *st);
    os_timespec now;
    os_clock_realtime(&now);
    struct tm tm;
    if (!os_localtime(now.tv_sec, &tm)) return;
    st->year = uint16_t(tm.tm_year + 1900);
    st->month = uint16_t(tm.tm_mon + 1);
    st->weekday = uint16_t(tm.tm_wday);
    st->day = uint16_t(tm.tm_mday);
    st->hour = uint16_t(tm.tm_hour);
    st->minute = uint16_t(tm.tm_min);
    st->second = uint16_t(tm.tm_sec);
    st->millisecond = uint16_t(now.tv_nsec / 1000000);
}

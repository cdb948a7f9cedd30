// Sizes with unit suffixes read through unit tables (a plain decimal with
// an optional fraction and exponent, times the unit), and speeds and counts
// written as short texts.
#include "libpal/string/str_size.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

namespace
{

constexpr size_t SIZE_TEXT_MAX = 256;

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_dec(char c)
{
    return c >= '0' && c <= '9';
}

// A plain decimal: digits with an optional fraction and exponent, nothing else.
bool is_decimal_number(const char *p, const char *end)
{
    size_t digits = 0;
    while (p < end && is_dec(*p)) {
        p++;
        digits++;
    }
    if (p < end && *p == '.')
        for (p++; p < end && is_dec(*p); p++)
            digits++;
    if (!digits) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < end && (*p == '+' || *p == '-')) p++;
        if (p == end || !is_dec(*p)) return false;
        while (p < end && is_dec(*p))
            p++;
    }
    return p == end;
}

uint64_t bad_size(const char *text)
{
    log_warn("invalid size [%.64s]", text);
    return 0;
}

} // namespace

uint64_t str_size_parse_tab(const char *text, const str_size_unit *tab)
{
    if (!text || !*text) return 0;
    char c0 = text[0];
    if (c0 == '+' || c0 == '-' || c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return bad_size(text);
    size_t len = strnlen(text, SIZE_TEXT_MAX + 1);
    if (len > SIZE_TEXT_MAX) return bad_size(text);
    size_t nlen = len;
    while (nlen > 0 && is_letter(text[nlen - 1]))
        nlen--;
    if (len - nlen > 2 || nlen == 0) return bad_size(text);
    if (!is_decimal_number(text, text + nlen)) return bad_size(text);
    char num[SIZE_TEXT_MAX + 1];
    memcpy(num, text, nlen);
    num[nlen] = '\0';
    double value = strtod(num, nullptr);
    for (const char *suffix = text + nlen; *suffix;) {
        const str_size_unit *row = tab;
        for (; row->name[0]; row++)
            if (strncasecmp(suffix, row->name, strlen(row->name)) == 0) break;
        if (!row->name[0]) return bad_size(text);
        value *= double(row->mult);
        suffix += strlen(row->name);
    }
    // 2^64 and above do not fit; the cast itself would be undefined.
    if (!(value < 18446744073709551616.0)) return bad_size(text);
    return static_cast<uint64_t>(value);
}

uint64_t str_size_parse(const char *text)
{
    return str_size_parse_tab(text, str_size_units);
}

char *str_size_text_buf(uint64_t value, uint32_t divisor, char *buf, size_t size)
{
    if (value == 0) {
        str_safecopy(buf, size, "0");
        return buf;
    }
    if (divisor) {
        unsigned __int128 q = (static_cast<unsigned __int128>(value) + divisor / 2) / divisor;
        str_sprintf_s(buf, size, "%" PRIu64, static_cast<uint64_t>(q));
        return buf;
    }
    static const char units[] = "KMGTPEZY";
    int unit = -1;
    uint64_t rem = 0;
    while (value >= 1024 && unit + 1 < int(sizeof(units) - 1)) {
        rem = value % 1024;
        value /= 1024;
        unit++;
    }
    if (unit < 0) {
        str_sprintf_s(buf, size, "%" PRIu64, value);
        return buf;
    }
    unsigned dec = unsigned((rem * 10 + 512) / 1024);
    if (dec == 10)
        str_sprintf_s(buf, size, "%" PRIu64 "%c", value + 1, units[unit]);
    else if (dec == 0)
        str_sprintf_s(buf, size, "%" PRIu64 "%c", value, units[unit]);
    else
        str_sprintf_s(buf, size, "%" PRIu64 ".%u%c", value, dec, units[unit]);
    return buf;
}

char *str_size_text(uint64_t value, uint32_t divisor)
{
    thread_local char area[21];
    return str_size_text_buf(value, divisor, area, sizeof(area));
}

char *str_size_normalize(char *text, size_t size)
{
    char area[32];
    str_size_text_buf(str_size_parse(text), 0, area, sizeof(area));
    str_safecopy(text, size, area);
    return text;
}

char *str_size_reformat(const char *text, char *buf, size_t size)
{
    return str_size_text_buf(str_size_parse(text), 0, buf, size);
}

char *str_fmt_speed(double bps, char *buf, size_t size)
{
    if (bps > 1073741824.0)
        str_sprintf_s(buf, size, "%0.3fGB/S", bps / 1073741824.0);
    else if (bps > 1048576.0)
        str_sprintf_s(buf, size, "%0.2fMB/S", bps / 1048576.0);
    else if (bps > 1024.0)
        str_sprintf_s(buf, size, "%0.1fKB/S", bps / 1024.0);
    else
        str_sprintf_s(buf, size, "%0.0fB/S", bps);
    return buf;
}

char *str_fmt_count(uint64_t count, char *buf, size_t size)
{
    if (count > 99999999)
        str_sprintf_s(buf, size, "%0.2f Y", double(count) / 100000000.0);
    else if (count > 9999)
        str_sprintf_s(buf, size, "%0.2f W", double(count) / 10000.0);
    else if (count >= 1000)
        str_sprintf_s(buf, size, "%0.2f Q", double(count) / 1000.0);
    else
        str_sprintf_s(buf, size, "%" PRIu64 " B", count);
    return buf;
}

// Number parsers: the strict ones (the whole trimmed text is the number,
// range-checked per type, a refusal logged with errno EINVAL or ERANGE), the
// C-style parser with base prefixes, and dotted version texts.
#include "libpal/string/str_num.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_ptr.h"

namespace
{

constexpr size_t WORK_SIZE = 4096;

// Copies s into work and trims it; the result points into work.
char *trimmed_copy(const char *s, char *work)
{
    if (str_safecopy(work, WORK_SIZE, s) != 0) work[0] = '\0';
    return str_trim(work);
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool is_dec(char c)
{
    return c >= '0' && c <= '9';
}

int64_t parse_signed(const char *s, int64_t min, int64_t max)
{
    char work[WORK_SIZE];
    if (!s) {
        log_warn("null str [%s]", "(null)");
        errno = EINVAL;
        return 0;
    }
    char *t = trimmed_copy(s, work);
    if (!*t) {
        log_warn("null str [%s]", s);
        errno = EINVAL;
        return 0;
    }
    bool neg = false;
    const char *d = t;
    if (*d == '+' || *d == '-') neg = *d++ == '-';
    if (!str_chk_chrs(d, STR_CHK_DIGIT)) {
        log_warn("illegal char [%s]", t);
        errno = EINVAL;
        return 0;
    }
    if (!*d) {
        errno = EINVAL;
        return 0;
    }
    uint64_t limit = neg ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
    uint64_t mag = 0;
    for (; *d; d++) {
        unsigned v = unsigned(*d - '0');
        if (mag > (limit - v) / 10) {
            log_error("overflow [%s]", t);
            pl_dump_stack();
            errno = ERANGE;
            return 0;
        }
        mag = mag * 10 + v;
    }
    errno = 0;
    return neg ? int64_t(0 - mag) : int64_t(mag);
}

// digits: how many digits the type holds (leading zeros aside).
uint64_t parse_unsigned(const char *s, uint64_t max, size_t digits, bool hex)
{
    char work[WORK_SIZE];
    PL_ASSERT(s != nullptr);
    char *t = trimmed_copy(s, work);
    if (!str_chk_chrs(t, hex ? STR_CHK_XDIGIT : STR_CHK_DIGIT)) {
        log_warn("illegal char [%s]", t);
        errno = EINVAL;
        return 0;
    }
    if (!*t) {
        log_warn("null str [%s]", s);
        errno = EINVAL;
        return 0;
    }
    const char *d = t;
    while (*d == '0' && d[1])
        d++;
    if (strlen(d) > digits) {
        log_error("overlimit [%s]", t);
        pl_dump_stack();
        errno = ERANGE;
        return 0;
    }
    unsigned __int128 v = 0;
    for (; *d; d++)
        v = v * (hex ? 16 : 10) + unsigned(digit_value(*d));
    if (v > max) {
        log_error("overflow [%s]", t);
        pl_dump_stack();
        errno = ERANGE;
        return 0;
    }
    errno = 0;
    return uint64_t(v);
}

} // namespace

int64_t str_atoll(const char *s)
{
    return parse_signed(s, INT64_MIN, INT64_MAX);
}

int32_t str_atoi(const char *s)
{
    return int32_t(parse_signed(s, INT32_MIN, INT32_MAX));
}

uint64_t str_ato64u(const char *s)
{
    return parse_unsigned(s, UINT64_MAX, 20, false);
}

uint32_t str_ato32u(const char *s)
{
    return uint32_t(parse_unsigned(s, UINT32_MAX, 10, false));
}

uint16_t str_ato16u(const char *s)
{
    return uint16_t(parse_unsigned(s, UINT16_MAX, 5, false));
}

uint8_t str_ato8u(const char *s)
{
    return uint8_t(parse_unsigned(s, UINT8_MAX, 3, false));
}

uint64_t str_ato64x(const char *s)
{
    return parse_unsigned(s, UINT64_MAX, 16, true);
}

uint32_t str_ato32x(const char *s)
{
    return uint32_t(parse_unsigned(s, UINT32_MAX, 8, true));
}

uint16_t str_ato16x(const char *s)
{
    return uint16_t(parse_unsigned(s, UINT16_MAX, 4, true));
}

uint8_t str_ato8x(const char *s)
{
    return uint8_t(parse_unsigned(s, UINT8_MAX, 2, true));
}

bool str_chk_chrs(const char *s, uint32_t classes)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        unsigned char c = *p;
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!(((classes & STR_CHK_ALPHA) && alpha) || ((classes & STR_CHK_DIGIT) && digit) ||
              ((classes & STR_CHK_XDIGIT) && xdigit)))
            return false;
    }
    return true;
}

// ---- C-style numbers ----

namespace
{

constexpr size_t NUM_WORK_SIZE = 8192;
constexpr size_t NUM_TEXT_MAX = 1024;

struct num_reader {
    const char *text; // trimmed text, for messages
    bool log;

    value2 fail(const char *fmt) const
    {
        if (log && fmt) {
            log_error(fmt, text);
            pl_dump_stack();
        }
        value2 v{};
        v.type = VALUE2_U64;
        v.v.u64 = 0;
        return v;
    }
};

} // namespace

value2 str_parse_all_number_imp(const char *s, int32_t base, uint8_t log)
{
    char work[NUM_WORK_SIZE];
    num_reader r{"", log != 0};
    if (!s || (base != 0 && base != 2 && base != 8 && base != 10 && base != 16))
        return r.fail(nullptr);
    if (strlen(s) >= NUM_WORK_SIZE) return r.fail(nullptr);
    memcpy(work, s, strlen(s) + 1);
    const char *t = str_trim(work);
    r.text = t;

    int b = base;
    if (b == 0) {
        if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
            b = 16;
        else if (t[0] == '0' && (t[1] == 'b' || t[1] == 'B'))
            b = 2;
        else if (t[0] == '0')
            b = 8;
        else
            b = 10;
    }
    const char *p = t;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    if (!*p) return r.fail(nullptr);
    if (!(digit_value(*p) < b || *p == '.')) return r.fail("[%s] invalid digit\n");
    bool leading_dot = *p == '.';
    // "0x" counts for decimal and hexadecimal texts; "0b" in every base but
    // 16, where "0b101" is a hexadecimal number of its own.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (base == 0 || base == 10 || base == 16)) {
        b = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && base != 16) {
        b = 2;
        p += 2;
    }

    std::string num;
    while (digit_value(*p) < b) {
        if (num.size() >= NUM_TEXT_MAX) return r.fail("[%s] number too long\n");
        num += *p++;
    }

    value2 out{};
    char c = *p;
    if ((c == '.' && b == 10) || leading_dot || ((c == 'e' || c == 'E') && b == 10)) {
        // Decimal floating number.
        bool any_digit = !num.empty();
        auto add = [&](char ch) {
            if (num.size() >= NUM_TEXT_MAX) return false;
            num += ch;
            return true;
        };
        if (*p == '.') {
            if (!add('.')) return r.fail("[%s] number too long\n");
            for (p++; is_dec(*p); p++) {
                if (!add(*p)) return r.fail("[%s] number too long\n");
                any_digit = true;
            }
        }
        if (!any_digit) return r.fail("[%s] invalid digit\n");
        if (*p == 'e' || *p == 'E') {
            if (!add('e')) return r.fail("[%s] number too long\n");
            p++;
            if ((*p == '+' || *p == '-') && !add(*p++)) return r.fail("[%s] number too long\n");
            if (!is_dec(*p)) return r.fail("[%s] exponent digits\n");
            for (; is_dec(*p); p++)
                if (!add(*p)) return r.fail("[%s] number too long\n");
        }
        out.type = VALUE2_DOUBLE;
        out.v.d = strtod(num.c_str(), nullptr);
    } else if (c == '.' || ((c == 'p' || c == 'P') && (b == 16 || b == 2))) {
        // Binary floating number: mantissa * 2^(exponent - fraction bits).
        const int bits = b == 16 ? 4 : b == 8 ? 3 : 1;
        uint64_t mant = 0;
        int64_t shift = 0;
        bool sticky = false;
        size_t ndigits = num.size();
        auto add_digit = [&](int v, bool fraction) {
            if (mant >> (64 - bits)) {
                // No room left: keep the magnitude and remember lost bits
                // so that the conversion still rounds correctly.
                if (!fraction) shift += bits;
                sticky |= v != 0;
                return;
            }
            mant = (mant << bits) | uint64_t(v);
            if (fraction) shift -= bits;
        };
        for (char ch : num)
            add_digit(digit_value(ch), false);
        if (*p == '.') {
            for (p++; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z' && *p != 'p') ||
                      (*p >= 'A' && *p <= 'Z' && *p != 'P');
                 p++) {
                int v = digit_value(*p);
                if (v >= b) return r.fail("[%s] invalid digit\n");
                if (++ndigits > NUM_TEXT_MAX) return r.fail("[%s] number too long\n");
                add_digit(v, true);
            }
        }
        if (*p != 'p' && *p != 'P') return r.fail("[%s] exponent\n");
        p++;
        bool eneg = false;
        if (*p == '+' || *p == '-') eneg = *p++ == '-';
        if (!is_dec(*p)) return r.fail("[%s] exponent digits\n");
        int64_t e = 0;
        for (; is_dec(*p); p++)
            if (e < 1000000) e = e * 10 + (*p - '0');
        e = (eneg ? -e : e) + shift;
        if (sticky) mant |= 1;
        if (e > 100000) e = 100000;
        if (e < -100000) e = -100000;
        out.type = VALUE2_DOUBLE;
        out.v.d = std::ldexp(static_cast<double>(mant), static_cast<int>(e));
    } else {
        if (num.empty()) return r.fail("[%s] invalid digit\n");
        int ib = b;
        const char *d = num.c_str();
        if (b == 10 && *d == '0') {
            ib = 8;
            d++;
        }
        uint64_t val = 0;
        for (; *d; d++) {
            unsigned v = unsigned(digit_value(*d));
            if (v >= unsigned(ib)) return r.fail("[%s] invalid digit\n");
            if (val > (UINT64_MAX - v) / unsigned(ib))
                return r.fail("[%s] integer constant overflow");
            val = val * unsigned(ib) + v;
        }
        int nl = 0, nu = 0;
        for (;; p++) {
            if (*p == 'l' || *p == 'L') {
                if (++nl > 2) return r.fail(nullptr);
            } else if (*p == 'u' || *p == 'U') {
                if (++nu > 1) return r.fail(nullptr);
            } else {
                break;
            }
        }
        uint32_t type = val < (1ull << 31)   ? VALUE2_I32
                        : val < (1ull << 32) ? VALUE2_U32
                        : val < (1ull << 63) ? VALUE2_I64
                                             : VALUE2_U64;
        if (nl == 2)
            type = type == VALUE2_I32 ? VALUE2_I64 : type == VALUE2_U32 ? VALUE2_U64 : type;
        if (nu) type = type == VALUE2_I32 ? VALUE2_U32 : type == VALUE2_I64 ? VALUE2_U64 : type;
        out.type = type;
        out.v.u64 = val;
    }
    if (neg) value2_minus(&out);
    return out;
}

uint64_t str_num_u64_get(const char *s)
{
    value2 v = str_parse_all_number_imp(s, 10, 0);
    return value2_get_u64(&v);
}

int64_t str_num_i64_get(const char *s)
{
    value2 v = str_parse_all_number_imp(s, 10, 0);
    return value2_get_i64(&v);
}

double str_num_double_get(const char *s)
{
    value2 v = str_parse_all_number_imp(s, 10, 0);
    return value2_get_double(&v);
}

uint64_t str_num_x64_get(const char *s)
{
    value2 v = str_parse_all_number_imp(s, 16, 0);
    return value2_get_u64(&v);
}

// ---- versions ----

uint64_t str_ver_pack(const char *s)
{
    if (!s) {
        log_warn("invalid version [%s]", "(null)");
        return 0;
    }
    str_vector parts;
    str_vector_init(&parts, 0);
    const str_vector_in_place hold(&parts);
    if (str_vector_split(s, ".", &parts) != 0) return 0;
    bool ok = parts.count >= 1 && parts.count <= 4;
    uint64_t packed = 0;
    for (uint32_t i = 0; ok && i < parts.count; i++) {
        const char *d = str_trim(parts.items[i]);
        ok = *d && str_chk_chrs(d, STR_CHK_DIGIT);
        while (ok && *d == '0' && d[1])
            d++;
        ok = ok && strlen(d) <= 5;
        uint64_t v = ok ? strtoull(d, nullptr, 10) : 0;
        ok = ok && v <= 0xFFFF;
        packed |= v << (48 - 16 * i);
    }
    if (!ok) {
        log_warn("invalid version [%s]", s);
        return 0;
    }
    return packed;
}

int32_t str_ver_cmp(const char *a, const char *b)
{
    uint64_t va = str_ver_pack(a);
    uint64_t vb = str_ver_pack(b);
    return va > vb ? 1 : va < vb ? -1 : 0;
}

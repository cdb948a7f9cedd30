// Percent escapes by class, C escapes and their decoding (in place, the
// decoded text never being longer), JSON and C-style escaping and small hex
// helpers. One core per escape kind serves the sized and the allocating forms.
#include "libpal/string/str_escape.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_ptr.h"

namespace
{

using byte_map = std::array<bool, 256>;

constexpr byte_map make_class(int cls)
{
    byte_map m{};
    for (int c = 0; c < 256; c++) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool esc = c < 0x20;
        switch (cls) {
        case STR_ESC_URI:
            esc = esc || c == ' ' || c == '#' || c == '%' || c == '?' || c >= 0x7F;
            break;
        case STR_ESC_URL_ARGS:
            esc = esc || c == ' ' || c == '#' || c == '%' || c == '&' || c == '+' || c == ';' ||
                  c == '=' || c == '?' || c >= 0x7F;
            break;
        case STR_ESC_URI_COMP:
            esc = !(alnum || c == '-' || c == '.' || c == '_' || c == '~');
            break;
        case STR_ESC_HTML_ATTR:
            esc = esc || c == ' ' || c == '"' || c == '#' || c == '%' || c == '\'' || c >= 0x7F;
            break;
        case STR_ESC_REFRESH:
            esc = esc || c == ' ' || c == '"' || c == '\'' || c >= 0x7F;
            break;
        default:
            esc = esc || c == ' ' || c == '%';
            break;
        }
        m[c] = esc;
    }
    return m;
}

constexpr std::array<byte_map, 6> escape_classes = {make_class(0), make_class(1), make_class(2),
                                                    make_class(3), make_class(4), make_class(5)};

constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr char HEX_LOWER[] = "0123456789abcdef";

constexpr std::array<int8_t, 256> make_hex_values()
{
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = c >= '0' && c <= '9'   ? int8_t(c - '0')
               : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                                      : int8_t(-1);
    return t;
}
constexpr std::array<int8_t, 256> hex_values = make_hex_values();

inline int hexv(char c)
{
    return hex_values[static_cast<uint8_t>(c)];
}

} // namespace

// ---- percent escapes ----

size_t str_escape_uri_imp(char *out, const char *text, size_t len, int32_t cls)
{
    const byte_map &m = escape_classes[cls >= 0 && cls < 6 ? cls : STR_ESC_URL_ARGS];
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    if (!out) {
        size_t n = len + 1;
        for (size_t i = 0; i < len; i++)
            n += m[p[i]] ? 2 : 0;
        return n;
    }
    char *o = out;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = p[i];
        if (m[c]) {
            *o++ = '%';
            *o++ = HEX_UPPER[c >> 4];
            *o++ = HEX_UPPER[c & 15];
        } else {
            *o++ = char(c);
        }
    }
    *o = '\0';
    return size_t(o - out) + 1;
}

int32_t str_escape_url_args(const char *text, char *out, size_t bsize)
{
    if (out && bsize) out[0] = '\0';
    PL_CHK_ASSERT(text != nullptr && out != nullptr, -1);
    size_t len = strlen(text);
    size_t rlen = str_escape_uri_imp(nullptr, text, len, STR_ESC_URL_ARGS);
    // clang-format off
    PL_CHK_ASSERT(rlen<=bsize, -1);
    // clang-format on
    str_escape_uri_imp(out, text, len, STR_ESC_URL_ARGS);
    return 0;
}

char *str_escape_url_args_dup(const char *text)
{
    if (!text) return nullptr;
    size_t len = strlen(text);
    size_t rlen = str_escape_uri_imp(nullptr, text, len, STR_ESC_URL_ARGS);
    auto *out = static_cast<char *>(os_malloc0(rlen));
    if (out) str_escape_uri_imp(out, text, len, STR_ESC_URL_ARGS);
    return out;
}

size_t str_unescape_uri_imp(char **out, const char **in, size_t len, int32_t flags)
{
    char *o = *out;
    const char *p = *in;
    const char *end = p + len;
    int state = 0, first = 0;
    bool stop = false;
    while (p < end && !stop) {
        char c = *p++;
        switch (state) {
        case 0:
            if (c == '%') {
                state = 1;
            } else {
                *o++ = c;
                stop = c == '?' && (flags & STR_UNESC_STOP_QMARK);
            }
            break;
        case 1:
            if (hexv(c) >= 0) {
                first = hexv(c);
                state = 2;
            } else {
                *o++ = c;
                state = 0;
            }
            break;
        default:
            state = 0;
            if (hexv(c) >= 0) {
                char d = char(first * 16 + hexv(c));
                *o++ = d;
                stop = d == '?' && (flags & STR_UNESC_STOP_QMARK);
            }
            break;
        }
    }
    *o = '\0';
    size_t n = size_t(o - *out);
    *out = o;
    *in = p;
    return n;
}

namespace
{

int32_t unescape_uri_wrap(const char *text, char *out, size_t bsize, int32_t flags)
{
    if (out && bsize) out[0] = '\0';
    PL_CHK_ASSERT(out != nullptr, -1);
    if (!text) return -1;
    size_t len = strlen(text) + 1;
    // clang-format off
    PL_CHK_ASSERT(len<=bsize, -1);
    // clang-format on
    char *o = out;
    const char *p = text;
    // The terminator would pass through as a plain byte; the core ends the
    // output with one in every case, so it is left out here.
    str_unescape_uri_imp(&o, &p, len - 1, flags);
    return 0;
}

} // namespace

int32_t str_unescape_uri(const char *text, char *out, size_t bsize)
{
    return unescape_uri_wrap(text, out, bsize, STR_UNESC_STOP_QMARK);
}

int32_t str_unescape_url_args(const char *text, char *out, size_t bsize)
{
    return unescape_uri_wrap(text, out, bsize, STR_UNESC_ALL);
}

// ---- C escapes ----

int32_t str_unescape_get_chr(const char **cursor)
{
    const char *p = *cursor;
    if (*p == '\0') return -1;
    if (*p != '\\') {
        *cursor = p + 1;
        return static_cast<uint8_t>(*p);
    }
    p++;
    char c = *p;
    switch (c) {
    case '"':
    case '\'':
    case '?':
    case '\\':
        *cursor = p + 1;
        return c;
    case 'a':
        *cursor = p + 1;
        return 7;
    case 'b':
        *cursor = p + 1;
        return 8;
    case 'e':
        *cursor = p + 1;
        return 27;
    case 'f':
        *cursor = p + 1;
        return 12;
    case 'n':
        *cursor = p + 1;
        return 10;
    case 'r':
        *cursor = p + 1;
        return 13;
    case 't':
        *cursor = p + 1;
        return 9;
    case 'v':
        *cursor = p + 1;
        return 11;
    default:
        break;
    }
    if (c >= '0' && c <= '7') {
        int32_t v = 0;
        for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++)
            v = v * 8 + (*p++ - '0');
        *cursor = p;
        return v;
    }
    if (c == 'x' || c == 'u' || c == 'U') {
        // \x takes every digit that follows (the value kept modulo 256);
        // \u takes at most four digits and \U at most eight.
        size_t max = c == 'x' ? SIZE_MAX : c == 'u' ? 4 : 8;
        uint32_t v = 0;
        p++;
        for (size_t i = 0; i < max && hexv(*p) >= 0; i++, p++)
            v = c == 'x' ? ((v << 4) | uint32_t(hexv(*p))) & 0xFF : (v << 4) | uint32_t(hexv(*p));
        *cursor = p;
        return int32_t(v & 0x7FFFFFFF);
    }
    if (c >= '!' && c <= '~')
        log_error("unknown escape sequence: '\\%c'\n", c);
    else
        log_error("unknown escape sequence: '\\x%x'", static_cast<uint8_t>(c));
    pl_dump_stack();
    if (c == '\0') {
        *cursor = p; // the lone backslash ended the text
        return -1;
    }
    *cursor = p + 1;
    return static_cast<uint8_t>(c);
}

char *str_unescape_cstr_buf(const char *text, char *buf, size_t blen, size_t *size)
{
    PL_ASSERT(buf != nullptr && blen > 0);
    size_t n = 0;
    bool fits = true;
    if (text) {
        const char *p = text;
        for (int32_t v; (v = str_unescape_get_chr(&p)) >= 0;) {
            if (n + 1 < blen)
                buf[n] = char(v);
            else
                fits = false;
            n++;
        }
    }
    if (!fits) {
        log_error("blen=%d error: too small", int32_t(blen));
        pl_dump_stack();
        n = 0;
    }
    buf[n] = '\0';
    if (size) *size = n + 1;
    return buf;
}

char *str_unescape_cstr_dup(const char *text, size_t *size)
{
    if (size) *size = 1;
    if (!text) return nullptr;
    str_buf_ptr b(str_buf_new());
    if (!b) return nullptr;
    const char *p = text;
    char chunk[256];
    size_t n = 0;
    for (int32_t v; (v = str_unescape_get_chr(&p)) >= 0;) {
        chunk[n++] = char(v);
        if (n == sizeof(chunk)) {
            if (str_buf_append(b.get(), chunk, n) < 0) return nullptr;
            n = 0;
        }
    }
    if (n && str_buf_append(b.get(), chunk, n) < 0) return nullptr;
    size_t len = b->len;
    if (size) *size = len + 1;
    return str_buf_detach(b.release());
}

char *str_unescape_cstr_inplace(char *text, size_t *size)
{
    // The decoded text is never longer than the escaped one, so it can be
    // written behind the read cursor.
    const char *p = text;
    size_t n = 0;
    for (int32_t v; (v = str_unescape_get_chr(&p)) >= 0;)
        text[n++] = char(v);
    text[n] = '\0';
    if (size) *size = n + 1;
    return text;
}

// ---- JSON and C-style escaping ----

namespace
{

// Returns the escape of byte c (with next byte follow) in piece, or 0 when the
// byte is copied as it is.
using escape_fn = size_t (*)(uint8_t c, int follow, char *piece);

size_t json_piece(uint8_t c, int, char *piece)
{
    switch (c) {
    case '\b':
        memcpy(piece, "\\b", 2);
        return 2;
    case '\t':
        memcpy(piece, "\\t", 2);
        return 2;
    case '\n':
        memcpy(piece, "\\n", 2);
        return 2;
    case '\f':
        memcpy(piece, "\\f", 2);
        return 2;
    case '\r':
        memcpy(piece, "\\r", 2);
        return 2;
    case '"':
        memcpy(piece, "\\\"", 2);
        return 2;
    case '\\':
        memcpy(piece, "\\\\", 2);
        return 2;
    default:
        if (c < 0x20) {
            memcpy(piece, "\\u00", 4);
            piece[4] = HEX_UPPER[c >> 4];
            piece[5] = HEX_UPPER[c & 15];
            return 6;
        }
        return 0;
    }
}

size_t cstr_piece(uint8_t c, int follow, char *piece)
{
    switch (c) {
    case 0:
        // "\0" followed by an octal digit would read as another byte.
        if (follow >= '0' && follow <= '7') {
            memcpy(piece, "\\000", 4);
            return 4;
        }
        memcpy(piece, "\\0", 2);
        return 2;
    case '\b':
        memcpy(piece, "\\b", 2);
        return 2;
    case '\t':
        memcpy(piece, "\\t", 2);
        return 2;
    case '\n':
        memcpy(piece, "\\n", 2);
        return 2;
    case '\f':
        memcpy(piece, "\\f", 2);
        return 2;
    case '\r':
        memcpy(piece, "\\r", 2);
        return 2;
    case '\\':
        memcpy(piece, "\\\\", 2);
        return 2;
    default:
        return 0;
    }
}

int64_t escape_imp(escape_fn fn, const char *text, size_t len, char *dst, size_t size)
{
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    char piece[8];
    if (!dst) {
        size_t n = 1;
        for (size_t i = 0; i < len; i++) {
            size_t k = fn(p[i], i + 1 < len ? p[i + 1] : -1, piece);
            n += k ? k : 1;
        }
        return int64_t(n);
    }
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        size_t k = fn(p[i], i + 1 < len ? p[i + 1] : -1, piece);
        size_t need = k ? k : 1;
        if (size && o + need + 1 > size) {
            log_error("buf_size=%zu need_size>%zu\n", size, o + need);
            pl_dump_stack();
            dst[0] = '\0';
            errno = ERANGE;
            return -1;
        }
        if (k)
            memcpy(dst + o, piece, k);
        else
            dst[o] = char(p[i]);
        o += need;
    }
    dst[o] = '\0';
    return int64_t(o);
}

} // namespace

int64_t str_escape_json_imp(const char *text, size_t len, char *dst, size_t size)
{
    return escape_imp(json_piece, text, len, dst, size);
}

int64_t str_escape_cstr_imp(const char *text, size_t len, char *dst, size_t size)
{
    return escape_imp(cstr_piece, text, len, dst, size);
}

// ---- hexadecimal ----

bool hex_digit_value(uint8_t *out, char c)
{
    int v = hexv(c);
    if (v < 0) return false;
    *out = uint8_t(v);
    return true;
}

int32_t hex_char_value(uint8_t c)
{
    return hex_values[c];
}

bool str_hex_encode_buf(const void *bytes, size_t n, char *buf, size_t len)
{
    if (!buf || !len) return false;
    if (n > (len - 1) / 2) {
        buf[0] = '\0';
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < n; i++) {
        buf[2 * i] = HEX_LOWER[p[i] >> 4];
        buf[2 * i + 1] = HEX_LOWER[p[i] & 15];
    }
    buf[2 * n] = '\0';
    return true;
}

bool str_hex_decode_pairs(const char *hex, size_t hex_len, void *buf, size_t buf_len, size_t *count)
{
    auto *o = static_cast<uint8_t *>(buf);
    size_t n = 0, i = 0;
    for (; i + 1 < hex_len; i += 2) {
        int hi = hexv(hex[i]), lo = hexv(hex[i + 1]);
        if (hi < 0 || lo < 0 || n >= buf_len) return false;
        o[n++] = uint8_t(hi << 4 | lo);
    }
    if (count) *count = n;
    return i == hex_len;
}

int64_t str_hex_to_bin_loose(const char *text, size_t len, void *buf, size_t buf_len)
{
    if (!text || !buf || len < 2 || len / 3 >= buf_len) return -1;
    auto *o = static_cast<uint8_t *>(buf);
    size_t n = 0;
    for (size_t i = 0; i + 1 < len;) {
        char c = text[i];
        if (c == ' ' || c == '-' || c == '.' || c == ':' || c == '_') {
            i++;
            continue;
        }
        int hi = hexv(c), lo = hexv(text[i + 1]);
        if (hi < 0 || lo < 0 || n >= buf_len) return -1;
        o[n++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    return int64_t(n);
}

int32_t str_hex_decode_sep(const char *text, const char *sep, void *buf, size_t buf_len)
{
    if (!text || !buf) return 1;
    auto *o = static_cast<uint8_t *>(buf);
    size_t n = 0;
    for (const char *p = text; *p;) {
        if (n && sep) {
            if (*p != *sep) return 1;
            p++;
        }
        if (hexv(p[0]) < 0 || hexv(p[1]) < 0 || n >= buf_len) return 1;
        char pair[3] = {p[0], p[1], '\0'};
        o[n++] = str_ato8x(pair);
        p += 2;
    }
    return 0;
}

// Base64 (both alphabets, with a table-driven fast path over whole groups),
// hexadecimal text, JSON/CSV/tab escapes, replacing, a tail text, the string
// stack and double-NUL lists. Every writer checks the room it is given and
// ends its output with a NUL.
#include "libpal/string/str_codec.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace
{

constexpr char B64_STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char B64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decode table: 0-63 for the digits of both alphabets, B64_END for the chars
// that end a text ('=', ',' and NUL), B64_BAD for every other char.
constexpr uint8_t B64_END = 0xFE;
constexpr uint8_t B64_BAD = 0xFF;

constexpr std::array<uint8_t, 256> make_b64_values()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = B64_BAD;
    for (int i = 0; i < 64; i++)
        t[uint8_t(B64_STD[i])] = uint8_t(i);
    t['-'] = 62;
    t['_'] = 63;
    t['='] = B64_END;
    t[','] = B64_END;
    t[0] = B64_END;
    return t;
}
constexpr std::array<uint8_t, 256> b64_values = make_b64_values();

// The digit value shifted to its place in a group of four, with bit 24 set
// for every char that is not a digit: one test per group in the fast path.
using shifted_table = std::array<uint32_t, 256>;
constexpr shifted_table make_b64_shifted(int shift)
{
    shifted_table t{};
    for (int c = 0; c < 256; c++)
        t[c] = b64_values[c] < 64 ? uint32_t(b64_values[c]) << shift : 0x1000000u;
    return t;
}
constexpr shifted_table b64_s18 = make_b64_shifted(18);
constexpr shifted_table b64_s12 = make_b64_shifted(12);
constexpr shifted_table b64_s6 = make_b64_shifted(6);
constexpr shifted_table b64_s0 = make_b64_shifted(0);

constexpr std::array<uint16_t, 256> make_hex_pairs()
{
    std::array<uint16_t, 256> t{};
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 256; i++) // first char in the low byte (little endian)
        t[i] = uint16_t(uint8_t(digits[i >> 4]) | uint8_t(digits[i & 15]) << 8);
    return t;
}
constexpr std::array<uint16_t, 256> hex_pairs = make_hex_pairs();

constexpr std::array<uint8_t, 256> make_nibbles()
{
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = c >= '0' && c <= '9'   ? uint8_t(c - '0')
               : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                      : uint8_t(255);
    return t;
}
constexpr std::array<uint8_t, 256> nibbles = make_nibbles();

// Two base64 digits for every 12-bit value (first digit in the low byte).
using pair_table = std::array<uint16_t, 4096>;
constexpr pair_table make_b64_pairs(const char *abc)
{
    pair_table t{};
    for (int i = 0; i < 4096; i++)
        t[i] = uint16_t(uint8_t(abc[i >> 6]) | uint8_t(abc[i & 63]) << 8);
    return t;
}
constexpr pair_table b64_std_pairs = make_b64_pairs(B64_STD);
constexpr pair_table b64_url_pairs = make_b64_pairs(B64_URL);

void encode_groups(const uint8_t *p, size_t len, char *o, bool url)
{
    const char *abc = url ? B64_URL : B64_STD;
    const pair_table &pairs = url ? b64_url_pairs : b64_std_pairs;
    const char pad = url ? ',' : '=';
    size_t i = 0;
    for (; i + 3 <= len; i += 3, o += 4) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        memcpy(o, &pairs[v >> 12], 2);
        memcpy(o + 2, &pairs[v & 0xFFF], 2);
    }
    if (i < len) {
        uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < len ? uint32_t(p[i + 1]) << 8 : 0);
        o[0] = abc[v >> 18];
        o[1] = abc[(v >> 12) & 63];
        o[2] = i + 1 < len ? abc[(v >> 6) & 63] : pad;
        o[3] = pad;
        o += 4;
    }
    *o = '\0';
}

} // namespace

// ---- base64 ----

int64_t str_base64_encode_imp(const void *bytes, size_t len, char *dst, size_t size,
                              int32_t alphabet)
{
    const void *ib = bytes;
    char *ob = dst;
    size_t in = len, on = size;
    PL_CHK_ASSERT(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
    encode_groups(static_cast<const uint8_t *>(ib), in, ob, alphabet == STR_B64_URL);
    return int64_t((in + 2) / 3 * 4);
}

int64_t str_base64_encode(const void *bytes, size_t len, char *dst, size_t size)
{
    return str_base64_encode_imp(bytes, len, dst, size, STR_B64_STD);
}

int64_t str_base64url_encode(const void *bytes, size_t len, char *dst, size_t size)
{
    return str_base64_encode_imp(bytes, len, dst, size, STR_B64_URL);
}

namespace
{

char *encode_dup(const void *bytes, size_t len, int32_t alphabet)
{
    if (len >= UINT32_MAX / 4) return nullptr;
    size_t n = PL_BASE64_ENCODE_LEN(len);
    auto *out = static_cast<char *>(os_malloc0(n));
    if (out && str_base64_encode_imp(bytes, len, out, n, alphabet) < 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

} // namespace

char *str_base64_encode_dup(const void *bytes, size_t len)
{
    return encode_dup(bytes, len, STR_B64_STD);
}

char *str_base64url_encode_dup(const void *bytes, size_t len)
{
    return encode_dup(bytes, len, STR_B64_URL);
}

char *str_base64_encode_buf_imp(const char *text, char *dst, size_t size, int32_t alphabet)
{
    if (dst && size) dst[0] = '\0';
    size_t len = text ? strlen(text) + 1 : 0;
    if (str_base64_encode_imp(text, len, dst, size, alphabet) < 0) {
        // The text may be a credential: only its size is logged.
        log_error("str_base64_encode ib=[%zu bytes] ob_size=%zu failed", len, size);
        pl_dump_stack();
        if (dst && size) dst[0] = '\0';
    }
    return dst;
}

char *str_base64_encode_buf(const char *text, char *dst, size_t size)
{
    return str_base64_encode_buf_imp(text, dst, size, STR_B64_STD);
}

char *str_base64url_encode_buf(const char *text, char *dst, size_t size)
{
    return str_base64_encode_buf_imp(text, dst, size, STR_B64_URL);
}

char *str_base64_encode_str(const char *text, char *dst, size_t size)
{
    PL_ASSERT(dst != NULL && size > 0);
    dst[0] = '\0';
    if (!text) return dst;
    size_t len = strlen(text);
    size_t need = (len + 2) / 3 * 4 + 1;
    if (need > size) {
        log_error("buf_size=%zu need_size=%zu\n", size, need);
        pl_dump_stack();
        errno = ERANGE;
        return dst;
    }
    encode_groups(reinterpret_cast<const uint8_t *>(text), len, dst, false);
    return dst;
}

int64_t str_base64_decode(const char *text, void *dst, size_t size)
{
    const char *ib = text;
    void *ob = dst;
    PL_CHK_ASSERT(ib && ob, -1);
    const auto *p = reinterpret_cast<const uint8_t *>(ib);
    auto *o = static_cast<uint8_t *>(ob);
    size_t n = 0;
    // Whole groups of four digits first, then the rest one char at a time.
    // Whole groups of four digits first. Reading p[0..3] stays inside the
    // text: the bytes up to the NUL are known first (len).
    size_t len = strlen(ib);
    const uint8_t *end = p + (len & ~size_t(3));
    while (p < end && size - n >= 3) {
        uint32_t v = b64_s18[p[0]] | b64_s12[p[1]] | b64_s6[p[2]] | b64_s0[p[3]];
        if (v & 0xFF000000u) break;
        o[n] = uint8_t(v >> 16);
        o[n + 1] = uint8_t(v >> 8);
        o[n + 2] = uint8_t(v);
        n += 3;
        p += 4;
    }
    uint32_t acc = 0;
    for (int k = 0;; p++, k = (k + 1) & 3) {
        uint8_t v = b64_values[*p];
        if (v == B64_END) break;
        if (v == B64_BAD) {
            log_error("invalid chr=0x%x [%c]", unsigned(*p), *p);
            pl_dump_stack();
            return -1;
        }
        acc = (acc << 6 | v) & 0xFFFFFF;
        if (k == 0) continue;
        if (n >= size) return -1;
        o[n++] = uint8_t(acc >> (6 - 2 * k));
    }
    return int64_t(n);
}

void *str_base64_decode_alloc(const char *text, size_t *out_len)
{
    const char *ib = text;
    size_t *on = out_len;
    // clang-format off
    PL_ASSERT(ib!=NULL);
    PL_ASSERT(on!=NULL);
    // clang-format on
    size_t len = strlen(ib);
    void *buf = os_malloc(len + 1);
    if (!buf) return nullptr;
    int64_t n = str_base64_decode(ib, buf, len + 1);
    if (n < 0) {
        os_free(buf);
        return nullptr;
    }
    *on = size_t(n);
    return buf;
}

char *str_base64_decode_buf(const char *text, char *dst, size_t size)
{
    PL_ASSERT(dst != NULL && size > 0);
    dst[0] = '\0';
    int64_t n = text ? str_base64_decode(text, dst, size - 1) : -1;
    if (n < 0) {
        log_error("str_base64_decode ib=[%zu bytes] ob_size=%zu failed", text ? strlen(text) : 0,
                  size);
        pl_dump_stack();
        dst[0] = '\0';
        return dst;
    }
    dst[n] = '\0';
    return dst;
}

// ---- hexadecimal ----

uint8_t str_hex_nibble(char c)
{
    return nibbles[uint8_t(c)];
}

int64_t str_bin_encode_hex(const void *bytes, size_t len, char *dst, size_t size)
{
    if (len == SIZE_MAX) len = strlen(static_cast<const char *>(bytes));
    if (len > (SIZE_MAX - 1) / 2) return -1;
    if (!dst) return int64_t(2 * len + 1);
    if (size < 2 * len + 1) return -1;
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < len; i++)
        memcpy(dst + 2 * i, &hex_pairs[p[i]], 2);
    dst[2 * len] = '\0';
    return int64_t(2 * len);
}

char *str_bin_encode_hex_dup(const void *bytes, size_t len)
{
    if (len == SIZE_MAX) len = strlen(static_cast<const char *>(bytes));
    int64_t need = str_bin_encode_hex(bytes, len, nullptr, 0);
    if (need < 0) return nullptr;
    auto *out = static_cast<char *>(os_malloc(size_t(need)));
    if (out) str_bin_encode_hex(bytes, len, out, size_t(need));
    return out;
}

char *str_encode_hex_dup(const char *text)
{
    return str_bin_encode_hex_dup(text, strlen(text));
}

int64_t str_hex_decode_bin(const char *hex, bool nul, void *dst, size_t size)
{
    size_t len = strlen(hex);
    if (len & 1) return -1;
    size_t n = len / 2;
    size_t need = n + (nul ? 1 : 0);
    if (!dst) return int64_t(need);
    if (size < need) return -1;
    auto *o = static_cast<uint8_t *>(dst);
    const auto *p = reinterpret_cast<const uint8_t *>(hex);
    for (size_t i = 0; i < n; i++) {
        uint8_t hi = nibbles[p[2 * i]], lo = nibbles[p[2 * i + 1]];
        if ((hi | lo) & 0xF0) return -1;
        o[i] = uint8_t(hi << 4 | lo);
    }
    if (nul) o[n] = 0;
    return int64_t(n);
}

namespace
{

void *hex_dup(const char *hex, bool nul, size_t *out_len)
{
    int64_t need = str_hex_decode_bin(hex, nul, nullptr, 0);
    if (need < 0) return nullptr;
    void *buf = os_malloc(need ? size_t(need) : 1);
    if (!buf) return nullptr;
    int64_t n = str_hex_decode_bin(hex, nul, buf, size_t(need));
    if (n < 0) {
        os_free(buf);
        return nullptr;
    }
    if (out_len) *out_len = size_t(n);
    return buf;
}

} // namespace

void *str_hex_decode_bin_dup(const char *hex, size_t *out_len)
{
    return hex_dup(hex, false, out_len);
}

void *str_hex_decode_bin_dup_ws(char *hex, size_t *out_len)
{
    str_del_chrs(hex, " \t\r\n");
    return hex_dup(hex, false, out_len);
}

char *str_hex_decode_str_dup(const char *hex)
{
    return static_cast<char *>(hex_dup(hex, true, nullptr));
}

char *str_hex_decode_digits(const char *hex, bool keep_order)
{
    char *s = str_hex_decode_str_dup(hex);
    if (!s) return nullptr;
    size_t len = strlen(s);
    bool ok = len > 0 && len % 2 == 0;
    if (ok && !keep_order) {
        for (size_t i = 0; ok && i < len; i += 2) {
            ok = s[i] >= '0' && s[i] <= '9' && s[i + 1] >= '0' && s[i + 1] <= '9';
            std::swap(s[i], s[i + 1]);
        }
    }
    if (!ok) {
        os_free(s);
        return nullptr;
    }
    return s;
}

int64_t str_hex_mask_parse(const char *pattern, uint8_t *values, char *mask)
{
    int64_t n = 0;
    for (const char *p = pattern; *p;) {
        if (*p == '?') {
            if (values) values[n] = 0;
            if (mask) mask[n] = '?';
            n++;
            p++;
            continue;
        }
        uint8_t hi = nibbles[uint8_t(*p)];
        if (hi > 15) return -1;
        p++;
        while (*p && nibbles[uint8_t(*p)] > 15)
            p++;
        if (!*p) return -1;
        uint8_t lo = nibbles[uint8_t(*p++)];
        if (values) values[n] = uint8_t(hi << 4 | lo);
        if (mask) mask[n] = '_';
        n++;
    }
    return n;
}

int64_t str_hex_mask_decode(const char *pattern, uint8_t **values, size_t *count, char **mask)
{
    *values = nullptr;
    *mask = nullptr;
    *count = 0;
    int64_t n = str_hex_mask_parse(pattern, nullptr, nullptr);
    if (n <= 0) return n;
    auto *v = static_cast<uint8_t *>(os_malloc(size_t(n)));
    auto *m = static_cast<char *>(os_malloc(size_t(n)));
    if (!v || !m) {
        os_free(v);
        os_free(m);
        return -1;
    }
    str_hex_mask_parse(pattern, v, m);
    *values = v;
    *mask = m;
    *count = size_t(n);
    return n;
}

// ---- JSON, CSV and tab escapes ----

char *str_escape_json(const char *text, char *dst, size_t size)
{
    // clang-format off
    PL_ASSERT(dst!=NULL);
    // clang-format on
    if (size) dst[0] = '\0';
    if (text && *text) str_escape_json_imp(text, strlen(text), dst, size);
    return dst;
}

namespace
{

using escape_imp_fn = int64_t (*)(const char *, size_t, char *, size_t);

char *escape_dup(escape_imp_fn fn, const char *text, size_t len)
{
    if (!text || !len) return os_strdup("");
    int64_t need = fn(text, len, nullptr, 0);
    auto *out = static_cast<char *>(os_malloc(size_t(need)));
    if (out) fn(text, len, out, 0);
    return out;
}

} // namespace

char *str_escape_json_dup(const char *text)
{
    return escape_dup(str_escape_json_imp, text, text ? strlen(text) : 0);
}

char *str_escape_tab_buf(const char *text, char *dst, size_t size)
{
    // clang-format off
    PL_ASSERT(dst!=NULL);
    // clang-format on
    if (size) dst[0] = '\0';
    if (text && *text) str_escape_cstr_imp(text, strlen(text), dst, size);
    return dst;
}

char *str_escape_tab_len_dup(const char *text, size_t len)
{
    return escape_dup(str_escape_cstr_imp, text, len);
}

char *str_escape_tab(const char *text)
{
    return escape_dup(str_escape_cstr_imp, text, text ? strlen(text) : 0);
}

char *str_escape_tab_zz_buf(const char *list, size_t limit, char *dst, size_t size)
{
    PL_ASSERT(dst != NULL && size > 0);
    if (!limit) limit = 65536;
    dst[0] = '\0';
    if (list && list[0] != '\0') {
        int64_t end = str_zz_end(list, limit);
        if (end >= 0) {
            str_escape_cstr_imp(list, size_t(end) + 2, dst, size);
            return dst;
        }
        log_error("[%.*s] error: not zz end", int(strnlen(list, limit < 256 ? limit : 256)), list);
        pl_dump_stack();
    }
    str_safecopy(dst, size, "\\0\\0");
    return dst;
}

char *str_escape_csv(const char *text, char *dst, size_t size)
{
    // clang-format off
    PL_ASSERT(dst!=NULL);
    // clang-format on
    if (size) dst[0] = '\0';
    if (!text || !*text) return dst;
    size_t len = strlen(text);
    size_t nsize = size_t(str_escape_json_imp(text, len, nullptr, 0));
    size_t dsize = size;
    PL_CHK_ASSERT(dsize >= (nsize + 2), dst);
    int64_t n = str_escape_json_imp(text, len, dst, size);
    if (n > 0 && dst[0] != '"' && memchr(dst, ',', size_t(n))) {
        memmove(dst + 1, dst, size_t(n));
        dst[0] = '"';
        dst[n + 1] = '"';
        dst[n + 2] = '\0';
    }
    return dst;
}

char *str_escape_csv_dup(const char *text)
{
    if (!text || !*text) return os_strdup("");
    size_t nsize = size_t(str_escape_json_imp(text, strlen(text), nullptr, 0));
    auto *out = static_cast<char *>(os_malloc(nsize + 2));
    if (out) str_escape_csv(text, out, nsize + 2);
    return out;
}

char *str_unescape_csv(const char *text)
{
    if (!text) return nullptr;
    // The enclosing quotes belong to the field, not to its text: take them
    // off before the escapes are decoded.
    std::string raw(text);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        raw = raw.substr(1, raw.size() - 2);
    size_t n = 0;
    char *out = str_unescape_cstr_dup(raw.c_str(), &n);
    if (!out && n == 1) return os_strdup("");
    return out;
}

// ---- replacing ----

char *str_replace_imp(const char *text, const char *old_text, const char *new_text, size_t max,
                      char *dst, size_t size)
{
    size_t tlen = strlen(text), olen = strlen(old_text), nlen = strlen(new_text);
    // Pass 1 counts, pass 2 writes.
    size_t hits = 0;
    if (olen)
        for (const char *p = strstr(text, old_text); p && (!max || hits < max);
             p = strstr(p + olen, old_text))
            hits++;
    size_t rlen = tlen - hits * olen + hits * nlen;
    char *out = dst;
    if (dst) {
        if (size < rlen + 1) return nullptr;
    } else {
        out = static_cast<char *>(os_malloc(rlen + 1));
        if (!out) return nullptr;
    }
    char *o = out;
    const char *p = text;
    for (size_t i = 0; i < hits; i++) {
        const char *q = strstr(p, old_text);
        memcpy(o, p, size_t(q - p));
        o += q - p;
        memcpy(o, new_text, nlen);
        o += nlen;
        p = q + olen;
    }
    size_t rest = tlen - size_t(p - text);
    memmove(o, p, rest);
    o[rest] = '\0';
    return out;
}

char *str_relace(const char *text, const char *old_text, const char *new_text)
{
    return str_replace_imp(text, old_text, new_text, 0, nullptr, 0);
}

char *str_replace_buf(const char *text, const char *old_text, const char *new_text, char *dst,
                      size_t size)
{
    return str_replace_imp(text, old_text, new_text, 0, dst, size);
}

char *str_replace_chr(char *text, char c, char r)
{
    return str_replace_chr_n(text, 0, c, r);
}

char *str_replace_chr_n(char *text, size_t max, char c, char r)
{
    size_t n = 0;
    for (char *p = text; *p && (!max || n < max); p++)
        if (*p == c) {
            *p = r;
            n++;
        }
    return text;
}

char *str_set_last_chr(char *text, char c)
{
    size_t len = strlen(text);
    if (len) text[len - 1] = c;
    return text;
}

wchar_t *wcs_replace_chr(wchar_t *text, wchar_t c, wchar_t r)
{
    for (wchar_t *p = text; *p; p++)
        if (*p == c) *p = r;
    return text;
}

// ---- tail text ----

void str_tailbuf_init(str_tailbuf *t, char *buf, size_t size)
{
    t->buf = buf;
    t->size = size;
    t->len = 0;
    if (size) buf[0] = '\0';
}

void str_tailbuf_add(str_tailbuf *t, const char *text)
{
    size_t l = strlen(text);
    if (t->size < t->len + l + 1) {
        size_t drop = 0;
        while (drop < l || t->size < t->len - drop + l + 1) {
            const char *nl = static_cast<const char *>(memchr(t->buf + drop, '\n', t->len - drop));
            if (!nl) return;
            drop = size_t(nl - t->buf) + 1;
        }
        memmove(t->buf, t->buf + drop, t->len - drop + 1);
        t->len -= drop;
    }
    memcpy(t->buf + t->len, text, l + 1);
    t->len += l;
}

// ---- string stack ----

int32_t str_stack_init(str_stack *s, uint32_t mode)
{
    s->mode = mode;
    s->count = 0;
    s->items = static_cast<char **>(os_calloc(64, sizeof(char *)));
    s->capacity = s->items ? 64 : 0;
    return s->items ? 0 : -1;
}

int32_t str_stack_push(str_stack *s, const char *text)
{
    if (s->count >= s->capacity) {
        uint32_t cap = s->capacity ? s->capacity * 2 : 64;
        if (cap <= s->capacity) return -1;
        auto **p = static_cast<char **>(os_realloc(s->items, cap * sizeof(char *)));
        if (!p) return -1;
        s->items = p;
        s->capacity = cap;
    }
    char *item = const_cast<char *>(text);
    if (s->mode & 0x1) {
        item = os_strdup(text);
        if (!item) return -1;
    }
    s->items[s->count++] = item;
    return 0;
}

char *str_stack_pop(str_stack *s)
{
    if (!s->count) return nullptr;
    char *top = s->items[--s->count];
    s->items[s->count] = nullptr;
    return top;
}

void str_stack_exit(str_stack *s)
{
    if (s->mode & 0x1)
        for (uint32_t i = 0; i < s->count; i++)
            os_free(s->items[i]);
    os_free(s->items);
    s->items = nullptr;
    s->count = 0;
    s->capacity = 0;
}

// ---- double-NUL lists ----

int64_t str_split_zz(const char *list, const char **items, size_t max, size_t *out_size)
{
    const char *str = list;
    // clang-format off
    PL_ASSERT(str!=NULL);
    // clang-format on
    size_t n = 0;
    const char *p = str;
    while (*p) {
        if (n >= max) {
            log_error("[%.64s] error: more '0' sep, max_sep=%d\n", str, int32_t(max));
            pl_dump_stack();
            return -1;
        }
        if (items) items[n] = p;
        n++;
        p += strlen(p) + 1;
    }
    if (out_size) *out_size = size_t(p - str) + 1;
    return int64_t(n);
}

char *str_zz_dup(const char *list, size_t max)
{
    size_t size = 0;
    if (str_split_zz(list, nullptr, max, &size) < 0) return nullptr;
    return static_cast<char *>(os_memdup(list, size));
}

int64_t str_zz_end(const char *list, size_t limit)
{
    if (!limit) limit = 65536;
    for (size_t i = 0; i + 1 < limit; i++)
        if (list[i] == '\0' && list[i + 1] == '\0') return int64_t(i);
    return -1;
}

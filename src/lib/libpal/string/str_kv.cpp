// Key=value lists, items of separated texts, boolean words and typed
// separated values.
#include "libpal/string/str_kv.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_ptr.h"

namespace {

// A piece of a text: [b, e).
struct span {
    const char *b;
    const char *e;
    size_t size() const { return size_t(e - b); }
    bool empty() const { return b == e; }
    bool equals(const char *s) const { return strlen(s) == size() && memcmp(b, s, size()) == 0; }
};

// White space as str_trim has it: bytes of 0x80 and above never are.
bool trims(char c)
{
    return static_cast<unsigned char>(c) < 0x80 && chr_is_space(c);
}

span trim(span s)
{
    while (s.b < s.e && trims(*s.b))
        ++s.b;
    while (s.e > s.b && trims(s.e[-1]))
        --s.e;
    return s;
}

// Calls f(item) for each item of text cut at any char of seps (empty items
// included) until f returns false.
template <typename F> void for_each_item(const char *text, const char *seps, F f)
{
    const char *p = text;
    for (;;) {
        size_t n = strcspn(p, seps);
        if (!f(span{p, p + n})) return;
        if (!p[n]) return;
        p += n + 1;
    }
}

// Copies a piece into (out, len) with its terminator; false when it does not fit.
bool copy_span(span s, char *out, size_t len)
{
    if (s.size() + 1 > len) return false;
    memcpy(out, s.b, s.size());
    out[s.size()] = '\0';
    return true;
}

// A key=value item: cut at its first eq, both parts trimmed. False for an
// empty item or one without eq.
bool split_item(span item, char eq, span *key, span *val)
{
    if (item.empty()) return false;
    auto *at = static_cast<const char *>(memchr(item.b, eq, item.size()));
    if (!at) return false;
    *key = trim(span{item.b, at});
    *val = trim(span{at + 1, item.e});
    return true;
}

bool valid_value_mode(int32_t mode)
{
    if (mode >= STR_KV_RAW && mode <= STR_KV_URL) return true;
    log_error("invalid type=%d\n", mode);
    return false;
}

// Decodes text in place by the value mode; false when it cannot.
bool decode_value(char *text, int32_t mode)
{
    switch (mode) {
    case STR_KV_RAW:
        return true;
    case STR_KV_QUOTED:
        str_unquote_val(text);
        return true;
    case STR_KV_CESC:
        str_unescape_cstr_inplace(text, nullptr);
        return true;
    case STR_KV_URL: {
        // the decoded text is never longer than the escaped one
        size_t n = strlen(text) + 1;
        auto *tmp = static_cast<char *>(os_malloc(n));
        if (!tmp) return false;
        bool ok = str_unescape_url_args(text, tmp, n) == 0;
        if (ok) memcpy(text, tmp, strlen(tmp) + 1);
        os_free(tmp);
        return ok;
    }
    default:
        return false;
    }
}

// A new heap text of the value encoded by the value mode; NULL on failure.
char *encode_value_dup(const char *value, int32_t mode)
{
    switch (mode) {
    case STR_KV_CESC:
        return *value ? str_escape_tab(value) : os_strdup("");
    case STR_KV_URL:
        return str_escape_url_args_dup(value);
    default:
        return os_strdup(value);
    }
}

} // namespace

// ---- substrings and items ----

char *str_substr_buf(const char *srcstr, size_t start, size_t length, char *buf, size_t size)
{
    // clang-format off
    PL_ASSERT(length > 0);
    PL_ASSERT(srcstr != NULL);
    // clang-format on
    PL_ASSERT(buf != nullptr && size > 0);
    size_t len = strlen(srcstr);
    buf[0] = '\0';
    if (start >= len) return buf;
    size_t n = len - start;
    if (n > length) n = length;
    if (n > size - 1) n = size - 1;
    memcpy(buf, srcstr + start, n);
    buf[n] = '\0';
    return buf;
}

char *str_substr(const char *srcstr, size_t start, size_t length)
{
    // clang-format off
    PL_ASSERT(length > 0);
    PL_ASSERT(srcstr != NULL);
    // clang-format on
    size_t len = strlen(srcstr);
    if (start >= len) return nullptr;
    size_t n = len - start;
    if (n > length) n = length;
    return os_strndup(srcstr + start, n);
}

char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t blen)
{
    // clang-format off
    PL_ASSERT(blen>=2);
    // clang-format on
    PL_ASSERT(buf != nullptr && text != nullptr);
    size_t n = strnlen(text, blen - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
    if (char *last = strrchr(buf, sep)) *last = '\0';
    return buf;
}

char *str_get_item(const char *text, const char *seps, int32_t n, char *dst, size_t len)
{
    if (!text || !seps || !dst || n < 0) return nullptr;
    int32_t i = 0;
    char *found = nullptr;
    for_each_item(text, seps, [&](span item) {
        if (i++ < n) return true;
        if (copy_span(item, dst, len)) found = dst;
        return false;
    });
    return found;
}

int32_t str_get_key_and_val(const char *text, const char *seps, char *key, size_t klen, char *val,
                            size_t vlen)
{
    if (key && klen) key[0] = '\0';
    if (val && vlen) val[0] = '\0';
    if (!text || !seps || !key || !val) return -1;
    int32_t i = 0;
    bool ok = true;
    for_each_item(text, seps, [&](span item) {
        ok = copy_span(item, i == 0 ? key : val, i == 0 ? klen : vlen);
        return ok && ++i < 2;
    });
    if (ok && i == 2) return 0;
    if (klen) key[0] = '\0';
    if (vlen) val[0] = '\0';
    return -1;
}

char *str_tok_n(char *text, const char *seps, int32_t n)
{
    if (!text || !seps || n < 0) return nullptr;
    char *save = nullptr;
    char *tok = strtok_r(text, seps, &save);
    for (int32_t i = 0; tok && i < n; ++i)
        tok = strtok_r(nullptr, seps, &save);
    return tok;
}

char *str_tok_n_dup(const char *text, const char *seps, int32_t n)
{
    if (!text) return nullptr;
    char *copy = os_strdup(text);
    if (!copy) return nullptr;
    char *tok = str_tok_n(copy, seps, n);
    char *out = tok ? safe_strdup(tok) : nullptr;
    os_free(copy);
    return out;
}

int32_t str_find_item(const char *text, const char *seps, const char *word)
{
    if (!text || !seps || !word) return -1;
    bool found = false;
    for_each_item(text, seps, [&](span item) {
        found = trim(item).equals(word);
        return !found;
    });
    return found ? 0 : -1;
}

namespace {

// Calls f(line) for each line of text (a private writable copy of each).
template <typename F> char *for_each_line(const char *text, F f)
{
    if (!text) return nullptr;
    char *result = nullptr;
    for_each_item(text, "\n", [&](span line) {
        char *copy = os_strndup(line.b, line.size());
        if (!copy) return false;
        result = f(copy);
        os_free(copy);
        return result == nullptr;
    });
    return result;
}

char *trimmed_dup(const char *tok)
{
    char *out = os_strdup(tok);
    return out ? str_trim(out) : nullptr;
}

} // namespace

char *str_find_line_field(const char *text, const char *seps, const char *wanted, int32_t n,
                          int32_t m)
{
    if (!seps || !wanted) return nullptr;
    return for_each_line(text, [&](char *line) -> char * {
        char *tok = str_tok_n_dup(line, seps, n);
        bool match = tok && strcmp(tok, wanted) == 0;
        os_free(tok);
        if (!match) return nullptr;
        char *field = str_tok_n(line, seps, m);
        return field ? trimmed_dup(field) : nullptr;
    });
}

char *str_find_line_field_by_substr(const char *text, const char *wanted, const char *seps,
                                    int32_t n)
{
    if (!seps || !wanted) return nullptr;
    return for_each_line(text, [&](char *line) -> char * {
        if (!strstr(line, wanted)) return nullptr;
        char *tok = str_tok_n(line, seps, n);
        return tok ? trimmed_dup(tok) : nullptr;
    });
}

int32_t str_to_bool(const char *word)
{
    if (!word) return -1;
    char w[16];
    if (str_safecopy(w, sizeof(w), word) != 0) return -1;
    str_tolower(w);
    if (str_in_list(w, "1,true,t,yes,y,on,up,running,enabled,available", ',')) return 1;
    if (str_in_list(w, "0,false,f,no,n,off,down,unused,disabled,unavailable", ',')) return 0;
    return -1;
}

// ---- key=value lists ----

int32_t str_get_key_val(const char *list, const char *seps, char eq, const char *key, char *out,
                        size_t len)
{
    if (out && len) out[0] = '\0';
    if (!list || !seps || !key) return -1;
    bool found = false;
    span value{};
    for_each_item(list, seps, [&](span item) {
        span k, v;
        if (!split_item(item, eq, &k, &v) || !k.equals(key)) return true;
        found = true;
        value = v;
        return false;
    });
    if (!found) return -1;
    if (!out) return 0;
    if (!copy_span(value, out, len)) {
        if (len) out[0] = '\0';
        log_error("value of [%s] does not fit: need_size=%zu buf_size=%zu\n", key,
                  value.size() + 1, len);
        errno = ERANGE;
        return -1;
    }
    return 0;
}

int32_t str_get_key_val_unescape(const char *list, const char *seps, char eq, int32_t mode,
                                 const char *key, char *out, size_t len)
{
    if (out && len) out[0] = '\0';
    if (!valid_value_mode(mode)) return -1;
    if (str_get_key_val(list, seps, eq, key, out, len) != 0) return -1;
    if (!out) return 0;
    if (!decode_value(out, mode)) {
        if (len) out[0] = '\0';
        return -1;
    }
    return 0;
}

int32_t str_get_key_by_val(const char *list, const char *seps, char eq, const char *value,
                           char *out, size_t len)
{
    if (out && len) out[0] = '\0';
    if (!list || !seps || !value || !out) return -1;
    bool found = false;
    span key{};
    for_each_item(list, seps, [&](span item) {
        span k, v;
        if (!split_item(item, eq, &k, &v) || !v.equals(value)) return true;
        found = true;
        key = k;
        return false;
    });
    if (!found || !copy_span(key, out, len)) {
        if (len) out[0] = '\0';
        return -1;
    }
    return 0;
}

namespace {

// A byte set for quick membership tests.
struct byte_set {
    bool has[256] = {};
    explicit byte_set(const char *chars)
    {
        for (; *chars; ++chars)
            has[static_cast<unsigned char>(*chars)] = true;
    }
    bool operator()(char c) const { return has[static_cast<unsigned char>(c)]; }
    const char *find(const char *b, const char *e) const
    {
        for (; b < e; ++b)
            if ((*this)(*b)) return b;
        return nullptr;
    }
};

// Open-addressing index from key texts to entry indexes of a map, sized
// once for the largest number of entries it will hold. A slot holds the
// entry index + 1 (0: empty) and, above it, the top half of the key's hash,
// so that most other keys are passed over without reading their entries.
struct key_index {
    uint64_t *slots = nullptr;
    size_t mask = 0;
    ~key_index() { os_free(slots); }
    bool init(size_t entries)
    {
        size_t n = 16;
        while (n < entries * 2)
            n <<= 1;
        slots = static_cast<uint64_t *>(os_calloc(n, sizeof(uint64_t)));
        mask = n - 1;
        return slots != nullptr;
    }
    // The slot that holds the key, or the empty slot where it belongs.
    uint64_t *slot(const str_map *m, span key, uint64_t *tag) const
    {
        uint64_t h = 1469598103934665603ull;
        for (const char *p = key.b; p < key.e; ++p)
            h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        *tag = h & ~uint64_t(UINT32_MAX);
        for (size_t i = (h ^ (h >> 29)) & mask;; i = (i + 1) & mask) {
            uint64_t s = slots[i];
            if (s == 0) return &slots[i];
            if ((s & ~uint64_t(UINT32_MAX)) != *tag) continue;
            const char *k = str_map_key_at(m, uint32_t(s) - 1);
            if (strncmp(k, key.b, key.size()) == 0 && k[key.size()] == '\0') return &slots[i];
        }
    }
};

} // namespace

str_map *str_get_key_val_map(const char *text, const char *seps, const char *eqs, int32_t mode)
{
    if (!text || !*text || !seps || !eqs) return nullptr;
    if (!valid_value_mode(mode)) return nullptr;
    const byte_set sep_set(seps), eq_set(eqs);
    size_t items = 1;
    for (const char *p = text; *p; ++p)
        items += sep_set(*p);
    str_map_ptr map(str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE));
    key_index index;
    if (!map || items >= UINT32_MAX || !index.init(items)) return nullptr;
    // key, NUL, value, NUL of the current item
    char *work = nullptr;
    size_t work_size = 0;
    bool ok = true;
    for_each_item(text, seps, [&](span item) {
        if (item.empty()) return true;
        const char *at = eq_set.find(item.b, item.e);
        if (!at) {
            char head[256];
            str_copy_from_mem(head, sizeof(head), item.b,
                              item.size() < sizeof(head) ? item.size() : sizeof(head) - 1);
            log_error("str_get_key_and_val [%s] failed\n", head);
            return true;
        }
        span key{item.b, at};
        const char *vb = at + 1;
        const char *ve = eq_set.find(vb, item.e);
        span val{vb, ve ? ve : item.e};
        if (item.size() + 2 > work_size) {
            auto *w = static_cast<char *>(os_realloc(work, item.size() + 2));
            if (!w) return ok = false;
            work = w;
            work_size = item.size() + 2;
        }
        memcpy(work, key.b, key.size());
        work[key.size()] = '\0';
        char *v = work + key.size() + 1;
        memcpy(v, val.b, val.size());
        v[val.size()] = '\0';
        if (!decode_value(v, mode)) return ok = false;
        uint64_t tag;
        uint64_t *slot = index.slot(map.get(), key, &tag);
        if (*slot) {
            ok = str_map_set_at(map.get(), uint32_t(*slot) - 1, v) == 0;
        } else {
            ok = _str_map_add_impl(map.get(), work, v) == 0;
            if (ok) *slot = tag | map->count;
        }
        return ok;
    });
    os_free(work);
    if (!ok) return nullptr;
    return map.release();
}

int32_t str_set_key_val(char *list, size_t size, const char *sep, int32_t mode, const char *key,
                        const char *value)
{
    if (!list || !sep || !key || size == 0) return -1;
    if (mode < STR_KV_SET_ALWAYS || mode > STR_KV_DEL_EXIST) {
        log_error("invalid type=%d\n", mode);
        errno = EINVAL;
        return -1;
    }
    if (!value) value = "";
    const size_t seplen = strlen(sep);
    const size_t klen = strlen(key);
    const size_t pair = klen + 1 + strlen(value);

    // Pass 1 sizes the rebuilt list, pass 2 writes it.
    auto rebuild = [&](char *out) -> size_t {
        size_t n = 0;
        bool matched = false;
        auto put = [&](const char *s, size_t len) {
            if (out) memcpy(out + n, s, len);
            n += len;
        };
        auto put_pair = [&]() {
            put(key, klen);
            put("=", 1);
            put(value, pair - klen - 1);
            put(sep, seplen);
        };
        if (*list) {
            for_each_item(list, sep, [&](span item) {
                span k, v;
                if (split_item(item, '=', &k, &v) && k.equals(key)) {
                    matched = true;
                    if (mode == STR_KV_DEL_EXIST) return true;
                    if (mode != STR_KV_SET_NOT_EXIST) {
                        put_pair();
                        return true;
                    }
                }
                put(item.b, item.size());
                put(sep, seplen);
                return true;
            });
        }
        if (!matched && (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST)) put_pair();
        if (n >= seplen && seplen && (!out || memcmp(out + n - seplen, sep, seplen) == 0))
            n -= seplen;
        return n;
    };
    size_t need = rebuild(nullptr);
    if (need + 1 > size) {
        log_error("key [%s]: list needs %zu bytes, buf_size=%zu\n", key, need + 1, size);
        errno = ERANGE;
        return -1;
    }
    auto *tmp = static_cast<char *>(os_malloc(need + seplen + 1));
    if (!tmp) {
        errno = ENOMEM;
        return -1;
    }
    size_t n = rebuild(tmp);
    memcpy(list, tmp, n);
    list[n] = '\0';
    os_free(tmp);
    return 0;
}

int32_t str_set_key_val_int(char *list, size_t size, const char *sep, int32_t mode,
                            const char *key, int32_t value)
{
    char v[16];
    snprintf(v, sizeof(v), "%d", value);
    return str_set_key_val(list, size, sep, mode, key, v);
}

int32_t str_set_key_val_ll(char *list, size_t size, const char *sep, int32_t mode,
                           const char *key, int64_t value)
{
    char v[32];
    snprintf(v, sizeof(v), "%lli", static_cast<long long>(value));
    return str_set_key_val(list, size, sep, mode, key, v);
}

int32_t str_set_key_val_mode_escape(char *list, size_t size, const char *sep, int32_t mode,
                                    int32_t vmode, const char *key, const char *value)
{
    if (!valid_value_mode(vmode)) return -1;
    char *enc = encode_value_dup(value ? value : "", vmode);
    if (!enc) return -1;
    int32_t rc = str_set_key_val(list, size, sep, mode, key, enc);
    os_free(enc);
    return rc;
}

int32_t str_set_key_val_vfmt(char *list, size_t size, const char *sep, int32_t mode,
                             int32_t vmode, const char *key, const char *fmt, va_list ap)
{
    char *value = nullptr;
    int32_t n = os_vasprintf(&value, fmt, ap);
    if (n < 0) return n;
    int32_t rc = str_set_key_val_mode_escape(list, size, sep, mode, vmode, key, value);
    os_free(value);
    return rc;
}

int32_t str_set_key_val_fmt_raw(char *list, size_t size, const char *key, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t rc = str_set_key_val_vfmt(list, size, "\n", STR_KV_SET_ALWAYS, STR_KV_RAW, key, fmt, ap);
    va_end(ap);
    return rc;
}

int32_t str_set_key_val_fmt(char *list, size_t size, const char *key, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t rc =
        str_set_key_val_vfmt(list, size, "\n", STR_KV_SET_ALWAYS, STR_KV_CESC, key, fmt, ap);
    va_end(ap);
    return rc;
}

int32_t str_set_key_val_fmt_url(char *list, size_t size, const char *key, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t rc = str_set_key_val_vfmt(list, size, "&", STR_KV_SET_ALWAYS, STR_KV_URL, key, fmt, ap);
    va_end(ap);
    return rc;
}

char *str_build_key_val_v(const char *sep, const char *eq, int32_t vmode, va_list ap)
{
    if (!sep) sep = "";
    if (!eq) eq = "";
    str_map *map = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    if (!map) return nullptr;
    bool ok = true;
    for (const char *key; ok && (key = va_arg(ap, const char *)) != nullptr;) {
        const char *val = va_arg(ap, const char *);
        // clang-format off
        PL_ASSERT(val!=NULL);
        // clang-format on
        char *enc = encode_value_dup(val, vmode);
        ok = enc && str_map_set(map, key, enc) == 0;
        os_free(enc);
    }
    str_buf *b = ok ? str_buf_new() : nullptr;
    for (uint32_t i = 0; b && i < map->count; ++i)
        if (str_buf_printf(b, "%s%s%s%s", str_map_key_at(map, i), eq, str_map_val_at(map, i),
                           sep) < 0) {
            str_buf_free(b);
            b = nullptr;
        }
    str_map_free(map);
    if (!b) return nullptr;
    size_t seplen = strlen(sep);
    if (b->len >= seplen) str_buf_drop_tail(b, seplen);
    return str_buf_detach_dup(b);
}

char *str_build_key_val(const char *sep, const char *eq, int32_t vmode, ...)
{
    va_list ap;
    va_start(ap, vmode);
    char *out = str_build_key_val_v(sep, eq, vmode, ap);
    va_end(ap);
    return out;
}

// ---- typed separated values ----

namespace {

enum class vtype { u64, x64, u32, x32, i32, str, estr, bad };

vtype type_of(span w)
{
    static const struct {
        const char *word;
        vtype type;
    } words[] = {{"u64", vtype::u64}, {"x64", vtype::x64}, {"u32", vtype::u32},
                 {"x32", vtype::x32}, {"int", vtype::i32}, {"str", vtype::str},
                 {"estr", vtype::estr}};
    for (const auto &t : words)
        if (w.equals(t.word)) return t.type;
    return vtype::bad;
}

void log_invalid_type(span w)
{
    char word[64];
    str_copy_from_mem(word, sizeof(word), w.b, w.size() < sizeof(word) ? w.size() : sizeof(word) - 1);
    log_error("invalid param [%s]\n", word);
}

bool chk_size(bool ok, const char *expr)
{
    if (ok) return true;
    log_error("expr[%s]: chk_assert failed\n", expr);
    pl_dump_stack();
    return false;
}

size_t count_items(const char *text, const char *seps)
{
    size_t n = 1;
    for (const char *p = text; (p = strpbrk(p, seps)) != nullptr; ++p)
        ++n;
    return n;
}

} // namespace

int32_t str_scanf_sep_val_imp(char *text, int32_t copy, const char *seps, int32_t sized,
                              const char *types, va_list ap)
{
    if (!text || !seps || !types) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    char *work = text;
    if (copy) {
        work = os_strdup(text);
        if (!work) {
            os_set_verr(VERR_NO_MEMORY);
            return -1;
        }
    }
    const size_t fields = count_items(work, seps);
    const size_t ntypes = *types ? count_items(types, "|") : 0;
    const size_t n = fields < ntypes ? fields : ntypes;

    int32_t rc = int32_t(n);
    char *field = work;
    char *rest = work; // the part not cut yet
    const char *tword = types;
    for (size_t i = 0; i < n; ++i) {
        char *fend = field + strcspn(field, seps);
        bool last_field = *fend == '\0';
        *fend = '\0';
        rest = last_field ? nullptr : fend + 1;
        span w{tword, tword + strcspn(tword, "|")};
        vtype t = type_of(w);

        void *outp = va_arg(ap, void *);
        if (!outp) {
            os_set_verr(VERR_INVALID_PARAMETER);
            rc = -1;
            break;
        }
        if (t == vtype::bad) {
            log_invalid_type(w);
            os_set_verr(VERR_INVALID_PARAMETER);
            rc = -1;
            break;
        }
        if (sized && t != vtype::str && t != vtype::estr) {
            size_t vlen = va_arg(ap, size_t);
            bool ok = (t == vtype::u64 || t == vtype::x64) ? chk_size(vlen == sizeof(uint64_t), "vlen==sizeof(uint64_t)")
                      : t == vtype::i32 ? chk_size(vlen == sizeof(int), "vlen==sizeof(int)")
                                        : chk_size(vlen == sizeof(uint32_t), "vlen==sizeof(uint32_t)");
            if (!ok) {
                os_set_verr(VERR_INVALID_PARAMETER);
                rc = -1;
                break;
            }
        }
        bool rejected = false;
        switch (t) {
        case vtype::u64:
        case vtype::x64: {
            uint64_t v = t == vtype::u64 ? str_ato64u(field) : str_ato64x(field);
            if (!(rejected = errno != 0)) memcpy(outp, &v, sizeof(v));
            break;
        }
        case vtype::u32:
        case vtype::x32: {
            uint32_t v = t == vtype::u32 ? str_ato32u(field) : str_ato32x(field);
            if (!(rejected = errno != 0)) memcpy(outp, &v, sizeof(v));
            break;
        }
        case vtype::i32: {
            int32_t v = str_atoi(field);
            if (!(rejected = errno != 0)) memcpy(outp, &v, sizeof(v));
            break;
        }
        case vtype::str: {
            char *s = copy ? os_strdup(field) : field;
            if (!s) {
                os_set_verr(VERR_NO_MEMORY);
                rc = -1;
            } else {
                memcpy(outp, &s, sizeof(s));
            }
            break;
        }
        case vtype::estr: {
            char *s;
            if (!copy)
                s = str_unescape_cstr_inplace(field, nullptr);
            else if (!*field)
                s = os_strdup("");
            else
                s = str_unescape_cstr_dup(field, nullptr);
            if (!s) {
                os_set_verr(VERR_NO_MEMORY);
                rc = -1;
            } else {
                memcpy(outp, &s, sizeof(s));
            }
            break;
        }
        case vtype::bad:
            break;
        }
        if (rejected) {
            char word[8], head[64];
            str_copy_from_mem(word, sizeof(word), w.b, w.size() < sizeof(word) ? w.size() : 7);
            str_safecopy_trunc(head, sizeof(head), field);
            log_error("field %zu [%s] rejected: [%s]\n", i + 1, word, head);
            os_set_verr(VERR_INVALID_PARAMETER);
            rc = -1;
        }
        if (rc < 0) break;
        if (last_field) break;
        field = fend + 1;
        tword = w.e + (*w.e ? 1 : 0);
    }
    // The in-place form leaves the caller's text cut at every separator.
    if (!copy && rc >= 0 && rest)
        for (char *p = rest; (p = strpbrk(p, seps)) != nullptr; ++p)
            *p = '\0';
    if (copy) os_free(work);
    return rc;
}

int32_t str_scanf_sep_val(char *text, const char *seps, int32_t sized, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    int32_t rc = str_scanf_sep_val_imp(text, 0, seps, sized, types, ap);
    va_end(ap);
    return rc;
}

int32_t str_scanf_sep_val_dup(const char *text, const char *seps, int32_t sized, const char *types,
                              ...)
{
    va_list ap;
    va_start(ap, types);
    int32_t rc = str_scanf_sep_val_imp(const_cast<char *>(text), 1, seps, sized, types, ap);
    va_end(ap);
    return rc;
}

int32_t str_sprintf_sep_val_imp(char *out, size_t len, const char *sep, const char *types,
                                va_list ap)
{
    PL_ASSERT(out != nullptr && len > 0);
    out[0] = '\0';
    if (!sep) sep = "";
    if (!types || !*types) return 0;
    size_t used = 0;
    int32_t count = 0;
    const char *p = types;
    for (;;) {
        span w{p, p + strcspn(p, "|")};
        char piece[32];
        const char *text = piece;
        switch (type_of(w)) {
        case vtype::u64:
            snprintf(piece, sizeof(piece), "%" PRIu64, va_arg(ap, uint64_t));
            break;
        case vtype::x64:
            snprintf(piece, sizeof(piece), "%" PRIx64, va_arg(ap, uint64_t));
            break;
        case vtype::u32:
            snprintf(piece, sizeof(piece), "%u", va_arg(ap, uint32_t));
            break;
        case vtype::x32:
            snprintf(piece, sizeof(piece), "%x", va_arg(ap, uint32_t));
            break;
        case vtype::i32:
            snprintf(piece, sizeof(piece), "%d", va_arg(ap, int32_t));
            break;
        case vtype::str:
            text = va_arg(ap, const char *);
            if (!text) text = "";
            break;
        default:
            log_invalid_type(w);
            os_set_verr(VERR_INVALID_PARAMETER);
            return -1;
        }
        size_t add = (count ? strlen(sep) : 0) + strlen(text);
        if (used + add + 1 > len) {
            out[0] = '\0';
            log_error("buf_size=%zu need_size=%zu\n", len, used + add + 1);
            errno = ERANGE;
            return -1;
        }
        if (count) {
            memcpy(out + used, sep, strlen(sep));
            used += strlen(sep);
        }
        memcpy(out + used, text, strlen(text) + 1);
        used += strlen(text);
        ++count;
        if (!*w.e) break;
        p = w.e + 1;
    }
    return count;
}

int32_t str_sprintf_sep_val(char *out, size_t len, const char *sep, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    int32_t rc = str_sprintf_sep_val_imp(out, len, sep, types, ap);
    va_end(ap);
    return rc;
}

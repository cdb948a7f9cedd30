// String tools and character sets.
#include "libpal/string/str_tools.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_charsets.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_ptr.h"

bool chr_is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char *str_trim_imp(char *s, chr_pred_fn pred, char c)
{
    if (!s) return nullptr;
    auto trims = [pred, c](char ch) {
        auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) return false;
        return ch == c || (pred && pred(b));
    };
    size_t len = strlen(s);
    size_t start = 0;
    while (start < len && trims(s[start]))
        ++start;
    size_t end = len;
    while (end > start && trims(s[end - 1]))
        --end;
    if (start > 0) memmove(s, s + start, end - start);
    s[end - start] = '\0';
    return s;
}

char *str_trim(char *s)
{
    return str_trim_imp(s, chr_is_space, ' ');
}

bool str_has_suffix(const char *s, const char *suffix)
{
    if (!s || !suffix) return false;
    size_t n = strlen(s);
    size_t m = strlen(suffix);
    return m <= n && memcmp(s + n - m, suffix, m) == 0;
}

char *str_get_head(const char *info, char *buf, size_t blen)
{
    // clang-format off
    PL_ASSERT(info!=NULL);
    PL_ASSERT(buf!=NULL);
    PL_ASSERT(blen>0);
    // clang-format on
    size_t n = strnlen(info, blen - 1);
    size_t j = 0;
    for (size_t i = 0; i < n; ++i)
        if (info[i] != '\r' && info[i] != '\n') buf[j++] = info[i];
    buf[j] = '\0';
    return buf;
}


namespace {

inline unsigned char uc(char c)
{
    return static_cast<unsigned char>(c);
}

inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

inline bool word_chr(char c)
{
    return std::isalnum(uc(c)) || c == '_';
}

} // namespace

bool chr_is_quote(int c)
{
    return c == '"' || c == '\'';
}

bool str_iequal(const char *a, const char *b)
{
    for (; std::tolower(uc(*a)) == std::tolower(uc(*b)); a++, b++)
        if (!*a)
            return true;
    return false;
}

bool str_has_prefix(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool str_ihas_prefix(const char *s, const char *prefix)
{
    for (; *prefix; s++, prefix++)
        if (!*s || chr_is_space(uc(*s)) || lower(*s) != lower(*prefix))
            return false;
    return true;
}

bool str_ihas_suffix(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    if (m > n)
        return false;
    for (const char *p = s + n - m; *p; p++, suffix++)
        if (chr_is_space(uc(*p)) || lower(*p) != lower(*suffix))
            return false;
    return true;
}

bool str_is_enclosed(const char *s, char first, char last)
{
    size_t n = strlen(s);
    return n >= 2 && s[0] == first && s[n - 1] == last;
}

bool str_is_all_chr(const char *s, char c)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s != c)
            return false;
    return true;
}

bool str_in_list_imp(const char *word, const char *list, char sep, bool nocase)
{
    size_t wlen = strlen(word);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, sep);
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == wlen && (nocase ? strncasecmp(p, word, n) : strncmp(p, word, n)) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

bool str_in_list(const char *word, const char *list, char sep)
{
    return str_in_list_imp(word, list, sep, false);
}

bool str_in_list_nocase(const char *word, const char *list, char sep)
{
    return str_in_list_imp(word, list, sep, true);
}

char *str_istr(const char *pstr, const char *psubstr)
{
    // clang-format off
    PL_ASSERT(pstr!=NULL);
    PL_ASSERT(psubstr!=NULL);
    // clang-format on
    size_t m = strlen(psubstr);
    for (const char *p = pstr;; p++) {
        size_t i = 0;
        while (i < m && p[i] && lower(p[i]) == lower(psubstr[i]))
            i++;
        if (i == m)
            return const_cast<char *>(p);
        if (!*p)
            return nullptr;
    }
}

char *str_rstr(const char *dst, const char *src)
{
    PL_ASSERT(dst);
    PL_ASSERT(src);
    size_t n = strlen(dst), m = strlen(src);
    if (m > n)
        return nullptr;
    for (const char *p = dst + n - m;; p--) {
        if (memcmp(p, src, m) == 0)
            return const_cast<char *>(p);
        if (p == dst)
            return nullptr;
    }
}

char *str_find_word_imp(const char *s, const char *word, const char **next, bool nocase)
{
    const char *hit = nocase ? str_istr(s, word) : strstr(s, word);
    if (next)
        *next = hit && *hit ? hit + 1 : nullptr;
    if (!hit)
        return nullptr;
    size_t m = strlen(word);
    bool before_ok = hit == s || !word_chr(hit[-1]);
    bool after_ok = !hit[m] || !word_chr(hit[m]);
    return before_ok && after_ok ? const_cast<char *>(hit) : nullptr;
}

namespace {

char *find_word(const char *s, const char *word, bool nocase)
{
    for (const char *from = s; from;) {
        const char *next = nullptr;
        // Whole-word tests look at the byte before a hit, so they run on the
        // whole text and start later occurrences from where the last one was.
        const char *hit = nocase ? str_istr(from, word) : strstr(from, word);
        if (!hit)
            return nullptr;
        size_t m = strlen(word);
        bool before_ok = hit == s || !word_chr(hit[-1]);
        bool after_ok = !hit[m] || !word_chr(hit[m]);
        if (before_ok && after_ok)
            return const_cast<char *>(hit);
        next = *hit ? hit + 1 : nullptr;
        from = next;
    }
    return nullptr;
}

} // namespace

char *str_find_word(const char *s, const char *word)
{
    return find_word(s, word, false);
}

char *str_ifind_word(const char *s, const char *word)
{
    return find_word(s, word, true);
}

char *str_find_any_chr(const char *s, const char *set)
{
    for (; *set; set++)
        if (const char *p = strchr(s, *set))
            return const_cast<char *>(p);
    return nullptr;
}

char *str_rpbrk(const char *s, const char *set)
{
    const char *last = nullptr;
    for (; *s; s++)
        if (strchr(set, *s))
            last = s;
    return const_cast<char *>(last);
}

char *str_chr_nth(const char *s, char c, int32_t n)
{
    if (n < 1)
        return nullptr;
    for (; *s; s++)
        if (*s == c && --n == 0)
            return const_cast<char *>(s);
    return nullptr;
}

char *str_skip_to_space(const char *s)
{
    while (*s && !chr_is_space(uc(*s)))
        s++;
    return const_cast<char *>(s);
}

int32_t str_zz_index(const char *list, const char *word)
{
    int32_t i = 0;
    for (const char *p = list; *p; p += strlen(p) + 1, i++)
        if (strcmp(p, word) == 0)
            return i;
    return -1;
}

int32_t str_count_chr(const char *s, char c)
{
    int32_t n = 0;
    for (; *s; s++)
        n += *s == c;
    return n;
}

int32_t str_count_chrs(const char *s, const char *set)
{
    int32_t n = 0;
    for (; *s; s++)
        n += strchr(set, *s) != nullptr;
    return n;
}

char *str_tolower(char *s)
{
    for (char *p = s; *p; p++)
        *p = char(std::tolower(uc(*p)));
    return s;
}

char *str_toupper(char *s)
{
    for (char *p = s; *p; p++)
        *p = char(std::toupper(uc(*p)));
    return s;
}

char *str_trim_quotes(char *s)
{
    return str_trim_imp(s, chr_is_quote, '\0');
}

char *str_trim_chr(char *s, char c)
{
    return str_trim_imp(s, nullptr, c);
}

char *str_rtrim_set(char *s, const char *set)
{
    size_t n = strlen(s);
    while (n && uc(s[n - 1]) < 0x80 && strchr(set, s[n - 1]))
        n--;
    s[n] = '\0';
    return s;
}

char *str_rtrim_blank(char *s)
{
    return str_rtrim_set(s, " \t\v\f");
}

char *str_rtrim_chr(char *s, char c)
{
    size_t n = strlen(s);
    while (n && s[n - 1] == c)
        n--;
    s[n] = '\0';
    return s;
}

char *str_del_chrs(char *s, const char *set)
{
    char *o = s;
    for (const char *p = s; *p; p++)
        if (!strchr(set, *p))
            *o++ = *p;
    *o = '\0';
    return s;
}

char *str_del_chr_set(char *s, const char *set)
{
    for (; *set; set++)
        str_del_chr(s, *set);
    return s;
}

char *str_del_chr(char *s, char c)
{
    char *o = s;
    for (const char *p = s; *p; p++)
        if (*p != c)
            *o++ = *p;
    *o = '\0';
    return s;
}

char *str_rdelchar(char *str, char c)
{
    // clang-format off
    PL_ASSERT(str!=NULL);
    // clang-format on
    if (char *p = strrchr(str, c); p && c)
        memmove(p, p + 1, strlen(p + 1) + 1);
    return str;
}

char *str_squeeze_chr(char *s, char c)
{
    char *o = s;
    for (const char *p = s; *p; p++)
        if (!(*p == c && o > s && o[-1] == c))
            *o++ = *p;
    *o = '\0';
    return s;
}

char *str_del_first_last(char *s)
{
    size_t n = strlen(s);
    if (n < 3) {
        s[0] = '\0';
        return s;
    }
    memmove(s, s + 1, n - 2);
    s[n - 2] = '\0';
    return s;
}

char *str_del_enclosing(char *s, char first, char last)
{
    if (str_is_enclosed(s, first, last))
        str_del_first_last(s);
    return s;
}

char *str_del_suffix(char *s, const char *suffix)
{
    if (str_has_suffix(s, suffix))
        s[strlen(s) - strlen(suffix)] = '\0';
    return s;
}

char *str_del_range(char *s, size_t pos, size_t n)
{
    size_t len = strlen(s);
    if (pos >= len)
        return s;
    if (n > len - pos)
        n = len - pos;
    memmove(s + pos, s + pos + n, len - pos - n + 1);
    return s;
}

bool str_del_first_substr(char *s, const char *sub)
{
    if (!*sub)
        return true;
    char *p = strstr(s, sub);
    if (!p)
        return false;
    size_t m = strlen(sub);
    memmove(p, p + m, strlen(p + m) + 1);
    return true;
}

int32_t str_reverse(char *s)
{
    size_t n = strlen(s);
    if (n < 2)
        return int32_t(n);
    int32_t swaps = 0;
    for (size_t i = 0, j = n - 1; i < j; i++, j--, swaps++)
        std::swap(s[i], s[j]);
    return swaps;
}

void str_wipe(char *s)
{
    if (s)
        explicit_bzero(s, strlen(s));
}

int32_t str_add_chr_not_exist_tail(char *buf, size_t slen, char c)
{
    size_t len = strnlen(buf, slen);
    // clang-format off
    PL_CHK_ASSERT(len+1 <= slen || slen >= 2, -1);
    // clang-format on
    if (len && buf[len - 1] == c)
        return 0;
    // A full buffer has no room: replacing the last char would name
    // another path.
    if (len + 2 > slen)
        return -1;
    buf[len] = c;
    buf[len + 1] = '\0';
    return 0;
}

int32_t str_rejoin_sep(char *s, const char *seps)
{
    size_t space = strlen(s) + 1;
    str_vector v;
    str_vector_init(&v, STR_VEC_SKIP_EMPTY);
    const str_vector_in_place hold(&v);
    if (str_vector_split(s, seps, &v) != 0)
        return -1;
    s[0] = '\0';
    for (uint32_t i = 0; i < v.count; i++) {
        str_safecat_trunc(s, space, v.items[i]);
        str_safecat_trunc(s, space, seps);
        if (strlen(s) + 1 >= space)
            break;
    }
    return 0;
}

int32_t str_add_prefix(char *buf, size_t size, const char *prefix)
{
    std::string old(buf);
    if (str_safecopy(buf, size, prefix) != 0 || str_safecat(buf, size, old.c_str()) != 0)
        return -1;
    return 0;
}

const char *str_ctok(const char *s, const char *seps, char *dst, size_t req_len)
{
    size_t n = strcspn(s, seps);
    if (n + 1 > req_len) {
        // The item may hold a secret (a password in a query): sizes only.
        log_error("need_len=%zu req_len=%zu\n", n + 1, req_len);
        pl_dump_stack();
        return nullptr;
    }
    memcpy(dst, s, n);
    dst[n] = '\0';
    return s + n;
}

char *str_copy_from_mem(char *dst, size_t bsize, const void *bytes, size_t len)
{
    PL_ASSERT(dst != NULL && bsize > 0);
    if (len >= bsize) {
        log_error("len >= bsize len=%zu bsize=%zu", len, bsize);
        pl_dump_stack();
        len = bsize - 1;
    }
    memcpy(dst, bytes, len);
    dst[len] = '\0';
    return dst;
}

char *str_concat_dup(const char *a, const char *b)
{
    if (!a)
        return nullptr;
    if (!b)
        return os_strdup(a);
    size_t n = strlen(a), m = strlen(b);
    auto *out = static_cast<char *>(os_malloc(n + m + 1));
    if (!out)
        return nullptr;
    memcpy(out, a, n);
    memcpy(out + n, b, m + 1);
    return out;
}

char *str_dup_add_chr(const char *s, char c)
{
    if (!s || !c)
        return nullptr;
    size_t n = strlen(s);
    auto *out = static_cast<char *>(os_malloc(n + 2));
    if (!out)
        return nullptr;
    memcpy(out, s, n);
    out[n] = c;
    out[n + 1] = '\0';
    return out;
}

char *str_dup_crlf(const char *s)
{
    size_t n = strlen(s);
    auto *out = static_cast<char *>(os_malloc(2 * n + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const char *p = s; *p; p++) {
        if (*p == '\r') {
            if (p[1] == '\n')
                p++;
            *o++ = '\r';
            *o++ = '\n';
        } else if (*p == '\n') {
            *o++ = '\r';
            *o++ = '\n';
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

char *str_sep_str(char **cursor, const char *delim)
{
    if (!cursor || !*cursor || !delim || !*delim)
        return nullptr;
    char *tok = *cursor;
    char *hit = strstr(tok, delim);
    if (hit) {
        *hit = '\0';
        *cursor = hit + strlen(delim);
    } else {
        *cursor = nullptr;
    }
    return tok;
}

char *str_copy_del_range(char *dst, const char *s, size_t pos, size_t n)
{
    size_t len = strlen(s);
    if (pos >= len) {
        memmove(dst, s, len + 1);
        return dst;
    }
    if (n > len - pos)
        n = len - pos;
    memmove(dst, s, pos);
    memmove(dst + pos, s + pos + n, len - pos - n + 1);
    return dst;
}

int32_t str_charset_to_codepage(const char *name)
{
    if (!name || !*name)
        return 0;
    for (const str_charset_row *r = str_charset_rows; r->name; r++)
        if (strcasecmp(name, r->name) == 0)
            return r->codepage;
    static const char iso[] = "iso-8859-";
    if (strncasecmp(name, iso, sizeof(iso) - 1) == 0) {
        const char *d = name + sizeof(iso) - 1;
        size_t n = strlen(d);
        if (n >= 1 && n <= 2 && std::isdigit(uc(d[0])) && (n == 1 || std::isdigit(uc(d[1])))) {
            int v = atoi(d);
            if (v >= 1 && v <= 16 && d[0] != '0')
                return 28590 + v;
        }
    }
    return 0;
}

int32_t str_cmp_show_dbg(const char *a, const char *b)
{
    for (size_t i = 0; a[i]; i++) {
        if (!b[i]) {
            log_error("off=%u %c=%c\n", unsigned(i), a[i], ' ');
            break;
        }
        if (a[i] != b[i])
            log_error("off=%u %c=%c\n", unsigned(i), a[i], b[i]);
    }
    return 0;
}

char *str_iconv_to_utf8(const char *text, int32_t codepage)
{
    return nullptr;
}

int32_t str_iconv_stub()
{
    return 0;
}

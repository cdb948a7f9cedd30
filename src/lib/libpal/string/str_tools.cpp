// String tools and character sets.
#include "libpal/string/str_tools.h"

#include <cstring>

#include "libpal/os/assert.h"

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

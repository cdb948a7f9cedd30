// Glob matching of names.
#include "libpal/string/str_glob.h"

#include <cstring>

#include "libpal/log/log2.h"

namespace {

using uchar = unsigned char;

// ASCII letter folding, independent of the process locale.
struct fold_table {
    uchar t[256];
    constexpr fold_table() : t()
    {
        for (int i = 0; i < 256; ++i)
            t[i] = static_cast<uchar>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
};
constexpr fold_table fold;

enum class cls_result { no, yes, unclosed };

// Reads the class that starts behind a '[' at p and tests byte b against it;
// *end receives the position behind the closing ']'.
cls_result class_match(const uchar *p, const uchar *pend, uchar b, bool nocase, const uchar **end)
{
    bool negate = false;
    if (p < pend && *p == '!') {
        negate = true;
        ++p;
    }
    const uchar fb = nocase ? fold.t[b] : b;
    bool hit = false;
    bool first = true;
    for (;;) {
        if (p >= pend) return cls_result::unclosed;
        uchar lo = *p++;
        if (lo == ']' && !first) break;
        first = false;
        if (p + 1 == pend && *p == '-' && lo != '[') {
            // a range cut off by the end of the pattern matches nothing, as
            // fnmatch(3) has it (a '[' before it starts no range there)
            return cls_result::no;
        }
        if (p + 1 < pend && *p == '-' && p[1] != ']') {
            uchar hi = p[1];
            p += 2;
            if (nocase) {
                if (fold.t[lo] <= fb && fb <= fold.t[hi]) hit = true;
            } else if (lo <= b && b <= hi) {
                hit = true;
            }
        } else if ((nocase ? fold.t[lo] : lo) == fb) {
            hit = true;
        }
    }
    *end = p;
    return hit != negate ? cls_result::yes : cls_result::no;
}

// The ordinary byte that the pattern at p must match first, or -1 when it
// starts with anything else.
int leading_literal(const uchar *p, const uchar *pend)
{
    if (p >= pend) return -1;
    switch (*p) {
    case '*':
    case '?':
    case '[':
        return -1;
    case '\\':
        return p + 1 < pend ? p[1] : -1;
    default:
        return *p;
    }
}

// The first byte at or after s that matches the literal; NULL when none.
const uchar *seek_literal(const uchar *s, int lit, bool nocase)
{
    if (nocase) lit = fold.t[lit];
    if (nocase && lit >= 'a' && lit <= 'z') {
        const char both[3] = {char(lit), char(lit - 32), 0};
        return reinterpret_cast<const uchar *>(strpbrk(reinterpret_cast<const char *>(s), both));
    }
    return reinterpret_cast<const uchar *>(strchr(reinterpret_cast<const char *>(s), lit));
}

// The matcher over the pattern bytes [pat, pend) and a terminated name.
bool glob_match_n(const uchar *pat, const uchar *pend, const uchar *name, bool nocase, bool debug)
{
    const uchar *p = pat;
    const uchar *n = name;
    const uchar *star_p = nullptr; // pattern position behind the last '*'
    const uchar *star_n = nullptr; // name position that '*' was last tried at
    int star_lit = -1;             // the byte the part behind that '*' starts with
    uchar pc = 0;                  // pattern byte of the last failed comparison
    for (;;) {
        if (p == pend) {
            if (*n == 0) return true;
            pc = 0;
            goto backtrack;
        }
        switch (*p) {
        case '*':
            while (p < pend && *p == '*')
                ++p;
            if (p == pend) return true;
            star_p = p;
            star_n = n;
            star_lit = leading_literal(p, pend);
            if (star_lit >= 0) {
                // skip to where the part behind the '*' can start
                star_n = seek_literal(n, star_lit, nocase);
                if (!star_n) {
                    if (debug)
                        log_debug("d=[%c] c=[%c] back_pat=%d return false\n", star_lit, ' ', 1);
                    return false;
                }
                n = star_n;
            }
            continue;
        case '?':
            if (*n == 0) {
                if (debug) log_debug("Wildcard: anything but nul\n");
                return false;
            }
            ++p;
            ++n;
            continue;
        case '[': {
            if (*n == 0) {
                if (debug) log_debug("Character class: No possible match\n");
                return false;
            }
            const uchar *after = nullptr;
            cls_result r = class_match(p + 1, pend, *n, nocase, &after);
            if (r == cls_result::yes) {
                p = after;
                ++n;
                continue;
            }
            if (r == cls_result::no) {
                pc = '[';
                goto backtrack;
            }
            break; // unclosed: an ordinary '['
        }
        case '\\':
            if (p + 1 == pend) {
                // a trailing backslash escapes nothing and matches nothing
                if (debug)
                    log_debug("d=[%c] c=[%c] back_pat=%d return false\n", '\\',
                              *n ? *n : ' ', star_p != nullptr);
                return false;
            }
            ++p;
            break;
        default:
            break;
        }
        // ordinary byte at p
        pc = *p;
        if (pc == *n || (nocase && fold.t[pc] == fold.t[*n])) {
            ++p;
            ++n;
            continue;
        }
        if (*n == 0) {
            if (debug)
                log_debug("d=[%c] c=[%c] back_pat=%d return false\n", pc, ' ', star_p != nullptr);
            return false;
        }
    backtrack:
        if (!star_p || *star_n == 0) {
            if (debug)
                log_debug("d=[%c] c=[%c] back_pat=%d return false\n", pc ? pc : ' ',
                          *n ? *n : ' ', star_p != nullptr);
            return false;
        }
        ++star_n;
        if (star_lit >= 0) {
            star_n = seek_literal(star_n, star_lit, nocase);
            if (!star_n) {
                if (debug)
                    log_debug("d=[%c] c=[%c] back_pat=%d return false\n", star_lit, ' ', 1);
                return false;
            }
        }
        p = star_p;
        n = star_n;
    }
}

} // namespace

bool pl_glob_match(const char *pattern, const char *name, bool nocase, bool debug)
{
    if (!pattern || !name) return false;
    auto p = reinterpret_cast<const uchar *>(pattern);
    return glob_match_n(p, p + strlen(pattern), reinterpret_cast<const uchar *>(name), nocase,
                        debug);
}

bool pl_glob_match_list_imp(const char *name, const char *list, bool nocase, bool debug)
{
    if (!name || !list) return false;
    auto n = reinterpret_cast<const uchar *>(name);
    const char *p = list;
    for (;;) {
        const char *bar = strchr(p, '|');
        const char *end = bar ? bar : p + strlen(p);
        if (glob_match_n(reinterpret_cast<const uchar *>(p), reinterpret_cast<const uchar *>(end),
                         n, nocase, debug))
            return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

bool pl_glob_match_list_cs(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, false, false);
}

bool pl_glob_match_list(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, true, false);
}

bool pl_glob_match_list_cs_dbg(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, false, true);
}

bool pl_glob_match_list_dbg(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, true, true);
}

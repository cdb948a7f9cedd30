// Compiled POSIX regular expressions on RE2: the pattern is written in RE2's
// syntax (regex_posix.cpp) and compiled for Latin-1, so that every byte is
// one character as in the "C" locale, with a memory budget that bounds both
// the program and the matching state; a pattern over the budget does not
// compile. RE2 runs in time linear in pattern and text.
#include "libpal/regex/pl_regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/regex/regex_posix.h"

struct pl_regex {
    std::unique_ptr<re2::RE2> re;
    uint32_t groups = 0;
};

namespace
{

void set_err(char *err, size_t size, const std::string &why)
{
    if (err && size) snprintf(err, size, "%s", why.c_str());
}

} // namespace

pl_regex *pl_regex_new(const char *pattern, uint32_t flags, char *err, size_t err_size)
{
    if (!pattern) {
        set_err(err, err_size, "no pattern");
        return nullptr;
    }
    if (strnlen(pattern, PL_RE_MAX_PATTERN + 1) > PL_RE_MAX_PATTERN) {
        set_err(err, err_size, "pattern longer than " + std::to_string(PL_RE_MAX_PATTERN) + " bytes");
        return nullptr;
    }
    uint32_t tf = 0;
    if (flags & PL_RE_EXTENDED) tf |= RX_POSIX_EXTENDED;
    if (flags & PL_RE_ICASE) tf |= RX_POSIX_ICASE;
    if (flags & PL_RE_NEWLINE) tf |= RX_POSIX_NEWLINE;
    std::string text, why;
    if (!regex_posix_translate(pattern, tf, &text, &why)) {
        set_err(err, err_size, why);
        return nullptr;
    }
    re2::RE2::Options opt;
    opt.set_encoding(re2::RE2::Options::EncodingLatin1);
    opt.set_longest_match((flags & PL_RE_LONGEST) != 0);
    opt.set_log_errors(false);
    opt.set_max_mem(PL_RE_MAX_MEM);
    std::unique_ptr<pl_regex> r(new (std::nothrow) pl_regex);
    if (!r) {
        set_err(err, err_size, "out of memory");
        return nullptr;
    }
    try {
        r->re = std::make_unique<re2::RE2>(text, opt);
    } catch (const std::bad_alloc &) {
        set_err(err, err_size, "out of memory");
        return nullptr;
    }
    if (!r->re->ok()) {
        set_err(err, err_size, r->re->error());
        return nullptr;
    }
    r->groups = uint32_t(std::max(0, r->re->NumberOfCapturingGroups()));
    return r.release();
}

pl_regex *pl_regex_compile(const char *pattern, uint32_t flags, int32_t level_word,
                           const char *module)
{
    char why[256];
    pl_regex *re = pl_regex_new(pattern, flags, why, sizeof why);
    if (!re && log2_enabled(level_word))
        log2_printf(nullptr, level_word, module, __FILE__, __LINE__, __func__,
                    "regcomp failed: %s: regex '%s'\n", why, pattern ? pattern : "");
    return re;
}

void pl_regex_free(pl_regex *re)
{
    delete re;
}

uint32_t pl_regex_groups(const pl_regex *re)
{
    return re ? re->groups : 0;
}

bool pl_regex_search(const pl_regex *re, const char *text)
{
    return pl_regex_exec(re, text, text ? strlen(text) : 0, 0, nullptr, 0) == 1;
}

int32_t pl_regex_exec(const pl_regex *re, const char *text, size_t len, size_t start,
                      pl_regex_span *sub, uint32_t nsub)
{
    if (!re || !text || start > len) return -1;
    if (!sub) nsub = 0;
    for (uint32_t i = 0; i < nsub; i++)
        sub[i] = {-1, -1};
    const uint32_t n = std::min(nsub, re->groups + 1);
    re2::StringPiece whole(text, len);
    re2::StringPiece found[16];
    std::vector<re2::StringPiece> more;
    re2::StringPiece *sp = found;
    if (n > 16) {
        more.resize(n);
        sp = more.data();
    }
    if (!re->re->Match(whole, start, len, re2::RE2::UNANCHORED, sp, int(n))) return 0;
    for (uint32_t i = 0; i < n; i++)
        if (sp[i].data())
            sub[i] = {int64_t(sp[i].data() - text), int64_t(sp[i].data() - text + sp[i].size())};
    return 1;
}

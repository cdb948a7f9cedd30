// POSIX regular expressions of JSONPath queries, on libpal's linear-time
// engine.
#include "libjsonfilter/jsonpath/jp_regex.h"

#include <new>

#include "libjsonfilter/jsonpath/jp_lex.h"
#include "libpal/log/log2.h"
#include "libpal/memory/unique.h"
#include "libpal/regex/pl_regex.h"

struct jp_regex {
    pl_regex_ptr re;
};

jp_regex *jp_regex_new(const char *pattern, uint32_t flags)
{
    uint32_t re_flags = 0;
    if (flags & JP_RE_EXTENDED) re_flags |= PL_RE_EXTENDED;
    if (flags & JP_RE_ICASE) re_flags |= PL_RE_ICASE;
    if (!(flags & JP_RE_DOTALL)) re_flags |= PL_RE_NEWLINE;
    pl_regex_ptr re(pl_regex_compile(pattern, re_flags, LOG_LV_DBG, LOG_TAG));
    if (!re) return nullptr;
    auto *r = new (std::nothrow) jp_regex;
    if (r) r->re = std::move(re);
    return r;
}

void jp_regex_free(jp_regex *re)
{
    delete re;
}

bool jp_regex_search(const jp_regex *re, const char *subject)
{
    return re && subject && pl_regex_search(re->re.get(), subject);
}

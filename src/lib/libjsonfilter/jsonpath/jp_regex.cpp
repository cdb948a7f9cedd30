// POSIX regular expressions of JSONPath queries.
#include "libjsonfilter/jsonpath/jp_regex.h"

#include <regex.h>

#include <new>

#include "libjsonfilter/jsonpath/jp_lex.h"
#include "libpal/log/log2.h"
#include "libpal/regex/regex_ex.h"

struct jp_regex {
    regex_t re;
};

jp_regex *jp_regex_new(const char *pattern, uint32_t flags)
{
    if (regex_too_costly(pattern, (flags & JP_RE_EXTENDED) != 0)) {
        log_debug("regcomp [%s] error: pattern too large\n", pattern);
        return nullptr;
    }
    auto *r = new (std::nothrow) jp_regex;
    if (!r) return nullptr;
    int cflags = REG_NOSUB;
    if (flags & JP_RE_EXTENDED) cflags |= REG_EXTENDED;
    if (flags & JP_RE_ICASE) cflags |= REG_ICASE;
    if (!(flags & JP_RE_DOTALL)) cflags |= REG_NEWLINE;
    int rc = regcomp(&r->re, pattern, cflags);
    if (rc != 0) {
        char msg[256];
        regerror(rc, &r->re, msg, sizeof msg);
        log_debug("regcomp [%s] error: %s\n", pattern, msg);
        delete r;
        return nullptr;
    }
    return r;
}

void jp_regex_free(jp_regex *re)
{
    if (!re) return;
    regfree(&re->re);
    delete re;
}

bool jp_regex_search(const jp_regex *re, const char *subject)
{
    return re && subject && regexec(&re->re, subject, 0, nullptr, 0) == 0;
}

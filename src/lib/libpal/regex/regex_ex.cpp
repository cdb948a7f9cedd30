// Regular expressions (POSIX extended syntax): matching and substitution.
#include "libpal/regex/regex_ex.h"

#include <regex.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_buf.h"

namespace
{

// Compiled patterns of one thread, most recently used first. The rule
// language matches every record against the same few patterns, so a short
// list is enough; the last entry makes room when it is full.
class regex_cache
{
  public:
    static constexpr size_t max_entries = 32;

    ~regex_cache()
    {
        for (auto &e : entries_)
            regfree(&e->re);
    }

    // The compiled pattern, or NULL when it does not compile.
    const regex_t *get(const char *pattern, int flags)
    {
        for (size_t i = 0; i < entries_.size(); i++) {
            entry *e = entries_[i].get();
            if (e->flags == flags && e->pattern == pattern) {
                if (i)
                    std::rotate(entries_.begin(), entries_.begin() + i, entries_.begin() + i + 1);
                return &entries_[0]->re;
            }
        }
        auto e = std::make_unique<entry>();
        if (regcomp(&e->re, pattern, flags) != 0) return nullptr;
        e->pattern = pattern;
        e->flags = flags;
        if (entries_.size() >= max_entries) {
            regfree(&entries_.back()->re);
            entries_.pop_back();
        }
        entries_.insert(entries_.begin(), std::move(e));
        return &entries_[0]->re;
    }

  private:
    struct entry {
        std::string pattern;
        int flags = 0;
        regex_t re;
    };
    std::vector<std::unique_ptr<entry>> entries_;
};

thread_local regex_cache tls_cache;

} // namespace

bool regmatch_imp(const char *pattern, const char *text, bool icase)
{
    if (!pattern || !text) return false;
    int flags = REG_EXTENDED | REG_NEWLINE | (icase ? REG_ICASE : 0);
    const regex_t *re = tls_cache.get(pattern, flags);
    if (!re) {
        log_error_eno("regcomp");
        return false;
    }
    return regexec(re, text, 0, nullptr, 0) == 0;
}

bool regmatch(const char *text, const char *pattern)
{
    return regmatch_imp(pattern, text, false);
}

bool regmatch_icase(const char *text, const char *pattern)
{
    return regmatch_imp(pattern, text, true);
}

char *cns_reg(const char *text, const char *pattern, const char *replacement)
{
    PL_CHK_ASSERT(text && pattern && replacement, nullptr);
    regex_t re;
    int rc = regcomp(&re, pattern, REG_EXTENDED);
    if (rc != 0) {
        char err[128];
        regerror(rc, &re, err, sizeof err);
        log_error("%s: regex '%s'\n", err, pattern);
        return nullptr;
    }
    struct guard {
        regex_t *re;
        str_buf *out;
        ~guard()
        {
            regfree(re);
            if (out) str_buf_free(out);
        }
    } g{&re, str_buf_new()};
    if (!g.out) return nullptr;

    const size_t len = strlen(text);
    const size_t rlen = strlen(replacement);
    size_t pos = 0;             // scan position in the text
    size_t last_end = SIZE_MAX; // end of the last non-empty match
    bool ok = true;
    while (ok && pos <= len) {
        regmatch_t m[10];
        m[0].rm_so = static_cast<regoff_t>(pos);
        m[0].rm_eo = static_cast<regoff_t>(len);
        rc = regexec(&re, text, 10, m, REG_STARTEND | (pos ? REG_NOTBOL : 0));
        if (rc == REG_NOMATCH) break;
        if (rc != 0) {
            char err[128];
            regerror(rc, &re, err, sizeof err);
            log_error("%s: regcomp('%s')\n", err, text + pos);
            return nullptr;
        }
        size_t so = static_cast<size_t>(m[0].rm_so), eo = static_cast<size_t>(m[0].rm_eo);
        if (so < pos || eo < so || eo > len)
            break; // never from a sound matcher; stop rather than loop
        ok = str_buf_append(g.out, text + pos, so - pos) == 0;
        if (eo > so) {
            ok = ok && str_buf_append(g.out, replacement, rlen) == 0;
            pos = last_end = eo;
            continue;
        }
        // An empty match: replaced unless it directly follows a non-empty
        // one; either way the scan moves on by one byte.
        if (so != last_end) ok = ok && str_buf_append(g.out, replacement, rlen) == 0;
        if (so >= len) {
            pos = len + 1;
            break;
        }
        ok = ok && str_buf_append(g.out, text + so, 1) == 0;
        pos = so + 1;
    }
    if (ok && pos < len) ok = str_buf_append(g.out, text + pos, len - pos) == 0;
    if (!ok) return nullptr;
    str_buf *out = g.out;
    g.out = nullptr;
    return str_buf_detach_dup(out);
}

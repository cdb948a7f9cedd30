// Regular expressions (POSIX extended syntax): matching and substitution.
#include "libpal/regex/regex_ex.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_ptr.h"

namespace
{

// Compiled patterns of one thread, most recently used first. The rule
// language matches every record against the same few patterns, so a short
// list is enough; the last entry makes room when it is full.
class regex_cache
{
  public:
    static constexpr size_t max_entries = 32;

    // The compiled pattern, or NULL when it does not compile.
    const pl_regex *get(const char *pattern, uint32_t flags)
    {
        for (size_t i = 0; i < entries_.size(); i++) {
            entry *e = entries_[i].get();
            if (e->flags == flags && e->pattern == pattern) {
                if (i)
                    std::rotate(entries_.begin(), entries_.begin() + i, entries_.begin() + i + 1);
                return entries_[0]->re.get();
            }
        }
        pl_regex_ptr re(pl_regex_compile(pattern, flags, LOG_LV_ERR, LOG_TAG));
        if (!re) return nullptr;
        auto e = std::make_unique<entry>();
        e->pattern = pattern;
        e->flags = flags;
        e->re = std::move(re);
        if (entries_.size() >= max_entries) entries_.pop_back();
        entries_.insert(entries_.begin(), std::move(e));
        return entries_[0]->re.get();
    }

  private:
    struct entry {
        std::string pattern;
        uint32_t flags = 0;
        pl_regex_ptr re;
    };
    std::vector<std::unique_ptr<entry>> entries_;
};

thread_local regex_cache tls_cache;

} // namespace

bool regmatch_imp(const char *pattern, const char *text, bool icase)
{
    if (!pattern || !text) return false;
    uint32_t flags = PL_RE_EXTENDED | PL_RE_NEWLINE | (icase ? PL_RE_ICASE : 0);
    const pl_regex *re = tls_cache.get(pattern, flags);
    return re && pl_regex_search(re, text);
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
    pl_regex_ptr re(pl_regex_compile(pattern, PL_RE_EXTENDED | PL_RE_LONGEST, LOG_LV_ERR, LOG_TAG));
    if (!re) return nullptr;
    str_buf_ptr out(str_buf_new());
    if (!out) return nullptr;

    const size_t len = strlen(text);
    const size_t rlen = strlen(replacement);
    size_t pos = 0;             // scan position in the text
    size_t last_end = SIZE_MAX; // end of the last non-empty match
    bool ok = true;
    while (ok && pos <= len) {
        // Text before pos is context: '^' does not match at pos > 0.
        pl_regex_span m[10];
        int32_t rc = pl_regex_exec(re.get(), text, len, pos, m, 10);
        if (rc == 0) break;
        if (rc < 0) {
            log_error("matching failed: regex '%s' at '%s'\n", pattern, text + pos);
            return nullptr;
        }
        size_t so = static_cast<size_t>(m[0].so), eo = static_cast<size_t>(m[0].eo);
        if (m[0].so < 0 || so < pos || eo < so || eo > len)
            break; // never from a sound matcher; stop rather than loop
        ok = str_buf_append(out.get(), text + pos, so - pos) == 0;
        if (eo > so) {
            ok = ok && str_buf_append(out.get(), replacement, rlen) == 0;
            pos = last_end = eo;
            continue;
        }
        // An empty match: replaced unless it directly follows a non-empty
        // one; either way the scan moves on by one byte.
        if (so != last_end) ok = ok && str_buf_append(out.get(), replacement, rlen) == 0;
        if (so >= len) {
            pos = len + 1;
            break;
        }
        ok = ok && str_buf_append(out.get(), text + so, 1) == 0;
        pos = so + 1;
    }
    if (ok && pos < len) ok = str_buf_append(out.get(), text + pos, len - pos) == 0;
    if (!ok) return nullptr;
    return str_buf_detach_dup(out.release());
}

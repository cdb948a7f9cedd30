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
        if (regex_too_costly(pattern, (flags & REG_EXTENDED) != 0)) {
            log_error("regcomp [%s] error: pattern too large\n", pattern);
            return nullptr;
        }
        auto e = std::make_unique<entry>();
        if (regcomp(&e->re, pattern, flags) != 0) {
            log_error_eno("regcomp");
            return nullptr;
        }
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

namespace
{

// Largest expanded size of a pattern: a few tens of megabytes at most.
constexpr uint64_t REGEX_MAX_SIZE = 512;
// Largest nesting of repetitions (see regex_expanded_size): six levels
// compile in milliseconds, eight can take seconds.
constexpr uint64_t REGEX_MAX_NEST = 64;

// A bracket expression from its "[" to just past its "]" (or the end).
const char *skip_bracket(const char *p)
{
    p++;
    if (*p == '^') p++;
    if (*p == ']') p++;
    while (*p && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            const char *end = strstr(p + 2, p[1] == ':' ? ":]" : p[1] == '.' ? ".]" : "=]");
            p = end ? end + 2 : p + 1;
        } else {
            p++;
        }
    }
    return *p ? p + 1 : p;
}

} // namespace

// The size of an extended regular expression once its repetitions are
// written out: atoms times the counts of the repetitions around them ("+"
// counts 2, "{m,n}" its larger bound; stacked repetitions multiply, and a
// "*" or "?" right after another repetition counts 2). The C library's
// compiler expands repetitions this way, so a short pattern such as
// "a++++++++++++++++++++" or "(.*){1,4096}" would take gigabytes, and
// "a++??????????????????++++" minutes.
// *nest receives the largest product of repetitions stacked or nested
// around one atom (each operator counts 2): the compiler's closure work
// grows far faster than the expanded size with it, so "^d?????++++" or
// eight nested groups alternating "?" and "+" take minutes to compile
// although they are short.
uint64_t regex_expanded_size(const char *p, uint64_t *nest)
{
    constexpr uint64_t CAP = uint64_t(1) << 40;
    auto add = [](uint64_t a, uint64_t b) { return a + b > CAP ? CAP : a + b; };
    auto mul = [](uint64_t a, uint64_t b) { return b && a > CAP / b ? CAP : a * b; };
    struct frame {
        uint64_t total, last;
        uint64_t rep = 1, maxrep = 1; // nesting of the last atom, and the largest inside
    };
    std::vector<frame> st{{0, 0}};
    uint64_t deepest = 1;
    auto atom = [&](uint64_t n, uint64_t rep = 1) {
        frame &t = st.back();
        t.total = add(t.total, n);
        t.last = n;
        t.rep = rep;
        t.maxrep = std::max(t.maxrep, rep);
    };
    auto nested = [&]() {
        frame &t = st.back();
        t.rep = mul(t.rep, 2);
        t.maxrep = std::max(t.maxrep, t.rep);
        deepest = std::max(deepest, t.rep);
    };
    auto repeat = [&](uint64_t f) {
        frame &t = st.back();
        uint64_t grown = mul(t.last, f);
        t.total = add(t.total - t.last, grown);
        t.last = grown;
    };
    auto number = [](const char **q) {
        uint64_t v = 0;
        bool any = false;
        for (; **q >= '0' && **q <= '9'; (*q)++, any = true)
            v = v > 100000 ? v : v * 10 + uint64_t(**q - '0');
        return any ? v : UINT64_MAX;
    };
    bool after_repeat = false; // the last token was a repetition operator
    while (*p) {
        char c = *p++;
        bool was_repeat = after_repeat;
        after_repeat = c == '*' || c == '?' || c == '+' || c == '{';
        switch (c) {
        case '\\':
            if (*p) p++;
            atom(1);
            break;
        case '[':
            p = skip_bracket(p - 1);
            atom(1);
            break;
        case '(':
            st.push_back({0, 0});
            break;
        case ')':
            if (st.size() > 1) {
                uint64_t n = st.back().total, rep = st.back().maxrep;
                st.pop_back();
                atom(n ? n : 1, rep);
            } else {
                atom(1);
            }
            break;
        case '|':
            st.back().last = 0;
            break;
        case '*':
        case '?':
            if (was_repeat) repeat(2);
            nested();
            break;
        case '+':
            repeat(2);
            nested();
            break;
        case '{': {
            const char *q = p;
            uint64_t m = number(&q), n = m;
            if (*q == ',') {
                q++;
                n = number(&q);
                if (n == UINT64_MAX) n = m == UINT64_MAX ? m : m + 1;
            }
            if (m != UINT64_MAX && *q == '}') {
                repeat(std::max<uint64_t>({m, n, 1}));
                nested();
                p = q + 1;
            } else {
                atom(1);
                after_repeat = false;
            }
            break;
        }
        default:
            atom(1);
        }
    }
    while (st.size() > 1) {
        uint64_t n = st.back().total, rep = st.back().maxrep;
        st.pop_back();
        atom(n, rep);
    }
    if (nest) *nest = deepest;
    return st[0].total;
}

bool regex_too_costly(const char *pattern, bool extended)
{
    if (!pattern) return false;
    // Basic syntax is rewritten into extended syntax for the estimate:
    // "\(" "\{" "\|" "\+" "\?" are the operators there, and bare ones
    // are plain characters.
    std::string ere;
    for (const char *p = pattern; *p;) {
        if (*p == '[') {
            const char *e = skip_bracket(p);
            ere.append(p, e);
            p = e;
        } else if (*p == '\\' && p[1]) {
            char c = p[1];
            if (c >= '1' && c <= '9') return true; // a back-reference
            if (!extended && strchr("(){}|+?", c)) {
                ere += c;
            } else {
                ere += '\\';
                ere += c;
            }
            p += 2;
        } else {
            if (!extended && strchr("(){}|+?", *p)) ere += '\\';
            ere += *p++;
        }
    }
    uint64_t nest = 1;
    return regex_expanded_size(ere.c_str(), &nest) > REGEX_MAX_SIZE || nest > REGEX_MAX_NEST;
}

bool regmatch_imp(const char *pattern, const char *text, bool icase)
{
    if (!pattern || !text) return false;
    int flags = REG_EXTENDED | REG_NEWLINE | (icase ? REG_ICASE : 0);
    const regex_t *re = tls_cache.get(pattern, flags);
    if (!re) return false;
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
    if (regex_too_costly(pattern, true)) {
        log_error("%s: regex '%s'\n", "pattern too large", pattern);
        return nullptr;
    }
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

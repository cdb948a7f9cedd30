// The linear-time engine against the C library's regcomp/regexec, the
// reference for POSIX syntax in the "C" locale.
#include "libpal/regex/pl_regex.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/unique.h"
#include "libpal/regex/regex_posix.h"

namespace
{

enum : uint8_t {
    ERE = 1,
    BRE = 2,
    BOTH = ERE | BRE,
    // Newline-sensitive only: the C library lets '^' and '$' match at a
    // newline that the pattern itself crosses ("1$\nl", ".^l") even
    // without REG_NEWLINE, where POSIX and the engine take them as the
    // text's ends.
    NL_ONLY = 4,
};

// regcomp's result, freed with the scope.
struct posix_regex {
    regex_t re;
    int rc;
    posix_regex(const char *pattern, int cflags) : rc(regcomp(&re, pattern, cflags)) {}
    ~posix_regex()
    {
        if (rc == 0) regfree(&re);
    }
};

struct row {
    const char *pattern;
    uint8_t syntax;
    // The groups can match in one way only once the overall match is fixed
    // (no group under a repetition that could split its text another way,
    // no alternative that is a prefix of another): there POSIX and the
    // engine agree by construction, so their spans are compared too.
    bool groups = false;
};

// Patterns the C library takes and runs quickly, in the syntaxes named.
const row ROWS[] = {
    // characters, '.', escapes
    {"", BOTH},
    {"a", BOTH},
    {"abc", BOTH},
    {"o w", BOTH},
    {".", BOTH},
    {"a.c", BOTH},
    {"1.l", BOTH},
    {".*", BOTH},
    {"a.*c", BOTH},
    {"1\nl", BOTH},
    {"a\\.b", BOTH},
    {"\\*", BOTH},
    {"\\[", BOTH},
    {"\\^", BOTH},
    {"\\$", BOTH},
    {"\\\\", BOTH},
    {"\\.\\*", BOTH},
    {"caf\xc3\xa9", BOTH},
    {"x\\+y", ERE},
    {"\\{\\}", ERE},
    {"a\\|b", ERE},
    {"}", ERE},
    {"a)", ERE},
    {"a|b", BRE},
    {"a+", BRE},
    {"(a)", BRE},
    {"a{1}", BRE},
    {"\\}", BRE},
    // anchors
    {"^a", BOTH},
    {"^h", BOTH},
    {"a$", BOTH},
    {"^$", BOTH},
    {"^", BOTH},
    {"$", BOTH},
    {"^abc$", BOTH},
    {"^line2", BOTH},
    {"1$", BOTH},
    {"^.*$", BOTH},
    {"a^b", ERE},
    {"a$b", ERE},
    {"1$\nl", ERE | NL_ONLY},
    {"\n^l", ERE | NL_ONLY},
    {".^l", ERE | NL_ONLY},
    {"(^a|c$)", ERE},
    {"x|^l", ERE},
    {"(^|-)b", ERE},
    {"a^", BRE},
    {"^^", BRE},
    {"$a", BRE},
    {"a$b", BRE},
    {"^*", BRE},
    {"\\(a$\\)", BRE},
    {"x\\(^a\\)", BRE},
    {"a\\|^b", BRE},
    {"\\`a", BOTH},
    {"c\\'", BOTH},
    {"\\bcat", BOTH},
    {"cat\\b", BOTH},
    {"\\Bb", BOTH},
    {"\\w\\b", BOTH},
    // repetition
    {"a*", BOTH},
    {"ab*c", BOTH},
    {"x*", BOTH},
    {"*a", BRE},
    {"\\(*a\\)", BRE},
    {"a\\|*b", BRE},
    {"a\\+", BRE},
    {"ab\\?c", BRE},
    {"a\\{2\\}", BRE},
    {"a\\{1,\\}b", BRE},
    {"a\\{0,1\\}b", BRE},
    {"a*\\+", BRE},
    {"a\\+\\+", BRE},
    {"\\(ab\\)*", BRE},
    {"\\(a\\|b\\)*c", BRE},
    {"a+", ERE},
    {"a?", ERE},
    {"ab+c", ERE},
    {"ab?c", ERE},
    {"a{2}", ERE},
    {"a{2,}", ERE},
    {"a{1,2}", ERE},
    {"a{0,1}b", ERE},
    {"a{,2}", ERE},
    {"a{0}b", ERE},
    {"(ab)*", ERE},
    {"(ab)+c", ERE},
    {"(a|b)*c", ERE},
    {"a**", ERE},
    {"a+?", ERE},
    {"a?+", ERE},
    {"a*{2}", ERE},
    {"a{1}{2}", ERE},
    {"s+i+", ERE},
    {"(s|i)+p", ERE},
    {"[0-9]{3}-[0-9]{4}", ERE},
    {"(.*)*x", ERE},
    // alternation and groups
    {"a|b|c", ERE},
    {"ab|cd", ERE},
    {"ab|a", ERE},
    {"a||b", ERE},
    {"(|a)b", ERE},
    {"()", ERE},
    {"(a|ab)(c|bcd)", ERE},
    {"(a)(b)(c)", ERE, true},
    {"(ab|cd)e", ERE, true},
    {"([0-9]+)-([0-9]+)", ERE, true},
    {"(a)|(b)", ERE, true},
    {"x(y)?z", ERE, true},
    {"(h)ello|(w)orld", ERE, true},
    {"(a*)b", ERE, true},
    {"^(line)([0-9])$", ERE, true},
    {"([[:alpha:]]+) ([[:alpha:]]+)", ERE, true},
    {"((a)b)c", ERE, true},
    {"\\(ab\\)\\(c\\)", BRE, true},
    {"\\([0-9]*\\)-\\([0-9]*\\)", BRE, true},
    // bracket expressions
    {"[abc]", BOTH},
    {"[^abc]", BOTH},
    {"[a-c]+", BOTH},
    {"[^a-c]", BOTH},
    {"[]a]", BOTH},
    {"[^]a]", BOTH},
    {"[]-~]", BOTH},
    {"[a-]", BOTH},
    {"[-a]", BOTH},
    {"[!--]", BOTH},
    {"[a-c-]", BOTH},
    {"[a\\]", BOTH},
    {"[\\n]", BOTH},
    {"[.]", BOTH},
    {"[*+?]", BOTH},
    {"[[]", BOTH},
    {"[a[]", BOTH},
    {"[^\n]", BOTH},
    {"[^a]", BOTH},
    {"[^a]*", BOTH},
    {"[[.a.]]", BOTH},
    {"[[=a=]]", BOTH},
    {"[[.-.]]", BOTH},
    {"[[.a.]-c]", BOTH},
    {"[a-[.c.]]", BOTH},
    {"[[.].]]", BOTH},
    {"[A-Z]", BOTH},
    {"[a-z]+", BOTH},
    {"[^A-Z]", BOTH},
    {"[A-z]", BOTH},
    {"[\x80-\xff]+", BOTH},
    {"[^\x80-\xff]+", BOTH},
    {"[[:alpha:]]+", BOTH},
    {"[[:digit:]]+", BOTH},
    {"[[:space:]]", BOTH},
    {"[^[:space:]]+", BOTH},
    {"[[:upper:]]", BOTH},
    {"[[:lower:]]+", BOTH},
    {"[^[:lower:]]", BOTH},
    {"[[:punct:]]", BOTH},
    {"[[:alnum:]_]+", BOTH},
    {"[[:xdigit:]]+", BOTH},
    {"[[:blank:]]", BOTH},
    {"[[:cntrl:]]", BOTH},
    {"[[:print:]]+", BOTH},
    {"[[:graph:]]+", BOTH},
    {"[[:alpha:][:digit:]]+", BOTH},
    {"[^[:alpha:]x]", BOTH},
    // GNU classes
    {"\\w+", BOTH},
    {"\\W", BOTH},
    {"\\s", BOTH},
    {"\\S+", BOTH},
};

// Texts every pattern runs over, from every start offset.
const char *const TEXTS[] = {
    "",
    "a",
    "abc",
    "aaa",
    "aab",
    "abab",
    "abcabc",
    "ABC abc",
    "Hello World",
    "the cat concat",
    "mississippi",
    "line1\nline2",
    "line1\nline2\n",
    "\n",
    "a\nb\n\nc",
    "foo bar\nbaz qux",
    "x+y*z",
    "[a]b]\\c",
    "a.b-c_d",
    "{}()|^$",
    "tab\there\r\n",
    "123-4567",
    "2026-12-17",
    "xyyz xz",
    "caf\xc3\xa9 \xe9t\xe9",
    "a-b!c,d",
    "\x01\x7f~",
};

struct flags_case {
    uint8_t syntax;
    bool icase, newline;
};

std::string describe(const char *pattern, const flags_case &f)
{
    return std::string("pattern [") + pattern + "]" + (f.syntax == ERE ? " ERE" : " BRE") +
           (f.icase ? " icase" : "") + (f.newline ? " newline" : "");
}

std::string show(const std::string &t, size_t start)
{
    std::string s;
    for (char c : t)
        s += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "text [" + s + "] from " + std::to_string(start);
}

} // namespace

// The same match or none, at the same offsets, for every pattern, syntax,
// case and newline rule, text and start offset (the text before the start
// is context, as regexec with REG_STARTEND sees it); on rows marked so, the
// same group spans too.
TEST(pl_regex, matches_as_the_c_library_does)
{
    size_t compared = 0;
    for (const row &r : ROWS) {
        for (uint8_t syntax : {ERE, BRE}) {
            if (!(r.syntax & syntax)) continue;
            for (int v = 0; v < 4; v++) {
                const flags_case f{syntax, (v & 1) != 0, (v & 2) != 0};
                if ((r.syntax & NL_ONLY) && !f.newline) continue;
                const std::string what = describe(r.pattern, f);
                int cflags = (syntax == ERE ? REG_EXTENDED : 0) | (f.icase ? REG_ICASE : 0) |
                             (f.newline ? REG_NEWLINE : 0);
                posix_regex posix(r.pattern, cflags);
                ASSERT_EQ(posix.rc, 0) << what;
                const regex_t &ref = posix.re;
                uint32_t pf = PL_RE_LONGEST | (syntax == ERE ? PL_RE_EXTENDED : 0) |
                              (f.icase ? PL_RE_ICASE : 0) | (f.newline ? PL_RE_NEWLINE : 0);
                char err[256] = "";
                pl_regex_ptr re(pl_regex_new(r.pattern, pf, err, sizeof err));
                EXPECT_TRUE(re) << what << ": " << err;
                if (re) EXPECT_EQ(pl_regex_groups(re.get()), ref.re_nsub) << what;
                for (const char *text : TEXTS) {
                    if (!re) break;
                    const std::string t = text;
                    for (size_t start = 0; start <= t.size(); start++) {
                        regmatch_t m[10];
                        m[0].rm_so = regoff_t(start);
                        m[0].rm_eo = regoff_t(t.size());
                        int eflags = REG_STARTEND | (start ? REG_NOTBOL : 0);
                        bool want = regexec(&ref, t.c_str(), 10, m, eflags) == 0;
                        pl_regex_span s[10];
                        int32_t rc = pl_regex_exec(re.get(), t.data(), t.size(), start, s, 10);
                        compared++;
                        ASSERT_EQ(rc, want ? 1 : 0) << what << " " << show(t, start);
                        if (!want) continue;
                        ASSERT_EQ(s[0].so, m[0].rm_so) << what << " " << show(t, start);
                        ASSERT_EQ(s[0].eo, m[0].rm_eo) << what << " " << show(t, start);
                        for (size_t g = 1; r.groups && g <= ref.re_nsub; g++) {
                            EXPECT_EQ(s[g].so, m[g].rm_so) << what << " group " << g << " " << show(t, start);
                            EXPECT_EQ(s[g].eo, m[g].rm_eo) << what << " group " << g << " " << show(t, start);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 100000u);
}

// Syntax the C library refuses is refused, with a reason.
TEST(pl_regex, refuses_what_the_c_library_refuses)
{
    const struct {
        const char *pattern;
        uint8_t syntax;
        int cflags = 0;
    } rows[] = {
        {"(", ERE},          {"\\(", BRE},        {"a\\)", BRE},       {"\\)", BRE},
        {"a(b", ERE},        {"*a", ERE},         {"+a", ERE},         {"a|*b", ERE},
        {"(*a)", ERE},       {"^*", ERE},         {"a$+", ERE},        {"{1}", ERE},
        {"\\{1\\}", BRE},    {"a{", ERE},         {"a{1", ERE},        {"a{x}", ERE},
        {"a{}", ERE},        {"a{2,1}", ERE},     {"a{1,2,}", ERE},    {"a{40000}", ERE},
        {"a\\{1", BRE},      {"a**", BRE},        {"a\\+*", BRE},      {"a\\{1\\}*", BRE},
        {"a*\\{2\\}", BRE},  {"a\\", BOTH},       {"[a", BOTH},        {"[", BOTH},
        {"[^", BOTH},        {"[]", BOTH},        {"[a-", BOTH},       {"[z-a]", BOTH},
        {"[a-c-e]", BOTH},   {"[[:foo:]]", BOTH}, {"[[:alpha:]", BOTH}, {"[[:a]", BOTH},
        {"[[.", BOTH},       {"[[=a]", BOTH},     {"[[.ab.]]", BOTH},  {"[[=ab=]]", BOTH},
        {"[[:alpha:]-z]", BOTH}, {"[a-[:alpha:]]", BOTH}, {"[[.sp.]]", BOTH},
        {"[_-a]", BOTH, REG_ICASE}, {"[Z-a]", BOTH, REG_ICASE},
    };
    for (const auto &r : rows) {
        for (uint8_t syntax : {ERE, BRE}) {
            if (!(r.syntax & syntax)) continue;
            int cflags = (syntax == ERE ? REG_EXTENDED : 0) | r.cflags;
            ASSERT_NE(posix_regex(r.pattern, cflags).rc, 0) << r.pattern << " syntax " << int(syntax);
            char err[256] = "";
            uint32_t pf = (syntax == ERE ? PL_RE_EXTENDED : 0) | (r.cflags & REG_ICASE ? PL_RE_ICASE : 0);
            pl_regex_ptr re(pl_regex_new(r.pattern, pf, err, sizeof err));
            EXPECT_FALSE(re) << r.pattern << " syntax " << int(syntax);
            EXPECT_NE(err[0], '\0') << r.pattern;
        }
    }
}

// Every refusal of pl_regex.h's list, though the C library takes each.
TEST(pl_regex, refuses_what_has_no_linear_form)
{
    const struct {
        const char *pattern;
        uint32_t flags;
    } rows[] = {
        {"(a)\\1", PL_RE_EXTENDED},
        {"\\(a\\)\\1", 0},
        {"((a*)*)*\\2\\1b", PL_RE_EXTENDED},
        {"\\<a", PL_RE_EXTENDED},
        {"a\\>", 0},
        {"a{1001}", PL_RE_EXTENDED},
        {"a\\{1,30000\\}", 0},
        {"(a{1,100}){1,100}", PL_RE_EXTENDED},
        {"(.*){1,4096}", PL_RE_EXTENDED},
    };
    for (const auto &r : rows) {
        char err[256] = "";
        pl_regex_ptr re(pl_regex_new(r.pattern, r.flags, err, sizeof err));
        EXPECT_FALSE(re) << r.pattern;
        EXPECT_NE(err[0], '\0') << r.pattern;
    }
    // Within every other limit, a program past the memory budget: twenty
    // alternatives of eight bytes under a bound of 1,000 (under 100 it fits).
    for (int bound : {100, 1000}) {
        std::string alts;
        for (char c = 'a'; c < 'a' + 20; c++)
            alts += (alts.empty() ? "(" : "|") + std::string(8, c);
        alts += "){" + std::to_string(bound) + "}";
        char err[256] = "";
        pl_regex_ptr re(pl_regex_new(alts.c_str(), PL_RE_EXTENDED, err, sizeof err));
        EXPECT_EQ(bool(re), bound == 100) << alts << ": " << err;
    }
    std::string longest(PL_RE_MAX_PATTERN, 'a');
    EXPECT_TRUE(pl_regex_ptr(pl_regex_new(longest.c_str(), PL_RE_EXTENDED, nullptr, 0)));
    longest += 'a';
    char err[256] = "";
    EXPECT_FALSE(pl_regex_ptr(pl_regex_new(longest.c_str(), PL_RE_EXTENDED, err, sizeof err)));
    EXPECT_NE(std::string(err).find("longer"), std::string::npos) << err;
    for (int depth : {RX_POSIX_MAX_DEPTH, RX_POSIX_MAX_DEPTH + 1}) {
        std::string deep = std::string(size_t(depth), '(') + "a" + std::string(size_t(depth), ')');
        pl_regex_ptr re(pl_regex_new(deep.c_str(), PL_RE_EXTENDED, nullptr, 0));
        EXPECT_EQ(bool(re), depth <= RX_POSIX_MAX_DEPTH) << depth;
    }
}

// Stacked repetitions, which the C library's compiler takes seconds to
// minutes on from four '+' up, compile and match as POSIX reads them: each
// operator applies to all before it ("a??++++" is "((((a?)?)+)+)+"...).
TEST(pl_regex, stacked_repetitions_match_as_posix_reads_them)
{
    const std::string many_plus(3000, '+');
    const struct {
        std::string pattern;
        uint32_t flags;
        const char *text;
        int64_t so, eo; // -1: no match
    } rows[] = {
        {"g^d??++++", PL_RE_EXTENDED | PL_RE_NEWLINE, "gd g\nd", -1, -1},
        {"g^d??+++++", PL_RE_EXTENDED, "gdd", -1, -1},
        {"^a??++++", PL_RE_EXTENDED | PL_RE_NEWLINE, "aaab", 0, 3},
        {"^a??+++++", PL_RE_EXTENDED, "baaa", 0, 0},
        {"x^a??++++", PL_RE_EXTENDED | PL_RE_NEWLINE, "x\naa", -1, -1},
        {"\n^a??++++", PL_RE_EXTENDED | PL_RE_NEWLINE, "x\naa", 1, 4},
        {"^a\\?\\?\\+\\+\\+\\+", 0, "aaab", 0, 3},
        {"^a\\?\\?\\+\\+\\+\\+b", PL_RE_NEWLINE, "c\nb", 2, 3},
        {"v`++`++???????????????++++", PL_RE_EXTENDED, "v````", 0, 5},
        {"v`++`++???????????????++++", PL_RE_EXTENDED, "v`", 0, 2},
        {"v`++`++???????????????++++", PL_RE_EXTENDED, "v", -1, -1},
        {"a" + many_plus, PL_RE_EXTENDED, "baaa", 1, 4},
        {"(a|b*){1,500}c", PL_RE_EXTENDED, "abbac", 0, 5},
    };
    for (const auto &r : rows) {
        char err[256] = "";
        pl_regex_ptr re(pl_regex_new(r.pattern.c_str(), r.flags | PL_RE_LONGEST, err, sizeof err));
        ASSERT_TRUE(re) << r.pattern.substr(0, 40) << ": " << err;
        pl_regex_span m[1];
        int32_t rc = pl_regex_exec(re.get(), r.text, strlen(r.text), 0, m, 1);
        EXPECT_EQ(rc, r.so >= 0 ? 1 : 0) << r.pattern.substr(0, 40) << " on " << r.text;
        if (rc == 1) {
            EXPECT_EQ(m[0].so, r.so) << r.pattern.substr(0, 40);
            EXPECT_EQ(m[0].eo, r.eo) << r.pattern.substr(0, 40);
        }
    }
}

// The calls' edges: spans beyond the pattern's groups and groups that took
// no part are -1, a start past the text or a missing argument is -1, and a
// match may begin at the very end.
TEST(pl_regex, exec_edges)
{
    pl_regex_ptr re(pl_regex_new("(a)|(b)", PL_RE_EXTENDED | PL_RE_LONGEST, nullptr, 0));
    ASSERT_TRUE(re);
    EXPECT_EQ(pl_regex_groups(re.get()), 2u);
    pl_regex_span m[5];
    ASSERT_EQ(pl_regex_exec(re.get(), "xb", 2, 0, m, 5), 1);
    EXPECT_EQ(m[0].so, 1);
    EXPECT_EQ(m[1].so, -1);
    EXPECT_EQ(m[2].so, 1);
    EXPECT_EQ(m[2].eo, 2);
    EXPECT_EQ(m[3].so, -1);
    EXPECT_EQ(m[4].eo, -1);
    EXPECT_EQ(pl_regex_exec(re.get(), "xb", 2, 3, m, 5), -1);
    EXPECT_EQ(pl_regex_exec(re.get(), nullptr, 0, 0, m, 5), -1);
    EXPECT_EQ(pl_regex_exec(nullptr, "b", 1, 0, m, 5), -1);
    EXPECT_EQ(pl_regex_exec(re.get(), "xb", 2, 2, nullptr, 0), 0);
    EXPECT_FALSE(pl_regex_search(re.get(), nullptr));
    pl_regex_ptr end(pl_regex_new("$", PL_RE_EXTENDED, nullptr, 0));
    ASSERT_EQ(pl_regex_exec(end.get(), "ab", 2, 2, m, 1), 1);
    EXPECT_EQ(m[0].so, 2);
    EXPECT_FALSE(pl_regex_ptr(pl_regex_new(nullptr, 0, nullptr, 0)));
}

#include "libpal/regex/regex_ex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "lib/libpal/string/run_peer.h"

namespace
{

struct match_row {
    const char *text;
    const char *pattern;
};

const match_row match_rows[] = {
    {"Hello", "^h"},
    {"Hello", "^H"},
    {"Hello", "l+o$"},
    {"abc", ""},
    {"", "^$"},
    {"", "a*"},
    {"foo123bar", "[0-9]{3}"},
    {"foo12bar", "[0-9]{3}"},
    {"error: disk full", "(warn|error):"},
    {"ERROR: disk full", "(warn|error):"},
    {"a.b", "a\\.b"},
    {"axb", "a\\.b"},
    {"tab\there", "[[:space:]]here"},
    {"first\nsecond", "^second$"},
    {"first\nsecond", "first.second"},
    {"MiXeD", "mixed"},
    {"caf\xc3\xa9", "caf."},
    {"x+y", "x\\+y"},
    {"aaa", "^(a|b)+$"},
    {"[bracket]", "\\[br"},
};

// grep -E (-i) as the reference: 0 match, 1 no match.
int grep_says(const char *text, const char *pattern, bool icase)
{
    std::string out;
    std::vector<std::string> args = {"grep", "-E", "-q"};
    if (icase) args.push_back("-i");
    args.push_back("-e");
    args.push_back(pattern);
    return run_peer(args, std::string(text) + "\n", &out);
}

std::string sed_says(const char *text, const char *pattern, const char *rep)
{
    std::string out;
    std::string script = std::string("s/") + pattern + "/" + rep + "/g";
    // sed works on lines: one line in, its newline taken off again.
    EXPECT_EQ(run_peer({"sed", "-E", script}, std::string(text) + "\n", &out), 0) << script;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string subst(const char *text, const char *pattern, const char *rep)
{
    char *r = cns_reg(text, pattern, rep);
    EXPECT_NE(r, nullptr) << pattern;
    std::string s = r ? r : "<null>";
    os_free(r);
    return s;
}

} // namespace

TEST(regex_ex, match_agrees_with_grep)
{
    for (const auto &r : match_rows) {
        for (bool icase : {false, true}) {
            int g = grep_says(r.text, r.pattern, icase);
            ASSERT_TRUE(g == 0 || g == 1) << r.pattern;
            bool mine = icase ? regmatch_icase(r.text, r.pattern) : regmatch(r.text, r.pattern);
            EXPECT_EQ(mine, g == 0)
                << "text=[" << r.text << "] pattern=[" << r.pattern << "] icase=" << icase;
            // The second use comes from the compiled-pattern list.
            bool again = icase ? regmatch_icase(r.text, r.pattern) : regmatch(r.text, r.pattern);
            EXPECT_EQ(again, mine);
        }
    }
    EXPECT_FALSE(regmatch("Hello", "^h"));
    EXPECT_TRUE(regmatch_icase("Hello", "^h"));
}

TEST(regex_ex, bad_pattern_and_null_input)
{
    log_capture cap;
    EXPECT_FALSE(regmatch("(", "("));
    EXPECT_TRUE(cap.contains("regcomp"));
    EXPECT_FALSE(regmatch_icase("abc", "a{2,1}"));
    EXPECT_FALSE(regmatch(nullptr, "a"));
    EXPECT_FALSE(regmatch("a", nullptr));
}

TEST(regex_ex, many_patterns_and_threads_keep_results)
{
    // More patterns than the per-thread list holds, used from several
    // threads at once: results stay those of a fresh compile.
    std::vector<std::thread> ts;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([t, &bad] {
            for (int round = 0; round < 3; round++) {
                for (int i = 0; i < 80; i++) {
                    std::string pat = "^x" + std::to_string(i) + "$";
                    std::string hit = "x" + std::to_string(i);
                    std::string miss = "x" + std::to_string(i + 1000);
                    if (!regmatch(hit.c_str(), pat.c_str()) || regmatch(miss.c_str(), pat.c_str()))
                        bad[t]++;
                }
            }
        });
    }
    for (auto &t : ts)
        t.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}

TEST(regex_ex, substitution_agrees_with_sed)
{
    struct row {
        const char *text, *pattern, *rep;
    };
    // Patterns that cannot match the empty string.
    const row rows[] = {
        {"a-b-c", "-", "+"},         {"abc", "x", "y"},
        {"aa", "a", "aa"},           {"aaa", "^a", "b"},
        {"aaa", "a$", "b"},          {"hello world", "o", "0"},
        {"foo bar foo", "fo+", "X"}, {"a1b22c333", "[0-9]+", "#"},
        {"abcabc", "(ab|c)", "-"},   {"", "a", "b"},
        {"xyz", "xyz", ""},          {"the cat", "\\bcat", "dog"},
        {"aaaa", "aa", "a"},         {"caf\xc3\xa9!", "\xc3\xa9", "e"},
        {"a.b.c", "\\.", "::"},      {"aXbXc", "x", "_"},
        {"mississippi", "ss", "SS"},
    };
    for (const row &r : rows)
        EXPECT_EQ(subst(r.text, r.pattern, r.rep), sed_says(r.text, r.pattern, r.rep))
            << "text=[" << r.text << "] pattern=[" << r.pattern << "]";
    EXPECT_EQ(subst("aaa", "^a", "b"), "baa");
    EXPECT_EQ(subst("aa", "a", "aa"), "aaaa");
    // The same text as pattern and replacement is still a substitution.
    EXPECT_EQ(subst("abc", "a.c", "a.c"), "a.c");
}

TEST(regex_ex, empty_matches_terminate)
{
    struct row {
        const char *text, *pattern, *rep;
    };
    const row rows[] = {{"abc", "x*", "-"}, {"abc", "b*", "X"},  {"", "x*", "R"},
                        {"abc", "x*", ""},  {"aab", "a*", "<>"}, {"ab", "(a|)", "_"}};
    for (const row &r : rows)
        EXPECT_EQ(subst(r.text, r.pattern, r.rep), sed_says(r.text, r.pattern, r.rep))
            << "text=[" << r.text << "] pattern=[" << r.pattern << "]";
    EXPECT_EQ(subst("abc", "x*", ""), "abc");
    EXPECT_EQ(subst("abc", "", "."), ".a.b.c.");
    // Lines are not special: "^" anchors at the start of the whole text.
    EXPECT_EQ(subst("line1\nline2", "^l", "L"), "Line1\nline2");
}

TEST(regex_ex, substitution_errors)
{
    log_capture cap;
    EXPECT_EQ(cns_reg("abc", "(", "x"), nullptr);
    EXPECT_TRUE(cap.contains("regex '('"));
    EXPECT_EQ(cns_reg("abc", "(", "("), nullptr);
    EXPECT_EQ(cns_reg(nullptr, "a", "b"), nullptr);
    EXPECT_EQ(cns_reg("a", nullptr, "b"), nullptr);
    EXPECT_EQ(cns_reg("a", "a", nullptr), nullptr);
}

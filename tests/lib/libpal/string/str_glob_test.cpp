#include "libpal/string/str_glob.h"

#include <fnmatch.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"

TEST(str_glob, cases)
{
    const struct {
        const char *pat;
        const char *name;
        bool nocase;
        bool match;
    } rows[] = {
        {"*.img", "a.img", false, true},
        {"*.img", ".img", false, true},
        {"*.img", "a.img.bak", false, false},
        {"*.img", "A.IMG", false, false},
        {"*.img", "A.IMG", true, true},
        {"a*b*c", "abxbc", false, true},
        {"a*b*c", "abc", false, true},
        {"a*b*c", "acb", false, false},
        {"?", "", false, false},
        {"*", "", false, true},
        {"", "", false, true},
        {"", "a", false, false},
        {"[a-c]x", "bx", false, true},
        {"[a-c]x", "dx", false, false},
        {"[!a-c]x", "dx", false, true},
        {"[!a-c]x", "bx", false, false},
        {"[]]", "]", false, true},
        {"[]]", "a", false, false},
        {"[!]]", "a", false, true},
        {"[a-]", "-", false, true},
        {"[a-]", "a", false, true},
        {"[a-]", "b", false, false},
        {"[ab", "[ab", false, true},
        {"[ab", "a", false, false},
        {"[a-", "[a-", false, false}, // a range cut off by the pattern's end, as fnmatch has it
        {"[[-", "[[-", false, true},
        {"[!-", "[!-", false, true},
        {"a\\*", "a*", false, true},
        {"a\\*", "ab", false, false},
        {"a\\", "a", false, false},  // a trailing backslash matches nothing
        {"a\\", "a\\", false, false},
        {"*\\", "x", false, false},
        {"/?:*", "/C:/data", true, true},
        {"/?:*", "/c:", true, true},
        {"/?:*", "/CD:", true, false},
        {"*/b", "a/x/b", false, true}, // '*' and '?' match '/' and leading dots
        {"?a", ".a", false, true},
        {"[A-C]", "b", true, true},
        {"[a-c]", "B", true, true},
        {"[a-c]", "B", false, false},
        {"x\xc3\xa9*", "X\xc3\xa9t\xc3\xa9", true, true}, // bytes of 0x80 and above
        {"[\x80-\xff]", "\xe9", false, true},
        {"*a*a*b", "aaaaaaaaab", false, true},
        {"*a*a*b", "aaaaaaaaac", false, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(pl_glob_match(r.pat, r.name, r.nocase, false), r.match)
            << "pattern [" << r.pat << "] name [" << r.name << "] nocase " << r.nocase;
    EXPECT_FALSE(pl_glob_match(nullptr, "a", false, false));
    EXPECT_FALSE(pl_glob_match("a", nullptr, false, false));
}

TEST(str_glob, lists)
{
    EXPECT_TRUE(pl_glob_match_list("sdb", "sda|sdb*|loop*"));
    EXPECT_FALSE(pl_glob_match_list("sdb", "sda|loop*"));
    EXPECT_TRUE(pl_glob_match_list("LOOP3", "sda|loop*"));
    EXPECT_FALSE(pl_glob_match_list_cs("LOOP3", "sda|loop*"));
    EXPECT_TRUE(pl_glob_match_list_cs("loop3", "sda|loop*"));
    EXPECT_TRUE(pl_glob_match_list("", "a||b")); // an empty item matches the empty name
    EXPECT_FALSE(pl_glob_match_list("x", "a||b"));
    EXPECT_FALSE(pl_glob_match_list(nullptr, "a"));
    EXPECT_FALSE(pl_glob_match_list("a", nullptr));
}

TEST(str_glob, debug_lines)
{
    log_capture cap;
    int32_t old_level = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG_LV_DBG);
    EXPECT_FALSE(pl_glob_match_list_cs_dbg("ab", "a?c"));
    EXPECT_TRUE(cap.contains("d=[c] c=[ ] back_pat=0 return false")) << cap.lines().size();
    cap.clear();
    EXPECT_FALSE(pl_glob_match_list_dbg("a", "a?"));
    EXPECT_TRUE(cap.contains("Wildcard: anything but nul"));
    cap.clear();
    EXPECT_FALSE(pl_glob_match("a[bc]", "a", false, true));
    EXPECT_TRUE(cap.contains("Character class: No possible match"));
    cap.clear();
    EXPECT_FALSE(pl_glob_match("*x", "ab", false, false));
    EXPECT_TRUE(cap.lines().empty());
    log2_set_level(nullptr, old_level);
}

// Random patterns over "ab*?[]!-" (a backslash only outside classes) and
// names over "ab-][" against glibc fnmatch, with and without case.
namespace {

// True when a backslash lies inside a class of the pattern, or behind a '['
// that no ']' closes.
bool backslash_in_class(const std::string &p)
{
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] != '[') continue;
        size_t j = i + 1;
        if (j < p.size() && p[j] == '!') ++j;
        size_t first = j;
        bool closed = false;
        for (; j < p.size(); ++j)
            if (p[j] == ']' && j > first) {
                closed = true;
                break;
            }
        if (!closed) {
            if (p.find('\\', i) != std::string::npos) return true;
            continue;
        }
        if (p.substr(i, j - i).find('\\') != std::string::npos) return true;
        i = j;
    }
    return false;
}

} // namespace

TEST(str_glob, agrees_with_fnmatch)
{
    std::mt19937 rng(12345);
    const std::string pat_chars = "ab*?[]!-";
    const std::string name_chars = "ab-][";
    int compared = 0;
    for (int iter = 0; iter < 200000; ++iter) {
        std::string pat;
        size_t plen = rng() % 9;
        for (size_t i = 0; i < plen; ++i) {
            if (rng() % 8 == 0) pat += '\\';
            pat += pat_chars[rng() % pat_chars.size()];
        }
        if (rng() % 16 == 0) pat += '\\';
        if (backslash_in_class(pat)) continue;
        std::string name;
        size_t nlen = rng() % 7;
        for (size_t i = 0; i < nlen; ++i)
            name += name_chars[rng() % name_chars.size()];
        if (rng() % 2) {
            for (auto &c : name)
                if (c == 'a' && rng() % 2) c = 'A';
        }
        for (int nocase = 0; nocase < 2; ++nocase) {
            bool want = fnmatch(pat.c_str(), name.c_str(), nocase ? FNM_CASEFOLD : 0) == 0;
            ASSERT_EQ(pl_glob_match(pat.c_str(), name.c_str(), nocase, false), want)
                << "pattern [" << pat << "] name [" << name << "] nocase " << nocase;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100000);
}

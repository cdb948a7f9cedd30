#include "libpal/string/str_glob.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/log/log2.h"
#include "libpal/memory/unique.h"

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

// ---- the compiled lists against the matcher they replaced ----

// The matcher that walked the pattern at every try, kept as it stood: the
// compiled lists must answer exactly as it did.
namespace glob_reference
{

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

// The list form: "|"-separated, the first match wins.
bool match_list(const std::string &list, const std::string &name, bool nocase)
{
    size_t p = 0;
    for (;;) {
        size_t bar = list.find('|', p);
        size_t end = bar == std::string::npos ? list.size() : bar;
        auto pat = reinterpret_cast<const uchar *>(list.data());
        if (glob_match_n(pat + p, pat + end, reinterpret_cast<const uchar *>(name.c_str()), nocase,
                         false))
            return true;
        if (bar == std::string::npos) return false;
        p = bar + 1;
    }
}

} // namespace glob_reference

namespace
{

// Random text of up to max bytes from the alphabet.
std::string glob_random_text(std::mt19937 &rng, const std::string &alphabet, size_t max)
{
    std::string s;
    for (size_t n = rng() % (max + 1); n; --n)
        s += alphabet[rng() % alphabet.size()];
    return s;
}

// Every form of the compiled list against the reference on one list and
// name: the test, the first group (each pattern its own group), a run fed
// in two parts at cut, and the one-pattern form of the whole text.
void glob_compare(const std::string &list, const std::string &name, bool nocase, size_t cut)
{
    const bool want = glob_reference::match_list(list, name, nocase);
    SCOPED_TRACE("list [" + list + "] name [" + name + "] nocase " + std::to_string(nocase));
    const uint32_t flags = nocase ? uint32_t(PL_GLOB_NOCASE) : 0u;
    const pl_glob_ptr g(pl_glob_compile(list.c_str(), flags));
    ASSERT_TRUE(g);
    ASSERT_EQ(pl_glob_test(g.get(), name.c_str()), want);
    ASSERT_EQ(pl_glob_match_list_imp(name.c_str(), list.c_str(), nocase, false), want);
    std::vector<std::string> pats;
    for (size_t p = 0;;) {
        size_t bar = list.find('|', p);
        pats.push_back(list.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
        if (bar == std::string::npos) break;
        p = bar + 1;
    }
    int32_t first = -1;
    for (size_t i = 0; i < pats.size() && first < 0; ++i)
        if (glob_reference::match_list(pats[i], name, nocase)) first = int32_t(i);
    std::vector<const char *> texts;
    for (const auto &p : pats)
        texts.push_back(p.c_str());
    const pl_glob_ptr groups(pl_glob_compile_n(texts.data(), texts.size(), flags | PL_GLOB_ONE));
    ASSERT_TRUE(groups);
    ASSERT_EQ(pl_glob_first(groups.get(), name.c_str()), first);
    const pl_glob_run_ptr run(pl_glob_run_new(groups.get()));
    ASSERT_TRUE(run);
    cut = std::min(cut, name.size());
    pl_glob_run_feed(run.get(), name.data(), cut);
    pl_glob_run_feed(run.get(), name.data() + cut, name.size() - cut);
    ASSERT_EQ(pl_glob_run_first(run.get()), first);
    auto one = reinterpret_cast<const unsigned char *>(list.data());
    ASSERT_EQ(pl_glob_match(list.c_str(), name.c_str(), nocase, false),
              glob_reference::glob_match_n(one, one + list.size(),
                                           reinterpret_cast<const unsigned char *>(name.c_str()),
                                           nocase, false));
}

} // namespace

// The edge cases of the syntax, a table of ordinary patterns, patterns far
// longer than their names, and random lists over a small alphabet rich in
// the syntax's bytes: compiled, every form answers as the walking matcher.
TEST(str_glob, compiled_lists_answer_as_the_walking_matcher)
{
    const char *const edge[] = {
        "[a[--",  "[a[--x", "[[[[",    "[[[[-", "[!",    "[!]",       "[!]]",   "[]",
        "[]]",    "[]-",    "[]-a]",   "[a-",   "[a-]",  "[--]",      "[!--]",  "[\\]",
        "[\\]]",  "[a-\\]", "\\",      "a\\",   "\\\\",  "\\*",       "*\\",    "[z-a]",
        "[!a-]x", "*[",     "*[!",     "[*]",   "[?]",   "x[a-c-e]y", "[a-c-]", "*]*",
        "[[]-]",  "[a]b[",  "[a]b[c-", "[[-]",  "[!-]-", "a*[b*",     "*[a-*",  "[]-]",
    };
    const char *const ordinary[] = {
        "*.img", "*.[ch]", "sd[a-z]*", "a*b*c", "sda|sdb*|loop*|nvme*",
        "?",     "*",      "",         "**",    "*a*a*b",
        "/?:*",  "[A-C]*", "*[!0-9]",  "a?c*",  "*.TXT|*.log",
        "x\\*y",
    };
    const char *const names[] = {
        "",       "a",         "b",   "[",   "]",  "-",     "!",     "\\",  "[a[--",
        "[a[--x", "[[[[",      "[[[", "x",   "A",  "a.img", "A.IMG", "a.c", "sdb",
        "LOOP3",  "abxbc",     "acb", "]-",  "a-", "*",     "?",     "[!",  "/C:/data",
        "a]b",    "aaaaaaaab", "x*y", "c-d", "za", "a]",    "]]",
    };
    for (const char *p : edge) {
        for (const char *n : names)
            for (bool nocase : {false, true})
                glob_compare(p, n, nocase, 1);
        // Read as ordinary bytes, a pattern names itself.
        for (bool nocase : {false, true})
            glob_compare(p, p, nocase, 1);
    }
    for (const char *p : ordinary)
        for (const char *n : names)
            for (bool nocase : {false, true})
                glob_compare(p, n, nocase, 2);
    // Longer than the names, and long names: ends, stars and classes that
    // the walking matcher read again at every try.
    const std::string as(300, 'a');
    const std::string longs[] = {
        "*[" + as,
        std::string(200, '['),
        "*" + std::string(100, '[') + "-",
        "*[b" + std::string(150, 'b') + "a]" + "*[b" + std::string(150, 'b') + "a]c",
        std::string(120, '?'),
        "*" + as.substr(0, 40) + "b|*a*a*a*a*a*a*a*a*b",
        "*" + as.substr(0, 40) + "*" + as.substr(0, 40) + "*",
        "*a*a*a*a*a*a*a*a*a*a*a*",
    };
    for (const std::string &p : longs)
        for (const std::string &n : {as.substr(0, 90), as.substr(0, 89) + "b", "[" + as,
                                     std::string(150, '[') + "-", as + "c"})
            for (bool nocase : {false, true})
                glob_compare(p, n, nocase, 45);
    std::mt19937 rng(88);
    const std::string pat_chars = "[]!-\\*?abA", name_chars = "ab[]-!\\A";
    for (int iter = 0; iter < 40000; ++iter) {
        std::string list = glob_random_text(rng, pat_chars, 10);
        // Mostly a few patterns, matched one by one; now and then enough
        // with steps between stars to be matched together.
        if (rng() % 4) {
            for (int more = rng() % 3; more; --more)
                list += "|" + glob_random_text(rng, pat_chars, 8);
        } else {
            for (int more = 4 + rng() % 5; more; --more)
                list += "|*" + glob_random_text(rng, pat_chars, 4) + "*" +
                        glob_random_text(rng, pat_chars, 3) + "*";
        }
        // A name of the pattern's own bytes now and then: the cases where
        // a '[' or a '\' is read as an ordinary byte.
        const std::string name =
            rng() % 4 ? glob_random_text(rng, name_chars, 14) : list.substr(0, list.find('|'));
        for (bool nocase : {false, true})
            glob_compare(list, name, nocase, rng() % 10);
        if (HasFatalFailure()) return;
    }
}

// Bytes that pass the same steps share a row of the table: lists whose
// steps cut the byte values in many ways (ranges that overlap or run
// backwards, letters of both cases, negated classes, ']' first, '[' that
// no ']' closes, bytes of 0x80 and above), against every byte value alone, beside another and twice, and
// random lists of such steps against names of the bytes at and beside
// their ends.
TEST(str_glob, byte_classes_answer_as_the_walking_matcher)
{
    const char *const lists[] = {
        "[b-y]|[!a-z]x|[\x80-\xbf]|\xe9|[A-C]",
        "[!\x80-\xff]?|?[\xc0-\xdf]|x[!A-Z]",
        "[Z-a]|[a-Z]x|[!M-m]x",
        "\xff*|*\x80|[\x01-\x1f\x7f]*x",
        "*[aeiou][!aeiou]|[0-9]*[!0-9]",
        "[]a-c]x|[!]\x80-\x9f]|?[\xe9",
        "[!]]*[]-a]|[\xc3-",
    };
    for (const char *list : lists)
        for (unsigned b = 1; b < 256; ++b) {
            const std::string c(1, char(b));
            for (const std::string &name : {c, c + "x", "x" + c, c + c})
                for (bool nocase : {false, true})
                    glob_compare(list, name, nocase, 1);
            if (HasFatalFailure()) return;
        }
    std::mt19937 rng(0x80);
    const std::string ends = "@AMZ[`amz{09\x7f\x80\xbf\xc3\xe9\xff";
    const std::string name_bytes = ends + "BNYbny\x81\xfe-";
    auto end = [&] { return ends[rng() % ends.size()]; };
    auto element = [&]() -> std::string {
        switch (rng() % 9) {
        case 0:
            return std::string("[") + end() + "-" + end() + "]";
        case 1:
            return std::string("[!") + end() + "-" + end() + end() + "]";
        case 2:
            return std::string("[") + end() + end() + "]";
        case 3:
            return "?";
        case 4:
            return "*";
        case 5: // ']' first is a member
            return std::string(rng() % 2 ? "[]" : "[!]") + end() + "-" + end() + "]";
        case 6: // closed by a later ']', or by none
            return std::string("[") + end();
        default:
            return std::string(1, end());
        }
    };
    size_t hits = 0, compared = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        std::string list;
        for (int pat = 1 + rng() % 3; pat; --pat) {
            if (!list.empty()) list += '|';
            for (int n = 1 + rng() % 4; n; --n)
                list += element();
        }
        const std::string name = glob_random_text(rng, name_bytes, 4);
        for (bool nocase : {false, true}) {
            glob_compare(list, name, nocase, rng() % 4);
            hits += glob_reference::match_list(list, name, nocase);
            ++compared;
        }
        if (HasFatalFailure()) return;
    }
    // Both answers came often enough to count.
    EXPECT_GT(hits, compared / 20);
    EXPECT_LT(hits, compared - compared / 20);
}

// What a compiled list holds, as the header states it: at most about 35
// bytes a pattern byte and some 600 more (143,960 at the bound), also for
// lists at the bound made of every byte value (all in classes apart) or of
// empty patterns, and at most 10 for lists of few classes of bytes, however
// long: the costliest patterns to match (an unclosed class, long classes,
// '?' and "*a" repeated, long items) are small once compiled, and so is a
// typical one.
TEST(str_glob, compiled_lists_hold_what_the_header_states)
{
    const size_t B = PL_GLOB_REQUEST_MAX;
    std::string bytes, escaped;
    for (unsigned i = 0; bytes.size() < B; ++i)
        if (!strchr("*?[\\|", int(1 + i % 255))) bytes += char(1 + i % 255);
    for (unsigned i = 0; escaped.size() + 2 <= B; ++i) {
        escaped += '\\';
        escaped += char(1 + i % 255);
    }
    std::string bars, stars, ordinary = "*.img", classes = "*", items, pairs = "*[xy]*";
    while (bars.size() < B)
        bars += "a|";
    while (stars.size() < B)
        stars += "*a";
    while (ordinary.size() + 20 < B)
        ordinary += "|*.log|sd[a-z]*|*.[ch]";
    while (classes.size() + 82 < B)
        classes += "[" + std::string(78, 'b') + "a]";
    classes.insert(2, B - 1 - classes.size(), 'b');
    for (size_t i = 0; i < 16; ++i)
        items += (i ? "|*" : "*") + std::string(120 - i, 'a') + "c" + std::string(121 + i, 'a') + "*";
    while (pairs.size() + 7 <= B)
        pairs += "|*[xy]*";
    const struct {
        std::string list;
        size_t per_byte;
    } rows[] = {
        {bytes, 35},
        {escaped, 35},
        {std::string(B, '|'), 35},
        {bars, 35},
        {std::string(B, '?'), 10},
        {stars, 10},
        {"*[" + std::string(B - 2, 'a'), 10},
        {classes + "c", 10},
        {items, 10},
        {pairs, 10},
        {ordinary, 10},
        {"*.img", 10},
        {"sd[a-z]*", 10},
    };
    for (const auto &r : rows)
        for (uint32_t flags : {0u, uint32_t(PL_GLOB_NOCASE)}) {
            const pl_glob_ptr g(pl_glob_compile(r.list.c_str(), flags));
            ASSERT_TRUE(g);
            EXPECT_LE(pl_glob_bytes(g.get()), r.per_byte * r.list.size() + 600)
                << r.list.substr(0, 16) << " flags " << flags;
        }
    EXPECT_EQ(pl_glob_bytes(nullptr), 0u);
}

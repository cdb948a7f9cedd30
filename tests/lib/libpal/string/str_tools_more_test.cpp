// The string tools beyond trimming, suffixes and the log preview.
#include "libpal/string/str_tools.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "text_peer.h"

TEST(str_tools, trim_agrees_with_python_bytes_strip)
{
    std::mt19937 rnd(42);
    const char pool[] = " \t\n\v\f\rab\x80\xA0\xFF\x1c\x1f\x00";
    std::string input;
    std::vector<std::string> texts;
    for (int i = 0; i < 2000; i++) {
        std::string s;
        int n = int(rnd() % 12);
        for (int k = 0; k < n; k++) {
            char c = pool[rnd() % (sizeof(pool) - 2)]; // no NUL inside a C text
            s += c;
        }
        texts.push_back(s);
        input += text_peer::to_hex(s) + "\n";
    }
    auto want = text_peer::lines(text_peer::python(
        "import sys\nfor l in sys.stdin:\n    print(bytes.fromhex(l.strip()).strip().hex())\n",
        input));
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        std::string s = texts[i];
        EXPECT_EQ(text_peer::to_hex(str_trim(s.data())), want[i]) << text_peer::to_hex(texts[i]);
    }
}

TEST(str_tools, comparisons)
{
    EXPECT_TRUE(str_iequal("AbC", "aBc"));
    EXPECT_FALSE(str_iequal("abc", "abcd"));
    EXPECT_TRUE(str_has_prefix("abc", ""));
    EXPECT_TRUE(str_has_prefix("abc", "ab"));
    EXPECT_FALSE(str_has_prefix("ab", "abc"));
    EXPECT_TRUE(str_ihas_prefix("Hello world", "hello"));
    EXPECT_FALSE(str_ihas_prefix("Hello world", "hello w")); // never across a blank
    EXPECT_FALSE(str_ihas_prefix("He", "hello"));
    EXPECT_FALSE(str_has_suffix("a.img", ".IMG"));
    EXPECT_TRUE(str_ihas_suffix("a.img", ".IMG"));
    EXPECT_FALSE(str_ihas_suffix("a b", "A B"));
    EXPECT_FALSE(str_ihas_suffix("img", "a.img"));
    EXPECT_TRUE(str_is_enclosed("[x]", '[', ']'));
    EXPECT_FALSE(str_is_enclosed("[", '[', '['));
    EXPECT_TRUE(str_is_all_chr("---", '-'));
    EXPECT_FALSE(str_is_all_chr("", '-'));
    EXPECT_FALSE(str_is_all_chr("--x", '-'));

    const struct {
        const char *word, *list;
        bool nocase, want;
    } lists[] = {
        {"yes", "1,true,yes", false, true},
        {"ye", "1,true,yes", false, false},
        {"YES", "1,true,yes", true, true},
        {"YES", "1,true,yes", false, false},
        {"", "a,,b", false, true},
        {"", "a,b,", false, false},
        {"", "", false, false},
        {"a", "a", false, true},
        {"true", "1,true,yes", false, true},
    };
    for (const auto &r : lists)
        EXPECT_EQ(r.nocase ? str_in_list_nocase(r.word, r.list, ',')
                           : str_in_list(r.word, r.list, ','),
                  r.want)
            << r.word << " in " << r.list;
}

TEST(str_tools, searches)
{
    const char *t = "abXabxAB";
    EXPECT_EQ(str_istr(t, "xab"), t + 2);
    EXPECT_EQ(str_istr(t, "abx"), t);
    EXPECT_EQ(str_istr(t, ""), t);
    EXPECT_EQ(str_istr(t, "zz"), nullptr);
    const char *r = "abab";
    EXPECT_EQ(str_rstr(r, "ab"), r + 2);
    EXPECT_EQ(str_rstr(r, "abc"), nullptr);
    const char *w = "x_ab ab";
    EXPECT_EQ(str_find_word(w, "ab"), w + 5);
    EXPECT_EQ(str_find_word("abc", "ab"), nullptr);
    const char *wi = "AB-ab";
    EXPECT_EQ(str_ifind_word(wi, "ab"), wi);
    const char *next = nullptr;
    EXPECT_EQ(str_find_word_imp(w, "ab", &next, false), nullptr);
    EXPECT_EQ(next, w + 3);
    const char *a = "hello, world;";
    EXPECT_EQ(str_find_any_chr(a, ";,"), a + 12); // set order, not text order
    EXPECT_EQ(str_find_any_chr(a, "xyz"), nullptr);
    EXPECT_EQ(str_rpbrk(a, "lo"), a + 10);
    EXPECT_EQ(str_chr_nth(a, 'l', 3), a + 10);
    EXPECT_EQ(str_chr_nth(a, 'l', 4), nullptr);
    const char *sp = "ab\tc";
    EXPECT_EQ(str_skip_to_space(sp), sp + 2);
    EXPECT_EQ(*str_skip_to_space("abc"), '\0');
    const char zz[] = "one\0two\0three\0";
    EXPECT_EQ(str_zz_index(zz, "two"), 1);
    EXPECT_EQ(str_zz_index(zz, "four"), -1);
    EXPECT_EQ(str_count_chr("a,b,,c", ','), 3);
    EXPECT_EQ(str_count_chrs("a,b;c", ",;"), 2);
}

TEST(str_tools, in_place_edits)
{
    using edit = std::string (*)(std::string);
    const struct {
        const char *in;
        edit fn;
        const char *out;
    } rows[] = {
        {"AbC", [](std::string s) { return std::string(str_tolower(s.data())); }, "abc"},
        {"AbC", [](std::string s) { return std::string(str_toupper(s.data())); }, "ABC"},
        {"\"'a'\"", [](std::string s) { return std::string(str_trim_quotes(s.data())); }, "a"},
        {"--a-b--", [](std::string s) { return std::string(str_trim_chr(s.data(), '-')); }, "a-b"},
        {"ab \t\v\f\n", [](std::string s) { return std::string(str_rtrim_blank(s.data())); },
         "ab \t\v\f\n"},
        {"ab \t\v\f", [](std::string s) { return std::string(str_rtrim_blank(s.data())); }, "ab"},
        {"a\x80  ", [](std::string s) { return std::string(str_rtrim_set(s.data(), " \x80")); },
         "a\x80"},
        {"a//", [](std::string s) { return std::string(str_rtrim_chr(s.data(), '/')); }, "a"},
        {"a b\tc\n", [](std::string s) { return std::string(str_del_chrs(s.data(), " \t\n")); },
         "abc"},
        {"a b\tc\n", [](std::string s) { return std::string(str_del_chr_set(s.data(), " \t\n")); },
         "abc"},
        {"a/b/c", [](std::string s) { return std::string(str_del_chr(s.data(), '/')); }, "abc"},
        {"a/b/c", [](std::string s) { return std::string(str_rdelchar(s.data(), '/')); }, "a/bc"},
        {"a//b///c", [](std::string s) { return std::string(str_squeeze_chr(s.data(), '/')); },
         "a/b/c"},
        {"[x]", [](std::string s) { return std::string(str_del_first_last(s.data())); }, "x"},
        {"ab", [](std::string s) { return std::string(str_del_first_last(s.data())); }, ""},
        {"(x)", [](std::string s) { return std::string(str_del_enclosing(s.data(), '(', ')')); },
         "x"},
        {"(x]", [](std::string s) { return std::string(str_del_enclosing(s.data(), '(', ')')); },
         "(x]"},
        {"a.img", [](std::string s) { return std::string(str_del_suffix(s.data(), ".img")); }, "a"},
        {"abcdef", [](std::string s) { return std::string(str_del_range(s.data(), 2, 2)); },
         "abef"},
        {"abcdef", [](std::string s) { return std::string(str_del_range(s.data(), 4, 99)); },
         "abcd"},
        {"abcdef", [](std::string s) { return std::string(str_del_range(s.data(), 6, 1)); },
         "abcdef"},
        {"abcabc",
         [](std::string s) {
             str_del_first_substr(s.data(), "bc");
             return std::string(s.c_str());
         },
         "aabc"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.fn(r.in), r.out) << r.in;

    char s[] = "abc";
    EXPECT_FALSE(str_del_first_substr(s, "x"));
    EXPECT_TRUE(str_del_first_substr(s, ""));
    char rv[] = "abcde";
    EXPECT_EQ(str_reverse(rv), 2);
    EXPECT_STREQ(rv, "edcba");
    char one[] = "a";
    EXPECT_EQ(str_reverse(one), 1);
    char pw[] = "secret";
    str_wipe(pw);
    EXPECT_EQ(std::memcmp(pw, "\0\0\0\0\0\0", 7), 0);
    str_wipe(nullptr);
}

TEST(str_tools, add_chr_not_exist_tail)
{
    const struct {
        const char *in;
        size_t size;
        int32_t ret;
        const char *out;
    } rows[] = {
        {"", 4, 0, "/"},
        {"/a", 4, 0, "/a/"},
        {"/a/", 4, 0, "/a/"},
        {"/a", 3, -1, "/a"}, // full: no room, the text stays what it was
        {"/dir/file", 10, -1, "/dir/file"},
        {"", 1, -1, ""},
    };
    for (const auto &r : rows) {
        char buf[16] = {};
        std::strcpy(buf, r.in);
        EXPECT_EQ(str_add_chr_not_exist_tail(buf, r.size, '/'), r.ret) << r.in;
        EXPECT_STREQ(buf, r.out);
    }
}

TEST(str_tools, rejoin_prefix_and_tokens)
{
    char s[] = "a  b \t c";
    EXPECT_EQ(str_rejoin_sep(s, " \t"), 0);
    EXPECT_STREQ(s, "a \tb \tc "); // cut where the space ends
    char p[12] = "world";
    EXPECT_EQ(str_add_prefix(p, sizeof(p), "hello "), 0);
    EXPECT_STREQ(p, "hello world");
    {
        log_capture cap;
        EXPECT_EQ(str_add_prefix(p, sizeof(p), ">"), -1);
        EXPECT_STREQ(p, "");
    }

    char dst[8];
    const char *t = "k=v&n=1";
    EXPECT_EQ(str_ctok(t, "&", dst, sizeof(dst)), t + 3);
    EXPECT_STREQ(dst, "k=v");
    EXPECT_EQ(*str_ctok(t + 4, "&", dst, sizeof(dst)), '\0');
    EXPECT_STREQ(dst, "n=1");
    log_capture cap;
    EXPECT_EQ(str_ctok("user=pass&x", "&", dst, 3), nullptr);
    EXPECT_TRUE(cap.contains("need_len=10 req_len=3"));
    EXPECT_FALSE(cap.contains("pass")); // the item may be a secret
}

TEST(str_tools, copies_and_new_texts)
{
    char buf[4];
    {
        log_capture cap;
        EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "abcdef", 6), "abc");
        EXPECT_TRUE(cap.contains("len >= bsize len=6 bsize=4"));
    }
    EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "ab", 2), "ab");

    auto own = [](char *p) {
        std::string s = p ? p : "(null)";
        os_free(p);
        return s;
    };
    EXPECT_EQ(own(str_concat_dup("ab", "cd")), "abcd");
    EXPECT_EQ(own(str_concat_dup("ab", nullptr)), "ab");
    EXPECT_EQ(str_concat_dup(nullptr, "cd"), nullptr);
    EXPECT_EQ(own(str_dup_add_chr("ab", '/')), "ab/");
    EXPECT_EQ(str_dup_add_chr("ab", '\0'), nullptr);
    EXPECT_EQ(own(str_dup_crlf("a\nb\r\nc\r")), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(own(str_dup_crlf("\r\r\n\n")), "\r\n\r\n\r\n");

    char text[] = "a::b::::c";
    char *cur = text;
    EXPECT_STREQ(str_sep_str(&cur, "::"), "a");
    EXPECT_STREQ(str_sep_str(&cur, "::"), "b");
    EXPECT_STREQ(str_sep_str(&cur, "::"), "");
    EXPECT_STREQ(str_sep_str(&cur, "::"), "c");
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(str_sep_str(&cur, "::"), nullptr);
    char t2[] = "x";
    cur = t2;
    EXPECT_EQ(str_sep_str(&cur, ""), nullptr);

    char dst[16];
    EXPECT_STREQ(str_copy_del_range(dst, "abcdef", 1, 3), "aef");
    EXPECT_STREQ(str_copy_del_range(dst, "abc", 5, 3), "abc");

    EXPECT_EQ(str_iconv_to_utf8("x", 936), nullptr);
    EXPECT_EQ(str_iconv_stub(), 0);

    log_capture cap;
    EXPECT_EQ(str_cmp_show_dbg("abcd", "aXc"), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("off=1 b=X\n"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[1].text.find("off=3 d="), std::string::npos) << lines[1].text;
}

TEST(str_tools, charset_names)
{
    const struct {
        const char *name;
        int32_t cp;
    } rows[] = {
        {"GBK", 936},
        {"utf-8", 0},
        {"Shift_JIS", 932},
        {"big-5", 950},
        {"KS_C_5601-1987", 949},
        {"cp1251", 1251},
        {"gb18030", 54936},
        {"EUC-JP", 20932},
        {"iso-8859-1", 28591},
        {"ISO-8859-15", 28605},
        {"iso-8859-16", 28606},
        {"iso-8859-17", 0},
        {"iso-8859-", 0},
        {"iso-8859-0", 0},
        {"iso-8859-1x", 0},
        {"latin1", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(str_charset_to_codepage(r.name), r.cp) << (r.name ? r.name : "NULL");
}

TEST(str_tools_death, programming_errors_stop_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(str_istr(nullptr, "a"), "pstr!=NULL");
    EXPECT_DEATH(str_rstr("a", nullptr), "expr\\[src\\]");
    EXPECT_DEATH(str_rdelchar(nullptr, 'a'), "str!=NULL");
}

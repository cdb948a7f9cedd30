#include "libpal/string/str_kv.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "lib/libpal/string/run_peer.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"

// ---- substrings and items ----

TEST(str_kv, substrings)
{
    char buf[8];
    EXPECT_STREQ(str_substr_buf("abcdef", 2, 3, buf, sizeof(buf)), "cde");
    EXPECT_STREQ(str_substr_buf("abcdef", 4, 10, buf, sizeof(buf)), "ef");
    EXPECT_STREQ(str_substr_buf("abcdef", 6, 1, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_substr_buf("abcdefghijk", 0, 20, buf, sizeof(buf)), "abcdefg");
    char *s = str_substr("abcdef", 1, 2);
    EXPECT_STREQ(s, "bc");
    os_free(s);
    EXPECT_EQ(str_substr("abc", 3, 1), nullptr);
    EXPECT_STREQ(str_get_sep_max_substr_buf("a/b/c/d", '/', buf, 6), "a/b");
    EXPECT_STREQ(str_get_sep_max_substr_buf("abcdefgh", '/', buf, 4), "abc");
}

TEST(str_kv, substring_assertions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[8];
    EXPECT_DEATH(str_substr_buf("abc", 0, 0, buf, sizeof(buf)), "length > 0");
    EXPECT_DEATH(str_substr(nullptr, 0, 1), "srcstr != NULL");
    EXPECT_DEATH(str_get_sep_max_substr_buf("abc", '/', buf, 1), "blen>=2");
}

TEST(str_kv, items)
{
    char buf[8];
    const struct {
        const char *text;
        int n;
        const char *want; // NULL: no item
    } rows[] = {
        {"a,,c", 0, "a"}, {"a,,c", 1, ""}, {"a,,c", 2, "c"}, {"a,,c", 3, nullptr},
        {"", 0, ""},      {"a;b,c", 2, "c"}, {"toolongitem,x", 0, nullptr},
    };
    for (const auto &r : rows) {
        char *got = str_get_item(r.text, ",;", r.n, buf, sizeof(buf));
        if (r.want)
            EXPECT_STREQ(got, r.want) << r.text << " " << r.n;
        else
            EXPECT_EQ(got, nullptr) << r.text << " " << r.n;
    }

    char k[8], v[8];
    EXPECT_EQ(str_get_key_and_val("k=v=w", "=", k, sizeof(k), v, sizeof(v)), 0);
    EXPECT_STREQ(k, "k");
    EXPECT_STREQ(v, "v");
    EXPECT_EQ(str_get_key_and_val("k=", "=", k, sizeof(k), v, sizeof(v)), 0);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(str_get_key_and_val("k", "=", k, sizeof(k), v, sizeof(v)), -1);
    EXPECT_EQ(str_get_key_and_val("k=12345678", "=", k, sizeof(k), v, sizeof(v)), -1);
    EXPECT_STREQ(k, "");

    char line[] = "  a  b c";
    EXPECT_STREQ(str_tok_n(line, " ", 1), "b");
    char *t = str_tok_n_dup("x::y:z", ":", 2);
    EXPECT_STREQ(t, "z");
    os_free(t);
    EXPECT_EQ(str_tok_n_dup("x::y:z", ":", 3), nullptr);

    EXPECT_EQ(str_find_item("a, b ,c", ",", "b"), 0);
    EXPECT_EQ(str_find_item("a, b ,c", ",", "d"), -1);

    const char *table = "sda disk 100\nsdb part 200\nloop0 loop 300\n";
    char *f = str_find_line_field(table, " ", "sdb", 0, 2);
    EXPECT_STREQ(f, "200");
    os_free(f);
    EXPECT_EQ(str_find_line_field(table, " ", "sdc", 0, 2), nullptr);
    f = str_find_line_field_by_substr("model name\t: CPU X \nflags : y", "model", ":", 1);
    EXPECT_STREQ(f, "CPU X");
    os_free(f);
}

TEST(str_kv, to_bool)
{
    const struct {
        const char *word;
        int32_t want;
    } rows[] = {
        {"Yes", 1},  {"OFF", 0},    {"2", -1},         {"", -1},           {"1", 1},
        {"t", 1},    {"Running", 1}, {"unavailable", 0}, {"availablex", -1}, {"yes ", -1},
        {"0123456789abcdef", -1}, {"AVAILABLE", 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(str_to_bool(r.word), r.want) << r.word;
    EXPECT_EQ(str_to_bool(nullptr), -1);
}

// ---- key=value lookups ----

TEST(str_kv, lookups)
{
    const struct {
        const char *list;
        const char *key;
        const char *want; // NULL: not found
    } rows[] = {
        {" a = 1 ;b=2", "a", "1"},
        {" a = 1 ;b=2", "b", "2"},
        {"x;a=1", "a", "1"},       // an item without '=' is skipped
        {";;a=1;", "a", "1"},      // and so are empty items
        {"a=1;a=2", "a", "1"},     // the first match wins
        {"a=x=y", "a", "x=y"},     // cut at the first '='
        {"a=", "a", ""},
        {"ab=1", "a", nullptr},
        {" a b =1", "a b", "1"},
        {"=1", "", "1"},
        {"", "a", nullptr},
    };
    for (const auto &r : rows) {
        char out[16] = "junk";
        int32_t rc = str_get_key_val(r.list, ";", '=', r.key, out, sizeof(out));
        if (r.want) {
            EXPECT_EQ(rc, 0) << r.list;
            EXPECT_STREQ(out, r.want) << r.list;
        } else {
            EXPECT_EQ(rc, -1) << r.list;
            EXPECT_STREQ(out, "") << r.list;
        }
        EXPECT_EQ(str_get_key_val(r.list, ";", '=', r.key, nullptr, 0), r.want ? 0 : -1);
    }
    EXPECT_EQ(str_get_key_val(nullptr, ";", '=', "a", nullptr, 0), -1);

    // a value longer than the output is a failure, never "found" with ""
    char small[4] = "xx";
    errno = 0;
    EXPECT_EQ(str_get_key_val("a=1234;b=1", ";", '=', "a", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(str_get_key_val("a=123;b=1", ";", '=', "a", small, sizeof(small)), 0);

    // items longer than any fixed work buffer do not hide later keys
    std::string big = "img?data=" + std::string(20000, 'x') + "&key=K&vol_idx=2";
    char out[16];
    EXPECT_EQ(str_get_key_val(big.c_str(), "&", '=', "key", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "K");
    EXPECT_EQ(str_get_key_val("ro&alg=aes&key=K&vol_idx=2", "&", '=', "vol_idx", out, sizeof(out)),
              0);
    EXPECT_STREQ(out, "2");

    char key[16];
    EXPECT_EQ(str_get_key_by_val("a=1; b = 2 ;c", ";", '=', "2", key, sizeof(key)), 0);
    EXPECT_STREQ(key, "b");
    EXPECT_EQ(str_get_key_by_val("a=1", ";", '=', "3", key, sizeof(key)), -1);
}

TEST(str_kv, lookups_decode)
{
    const struct {
        int32_t mode;
        const char *list;
        const char *want;
    } rows[] = {
        {0, "k=\"v\"", "\"v\""},
        {1, "k=\"'[v]'\"", "v"},
        {2, "k=a\\tb\\x41", "a\tbA"},
        {3, "k=%41%2b+%zz", "A++zz"},
    };
    for (const auto &r : rows) {
        char out[32];
        EXPECT_EQ(str_get_key_val_unescape(r.list, "&", '=', r.mode, "k", out, sizeof(out)), 0);
        EXPECT_STREQ(out, r.want) << r.mode;
    }
    log_capture cap;
    char out[8] = "x";
    EXPECT_EQ(str_get_key_val_unescape("k=1", "&", '=', 7, "k", out, sizeof(out)), -1);
    EXPECT_TRUE(cap.contains("invalid type=7"));
    EXPECT_EQ(str_get_key_val_unescape("k=1", "&", '=', 3, "k", nullptr, 0), 0);

    // a long URL-escaped value decodes whole
    std::string v(6000, 'a');
    std::string list = "key=" + v + "%42&x=1";
    std::vector<char> buf(8000);
    EXPECT_EQ(str_get_key_val_unescape(list.c_str(), "&", '=', 3, "key", buf.data(), buf.size()),
              0);
    EXPECT_EQ(std::string(buf.data()), v + "B");
}

// Lookups with "&", '=' and mode 3 agree with python3 urllib.parse.parse_qsl
// (first value of each key, decoded byte for byte).
TEST(str_kv, lookups_agree_with_parse_qsl)
{
    std::mt19937 rng(2024);
    const std::string keys[] = {"a", "b", "key", "vol_idx"};
    // well-formed escapes only: a malformed one drops its '%' here, while
    // python keeps it
    const std::string vchars = "abcXYZ019=._-~/:?@!$'()*,;";
    std::vector<std::string> queries;
    for (int i = 0; i < 300; ++i) {
        std::string q;
        int items = int(rng() % 7);
        for (int k = 0; k < items; ++k) {
            if (k) q += '&';
            switch (rng() % 6) {
            case 0:
                break; // empty item
            case 1:
                q += "n" + std::to_string(rng() % 3); // no '=' (never looked up)
                break;
            default: {
                q += keys[rng() % 4] + "=";
                int len = int(rng() % 8);
                for (int c = 0; c < len; ++c) {
                    if (rng() % 5 == 0) {
                        char pct[4];
                        snprintf(pct, sizeof(pct), "%%%02X", unsigned(rng() % 256));
                        q += pct;
                    } else {
                        q += vchars[rng() % vchars.size()];
                    }
                }
            }
            }
        }
        queries.push_back(q);
    }
    std::string input;
    for (const auto &q : queries)
        input += q + "\n";
    const char *script =
        "import sys, urllib.parse\n"
        "keys = ['a', 'b', 'key', 'vol_idx']\n"
        "for line in sys.stdin:\n"
        "    q = line.rstrip('\\n')\n"
        "    first = {}\n"
        "    for k, v in urllib.parse.parse_qsl(q, keep_blank_values=True, encoding='latin-1'):\n"
        "        first.setdefault(k, v)\n"
        "    print(' '.join(first[k].encode('latin-1').hex() if k in first else '-' for k in "
        "keys))\n";
    std::string out;
    ASSERT_EQ(run_peer({"python3", "-c", script}, input, &out), 0);
    size_t pos = 0;
    for (const auto &q : queries) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        size_t p = 0;
        for (const auto &k : keys) {
            size_t sp = line.find(' ', p);
            std::string want = line.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
            p = sp + 1;
            char buf[256];
            int32_t rc = str_get_key_val_unescape(q.c_str(), "&", '=', 3, k.c_str(), buf, sizeof(buf));
            if (want == "-") {
                EXPECT_EQ(rc, -1) << q << " key " << k;
                continue;
            }
            ASSERT_EQ(rc, 0) << q << " key " << k;
            std::string hex;
            for (unsigned char c : std::string(buf)) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", c);
                hex += h;
            }
            // a decoded NUL ends the C text
            size_t nul = want.find("00");
            while (nul != std::string::npos && nul % 2) nul = want.find("00", nul + 1);
            if (nul != std::string::npos) want = want.substr(0, nul);
            EXPECT_EQ(hex, want) << q << " key " << k;
        }
    }
}

TEST(str_kv, map_of_list)
{
    str_map *m = str_get_key_val_map("a=1&b=%41", "&", "=", 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mode, 0x10001u);
    EXPECT_STREQ(str_map_get(m, "a"), "1");
    EXPECT_STREQ(str_map_get(m, "b"), "A");
    str_map_free(m);

    log_capture cap;
    m = str_get_key_val_map("a=1&&x&b=2&a=3=4&", "&", "=", 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 2u); // empty items and items without '=' are skipped
    EXPECT_STREQ(str_map_key_at(m, 0), "a");
    EXPECT_STREQ(str_map_val_at(m, 0), "3"); // replaced in its place, cut at the next '='
    EXPECT_STREQ(str_map_key_at(m, 1), "b");
    EXPECT_TRUE(cap.contains("str_get_key_and_val [x] failed"));
    str_map_free(m);

    m = str_get_key_val_map("k=a\\tb\nq=\"[x]\"", "\n", "=", 2);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(str_map_get(m, "k"), "a\tb");
    str_map_free(m);

    EXPECT_EQ(str_get_key_val_map("", "&", "=", 0), nullptr);
    EXPECT_EQ(str_get_key_val_map(nullptr, "&", "=", 0), nullptr);
    EXPECT_EQ(str_get_key_val_map("a=1", "&", "=", 9), nullptr);

    // many keys keep their insertion order, and repeated keys their place
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    text += "k5=five\n";
    m = str_get_key_val_map(text.c_str(), "\n", "=", 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 20000u);
    EXPECT_STREQ(str_map_key_at(m, 19999), "k19999");
    EXPECT_STREQ(str_map_val_at(m, 5), "five");
    str_map_free(m);
}

// ---- rewrites ----

TEST(str_kv, set_key_val)
{
    const struct {
        const char *list;
        int32_t mode;
        const char *key;
        const char *value;
        const char *want;
    } rows[] = {
        {"a=1&b=2", 1, "b", "3", "a=1&b=3"},
        {"a=1&b=2", 4, "a", "", "b=2"},
        {"a=1&b=2", 1, "c", "9", "a=1&b=2&c=9"},
        {"a=1&b=2", 2, "a", "5", "a=1&b=2"},
        {"a=1&b=2", 2, "c", "5", "a=1&b=2&c=5"},
        {"a=1&b=2", 3, "c", "5", "a=1&b=2"},
        {"a=1& vol_idx=2", 3, "vol_idx", "0", "a=1&vol_idx=0"},
        {"f?x=1& key=S", 1, "key", "***", "f?x=1&key=***"},
        {"a=1&a =2&b=3", 4, "a", "", "b=3"},          // every matching item
        {"a=1&a=2&b=3", 1, "a", "x", "a=x&a=x&b=3"},
        {"", 1, "a", "1", "a=1"},
        {"", 3, "a", "1", ""},
        {"a=1&", 1, "b", "2", "a=1&&b=2"},
        {"ab=1", 1, "a", "2", "ab=1&a=2"},
    };
    for (const auto &r : rows) {
        char buf[64];
        strcpy(buf, r.list);
        EXPECT_EQ(str_set_key_val(buf, sizeof(buf), "&", r.mode, r.key, r.value), 0) << r.list;
        EXPECT_STREQ(buf, r.want) << r.list << " mode " << r.mode << " key " << r.key;
    }

    char buf[64] = "a=1& vol_idx=2";
    ASSERT_EQ(str_set_key_val(buf, sizeof(buf), "&", 3, "vol_idx", "0"), 0);
    char out[8];
    EXPECT_EQ(str_get_key_val(buf, "&", '=', "vol_idx", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "0");

    // a rewrite that does not fit changes nothing, byte for byte
    char list[16];
    memset(list, '#', sizeof(list));
    strcpy(list, "a=1&key=K");
    char before[16];
    memcpy(before, list, sizeof(list));
    errno = 0;
    EXPECT_EQ(str_set_key_val(list, sizeof(list), "&", 1, "flags", "0x10"), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(memcmp(list, before, sizeof(list)), 0);
    EXPECT_EQ(str_set_key_val(list, sizeof(list), "&", 1, "key", "0123456789"), -1);
    EXPECT_EQ(memcmp(list, before, sizeof(list)), 0);
    EXPECT_EQ(str_set_key_val(list, sizeof(list), "&", 1, "key", "0123"), 0);
    EXPECT_STREQ(list, "a=1&key=0123");
    EXPECT_EQ(str_set_key_val(list, sizeof(list), "&", 9, "key", "x"), -1);

    char lines[128] = "user=u\npasswd = x\n";
    EXPECT_EQ(str_set_key_val(lines, sizeof(lines), "\n", 3, "passwd", "ENC"), 0);
    EXPECT_STREQ(lines, "user=u\npasswd=ENC\n");
}

TEST(str_kv, set_key_val_forms)
{
    char buf[128] = "";
    EXPECT_EQ(str_set_key_val_int(buf, sizeof(buf), "&", 1, "n", -5), 0);
    EXPECT_EQ(str_set_key_val_ll(buf, sizeof(buf), "&", 1, "big", INT64_MIN), 0);
    EXPECT_STREQ(buf, "n=-5&big=-9223372036854775808");

    buf[0] = '\0';
    EXPECT_EQ(str_set_key_val_fmt_raw(buf, sizeof(buf), "a", "%d\t%s", 1, "x"), 0);
    EXPECT_EQ(str_set_key_val_fmt(buf, sizeof(buf), "b", "%s", "p\tq"), 0);
    EXPECT_STREQ(buf, "a=1\tx\nb=p\\tq");
    char out[16];
    EXPECT_EQ(str_get_key_val_unescape(buf, "\n", '=', 2, "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "p\tq");

    buf[0] = '\0';
    EXPECT_EQ(str_set_key_val_fmt_url(buf, sizeof(buf), "key", "%s", "a&b=c d"), 0);
    EXPECT_EQ(str_get_key_val_unescape(buf, "&", '=', 3, "key", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a&b=c d");
    EXPECT_EQ(strchr(buf, '&'), nullptr);

    log_capture cap;
    EXPECT_EQ(str_set_key_val_mode_escape(buf, sizeof(buf), "&", 1, 5, "k", "v"), -1);
    EXPECT_TRUE(cap.contains("invalid type=5"));
}

TEST(str_kv, build_key_val)
{
    char *s = str_build_key_val(",", "=", 0, "a", "1", "b", "2", "a", "3", nullptr);
    EXPECT_STREQ(s, "a=3,b=2");
    os_free(s);
    s = str_build_key_val("&", "=", 3, "q", "a b&c", nullptr);
    EXPECT_STREQ(s, "q=a%20b%26c");
    os_free(s);
    s = str_build_key_val("\n", ": ", 2, "t", "x\ty", nullptr);
    EXPECT_STREQ(s, "t: x\\ty");
    os_free(s);
    s = str_build_key_val(",", "=", 0, nullptr);
    EXPECT_STREQ(s, "");
    os_free(s);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(str_build_key_val(",", "=", 0, "a", nullptr, nullptr), "val!=NULL");
}

// ---- typed separated values ----

TEST(str_kv, scanf_counts_and_types)
{
    uint32_t a = 77, b = 77, c = 77;
    char t1[] = "1\t2";
    EXPECT_EQ(str_scanf_sep_val(t1, "\t", 0, "u32|u32", &a, &b), 2);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    char t2[] = "1\t2\t3";
    EXPECT_EQ(str_scanf_sep_val(t2, "\t", 0, "u32|u32", &a, &b), 2);
    char t3[] = "5";
    b = 77;
    EXPECT_EQ(str_scanf_sep_val(t3, "\t", 0, "u32|u32", &a, &b), 1);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 77u);

    char *s = nullptr;
    char t4[] = "a\\tb";
    EXPECT_EQ(str_scanf_sep_val(t4, "\t", 0, "estr", &s), 1);
    EXPECT_STREQ(s, "a\tb");

    uint64_t u = 0, x = 0;
    int32_t i = 0;
    char *str = nullptr, *estr = nullptr;
    char t5[] = "18446744073709551615\tFFfF\t-2147483648\tname\tx\\101\\0y";
    EXPECT_EQ(str_scanf_sep_val(t5, "\t", 0, "u64|x64|int|str|estr", &u, &x, &i, &str, &estr), 5);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(x, 0xffffu);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_STREQ(str, "name");
    EXPECT_EQ(str, t5 + 38);
    EXPECT_EQ(memcmp(estr, "xA\0y", 5), 0); // estr may decode NULs

    // copy mode: the text stays, the texts are the caller's
    const char *text = "7\t\tq\\n";
    char *c1 = nullptr, *c2 = nullptr;
    EXPECT_EQ(str_scanf_sep_val_dup(text, "\t", 0, "u32|estr|estr", &c, &c1, &c2), 3);
    EXPECT_EQ(c, 7u);
    EXPECT_STREQ(c1, ""); // an empty estr comes back as ""
    EXPECT_STREQ(c2, "q\n");
    EXPECT_STREQ(text, "7\t\tq\\n");
    os_free(c1);
    os_free(c2);

    // sized outputs
    char t6[] = "1\t2\t3";
    EXPECT_EQ(str_scanf_sep_val(t6, "\t", 1, "u64|u32|int", &u, sizeof(u), &a, sizeof(a), &i,
                                sizeof(i)),
              3);
    EXPECT_EQ(i, 3);
}

TEST(str_kv, scanf_refuses_bad_fields)
{
    const struct {
        const char *text;
        const char *types;
        int stored; // outputs stored before the failure
        const char *log;
    } rows[] = {
        {"0\t-1", "u32|u32", 1, "field 2 [u32] rejected: [-1]"},
        {"1\t\t3", "u32|u32|u32", 1, "field 2 [u32] rejected: []"},
        {"0x10", "x32", 0, "field 1 [x32] rejected: [0x10]"},
        {"x", "u32", 0, "field 1 [u32] rejected: [x]"},
        {"", "u32", 0, "field 1 [u32] rejected: []"},
        {"4294967296", "u32", 0, "field 1 [u32] rejected"},
        {"1\t2147483648", "int|int", 1, "field 2 [int] rejected"},
        {"1\t18446744073709551616", "u64|u64", 1, "field 2 [u64] rejected"},
        {"1\tg", "x64|x64", 1, "field 2 [x64] rejected"},
        {"1\t2", "u32|u16", 1, "invalid param [u16]"},
        {"1\t2", "u32|", 1, "invalid param []"},
        {"1\t2", "estr|x", 1, "invalid param [x]"},
    };
    for (const auto &r : rows) {
        log_capture cap;
        uint64_t out[3] = {99, 99, 99};
        std::string t = r.text;
        errno = 0;
        int32_t rc = str_scanf_sep_val(t.data(), "\t", 0, r.types, &out[0], &out[1], &out[2]);
        EXPECT_EQ(rc, -1) << r.text << " " << r.types;
        EXPECT_EQ(errno, os_verr_to_errno(VERR_INVALID_PARAMETER)) << r.text;
        for (int k = r.stored; k < 3; ++k)
            EXPECT_EQ(out[k], 99u) << r.text << " output " << k;
        EXPECT_TRUE(cap.contains(r.log)) << r.text << ": " << r.log;
    }

    // FCHOWN-style arguments never turn into root
    uint32_t uid = 1000, gid = 1000;
    for (const char *bad : {"-1\t0", "x\t0", "\t0", "0\t", "1 2\t3"}) {
        std::string t = bad;
        EXPECT_EQ(str_scanf_sep_val(t.data(), "\t", 0, "u32|u32", &uid, &gid), -1) << bad;
    }

    uint32_t a = 0;
    char t[] = "1";
    EXPECT_EQ(str_scanf_sep_val(t, "\t", 0, "u32", nullptr), -1);
    EXPECT_EQ(str_scanf_sep_val(nullptr, "\t", 0, "u32", &a), -1);

    // copy mode: texts made before the failure are the caller's
    char *s = nullptr;
    EXPECT_EQ(str_scanf_sep_val_dup("abc\tq", "\t", 0, "str|u32", &s, &a), -1);
    EXPECT_STREQ(s, "abc");
    os_free(s);
}

TEST(str_kv, scanf_sized_checks)
{
    const struct {
        const char *types;
        size_t size;
        const char *expr;
    } rows[] = {
        {"u32", sizeof(uint64_t), "vlen==sizeof(uint32_t)"},
        {"x32", 2, "vlen==sizeof(uint32_t)"},
        {"u64", sizeof(uint32_t), "vlen==sizeof(uint64_t)"},
        {"x64", 4, "vlen==sizeof(uint64_t)"},
        {"int", sizeof(int64_t), "vlen==sizeof(int)"},
    };
    for (const auto &r : rows) {
        log_capture cap;
        uint64_t out = 5;
        char t[] = "1";
        EXPECT_EQ(str_scanf_sep_val(t, "\t", 1, r.types, &out, r.size), -1) << r.types;
        EXPECT_EQ(out, 5u);
        EXPECT_TRUE(cap.contains(std::string("expr[") + r.expr + "]: chk_assert failed"))
            << r.types;
    }
}

TEST(str_kv, sprintf_values)
{
    char out[64];
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "\t", "u32|x32|str", 10u, 255u, "z"), 3);
    EXPECT_STREQ(out, "10\tff\tz");
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), ", ", "u64|x64|int|str", UINT64_MAX,
                                  uint64_t(0xabcdef), int32_t(-7), ""),
              4);
    EXPECT_STREQ(out, "18446744073709551615, abcdef, -7, ");

    log_capture cap;
    errno = 0;
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "\t", "u32|estr", 1u, "x"), -1);
    EXPECT_TRUE(cap.contains("invalid param [estr]"));
    EXPECT_EQ(errno, os_verr_to_errno(VERR_INVALID_PARAMETER));
    EXPECT_STREQ(out, "1");

    char small[6];
    EXPECT_EQ(str_sprintf_sep_val(small, sizeof(small), "\t", "u32|u32", 12u, 45u), 2);
    EXPECT_EQ(str_sprintf_sep_val(small, sizeof(small), "\t", "u32|u32", 123u, 456u), -1);
    EXPECT_STREQ(small, "");
}

// Random tuples printed and scanned back, in place and in copy mode.
TEST(str_kv, sprintf_scanf_round_trip)
{
    std::mt19937_64 rng(5);
    const std::string tchars = "abc xyz\\%$\"'\n;=&|";
    for (int iter = 0; iter < 2000; ++iter) {
        uint64_t u = rng();
        if (iter % 7 == 0) u = UINT64_MAX;
        uint64_t x = rng() >> (rng() % 64);
        uint32_t u32 = uint32_t(rng());
        uint32_t x32 = uint32_t(rng());
        int32_t i = int32_t(rng());
        if (iter % 5 == 0) i = INT32_MIN;
        std::string s;
        size_t len = rng() % 12;
        for (size_t k = 0; k < len; ++k)
            s += tchars[rng() % tchars.size()];

        char out[256];
        ASSERT_EQ(str_sprintf_sep_val(out, sizeof(out), "\t", "u64|x64|u32|x32|int|str", u, x, u32,
                                      x32, i, s.c_str()),
                  6);
        uint64_t ru = 0, rx = 0;
        uint32_t ru32 = 0, rx32 = 0;
        int32_t ri = 0;
        char *rs = nullptr;
        ASSERT_EQ(str_scanf_sep_val_dup(out, "\t", 1, "u64|x64|u32|x32|int|str", &ru, sizeof(ru),
                                        &rx, sizeof(rx), &ru32, sizeof(ru32), &rx32, sizeof(rx32),
                                        &ri, sizeof(ri), &rs),
                  6)
            << out;
        EXPECT_EQ(ru, u);
        EXPECT_EQ(rx, x);
        EXPECT_EQ(ru32, u32);
        EXPECT_EQ(rx32, x32);
        EXPECT_EQ(ri, i);
        EXPECT_EQ(std::string(rs), s);
        os_free(rs);

        uint64_t pu = 0, px = 0;
        uint32_t pu32 = 0, px32 = 0;
        int32_t pi = 0;
        char *ps = nullptr;
        ASSERT_EQ(str_scanf_sep_val(out, "\t", 0, "u64|x64|u32|x32|int|str", &pu, &px, &pu32, &px32,
                                    &pi, &ps),
                  6);
        EXPECT_EQ(pu, u);
        EXPECT_EQ(px, x);
        EXPECT_EQ(pu32, u32);
        EXPECT_EQ(px32, x32);
        EXPECT_EQ(pi, i);
        EXPECT_EQ(std::string(ps), s);
    }
}

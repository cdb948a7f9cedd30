#include "libpal/string/str_escape.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "text_peer.h"

namespace
{

std::string random_bytes(std::mt19937 &rnd, size_t max_len, bool nul)
{
    std::string s(rnd() % (max_len + 1), '\0');
    for (auto &c : s) {
        do
            c = char(rnd() & 0xFF);
        while (!nul && c == 0);
    }
    return s;
}

std::string cstr_escape(const std::string &in)
{
    int64_t need = str_escape_cstr_imp(in.data(), in.size(), nullptr, 0);
    std::string out(size_t(need), '\0');
    int64_t n = str_escape_cstr_imp(in.data(), in.size(), out.data(), 0);
    EXPECT_EQ(n + 1, need);
    out.resize(size_t(n));
    return out;
}

std::string json_escape(const std::string &in)
{
    int64_t need = str_escape_json_imp(in.data(), in.size(), nullptr, 0);
    std::string out(size_t(need), '\0');
    int64_t n = str_escape_json_imp(in.data(), in.size(), out.data(), 0);
    EXPECT_EQ(n + 1, need);
    out.resize(size_t(n));
    return out;
}

std::string unescape_cstr(const std::string &esc)
{
    std::string buf(esc.size() + 1, 'x');
    size_t size = 0;
    str_unescape_cstr_buf(esc.c_str(), buf.data(), buf.size(), &size);
    return buf.substr(0, size - 1);
}

} // namespace

TEST(str_escape, url_args_table)
{
    char out[64];
    EXPECT_EQ(str_escape_url_args("a b&c=d/\xC3\xA9", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a%20b%26c%3Dd/%C3%A9");
    size_t need = strlen("a%20b%26c%3Dd/%C3%A9") + 1;
    EXPECT_EQ(str_escape_url_args("a b&c=d/\xC3\xA9", out, need), 0);
    {
        log_capture cap;
        strcpy(out, "old");
        EXPECT_EQ(str_escape_url_args("a b&c=d/\xC3\xA9", out, need - 1), -1);
        EXPECT_STREQ(out, "");
        EXPECT_TRUE(cap.contains("expr[rlen<=bsize]: chk_assert failed"));
    }
    char *d = str_escape_url_args_dup("x?y#z%+;\x7f");
    EXPECT_STREQ(d, "x%3Fy%23z%25%2B%3B%7F");
    os_free(d);
    EXPECT_EQ(str_escape_uri_imp(nullptr, "a b", 3, STR_ESC_URI_COMP), 6u);
    char o2[16];
    str_escape_uri_imp(o2, "a~b-c d", 7, STR_ESC_URI_COMP);
    EXPECT_STREQ(o2, "a~b-c%20d");
    str_escape_uri_imp(o2, "a\"b c", 5, STR_ESC_CACHE_KEY);
    EXPECT_STREQ(o2, "a\"b%20c");
}

TEST(str_escape, url_args_agree_with_python_quote)
{
    std::mt19937 rnd(5);
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 1000; i++) {
        texts.push_back(random_bytes(rnd, 24, false));
        input += text_peer::to_hex(texts.back()) + "\n";
    }
    auto want = text_peer::lines(text_peer::python(R"PY(
import sys, urllib.parse
safe = "".join(chr(c) for c in range(0x21, 0x7f) if chr(c) not in " #%&+;=?")
for l in sys.stdin:
    print(urllib.parse.quote(bytes.fromhex(l.strip()), safe=safe))
)PY",
                                                   input));
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        char *got = str_escape_url_args_dup(texts[i].c_str());
        EXPECT_EQ(std::string(got), want[i]);
        os_free(got);
    }
}

TEST(str_escape, unescape_table)
{
    const struct {
        const char *in;
        bool uri; // flag 1 (stop after '?') instead of flag 2
        const char *out;
    } rows[] = {
        {"a%20b+c%3f", false, "a b+c?"},
        {"%zz", false, "zz"},
        {"%4z", false, ""},
        {"ab%4", false, "ab"},
        {"ab%", false, "ab"},
        {"%41%4a%4A", false, "AJJ"},
        {"p%20q?x%20y", true, "p q?"},
        {"p%3fq", true, "p?"},
        {"p%3fq", false, "p?q"},
        {"", false, ""},
    };
    for (const auto &r : rows) {
        char out[32];
        EXPECT_EQ(r.uri ? str_unescape_uri(r.in, out, sizeof(out))
                        : str_unescape_url_args(r.in, out, sizeof(out)),
                  0);
        EXPECT_STREQ(out, r.out) << r.in;
    }
    char small[3];
    log_capture cap;
    EXPECT_EQ(str_unescape_url_args("abc", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("expr[len<=bsize]: chk_assert failed"));
    EXPECT_EQ(str_unescape_uri(nullptr, small, sizeof(small)), -1);
    char exact[4];
    EXPECT_EQ(str_unescape_url_args("abc", exact, sizeof(exact)), 0);
    EXPECT_STREQ(exact, "abc");
}

TEST(str_escape, unescape_agrees_with_python_unquote)
{
    std::mt19937 rnd(11);
    std::vector<std::string> texts;
    std::string input;
    const char hex[] = "0123456789abcdefABCDEF";
    for (int i = 0; i < 1000; i++) {
        std::string s;
        int n = int(rnd() % 20);
        for (int k = 0; k < n; k++) {
            if (rnd() % 3 == 0) {
                s += '%';
                s += hex[rnd() % 22];
                s += hex[rnd() % 22];
            } else {
                char c;
                do
                    c = char(rnd() & 0xFF);
                while (c == 0 || c == '%');
                s += c;
            }
        }
        texts.push_back(s);
        input += text_peer::to_hex(s) + "\n";
    }
    auto want = text_peer::lines(text_peer::python(
        "import sys, urllib.parse\nfor l in sys.stdin:\n"
        "    print(urllib.parse.unquote_to_bytes(bytes.fromhex(l.strip())).hex())\n",
        input));
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        std::string out(texts[i].size() + 1, 'x');
        char *o = out.data();
        const char *p = texts[i].c_str();
        size_t n = str_unescape_uri_imp(&o, &p, texts[i].size(), STR_UNESC_ALL);
        EXPECT_EQ(*o, '\0');
        EXPECT_EQ(p, texts[i].c_str() + texts[i].size());
        EXPECT_EQ(text_peer::to_hex(out.substr(0, n)), want[i]) << texts[i];
    }
}

TEST(str_escape, c_escape_decoder)
{
    const struct {
        const char *in;
        const char *out;
        size_t len;
    } rows[] = {
        {"\\t", "\t", 1},
        {"\\101", "A", 1},
        {"\\x41\\x4a", "AJ", 2},
        {"\\x414", "\x14", 1},
        {"\\q", "q", 1},
        {"ab\\", "ab", 2},
        {"\\0", "", 1},
        {"\\0001",
         "\0"
         "1",
         2},
        {"\\a\\b\\e\\f\\n\\r\\v", "\a\b\x1b\f\n\r\v", 7},
        {"\\\"\\'\\?\\\\", "\"'?\\", 4},
        {"\\u0001a",
         "\x01"
         "a",
         2}, // four digits, then the text goes on
        {"\\U00000041B", "AB", 2},
        {"\\x", "", 1},
        {"\\777", "\xff", 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(unescape_cstr(r.in), std::string(r.out, r.len)) << r.in;

    log_capture cap;
    const char *p = "\\q";
    EXPECT_EQ(str_unescape_get_chr(&p), 'q');
    EXPECT_TRUE(cap.contains("unknown escape sequence: '\\q'"));
    const char *end = "\\";
    EXPECT_EQ(str_unescape_get_chr(&end), -1);
    EXPECT_EQ(str_unescape_get_chr(&end), -1);
    const char *big = "\\xFFFFFFFFFFFFFFFF"; // never -1 (the end) or beyond a byte
    EXPECT_EQ(str_unescape_get_chr(&big), 0xFF);
}

TEST(str_escape, cstr_buf_dup_inplace)
{
    char b3[3];
    size_t size = 0;
    EXPECT_STREQ(str_unescape_cstr_buf("ab", b3, sizeof(b3), &size), "ab");
    EXPECT_EQ(size, 3u);
    char b2[2];
    {
        log_capture cap;
        EXPECT_STREQ(str_unescape_cstr_buf("ab", b2, sizeof(b2), &size), "");
        EXPECT_EQ(size, 1u);
        EXPECT_TRUE(cap.contains("blen=2 error: too small"));
    }
    EXPECT_STREQ(str_unescape_cstr_buf(nullptr, b3, sizeof(b3), &size), "");
    EXPECT_EQ(size, 1u);

    EXPECT_EQ(str_unescape_cstr_dup("", &size), nullptr);
    EXPECT_EQ(size, 1u);
    std::string long_in;
    for (int i = 0; i < 3000; i++)
        long_in += "\\tx";
    char *d = str_unescape_cstr_dup(long_in.c_str(), &size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(size, 6001u);
    EXPECT_EQ(d[0], '\t');
    EXPECT_EQ(d[5999], 'x');
    os_free(d);

    std::string big = long_in; // longer than 8192 bytes
    str_unescape_cstr_inplace(big.data(), &size);
    EXPECT_EQ(size, 6001u);
    EXPECT_EQ(std::string(big.c_str()).size(), 6000u);
    char small[] = "a\\nb";
    EXPECT_STREQ(str_unescape_cstr_inplace(small, nullptr), "a\nb");
}

TEST(str_escape, json_and_cstr_escapes)
{
    EXPECT_EQ(json_escape(std::string("\x01\"", 2)), "\\u0001\\\"");
    EXPECT_EQ(json_escape("\b\t\n\f\r\\/\x1f\x7f\xc3\xa9"),
              "\\b\\t\\n\\f\\r\\\\/\\u001F\x7f\xc3\xa9");
    EXPECT_EQ(json_escape(std::string("\0", 1)), "\\u0000");
    EXPECT_EQ(cstr_escape("\t\x01\\"), "\\t\x01\\\\");
    EXPECT_EQ(cstr_escape(std::string("a\0b\0"
                                      "1.txt\0\0",
                                      11)),
              "a\\0b\\0001.txt\\0\\0");
    EXPECT_EQ(cstr_escape(std::string("\0"
                                      "7\0"
                                      "8",
                                      4)),
              "\\0007\\08");

    // Bounded: too small a buffer leaves "" and -1; the exact size fits.
    char dst[8];
    {
        log_capture cap;
        EXPECT_EQ(str_escape_json_imp("ab\"cdef", 7, dst, sizeof(dst)), -1);
        EXPECT_STREQ(dst, "");
        EXPECT_FALSE(cap.lines().empty());
    }
    EXPECT_EQ(str_escape_json_imp("ab\"cde", 6, dst, sizeof(dst)), 7);
    EXPECT_STREQ(dst, "ab\\\"cde");
}

TEST(str_escape, cstr_escape_round_trips_through_python)
{
    std::mt19937 rnd(77);
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 1000; i++) {
        std::string s = random_bytes(rnd, 40, true);
        // Make NULs followed by octal digits common.
        for (size_t k = 0; k + 1 < s.size(); k += 5) {
            s[k] = '\0';
            s[k + 1] = char('0' + rnd() % 10);
        }
        texts.push_back(s);
        input += text_peer::to_hex(cstr_escape(s)) + "\n";
    }
    auto want = text_peer::lines(
        text_peer::python("import sys, codecs\nfor l in sys.stdin:\n"
                          "    print(codecs.escape_decode(bytes.fromhex(l.strip()))[0].hex())\n",
                          input));
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(want[i], text_peer::to_hex(texts[i]));
        EXPECT_EQ(unescape_cstr(cstr_escape(texts[i])), texts[i]); // our own decoder too
    }
}

TEST(str_escape, json_escape_passes_python_json)
{
    std::mt19937 rnd(78);
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 1000; i++) {
        texts.push_back(random_bytes(rnd, 40, true));
        input += text_peer::to_hex(json_escape(texts.back())) + "\n";
    }
    auto want = text_peer::lines(
        text_peer::python("import sys, json\nfor l in sys.stdin:\n"
                          "    t = bytes.fromhex(l.strip()).decode('latin-1')\n"
                          "    print(json.loads('\"' + t + '\"').encode('latin-1').hex())\n",
                          input));
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(want[i], text_peer::to_hex(texts[i]));
}

TEST(str_escape, hex_helpers)
{
    uint8_t v = 99;
    EXPECT_TRUE(hex_digit_value(&v, 'B'));
    EXPECT_EQ(v, 11);
    EXPECT_FALSE(hex_digit_value(&v, 'g'));
    EXPECT_EQ(v, 11);
    EXPECT_EQ(hex_char_value('f'), 15);
    EXPECT_EQ(hex_char_value('G'), -1);

    const uint8_t ab01[] = {0xAB, 0x01};
    char b5[5], b4[4];
    EXPECT_TRUE(str_hex_encode_buf(ab01, 2, b5, sizeof(b5)));
    EXPECT_STREQ(b5, "ab01");
    EXPECT_FALSE(str_hex_encode_buf(ab01, 2, b4, sizeof(b4)));
    EXPECT_STREQ(b4, "");

    uint8_t out[4] = {};
    size_t n = 0;
    EXPECT_FALSE(str_hex_decode_pairs("abc", 3, out, sizeof(out), &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_TRUE(str_hex_decode_pairs("0aFf", 4, out, sizeof(out), &n));
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(str_hex_decode_pairs("0aFf", 4, out, 1, &n));
    EXPECT_FALSE(str_hex_decode_pairs("zz", 2, out, sizeof(out), &n));

    EXPECT_EQ(str_hex_to_bin_loose("aa:bb-cc", 8, out, sizeof(out)), 3);
    EXPECT_EQ(out[2], 0xCC);
    EXPECT_EQ(str_hex_to_bin_loose("aa bb_cc.d", 10, out, sizeof(out)), 3); // lone digit ignored
    EXPECT_EQ(str_hex_to_bin_loose("a", 1, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex_to_bin_loose("aa:zz", 5, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex_to_bin_loose("aabbccddee", 10, out, sizeof(out)), -1); // buf full
    EXPECT_EQ(str_hex_to_bin_loose(nullptr, 4, out, sizeof(out)), -1);

    const struct {
        const char *text, *sep;
        size_t len;
        int32_t ret;
        size_t bytes;
    } rows[] = {
        {"aa:bb:cc", ":", 4, 0, 3}, {"aabbcc", nullptr, 4, 0, 3}, {"aa:bb:", ":", 4, 1, 0},
        {"aa-bb", ":", 4, 1, 0},    {"aab", nullptr, 4, 1, 0},    {"aa:bg", ":", 4, 1, 0},
        {"aa:bb:cc", ":", 2, 1, 0}, {"", ":", 4, 0, 0},
    };
    for (const auto &r : rows) {
        uint8_t b[4] = {};
        EXPECT_EQ(str_hex_decode_sep(r.text, r.sep, b, r.len), r.ret) << r.text;
        EXPECT_EQ(b[2], r.bytes == 3 ? 0xCC : b[2]) << r.text;
    }
    EXPECT_EQ(str_hex_decode_sep(nullptr, ":", out, 4), 1);
    EXPECT_EQ(str_hex_decode_sep("aa", ":", nullptr, 4), 1);
}

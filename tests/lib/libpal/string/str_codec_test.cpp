#include "libpal/string/str_codec.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_escape.h"
#include "text_peer.h"

namespace
{

std::string own(char *p)
{
    std::string s = p ? p : "(null)";
    os_free(p);
    return s;
}

std::string b64(const std::string &in, int32_t alphabet)
{
    std::string out(PL_BASE64_ENCODE_LEN(in.size()), 'x');
    int64_t n = str_base64_encode_imp(in.data(), in.size(), out.data(), out.size(), alphabet);
    EXPECT_EQ(size_t(n), out.size() - 1);
    return out.c_str();
}

std::string unb64(const std::string &in)
{
    std::string out(in.size() + 1, '\0');
    int64_t n = str_base64_decode(in.c_str(), out.data(), out.size());
    return n < 0 ? "(fail)" : out.substr(0, size_t(n));
}

// Random inputs written to numbered files; one shell run of the peer prints
// one line per file.
struct peer_files {
    text_peer::temp_dir dir;
    std::vector<std::string> data;

    explicit peer_files(unsigned seed)
    {
        std::mt19937 rnd(seed);
        for (int i = 0; i < 120; i++) {
            size_t n = i < 100 ? size_t(i % 40) : size_t(rnd() % 5000);
            std::string s(n, '\0');
            for (auto &c : s)
                c = char(rnd());
            data.push_back(s);
            char name[16];
            snprintf(name, sizeof(name), "%03d.bin", i);
            text_peer::write_file(dir.file(name), s);
        }
    }
    std::vector<std::string> run(const std::string &per_file) const
    {
        return text_peer::lines(
            text_peer::run("for f in '" + dir.path() + "'/*.bin; do " + per_file + "; echo; done"));
    }
};

} // namespace

TEST(str_codec, base64_table)
{
    EXPECT_EQ(b64("M", STR_B64_STD), "TQ==");
    EXPECT_EQ(b64("Ma", STR_B64_STD), "TWE=");
    EXPECT_EQ(b64("Man", STR_B64_STD), "TWFu");
    EXPECT_EQ(b64("", STR_B64_STD), "");
    EXPECT_EQ(b64("\xFB\xFF", STR_B64_URL), "-_8,");
    char four[4];
    {
        log_capture cap;
        EXPECT_EQ(str_base64_encode("M", 1, four, sizeof(four)), -1);
        EXPECT_TRUE(
            cap.contains("ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))"));
        EXPECT_EQ(str_base64_encode(nullptr, 1, four, sizeof(four)), -1);
    }
    EXPECT_EQ(unb64("TQ"), "M");
    EXPECT_EQ(unb64("TQ=="), "M");
    EXPECT_EQ(unb64("TQ,,"), "M");
    EXPECT_EQ(unb64("-_8,"), "\xFB\xFF");
    EXPECT_EQ(unb64("TWFu=junk"), "Man"); // stops at '='
    {
        log_capture cap;
        EXPECT_EQ(unb64("TW E="), "(fail)");
        EXPECT_TRUE(cap.contains("invalid chr=0x20 [ ]"));
        EXPECT_EQ(unb64("TW\nE="), "(fail)");
    }
    char one[1];
    EXPECT_EQ(str_base64_decode("TWFu", one, sizeof(one)), -1); // too small: no message
    EXPECT_EQ(str_base64_decode("TWFu", one, 0), -1);

    char buf[16];
    EXPECT_STREQ(str_base64_encode_buf("abc", buf, sizeof(buf)), "YWJjAA==");
    EXPECT_STREQ(str_base64url_encode_buf("abc", buf, sizeof(buf)), "YWJjAA,,");
    EXPECT_STREQ(str_base64_encode_str("abc", buf, sizeof(buf)), "YWJj");
    EXPECT_STREQ(str_base64_encode_str("user:pw", buf, sizeof(buf)), "dXNlcjpwdw==");
    {
        log_capture cap;
        char small[8];
        EXPECT_STREQ(str_base64_encode_str("user:password", small, sizeof(small)), "");
        EXPECT_STREQ(str_base64_encode_buf("user:password", small, sizeof(small)), "");
        EXPECT_TRUE(cap.contains("str_base64_encode ib=["));
        EXPECT_FALSE(cap.contains("password")); // a credential is never logged
    }
    EXPECT_EQ(own(str_base64_encode_dup("Man", 3)), "TWFu");
    EXPECT_EQ(own(str_base64url_encode_dup("\xFB\xFF", 2)), "-_8,");

    size_t n = 0;
    void *p = str_base64_decode_alloc("dXNlcjpwdw==", &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(p), n), "user:pw");
    os_free(p);
    EXPECT_EQ(str_base64_decode_alloc("**", &n), nullptr);
}

TEST(str_codec, base64_decode_buf_always_terminates)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_STREQ(str_base64_decode_buf("dXNlcjpw", buf, 7), "user:p"); // 6 bytes + NUL
    memset(buf, 'x', sizeof(buf));
    log_capture cap;
    EXPECT_STREQ(str_base64_decode_buf("dXNlcjpwdw==", buf, 7),
                 ""); // 7 bytes do not fit with the NUL
    EXPECT_EQ(buf[0], '\0');
    EXPECT_TRUE(cap.contains("str_base64_decode ib=["));
    EXPECT_FALSE(cap.contains("dXNlcjpwdw")); // a credential is never logged
    EXPECT_STREQ(str_base64_decode_buf("%%", buf, sizeof(buf)), "");
}

TEST(str_codec, base64_agrees_with_coreutils)
{
    peer_files f(3);
    auto std64 = f.run("base64 -w0 \"$f\"");
    auto url64 = f.run("basenc --base64url -w0 \"$f\"");
    ASSERT_EQ(std64.size(), f.data.size());
    ASSERT_EQ(url64.size(), f.data.size());
    for (size_t i = 0; i < f.data.size(); i++) {
        std::string mine = b64(f.data[i], STR_B64_STD);
        EXPECT_EQ(mine, std64[i]) << i;
        std::string url = b64(f.data[i], STR_B64_URL);
        std::string mapped = url;
        for (auto &c : mapped)
            c = c == ',' ? '=' : c;
        EXPECT_EQ(mapped, url64[i]) << i;
        EXPECT_EQ(unb64(mine), f.data[i]);
        EXPECT_EQ(unb64(url), f.data[i]);
        EXPECT_EQ(unb64(url64[i]), f.data[i]);
    }
}

TEST(str_codec, hex_agrees_with_xxd)
{
    peer_files f(4);
    auto hex = f.run("xxd -p \"$f\" | tr -d '\\n'");
    ASSERT_EQ(hex.size(), f.data.size());
    for (size_t i = 0; i < f.data.size(); i++) {
        const std::string &d = f.data[i];
        int64_t need = str_bin_encode_hex(d.data(), d.size(), nullptr, 0);
        ASSERT_EQ(size_t(need), 2 * d.size() + 1);
        std::string out(size_t(need), 'x');
        EXPECT_EQ(str_bin_encode_hex(d.data(), d.size(), out.data(), out.size()),
                  int64_t(2 * d.size()));
        EXPECT_EQ(std::string(out.c_str()), hex[i]);
        std::string back(d.size() + 1, 'x');
        EXPECT_EQ(str_hex_decode_bin(hex[i].c_str(), true, back.data(), back.size()),
                  int64_t(d.size()));
        EXPECT_EQ(back.substr(0, d.size()), d);
        EXPECT_EQ(back[d.size()], '\0');
    }
}

TEST(str_codec, hex_table)
{
    EXPECT_EQ(str_hex_nibble('a'), 10);
    EXPECT_EQ(str_hex_nibble('F'), 15);
    EXPECT_EQ(str_hex_nibble('g'), 255);
    const char b[] = {0x00, char(0xAB)};
    char out[5];
    EXPECT_EQ(str_bin_encode_hex(b, 2, nullptr, 0), 5);
    EXPECT_EQ(str_bin_encode_hex(b, 2, out, 5), 4);
    EXPECT_STREQ(out, "00ab");
    EXPECT_EQ(str_bin_encode_hex(b, 2, out, 4), -1);
    EXPECT_EQ(str_bin_encode_hex("AB", SIZE_MAX, out, 5), 4);
    EXPECT_STREQ(out, "4142");
    EXPECT_EQ(own(str_encode_hex_dup("AB")), "4142");
    EXPECT_EQ(own(str_bin_encode_hex_dup(b, 2)), "00ab");

    uint8_t d[4];
    EXPECT_EQ(str_hex_decode_bin("0aB", false, d, sizeof(d)), -1);
    EXPECT_EQ(str_hex_decode_bin("0aBc", false, d, sizeof(d)), 2);
    EXPECT_EQ(d[0], 0x0A);
    EXPECT_EQ(d[1], 0xBC);
    EXPECT_EQ(str_hex_decode_bin("0aBc", true, nullptr, 0), 3);
    EXPECT_EQ(str_hex_decode_bin("0aBc", true, d, 2), -1);
    EXPECT_EQ(str_hex_decode_bin("0g", false, d, sizeof(d)), -1);

    size_t n = 0;
    void *p = str_hex_decode_bin_dup("4142", &n);
    EXPECT_EQ(std::string(static_cast<char *>(p), n), "AB");
    os_free(p);
    EXPECT_EQ(str_hex_decode_bin_dup("414", &n), nullptr);
    char ws[] = " 41\t42\r\n43 ";
    p = str_hex_decode_bin_dup_ws(ws, &n);
    EXPECT_EQ(std::string(static_cast<char *>(p), n), "ABC");
    os_free(p);
    EXPECT_EQ(own(str_hex_decode_str_dup("414243")), "ABC");
    EXPECT_EQ(own(str_hex_decode_digits("32313433", false)), "1234");
    EXPECT_EQ(own(str_hex_decode_digits("32313433", true)), "2143");
    EXPECT_EQ(str_hex_decode_digits("3231343", false), nullptr);
    EXPECT_EQ(str_hex_decode_digits("3241", false), nullptr);   // 'A' is not a digit
    EXPECT_EQ(str_hex_decode_digits("323134", false), nullptr); // odd length
    EXPECT_EQ(str_hex_decode_digits("", false), nullptr);
}

TEST(str_codec, hex_masks)
{
    uint8_t v[8];
    char m[8];
    EXPECT_EQ(str_hex_mask_parse("0a??ff", v, m), 4);
    EXPECT_EQ(v[0], 0x0A);
    EXPECT_EQ(std::string(m, 4), "_??_");
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[3], 0xFF);
    EXPECT_EQ(str_hex_mask_parse("0a?", nullptr, nullptr), 2);
    EXPECT_EQ(str_hex_mask_parse("0", nullptr, nullptr), -1);
    EXPECT_EQ(str_hex_mask_parse("0 a", v, m), 1); // a non-digit in second place is skipped
    EXPECT_EQ(v[0], 0x0A);
    EXPECT_EQ(str_hex_mask_parse(" 0a", nullptr, nullptr), -1);
    uint8_t *vals = nullptr;
    char *mask = nullptr;
    size_t count = 9;
    EXPECT_EQ(str_hex_mask_decode("", &vals, &count, &mask), 0);
    EXPECT_EQ(vals, nullptr);
    EXPECT_EQ(str_hex_mask_decode("12?3", &vals, &count, &mask), -1);
    EXPECT_EQ(str_hex_mask_decode("12?34", &vals, &count, &mask), 3);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(vals[2], 0x34);
    EXPECT_EQ(mask[1], '?');
    os_free(vals);
    os_free(mask);
}

TEST(str_codec, json_tab_csv)
{
    char buf[64];
    EXPECT_STREQ(str_escape_json("a\"b\n", buf, sizeof(buf)), "a\\\"b\\n");
    EXPECT_STREQ(str_escape_json(nullptr, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_escape_json("abc", buf, 0), "abc"); // unbounded
    EXPECT_EQ(own(str_escape_json_dup("\x01")), "\\u0001");
    EXPECT_EQ(own(str_escape_json_dup("")), "");
    EXPECT_STREQ(str_escape_tab_buf("a\tb\\", buf, sizeof(buf)), "a\\tb\\\\");
    EXPECT_EQ(own(str_escape_tab_len_dup("a\0b", 3)), "a\\0b");
    EXPECT_EQ(own(str_escape_tab("x\ny")), "x\\ny");
    EXPECT_EQ(own(str_escape_tab(nullptr)), "");

    EXPECT_STREQ(str_escape_csv("a,b", buf, sizeof(buf)), "\"a,b\"");
    EXPECT_STREQ(str_escape_csv("x\"y", buf, sizeof(buf)), "x\\\"y");
    EXPECT_STREQ(str_escape_csv("", buf, sizeof(buf)), "");
    {
        log_capture cap;
        char small[5];
        EXPECT_STREQ(str_escape_csv("a,b", small, sizeof(small)), "");
        EXPECT_TRUE(cap.contains("dsize >= (nsize + 2)"));
    }
    EXPECT_EQ(own(str_escape_csv_dup("a,\"b\"")), "\"a,\\\"b\\\"\"");
    // Every field comes back as it was written.
    const char *fields[] = {"plain",
                            "a,b",
                            "\"x\"",
                            "\x01"
                            "a",
                            "tab\there",
                            "\"a,b\"",
                            "back\\slash,",
                            "\x1f"
                            "7",
                            ""};
    for (const char *f : fields) {
        std::string esc = own(str_escape_csv_dup(f));
        EXPECT_EQ(own(str_unescape_csv(esc.c_str())), f) << esc;
    }
    EXPECT_EQ(str_unescape_csv(nullptr), nullptr);
}

TEST(str_codec, tab_zz_lists)
{
    char buf[64];
    // "a", "1.txt": the NUL before '1' must not read as "\01".
    const char list[] = "a\0"
                        "1.txt\0";
    EXPECT_STREQ(str_escape_tab_zz_buf(list, 0, buf, sizeof(buf)), "a\\0001.txt\\0\\0");
    char back[64];
    size_t size = 0;
    str_unescape_cstr_buf(buf, back, sizeof(back), &size);
    ASSERT_EQ(size, sizeof(list) + 1);
    EXPECT_EQ(memcmp(back, list, sizeof(list)), 0);
    const char *items[4];
    EXPECT_EQ(str_split_zz(back, items, 4, nullptr), 2);
    EXPECT_STREQ(items[1], "1.txt");

    EXPECT_STREQ(str_escape_tab_zz_buf("a\0b\0", 0, buf, sizeof(buf)), "a\\0b\\0\\0");
    EXPECT_STREQ(str_escape_tab_zz_buf("\0", 0, buf, sizeof(buf)), "\\0\\0");
    log_capture cap;
    const char nozz[] = {'a', 'b', 0, 'c', 'd'};
    EXPECT_STREQ(str_escape_tab_zz_buf(nozz, 4, buf, sizeof(buf)), "\\0\\0");
    EXPECT_TRUE(cap.contains("[ab] error: not zz end"));
}

TEST(str_codec, zz_lists_round_trip_through_python)
{
    std::mt19937 rnd(9);
    std::string input;
    std::vector<std::string> lists;
    for (int i = 0; i < 300; i++) {
        std::string l;
        int n = 1 + int(rnd() % 4);
        for (int k = 0; k < n; k++) {
            std::string item(1 + rnd() % 6, 'x');
            for (auto &c : item)
                c = char(1 + rnd() % 255);
            if (rnd() % 2) item[0] = char('0' + rnd() % 8);
            l += item + '\0';
        }
        l += '\0';
        lists.push_back(l);
        char buf[256];
        str_escape_tab_zz_buf(l.data(), 0, buf, sizeof(buf));
        input += text_peer::to_hex(buf) + "\n";
    }
    auto dec = text_peer::lines(
        text_peer::python("import sys, codecs\nfor l in sys.stdin:\n"
                          "    print(codecs.escape_decode(bytes.fromhex(l.strip()))[0].hex())\n",
                          input));
    ASSERT_EQ(dec.size(), lists.size());
    for (size_t i = 0; i < lists.size(); i++)
        EXPECT_EQ(dec[i], text_peer::to_hex(lists[i]));
}

TEST(str_codec, replace)
{
    EXPECT_EQ(own(str_relace("a\nb\n", "\n", "\r\n")), "a\r\nb\r\n");
    EXPECT_EQ(own(str_relace("aaa", "aa", "b")), "ba");
    EXPECT_EQ(own(str_relace("abc", "", "x")), "abc"); // empty old: copied unchanged
    EXPECT_EQ(own(str_replace_imp("a.b.c.d", ".", "/", 2, nullptr, 0)), "a/b/c.d");
    char buf[8];
    EXPECT_EQ(str_replace_buf("a\nb\n", "\n", "\r\n", buf, 6), nullptr); // needs 7
    EXPECT_EQ(str_replace_buf("a\nb\n", "\n", "\r\n", buf, 7), buf);
    EXPECT_STREQ(buf, "a\r\nb\r\n");
    char t[] = "a/b/c";
    EXPECT_STREQ(str_replace_chr(t, '/', '\\'), "a\\b\\c");
    char t2[] = "a/b/c";
    EXPECT_STREQ(str_replace_chr_n(t2, 1, '/', '-'), "a-b/c");
    char t3[] = "ab";
    EXPECT_STREQ(str_set_last_chr(t3, '\0'), "a");
    char t4[] = "";
    EXPECT_STREQ(str_set_last_chr(t4, 'x'), "");
    wchar_t w[] = L"a/b";
    EXPECT_EQ(std::wstring(wcs_replace_chr(w, L'/', L'\\')), L"a\\b");
}

TEST(str_codec, tailbuf_and_stack)
{
    char area[10];
    str_tailbuf t;
    str_tailbuf_init(&t, area, sizeof(area));
    str_tailbuf_add(&t, "aaa\nb\ncc\n");
    str_tailbuf_add(&t, "dd\n");
    EXPECT_STREQ(area, "b\ncc\ndd\n");
    str_tailbuf_init(&t, area, sizeof(area));
    str_tailbuf_add(&t, "aa\nbb\n");
    str_tailbuf_add(&t, "ccc\n");
    EXPECT_STREQ(area, "ccc\n");
    str_tailbuf_add(&t, "0123456789"); // larger than the whole area
    EXPECT_STREQ(area, "ccc\n");
    EXPECT_EQ(t.len, 4u);

    str_stack s;
    ASSERT_EQ(str_stack_init(&s, 0x1), 0);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(str_stack_push(&s, std::to_string(i).c_str()), 0);
    EXPECT_EQ(s.capacity, 128u);
    char *top = str_stack_pop(&s);
    EXPECT_STREQ(top, "99");
    os_free(top);
    str_stack_exit(&s);
    EXPECT_EQ(s.items, nullptr);
    ASSERT_EQ(str_stack_init(&s, 0), 0);
    EXPECT_EQ(str_stack_pop(&s), nullptr);
    str_stack_exit(&s);
}

TEST(str_codec, split_zz)
{
    const char l[] = "a\0bc\0";
    const char *items[2];
    size_t size = 0;
    EXPECT_EQ(str_split_zz(l, items, 2, &size), 2);
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(items[1], "bc");
    {
        log_capture cap;
        EXPECT_EQ(str_split_zz(l, items, 1, &size), -1);
        EXPECT_TRUE(cap.contains("[a] error: more '0' sep, max_sep=1"));
    }
    EXPECT_EQ(str_split_zz("\0", nullptr, 4, &size), 0);
    EXPECT_EQ(size, 1u);
    char *d = str_zz_dup(l, 4);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d, l, 6), 0);
    os_free(d);
    EXPECT_EQ(str_zz_dup(l, 1), nullptr);
    EXPECT_EQ(str_zz_end(l, 0), 4);
    EXPECT_EQ(str_zz_end(l, 5), -1);
    EXPECT_EQ(str_zz_end(l, 6), 4);
}

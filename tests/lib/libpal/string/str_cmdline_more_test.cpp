// Wildcard expansion, joining, first words and the UTF converters of the
// command-line module.
#include "common/tmp_dir.h"
#include "libpal/string/str_cmdline.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "run_peer.h"

namespace
{

using args = std::vector<std::string>;

args take_block(char **argv, int32_t n)
{
    args out;
    for (int32_t i = 0; i < n; ++i)
        out.emplace_back(argv[i]);
    EXPECT_EQ(argv[n], nullptr);
    return out;
}

args glob_line(const std::string &line)
{
    int32_t n = -1;
    char **argv = str_cmdline_to_argv_glob(line.c_str(), &n);
    EXPECT_NE(argv, nullptr) << line;
    if (!argv) return {};
    args out = take_block(argv, n);
    os_free(argv);
    return out;
}

args sorted(args v)
{
    std::sort(v.begin(), v.end());
    return v;
}

struct temp_tree : tmp_dir {
    const std::string path = str();
    void touch(const std::string &name) const { std::ofstream(path + "/" + name) << "x"; }
};

std::string utf16_bytes(const std::vector<uint16_t> &units)
{
    std::string s;
    for (uint16_t u : units) {
        s += char(u & 0xFF);
        s += char(u >> 8);
    }
    return s;
}

} // namespace

TEST(str_cmdline_glob, quoted_and_escaped_wildcards_stay)
{
    temp_tree t;
    ASSERT_FALSE(t.path.empty());
    for (const char *n : {"a.c", "b.c", "x*y", ".hidden.c", "..dots.c", "[ab].c", "q?.c"})
        t.touch(n);
    std::filesystem::create_directory(t.path + "/sub");
    t.touch("sub/c.c");
    const std::string d = t.path + "/";
    const struct {
        std::string line;
        args want; // sorted, after the program name
    } rows[] = {
        {"ls " + d + "*.c", {d + ".hidden.c", d + "[ab].c", d + "a.c", d + "b.c", d + "q?.c"}},
        {"ls '" + d + "*.c'", {d + "*.c"}},
        {"ls \"" + d + "*.c\"", {d + "*.c"}},
        {"ls " + d + "sub/\\*.c", {d + "sub/\\*.c"}},
        {"ls " + d + "x'*'y", {d + "x*y"}},
        {"ls " + d + "x'*'*", {d + "x*y"}},
        {"ls " + d + "'['ab].c", {d + "[ab].c"}},
        {"ls " + d + "[ab].c", {d + "a.c", d + "b.c"}},
        {"ls " + d + "q'?'.c", {d + "q?.c"}},
        {"ls " + d + "*.none", {d + "*.none"}},
        {"ls " + d + "sub/*", {d + "sub/c.c"}},
        {"ls " + d + "nodir/*.c", {d + "nodir/*.c"}},
    };
    for (const auto &r : rows) {
        args got = glob_line(r.line);
        ASSERT_FALSE(got.empty()) << r.line;
        EXPECT_EQ(got[0], "ls");
        EXPECT_EQ(sorted(args(got.begin() + 1, got.end())), r.want) << r.line;
    }

    // Without quote marks every wildcard char expands; "." stands for an
    // argument without a directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    char ls[] = "ls", pat[] = "*.c", none[] = "*.none", opt[] = "-l";
    char *v1[] = {ls, pat, nullptr};
    int32_t n = 0;
    char **out = str_argv_glob(2, v1, &n);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, v1);
    EXPECT_EQ(sorted(take_block(out, n)),
              sorted({"ls", "./.hidden.c", "./[ab].c", "./a.c", "./b.c", "./q?.c"}));
    os_free(out);
    char *v2[] = {ls, none, nullptr};
    out = str_argv_glob(2, v2, &n);
    EXPECT_EQ(take_block(out, n), args({"ls", "*.none"}));
    os_free(out);
    char *v3[] = {ls, opt, nullptr};
    EXPECT_EQ(str_argv_glob(2, v3, &n), v3);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(glob_line("ls -l"), args({"ls", "-l"}));
    ASSERT_EQ(chdir(cwd), 0);
}

// Threads expand in their own directories at the same time.
TEST(str_cmdline_glob, threads_expand_their_own_directories)
{
    std::vector<std::unique_ptr<temp_tree>> trees;
    for (int i = 0; i < 6; ++i) {
        trees.push_back(std::make_unique<temp_tree>());
        for (int f = 0; f < 20; ++f)
            trees.back()->touch("t" + std::to_string(i) + "_" + std::to_string(f) + ".dat");
    }
    std::vector<int> bad(trees.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < trees.size(); ++i)
        threads.emplace_back([&, i] {
            std::string line = "cmd " + trees[i]->path + "/*.dat";
            for (int round = 0; round < 30; ++round) {
                int32_t n = 0;
                char **argv = str_cmdline_to_argv_glob(line.c_str(), &n);
                if (!argv || n != 21) {
                    ++bad[i];
                } else {
                    for (int32_t k = 1; k < n; ++k)
                        if (std::string(argv[k]).rfind(trees[i]->path + "/t" + std::to_string(i),
                                                       0) != 0)
                            ++bad[i];
                }
                os_free(argv);
            }
        });
    for (auto &th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}

// Lines built by python's list2cmdline split back into their vectors.
TEST(str_cmdline, splits_list2cmdline_lines)
{
    std::mt19937 rng(11);
    const std::string simple = "abcXYZ019._-/:";
    const std::string any = simple + " \t\\\"*?[]{}$&|<>!#%";
    std::vector<args> vectors;
    for (int i = 0; i < 300; ++i) {
        args v;
        std::string first;
        for (int k = 0; k < 1 + int(rng() % 8); ++k)
            first += simple[rng() % simple.size()];
        v.push_back(first);
        for (int a = 0; a < int(rng() % 6); ++a) {
            std::string s;
            for (int k = 0; k < int(rng() % 10); ++k)
                s += any[rng() % any.size()];
            v.push_back(s);
        }
        vectors.push_back(v);
    }
    std::string feed;
    for (const auto &v : vectors) {
        for (const auto &a : v) {
            for (unsigned char c : a)
                feed += "0123456789abcdef"[c >> 4], feed += "0123456789abcdef"[c & 15];
            feed += a.empty() ? "- " : " ";
        }
        feed += "\n";
    }
    const char *script = "import sys,binascii,subprocess\n"
                         "for l in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    v=[binascii.unhexlify(x.strip('-')).decode() for x in l.split()]\n"
                         "    print(subprocess.list2cmdline(v))\n";
    std::string got;
    ASSERT_EQ(run_peer({"python3", "-c", script}, feed, &got), 0);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < got.size()) {
        size_t nl = got.find('\n', pos);
        lines.push_back(got.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i) {
        int32_t n = 0;
        char **argv = str_cmdline_to_argv(lines[i].c_str(), &n);
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(take_block(argv, n - 1), vectors[i]) << lines[i];
        os_free(argv);
    }
}

TEST(str_cmdline, join_splits_back)
{
    char out[256];
    char a[] = "a", bc[] = "b c";
    char *v[] = {a, bc};
    EXPECT_EQ(str_argv_join(2, v, out, sizeof out), 0);
    EXPECT_STREQ(out, "a \"b c\" ");

    std::mt19937 rng(3);
    for (int round = 0; round < 2000; ++round) {
        args want;
        int argc = 1 + int(rng() % 5);
        for (int i = 0; i < argc; ++i) {
            std::string s;
            for (int k = 0; k < int(rng() % 8); ++k) {
                char c = char(1 + rng() % 255);
                if (i == 0 && (c == '"' || c == '\'')) c = 'q';
                if (rng() % 3 == 0) c = "\\\"' \t"[rng() % 5];
                if (i == 0 && (c == '"' || c == '\'')) c = '\\';
                s += c;
            }
            want.push_back(s);
        }
        std::vector<char *> ptrs;
        for (auto &s : want)
            ptrs.push_back(s.data());
        std::vector<char> line(4096);
        ASSERT_EQ(str_argv_join(argc, ptrs.data(), line.data(), line.size()), 0);
        int32_t n = 0;
        char **argv = str_cmdline_to_argv(line.data(), &n);
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(take_block(argv, n - 1), want) << line.data();
        os_free(argv);
    }
    log_capture cap;
    char q[] = "p\"q";
    char *bad[] = {q};
    EXPECT_EQ(str_argv_join(1, bad, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    char *fits[] = {a, bc};
    EXPECT_EQ(str_argv_join(2, fits, out, 6), -1);
    EXPECT_STREQ(out, "");
}

TEST(str_cmdline, first_words)
{
    char buf[8];
    EXPECT_STREQ(str_first_word("cmd arg", buf, sizeof buf), "cmd");
    EXPECT_STREQ(str_first_word("longword arg", buf, 5), "long");
    EXPECT_STREQ(str_first_word("nospace", buf, sizeof buf), "nospace");
    log_capture cap;
    EXPECT_STREQ(str_first_word("nospace!", buf, sizeof buf), "");
    char dst[32];
    EXPECT_STREQ(str_replace_first_word("cmd a b", "run", dst, sizeof dst), "run a b");
    EXPECT_STREQ(str_replace_first_word("cmd", "run", dst, sizeof dst), "run");

    char l1[] = "\"a b\" c";
    char *end = str_cut_first_arg(l1);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end, l1 + 5);
    EXPECT_STREQ(l1, "\"a b\"");
    char l2[] = "ab cd";
    EXPECT_EQ(str_cut_first_arg(l2), l2 + 2);
    EXPECT_STREQ(l2, "ab");
    char l3[] = "\"open";
    EXPECT_EQ(str_cut_first_arg(l3), nullptr);
    char l4[] = "single";
    EXPECT_EQ(str_cut_first_arg(l4), nullptr);
    char l5[] = "\"x\"";
    EXPECT_EQ(str_cut_first_arg(l5), l5 + 3);

    char t[8192] = "a b";
    EXPECT_STREQ(str_dquote_arg_8k(t), "\"a b\"");
    char s[8192] = "a b";
    EXPECT_STREQ(str_squote_arg_8k(s), "'a b'");
    char small[6] = "a b c";
    EXPECT_STREQ(str_dquote_arg_inplace(small, sizeof small), "");
    char ok[16] = "plain";
    EXPECT_STREQ(str_dquote_arg_inplace(ok, sizeof ok), "plain");
}

// UTF-8 to UTF-16LE and back agree byte for byte with iconv.
TEST(str_utf, agrees_with_iconv)
{
    std::mt19937 rng(8);
    auto random_cp = [&]() -> uint32_t {
        switch (rng() % 4) {
        case 0:
            return 1 + rng() % 0x7F;
        case 1:
            return 0x80 + rng() % (0x800 - 0x80);
        case 2: {
            uint32_t cp = 0x800 + rng() % (0x10000 - 0x800);
            return (cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0xFFFE ? 0x4E2D : cp;
        }
        default:
            return 0x10000 + rng() % (0x110000 - 0x10000);
        }
    };
    for (int round = 0; round < 60; ++round) {
        std::string text;
        for (int i = 0; i < int(rng() % 40); ++i) {
            char b[4];
            int n = utf8_encode_cp(b, random_cp());
            text.append(b, size_t(n));
        }
        std::string peer;
        ASSERT_EQ(run_peer({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, text, &peer), 0);
        int64_t size = str_utf8_to_utf16_size(text.c_str());
        ASSERT_EQ(size, int64_t(peer.size() + 2));
        std::vector<uint16_t> units(size_t(size) / 2);
        ASSERT_NE(str_utf8_to_utf16(text.c_str(), units.data(), size_t(size)), nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(units.data()), size_t(size)),
                  peer + std::string(2, '\0'));

        std::string back;
        ASSERT_EQ(run_peer({"iconv", "-f", "UTF-16LE", "-t", "UTF-8"}, peer, &back), 0);
        EXPECT_EQ(back, text);
        ASSERT_EQ(str_utf16_to_utf8_size(units.data()), int64_t(text.size() + 1));
        std::vector<char> out(text.size() + 1);
        EXPECT_EQ(std::string(str_utf16_to_utf8(units.data(), out.data(), out.size())), text);
    }
}

TEST(str_utf, invalid_input)
{
    const struct {
        const char *bytes;
        int eno;
        bool iconv_refuses;
    } rows[] = {
        {"a\xC0\x80", EILSEQ, true},
        {"\xED\xA0\x80", EILSEQ, true},
        {"\xF4\x90\x80\x80", EILSEQ, true},
        {"ab\xE2", EINVAL, true},
        {"\xE2\x28\xA1", EILSEQ, true},
        {"\xEF\xBF\xBE", EILSEQ, false},
        {"\xEF\xBF\xBF", EILSEQ, false},
        {"\x80", EILSEQ, true},
        {"\xF8\x88\x80\x80\x80", EILSEQ, true},
        {"\xE0\x80\xAF", EILSEQ, true},
    };
    for (const auto &r : rows) {
        errno = 0;
        EXPECT_EQ(str_utf8_to_utf16_size(r.bytes), -1) << r.bytes;
        EXPECT_EQ(errno, r.eno) << r.bytes;
        std::string peer;
        EXPECT_EQ(run_peer({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, r.bytes, &peer) != 0,
                  r.iconv_refuses)
            << r.bytes;
        uint16_t out[8] = {0x4141, 0x4141};
        EXPECT_EQ(str_utf8_to_utf16(r.bytes, out, sizeof out), out);
        EXPECT_EQ(out[0], 0);
    }
    EXPECT_EQ(str_utf8_to_utf16_size("a\xC3\xA9"), 6);

    // UTF-16: pairs combine, unpaired units are refused.
    std::vector<uint16_t> pair = {'x', 0xD83D, 0xDE00, 0};
    char out[16];
    EXPECT_STREQ(str_utf16_to_utf8(pair.data(), out, sizeof out), "x\xF0\x9F\x98\x80");
    const struct {
        std::vector<uint16_t> units;
        int eno;
    } bad[] = {{{0xDE00, 0}, EILSEQ}, {{0xD83D, 'a', 0}, EILSEQ}, {{'a', 0xD83D, 0}, EINVAL}};
    for (const auto &row : bad) {
        const auto &b = row.units;
        errno = 0;
        EXPECT_EQ(str_utf16_to_utf8_size(b.data()), -1);
        EXPECT_EQ(errno, row.eno);
        strcpy(out, "junk");
        EXPECT_STREQ(str_utf16_to_utf8(b.data(), out, sizeof out), "");
    }
    // A high surrogate cut off by the end of the input is incomplete.
    std::string cut = utf16_bytes({'a', 0xD83D});
    const char *in = cut.data();
    size_t left = cut.size();
    errno = 0;
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF16LE, STR_ENC_UTF8, &in, &left, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(left, 2u); // the cursor stands at the failing character
    left = 3;
    in = cut.data();
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF16LE, STR_ENC_UTF8, &in, &left, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(str_utf, output_bounds)
{
    const uint16_t abc[] = {'a', 'b', 'c', 0};
    char out3[3], out4[4];
    errno = 0;
    EXPECT_STREQ(str_utf16_to_utf8(abc, out3, sizeof out3), "");
    EXPECT_EQ(errno, E2BIG);
    EXPECT_STREQ(str_utf16_to_utf8(abc, out4, sizeof out4), "abc");

    // Nothing is written past len, whatever len is.
    for (size_t len = 0; len <= 8; ++len) {
        std::unique_ptr<char[]> mem(new char[len ? len : 1]);
        auto *units = reinterpret_cast<uint16_t *>(mem.get());
        uint16_t *r = str_utf8_to_utf16("a\xC3\xA9", units, len);
        EXPECT_EQ(r, units);
        if (len >= 2) {
            EXPECT_EQ(units[0], len >= 6 ? 'a' : 0) << len;
        }
        if (len == 1) {
            EXPECT_EQ(mem[0], 0);
        }
    }
    size_t size = 0;
    EXPECT_TRUE(str_utf16_to_utf8_sized(nullptr, &size, abc));
    EXPECT_EQ(size, 4u);
    size = 3;
    EXPECT_FALSE(str_utf16_to_utf8_sized(out4, &size, abc));
    size = 4;
    EXPECT_TRUE(str_utf16_to_utf8_sized(out4, &size, abc));
    EXPECT_STREQ(out4, "abc");
    EXPECT_FALSE(str_utf16_to_utf8_sized(out4, nullptr, abc));
}

TEST(str_utf, converter_forms)
{
    // 32-bit units and big-endian UTF-16, through every pair of encodings.
    const std::u32string text = U"a\u00E9\u4E2D\U0001F600";
    const char *in = reinterpret_cast<const char *>(text.data());
    size_t left = text.size() * 4;
    char be[32];
    char *o = be;
    size_t room = sizeof be;
    EXPECT_EQ(str_conv_imp(STR_ENC_UCS4, STR_ENC_UTF16BE, &in, &left, &o, &room), 10);
    EXPECT_EQ(std::string(be, 10), std::string("\0a\0\xE9\x4E\x2D\xD8\x3D\xDE\x00", 10));
    in = be;
    left = 10;
    char32_t back[8];
    o = reinterpret_cast<char *>(back);
    room = sizeof back;
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF16BE, STR_ENC_UCS4, &in, &left, &o, &room), 16);
    EXPECT_EQ(std::u32string(back, 4), text);

    // Not enough room stops before the character, the cursors on it.
    in = "ab\xC3\xA9";
    left = 4;
    char small[3];
    o = small;
    room = sizeof small;
    errno = 0;
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF16LE, &in, &left, &o, &room), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(room, 1u);

    const struct {
        int32_t from, to;
        const char *in;
        int eno;
    } fails[] = {
        {2, STR_ENC_UTF8, "ab", EBADF},
        {STR_ENC_UTF8, 3, "ab", EBADF},
        {STR_ENC_ASCII, STR_ENC_UTF8, "\x80", EILSEQ},
        {STR_ENC_UTF8, STR_ENC_ASCII, "\xC3\xA9", EILSEQ},
    };
    for (const auto &f : fails) {
        in = f.in;
        left = strlen(f.in);
        errno = 0;
        EXPECT_EQ(str_conv_imp(f.from, f.to, &in, &left, nullptr, nullptr), -1);
        EXPECT_EQ(errno, f.eno);
    }
    in = nullptr;
    left = 3;
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF8, &in, &left, nullptr, nullptr), 0);
    in = "x";
    left = 0;
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF8, &in, &left, nullptr, nullptr), 0);

    char cp[4];
    EXPECT_EQ(utf8_encode_cp(cp, 0x110000), 1);
    EXPECT_EQ(cp[0], '?');
    EXPECT_EQ(utf8_encode_cp(nullptr, 0x10FFFF), 4);
    char unit[2];
    utf16_put_unit(unit, 0x1234, 0);
    EXPECT_EQ(std::string(unit, 2), "\x12\x34");
    utf16_put_unit(unit, 0x1234, 1);
    EXPECT_EQ(std::string(unit, 2), "\x34\x12");
    EXPECT_STREQ(str_skip_utf8_bom("\xEF\xBB\xBFx"), "x");
    EXPECT_STREQ(str_skip_utf8_bom("\xEF\xBB"), "\xEF\xBB");

    uint16_t buf[16] = {'a', 'b', 0};
    const uint16_t cd[] = {'c', 'd', 0};
    str_utf16_cat(buf, cd);
    EXPECT_EQ(str_utf16_len(buf), 4u);
    uint16_t copy[16];
    EXPECT_EQ(str_utf16_copy(copy, buf), copy);
    EXPECT_EQ(copy[3], 'd');
    EXPECT_EQ(copy[4], 0);
}

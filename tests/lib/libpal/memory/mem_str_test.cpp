#include "libpal/memory/mem_str.h"

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "mem_peer.h"

TEST(mem_str, byte_order_accessors)
{
    const uint8_t b[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(mem_get_u16(1, b, 1), 258);
    EXPECT_EQ(mem_get_u16(0, b, 1), 513);
    EXPECT_EQ(mem_get_u32(0, b, 1), 0x04030201u);
    EXPECT_EQ(mem_get_u32(1, b, 1), 0x01020304u);
    EXPECT_EQ(mem_get_u64(0, b, 1), 0x0807060504030201ull);
    EXPECT_EQ(mem_get_u64(2, b, 1), 0x0102030405060708ull); // any non-zero swaps

    uint8_t o[10] = {};
    mem_put_u16(1, o, 1, 0x0102);
    EXPECT_EQ(o[1], 0x01);
    EXPECT_EQ(o[2], 0x02);
    mem_put_u32(0, o, 3, 0x0A0B0C0D);
    EXPECT_EQ(o[3], 0x0D);
    EXPECT_EQ(o[6], 0x0A);
    // Stores swap only for 1.
    mem_put_u64(2, o, 1, 0x1122334455667788ull);
    EXPECT_EQ(o[1], 0x88);
    mem_put_u64(1, o, 1, 0x1122334455667788ull);
    EXPECT_EQ(o[1], 0x11);
    EXPECT_EQ(mem_get_u64(1, o, 1), 0x1122334455667788ull);
}

TEST(mem_str, fixed_order_accessors_read_and_write_the_stated_order)
{
    const uint8_t b[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(mem_get_le16(b, 1), 0x0201);
    EXPECT_EQ(mem_get_be16(b, 1), 0x0102);
    EXPECT_EQ(mem_get_le32(b, 1), 0x04030201u);
    EXPECT_EQ(mem_get_be32(b, 1), 0x01020304u);
    EXPECT_EQ(mem_get_le64(b, 1), 0x0807060504030201ull);
    EXPECT_EQ(mem_get_be64(b, 1), 0x0102030405060708ull);
    EXPECT_EQ(mem_get_le32(b + 1), 0x04030201u);
    EXPECT_EQ(mem_get_ord32(0, b, 1), 0x04030201u);
    EXPECT_EQ(mem_get_ord32(1, b, 1), 0x01020304u);
    EXPECT_EQ(mem_get_ord16(1, b, 1), 0x0102);
    EXPECT_EQ(mem_get_ord64(0, b, 1), 0x0807060504030201ull);

    uint8_t o[12] = {};
    mem_put_le16(o, 1, 0x0102);
    mem_put_be16(o, 3, 0x0102);
    EXPECT_EQ(0, memcmp(o, "\0\x02\x01\x01\x02", 5));
    mem_put_le32(o, 0, 0x0A0B0C0D);
    mem_put_be32(o, 4, 0x0A0B0C0D);
    EXPECT_EQ(0, memcmp(o, "\x0D\x0C\x0B\x0A\x0A\x0B\x0C\x0D", 8));
    mem_put_le64(o, 1, 0x1122334455667788ull);
    EXPECT_EQ(o[1], 0x88);
    EXPECT_EQ(o[8], 0x11);
    mem_put_be64(o, 1, 0x1122334455667788ull);
    EXPECT_EQ(o[1], 0x11);
    EXPECT_EQ(mem_get_be64(o, 1), 0x1122334455667788ull);
    mem_put_ord32(1, o, 2, 0x01020304);
    EXPECT_EQ(mem_get_be32(o, 2), 0x01020304u);
    mem_put_ord64(0, o, 2, 7);
    EXPECT_EQ(mem_get_le64(o, 2), 7u);
    mem_put_ord16(0, o, 0, 0xA1B2);
    EXPECT_EQ(o[0], 0xB2);
}

TEST(mem_str, pack_strings_and_pieces)
{
    uint8_t dst[8];
    memset(dst, 0x7F, sizeof dst);
    EXPECT_EQ(mem_pack_strs_trunc(dst, 5, "abc", "de", nullptr), 5);
    EXPECT_EQ(memcmp(dst, "abc\0\0", 5), 0);
    EXPECT_EQ(dst[5], 0x7F);

    memset(dst, 0x7F, sizeof dst);
    {
        log_capture cap;
        EXPECT_EQ(mem_pack_strs(dst, 5, "abc", "de", nullptr), -1);
        EXPECT_TRUE(cap.contains("expr[slen <= blen]: chk_assert failed"));
    }
    EXPECT_EQ(memcmp(dst, "abc\0", 4), 0);
    EXPECT_EQ(dst[4], 0x7F);
    EXPECT_EQ(mem_pack_strs(dst, 8, "abc", "", "de", nullptr), 8);
    EXPECT_EQ(memcmp(dst, "abc\0\0de\0", 8), 0);
    EXPECT_EQ(mem_pack_strs_trunc(dst, 4, "abc", "de", nullptr), 4); // exact fit stops
    EXPECT_EQ(mem_pack_strs_trunc(dst, 2, "abc", nullptr), 2);
    EXPECT_EQ(memcmp(dst, "a\0", 2), 0);

    const mem_piece pieces[] = {{reinterpret_cast<const uint8_t *>("xyz"), 3},
                                {reinterpret_cast<const uint8_t *>("12345"), 5}};
    memset(dst, 0x7F, sizeof dst);
    EXPECT_EQ(mem_pack_bufs(dst, 8, pieces, 2), 8);
    EXPECT_EQ(memcmp(dst, "xyz12345", 8), 0);
    {
        log_capture cap;
        EXPECT_EQ(mem_pack_bufs(dst, 7, pieces, 2), -1);
    }
    memset(dst, 0x7F, sizeof dst);
    EXPECT_EQ(mem_pack_bufs_trunc(dst, 6, pieces, 2), 6);
    EXPECT_EQ(memcmp(dst, "xyz12\0", 6), 0);
    EXPECT_EQ(dst[6], 0x7F);

    uint32_t total = 0;
    auto *block = static_cast<char *>(mem_pack_strs_dup(&total, "k", "", "value", nullptr));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(total, 9u);
    EXPECT_EQ(memcmp(block, "k\0\0value\0", 9), 0);
    os_free(block);
}

// Every line against hexdump -v -C, with its offsets in upper case and
// without its closing offset line.
TEST(mem_str, hexdump_matches_hexdump_c)
{
    std::mt19937 rng(5);
    mem_peer::temp_dir dir;
    std::string want_all, got_all;
    std::string cmd;
    for (int len = 1; len <= 100; ++len) {
        std::string data(size_t(len), '\0');
        for (auto &c : data)
            c = char(rng() % 4 ? rng() : rng() % 96 + 32);
        const std::string f = dir.file("in" + std::to_string(len));
        mem_peer::write_file(f, data);
        cmd += "hexdump -v -C '" + f + "'; echo ==; ";
        char *dump = mem_hexdump(data.data(), uint32_t(len));
        ASSERT_NE(dump, nullptr);
        got_all += std::string(dump) + "==\n";
        os_free(dump);
    }
    std::string out = mem_peer::run(cmd);
    // Drop each dump's last line (the total offset), upper-case the offsets.
    for (const auto &l : mem_peer::lines(out)) {
        if (l == "==") {
            const size_t cut = want_all.rfind('\n', want_all.size() - 2);
            want_all.erase(cut == std::string::npos ? 0 : cut + 1);
            want_all += "==\n";
            continue;
        }
        std::string line = l;
        for (size_t i = 0; i < 8 && i < line.size(); ++i)
            line[i] = char(toupper(static_cast<unsigned char>(line[i])));
        want_all += line + "\n";
    }
    EXPECT_EQ(got_all, want_all);

    EXPECT_EQ(mem_hexdump("x", 0), nullptr);
    char line[256];
    const uint8_t seventeen[17] = {0x41};
    EXPECT_EQ(mem_hexdump_line(seventeen, 17, 16, line, sizeof line), 17u);
    EXPECT_EQ(std::string(line).find('|'), 60u);
    EXPECT_EQ(mem_hexdump_line(seventeen, 17, 17, line, sizeof line), 0u);
}

TEST(mem_str, c_array_text)
{
    for (uint32_t len : {1u, 15u, 16u, 17u, 32u}) {
        std::vector<uint8_t> data(len);
        for (uint32_t i = 0; i < len; ++i)
            data[i] = uint8_t(i * 11 + 3);
        char *text = mem_dump_c_array(data.data(), len, "blob");
        ASSERT_NE(text, nullptr);
        const std::string s(text);
        os_free(text);
        char last[16];
        snprintf(last, sizeof last, "0x%02x\n};\n", data.back());
        EXPECT_EQ(s.rfind("uint8_t blob[" + std::to_string(len) + "] = {\n    0x", 0), 0u);
        ASSERT_GE(s.size(), strlen(last));
        EXPECT_EQ(s.substr(s.size() - strlen(last)), last) << len;
        // 16 values a line, each line indented by four blanks.
        size_t values = 0, pos = 0;
        while ((pos = s.find("0x", pos)) != std::string::npos) {
            ++values;
            pos += 2;
        }
        EXPECT_EQ(values, len);
        // Full lines end in a comma and a blank, the last value in neither.
        const auto ls = mem_peer::lines(s);
        ASSERT_EQ(ls.size(), 2 + (len + 15) / 16);
        for (size_t k = 1; k + 1 < ls.size(); ++k) {
            EXPECT_EQ(ls[k].rfind("    0x", 0), 0u);
            EXPECT_EQ(ls[k].size(), k + 2 < ls.size() ? 4 + 16 * 6u : 4 + 6 * ((len - 1) % 16 + 1) - 2);
        }
        EXPECT_EQ(ls.back(), "};");
    }
    EXPECT_EQ(mem_dump_c_array("x", 0, "n"), nullptr);
    char *t = mem_dump_c_array("\x01\x02", 2, "ab");
    EXPECT_STREQ(t, "uint8_t ab[2] = {\n    0x01, 0x02\n};\n");
    os_free(t);
}

TEST(mem_str, calloc_parts)
{
    void *a = reinterpret_cast<void *>(1), *b = reinterpret_cast<void *>(1);
    auto *base = static_cast<uint8_t *>(mem_calloc_parts(10, &a, 20u, &b, 5u, nullptr));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(a, base + 10);
    EXPECT_EQ(b, base + 30);
    EXPECT_TRUE(mem_is_filled(base, 0, 35));
    os_free(base);

    // Parts that sum past 4 GiB are one block of their true size, never a
    // short block with parts beyond its end: here it cannot be had at all.
    const pl_mem_hooks_t saved = pl_mem_hooks;
    static size_t asked;
    pl_mem_hooks.malloc = [](size_t n) -> void * {
        asked = n;
        return nullptr;
    };
    a = b = reinterpret_cast<void *>(1);
    EXPECT_EQ(mem_calloc_parts(UINT32_MAX, &a, 2u, &b, 3u, nullptr), nullptr);
    pl_mem_hooks = saved;
    EXPECT_EQ(asked, size_t(UINT32_MAX) + 5);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

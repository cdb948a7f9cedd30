#include "libpal/vfile/yxfcrypt.h"

#include <map>

#include "yxfile_peer.h"

using namespace yxfile_test;

namespace
{

// The test transform: XOR with a byte of the key and the absolute offset.
struct xor_ctx {
    uint8_t k;
};
std::vector<std::pair<std::string, std::string>> g_opens;
int g_closes = 0;

uint8_t mask(uint8_t k, int64_t pos)
{
    return uint8_t(k ^ (pos * 131 + (pos >> 8)));
}

void *x_open(const char *alg, const char *key)
{
    g_opens.emplace_back(alg, key);
    if (!strcmp(key, "refuse")) return nullptr;
    return new xor_ctx{uint8_t(key[0])};
}
void x_close(void *ctx)
{
    g_closes++;
    delete static_cast<xor_ctx *>(ctx);
}
void x_proc(void *ctx, int32_t, uint8_t *bytes, uint32_t len, int64_t pos)
{
    uint8_t k = static_cast<xor_ctx *>(ctx)->k;
    for (uint32_t i = 0; i < len; i++)
        bytes[i] ^= mask(k, pos + i);
}

class yxfcrypt_test : public layers
{
  protected:
    void SetUp() override
    {
        layers::SetUp();
        g_opens.clear();
        g_closes = 0;
    }
    void TearDown() override { yxfile_reset_crypt_func(); }
    temp_dir dir;
};

TEST_F(yxfcrypt_test, without_a_hook_streams_stay_plain)
{
    yxfile_reset_crypt_func();
    yxfile *f = yxfopen_str("plain");
    EXPECT_EQ(yxfcrypt_open(f, "", "k"), -1);
    EXPECT_EQ(f->crypt_ctx, nullptr);
    EXPECT_EQ(yxfcrypt_close(f), -1);
    EXPECT_EQ(yxfcrypt_proc(f, 0, nullptr, 0, 0), -1);
    yxfclose(f);
    std::string p = dir.file("p.txt");
    f = yxfopen((p + "?key=k").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->crypt_ctx, nullptr);
    yxfputs("abc", f);
    yxfclose(f);
    EXPECT_EQ(read_file(p), "abc");
}

TEST_F(yxfcrypt_test, query_keys_choose_the_context)
{
    yxfile_set_crypt_func(x_open, x_close, x_proc);
    std::string p = dir.file("c.txt");
    yxfile *f = yxfopen((p + "?alg=x").c_str(), "w"); // empty key: plain
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->crypt_ctx, nullptr);
    yxfclose(f);
    EXPECT_TRUE(g_opens.empty());
    f = yxfopen((p + "?key=k").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(g_opens.size(), 1u);
    EXPECT_EQ(g_opens[0], std::make_pair(std::string(""), std::string("k")));
    EXPECT_NE(f->crypt_ctx, nullptr);
    yxfclose(f);
    EXPECT_EQ(g_closes, 1);
    // a refused context fails the open
    EXPECT_EQ(yxfopen((p + "?alg=a&key=refuse").c_str(), "w"), nullptr);
    EXPECT_EQ(g_opens.back(), std::make_pair(std::string("a"), std::string("refuse")));
}

TEST(yxfcrypt_death, every_callback_is_required)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(yxfile_set_crypt_func(nullptr, x_close, x_proc), "_o!=NULL");
    EXPECT_DEATH(yxfile_set_crypt_func(x_open, nullptr, x_proc), "_c!=NULL");
    EXPECT_DEATH(yxfile_set_crypt_func(x_open, x_close, nullptr), "_d!=NULL");
}

// Scattered writes, appends and short driver writes: read back through the
// hook they equal the plain data, the caller's bytes stay untouched, and the
// file on disk is what python3 computes by the same rule.
TEST_F(yxfcrypt_test, transform_is_keyed_by_absolute_offset)
{
    yxfile_set_crypt_func(x_open, x_close, x_proc);
    std::string p = dir.file("enc.bin");
    std::string url = p + "?alg=xor&key=K";
    std::string plain(0x48000, '\0');
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = char('a' + i % 23);
    const std::string original = plain;

    yxfile *f = yxfopen(url.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxwrite(plain.data(), 1, 1000, f), 1000u);
    EXPECT_EQ(yxseek(f, 0x30000, SEEK_SET), 0);
    // larger than the buffer: the caller's memory goes to the driver
    EXPECT_EQ(yxwrite(plain.data() + 0x30000, 1, 0x18000, f), 0x18000u);
    EXPECT_EQ(yxseek(f, 1000, SEEK_SET), 0);
    EXPECT_EQ(yxwrite(plain.data() + 1000, 1, 0x30000 - 1000, f), size_t(0x30000 - 1000));
    yxfclose(f);
    EXPECT_EQ(plain, original);

    f = yxfopen(url.c_str(), "ab"); // appends are keyed by the end of file
    std::string tail = "appended tail";
    EXPECT_EQ(yxfputs(tail.c_str(), f), 0);
    yxfclose(f);
    plain += tail;

    std::string py = dir.file("xor.py");
    write_file(py, "import sys\n"
                   "d = open(sys.argv[1], 'rb').read()\n"
                   "k = ord('K')\n"
                   "out = bytes(b ^ ((k ^ (i * 131 + (i >> 8))) & 0xff) for i, b in enumerate(d))\n"
                   "sys.stdout.buffer.write(out)\n");
    std::string plain_path = dir.file("plain.bin");
    write_file(plain_path, plain);
    std::string expect = run("python3 " + q(py) + " " + q(plain_path));
    EXPECT_TRUE(read_file(p) == expect);

    f = yxfopen(url.c_str(), "rb");
    std::string back(plain.size() + 10, '\0');
    size_t n = yxfread(back.data(), 1, back.size(), f);
    back.resize(n);
    EXPECT_TRUE(back == plain);
    EXPECT_EQ(yxseek(f, 0x30001, SEEK_SET), 0);
    EXPECT_EQ(yxfgetc(f), uint8_t(plain[0x30001]));
    yxfclose(f);
}

TEST_F(yxfcrypt_test, short_writes_are_not_transformed_twice)
{
    yxfile_set_crypt_func(x_open, x_close, x_proc);
    rec_file r;
    r.max_write = 7;
    yxfile_drv drv = rec_drv(&r);
    yxfile *f = yxfopen_drv("rec?key=Z", "wb", &drv);
    ASSERT_NE(f, nullptr);
    const std::string text = "short writes resume from the plain bytes";
    EXPECT_EQ(yxfputs(text.c_str(), f), 0);
    yxfclose(f);
    ASSERT_EQ(r.data.size(), text.size());
    for (size_t i = 0; i < text.size(); i++)
        ASSERT_EQ(uint8_t(r.data[i]), uint8_t(text[i] ^ mask('Z', int64_t(i)))) << i;
}

} // namespace

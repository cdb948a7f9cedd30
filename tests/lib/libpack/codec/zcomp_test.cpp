// The codec registry against python3-lz4 (the LZ4 block format without a
// size prefix) and the handle's sizes and work buffer.
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "common/alloc_fail.h"
#include "lib/libpack/wire_util.h"
#include "libpack/codec/zcomp.h"
#include "libpal/memory/mem.h"

using namespace wire_test;

namespace
{

struct handle {
    zcomp h{};
    explicit handle(const char *name, int32_t id = 0)
    {
        snprintf(h.name, sizeof h.name, "%s", name);
        h.id = id;
    }
    ~handle() { zcomp_close(&h); }
};

bytes make_data(const std::string &kind, size_t n, uint32_t seed)
{
    bytes b(n);
    std::mt19937 rng(seed);
    if (kind == "random") {
        for (auto &c : b)
            c = static_cast<uint8_t>(rng());
    } else if (kind == "text") {
        static const char *words[] = {"read ",    "write ", "the ",   "file ",
                                      "server\n", "lz4 ",   "block ", "42 "};
        size_t i = 0;
        while (i < n) {
            const char *w = words[rng() % 8];
            for (; *w && i < n; ++w)
                b[i++] = static_cast<uint8_t>(*w);
        }
    }
    return b;
}

TEST(zcomp, lz4_against_python)
{
    temp_dir dir;
    handle lz("lz4");
    ASSERT_EQ(zcomp_open_ex(&lz.h), 0);
    const size_t sizes[] = {1, 255, 4096, 65536, 1 << 20};
    const char *kinds[] = {"random", "zero", "text"};
    std::vector<std::tuple<std::string, bytes>> sets;
    std::string script = "import lz4.block as b\n"
                         "def rd(p): return open(p, 'rb').read()\n"
                         "def wr(p, d): open(p, 'wb').write(d)\n";
    for (size_t n : sizes)
        for (const char *k : kinds) {
            std::string tag = std::string(k) + std::to_string(n);
            bytes in = make_data(k, n, static_cast<uint32_t>(n));
            bytes out(static_cast<size_t>(zcomp_bound(static_cast<int64_t>(n))));
            int32_t r = zcomp_compress(&lz.h, in.data(), in.size(), out.data(), out.size());
            ASSERT_GT(r, 0) << tag;
            write_file(dir.file(tag + ".in"), in.data(), in.size());
            write_file(dir.file(tag + ".z"), out.data(), static_cast<size_t>(r));
            std::string p = dir.file(tag);
            script += "print('" + tag + "', b.decompress(rd('" + p +
                      ".z'), uncompressed_size=" + std::to_string(n) + ") == rd('" + p +
                      ".in'))\n" + "wr('" + p + ".pd', b.compress(rd('" + p +
                      ".in'), store_size=False))\n" + "wr('" + p + ".pf', b.compress(rd('" + p +
                      ".in'), mode='fast', acceleration=17, store_size=False))\n";
            sets.emplace_back(tag, in);
        }
    std::string out = run_py(script, dir);
    for (const auto &[tag, in] : sets) {
        EXPECT_NE(out.find(tag + " True\n"), std::string::npos) << tag << ": " << out;
        for (const char *ext : {".pd", ".pf"}) {
            bytes z = read_bytes(dir.file(tag + ext));
            ASSERT_FALSE(z.empty()) << tag << ext;
            void *got = nullptr;
            ASSERT_EQ(
                zcomp_unpack2_ex(&lz.h, z.data(), z.size(), &got, static_cast<int64_t>(in.size())),
                0)
                << tag << ext;
            EXPECT_EQ(memcmp(got, in.data(), in.size()), 0) << tag << ext;
        }
    }
}

TEST(zcomp, selection)
{
    handle upper("LZ4");
    EXPECT_EQ(zcomp_open_ex(&upper.h), -1);
    EXPECT_EQ(upper.h.inst, nullptr);
    handle lz("lz4");
    ASSERT_EQ(zcomp_open_ex(&lz.h), 0);
    EXPECT_EQ(lz.h.id, 1);
    handle none("", 0);
    ASSERT_EQ(zcomp_open_ex(&none.h), 0);
    EXPECT_STREQ(none.h.inst->codec->name, "none");
    handle by_id("", 1);
    ASSERT_EQ(zcomp_open_ex(&by_id.h), 0);
    EXPECT_EQ(zcomp_inst_id(by_id.h.inst), 1);
    handle bad_id("", 7);
    EXPECT_EQ(zcomp_open_ex(&bad_id.h), -1);
    // No codec selected: every call fails.
    uint8_t x[16];
    void *out;
    EXPECT_EQ(zcomp_compress(&bad_id.h, x, 1, x + 8, 8), -1);
    EXPECT_EQ(zcomp_decompress(&bad_id.h, x, 1, x + 8, 8), -1);
    EXPECT_EQ(zcomp_unpack2_ex(&bad_id.h, x, 1, &out, 1), -1);
    // A reopen drops the old codec.
    snprintf(lz.h.name, sizeof lz.h.name, "none");
    ASSERT_EQ(zcomp_open_ex(&lz.h), 0);
    EXPECT_EQ(lz.h.id, 0);
    EXPECT_EQ(zcomp_find_by_name("zstd"), nullptr);
    EXPECT_EQ(zcomp_find_by_id(-1), nullptr);
    EXPECT_EQ(zcomp_init(), 0);
}

TEST(zcomp, sizes_and_failures)
{
    struct {
        int64_t n, bound;
    } bounds[] = {{0, 16},         {255, 272}, {0x7E000000, 0x7E000000 + 0x7E000000 / 255 + 16},
                  {0x7E000001, 0}, {-1, 0},    {INT64_MIN, 0}};
    for (const auto &b : bounds)
        EXPECT_EQ(zcomp_bound(b.n), b.bound) << b.n;

    handle lz("lz4"), none("none");
    ASSERT_EQ(zcomp_open_ex(&lz.h), 0);
    ASSERT_EQ(zcomp_open_ex(&none.h), 0);
    bytes in = make_data("text", 100, 1);
    bytes z(256);
    int32_t zl = zcomp_compress(&lz.h, in.data(), 99, z.data(), z.size());
    ASSERT_GT(zl, 0);
    void *out;
    EXPECT_EQ(zcomp_unpack2_ex(&lz.h, z.data(), static_cast<size_t>(zl), &out, 100), -1);
    EXPECT_EQ(zcomp_unpack2_ex(&lz.h, z.data(), static_cast<size_t>(zl), &out, 98), -1);
    ASSERT_EQ(zcomp_unpack2_ex(&lz.h, z.data(), static_cast<size_t>(zl), &out, 99), 0);
    EXPECT_EQ(memcmp(out, in.data(), 99), 0);

    // "none" copies, both ways.
    bytes copy(100);
    EXPECT_EQ(zcomp_compress(&none.h, in.data(), 100, copy.data(), copy.size()), 100);
    EXPECT_EQ(copy, in);
    ASSERT_EQ(zcomp_unpack2_ex(&none.h, in.data(), 100, &out, 100), 0);
    EXPECT_EQ(memcmp(out, in.data(), 100), 0);

    // Too little room is a failure for both, never an empty success.
    bytes rnd = make_data("random", 4096, 2);
    bytes small(4000);
    EXPECT_EQ(zcomp_compress(&lz.h, rnd.data(), rnd.size(), small.data(), small.size()), -1);
    EXPECT_EQ(zcomp_compress(&none.h, rnd.data(), rnd.size(), small.data(), small.size()), -1);
    EXPECT_EQ(zcomp_decompress(&none.h, rnd.data(), rnd.size(), small.data(), small.size()), -1);
    int32_t rl = zcomp_compress(&lz.h, rnd.data(), rnd.size(), z.data(), 0);
    EXPECT_EQ(rl, -1);

    // An expected length of 0 succeeds only on empty output.
    uint8_t empty_block[] = {0};
    EXPECT_EQ(zcomp_unpack2_ex(&lz.h, empty_block, 1, &out, 0), 0);
    EXPECT_EQ(zcomp_unpack2_ex(&lz.h, z.data(), static_cast<size_t>(zl), &out, 0), -1);
    EXPECT_EQ(zcomp_unpack2_ex(&none.h, in.data(), 0, &out, 0), 0);
    EXPECT_EQ(zcomp_unpack2_ex(&none.h, in.data(), 1, &out, 0), -1);
    // Negative or oversized expectations are refused before any allocation.
    EXPECT_EQ(zcomp_unpack2_ex(&lz.h, z.data(), 1, &out, -1), -1);
    EXPECT_EQ(zcomp_unpack2_ex(&lz.h, z.data(), 1, &out, 0x7E000001), -1);
    // Garbage never unpacks past the expected length.
    bytes junk = make_data("random", 300, 3);
    for (size_t n = 1; n < junk.size(); n += 7)
        zcomp_unpack2_ex(&lz.h, junk.data(), n, &out, 64);
}

TEST(zcomp, work_buffer)
{
    handle lz("lz4");
    ASSERT_EQ(zcomp_open_ex(&lz.h), 0);
    auto page = static_cast<uintptr_t>(mem_pagesize);
    // n = 0 before any buffer exists: a real buffer of one page.
    auto *p0 = static_cast<uint8_t *>(zcomp_alloc_align_pagesize(&lz.h, 0));
    ASSERT_TRUE(p0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p0) % page, 0u);
    EXPECT_GE(lz.h.work_size, page);
    p0[page - 1] = 1;
    void *p1 = zcomp_alloc_align_pagesize(&lz.h, 100000);
    ASSERT_TRUE(p1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) % page, 0u);
    EXPECT_GE(lz.h.work_size, 100000u);
    static_cast<uint8_t *>(p1)[99999] = 1;
    {
        alloc_fail f;
        EXPECT_EQ(zcomp_alloc_align_pagesize(&lz.h, 5000), p1);
        EXPECT_EQ(zcomp_alloc_align_pagesize(&lz.h, 0), p1);
        EXPECT_EQ(f.calls(), 0u);
    }
    EXPECT_EQ(static_cast<uint8_t *>(p1)[0], 0);
    EXPECT_EQ(zcomp_alloc_align_pagesize(&lz.h, -1), nullptr);
    EXPECT_EQ(zcomp_alloc_align_pagesize(&lz.h, 0x7E000001), nullptr);
    {
        alloc_fail f(1);
        EXPECT_EQ(zcomp_alloc_align_pagesize(&lz.h, 1 << 24), nullptr);
    }
    // The old buffer stays when a larger one cannot be made.
    EXPECT_EQ(zcomp_alloc_align_pagesize(&lz.h, 10), p1);
    int32_t saved = mem_pagesize;
    mem_pagesize = 1;
    EXPECT_EQ(zcomp_alloc_align_pagesize(&lz.h, 10), nullptr);
    mem_pagesize = saved;
    zcomp_close(&lz.h);
    EXPECT_EQ(lz.h.work, nullptr);
    EXPECT_EQ(lz.h.work_size, 0u);
}

} // namespace

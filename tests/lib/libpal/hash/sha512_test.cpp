// The vector SHA-512 transforms against the portable one, and the public
// functions on both paths against python3's hashlib.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "hash_peer.h"
#include "libpal/hash/digest_cpu.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sha512_impl.h"

using namespace hash_test;

namespace {

using transform = void (*)(uint64_t *, const uint8_t *, size_t);

struct named_transform {
    const char *name;
    transform fn;
};

// The vector transforms this processor can run.
std::vector<named_transform> fast_transforms()
{
    std::vector<named_transform> v;
    if (sha512_cpu_has_avx2())
        v.push_back({"avx2", sha512_blocks_avx2});
    if (sha512_cpu_has_avx512vl())
        v.push_back({"avx512vl", sha512_blocks_avx512vl});
    return v;
}

struct sha512_portable {
    explicit sha512_portable(bool on) { pl_digest_force_portable(on); }
    ~sha512_portable() { pl_digest_force_portable(0); }
};

std::vector<uint8_t> sha512_of(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> d(64);
    pl_sha512(p, uint32_t(n), d.data());
    return d;
}

} // namespace

// Every block count from 0 to 13 and a long run, from random states and at
// every alignment.
TEST(sha512, vector_transforms_match_portable)
{
    const auto fast = fast_transforms();
    if (fast.empty()) GTEST_SKIP() << "the processor has no AVX2";
    const std::vector<uint8_t> data = random_bytes(600 * 128 + 8, 7);
    std::mt19937_64 rng(11);
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 13; n++)
        counts.push_back(n);
    counts.push_back(600);
    for (const auto &t : fast) {
        for (size_t n : counts) {
            for (size_t off = 0; off < 8; off++) {
                SCOPED_TRACE(std::string(t.name) + " blocks " + std::to_string(n) + " offset " +
                             std::to_string(off));
                uint64_t want[8], got[8];
                for (auto &w : want)
                    w = rng();
                memcpy(got, want, sizeof got);
                sha512_blocks_portable(want, data.data() + off, n);
                t.fn(got, data.data() + off, n);
                ASSERT_EQ(0, memcmp(want, got, sizeof got));
            }
        }
    }
}

// The public functions give the same digest on the fast and the portable
// path for every length 0..1000, one-shot and in uneven pieces.
TEST(sha512, fast_and_portable_paths_agree_on_all_short_lengths)
{
    const std::vector<uint8_t> data = random_bytes(1000, 3);
    for (size_t n = 0; n <= 1000; n++) {
        SCOPED_TRACE("length " + std::to_string(n));
        std::vector<uint8_t> portable;
        {
            sha512_portable g(true);
            portable = sha512_of(data.data(), n);
        }
        ASSERT_EQ(sha512_of(data.data(), n), portable);
        pl_sha512_ctx ctx;
        pl_sha512_init(&ctx);
        size_t pos = 0;
        for (size_t len : uneven_pieces(n, uint32_t(n), 300))
            pl_sha512_update(&ctx, data.data() + pos, uint32_t(len)), pos += len;
        std::vector<uint8_t> d(64);
        pl_sha512_final(&ctx, d.data());
        ASSERT_EQ(d, portable);
    }
}

// A few MiB with odd tails, on both paths, against python3's hashlib.
TEST(sha512, large_inputs_match_python)
{
    temp_dir dir;
    for (size_t n : {size_t(4 << 20) + 1, size_t(5 << 20) + 128 * 3 + 77}) {
        const std::vector<uint8_t> data = random_bytes(n, uint32_t(n));
        const std::string path = dir.file("in" + std::to_string(n));
        write_file(path, data);
        const std::string want = first_word(run(std::string(PYTHON) +
                                                " -c 'import hashlib,sys; print(hashlib.sha512("
                                                "open(sys.argv[1],\"rb\").read()).hexdigest())' " +
                                                path));
        ASSERT_EQ(want.size(), 128u);
        for (bool portable : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (portable ? " portable" : " fast"));
            sha512_portable g(portable);
            EXPECT_EQ(hex(sha512_of(data.data(), n)), want);
        }
    }
}

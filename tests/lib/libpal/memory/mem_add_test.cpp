#include "libpal/memory/mem_add.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "mem_peer.h"

namespace {

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

} // namespace

TEST(mem_add, documented_sums_listing_and_state)
{
    mem_add_ctx *ctx = mem_add_malloc(2, 4, nullptr);
    ASSERT_NE(ctx, nullptr);
    const uint8_t d1[] = {1, 2}, d2[] = {3, 4};
    mem_add_buf(ctx, d1, 0);
    mem_add_buf(ctx, d2, 1);
    char out[64];
    ASSERT_EQ(mem_add_get_sum_str(ctx, out, sizeof out), 0);
    EXPECT_STREQ(out, "4,6");
    ASSERT_EQ(mem_add_get_record(ctx, out, sizeof out), 0);
    EXPECT_STREQ(out, "0102|0304");
    EXPECT_EQ(mem_add_total(ctx), 2u);
    // Exactly the listing's size fits, one byte less does not.
    EXPECT_EQ(mem_add_get_record(ctx, out, 10), 0);
    EXPECT_EQ(mem_add_get_record(ctx, out, 9), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(mem_add_get_sum_str(ctx, out, 3), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(mem_add_get_sum_str(ctx, out, 4), 0);

    uint8_t sum[2];
    EXPECT_EQ(mem_add_get_sum(ctx, sum, 1), -1);

    // Damaged states leave the sums as they were.
    {
        log_capture cap;
        for (const char *bad : {"4", "4,6,8", "4,zz", "4,", "", "4,123456789", "4,-1"}) {
            EXPECT_EQ(mem_add_set_sum(ctx, bad), -1) << bad;
            ASSERT_EQ(mem_add_get_sum_str(ctx, out, sizeof out), 0);
            EXPECT_STREQ(out, "4,6") << bad;
        }
    }
    ASSERT_EQ(mem_add_set_sum(ctx, "1fe,3C"), 0);
    ASSERT_EQ(mem_add_get_sum_str(ctx, out, sizeof out), 0);
    EXPECT_STREQ(out, "1fe,3c");

    mem_add_rewind(ctx);
    ASSERT_EQ(mem_add_get_record(ctx, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    mem_add_reset(ctx);
    ASSERT_EQ(mem_add_get_sum_str(ctx, out, sizeof out), 0);
    EXPECT_STREQ(out, "0,0");
    EXPECT_EQ(mem_add_total(ctx), 2u);
    mem_add_free(ctx);
    EXPECT_EQ(mem_add_free(nullptr), 0);

    // An accumulator without record slots lists nothing.
    ctx = mem_add_malloc(2, 0, "5,7");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(mem_add_get_record(ctx, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(mem_add_get_sum_str(ctx, out, sizeof out), 0);
    EXPECT_STREQ(out, "5,7");
    mem_add_free(ctx);

    // A saved state that does not load fails the creation.
    log_capture cap;
    EXPECT_EQ(mem_add_malloc(2, 4, "4"), nullptr);
    EXPECT_TRUE(cap.contains("set_sum [4] failed\n"));
    EXPECT_EQ(mem_add_malloc(0, 4, nullptr), nullptr);
}

TEST(mem_add, sha512_state_needs_its_full_size)
{
    mem_add_ctx *ctx = mem_add_malloc(64, 1, nullptr);
    ASSERT_NE(ctx, nullptr);
    std::string state;
    for (int i = 0; i < 64; ++i)
        state += i ? ",ffffffff" : "ffffffff";
    ASSERT_EQ(state.size(), 575u);
    ASSERT_EQ(mem_add_set_sum(ctx, state.c_str()), 0);
    std::vector<char> out(64 * 9);
    ASSERT_EQ(mem_add_get_sum_str(ctx, out.data(), uint32_t(out.size())), 0);
    EXPECT_EQ(std::string(out.data()), state);
    EXPECT_EQ(mem_add_get_sum_str(ctx, out.data(), 575), -1);
    EXPECT_EQ(out[0], '\0');
    mem_add_free(ctx);
}

TEST(mem_add_death, bad_digest_or_slot)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mem_add_ctx *ctx = mem_add_malloc(2, 2, nullptr);
    ASSERT_NE(ctx, nullptr);
    const uint8_t d[2] = {};
    EXPECT_DEATH(mem_add_buf(ctx, d, 2), "r_idx >= 0 && r_idx < ctx->r_count");
    EXPECT_DEATH(mem_add_buf(ctx, d, -1), "r_idx >= 0 && r_idx < ctx->r_count");
    EXPECT_DEATH(mem_add_buf(ctx, nullptr, 0), "buf != NULL");
    mem_add_free(ctx);
}

// The digests of random blocks (python3 hashlib), added in shuffled order from
// several threads, against sums and CRC-8 reductions computed independently
// (python3 crcmod "crc-8").
TEST(mem_add, parallel_sums_against_python_oracle)
{
    std::mt19937 rng(31337);
    constexpr int nblocks = 96;
    std::string input;
    for (int b = 0; b < nblocks; ++b) {
        std::vector<uint8_t> blk(rng() % 3000);
        for (auto &x : blk)
            x = uint8_t(rng());
        input += hex(blk.data(), blk.size()) + "\n";
    }
    const std::string out = mem_peer::python(R"(
import hashlib, sys, struct
import crcmod.predefined
crc8 = crcmod.predefined.mkCrcFun('crc-8')
blocks = [bytes.fromhex(l.strip()) for l in sys.stdin]
for alg in ('md5', 'sha1', 'sha256', 'sha512'):
    ds = [hashlib.new(alg, b).digest() for b in blocks]
    n = len(ds[0])
    sums = [sum(d[i] for d in ds) & 0xffffffff for i in range(n)]
    final = bytes(crc8(struct.pack('<I', s)) for s in sums)
    print(alg, ' '.join(d.hex() for d in ds), ','.join('%x' % s for s in sums), final.hex())
)",
                                          input);
    const auto lines = mem_peer::lines(out);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto &line : lines) {
        std::istringstream in(line);
        std::string alg, sum_text, final_hex;
        in >> alg;
        std::vector<std::vector<uint8_t>> digests;
        for (int b = 0; b < nblocks; ++b) {
            std::string h;
            in >> h;
            digests.push_back(unhex(h));
        }
        in >> sum_text >> final_hex;
        SCOPED_TRACE(alg);
        const int32_t dlen = int32_t(digests[0].size());

        mem_add_ctx *ctx = mem_add_malloc(dlen, nblocks, nullptr);
        ASSERT_NE(ctx, nullptr);
        std::vector<int> order(nblocks);
        for (int i = 0; i < nblocks; ++i)
            order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<std::thread> ts;
        constexpr int nthreads = 4;
        for (int t = 0; t < nthreads; ++t)
            ts.emplace_back([&, t] {
                for (size_t k = size_t(t); k < order.size(); k += nthreads)
                    mem_add_buf(ctx, digests[size_t(order[k])].data(), order[k]);
            });
        for (auto &t : ts)
            t.join();

        std::vector<uint8_t> final(static_cast<size_t>(dlen));
        ASSERT_EQ(mem_add_get_sum(ctx, final.data(), uint32_t(dlen)), 0);
        EXPECT_EQ(hex(final.data(), final.size()), final_hex);
        std::vector<char> text(static_cast<size_t>(dlen) * 9);
        ASSERT_EQ(mem_add_get_sum_str(ctx, text.data(), uint32_t(text.size())), 0);
        EXPECT_EQ(std::string(text.data()), sum_text);
        EXPECT_EQ(mem_add_total(ctx), uint64_t(nblocks));

        // The listing is in block order, whatever order the digests came in.
        std::string listing;
        for (const auto &d : digests)
            listing += (listing.empty() ? "" : "|") + hex(d.data(), d.size());
        std::vector<char> rec(size_t(nblocks) * size_t(2 * dlen + 1));
        ASSERT_EQ(mem_add_get_record(ctx, rec.data(), uint32_t(rec.size())), 0);
        EXPECT_EQ(std::string(rec.data()), listing);

        // The state text resumes to the same final digest.
        mem_add_ctx *again = mem_add_malloc(dlen, 1, text.data());
        ASSERT_NE(again, nullptr);
        std::vector<uint8_t> final2(static_cast<size_t>(dlen));
        ASSERT_EQ(mem_add_get_sum(again, final2.data(), uint32_t(dlen)), 0);
        EXPECT_EQ(final2, final);
        mem_add_free(again);
        mem_add_free(ctx);
    }
}

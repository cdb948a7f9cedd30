#include "libpal/memory/mbuf2.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"

TEST(mbuf2, pool_geometry_hand_out_and_reset)
{
    mbuf2_ctx *ctx = mbuf2_init(1000, 300);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->max_idx, 3u);
    EXPECT_EQ(ctx->nblocks, 4u); // storage of 1200 bytes
    std::vector<mbuf2_desc *> got;
    for (int i = 0; i < 3; ++i) {
        mbuf2_desc *d = mbuf2_get_block(ctx);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->data, ctx->data + i * 300);
        // The whole block, up to the storage's end, is usable.
        memset(d->data, i, 300);
        got.push_back(d);
    }
    {
        log_capture cap;
        EXPECT_EQ(mbuf2_get_block(ctx), nullptr);
        EXPECT_TRUE(cap.contains("expr[ctx->alloc_idx<ctx->max_idx]"));
    }
    // The caller's words hold pointers.
    got[0]->user[0] = reinterpret_cast<uintptr_t>(&got);
    got[0]->user[2] = UINTPTR_MAX;
    EXPECT_EQ(reinterpret_cast<decltype(&got)>(got[0]->user[0]), &got);

    EXPECT_EQ(mbuf2_held(ctx), 3u);
    {
        // Blocks of this round are still with their tasks.
        log_capture cap;
        EXPECT_EQ(mbuf2_reset(ctx), -1);
        EXPECT_EQ(ctx->alloc_idx, 3u);
    }
    for (auto *d : got)
        EXPECT_EQ(mbuf2_release_block(ctx, d), 0);
    {
        log_capture cap;
        EXPECT_EQ(mbuf2_release_block(ctx, got[1]), -1);
        mbuf2_desc foreign{};
        EXPECT_EQ(mbuf2_release_block(ctx, &foreign), -1);
        EXPECT_EQ(mbuf2_release_block(ctx, nullptr), -1);
    }
    EXPECT_EQ(mbuf2_held(ctx), 0u);
    ASSERT_EQ(mbuf2_reset(ctx), 0);
    mbuf2_desc *d = mbuf2_get_block(ctx);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, got[0]);
    EXPECT_EQ(d->data, ctx->data);
    mbuf2_release_block(ctx, d);
    EXPECT_EQ(mbuf2_exit(ctx), 0);

    log_capture cap;
    EXPECT_EQ(mbuf2_init(2, 1), nullptr);
    EXPECT_TRUE(cap.contains("expr[all_size>2]"));
    EXPECT_EQ(mbuf2_init(100, 0), nullptr);
    EXPECT_TRUE(cap.contains("expr[block_size>0]"));
}

// One thread hands out blocks round after round to worker threads; it starts
// a round only once every block of the last one came back, so no block is
// ever refilled while a worker still reads it.
TEST(mbuf2, stress_rounds_never_share_a_block)
{
    constexpr uint32_t bs = 256, nblocks = 8;
    mbuf2_ctx *ctx = mbuf2_init(bs * nblocks, bs);
    ASSERT_NE(ctx, nullptr);
    std::mutex mu;
    std::deque<mbuf2_desc *> work;
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    std::atomic<uint64_t> done{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            while (!stop) {
                mbuf2_desc *d = nullptr;
                {
                    std::lock_guard<std::mutex> g(mu);
                    if (!work.empty()) {
                        d = work.front();
                        work.pop_front();
                    }
                }
                if (!d) {
                    std::this_thread::yield();
                    continue;
                }
                const uint8_t tag = uint8_t(d->user[0]);
                for (int pass = 0; pass < 2; ++pass) {
                    for (uint32_t i = 0; i < bs; ++i)
                        if (d->data[i] != tag) {
                            errors++;
                            break;
                        }
                    std::this_thread::yield();
                }
                done++;
                if (mbuf2_release_block(ctx, d) != 0) errors++;
            }
        });

    std::mt19937 rng(7);
    uint64_t handed = 0;
    for (uint32_t round = 0; round < 2000; ++round) {
        while (mbuf2_reset(ctx) != 0)
            std::this_thread::yield();
        const uint32_t count = 1 + rng() % nblocks;
        for (uint32_t i = 0; i < count; ++i) {
            mbuf2_desc *d = mbuf2_get_block(ctx);
            ASSERT_NE(d, nullptr);
            const uint8_t tag = uint8_t(round * 31 + i);
            memset(d->data, tag, bs);
            d->user[0] = tag;
            handed++;
            std::lock_guard<std::mutex> g(mu);
            work.push_back(d);
        }
    }
    while (mbuf2_held(ctx) != 0)
        std::this_thread::yield();
    stop = true;
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(done.load(), handed);
    mbuf2_exit(ctx);
}

#include "libpal/memory/mbuf.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"

namespace {

struct ring {
    ring(uint32_t all, uint32_t bs) : h(mbuf_init(all, bs)) {}
    ~ring()
    {
        if (h) mbuf_exit(h);
    }
    mbuf_ctx *h;
};

} // namespace

TEST(mbuf, init_geometry_and_refusals)
{
    {
        ring r(1000, 300);
        ASSERT_NE(r.h, nullptr);
        EXPECT_EQ(r.h->max_blocks, 3u);
    }
    log_capture cap;
    EXPECT_EQ(mbuf_init(100, 300), nullptr);
    EXPECT_TRUE(cap.contains("max_queue_size=0 <=0 error\n"));
    EXPECT_EQ(mbuf_init(2, 1), nullptr);
    EXPECT_TRUE(cap.contains("expr[all_size>2]"));
    EXPECT_EQ(mbuf_init(100, 0), nullptr);
    EXPECT_TRUE(cap.contains("expr[block_size>0]"));
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[h!=NULL]"));
}

TEST(mbuf, one_range_with_short_last_block)
{
    ring r(1000, 300);
    ASSERT_NE(r.h, nullptr);
    std::vector<uint8_t> src(700);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint8_t(i * 13 + 1);
    uint32_t off = 0;
    while (off < src.size()) {
        uint8_t *w = mbuf_next_wblock(r.h);
        ASSERT_NE(w, nullptr);
        const uint32_t n = std::min<uint32_t>(300, uint32_t(src.size()) - off);
        memcpy(w, src.data() + off, n);
        mbuf_alloc_unref(r.h, n);
        off += n;
    }
    EXPECT_EQ(mbuf_all_read(r.h), 0);
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> got;
    uint32_t size = 0;
    while (uint8_t *p = mbuf_peek_rblock(r.h, &size)) {
        sizes.push_back(size);
        if (sizes.size() == 3) {
            EXPECT_EQ(p, r.h->short_block);
        }
        got.insert(got.end(), p, p + size);
        EXPECT_EQ(mbuf_release_rblock(r.h), 0);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{300, 300, 100}));
    EXPECT_EQ(got, src);
    EXPECT_EQ(mbuf_all_read(r.h), 1);
    EXPECT_EQ(mbuf_wait_all_read(r.h, 0), 1);
    // The range used every block: no more until the next reset, even though
    // all of them were released.
    EXPECT_EQ(mbuf_next_wblock(r.h), nullptr);
    EXPECT_EQ(mbuf_write(r.h, "x", 1), -1);
    // Nothing is left to release.
    EXPECT_EQ(mbuf_release_rblock(r.h), -1);
    EXPECT_EQ(r.h->outstanding.load(), 0);

    ASSERT_EQ(mbuf_reset(r.h), 0);
    EXPECT_EQ(mbuf_peek_rblock(r.h, &size), nullptr);
    EXPECT_EQ(mbuf_next_wblock(r.h), r.h->data);
    EXPECT_EQ(r.h->short_block, nullptr);
}

TEST(mbuf, write_read_and_argument_checks)
{
    ring r(1000, 300);
    ASSERT_NE(r.h, nullptr);
    log_capture cap;
    EXPECT_EQ(mbuf_write(r.h, nullptr, 10), -1);
    EXPECT_TRUE(cap.contains("expr[block!=NULL]"));
    EXPECT_EQ(mbuf_write(r.h, "abc", 0), -1);
    EXPECT_EQ(mbuf_write(r.h, "abc", 301), -1);
    EXPECT_TRUE(cap.contains("expr[size>0 && size<=ctx->block_size]"));
    mbuf_alloc_unref(r.h, 0);
    EXPECT_EQ(r.h->write_count.load(), 0);

    char small[100], buf[300];
    EXPECT_EQ(mbuf_read_wait(r.h, small, sizeof small, 0), -1);
    EXPECT_TRUE(cap.contains("expr[len>=ctx->block_size]"));
    EXPECT_EQ(mbuf_read_wait(r.h, nullptr, 300, 0), -1);
    EXPECT_TRUE(cap.contains("expr[buf!=NULL]"));
    EXPECT_EQ(mbuf_read_wait(r.h, buf, sizeof buf, 0), 0);

    EXPECT_EQ(mbuf_write(r.h, "abc", 3), 0);
    EXPECT_EQ(mbuf_write(r.h, "defg", 4), 0);
    EXPECT_EQ(mbuf_write(r.h, "hi", 2), 0);
    EXPECT_EQ(mbuf_is_full(r.h), 1);
    // Full: two waits on the released event, then -1.
    EXPECT_EQ(mbuf_write_wait(r.h, "j", 1, 1), -1);
    // Every short block keeps its own size, not only the last one.
    EXPECT_EQ(mbuf_read_wait(r.h, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(mbuf_is_full(r.h), 0);
    EXPECT_EQ(mbuf_read_wait(r.h, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "defg");
    // The last short commit holds the short-block mark.
    uint32_t size = 0;
    EXPECT_EQ(mbuf_peek_rblock(r.h, &size), r.h->short_block);
    EXPECT_EQ(size, 2u);
}

// The consumer sleeps on the written event: a commit wakes it, whatever the
// time-out (here practically none).
TEST(mbuf, consumer_wakes_on_commit)
{
    ring r(1000, 100);
    ASSERT_NE(r.h, nullptr);
    std::string got;
    std::thread consumer([&] {
        uint32_t size = 0;
        uint8_t *p = nullptr;
        while (!(p = mbuf_wait_rblock(r.h, &size, 60000))) {
        }
        got.assign(reinterpret_cast<char *>(p), size);
        mbuf_release_rblock(r.h);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(mbuf_write(r.h, "wake", 4), 0);
    // The producer waits for the release the same way.
    while (mbuf_wait_all_read(r.h, 60000) != 1) {
    }
    consumer.join();
    EXPECT_EQ(got, "wake");
}

TEST(mbuf, release_after_reset_does_not_touch_new_range)
{
    ring r(1000, 100);
    ASSERT_NE(r.h, nullptr);
    ASSERT_EQ(mbuf_write(r.h, "old", 3), 0);
    uint32_t size = 0;
    ASSERT_NE(mbuf_peek_rblock(r.h, &size), nullptr);
    // The producer gives up on the range and starts the next one while the
    // consumer still holds the old block.
    ASSERT_EQ(mbuf_reset(r.h), 0);
    ASSERT_EQ(mbuf_write(r.h, "new", 3), 0);
    EXPECT_EQ(mbuf_release_rblock(r.h), -1);
    EXPECT_EQ(r.h->read_count.load(), 0);
    uint8_t *p = mbuf_peek_rblock(r.h, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), size), "new");
    EXPECT_EQ(mbuf_release_rblock(r.h), 0);
    EXPECT_EQ(mbuf_all_read(r.h), 1);
}

// The engines' pattern over thousands of ranges, the consumer polling all the
// time: every committed block arrives once, in order, and never one of a
// previous range after mbuf_reset.
TEST(mbuf, stress_ranges_with_short_last_blocks)
{
    constexpr uint32_t bs = 64, nblocks = 8;
    ring r(bs * nblocks, bs);
    ASSERT_NE(r.h, nullptr);
    constexpr uint32_t ranges = 3000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> consumed{0};
    std::atomic<int> errors{0};

    // Block header: range, index, last flag; the rest filled from them.
    std::thread consumer([&] {
        uint32_t want_range = 0, want_idx = 0;
        while (!stop) {
            uint32_t size = 0;
            uint8_t *p = mbuf_wait_rblock(r.h, &size, 1);
            if (!p) continue;
            uint32_t hdr[3];
            if (size < sizeof hdr) {
                errors++;
            } else {
                memcpy(hdr, p, sizeof hdr);
                if (hdr[0] != want_range || hdr[1] != want_idx) errors++;
                for (uint32_t i = sizeof hdr; i < size; ++i)
                    if (p[i] != uint8_t(hdr[0] + hdr[1] + i)) {
                        errors++;
                        break;
                    }
                if (hdr[2]) {
                    want_range = hdr[0] + 1;
                    want_idx = 0;
                } else {
                    want_idx = hdr[1] + 1;
                }
            }
            consumed++;
            if (mbuf_release_rblock(r.h) != 0) errors++;
        }
    });

    std::mt19937 rng(12345);
    uint64_t committed = 0;
    for (uint32_t range = 0; range < ranges; ++range) {
        ASSERT_EQ(mbuf_reset(r.h), 0);
        const uint32_t count = 1 + rng() % nblocks;
        const bool short_last = rng() % 2;
        for (uint32_t idx = 0; idx < count; ++idx) {
            uint8_t *w = nullptr;
            while (!(w = mbuf_next_wblock(r.h)))
                mbuf_wait_all_read(r.h, 1);
            const bool last = idx + 1 == count;
            const uint32_t size = last && short_last ? 12 + rng() % (bs - 12) : bs;
            const uint32_t hdr[3] = {range, idx, last};
            memcpy(w, hdr, sizeof hdr);
            for (uint32_t i = sizeof hdr; i < size; ++i)
                w[i] = uint8_t(range + idx + i);
            mbuf_alloc_unref(r.h, size);
            committed++;
        }
        // A lost or doubled block leaves the counts unequal for good: give up
        // on such a range instead of hanging (the limit is never near).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (mbuf_wait_all_read(r.h, 1) != 1 && std::chrono::steady_clock::now() < give_up) {
        }
        if (mbuf_all_read(r.h) != 1) {
            ADD_FAILURE() << "range " << range << " never read completely";
            break;
        }
    }
    stop = true;
    consumer.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(consumed.load(), committed);
}

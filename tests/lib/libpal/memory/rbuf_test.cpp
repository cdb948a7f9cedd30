#include "libpal/memory/rbuf.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"

namespace {

struct rbuf_ring {
    explicit rbuf_ring(uint32_t all, uint32_t bs) : h(rbuf_init(all, bs)) {}
    ~rbuf_ring()
    {
        if (h) rbuf_exit(h);
    }
    rbuf *h;
};

std::string read_one(rbuf *h)
{
    char buf[256];
    const int32_t n = rbuf_read(h, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace

TEST(rbuf, init_geometry_and_refusals)
{
    {
        rbuf_ring r(10, 3);
        ASSERT_NE(r.h, nullptr);
        EXPECT_EQ(r.h->BlockSize, 5u);
        EXPECT_EQ(r.h->MaxQueueSize, 2u);
        EXPECT_EQ(r.h->bs_byte, 2u);
    }
    {
        log_capture cap;
        EXPECT_EQ(rbuf_init(9, 3), nullptr);
        EXPECT_TRUE(cap.contains("MaxQueueSize=1 <2 error\n"));
        const auto lines = cap.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().module, "bsv");
    }
    {
        rbuf_ring a(1048576, 65535), b(1048576, 65536);
        ASSERT_TRUE(a.h && b.h);
        EXPECT_EQ(a.h->bs_byte, 2u);
        EXPECT_EQ(a.h->wide, 0);
        EXPECT_EQ(b.h->bs_byte, 4u);
        EXPECT_EQ(b.h->wide, 1);
        EXPECT_EQ(b.h->BlockSize, 65540u);
    }
    log_capture cap;
    EXPECT_EQ(rbuf_init(2, 3), nullptr);
    EXPECT_TRUE(cap.contains("expr[all_size>2]: chk_assert failed"));
    EXPECT_EQ(rbuf_init(100, 2), nullptr);
    EXPECT_TRUE(cap.contains("expr[block_size>2 && block_size<=UINT16_MAX]"));
    // Block sizes whose slot size passes 4 GiB must not wrap to a tiny or a
    // zero slot (a zero would divide by zero).
    EXPECT_EQ(rbuf_init(UINT32_MAX, UINT32_MAX - 3), nullptr);
    EXPECT_EQ(rbuf_init(UINT32_MAX, UINT32_MAX - 1), nullptr);
    EXPECT_EQ(rbuf_init(UINT32_MAX, UINT32_MAX), nullptr);
}

TEST(rbuf, full_ring_drops_oldest_and_mread_returns_rest)
{
    rbuf_ring r(10, 3);
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(rbuf_write(r.h, "A", 1), 0);
    EXPECT_EQ(rbuf_write(r.h, "BB", 2), 0);
    EXPECT_EQ(rbuf_has_drop(r.h), 0);
    EXPECT_EQ(rbuf_write(r.h, "CCC", 3), 0);
    EXPECT_EQ(rbuf_has_drop(r.h), 1);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 1u);
    EXPECT_EQ(rbuf_bytes(r.h), 5u);

    char buf[16] = {};
    EXPECT_EQ(rbuf_mread(r.h, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "BBCCC");
    EXPECT_EQ(rbuf_bytes(r.h), 0u);
    EXPECT_EQ(rbuf_is_empty(r.h), 1);

    rbuf_stat st{};
    ASSERT_EQ(rbuf_get_stat(r.h, &st), 0);
    EXPECT_EQ(st.write_bytes, 6u);
    EXPECT_EQ(st.write_blocks, 3u);
    EXPECT_EQ(st.read_bytes, 5u);
    EXPECT_EQ(st.drop_bytes, 1u);
    EXPECT_EQ(st.drop_blocks, 1u);
    EXPECT_EQ(st.read_calls, 1u);

    // Empty again: a read with a time-out waits and comes back with nothing.
    EXPECT_EQ(rbuf_read_wait(r.h, buf, sizeof buf, 20), 0);
    EXPECT_EQ(rbuf_read(r.h, buf, sizeof buf), 0);

    ASSERT_EQ(rbuf_clear(r.h), 0);
    ASSERT_EQ(rbuf_get_stat(r.h, &st), 0);
    EXPECT_EQ(st.write_bytes + st.drop_blocks + st.read_calls, 0u);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 0u);
}

TEST(rbuf, read_modes_and_buffer_checks)
{
    rbuf_ring r(64, 10); // slots of 12 bytes, 5 of them
    ASSERT_NE(r.h, nullptr);
    for (const char *s : {"one", "two22", "three3333"})
        ASSERT_EQ(rbuf_write(r.h, s, uint32_t(strlen(s))), 0);

    log_capture cap;
    uint8_t raw[64];
    EXPECT_EQ(rbuf_read_raw(r.h, raw, 11), -1);
    EXPECT_TRUE(cap.contains("expr[len>=ctx->BlockSize]"));
    EXPECT_EQ(rbuf_read(r.h, raw, 7), -1);
    EXPECT_TRUE(cap.contains("expr[len+ctx->bs_byte>=ctx->BlockSize]"));
    EXPECT_EQ(rbuf_read(r.h, nullptr, 64), -1);
    EXPECT_TRUE(cap.contains("expr[buf!=NULL]"));
    EXPECT_EQ(rbuf_read(nullptr, raw, 64), -1);
    EXPECT_TRUE(cap.contains("expr[h!=NULL]"));

    // A raw read into exactly one slot's room returns one record.
    ASSERT_EQ(rbuf_read_raw(r.h, raw, 12), 5);
    EXPECT_EQ(raw[0] | raw[1] << 8, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw) + 2, 3), "one");

    const int32_t n = rbuf_read_raw(r.h, raw, sizeof raw);
    ASSERT_EQ(n, 2 + 5 + 2 + 9);
    rbuf_raw_iter it{raw, uint32_t(n), 0};
    std::vector<std::string> got;
    uint32_t len = 0;
    while (const uint8_t *p = rbuf_raw_next(&it, &len))
        got.emplace_back(reinterpret_cast<const char *>(p), len);
    EXPECT_EQ(got, (std::vector<std::string>{"two22", "three3333"}));

    // A record whose length runs past the end is not returned.
    rbuf_raw_iter cut{raw, uint32_t(n - 1), 0};
    EXPECT_NE(rbuf_raw_next(&cut, &len), nullptr);
    EXPECT_EQ(rbuf_raw_next(&cut, &len), nullptr);
    rbuf_raw_iter tiny{raw, 1, 0};
    EXPECT_EQ(rbuf_raw_next(&tiny, &len), nullptr);
}

namespace {
std::vector<std::string> each_seen;
void collect(const uint8_t *p, uint32_t n)
{
    each_seen.emplace_back(reinterpret_cast<const char *>(p), n);
}
} // namespace

TEST(rbuf, read_each_and_single_reads)
{
    rbuf_ring r(64, 10);
    ASSERT_NE(r.h, nullptr);
    for (const char *s : {"a", "bb", "ccc"})
        ASSERT_EQ(rbuf_write(r.h, s, uint32_t(strlen(s))), 0);
    EXPECT_EQ(read_one(r.h), "a");
    each_seen.clear();
    EXPECT_EQ(rbuf_read_each(r.h, collect), 0);
    EXPECT_EQ(each_seen, (std::vector<std::string>{"bb", "ccc"}));
    EXPECT_EQ(rbuf_bytes(r.h), 0u);
    EXPECT_EQ(read_one(r.h), "");
}

// A drain of many blocks (taken a few at a time under the lock) returns
// every block once, in order, and counts as one read call.
TEST(rbuf, long_drains_return_every_block_in_order)
{
    rbuf_ring r(100 * 8, 6); // 100 slots
    ASSERT_NE(r.h, nullptr);
    std::vector<std::string> want;
    auto fill = [&] {
        want.clear();
        for (int i = 0; i < 90; ++i) {
            want.push_back("b" + std::to_string(i));
            ASSERT_EQ(rbuf_write(r.h, want.back().data(), uint32_t(want.back().size())), 0);
        }
    };
    fill();
    std::vector<uint8_t> raw(100 * 8);
    const int32_t n = rbuf_read_raw(r.h, raw.data(), uint32_t(raw.size()));
    rbuf_raw_iter it{raw.data(), uint32_t(n > 0 ? n : 0), 0};
    std::vector<std::string> got;
    uint32_t len = 0;
    while (const uint8_t *p = rbuf_raw_next(&it, &len))
        got.emplace_back(reinterpret_cast<const char *>(p), len);
    EXPECT_EQ(got, want);

    fill();
    each_seen.clear();
    EXPECT_EQ(rbuf_read_each(r.h, collect), 0);
    EXPECT_EQ(each_seen, want);
    EXPECT_EQ(rbuf_bytes(r.h), 0u);
    rbuf_stat st{};
    rbuf_get_stat(r.h, &st);
    EXPECT_EQ(st.read_calls, 2u);
    EXPECT_EQ(st.read_bytes, st.write_bytes);
}

TEST(rbuf, write_checks_and_wide_prefixes)
{
    rbuf_ring r(64, 10);
    ASSERT_NE(r.h, nullptr);
    log_capture cap;
    EXPECT_EQ(rbuf_write(r.h, nullptr, 3), -1);
    EXPECT_TRUE(cap.contains("expr[block!=NULL]"));
    EXPECT_EQ(rbuf_write(r.h, "x", 0), -1);
    EXPECT_EQ(rbuf_write(r.h, "01234567890", 11), -1);
    EXPECT_TRUE(cap.contains("expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]"));
    EXPECT_EQ(rbuf_alloc_lock(r.h, 0), nullptr);
    // Nothing was left locked by the refusals.
    EXPECT_EQ(rbuf_write(r.h, "0123456789", 10), 0);
    EXPECT_EQ(read_one(r.h), "0123456789");

    rbuf_ring w(3 * (70000 + 4), 70000);
    ASSERT_NE(w.h, nullptr);
    std::vector<uint8_t> big(70000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    ASSERT_EQ(rbuf_write(w.h, big.data(), uint32_t(big.size())), 0);
    std::vector<uint8_t> raw(70004);
    ASSERT_EQ(rbuf_read_raw(w.h, raw.data(), uint32_t(raw.size())), 70004);
    uint32_t n;
    memcpy(&n, raw.data(), 4);
    EXPECT_EQ(n, 70000u);
    EXPECT_EQ(memcmp(raw.data() + 4, big.data(), big.size()), 0);
}

TEST(rbuf, full_means_last_slot_free_for_write_wait)
{
    rbuf_ring r(5 * 6, 4); // 5 slots
    ASSERT_NE(r.h, nullptr);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(rbuf_write_wait(r.h, "abcd", 4, 0), 0);
    EXPECT_EQ(rbuf_is_full(r.h), 0);
    ASSERT_EQ(rbuf_write_wait(r.h, "abcd", 4, 0), 0);
    // queued is MaxQueueSize - 1: full for waiting writers ...
    EXPECT_EQ(rbuf_is_full(r.h), 1);
    EXPECT_EQ(rbuf_write_wait(r.h, "abcd", 4, 10), -2);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 0u);
    // ... while a plain write fills the last slot and then drops.
    EXPECT_EQ(rbuf_write(r.h, "abcd", 4), 0);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 0u);
    EXPECT_EQ(rbuf_write(r.h, "abcd", 4), 0);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 1u);
    EXPECT_EQ(rbuf_bytes(r.h), 20u);
}

TEST(rbuf, alloc_lock_publishes_the_block)
{
    rbuf_ring r(64, 10);
    ASSERT_NE(r.h, nullptr);
    std::string got;
    std::thread reader([&] {
        char buf[16];
        // Only a published block lets it go on before the (never reached)
        // time-out.
        const int32_t n = rbuf_read_wait(r.h, buf, sizeof buf, 60000);
        got.assign(buf, n > 0 ? size_t(n) : 0);
    });
    uint8_t *p = rbuf_alloc_lock(r.h, 5);
    ASSERT_NE(p, nullptr);
    memcpy(p, "hello", 5);
    EXPECT_EQ(rbuf_unlock(r.h), 0);
    reader.join();
    EXPECT_EQ(got, "hello");
    // bytes went up and down with the block and did not wrap.
    EXPECT_EQ(rbuf_bytes(r.h), 0u);
    rbuf_stat st{};
    rbuf_get_stat(r.h, &st);
    EXPECT_EQ(st.write_bytes, st.read_bytes);

    // A block written in place and dropped unread is accounted as well.
    for (int i = 0; i < 7; ++i) {
        p = rbuf_alloc_lock(r.h, 3);
        ASSERT_NE(p, nullptr);
        memcpy(p, "xyz", 3);
        rbuf_unlock(r.h);
    }
    rbuf_get_stat(r.h, &st);
    EXPECT_EQ(st.write_bytes, st.read_bytes + st.drop_bytes + rbuf_bytes(r.h));
    EXPECT_EQ(rbuf_bytes(r.h), 3u * r.h->MaxQueueSize);
}

// Events are signalled only when someone waits: a reader asleep on an empty
// ring and a writer asleep on a full one are both woken (the time-outs are
// never reached).
TEST(rbuf, sleeping_reader_and_writer_are_woken)
{
    rbuf_ring r(5 * 6, 4); // 5 slots
    ASSERT_NE(r.h, nullptr);
    auto until_waiting = [](std::atomic<int32_t> &n) {
        for (int i = 0; i < 100000 && n.load() == 0; ++i)
            std::this_thread::yield();
        return n.load() > 0;
    };

    std::string got;
    std::thread reader([&] {
        char buf[8];
        const int32_t n = rbuf_read_wait(r.h, buf, sizeof buf, 60000);
        got.assign(buf, n > 0 ? size_t(n) : 0);
    });
    EXPECT_TRUE(until_waiting(r.h->read_waiters));
    ASSERT_EQ(rbuf_write(r.h, "wake", 4), 0);
    reader.join();
    EXPECT_EQ(got, "wake");
    EXPECT_EQ(r.h->read_waiters.load(), 0);

    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(rbuf_write(r.h, "abcd", 4), 0);
    ASSERT_EQ(rbuf_is_full(r.h), 1);
    int32_t rc = 1;
    std::thread writer([&] { rc = rbuf_write_wait(r.h, "efgh", 4, 60000); });
    EXPECT_TRUE(until_waiting(r.h->write_waiters));
    EXPECT_EQ(read_one(r.h), "abcd");
    writer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rbuf_get_drop_count(r.h), 0u);
    EXPECT_EQ(r.h->write_waiters.load(), 0);
}

// Writers and readers on all read forms at once: every block is read at most
// once, and the byte accounting adds up.
TEST(rbuf, stress_many_writers_many_readers)
{
    rbuf_ring r(16 * 24, 20); // 16 slots: drops happen
    ASSERT_NE(r.h, nullptr);
    constexpr int writers = 4, readers = 4, per_writer = 5000;
    std::atomic<int> writers_left{writers};
    std::atomic<uint64_t> written{0};
    std::mutex seen_mu;
    std::set<uint32_t> seen;
    std::atomic<bool> dup{false}, bad{false};

    auto note = [&](const uint8_t *p, uint32_t n) {
        // Blocks are 4 to 20 bytes: an id followed by a filler of its low byte.
        if (n < 4) {
            bad = true;
            return;
        }
        uint32_t id;
        memcpy(&id, p, 4);
        for (uint32_t i = 4; i < n; ++i)
            if (p[i] != uint8_t(id)) bad = true;
        std::lock_guard<std::mutex> g(seen_mu);
        if (!seen.insert(id).second) dup = true;
    };

    std::vector<std::thread> ts;
    for (int w = 0; w < writers; ++w)
        ts.emplace_back([&, w] {
            uint8_t blk[20];
            for (int i = 0; i < per_writer; ++i) {
                const uint32_t id = uint32_t(w) << 24 | uint32_t(i);
                const uint32_t n = 4 + uint32_t(i % 17);
                memcpy(blk, &id, 4);
                memset(blk + 4, uint8_t(id), n - 4);
                // A waiting write may give up on a full ring; a plain one drops.
                const int32_t rc = i % 3 == 0 ? rbuf_write_wait(r.h, blk, n, 1)
                                              : rbuf_write(r.h, blk, n);
                if (rc == 0) written++;
            }
            writers_left--;
        });
    for (int k = 0; k < readers; ++k)
        ts.emplace_back([&, k] {
            std::vector<uint8_t> buf(24 * 4);
            for (;;) {
                const bool last = writers_left == 0;
                int32_t n = 0;
                switch (k % 3) {
                case 0:
                    n = rbuf_read_wait(r.h, buf.data(), 20, 1);
                    if (n > 0) note(buf.data(), uint32_t(n));
                    break;
                case 1: {
                    n = rbuf_read_imp(r.h, buf.data(), uint32_t(buf.size()), RBUF_READ_RAW, 1);
                    rbuf_raw_iter it{buf.data(), uint32_t(n > 0 ? n : 0), 0};
                    uint32_t len;
                    while (const uint8_t *p = rbuf_raw_next(&it, &len))
                        note(p, len);
                    break;
                }
                default:
                    // Mode-3 output has no prefixes: read one block at a time
                    // through a buffer that holds exactly one.
                    n = rbuf_mread_wait(r.h, buf.data(), 20, 1);
                    if (n > 0) note(buf.data(), uint32_t(n));
                    break;
                }
                if (last && n <= 0 && rbuf_is_empty(r.h)) break;
            }
        });
    for (auto &t : ts)
        t.join();

    EXPECT_FALSE(dup);
    EXPECT_FALSE(bad);
    rbuf_stat st{};
    ASSERT_EQ(rbuf_get_stat(r.h, &st), 0);
    EXPECT_EQ(st.write_blocks, written.load());
    EXPECT_GT(written.load(), uint64_t(writers) * per_writer / 2);
    EXPECT_EQ(st.write_bytes, st.read_bytes + st.drop_bytes + rbuf_bytes(r.h));
    EXPECT_EQ(rbuf_bytes(r.h), 0u);
    EXPECT_EQ(seen.size() + st.drop_blocks, st.write_blocks);
}

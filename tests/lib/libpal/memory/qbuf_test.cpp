#include "libpal/memory/qbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/basic/clock.h"

namespace {

void put(qbuf *q, size_t n, char fill)
{
    std::string s(n, fill);
    ASSERT_EQ(qbuf_write(q, s.data(), static_cast<uint32_t>(n)), 0);
}

TEST(qbuf, multi_read_takes_what_fits_and_holds_the_rest)
{
    qbuf *q = qbuf_init(0);
    ASSERT_NE(q, nullptr);
    put(q, 10, 'a');
    put(q, 20, 'b');
    put(q, 30, 'c');
    EXPECT_EQ(qbuf_bytes(q), 60u);
    log_capture cap;
    char buf[64];
    EXPECT_EQ(qbuf_mread(q, buf, 35), 30);
    EXPECT_EQ(std::string(buf, 30), std::string(10, 'a') + std::string(20, 'b'));
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(qbuf_is_empty(q)); // the 30-byte block is held, not queued
    EXPECT_EQ(qbuf_read(q, buf, 30), 30);
    EXPECT_EQ(std::string(buf, 30), std::string(30, 'c'));
    EXPECT_EQ(qbuf_bytes(q), 0u);
    EXPECT_EQ(qbuf_read(q, buf, 30), 0);
    qbuf_exit(q);
}

TEST(qbuf, too_small_buffer_logs_once_and_loses_nothing)
{
    qbuf *q = qbuf_init(0);
    put(q, 40, 'x');
    put(q, 5, 'y');
    log_capture cap;
    char buf[64];
    EXPECT_EQ(qbuf_read(q, buf, 16), 0);
    EXPECT_EQ(qbuf_mread(q, buf, 16), 0);
    int hits = 0;
    for (const auto &l : cap.lines())
        hits += l.text.find("len=16 blen=40 len must >= blen") != std::string::npos;
    EXPECT_EQ(hits, 2); // one line per call
    EXPECT_FALSE(qbuf_is_end(q));
    EXPECT_EQ(qbuf_mread(q, buf, 64), 45);
    EXPECT_EQ(std::string(buf, 45), std::string(40, 'x') + std::string(5, 'y'));
    qbuf_exit(q);
}

TEST(qbuf, raw_mode_gives_length_word_then_payload)
{
    qbuf *q = qbuf_init(0);
    ASSERT_EQ(qbuf_write(q, "hello", 5), 0);
    ASSERT_EQ(qbuf_write(q, "", 0), 0); // an empty block is a block
    unsigned char buf[16];
    EXPECT_EQ(qbuf_read_raw(q, buf, 8), 0);
    EXPECT_EQ(qbuf_read_raw(q, buf, 9), 9);
    uint32_t len;
    memcpy(&len, buf, 4);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 4, 5), "hello");
    EXPECT_EQ(qbuf_read_raw(q, buf, 16), 4);
    memcpy(&len, buf, 4);
    EXPECT_EQ(len, 0u);
    qbuf_exit(q);
}

std::vector<std::string> g_items;
bool stop_on_second(const void *data, uint32_t len)
{
    g_items.emplace_back(static_cast<const char *>(data), len);
    return g_items.size() == 2;
}
int32_t collect(const void *data, uint32_t len)
{
    g_items.emplace_back(static_cast<const char *>(data), len);
    return 1;
}

TEST(qbuf, item_callback_stop_and_read_each)
{
    qbuf *q = qbuf_init(0);
    EXPECT_EQ(qbuf_read_each(q, collect), 0); // empty: no wait
    for (const char *s : {"one", "two", "three", "four"})
        ASSERT_EQ(qbuf_write(q, s, static_cast<uint32_t>(strlen(s))), 0);
    g_items.clear();
    char buf[64];
    uint8_t stop = 0;
    EXPECT_EQ(qbuf_mread_list(q, buf, sizeof buf, stop_on_second, &stop, 0), 6);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(std::string(buf, 6), "onetwo");
    g_items.clear();
    EXPECT_EQ(qbuf_read_each(q, collect), 0);
    EXPECT_EQ(g_items, (std::vector<std::string>{"three", "four"}));
    EXPECT_EQ(qbuf_bytes(q), 0u);
    EXPECT_TRUE(qbuf_is_empty(q));
    qbuf_exit(q);
}

TEST(qbuf, clear_drops_held_block_and_eof)
{
    qbuf *q = qbuf_init(0);
    put(q, 50, 'o');
    char buf[64];
    EXPECT_EQ(qbuf_read(q, buf, 10), 0); // held
    qbuf_set_eof(q);
    EXPECT_EQ(qbuf_clear(q), 0);
    EXPECT_FALSE(qbuf_is_eof(q));
    EXPECT_EQ(qbuf_bytes(q), 0u);
    std::thread w([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(qbuf_write(q, "new", 3), 0);
    });
    EXPECT_EQ(qbuf_read_wait(q, buf, 64, 5000), 3);
    EXPECT_EQ(std::string(buf, 3), "new");
    w.join();
    qbuf_exit(q);
}

TEST(qbuf, byte_limit_waits_for_room)
{
    qbuf *q = qbuf_init(100);
    std::string d60(60, 'a'), d50(50, 'b');
    ASSERT_EQ(qbuf_write(q, d60.data(), 60), 0);
    EXPECT_EQ(qbuf_write(q, d50.data(), 50), -1); // no room, no wait
    EXPECT_EQ(qbuf_write_timeout(q, d50.data(), 101, -1), -1); // can never fit
    uint64_t t0 = os_clock_ms();
    EXPECT_EQ(qbuf_write_timeout(q, d50.data(), 50, 100), -2);
    EXPECT_GE(os_clock_ms() - t0, 90u);
    EXPECT_EQ(qbuf_bytes(q), 60u);

    char buf[128];
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(qbuf_read(q, buf, sizeof buf), 60);
    });
    EXPECT_EQ(qbuf_write_timeout(q, d50.data(), 50, -1), 0);
    reader.join();
    EXPECT_EQ(qbuf_bytes(q), 50u);
    EXPECT_EQ(qbuf_read(q, buf, sizeof buf), 50);
    EXPECT_EQ(qbuf_write(q, d50.data(), 50), 0);
    qbuf_exit(q);
}

TEST(qbuf, refuses_bad_input)
{
    log_capture cap;
    char buf[8];
    EXPECT_EQ(qbuf_read(nullptr, buf, 8), -1);
    EXPECT_TRUE(cap.contains("h!=NULL"));
    qbuf *q = qbuf_init(0);
    EXPECT_EQ(qbuf_write(q, nullptr, 5), -1);
    EXPECT_EQ(qbuf_bytes(q), 0u);
    qbuf_exit(q);
}

// A writer streams random-sized blocks and ends the stream; the reader uses
// the end test and must receive every byte in order.
struct stream_case {
    const char *name;
    uint32_t max_bytes;
    int reader_delay_ms;
    bool busy_reads; // timeout-0 reads racing the eof
};

class qbuf_stream : public ::testing::TestWithParam<stream_case> {};

TEST_P(qbuf_stream, reader_gets_every_byte_in_order)
{
    const stream_case &c = GetParam();
    constexpr int kBlocks = 1000000;
    qbuf *q = qbuf_init(c.max_bytes);
    ASSERT_NE(q, nullptr);
    std::atomic<int> write_failures{0};
    uint64_t written = 0;
    std::thread writer([&] {
        std::mt19937 rng(7);
        unsigned char block[96];
        uint8_t next = 0;
        for (int i = 0; i < kBlocks; i++) {
            uint32_t n = rng() % sizeof block;
            for (uint32_t k = 0; k < n; k++)
                block[k] = next++;
            if (qbuf_write_timeout(q, block, n, -1) != 0)
                write_failures++;
            written += n;
        }
        qbuf_set_eof(q);
    });
    if (c.reader_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(c.reader_delay_ms));
    std::mt19937 rng(11);
    unsigned char buf[256];
    uint8_t expect = 0;
    uint64_t got = 0;
    bool in_order = true;
    for (;;) {
        uint32_t len = 96 + rng() % 160; // the last block that does not fit is held back
        int32_t n = c.busy_reads ? qbuf_mread(q, buf, len) : qbuf_mread_wait2(q, buf, len, 20);
        ASSERT_GE(n, 0);
        for (int32_t k = 0; k < n; k++)
            in_order = in_order && buf[k] == expect++;
        got += static_cast<uint64_t>(n);
        if (n == 0 && qbuf_is_end(q))
            break;
    }
    writer.join();
    EXPECT_EQ(write_failures.load(), 0);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(got, written);
    EXPECT_EQ(qbuf_bytes(q), 0u);
    qbuf_exit(q);
}

INSTANTIATE_TEST_SUITE_P(, qbuf_stream,
                         ::testing::Values(stream_case{"prompt", 0, 0, false},
                                           stream_case{"late", 0, 300, false},
                                           stream_case{"racing", 0, 0, true},
                                           stream_case{"bounded", 4096, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "libpal/memory/random.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/hash/hash_misc.h"

TEST(random, words_and_tail_bytes)
{
    uint8_t buf[8];
    memset(buf, 0xCC, sizeof buf);
    pl_rand_seed(1234);
    EXPECT_EQ(memory_random(buf, 7), 7);
    pl_rand_seed(1234);
    const uint32_t w[2] = {pl_rand_xorshift(), pl_rand_xorshift()};
    EXPECT_EQ(memcmp(buf, w, 7), 0);
    EXPECT_EQ(buf[7], 0xCC);
    EXPECT_EQ(memory_random(buf, 0), 0);

    // Generator 1 draws from the C library's words.
    srand(77);
    EXPECT_EQ(memory_random_imp(1, buf, 8), 8);
    srand(77);
    const uint32_t c[2] = {pl_rand32_word(), pl_rand32_word()};
    EXPECT_EQ(memcmp(buf, c, 8), 0);

    log_capture cap;
    EXPECT_EQ(memory_random(nullptr, 4), -1);
    EXPECT_TRUE(cap.contains("expr[buf]: chk_assert failed"));
    EXPECT_EQ(memory_random_reseed(nullptr, 4), -1);
}

TEST(random, fills_from_several_threads)
{
    std::vector<std::thread> ts;
    std::vector<std::vector<uint8_t>> out(4, std::vector<uint8_t>(4096));
    for (auto &o : out)
        ts.emplace_back([&o] {
            for (int i = 0; i < 200; ++i)
                memory_random(o.data(), uint32_t(o.size()));
        });
    for (auto &t : ts)
        t.join();
    EXPECT_NE(out[0], out[1]);
}

// Login challenges and identifiers: unpredictable, never repeated, and the
// C library's generator is left alone.
TEST(random, reseeded_fill_is_secure_and_leaves_rand_alone)
{
    std::set<std::string> seen;
    uint8_t buf[128];
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(memory_random_reseed(buf, sizeof buf), 128);
        seen.emplace(reinterpret_cast<char *>(buf), sizeof buf);
    }
    EXPECT_EQ(seen.size(), 10000u);

    srand(1);
    std::vector<int> plain(8), mixed(8);
    for (auto &v : plain)
        v = rand();
    srand(1);
    for (auto &v : mixed) {
        memory_random_reseed(buf, sizeof buf);
        v = rand();
    }
    EXPECT_EQ(plain, mixed);
}

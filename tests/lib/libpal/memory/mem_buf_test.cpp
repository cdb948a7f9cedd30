#include "libpal/memory/mem_buf.h"

#include <gtest/gtest.h>

#include <string>

#include "common/alloc_fail.h"
#include "common/log_capture.h"

TEST(mem_buf, init_append_clear_exit)
{
    mem_buf b;
    ASSERT_EQ(mem_buf_init(&b, 0), 0);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(b.len, 0u);
    std::string s(4095, 'x');
    ASSERT_EQ(mem_buf_append(&b, s.data(), 4095), 0);
    EXPECT_EQ(b.capacity, 4096u); // 4095 bytes and the NUL fit
    EXPECT_EQ(b.data[4095], 0);
    mem_buf_clear(&b);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.capacity, 4096u);
    std::string t(4096, 'y');
    ASSERT_EQ(mem_buf_append(&b, t.data(), 4096), 0);
    EXPECT_EQ(b.capacity, 12288u); // twice 4097, rounded up to 4096
    ASSERT_EQ(mem_buf_append(&b, "abc", 3), 0);
    EXPECT_EQ(b.len, 4099u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data) + 4096), "abc");
    EXPECT_EQ(mem_buf_append(&b, nullptr, 0), 0);
    EXPECT_EQ(mem_buf_append(&b, nullptr, 5), -1);
    EXPECT_EQ(b.len, 4099u);
    mem_buf_exit(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    mem_buf_exit(&b);

    ASSERT_EQ(mem_buf_init(&b, 5000), 0);
    EXPECT_EQ(b.capacity, 8192u);
    mem_buf_exit(&b);

    // A zeroed header grows on its first append.
    mem_buf z;
    mem_buf_zero(&z);
    ASSERT_EQ(mem_buf_append(&z, "hi", 2), 0);
    EXPECT_EQ(z.capacity, 4096u);
    EXPECT_STREQ(reinterpret_cast<char *>(z.data), "hi");
    mem_buf_exit(&z);
}

TEST(mem_buf, ceiling_and_failures)
{
    mem_buf b;
    mem_buf_zero(&b);
    b.max = 8192;
    EXPECT_EQ(mem_buf_realloc(&b, 8191), 0);
    EXPECT_EQ(b.capacity, 8192u);
    {
        log_capture cap;
        EXPECT_EQ(mem_buf_realloc(&b, 8192), -1); // even though the capacity covers it
        EXPECT_TRUE(cap.contains("size=8192 max=8192 error: alloc too big"));
    }
    std::string s(8191, 'a');
    EXPECT_EQ(mem_buf_append(&b, s.data(), 5000), 0);
    EXPECT_EQ(mem_buf_append(&b, s.data(), 3191), 0); // 8191 and the NUL fit
    mem_buf_clear(&b);
    EXPECT_EQ(mem_buf_append(&b, s.data(), 8192 - 1), 0);
    mem_buf_clear(&b);
    EXPECT_EQ(mem_buf_append(&b, s.data(), 8191), 0);
    EXPECT_EQ(mem_buf_append(&b, "z", 1), -1); // would grow past the ceiling
    EXPECT_EQ(b.len, 8191u);
    mem_buf_clear(&b);
    EXPECT_EQ(b.len, 0u);
    mem_buf_exit(&b);
    EXPECT_EQ(b.max, 8192u);

    mem_buf c;
    {
        alloc_fail nomem(1);
        EXPECT_EQ(mem_buf_init(&c, 0), -1);
        EXPECT_EQ(c.data, nullptr);
        EXPECT_EQ(c.capacity, 0u);
    }
    ASSERT_EQ(mem_buf_append(&c, "x", 1), 0);
    std::string big(9000, 'b');
    {
        alloc_fail nomem(1);
        EXPECT_EQ(mem_buf_append(&c, big.data(), 9000), -1);
    }
    EXPECT_EQ(c.len, 1u);
    EXPECT_EQ(c.capacity, 4096u);
    EXPECT_STREQ(reinterpret_cast<char *>(c.data), "x");
    // Sizes that a uint32 cannot count are refused before anything moves.
    c.len = UINT32_MAX - 10;
    EXPECT_EQ(mem_buf_append(&c, big.data(), 100), -1);
    c.len = 1;
    mem_buf_exit(&c);
}

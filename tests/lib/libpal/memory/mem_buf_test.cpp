#include "libpal/memory/mem_buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

namespace {

// Records every size asked of realloc and refuses the huge ones, so that a
// 4 GiB request is seen without being made.
std::vector<size_t> g_asked;
void *refuse_huge_realloc(void *p, size_t size)
{
    g_asked.push_back(size);
    return size > (size_t(64) << 20) ? nullptr : realloc(p, size);
}

} // namespace

TEST(mem_buf, growth_table)
{
    enum op_kind { REALLOC, APPEND };
    static const uint8_t src[8192] = {};
    constexpr uint32_t largest = 0xFFFFF000u;
    struct {
        const char *name;
        uint32_t init_cap, max, len; // set up with mem_buf_init_max, then len forced
        op_kind op;
        uint32_t n;
        int32_t result;
        uint32_t capacity;  // afterwards
        size_t asked;       // largest size asked of realloc by the operation (0: none)
        const char *log;    // expected log line, or NULL
    } cases[] = {
        {"5000 on a new buffer", 0, 0, 0, REALLOC, 5000, 0, 8192, 8192, nullptr},
        {"8191 under max 8192", 0, 8192, 0, REALLOC, 8191, 0, 8192, 8192, nullptr},
        {"8192 at max 8192", 0, 8192, 0, REALLOC, 8192, -1, 0, 0,
         "size=8192 max=8192 error: alloc too big"},
        {"8192 at max 8192, capacity covers it", 8191, 8192, 0, REALLOC, 8192, -1, 8192, 0,
         "size=8192 max=8192 error: alloc too big"},
        {"append 4095 into 4096", 4096, 0, 0, APPEND, 4095, 0, 4096, 0, nullptr},
        {"append 4096 into 4096", 4096, 0, 0, APPEND, 4096, 0, 12288, 12288, nullptr},
        {"doubling capped at the ceiling", 4096, 8192, 0, APPEND, 4096, 0, 8192, 8192, nullptr},
        {"append reaching the ceiling", 4096, 8192, 0, APPEND, 8192, -1, 4096, 0,
         "size=8193 max=8192 error: alloc too big"},
        {"len + n + 1 past 4 GiB", 4096, 0, UINT32_MAX - 100, APPEND, 200, -1, 4096, 0, nullptr},
        {"n of 4 GiB - 1", 4096, 0, 0, APPEND, UINT32_MAX, -1, 4096, 0, nullptr},
        {"doubling past 4 GiB is capped", 4096, 0, 0, APPEND, 0x80000000u, -1, 4096, largest,
         nullptr},
        {"rounding past 4 GiB", 4096, 0, 0, REALLOC, UINT32_MAX, -1, 4096, 0, nullptr},
        {"rounding just past the largest", 4096, 0, 0, REALLOC, largest + 1, -1, 4096, 0, nullptr},
        {"the largest itself", 4096, 0, 0, REALLOC, largest, -1, 4096, largest, nullptr},
        {"size 0 never reallocates", 0, 0, 0, REALLOC, 0, 0, 0, 0, nullptr},
    };
    const pl_mem_hooks_t saved = pl_mem_hooks;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mem_buf b;
        ASSERT_EQ(mem_buf_init_max(&b, c.init_cap, c.max), 0);
        const uint32_t real_len = b.len;
        b.len = c.len;
        const mem_buf before = b;
        log_capture cap;
        g_asked.clear();
        pl_mem_hooks.realloc = refuse_huge_realloc;
        const int32_t r =
            c.op == REALLOC ? mem_buf_realloc(&b, c.n) : mem_buf_append(&b, src, c.n);
        pl_mem_hooks = saved;
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(b.capacity, c.capacity);
        const size_t asked = g_asked.empty() ? 0 : *std::max_element(g_asked.begin(), g_asked.end());
        EXPECT_EQ(asked, c.asked);
        for (size_t s : g_asked)
            EXPECT_NE(s, 0u); // never a realloc to 0, which would free the storage
        if (r < 0) {
            EXPECT_EQ(b.data, before.data);
            EXPECT_EQ(b.len, before.len);
        }
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log));
        }
        b.len = real_len;
        mem_buf_exit(&b);
    }
}

TEST(mem_buf, new_set_len_and_init_max)
{
    mem_buf *b = mem_buf_new(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096u);
    ASSERT_EQ(mem_buf_set_len(b, 5000), 0);
    EXPECT_EQ(b->len, 5000u);
    EXPECT_EQ(b->capacity, 8192u);
    ASSERT_EQ(mem_buf_set_len(b, 10), 0);
    EXPECT_EQ(b->capacity, 8192u);
    EXPECT_EQ(mem_buf_free(b), 0);
    EXPECT_EQ(mem_buf_free(nullptr), 0);

    {
        alloc_fail nomem(2); // the record comes, its storage does not
        b = mem_buf_new(0);
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->capacity, 0u);
    mem_buf_free(b);

    mem_buf m;
    {
        log_capture cap;
        EXPECT_EQ(mem_buf_init_max(&m, 8192, 8192), -1);
        EXPECT_TRUE(cap.contains("alloc too big"));
    }
    ASSERT_EQ(mem_buf_init_max(&m, 0, 8192), 0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.max, 8192u);
    EXPECT_EQ(mem_buf_set_len(&m, 8192), -1);
    EXPECT_EQ(m.len, 0u);
    mem_buf_exit(&m);
}

#include "libpal/memory/mem.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/log_capture.h"

TEST(mem, free_null_and_strdup)
{
    os_free(nullptr);
    os_free_align(nullptr);
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    char *e = os_strdup("");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    os_free(e);
    char *s = os_strdup_empty();
    EXPECT_STREQ(s, "");
    os_free(s);
    s = os_strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    os_free(s);
    EXPECT_EQ(os_strnlen("abc", 2), 2u);
    EXPECT_EQ(os_strnlen("abc", 10), 3u);
    void *d = os_memdup("x\0y", 3);
    EXPECT_EQ(memcmp(d, "x\0y", 3), 0);
    os_free(d);
}

TEST(mem, zeroed_and_calloc_overflow)
{
    auto *p = static_cast<uint8_t *>(os_malloc0(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    os_free(p);
    p = static_cast<uint8_t *>(os_calloc(8, 8));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(mem_is_filled(p, 0, 64));
    os_free(p);
    // Products that overflow size_t are refused before any allocation.
    errno = 0;
    EXPECT_EQ(os_calloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(os_calloc(size_t(1) << 33, size_t(1) << 33), nullptr);
}

static size_t last_asked;
static void *refusing_malloc(size_t n)
{
    last_asked = n;
    return nullptr;
}

TEST(mem, calloc_product_is_full_width)
{
    // A product above 32 bits reaches the allocator whole, neither refused
    // nor cut.
    pl_mem_hooks_t saved = pl_mem_hooks;
    pl_mem_hooks.malloc = refusing_malloc;
    last_asked = 0;
    void *p = os_calloc(size_t(1) << 16, (size_t(1) << 16) + 1);
    pl_mem_hooks = saved;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(last_asked, (size_t(1) << 32) + (size_t(1) << 16));
}

TEST(mem, realloc_zero_clears_only_growth)
{
    auto *p = static_cast<uint8_t *>(os_malloc(8));
    memset(p, 0xAB, 8);
    p = static_cast<uint8_t *>(os_realloc_zero(p, 8, 16));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(mem_is_filled(p, 0xAB, 8));
    EXPECT_TRUE(mem_is_filled(p + 8, 0, 8));
    memset(p, 0xCD, 16);
    p = static_cast<uint8_t *>(os_realloc_zero(p, 16, 8));
    EXPECT_TRUE(mem_is_filled(p, 0xCD, 8));
    os_free(p);

    log_capture cap;
    p = static_cast<uint8_t *>(os_realloc0(nullptr, 4));
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(cap.contains("_realloc not support extend mem clear 0"));
    os_free(p);
}

TEST(mem, failed_allocation_is_logged_and_null)
{
    log_capture cap;
    EXPECT_EQ(os_malloc(SIZE_MAX - 4096), nullptr);
    EXPECT_TRUE(cap.contains("malloc failed"));
    void *p = os_malloc(16);
    EXPECT_EQ(os_realloc(p, SIZE_MAX - 4096), nullptr);
    EXPECT_TRUE(cap.contains("realloc failed"));
    os_free(p); // the old block stays valid
}

TEST(mem, asprintf)
{
    char *out = nullptr;
    std::string big(5000, 'q');
    EXPECT_EQ(os_asprintf(&out, "%s", big.c_str()), 5000);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), big);
    os_free(out);
    EXPECT_EQ(os_asprintf(&out, "%d-%s", 7, "x"), 3);
    EXPECT_STREQ(out, "7-x");
    os_free(out);
}

static char pool_buf[64];
static size_t pool_asked;
static void *pool_alloc(void *ctx, size_t size)
{
    pool_asked = size;
    return size <= sizeof(pool_buf) ? ctx : nullptr;
}

static void *call_vasprintf_imp(char **out, void *alloc, void *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = os_vasprintf_imp(out, fmt, ap, alloc, ctx);
    va_end(ap);
    return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

TEST(mem, vasprintf_with_context_allocator)
{
    char *out = reinterpret_cast<char *>(1);
    auto n = reinterpret_cast<intptr_t>(call_vasprintf_imp(
        &out, reinterpret_cast<void *>(&pool_alloc), pool_buf, "%s=%d", "k", 12));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(pool_asked, 5u);
    EXPECT_EQ(out, pool_buf);
    EXPECT_STREQ(pool_buf, "k=12");
    std::string big(100, 'z');
    n = reinterpret_cast<intptr_t>(call_vasprintf_imp(&out, reinterpret_cast<void *>(&pool_alloc),
                                                      pool_buf, "%s", big.c_str()));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(out, nullptr);
}

TEST(mem, malloc_align_keeps_whole_pointer)
{
    for (size_t align : {size_t(1), size_t(4), size_t(16), size_t(64), size_t(4096)}) {
        for (size_t len : {size_t(0), size_t(1), size_t(10), size_t(100)}) {
            auto *p = static_cast<uint8_t *>(os_malloc_align0(len, align));
            ASSERT_NE(p, nullptr);
            auto a = reinterpret_cast<uintptr_t>(p);
            EXPECT_EQ(a % align, 0u);
            EXPECT_EQ(a % alignof(std::max_align_t), 0u);
            EXPECT_TRUE(mem_is_filled(p, 0, len));
            if (len) memset(p, 0xFF, len); // the whole block is writable (ASan checks)
            os_free_align(p);
        }
    }
    errno = 0;
    EXPECT_EQ(os_malloc_align(SIZE_MAX - 8, 16), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    log_capture cap;
    EXPECT_EQ(os_malloc_align(10, 48), nullptr); // not a power of two
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

static int hook_calls;
static void *counting_malloc(size_t n)
{
    ++hook_calls;
    return malloc(n);
}
static void *counting_realloc(void *p, size_t n)
{
    ++hook_calls;
    return realloc(p, n);
}
static void counting_free(void *p)
{
    ++hook_calls;
    free(p);
}

TEST(mem, hooks_replace_the_allocator)
{
    pl_mem_hooks_t saved = pl_mem_hooks;
    pl_malloc_init(counting_malloc, counting_realloc, counting_free);
    hook_calls = 0;
    char *s = os_strdup("abc");
    s = static_cast<char *>(os_realloc(s, 10));
    os_free(s);
    void *a = os_malloc_align(32, 64);
    os_free_align(a);
    pl_mem_hooks = saved;
    EXPECT_EQ(hook_calls, 5);
}

TEST(mem_death, hooks_refuse_null_slots)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(pl_malloc_init(nullptr, counting_realloc, counting_free), "m!=NULL");
    EXPECT_DEATH(pl_malloc_init(counting_malloc, counting_realloc, nullptr), "f!=NULL");
}

TEST(mem, facts_and_bytes)
{
    EXPECT_EQ(mem_init(), 0);
    EXPECT_EQ(mem_pagesize, sysconf(_SC_PAGESIZE));
    EXPECT_EQ(1 << mem_pageshift, mem_pagesize);
    EXPECT_GT(mem_phys_total, 0u);
    EXPECT_EQ(mem_phys_total % mem_pagesize, 0u);

    uint8_t one = 7;
    EXPECT_TRUE(mem_is_filled(&one, 7, 1));
    EXPECT_FALSE(mem_is_filled(&one, 8, 1));
    EXPECT_TRUE(mem_is_filled(nullptr, 0, 0)); // nothing to compare, no underflow
    uint8_t buf[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(mem_is_filled(buf, 0, 9));
    EXPECT_TRUE(mem_is_filled(buf, 0, 8));
    EXPECT_EQ(mem_replace_byte(buf, sizeof(buf), 0, 5), 8);
    EXPECT_TRUE(mem_is_filled(buf, 5, 8));
    EXPECT_EQ(buf[8], 1);
}

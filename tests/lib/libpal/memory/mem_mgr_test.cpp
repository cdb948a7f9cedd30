#include "libpal/memory/mem_mgr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libpal/memory/lbuf.h"

namespace {

TEST(mem_mgr, slab_remembers_its_items)
{
    mem_alloc_mgr *m = mem_slab_mgr_init(0, 12345, 20);
    ASSERT_NE(m, nullptr);
    void *a = mem_slab_mgr_malloc(m);
    void *b = mem_slab_mgr_malloc(m);
    void *c = mem_slab_mgr_malloc(m);
    ASSERT_TRUE(a && b && c);
    memset(a, 1, 20);
    mem_slab_mgr_free(m, b);
    mem_slab_mgr_free(m, nullptr);
    EXPECT_EQ(lbuf_count(m->buf), 2u);
    mem_slab_mgr_clear(m);
    EXPECT_EQ(lbuf_count(m->buf), 0u);

    auto *z = static_cast<unsigned char *>(mem_slab_mgr_malloc0(m));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(z[i], 0);
    EXPECT_EQ(lbuf_count(m->buf), 1u);
    mem_slab_mgr_exit(m); // releases the remaining item
}

TEST(mem_mgr, pool_copies_strings)
{
    mem_alloc_mgr *m = mem_pool_mgr_init(0);
    ASSERT_NE(m, nullptr);
    char *e = mem_pool_mgr_strdup(m, "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    EXPECT_STREQ(mem_pool_mgr_strdup(m, "key"), "key");
    void *blk = mem_pool_mgr_malloc(m, 1000);
    ASSERT_NE(blk, nullptr);
    memset(blk, 0xab, 1000);
    EXPECT_EQ(lbuf_count(m->buf), 3u);
    mem_pool_mgr_free(m, blk);
    EXPECT_EQ(lbuf_count(m->buf), 2u);
    mem_pool_mgr_clear(m);
    EXPECT_EQ(lbuf_count(m->buf), 0u);
    EXPECT_NE(mem_pool_mgr_malloc(m, 8), nullptr);
    mem_pool_mgr_exit(m);
}

TEST(mem_mgr_death, mode_other_than_zero_stops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mem_pool_mgr_init(1), "expr\\[0\\]: assert failed");
    EXPECT_DEATH(mem_slab_mgr_init(2, 0, 8), "expr\\[0\\]: assert failed");
}

} // namespace

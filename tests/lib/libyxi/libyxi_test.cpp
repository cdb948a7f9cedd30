#include <gtest/gtest.h>

#include "libyxi/libyxi.h"

TEST(libyxi, default_cache_name)
{
    char buf[32];
    ASSERT_EQ(0, yxi_cache_name("abc", buf, sizeof(buf)));
    EXPECT_STREQ("352441c2.cache", buf);
    ASSERT_EQ(0, yxi_cache_name("", buf, sizeof(buf)));
    EXPECT_STREQ("0.cache", buf);
    EXPECT_EQ(-1, yxi_cache_name("abc", buf, 8));
    EXPECT_STREQ("", buf);
}

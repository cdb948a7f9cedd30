#include "libpal/os/os_misc.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(os_misc, cpu_count_matches_getconf)
{
    int32_t n = os_cpu_count();
    EXPECT_GE(n, 1);
    EXPECT_EQ(os_cpu_count(), n); // kept
    FILE *f = popen("getconf _NPROCESSORS_ONLN 2>/dev/null", "r");
    ASSERT_NE(f, nullptr);
    int online = 0;
    if (fscanf(f, "%d", &online) == 1 && online > 0) {
        EXPECT_EQ(n, online);
    }
    pclose(f);
}

#include "libpal/env/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "libpal/memory/mem.h"

TEST(env, getenv_dup)
{
    ASSERT_EQ(setenv("YXD_TEST_ENV_DUP", "a b=c", 1), 0);
    char *v = os_getenv_dup("YXD_TEST_ENV_DUP");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "a b=c");
    EXPECT_NE(v, os_getenv("YXD_TEST_ENV_DUP")); // a copy of its own
    os_free(v);
    ASSERT_EQ(setenv("YXD_TEST_ENV_DUP", "", 1), 0);
    v = os_getenv_dup("YXD_TEST_ENV_DUP");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "");
    os_free(v);
    unsetenv("YXD_TEST_ENV_DUP");
    EXPECT_EQ(os_getenv_dup("YXD_TEST_ENV_DUP"), nullptr);
    EXPECT_EQ(os_getenv_dup(nullptr), nullptr);
}

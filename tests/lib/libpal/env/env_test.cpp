#include "libpal/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(env, getenv_size_reads_unit_suffixes)
{
    struct row {
        const char *text;
        uint64_t want;
    } rows[] = {
        {"1M", 1048576}, {"256k", 262144}, {"4096", 4096}, {"1G", 1ull << 30}, {"abc", 0}, {"", 0},
    };
    for (const auto &r : rows) {
        setenv("YXD_TEST_SIZE", r.text, 1);
        EXPECT_EQ(os_getenv_size("YXD_TEST_SIZE"), r.want) << r.text;
    }
    unsetenv("YXD_TEST_SIZE");
    EXPECT_EQ(os_getenv_size("YXD_TEST_SIZE"), 0u);
    EXPECT_EQ(os_getenv("YXD_TEST_SIZE"), nullptr);
    setenv("YXD_TEST_SIZE", "x", 1);
    EXPECT_STREQ(os_getenv("YXD_TEST_SIZE"), "x");
    unsetenv("YXD_TEST_SIZE");
    EXPECT_EQ(os_getenv(nullptr), nullptr);
}

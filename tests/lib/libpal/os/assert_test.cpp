#include "libpal/os/assert.h"

#include <gtest/gtest.h>

#include "common/log_capture.h"

static int32_t refuses_null(const char *p)
{
    PL_CHK_ASSERT(p != nullptr, -2);
    return 0;
}

static void refuses_null_void(const char *p, int *calls)
{
    PL_CHK_ASSERT_VOID(p != nullptr);
    ++*calls;
}

TEST(assert, chk_assert_logs_and_returns_the_error_value)
{
    log_capture cap;
    EXPECT_EQ(refuses_null("x"), 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(refuses_null(nullptr), -2);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u); // no stack text in this build: one line
    EXPECT_EQ(lines[0].level, LOG_LV_ERR);
    EXPECT_EQ(lines[0].module, "tag"); // this file sets no module tag
    EXPECT_NE(lines[0].text.find("expr[p != nullptr]: chk_assert failed"), std::string::npos)
        << lines[0].text;
    int calls = 0;
    refuses_null_void(nullptr, &calls);
    refuses_null_void("y", &calls);
    EXPECT_EQ(calls, 1);
}

TEST(assert, dump_stack_without_stack_text_logs_nothing)
{
    log_capture cap;
    pl_dump_stack();
    EXPECT_TRUE(cap.lines().empty());
}

TEST(assert_death, fatal_assertion_stops_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int v = 1;
    EXPECT_DEATH(PL_ASSERT(v == 2), "expr\\[v == 2\\]: assert failed");
    EXPECT_DEATH(pl_assert_trap(), "");
    EXPECT_EXIT(os_exit(3), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(os_exit_now(4), testing::ExitedWithCode(4), "");
}

static int32_t cmp_with_bias(const void *a, const void *b, void *data)
{
    return *static_cast<const int *>(a) - *static_cast<const int *>(b) + *static_cast<int *>(data);
}

TEST(assert, call_cmp_and_percent)
{
    int bias = 10, a = 5, b = 3;
    pl_cmp_pair pair{cmp_with_bias, &bias};
    EXPECT_EQ(pl_call_cmp(&pair, &a, &b), 12);
    pl_noop();

    pl_percent_rec r{0, 0};
    EXPECT_EQ(pl_percent_past(&r), 0);
    r = {25, 100};
    EXPECT_EQ(pl_percent_past(&r), 75);
    r = {200, 100}; // a mark above the total counts as the total
    EXPECT_EQ(pl_percent_past(&r), 0);
    r = {0, UINT64_MAX};
    EXPECT_EQ(pl_percent_past(&r), 100);
}

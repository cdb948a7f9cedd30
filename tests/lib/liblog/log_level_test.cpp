#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"

TEST(log_level, names_of_every_level)
{
    struct row {
        int32_t level;
        const char *config, *render, *prefix;
    };
    const row rows[] = {
        {2, "crit", "CRIT", "error"},   {3, "err", "ERROR", "error"},
        {4, "warn", "WARN", "warning"}, {5, "noti", "NOTI", "warning"},
        {6, "info", "INFO", "info"},    {7, "dbg", "DEBUG", "debug"},
        {8, "verb", "VERB", "debug"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.level);
        EXPECT_STREQ(log_level_config_name(r.level), r.config);
        EXPECT_STREQ(log_level_render_name(r.level), r.render);
        EXPECT_STREQ(log_level_prefix_name(r.level), r.prefix);
        EXPECT_EQ(log_level_from_name(r.config), r.level);
    }
    for (int32_t lv : {-1, 0, 1, 9, 255}) {
        EXPECT_EQ(log_level_config_name(lv), nullptr);
        EXPECT_EQ(log_level_render_name(lv), nullptr);
        EXPECT_EQ(log_level_prefix_name(lv), nullptr);
    }
    EXPECT_STREQ(log_level_names, "verb|dbg|info|noti|warn|err|crit");
}

TEST(log_level, unknown_name_is_refused_loudly)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_level_from_name("DBG"), -1); // case matters
    EXPECT_EQ(log_level_from_name("debug"), -1);
    EXPECT_EQ(log_level_from_name(""), -1);
    EXPECT_EQ(log_level_from_name(nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: invalid level [DBG]\n"), std::string::npos);
    EXPECT_NE(err.find("error: invalid level [debug]\n"), std::string::npos);
}

TEST(log_level, tag_words)
{
    struct row {
        const char *tags;
        uint32_t flags;
        const char *complaint; // expected on stderr, or nullptr
    };
    const row rows[] = {
        {"", 0x20, nullptr},
        {nullptr, 0x20, nullptr},
        {"tid", 0x21, nullptr},
        {"tid|time|func", 0x27, nullptr},
        {"file", 0x38, nullptr},
        {"no_colour", 0x00, nullptr},
        {"tid_name|no_colour", 0x80, nullptr},
        {"time|time_ms", 0x60, nullptr},  // time_ms clears time
        {"time_ms|time", 0x62, nullptr},  // words apply in list order
        {"time|bogus", 0x22, "Invalid tags: [bogus]\n"},
        {"tid||func", 0x25, nullptr},     // empty words are skipped
        {"TID", 0x20, "Invalid tags: [TID]\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.tags ? r.tags : "(null)");
        testing::internal::CaptureStderr();
        EXPECT_EQ(log_flags_2_int(r.tags), r.flags);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.complaint)
            EXPECT_EQ(err, r.complaint);
        else
            EXPECT_EQ(err, "");
    }
}

TEST(log_level, result_pickers)
{
    EXPECT_EQ(log_level_pick(true, true, 7, 8), LOG_LV_ERR);
    EXPECT_EQ(log_level_pick(false, true, 7, 8), LOG_LV_ERR);
    EXPECT_EQ(log_level_pick(true, false, 7, 8), 7);
    EXPECT_EQ(log_level_pick(false, false, 7, 8), 8);

    // untimed: the start is left alone
    uint64_t start = 12345;
    EXPECT_EQ(log_level_for_result(false, false, &start, 7, 8), 8);
    EXPECT_EQ(log_level_for_result(false, true, &start, 7, 8), LOG_LV_ERR);
    EXPECT_EQ(start, 12345u);

    // timed: the start becomes the elapsed time
    uint64_t now = os_clock_ms();
    start = now;
    EXPECT_EQ(log_level_for_result(true, false, &start, 7, 8), 7);
    EXPECT_LT(start, 3000u);
    start = now - 5000;
    EXPECT_EQ(log_level_for_result(true, false, &start, 7, 8), LOG_LV_WARN);
    EXPECT_GE(start, 5000u);
    start = now - 5000;
    EXPECT_EQ(log_level_for_result(true, true, &start, 7, 8), LOG_LV_ERR);
}

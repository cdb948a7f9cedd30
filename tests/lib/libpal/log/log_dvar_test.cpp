// "log.level" in a variable registry.
#include "libpal/log/log_dvar.h"

#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/value/value2.h"

TEST(log_dvar, level_is_read_and_set_through_the_registry)
{
    const int32_t before = log2_get_level(nullptr);
    dvar_mgr *m = dvar_mgr_new();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(log_dvar_register(m), 0);
    dvar_item *v = dvar_mgr_find(m, "log.level");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, DVAR_TYPE_ENUM);

    char buf[8192];
    log2_set_level(nullptr, LOG_LV_INFO);
    ASSERT_EQ(dvar_mgr_get(v, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "info");

    char err[DVAR_ERR_SIZE] = "";
    EXPECT_EQ(dvar_mgr_set(m, "log.level", "err", err), 0);
    EXPECT_EQ(log2_get_level(nullptr), LOG_LV_ERR);
    {
        log_capture cap; // the filter follows
        log_warn("filtered");
        log_error("kept");
        EXPECT_FALSE(cap.contains("filtered"));
        EXPECT_TRUE(cap.contains("kept"));
    }
    EXPECT_LT(dvar_mgr_set(m, "log.level", "loud", err), 0);
    EXPECT_STREQ(err, "invalid param [loud]\n");
    EXPECT_EQ(log2_get_level(nullptr), LOG_LV_ERR);

    char *help = dvar_mgr_help(m);
    ASSERT_NE(help, nullptr);
    EXPECT_STREQ(help,
                 "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n");
    os_free(help);
    {
        log_capture cap; // once per registry
        EXPECT_EQ(log_dvar_register(m), -1);
        EXPECT_TRUE(cap.contains("error: var=log.level already exists"));
    }
    dvar_mgr_free(m);
    log2_set_level(nullptr, before);
}

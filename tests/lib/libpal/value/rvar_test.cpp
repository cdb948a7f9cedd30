// Show variable registry.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/rvar.h"

namespace
{
rvar_mgr *g_seen_mgr;
char *view(rvar_mgr *m, const char *name)
{
    g_seen_mgr = m;
    std::string s = std::string("view of ") + name;
    return os_strdup(s.c_str());
}
} // namespace

TEST(rvar, registry)
{
    rvar_mgr *m = rvar_mgr_new();
    ASSERT_NE(m, nullptr);
    rvar_item config{"config", "the settings", view};
    rvar_item again{"config", "", view};
    rvar_item noproc{"ctx", "", nullptr};
    rvar_item block{"block", "block devices", view};
    EXPECT_EQ(rvar_mgr_help(m), nullptr);
    {
        log_capture cap;
        EXPECT_EQ(rvar_mgr_add(m, &config), 0);
        EXPECT_EQ(rvar_mgr_add(m, &again), -1);
        EXPECT_TRUE(cap.contains("error: var=config already exists\n"));
        EXPECT_EQ(rvar_mgr_add(m, &noproc), -1);
        EXPECT_TRUE(cap.contains("var=ctx init error\n"));
    }
    EXPECT_EQ(rvar_mgr_add(m, &block), 0);
    EXPECT_EQ(rvar_mgr_has(m, "block"), 1);
    EXPECT_EQ(rvar_mgr_has(m, "ctx"), 0);
    EXPECT_EQ(rvar_mgr_find(m, "config"), &config);

    char *help = rvar_mgr_help(m);
    EXPECT_STREQ(help, "show config -- the settings\nshow block -- block devices\n");
    os_free(help);
    char *v = rvar_mgr_get(m, "block");
    EXPECT_STREQ(v, "view of block");
    EXPECT_EQ(g_seen_mgr, m);
    os_free(v);
    EXPECT_EQ(rvar_mgr_get(m, "nothing"), nullptr);
    str_array *names = rvar_mgr_names(m);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 2u);
    EXPECT_STREQ(names->items[0], "config");
    EXPECT_STREQ(names->items[1], "block");
    str_array_free(names);
    EXPECT_EQ(rvar_mgr_free(m), 0);
}

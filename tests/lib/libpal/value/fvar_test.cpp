// Function variable registry.
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/fvar.h"

namespace
{
std::string g_args;
void *g_ctx;
int32_t run(void *ctx, int32_t argc, char **argv)
{
    g_ctx = ctx;
    g_args.clear();
    for (int32_t i = 0; i < argc; i++)
        g_args += std::string(argv[i]) + ",";
    return argc * 10;
}
} // namespace

TEST(fvar, registry)
{
    fvar_mgr *m = fvar_mgr_new();
    ASSERT_NE(m, nullptr);
    fvar_item smctl{"smctl", "S.M.A.R.T. query", run};
    fvar_item again{"smctl", "", run};
    fvar_item noproc{"update", "", nullptr};
    EXPECT_EQ(fvar_mgr_help(m, "call"), nullptr);
    {
        log_capture cap;
        EXPECT_EQ(fvar_mgr_add(m, &smctl), 0);
        EXPECT_EQ(fvar_mgr_add(m, &again), -1);
        EXPECT_TRUE(cap.contains("error: var=smctl already exists\n"));
        EXPECT_EQ(fvar_mgr_add(m, &noproc), -1);
        EXPECT_TRUE(cap.contains("var=update init error\n"));
    }
    EXPECT_EQ(fvar_mgr_has(m, "smctl"), 1);
    EXPECT_EQ(fvar_mgr_has(m, "update"), 0);
    char *help = fvar_mgr_help(m, "call");
    EXPECT_STREQ(help, "call smctl -- S.M.A.R.T. query\n");
    os_free(help);

    char a0[] = "smctl", a1[] = "/dev/sda";
    char *argv[] = {a0, a1, nullptr};
    int ctx = 0;
    EXPECT_EQ(fvar_mgr_call(m, "smctl", &ctx, 2, argv), 20);
    EXPECT_EQ(g_args, "smctl,/dev/sda,");
    EXPECT_EQ(g_ctx, &ctx);
    EXPECT_EQ(fvar_mgr_call(m, "nothing", &ctx, 2, argv), VERR_NOT_IMPLEMENTED);
    str_array *names = fvar_mgr_names(m);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 1u);
    EXPECT_STREQ(names->items[0], "smctl");
    str_array_free(names);
    EXPECT_EQ(fvar_mgr_free(m), 0);
}

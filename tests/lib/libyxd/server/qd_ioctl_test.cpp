// The ioctl sub-commands against a live server, driven by yxd_ioctl.py:
// path and handle operations beside python3's os module and coreutils,
// the session sub-commands, and what restricted accounts may not do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/libyxd/server/files_server.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_ioctl.h"

using namespace yxd_test;

TEST(qd_ioctl, path_and_handle_sub_commands_match_the_system)
{
    if (geteuid() != 0) GTEST_SKIP() << "the owner cases need root";
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("paths", "", "yxd_ioctl.py"), "ok");
}

TEST(qd_ioctl, session_sub_commands)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("session", "", "yxd_ioctl.py"), "ok");
}

TEST(qd_ioctl, restricted_accounts_are_refused_and_nothing_changes)
{
    if (geteuid() != 0) GTEST_SKIP() << "the device-node cases need root";
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("rights", "", "yxd_ioctl.py"), "ok");
}

TEST(qd_ioctl, gconf_sets_the_timeouts_of_later_opens)
{
    struct row {
        const char *text;
        int32_t result, read_ms, write_ms;
    } rows[] = {
        {"read_timeout=5\nwrite_timeout=7\nfoo=1", 0, 5000, 7000},
        {"write_timeout=2", 0, 5000, 2000},
        {"", 0, 5000, 2000},
        {"read_timeout=0", 0, 0, 2000},
        {"read_timeout=3\nwrite_timeout=x", -1, 0, 2000}, // nothing applied
        {"write_timeout=12x", -1, 0, 2000},
        {"write_timeout=-1", -1, 0, 2000},
        {"write_timeout=2147484", -1, 0, 2000}, // past the int32 milliseconds
    };
    qd_ctx *ctx = qd_ctx_new();
    ASSERT_NE(ctx, nullptr);
    for (const auto &r : rows) {
        errp_reset(&ctx->err);
        EXPECT_EQ(srv_gconf(ctx, r.text), r.result) << r.text;
        EXPECT_EQ(ctx->h_read_timeout, r.read_ms) << r.text;
        EXPECT_EQ(ctx->h_write_timeout, r.write_ms) << r.text;
        if (r.result < 0) EXPECT_EQ(ctx->err.code, -2) << r.text;
    }
    qd_ctx_free(ctx);
}

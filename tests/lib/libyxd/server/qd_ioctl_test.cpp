// The ioctl sub-commands against a live server, driven by yxd_ioctl.py:
// path and handle operations beside python3's os module and coreutils,
// the session sub-commands, and what restricted accounts may not do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/files_server.h"
#include "libyxd/server/qd_conf.h"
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
        if (r.result < 0) {
            EXPECT_EQ(ctx->err.code, VERR_INVALID_PARAMETER) << r.text;
        }
    }
    qd_ctx_free(ctx);
}

// Each path sub-command logs one trace line of its own layout; a text
// without its tabs logs which tab is missing.
TEST(qd_ioctl, path_sub_commands_trace_their_arguments)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    struct row {
        int32_t cmd;
        const char *text; // $T: the scratch folder
        const char *line; // what the log holds, $T expanded
    } rows[] = {
        {YXD_IOCTL_MKDIR, "$T/data/m", "[$T/data/m] time=["},
        {YXD_IOCTL_MKDIR2, "$T/data/m2\t448", "[$T/data/m2] mode=0x1c0 time=["},
        {YXD_IOCTL_MKFIFO, "$T/data/fi\t420", "[$T/data/fi] mode=0x1a4 time=["},
        {YXD_IOCTL_TOUCH, "$T/data/t", "[$T/data/t] time=["},
        {YXD_IOCTL_LINK, "$T/data/h\t$T/data/t", "[$T/data/h]->[$T/data/t] time=["},
        {YXD_IOCTL_SYMLINK, "$T/data/s\tt", "[$T/data/s]->[t] time=["},
        {YXD_IOCTL_CHOWN, "$T/data/t\t0\t0", "[$T/data/t] owner=0 group=0 time=["},
        {YXD_IOCTL_TRUNCATE, "$T/data/t\t5", "[$T/data/t] len=5 time=["},
        {YXD_IOCTL_SET_ATTRIB, "$T/data/t\t32", "[$T/data/t] attrb=0x20 time=["},
        {YXD_IOCTL_RENAME, "$T/data/t\t$T/data/u\t1",
         "[$T/data/t] -> [$T/data/u] replace_if_exist=1 time=["},
        {YXD_IOCTL_REMOVE2, "$T/data/u\t0", "[$T/data/u] time=["},
        {YXD_IOCTL_RMDIR, "$T/data/zz", "] eno=2 [No such file or directory]"},
        {YXD_IOCTL_RMDIR2, "$T/data/nope", "buf=[$T/data/nope] find 1t error"},
        {YXD_IOCTL_RENAME, "$T/data/a\t$T/data/b", "find 2t error"},
        {YXD_IOCTL_CHMOD, "$T/data/m", "buf=[$T/data/m] error param"},
    };
    std::string calls;
    for (const row &r : rows) {
        std::string text = r.text;
        for (size_t at; (at = text.find('\t')) != std::string::npos;)
            text.replace(at, 1, "\\t");
        calls += std::string(calls.empty() ? "" : ", ") + "[" + std::to_string(r.cmd) + ", \"" +
                 text + "\"]";
    }
    g_qd_conf.trace_file_access_enable = 1;
    log_capture log;
    std::string out = fs.run("calls", ", \"calls\": [" + calls + "]", "yxd_ioctl.py");
    g_qd_conf.trace_file_access_enable = 0;
    ASSERT_EQ(out, "ok");
    for (const row &r : rows) {
        std::string want = r.line;
        for (size_t at; (at = want.find("$T")) != std::string::npos;)
            want.replace(at, 2, fs.T);
        EXPECT_TRUE(log.contains(want)) << r.cmd << ": " << want;
    }
}

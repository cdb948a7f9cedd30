// Stat and information requests against python3's os module and coreutils,
// and the stat text that restores read.
#include "libyxd/server/qd_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/files_server.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/sysinfo.h"
#include "libyxd/server/qd_ctx.h"

using namespace yxd_test;

TEST(qd_stat, paths_and_handles_equal_python_and_coreutils)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("stat"), "ok");
}

TEST(qd_stat, statfs_info_and_lsblk)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    std::string type = run("stat -f -c %t " + sq(fs.T));
    std::string name = os_fs_type(static_cast<uint32_t>(strtoul(type.c_str(), nullptr, 16)));
    std::string host = run("hostname");
    EXPECT_EQ(fs.run("info", ", \"fs_name\": \"" + name + "\", \"hostname\": \"" + host + "\""),
              "ok");
}

TEST(qd_stat, stat_text)
{
    qd_ctx *ctx = qd_ctx_new();
    ASSERT_NE(ctx, nullptr);
    char good[] = "2\t81a4\t0\t65000000\t65000001\t65000002\t1000\t1001";
    os_file_setstat rec{};
    EXPECT_EQ(qd_scanf_file_set_stat(ctx, &rec, good), 8);
    EXPECT_EQ(rec.type, 2u);
    EXPECT_EQ(rec.mode, 0100644u);
    EXPECT_EQ(rec.alt_mode, 0u);
    EXPECT_EQ(rec.ctime, 0x65000000);
    EXPECT_EQ(rec.mtime, 0x65000001);
    EXPECT_EQ(rec.atime, 0x65000002);
    EXPECT_EQ(rec.uid, 1000u);
    EXPECT_EQ(rec.gid, 1001u);
    EXPECT_EQ(rec.link_target, nullptr);
    // Seven values, a bad number, an empty text: -2 and nothing set.
    const char *bad[] = {"2\t81a4\t0\t65000000\t65000001\t65000002\t1000", "2\tzz\t0\t1\t1\t1\t1\t1",
                         ""};
    for (const char *b : bad) {
        std::string text = b;
        os_file_setstat r{};
        log_capture cap;
        errp_reset(&ctx->err);
        EXPECT_EQ(qd_scanf_file_set_stat(ctx, &r, text.data()), -1) << b;
        EXPECT_EQ(ctx->err.code, -2) << b;
        EXPECT_STREQ(errp_str(&ctx->err), "Invalid parameter.");
        EXPECT_TRUE(cap.contains("error: ret!=8")) << b;
        EXPECT_EQ(r.mode, 0u);
        EXPECT_EQ(r.uid, 0u);
    }
    qd_ctx_free(ctx);
}

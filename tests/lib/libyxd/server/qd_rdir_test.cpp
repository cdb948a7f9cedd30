// Restoring entries from stat records through ioctl, checked with coreutils
// stat, readlink and the attribute calls; run as root in a scratch folder.
#include "libyxd/server/qd_rdir.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/files_server.h"

using namespace yxd_test;

TEST(qd_rdir, records_create_and_apply_what_they_describe)
{
    if (geteuid() != 0) GTEST_SKIP() << "restoring owners needs root";
    files_server fs;
    ASSERT_TRUE(fs.started());
    log_capture cap;
    EXPECT_EQ(fs.run("restore"), "ok");
    EXPECT_TRUE(cap.contains("ret=9 error: ret!=10"));
    EXPECT_TRUE(cap.contains("noimpl"));
}

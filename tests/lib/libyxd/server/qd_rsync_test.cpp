// rsync-style jobs through ioctl2 against a live server in this process,
// driven by yxd_rsync.py and compared with rdiff.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/rw_server.h"

using namespace yxd_test;

namespace
{

std::string run_rsync(const rw_server &s, const std::string &scenario)
{
    std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_rsync.py";
    return run(py3() + " " + script + " " + scenario + " " + sq(s.cfg("")));
}

} // namespace

TEST(qd_rsync, jobs_match_rdiff)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    EXPECT_EQ(run_rsync(s, "rdiff"), "ok");
}

TEST(qd_rsync, arguments_failures_and_closing)
{
    if (geteuid() != 0) GTEST_SKIP() << "the owner cases need root";
    log_capture logs;
    rw_server s;
    ASSERT_TRUE(s.started);
    EXPECT_EQ(run_rsync(s, "behaviour"), "ok");
    EXPECT_TRUE(logs.contains("invalid block_len=0"));
}

// A second session's patch of the same target leaves the first's file
// alone while the first is still to put it in place.
TEST(qd_rsync, two_sessions_patch_one_target_in_turn)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    EXPECT_EQ(run_rsync(s, "two_sessions"), "ok");
}

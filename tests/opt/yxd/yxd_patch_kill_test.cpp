// An rsync patch whose daemon is killed (SIGKILL) halfway leaves its
// temporary file beside the target; the next patch of that target, by the
// daemon started again, removes it and nothing else beside the target.
// Driven by yxd_rsync.py's "killed" and "after_kill" scenarios.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "yxd_daemon_site.h"

namespace
{

std::string rsync_scenario(const std::string &name, const std::string &cfg)
{
    std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_rsync.py";
    return shell_out(yxd_run::py3() + " " + script + " " + name + " " + quote(cfg));
}

} // namespace

TEST(yxd_patch, the_next_patch_removes_what_a_killed_daemon_left)
{
    daemon_site d("");
    ASSERT_TRUE(d.start(d.port)) << d.log();
    std::filesystem::create_directories(d.dir + "/data");
    auto cfg = [&](pid_t pid) {
        return "{\"port\": " + std::to_string(d.port) +
               ", \"tls_port\": 0, \"user\": \"admin\", \"passwd\": \"adminpw\", \"cert\": \"\", "
               "\"dir\": \"" +
               d.dir + "/data\", \"pid\": " + std::to_string(pid) + ", \"target\": \"" + d.dir +
               "/data/big.bin\"}";
    };
    EXPECT_EQ(rsync_scenario("killed", cfg(d.pid)), "ok\n");
    EXPECT_EQ(d.wait_exit(20000), -2);
    // The next start writes a log of its own, where its pid is read.
    std::filesystem::rename(d.dir + "/log.txt", d.dir + "/log.killed.txt");
    ASSERT_TRUE(d.start(d.port)) << d.log();
    EXPECT_EQ(rsync_scenario("after_kill", cfg(d.pid)), "ok\n");
}

// RAID projects and write caches served as block devices by a live server
// to the python3 client, under a user confined to one directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/libyxd/server/files_server.h"

using namespace yxd_test;

TEST(qd_yxi, volumes_serve_reads_and_writes_inside_the_users_rules)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    // The server's write-cache directory, read at each open.
    setenv("YX_CACHE", (fs.T + "/cache").c_str(), 1);
    EXPECT_EQ(fs.run("volumes", "", "yxd_yxi.py"), "ok");
    unsetenv("YX_CACHE");
}

// Two restricted accounts that may write the same folder: a write cache
// belongs to one account and one base.
TEST(qd_yxi, write_caches_belong_to_one_account_and_one_base)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    setenv("YX_CACHE", (fs.T + "/cache").c_str(), 1);
    EXPECT_EQ(fs.run("caches", "", "yxd_yxi.py"), "ok");
    unsetenv("YX_CACHE");
}

// Handle requests through the python client: seek, times, truncate, sync,
// fill patterns against tr, locks against another process, attributes
// against getfattr, close; and what a read-only server still allows.
#include "libyxd/server/qd_fhandle.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/libyxd/server/files_server.h"

using namespace yxd_test;

TEST(qd_fhandle, handle_requests_against_peers)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("handles"), "ok");
}

TEST(qd_fhandle, readonly_server_refuses_changes_only)
{
    files_server fs("readonly=1\n");
    ASSERT_TRUE(fs.started());
    run("head -c 70000 /dev/urandom > " + sq(fs.T + "/data/ro.bin"));
    EXPECT_EQ(fs.run("readonly"), "ok");
}

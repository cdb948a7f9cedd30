// Attacks on the file requests by restricted accounts: set-id modes,
// privileged attributes, links out of their tree, paths through links,
// huge lengths, writes after writing was forbidden, foreign handles. After
// every row the server serves, nothing outside the tree changed and its
// memory did not grow by what a row asked for.
#include <gtest/gtest.h>

#include <string>

#include "lib/libyxd/server/files_server.h"

using namespace yxd_test;

TEST(qd_files_attack, restricted_accounts_stay_inside)
{
    if (geteuid() != 0) GTEST_SKIP() << "the owners of the table need root";
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("attack"), "ok");
}

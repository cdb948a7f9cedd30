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

// Names judged and used as they stand: a directory whose name ends in
// " (deleted)" (beside one without the suffix, alone, and as the sibling of
// an account's tree), a trailing "/" after a link or a file (refused by the
// changes as python3's os refuses them), and a directory handle whose
// directory was removed meanwhile; no file, node or link made at a name
// written with a trailing "/" (as python3's os answers); for the default
// account and "writer". "writer", allowed T/data/ only, gets nothing of
// T/"data (deleted)"/ by any request, the hash and listing ones included,
// also through ".." or a link.
TEST(qd_files_attack, names_are_taken_as_they_stand)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("names"), "ok");
}

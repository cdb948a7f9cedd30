// Restoring entries from stat records through ioctl, checked with coreutils
// stat, readlink and the attribute calls; recursive listings against find;
// run as root in a scratch folder.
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

TEST(qd_rdir, walks_equal_find_with_and_without_filters)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("walk", "", "yxd_rdir.py"), "ok");
}

TEST(qd_rdir, listings_driven_by_directory_equal_find)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("enum", "", "yxd_rdir.py"), "ok");
}

// A directory named like an entry line or an end record forges nothing:
// every name of every record is escaped alike.
TEST(qd_rdir, names_with_control_characters_list_as_os_walk_gives_them)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("control_names", "", "yxd_rdir.py"), "ok");
}

TEST(qd_rdir, listings_keep_to_the_users_rules)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("rules", "", "yxd_rdir.py"), "ok");
}

// A listing whose lists drop every name of a large directory (seconds of
// work), with a read waiting for its records, stops when its client drops
// the connection: in both modes, and on a session kept for a later
// connection.
TEST(qd_rdir, listings_stop_within_a_second_of_their_client_dropping)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    for (const std::string mode : {"walk", "enum", "detached"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(fs.run("drop_walk", ", \"mode\": \"" + mode + "\"", "yxd_rdir.py"), "dropped");
        EXPECT_LT(cpu_a_second_later(), 0.25);
    }
}

TEST(qd_rdir, one_entry_equals_lstat)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("ldirent", "", "yxd_rdir.py"), "ok");
}

TEST(qd_rdir, batch_commands_equal_coreutils)
{
    if (geteuid() != 0) GTEST_SKIP() << "setting owners needs root";
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("commands", "", "yxd_mfile.py"), "ok");
}

// A hard link as "ln -f" makes it: the new name keeps its file whenever
// the link cannot be made.
TEST(qd_rdir, batch_hard_links_equal_ln_f)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("ln", "", "yxd_mfile.py"), "ok");
}

TEST(qd_rdir, batch_names_keep_to_the_users_rules)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("rules", "", "yxd_mfile.py"), "ok");
}

// "link/" deletes nothing (ENOTDIR's status, as python3's os answers), a
// directory named "z (deleted)" is itself, no file, link or hard link is
// made at "name/" (python3's os's status, nothing cleared for it), and an
// account allowed T/data/ gets nothing of T/"data (deleted)"/.
TEST(qd_rdir, batch_names_are_taken_as_they_stand)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("names", "", "yxd_mfile.py"), "ok");
}

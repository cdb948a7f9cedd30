#include "libpal/os/os_dir.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../network/net_peer.h"

TEST(os_dir, lists_every_raw_entry_and_counts_them)
{
    net_test::temp_dir dir;
    std::ofstream(dir.file("a.txt")) << "a";
    std::filesystem::create_directory(dir.file("sub"));
    std::ofstream(dir.file("z")) << "";
    os_dir *d = os_opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(os_dir_path(d)), dir.path());
    std::vector<std::string> names;
    while (os_dirent *e = os_readdir(d)) {
        names.push_back(e->name);
        EXPECT_EQ(e->link[0], '\0');
        EXPECT_EQ(e->xattr, nullptr);
    }
    EXPECT_EQ(errno, 0); // the end, not a failure
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt", "sub", "z"}));
    EXPECT_EQ(os_telldir(d), 5u);
    EXPECT_EQ(os_readdir(d), nullptr);
    EXPECT_EQ(os_closedir(d), 0);

    errno = 0;
    EXPECT_EQ(os_opendir(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_opendir(dir.file("a.txt").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(os_dir, realpath_agrees_with_coreutils)
{
    net_test::temp_dir dir;
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_directory_symlink(dir.file("real"), dir.file("via"));
    char out[4096];
    std::string peer = net_test::run("realpath '" + dir.file("via/../via/.") + "'");
    while (!peer.empty() && peer.back() == '\n') peer.pop_back();
    EXPECT_EQ(std::string(os_realpath(dir.file("via/../via/.").c_str(), out)), peer);
    EXPECT_EQ(peer, std::filesystem::canonical(dir.file("real")).string());
    EXPECT_STREQ(os_realpath(dir.file("missing/x").c_str(), out), "");
}

// Whether an open directory still stands is asked of the directory itself:
// moved it stands, removed it does not, and its old name is never looked at.
TEST(os_dir, removed_is_told_by_the_directory_not_its_name)
{
    net_test::temp_dir dir;
    std::filesystem::create_directory(dir.file("a"));
    os_dir *d = os_opendir(dir.file("a").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(os_dir_removed(d), 0);
    std::filesystem::rename(dir.file("a"), dir.file("b"));
    std::filesystem::create_directory(dir.file("a")); // another at the old name
    EXPECT_EQ(os_dir_removed(d), 0);
    std::filesystem::remove(dir.file("a"));
    std::filesystem::remove(dir.file("b"));
    EXPECT_EQ(os_dir_removed(d), 1);
    EXPECT_EQ(os_closedir(d), 0);
}

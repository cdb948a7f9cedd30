#include "common/tmp_dir.h"
#include "libpal/os/os_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(os_dir, filter_reads_matching_names_and_counts_all)
{
    tmp_dir t;
    const std::string dir = t.str();
    for (const char *n : {"a.log", "b.txt", "c.core", "d.LOG", "e|f.log", ".h.txt"})
        std::ofstream(dir + "/" + n) << "x";

    const struct {
        const char *filter;
        std::vector<std::string> want;
    } rows[] = {
        {"*.log|*.txt", {".h.txt", "a.log", "b.txt", "e|f.log"}},
        {"*.core", {"c.core"}},
        {"", {".", "..", ".h.txt", "a.log", "b.txt", "c.core", "d.LOG", "e|f.log"}},
        {nullptr, {".", "..", ".h.txt", "a.log", "b.txt", "c.core", "d.LOG", "e|f.log"}},
        {"nothing", {}},
    };
    for (const auto &r : rows) {
        os_dir *d = os_opendir_filter(dir.c_str(), r.filter);
        ASSERT_NE(d, nullptr);
        std::vector<std::string> names;
        while (os_dirent *e = os_readdir(d))
            names.push_back(e->name);
        EXPECT_EQ(errno, 0);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, r.want) << (r.filter ? r.filter : "(null)");
        EXPECT_EQ(os_telldir(d), 8u); // every raw entry counts
        os_closedir(d);
    }
    errno = 0;
    EXPECT_EQ(os_opendir_filter((dir + "/none").c_str(), "*"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A cancel check is asked every OS_DIR_CANCEL_EVERY raw entries, however
// few the filter keeps: a yes ends that read with ECANCELED, and the next
// read goes on from there, nothing lost or read twice.
TEST(os_dir, cancelled_reads_go_on_where_they_stopped)
{
    tmp_dir t;
    const std::string dir = t.str();
    for (int i = 0; i < 1000; i++)
        std::ofstream(dir + "/f" + std::to_string(i));
    std::ofstream(dir + "/zz");
    os_dir *d = os_opendir_filter(dir.c_str(), "zz|f7??");
    ASSERT_NE(d, nullptr);
    int asked = 0;
    os_dir_set_cancel(
        d, [](void *u) { return ++*static_cast<int *>(u) == 2; }, &asked);
    std::vector<std::string> names;
    int cancelled = 0;
    for (;;) {
        errno = 0;
        os_dirent *e = os_readdir(d);
        if (e) {
            names.push_back(e->name);
        } else if (errno == ECANCELED) {
            ++cancelled;
            EXPECT_EQ(os_telldir(d), 2u * OS_DIR_CANCEL_EVERY);
        } else {
            break;
        }
    }
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(cancelled, 1);
    EXPECT_GE(asked, 3);
    EXPECT_EQ(names.size(), 101u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.back(), "zz");
    EXPECT_EQ(os_telldir(d), 1003u);
    os_closedir(d);
}

// An open directory keeps its pattern's text only: the first read compiles
// it, os_dir_free_compiled_filter gives it up, and the next read compiles
// it again and goes on filtering where the last one stopped.
TEST(os_dir, the_compiled_filter_lives_from_a_read_to_its_release)
{
    tmp_dir t;
    const std::string dir = t.str();
    for (const char *n : {"a.img", "b.txt", "c.img", "d.txt", "e.img"})
        std::ofstream(dir + "/" + n);
    // A pattern at the request bound that cuts the bytes into many classes.
    std::string filter = "*.img";
    for (unsigned char c = '0'; filter.size() + 3 <= 4096; c = c == 'z' ? '0' : c + 1)
        filter += std::string("|x") + char(c);
    os_dir *d = os_opendir_filter(dir.c_str(), filter.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(os_dir_compiled_filter_bytes(d), 0u);
    std::vector<std::string> names;
    for (os_dirent *e; names.size() < 2 && (e = os_readdir(d));) {
        names.push_back(e->name);
        EXPECT_GT(os_dir_compiled_filter_bytes(d), 0u);
    }
    os_dir_free_compiled_filter(d);
    EXPECT_EQ(os_dir_compiled_filter_bytes(d), 0u);
    while (os_dirent *e = os_readdir(d))
        names.push_back(e->name);
    EXPECT_EQ(errno, 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.img", "c.img", "e.img"}));
    os_dir_free_compiled_filter(d);
    os_closedir(d);
    // Without a pattern nothing is compiled.
    d = os_opendir_filter(dir.c_str(), "");
    ASSERT_NE(d, nullptr);
    EXPECT_NE(os_readdir(d), nullptr);
    EXPECT_EQ(os_dir_compiled_filter_bytes(d), 0u);
    os_closedir(d);
}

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

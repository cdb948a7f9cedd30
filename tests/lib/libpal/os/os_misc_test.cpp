#include "libpal/os/os_misc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

TEST(os_misc, cpu_count_matches_getconf)
{
    int32_t n = os_cpu_count();
    EXPECT_GE(n, 1);
    EXPECT_EQ(os_cpu_count(), n); // kept
    FILE *f = popen("getconf _NPROCESSORS_ONLN 2>/dev/null", "r");
    ASSERT_NE(f, nullptr);
    int online = 0;
    if (fscanf(f, "%d", &online) == 1 && online > 0) {
        EXPECT_EQ(n, online);
    }
    pclose(f);
}

TEST(os_misc, find_exe_along_path)
{
    char out[4096], real[4096];
    // A bare name: the first executable file along PATH, made canonical.
    std::string peer;
    FILE *f = popen("command -v sh", "r");
    ASSERT_NE(f, nullptr);
    char line[4096] = "";
    if (fgets(line, sizeof line, f)) peer = line;
    pclose(f);
    while (!peer.empty() && peer.back() == '\n')
        peer.pop_back();
    ASSERT_NE(realpath(peer.c_str(), real), nullptr);
    EXPECT_EQ(os_find_exe("sh", out, sizeof out), 0);
    EXPECT_STREQ(out, real);

    EXPECT_EQ(os_find_exe("no_such_prog_xyz_5", out, sizeof out), -1);
    EXPECT_STREQ(out, "no_such_prog_xyz_5");
    // A path is made canonical whether or not it exists.
    EXPECT_EQ(os_find_exe("/bin/../bin/sh", out, sizeof out), 0);
    ASSERT_NE(realpath("/bin/sh", real), nullptr);
    EXPECT_STREQ(out, real);
    EXPECT_EQ(os_find_exe("/nonexistent/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "/nonexistent/x");
    // Directories along PATH do not count.
    const char *old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", "/:/usr/bin", 1);
    EXPECT_EQ(os_find_exe("bin", out, sizeof out), -1);
    setenv("PATH", saved.c_str(), 1);
}

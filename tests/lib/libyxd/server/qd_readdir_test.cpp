// Directory requests against python3's os.scandir and os.lstat: batches,
// escapes, positions, patterns, failures and handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/files_server.h"
#include "libpal/os/os_dir.h"
#include "libyxd/server/qd_opendir.h"

using namespace yxd_test;

TEST(qd_readdir, batches_of_a_large_directory_against_python)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("dirs"), "ok");
}

TEST(qd_readdir, lines_escape_names_and_stop_at_the_room)
{
    static os_dirent e; // large: not on the stack
    memset(&e, 0, sizeof e);
    e.stat.type = 0x101;
    e.stat.mode = 0120777;
    e.stat.size = 3;
    e.stat.atime.sec = 7;
    e.stat.atime.nsec = 9;
    strcpy(e.name, "a\tb\nc\\d\x01\x7f \xc3\xbc");
    strcpy(e.link, "t\r");
    const std::string want_short =
        "257\t41471\t0\t0\t7\t0\t0\t3\ta\\tb\\nc\\\\d\\001\\177 \xc3\xbc\tt\\r\n";
    char buf[512];
    size_t n = srv_readdir_line(&e, false, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), want_short);
    // The long form: nanoseconds and the device figures before the name.
    n = srv_readdir_line(&e, true, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n).rfind("257\t41471\t0\t0\t7\t0\t0\t3\t9\t0\t0\t0\t", 0), 0u);
    EXPECT_EQ(std::count(buf, buf + n, '\t'), 18);
    // One byte short of the line: nothing fits.
    EXPECT_EQ(srv_readdir_line(&e, false, buf, want_short.size() - 1), 0u);
    EXPECT_EQ(srv_readdir_line(&e, false, buf, want_short.size()), want_short.size());
}

// An opendir pattern and each list of a listing at the bound work; one
// byte more is refused whole, said and logged, and nothing is opened.
TEST(qd_readdir, name_patterns_longer_than_the_bound_are_refused)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    log_capture cap;
    EXPECT_EQ(fs.run("pattern_bounds"), "ok");
    for (const char *line :
         {"srv_opendir [", "srv_opendir2 [", "FIL=[*.txt|xxx", "FEL=[", "DIL=[", "DEL=["})
        EXPECT_TRUE(cap.contains(line)) << line;
    size_t refused = 0;
    for (const auto &l : cap.lines())
        refused +=
            l.text.find("of 4097 bytes refused: longer than 4096 bytes") != std::string::npos;
    EXPECT_EQ(refused, 6u);
}

// A batch reading a large directory for names its pattern drops (seconds of
// work) ends when its client drops the connection.
TEST(qd_readdir, a_batch_ends_within_a_second_of_its_client_dropping)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    ASSERT_EQ(fs.run("drop_batch"), "dropped");
    EXPECT_LT(cpu_a_second_later(), 0.25);
}

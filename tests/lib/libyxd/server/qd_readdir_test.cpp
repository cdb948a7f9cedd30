// Directory requests against python3's os.scandir and os.lstat: batches,
// escapes, positions, patterns, failures and handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/files_server.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_glob.h"
#include "libyxd/client/qd_client.h"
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

// An open directory holds its pattern's text between batches, not the
// compiled form: a restricted account's many handles with patterns at the
// bound (of many classes of bytes, the costliest to compile), each read,
// leave less compiled behind than one of them holds, and read on as
// they should.
TEST(qd_readdir, open_directories_hold_only_their_patterns_text_between_batches)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    const std::string dir = fs.T + "/data/held";
    std::filesystem::create_directories(dir);
    for (const char *n : {"a.img", "b.txt", "c.img", "d.txt"})
        write_file(dir + "/" + n, "");
    std::string pattern = "*.img";
    for (char c = '!'; pattern.size() + 3 <= PL_GLOB_REQUEST_MAX; c = c == '~' ? '!' : char(c + 1))
        if (!strchr("*?[\\|", c)) pattern.append("|x").push_back(c);
    pl_glob_ptr one(pl_glob_compile(pattern.c_str(), 0));
    ASSERT_TRUE(one);
    const size_t compiled = pl_glob_bytes(one.get());
    one.reset();
    yxd_cli_init();
    errp e{};
    const std::string url =
        "yxp://writer:writerpw@127.0.0.1:" + std::to_string(fs.s->port) + "/?pack=none";
    yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &e);
    ASSERT_NE(cli, nullptr) << errp_str(&e);
    const size_t held = pl_glob_bytes_held();
    std::vector<yxd_cli_dir *> dirs;
    std::vector<std::vector<std::string>> names;
    for (int i = 0; i < 64; ++i) {
        yxd_cli_dir *d = yxd_cli_opendir(cli, dir.c_str(), pattern.c_str(), 0);
        ASSERT_NE(d, nullptr) << i;
        dirs.push_back(d);
        os_dirent *ent = yxd_cli_readdir(d);
        ASSERT_NE(ent, nullptr) << i;
        names.push_back({ent->name});
    }
    EXPECT_LT(pl_glob_bytes_held(), held + compiled)
        << "64 handles, one compiled pattern " << compiled << " bytes";
    for (size_t i = 0; i < dirs.size(); ++i) {
        while (os_dirent *ent = yxd_cli_readdir(dirs[i]))
            names[i].push_back(ent->name);
        std::sort(names[i].begin(), names[i].end());
        EXPECT_EQ(names[i], (std::vector<std::string>{"a.img", "c.img"})) << i;
        EXPECT_EQ(yxd_cli_closedir(dirs[i]), 0);
    }
    EXPECT_EQ(yxd_cli_exit(cli), 0);
}

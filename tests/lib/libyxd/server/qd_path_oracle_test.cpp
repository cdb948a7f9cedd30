// The kernel as the oracle of the path requests: every request kind that
// takes a path, over every target of a small tree (files, directories,
// links to each, relative, absolute and chained, dangling, one whose
// target's directories are missing, a loop, links out of the tree, missing
// names, odd names, names of 255 and 256 bytes, paths of 4,094 to 4,096
// bytes) in every form (as written, "/", "/.", "/..", "/x/..", "//", "/./",
// relative to the working directory), for the default account and one
// kept to its tree by an allow rule, against python3's os (and coreutils'
// mkdir -p for mkdirs) doing the same on a twin tree (yxd_path_oracle.py):
// the status through the errno-to-status table, and the trees after the
// act. For runs by hand, YXD_ORACLE_ROUNDS runs the table more than once
// and YXD_ORACLE_KINDS (a comma-separated list) runs only the kinds it
// names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "lib/libyxd/server/rw_server.h"
#include "libpal/comm/posix/errno_map.h"

using namespace yxd_test;

namespace
{

// The server's errno-to-status table as JSON, {"errno": status}, for the
// errno values a path request can meet.
std::string status_table()
{
    static const int path_errnos[] = {EPERM,     ENOENT, EIO,     ENXIO,      E2BIG,   EACCES,
                                      EBUSY,     EEXIST, EXDEV,   ENOTDIR,    EISDIR,  EINVAL,
                                      EFBIG,     ENOSPC, EROFS,   EMLINK,     ERANGE,  ENAMETOOLONG,
                                      ENOTEMPTY, ELOOP,  ENODATA, EOPNOTSUPP, ETXTBSY, EOVERFLOW};
    std::string out = "{";
    for (int eno : path_errnos)
        out += (out.size() > 1 ? ", \"" : "\"") + std::to_string(eno) +
               "\": " + std::to_string(os_verr_get(eno));
    return out + "}";
}

} // namespace

TEST(qd_path_oracle, every_kind_target_and_form_answers_as_the_kernel)
{
    if (geteuid() != 0) GTEST_SKIP() << "owners and nodes of the twin trees need root";
    tmp_dir t;
    std::string T = t.str();
    std::filesystem::create_directories(T + "/A");
    std::filesystem::create_directories(T + "/B");
    std::string users = t.file("users.ini");
    write_file(users, "[alice]\npasswd=alicepw\npath_allow_rule=" + T +
                          "/A/\nwrite_enable=1\nshell_enable=0\n");
    // The working directory the default account's chdir moves is the
    // process's own: it comes back after the table.
    std::string cwd = std::filesystem::current_path().string();
    std::string out, log = t.file("counts.txt");
    {
        rw_server s("user_conf=" + users + "\n");
        ASSERT_TRUE(s.started);
        const char *rounds = getenv("YXD_ORACLE_ROUNDS");
        const char *only = getenv("YXD_ORACLE_KINDS");
        std::string cfg = s.cfg(
            ", \"T\": \"" + T + "\", \"A\": \"" + T + "/A\", \"apw\": " +
            "\"alicepw\", \"wpw\": \"\", \"rpw\": \"\", \"pid\": " + std::to_string(getpid()) +
            ", \"rounds\": " + std::to_string(rounds ? atoi(rounds) : 1) + ", \"only\": \"" +
            (only ? only : "") + "\", \"status\": " + status_table());
        std::string script =
            std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_path_oracle.py";
        out = run(py3() + " " + script + " table " + sq(cfg) + " 2>" + log);
    }
    std::filesystem::current_path(cwd);
    std::cout << read_file(log);
    EXPECT_EQ(out, "ok");
}

// Remote shell sessions handed over by ioctl 10201, driven by the python3
// client yxd_shell.py against a live server in this process, compared with
// dash, bash, coreutils and the user database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/libyxd/server/rw_server.h"
#include "libyxd/server/qd_ctx.h"

using namespace yxd_test;

namespace
{

bool have_pty()
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    bool ok = grantpt(fd) == 0 && unlockpt(fd) == 0 && ptsname(fd) != nullptr;
    close(fd);
    return ok;
}

struct shell_server {
    tmp_dir t;
    std::unique_ptr<rw_server> s;
    shell_server()
    {
        std::string users = t.file("users.ini");
        write_file(users, "[bob]\npasswd=bobpw\nwrite_enable=1\nshell_enable=0\n");
        s = std::make_unique<rw_server>("user_conf=" + users + "\n");
    }
    std::string run(const std::string &scenario) const
    {
        std::string script =
            std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_shell.py";
        std::string cfg = s->cfg(", \"bob\": \"bob\", \"bobpw\": \"bobpw\", \"pty\": " +
                                 std::string(have_pty() ? "true" : "false"));
        return yxd_test::run(py3() + " " + script + " " + scenario + " " + sq(cfg));
    }
};

// Sessions end with their shells: none is left behind.
void expect_sessions_end()
{
    for (int i = 0; i < 200 && ctx_count() != 0; i++)
        usleep(25000);
    EXPECT_EQ(ctx_count(), 0u);
}

} // namespace

TEST(qd_shell, pipes_match_the_shells_run_directly)
{
    shell_server srv;
    ASSERT_TRUE(srv.s->started);
    EXPECT_EQ(srv.run("peers"), "ok");
    EXPECT_EQ(srv.run("interactive"), "ok");
    EXPECT_EQ(srv.run("cat"), "ok");
    expect_sessions_end();
}

TEST(qd_shell, pseudo_terminal)
{
    if (!have_pty()) GTEST_SKIP() << "no pseudo-terminals here (/dev/pts)";
    shell_server srv;
    ASSERT_TRUE(srv.s->started);
    EXPECT_EQ(srv.run("pty"), "ok");
    expect_sessions_end();
}

TEST(qd_shell, accounts_rights_and_descriptors)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
    if (!getpwnam("nobody")) GTEST_SKIP() << "no account \"nobody\"";
    shell_server srv;
    ASSERT_TRUE(srv.s->started);
    for (const char *c : {"denied", "nobody", "unknown_user", "fds"})
        EXPECT_EQ(srv.run(c), "ok") << c;
    expect_sessions_end();
}

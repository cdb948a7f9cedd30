#include "libpal/os/posix/name_pipe_srv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../vfile_peer.h"
#include "child_util.h"
#include "common/log_capture.h"
#include "libpal/os/posix/name_pipe_cli.h"

namespace
{

// A pipe name of this test alone; its FIFOs are removed at the end.
class pipe_name
{
  public:
    pipe_name()
    {
        std::random_device rd;
        name_ = "yxd_np_" + std::to_string(getpid()) + "_" + std::to_string(rd());
        unlink_all();
    }
    ~pipe_name() { unlink_all(); }
    const char *name() const { return name_.c_str(); }
    std::string path(int i) const { return "/tmp/" + name_ + "_" + std::to_string(i); }

  private:
    void unlink_all()
    {
        unlink(path(0).c_str());
        unlink(path(1).c_str());
    }
    std::string name_;
};

size_t open_fd_count()
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

} // namespace

TEST(name_pipe, server_and_client_exchange_lines)
{
    pipe_name pn;
    os_name_pipe_srv *srv = os_name_pipe_srv_open(pn.name());
    ASSERT_NE(srv, nullptr);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(vfile_test::trim(vfile_test::run("stat -c '%a %F' " + pn.path(i))), "600 fifo");

    std::string name = pn.name();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        os_name_pipe_cli *cli = os_name_pipe_cli_open(name.c_str());
        if (!cli) _exit(1);
        if (os_name_pipe_cli_write(cli, "ping\n", 5) != 5) _exit(2);
        char buf[16] = {};
        if (os_name_pipe_cli_read(cli, buf, sizeof buf) != 5 || memcmp(buf, "pong\n", 5)) _exit(3);
        os_name_pipe_cli_close(cli);
        _exit(0);
    }
    EXPECT_TRUE(os_name_pipe_srv_accept(srv));
    char buf[16] = {};
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf), "ping\n");
    EXPECT_EQ(os_name_pipe_srv_write(srv, "pong\n", 5), 5);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(os_name_pipe_srv_accept(srv));                 // still connected
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof buf), 0); // the client left
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
    // The files stay and a second server takes them as they are.
    EXPECT_TRUE(std::filesystem::exists(pn.path(0)));
    srv = os_name_pipe_srv_open(pn.name());
    EXPECT_NE(srv, nullptr);
    os_name_pipe_srv_close(srv);
}

TEST(name_pipe, foreign_or_open_names_are_refused)
{
    vfile_test::temp_dir dir;
    const std::string victim = dir.file("victim");
    struct row {
        const char *what;
        int index;
    } rows[] = {{"fifo0666", 0},    {"fifo0666", 1}, {"other_owner", 0},
                {"other_owner", 1}, {"regular", 0},  {"regular", 1},
                {"symlink", 0},     {"symlink", 1},  {"directory", 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.what) + " at _" + std::to_string(r.index));
        pipe_name pn;
        vfile_test::write_file(victim, "keep");
        const std::string p = pn.path(r.index);
        const std::string w = r.what;
        if (w == "fifo0666") {
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
            chmod(p.c_str(), 0666);
        } else if (w == "other_owner") {
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
            if (geteuid() != 0) GTEST_SKIP() << "chown needs root";
            ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        } else if (w == "regular") {
            vfile_test::write_file(p, "");
            chmod(p.c_str(), 0600);
        } else if (w == "symlink") {
            ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        }
        {
            log_capture cap;
            EXPECT_EQ(os_name_pipe_srv_open(pn.name()), nullptr);
            EXPECT_TRUE(cap.contains("refusing [" + p + "]"));
        }
        // The client refuses before it could wait on anything.
        std::string name = pn.name();
        EXPECT_EQ(posix_test::in_child(
                      [&] { return os_name_pipe_cli_open(name.c_str()) == nullptr ? 0 : 1; }, 10),
                  0);
        EXPECT_EQ(vfile_test::read_file(victim), "keep");
        struct stat st;
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (w == "directory") rmdir(p.c_str());
    }
}

TEST(name_pipe, files_are_private_whatever_the_mask)
{
    pipe_name pn;
    mode_t old = umask(0277); // would leave only owner read
    os_name_pipe_srv *srv = os_name_pipe_srv_open(pn.name());
    umask(old);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(vfile_test::trim(vfile_test::run("stat -c '%a %F' " + pn.path(1))), "600 fifo");
    os_name_pipe_srv_close(srv);
}

TEST(name_pipe, closing_an_unconnected_server_closes_nothing)
{
    pipe_name pn;
    size_t before = open_fd_count();
    os_name_pipe_srv *srv = os_name_pipe_srv_open(pn.name());
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->read_fd, -1);
    EXPECT_EQ(srv->write_fd, -1);
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_NE(fcntl(0, F_GETFD), -1); // standard input is still open
    EXPECT_EQ(os_name_pipe_srv_close(nullptr), 0);

    srv = os_name_pipe_srv_open(pn.name());
    ASSERT_NE(srv, nullptr);
    char c;
    errno = 0;
    EXPECT_EQ(os_name_pipe_srv_read(srv, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os_name_pipe_srv_write(srv, "x", 1), -1);
    os_name_pipe_srv_close(srv);
}

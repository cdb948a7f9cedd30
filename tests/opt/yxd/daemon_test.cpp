// Daemonising, through a program on the same frame that stays alive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "yxd_run.h"

namespace fs = std::filesystem;

namespace
{

// Polls cond every 10 ms; false after limit_s seconds (a hang detector).
template <class F> bool wait_seconds(F &&cond, int limit_s = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string link_of(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

std::string status_field(pid_t pid, const std::string &field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0) {
            std::string v = line.substr(field.size() + 1);
            return v.substr(v.find_first_not_of(" \t"));
        }
    return "";
}

} // namespace

TEST(yxd_daemon, detaches_with_dev_null_closes_inherited_descriptors_and_keeps_its_log)
{
    std::string tmpl = (fs::temp_directory_path() / "yxd_daemon_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    const std::string log = dir + "/daemon.log";

    // a descriptor the daemon inherits: the read end sees EOF once every
    // copy of the write end is closed
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct stat pst;
    ASSERT_EQ(fstat(p[1], &pst), 0);
    const std::string pipe_name = "pipe:[" + std::to_string(pst.st_ino) + "]";

    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(p[0]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        execl(YXD_DAEMON_HARNESS, YXD_DAEMON_HARNESS, "-d", "-o", log.c_str(), "-s",
              "daemon_close_all_fd=1", dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    int st = 0;
    ASSERT_EQ(waitpid(starter, &st, 0), starter);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0); // the parent returns at once

    const std::string pid_file = dir + "/daemon.pid";
    ASSERT_TRUE(wait_seconds([&] { return fs::exists(pid_file); }));
    const pid_t pid = pid_t(atoi(yxd_run::read_file(pid_file).c_str()));
    ASSERT_GT(pid, 1);

    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null")
            << fd;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        EXPECT_NE(link_of(e.path().string()), pipe_name) << "inherited descriptor still open";
    struct pollfd pf {p[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 30000), 1);
    char b;
    EXPECT_EQ(read(p[0], &b, 1), 0); // EOF: no copy of the write end is left
    close(p[0]);

    // a session of its own, no terminal, not the session leader
    const std::string ps = [&] {
        auto r = yxd_run::run("/bin/ps", {"-o", "pid=,sid=,tty=", "-p", std::to_string(pid)}, dir);
        return r.out;
    }();
    std::istringstream ls(ps);
    long ps_pid = 0, sid = 0;
    std::string tty;
    ls >> ps_pid >> sid >> tty;
    EXPECT_EQ(ps_pid, pid);
    EXPECT_NE(sid, pid);
    EXPECT_NE(sid, getsid(0));
    EXPECT_EQ(tty, "?");
    EXPECT_EQ(status_field(pid, "Umask"), "0022");

    // the log file still receives lines after the switch
    EXPECT_TRUE(wait_seconds([&] {
        return yxd_run::read_file(log).find("daemon tick 3") != std::string::npos;
    }));

    kill(pid, SIGKILL);
    EXPECT_TRUE(wait_seconds([&] {
        return !fs::exists("/proc/" + std::to_string(pid)) ||
               status_field(pid, "State").rfind("Z", 0) == 0;
    }));
    fs::remove_all(dir);
}

#include "libpal/os/posix/os_popen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/libpal/os/proc_peer.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_system2.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_system.h"

using namespace proc_peer;

namespace
{
std::string take(char *text)
{
    std::string s = text ? text : "<null>";
    os_free(text);
    return s;
}
} // namespace

TEST(os_popen, reads_stdout_while_stderr_fills_up)
{
    // More than a pipe holds on standard error before the first byte of
    // standard output: both pipes are drained.
    popen_t *p = os_popen("head -c 200000 /dev/zero | tr '\\0' e >&2; echo out; exit 6", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_stdout_text(p)), "out\n");
    EXPECT_EQ(take(os_popen_stderr_text(p)), std::string(200000, 'e'));
    EXPECT_EQ(take(os_popen_stdout_text(p)), ""); // at its end already
    EXPECT_EQ(os_pclose(p), 6);

    p = os_popen("head -c 200000 /dev/zero | tr '\\0' o; echo err >&2", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_stderr_text(p)), "err\n");
    EXPECT_EQ(take(os_popen_stdout_text(p)), std::string(200000, 'o'));
    EXPECT_EQ(os_pclose(p), 0);
}

TEST(os_popen, write_child_sees_the_end_of_its_input)
{
    temp_dir tmp;
    std::string file = tmp / "w";
    // The child still works after its input ended: it is not killed.
    popen_t *p = os_popen(("cat > " + file + "; sleep 0.2; echo done >> " + file).c_str(), "w");
    ASSERT_NE(p, nullptr);
    const char data[] = "written through the pipe\n";
    ASSERT_EQ(write(p->fd, data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
    EXPECT_EQ(os_popen_stdout_text(p), nullptr);
    EXPECT_EQ(os_pclose(p), 0);
    EXPECT_EQ(read_file(file), std::string(data) + "done\n");
}

TEST(os_popen, close_of_a_writer_that_is_not_read)
{
    // The parent's end goes first: "yes" ends on SIGPIPE (its default action
    // is restored in the child) long before the one-second limit.
    popen_t *p = os_popen("exec yes", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_pclose(p), SIGPIPE);
}

TEST(os_popen, bad_type_and_failures)
{
    errno = 0;
    EXPECT_EQ(os_popen("cat", "rw"), nullptr);
    EXPECT_EQ(errno, 22);
    errp er{};
    EXPECT_EQ(os_popen_env("cat", "", nullptr, OS_RUN_SHELL, &er), nullptr);
    EXPECT_STREQ(er.msg, "invalid type: ");
    EXPECT_EQ(os_popen_env("no_such_prog_xyz_2", "r", nullptr, OS_RUN_ARGS_GLOB, &er), nullptr);
    EXPECT_NE(std::string(er.msg).find("fork failed"), std::string::npos);
    EXPECT_EQ(os_popen_env("", "r", nullptr, OS_RUN_ARGS, &er), nullptr);
}

TEST(os_popen, environment_and_modes)
{
    temp_dir tmp;
    write_file(tmp / "a.txt", "");
    char *env[] = {const_cast<char *>("YXD_T_B=two"), const_cast<char *>("SHELL=/bin/false"),
                   const_cast<char *>("bad-entry"), nullptr};
    // A SHELL in the list or the environment does not pick the interpreter.
    popen_t *p = os_popen_env("echo $YXD_T_B", "r", env, OS_RUN_SHELL, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_stdout_text(p)), "two\n");
    EXPECT_EQ(os_pclose(p), 0);

    std::string line = "/bin/echo " + tmp.path() + "/*.txt '" + tmp.path() + "/*.txt'";
    p = os_popen_env(line.c_str(), "r", nullptr, OS_RUN_ARGS_GLOB, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_stdout_text(p)), tmp / "a.txt" + " " + tmp.path() + "/*.txt\n");
    EXPECT_EQ(os_pclose(p), 0);

    p = os_popen_env(line.c_str(), "r", nullptr, OS_RUN_ARGS, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_stdout_text(p)), tmp.path() + "/*.txt " + tmp.path() + "/*.txt\n");
    EXPECT_EQ(os_pclose(p), 0);
}

TEST(os_popen, wait_with_limits)
{
    popen_t *p = os_popen("sleep 5", "r");
    ASSERT_NE(p, nullptr);
    int32_t r = 99;
    EXPECT_EQ(os_waitpid(p->pid, 0, &r), -2);
    EXPECT_EQ(r, 99);
    int32_t st = 99;
    EXPECT_EQ(os_popen_wait(p, &st, 30), -1);
    EXPECT_EQ(st, 99);
    EXPECT_EQ(p->waited, 0);
    // Killed one second after the close began: the signal's number.
    EXPECT_EQ(os_pclose(p), SIGKILL);

    p = os_popen("exit 12", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_popen_wait(p, &st, -1), 0);
    EXPECT_EQ(st, 12);
    EXPECT_EQ(os_popen_wait(p, &st, 0), 0); // reaped already
    EXPECT_EQ(os_pclose(p), 12);
}

TEST(os_popen, child_taken_by_another_waiter)
{
    popen_t *p = os_popen("exit 3", "r");
    ASSERT_NE(p, nullptr);
    int st = 0;
    ASSERT_EQ(waitpid(p->pid, &st, 0), p->pid);
    // No signal for a pid that is not ours any more; the status is unknown.
    EXPECT_EQ(os_pclose(p), -1);
}

namespace
{
// The descriptors "ls /proc/self/fd" lists, as text; ls's own directory
// handle is the lowest free number, 3, when nothing leaked.
bool only_std_fds(const std::string &listing)
{
    return listing == "0\n1\n2\n3\n";
}
// Runs in a child process: raises its descriptor limit and holds
// descriptors that must not reach any child; exits with the number of
// starting paths that leaked one.
[[noreturn]] void leak_check(const std::string &dir)
{
    for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max > 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // A plain file, a listener, and a socket far above 1024, none
    // of them close-on-exec.
    int file = open("/proc/self/status", O_RDONLY);
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsn, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lsn, 1);
    int high = socket(AF_INET, SOCK_DGRAM, 0);
    if (rl.rlim_cur > 1500 && dup2(high, 1500) == 1500) {
        close(high);
        high = 1500;
    }
    if (file < 0 || lsn < 0 || high < 0) _exit(10);
    int bad = 0;
    popen_t *p = os_popen("ls /proc/self/fd", "r");
    char *t = p ? os_popen_stdout_text(p) : nullptr;
    if (!t || !only_std_fds(t)) fprintf(stderr, "popen: [%s]\n", t ? t : "");
    bad += !t || !only_std_fds(t);
    os_free(t);
    if (p) os_pclose(p);
    t = nullptr;
    os_system("ls /proc/self/fd", 5000, &t, nullptr);
    if (!t || !only_std_fds(t)) fprintf(stderr, "os_system: [%s]\n", t ? t : "");
    bad += !t || !only_std_fds(t);
    os_free(t);
    std::string f1 = dir + "/s1", f3 = dir + "/s3";
    os_system1(("ls /proc/self/fd > " + f1).c_str());
    if (!only_std_fds(read_file(f1))) fprintf(stderr, "system1: [%s]\n", read_file(f1).c_str());
    bad += !only_std_fds(read_file(f1));
    os_system3(("ls /proc/self/fd > " + f3).c_str(), nullptr, nullptr, 1, nullptr);
    if (!only_std_fds(read_file(f3))) fprintf(stderr, "system3: [%s]\n", read_file(f3).c_str());
    bad += !only_std_fds(read_file(f3));
    _exit(bad);
}
} // namespace

TEST(os_popen, children_inherit_no_descriptors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir tmp;
    const std::string dir = tmp.path();
    EXPECT_EXIT(leak_check(dir), testing::ExitedWithCode(0), "");
}

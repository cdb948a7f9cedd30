#include "libpal/os/posix/os_pid.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "lib/libpal/os/proc_peer.h"
#include "libpal/memory/mem.h"
#include "libpal/os/posix/os_popen.h"

using namespace proc_peer;

extern char **environ;

namespace
{

// Starts the argument echo program with the given argument vector; it
// sleeps first, so it can be looked at.
pid_t start_echo(std::vector<std::string> args, int sleep_s = 30)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string s = "ARGV_ECHO_SLEEP=" + std::to_string(sleep_s);
    std::vector<char *> envp = {s.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, YXD_ARGV_ECHO, nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

void end_child(pid_t pid)
{
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

} // namespace

TEST(os_pid, status_mapping)
{
    struct row {
        int status;
        int32_t want;
        const char *log;
    };
    const row rows[] = {
        {0x0000, 0, nullptr},
        {0x0300, 3, nullptr},
        {0xff00, 255, nullptr},
        {0x0009, 9, "[tool] pid=42 killed by the 9 signal"},
        {0x008b, 11, "[tool] pid=42 killed by the 11 signal"}, // with a core dump
        {0x137f, 19, "[tool] pid=42 stop by the 19 signal"},
        {0xffff, -1, "[tool] pid=42 wait_ret status=0xffff"},
    };
    for (const row &r : rows) {
        log_capture cap;
        EXPECT_EQ(os_waitpid_status_2_eno(42, r.status, "tool"), r.want) << std::hex << r.status;
        if (r.log)
            EXPECT_TRUE(cap.contains(r.log)) << r.log;
        else
            EXPECT_TRUE(cap.lines().empty());
        cap.clear();
        EXPECT_EQ(os_waitpid_status_2_eno(0, r.status, nullptr), r.want);
        EXPECT_TRUE(cap.lines().empty()); // no log without a process id
    }
}

TEST(os_pid, waitpid_results)
{
    pid_t pid = start_echo({"x"}, 0);
    ASSERT_GT(pid, 0);
    int32_t r = -5;
    EXPECT_EQ(os_waitpid(pid, -1, &r), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(os_waitpid(pid, 100, &r), -1); // no such child any more

    pid = start_echo({"x"}, 30);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(os_waitpid(pid, 0, &r), -2);
    EXPECT_EQ(os_waitpid(pid, 50, nullptr), -2);
    kill(pid, SIGTERM);
    EXPECT_EQ(os_waitpid(pid, 5000, &r), 0);
    EXPECT_EQ(r, SIGTERM);
}

TEST(os_pid, cmdline_exe_and_existence)
{
    pid_t pid = start_echo({"ls", "-l", "a b"});
    ASSERT_GT(pid, 0);
    char buf[256];
    EXPECT_TRUE(wait_for([&] {
        return os_pid_cmdline(pid, buf, sizeof buf) == 0 && std::string(buf) == "ls -l \"a b\"";
    })) << buf;
    end_child(pid);

    pid = start_echo({"prog", "", "tab\there", "it's", "say \"hi\"", "back\\slash", "q\\\"x y"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] {
        return os_pid_cmdline(pid, buf, sizeof buf) == 0 &&
               std::string(buf) == "prog \"tab\there\" \"it's\" \"say \\\"hi\\\"\" back\\slash "
                                   "\"q\\\\\\\"x y\"";
    })) << buf;

    char exe[PATH_MAX], real[PATH_MAX];
    ASSERT_NE(realpath(YXD_ARGV_ECHO, real), nullptr);
    EXPECT_EQ(os_pid_exe_path(pid, exe, sizeof exe), 0);
    EXPECT_STREQ(exe, real);
    char small[5];
    EXPECT_EQ(os_pid_exe_path(pid, small, sizeof small), 0);
    EXPECT_EQ(std::string(small), std::string(real).substr(0, 4));
    EXPECT_TRUE(os_pid_exists(pid));
    end_child(pid);

    EXPECT_TRUE(os_pid_exists(getpid()));
    EXPECT_EQ(os_process_id(), getpid());
    EXPECT_FALSE(os_pid_exists(0));
    EXPECT_FALSE(os_pid_exists(INT32_MAX));
    EXPECT_EQ(os_pid_exe_path(INT32_MAX, exe, sizeof exe), -1);
    EXPECT_STREQ(exe, "");
    EXPECT_EQ(os_pid_cmdline(INT32_MAX, buf, sizeof buf), -1);
}

TEST(os_pid, find_by_exe)
{
    pid_t a = start_echo({"one"}), b = start_echo({"two"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    auto has = [](pl_u32_vector *v, pid_t pid) {
        return v && pl_u32_vector_find(v, static_cast<uint32_t>(pid)) >= 0;
    };
    // Found by path, and by bare name along PATH.
    pl_u32_vector *v = nullptr;
    EXPECT_TRUE(wait_for([&] {
        if (v) pl_u32_vector_free(v);
        v = os_pid_find_by_exe(YXD_ARGV_ECHO);
        return has(v, a) && has(v, b);
    }));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 2u);
    pl_u32_vector_free(v);

    std::string dir = std::string(YXD_ARGV_ECHO).substr(0, std::string(YXD_ARGV_ECHO).rfind('/'));
    const char *old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", dir.c_str(), 1);
    v = os_pid_find_by_exe("yxd_argv_echo");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(has(v, a) && has(v, b));
    pl_u32_vector_free(v);

    end_child(a);
    end_child(b);
    v = os_pid_find_by_exe("/bin/true");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 0u);
    pl_u32_vector_free(v);
    EXPECT_EQ(os_pid_find_by_exe("/nonexistent/prog"), nullptr);
    EXPECT_EQ(os_pid_find_by_exe("no_such_prog_xyz_3"), nullptr);
}

TEST(os_pid, kill_tree_ends_children_and_grandchildren)
{
    // No pgrep on PATH: nothing here depends on it.
    const char *old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", "/nonexistent", 1);
    popen_t *p = os_popen("/bin/sleep 100 & (/bin/sleep 100 & /bin/sleep 100; wait) & wait", "r");
    setenv("PATH", saved.c_str(), 1);
    ASSERT_NE(p, nullptr);
    // The shell, its two children and the two grandchildren.
    std::vector<int> tree;
    EXPECT_TRUE(wait_for([&] {
        tree = group_members(p->pid);
        return tree.size() >= 5;
    })) << tree.size();
    setenv("PATH", "/nonexistent", 1);
    bool ok = os_kill_tree(p->pid);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(ok);
    for (int pid : tree)
        EXPECT_FALSE(alive(pid)) << pid;
    EXPECT_EQ(os_pclose(p), SIGTERM);
}

TEST(os_pid, kill_tree_and_kill9_refuse_bad_ids)
{
    EXPECT_FALSE(os_kill_tree(0));
    EXPECT_FALSE(os_kill_tree(-1));
    EXPECT_FALSE(os_kill_tree(1));
    EXPECT_FALSE(os_kill_tree(getpid()));
    EXPECT_FALSE(os_kill_tree(INT32_MAX));
    EXPECT_FALSE(os_kill9(0));
    EXPECT_FALSE(os_kill9(-1));
    EXPECT_FALSE(os_kill9(INT32_MAX));
    pid_t pid = start_echo({"x"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(os_kill9(pid));
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(os_pid, kill_tree_of_a_process_that_ignores_sigterm)
{
    popen_t *p = os_popen("trap '' TERM; /bin/sleep 100 & wait; wait", "r");
    ASSERT_NE(p, nullptr);
    std::vector<int> tree;
    EXPECT_TRUE(wait_for([&] {
        tree = group_members(p->pid);
        return tree.size() >= 2;
    }));
    EXPECT_TRUE(os_kill_tree(p->pid));
    for (int pid : tree)
        EXPECT_FALSE(alive(pid)) << pid;
    os_pclose(p);
}

namespace
{
std::vector<std::string> halt_calls;
int32_t halt_result = 0;
int32_t fake_halt(const char *cmd)
{
    halt_calls.push_back(cmd);
    return halt_result;
}
} // namespace

TEST(os_pid, halt_goes_through_the_runner)
{
    os_halt_set_runner(fake_halt);
    halt_calls.clear();
    halt_result = 0;
    EXPECT_TRUE(os_halt(0));
    EXPECT_TRUE(os_halt(1));
    EXPECT_TRUE(os_halt(2));
    EXPECT_FALSE(os_halt(3));
    EXPECT_FALSE(os_halt(-1));
    halt_result = 1;
    EXPECT_FALSE(os_halt(2));
    os_halt_set_runner(nullptr);
    EXPECT_EQ(halt_calls, (std::vector<std::string>{"halt", "poweroff", "reboot", "reboot"}));
}

namespace
{
[[noreturn]] void ulimit_child()
{
    int bad = 0;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &rl);
    bad += os_ulimit(RLIMIT_NOFILE) != 0;
    getrlimit(RLIMIT_NOFILE, &rl);
    bad += rl.rlim_cur != rl.rlim_max;

    rl.rlim_cur = rl.rlim_max = 1 << 20;
    setrlimit(RLIMIT_FSIZE, &rl);
    bad += os_ulimit(RLIMIT_FSIZE) != 0;
    getrlimit(RLIMIT_FSIZE, &rl);
    // Unlimited where the process may raise hard limits, else the soft limit
    // raised to the hard one.
    bad += rl.rlim_cur != rl.rlim_max;
    bad += rl.rlim_max != RLIM_INFINITY && rl.rlim_max != (1 << 20);
    getrlimit(RLIMIT_CORE, &rl);
    if (rl.rlim_max == RLIM_INFINITY) {
        rl.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &rl);
        bad += os_ulimit(RLIMIT_CORE) != 0;
        getrlimit(RLIMIT_CORE, &rl);
        bad += rl.rlim_cur != RLIM_INFINITY;
    }
    bad += os_ulimit(9999) != -1;
    _exit(bad);
}
} // namespace

TEST(os_pid, ulimit_in_a_child)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ulimit_child(), testing::ExitedWithCode(0), "");
}

TEST(os_pid, fork_stub)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child of the stub writes its line and ends with status 1.
    EXPECT_EXIT(
        {
            int r = os_fork_stub();
            int st = 0;
            wait(&st);
            _exit(r == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "execl failed");
}

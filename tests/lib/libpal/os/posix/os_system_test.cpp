#include "libpal/os/posix/os_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "lib/libpal/os/proc_peer.h"
#include "libpal/memory/mem.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_popen.h"

using namespace proc_peer;

namespace
{
std::vector<std::string> as_list(char **a)
{
    std::vector<std::string> v;
    for (; a && *a; a++)
        v.push_back(*a);
    return v;
}
} // namespace

TEST(os_shell, plain_runs_and_their_statuses)
{
    EXPECT_EQ(os_system1("exit 3"), 0x300);
    EXPECT_EQ(os_system1("kill -TERM $$"), SIGTERM);
    EXPECT_EQ(os_system_eno("exit 3"), 3);
    EXPECT_EQ(os_system_eno("kill -TERM $$"), SIGTERM);
    EXPECT_EQ(os_shell_run("true"), 0);
    EXPECT_EQ(os_shell_run("no_such_command_xyz_4 2>/dev/null"), 127);

    temp_dir tmp;
    std::string x = tmp / "X";
    EXPECT_EQ(os_shell_run_fmt("touch %s && exit %d", x.c_str(), 4), 4);
    EXPECT_TRUE(exists(x));
    unlink(x.c_str());
    // A text that does not fit is not run at all.
    std::string pad(9000, ' ');
    errno = 0;
    EXPECT_EQ(os_shell_run_fmt("touch %s #%s", x.c_str(), pad.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(exists(x));
}

TEST(os_shell, system3_waits_or_detaches)
{
    temp_dir tmp;
    char *env[] = {const_cast<char *>("YXD_T_C=three"), nullptr};
    std::string f = tmp / "env";
    errp er{};
    EXPECT_EQ(os_system3(("echo $YXD_T_C > " + f + "; exit 5").c_str(), env, nullptr, 1, &er), 5);
    EXPECT_EQ(read_file(f), "three\n");
    EXPECT_EQ(os_system3("kill -TERM $$", nullptr, nullptr, 1, &er), -1);

    // Detached: 0 at once; reaped later, by os_reap_children. The child
    // waits on a pipe until it has been counted (os_system3 reaps a child
    // that has already ended).
    std::string done = tmp / "done", go = tmp / "go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    int before = os_detached_count();
    std::string cmd = "cat " + go + " >/dev/null; touch " + done;
    EXPECT_EQ(os_system3(cmd.c_str(), nullptr, nullptr, 0, &er), 0);
    EXPECT_EQ(os_detached_count(), before + 1);
    int fd = -1; // opens once the child has opened its end
    EXPECT_TRUE(wait_for([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    close(fd);
    EXPECT_TRUE(wait_for([&] {
        os_reap_children();
        return os_detached_count() == before;
    }));
    EXPECT_TRUE(exists(done));
}

TEST(os_shell, reaping_leaves_other_children_alone)
{
    // A child someone else waits for is not taken by the reaper.
    popen_t *p = os_popen("exit 4", "r");
    ASSERT_NE(p, nullptr);
    proc_info pi;
    EXPECT_TRUE(wait_for([&] { return read_proc(p->pid, &pi) && pi.state == 'Z'; }));
    EXPECT_EQ(os_reap_children(), 0);
    EXPECT_TRUE(read_proc(p->pid, &pi) && pi.state == 'Z');
    int32_t st = -1;
    EXPECT_EQ(os_popen_wait(p, &st, 1000), 0);
    EXPECT_EQ(st, 4);
    EXPECT_EQ(os_pclose(p), 4);
}

TEST(os_shell, envp_build)
{
    char *base[] = {const_cast<char *>("HOME=/h"), const_cast<char *>("PATH=/p"), nullptr};
    char *list[] = {const_cast<char *>("HOME=/x"), nullptr};
    char **e = os_envp_build_from(base, list);
    EXPECT_EQ(as_list(e), (std::vector<std::string>{"PATH=/p", "HOME=/x"}));
    EXPECT_EQ(e[0], base[1]); // shared, not copied
    os_free(e);

    char *list2[] = {const_cast<char *>("A=1"),   const_cast<char *>("bad"),
                     const_cast<char *>("=x"),    const_cast<char *>("A=2"),
                     const_cast<char *>("PATH="), nullptr};
    e = os_envp_build_from(base, list2);
    EXPECT_EQ(as_list(e), (std::vector<std::string>{"HOME=/h", "A=2", "PATH="}));
    os_free(e);

    e = os_envp_build_from(base, nullptr);
    EXPECT_EQ(as_list(e), as_list(base));
    os_free(e);
    e = os_envp_build(nullptr);
    EXPECT_EQ(as_list(e), as_list(environ));
    os_free(e);
}

TEST(os_shell, detached_table)
{
    // Unknown and gone children are forgotten by the reaper.
    int before = os_detached_count();
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(os_detached_add(pid));
    EXPECT_EQ(os_detached_count(), before + 1);
    EXPECT_EQ(os_detached_reap(), 0);
    EXPECT_EQ(os_detached_count(), before);
}

// Captured runs: os_system and popen2 against python3's subprocess.run.
#include "libpal/os/os_system2.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "lib/libpal/os/proc_peer.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_popen2.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_popen.h"

using namespace proc_peer;

namespace
{

struct captured {
    int status;
    std::string out, err;
    bool out_null, err_null;
};

captured run_system(const std::string &cmd, int timeout_ms = 20000)
{
    char *o = nullptr, *e = nullptr;
    captured c;
    c.status = os_system(cmd.c_str(), timeout_ms, &o, &e);
    c.out_null = !o;
    c.err_null = !e;
    c.out = o ? o : "";
    c.err = e ? e : "";
    os_free(o);
    os_free(e);
    return c;
}

const char *const big_both =
    "head -c 100000 /dev/zero | tr '\\0' o; head -c 150000 /dev/zero | tr '\\0' e >&2; exit 4";

} // namespace

TEST(os_system, matches_python_subprocess)
{
    const char *cmds[] = {
        "exit 0",
        "exit 3",
        "exit 255",
        "true",
        "echo hello; echo oops >&2; exit 7",
        "printf 'no newline'",
        "kill -TERM $$",
        "kill -KILL $$",
        big_both,
        "for i in $(seq 1 300); do echo out$i; echo err$i >&2; done",
        "echo partial; kill -INT $$",
        "exec 1>&-; echo only-err >&2",
        "no_such_command_xyz_123",
        "yes | head -c 70000",
    };
    for (const char *cmd : cmds) {
        run_result py = python_run(cmd);
        captured mine = run_system(cmd);
        EXPECT_EQ(mine.status, py.status) << cmd;
        EXPECT_EQ(mine.out, py.out) << cmd;
        EXPECT_EQ(mine.err, py.err) << cmd;
        EXPECT_FALSE(mine.out_null) << cmd;
        EXPECT_FALSE(mine.err_null) << cmd;
    }
}

TEST(os_system, large_stderr_under_concurrent_runs)
{
    const std::string cmd = "head -c 102400 /dev/zero | tr '\\0' x >&2; exit 3";
    const std::string want(102400, 'x');
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < 8; i++) {
                captured c = run_system(cmd);
                if (c.status != 3 || c.err != want || !c.out.empty()) bad++;
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(os_system, time_limit_ends_the_whole_group)
{
    const char *shapes[] = {"sleep 10", "sleep 10; sleep 10", "sleep 10 | sleep 10",
                            "(sleep 10 &) ; sleep 10"};
    temp_dir tmp;
    for (const char *shape : shapes) {
        std::string pidfile = tmp / "pid";
        std::string cmd = "echo $$ > " + pidfile + "; " + shape;
        log2_set_level(nullptr, LOG_LV_VERB);
        log_capture cap;
        auto t0 = std::chrono::steady_clock::now();
        captured c = run_system(cmd, 100);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        log2_set_level(nullptr, LOG_LV_DBG);
        EXPECT_EQ(c.status, -1) << shape;
        // The child gets one more second after the limit; far below the
        // ten seconds of its own sleep.
        EXPECT_GE(secs, 1.0) << shape;
        EXPECT_LT(secs, 8.0) << shape;
        EXPECT_TRUE(cap.contains("os_perrno_wait cmd=[")) << shape;
        int pgrp = atoi(read_file(pidfile).c_str());
        ASSERT_GT(pgrp, 1) << shape;
        EXPECT_TRUE(wait_for([&] { return group_members(pgrp).empty(); }))
            << shape << ": " << group_members(pgrp).size() << " left";
    }
}

TEST(os_system, no_limit_and_null_outputs)
{
    EXPECT_EQ(os_system("exit 9", -1, nullptr, nullptr), 9);
    char *o = nullptr;
    EXPECT_EQ(os_system("echo a; echo b >&2", -1, &o, nullptr), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o, "a\n");
    os_free(o);
}

TEST(os_system, env_list_and_modes)
{
    char *env[] = {const_cast<char *>("YXD_T_A=one"), const_cast<char *>("SHELL=/usr/sbin/nologin"),
                   nullptr};
    char *o = nullptr, *e = nullptr;
    EXPECT_EQ(os_system_env("echo $YXD_T_A", env, OS_RUN_SHELL, -1, &o, &e, nullptr), 0);
    EXPECT_STREQ(o, "one\n");
    os_free(o);
    os_free(e);

    // Without a shell the words reach the program as they are.
    EXPECT_EQ(os_system_env("printenv YXD_T_A", env, OS_RUN_ARGS, -1, &o, &e, nullptr), 0);
    EXPECT_STREQ(o, "one\n");
    os_free(o);
    os_free(e);

    errp er{};
    EXPECT_EQ(os_system_env("no_such_program_xyz_1 a", nullptr, OS_RUN_ARGS, -1, &o, &e, &er), -1);
    EXPECT_EQ(o, nullptr);
    EXPECT_NE(std::string(er.msg).find("fork failed"), std::string::npos) << er.msg;
}

TEST(os_system, argv_and_buffer_forms_use_no_shell)
{
    temp_dir tmp;
    const std::string x = tmp / "X";
    const std::string cmd = std::string(YXD_ARGV_ECHO) + " $(touch " + x + ") `touch " + x +
                            "` > " + (tmp / "out") + " '*' * \"a b\" ;ls";
    char out[4096], err[256];
    EXPECT_EQ(os_system_buf(cmd.c_str(), 5000, out, sizeof out, err, sizeof err), 0);
    EXPECT_EQ(std::string(out), "$(touch\n" + x + ")\n`touch\n" + x + "`\n>\n" + (tmp / "out") +
                                    "\n*\n*\na b\n;ls\n");
    EXPECT_STREQ(err, "");
    EXPECT_FALSE(exists(x));
    EXPECT_FALSE(exists(tmp / "out"));

    // Output that does not fit is cut, not dropped.
    char small[8];
    EXPECT_EQ(os_system_buf((std::string(YXD_ARGV_ECHO) + " abcdefghijk").c_str(), 5000, small,
                            sizeof small, err, sizeof err),
              0);
    EXPECT_STREQ(small, "abcdefg");

    char *argv[] = {const_cast<char *>(YXD_ARGV_ECHO), const_cast<char *>("$(x)"),
                    const_cast<char *>("two words"), nullptr};
    char *o = nullptr;
    EXPECT_EQ(os_system_argv(argv, 5000, &o, nullptr), 0);
    EXPECT_STREQ(o, "$(x)\ntwo words\n");
    os_free(o);

    // A program that is not there: no run, -1, empty buffers.
    strcpy(out, "junk");
    EXPECT_EQ(os_system_buf("/nonexistent/prog", 1000, out, sizeof out, err, sizeof err), -1);
    EXPECT_STREQ(out, "");
}

TEST(os_system, run_dbg_logs_outputs)
{
    log_capture cap;
    EXPECT_EQ(os_run_dbg("echo info-text; echo err-text >&2; exit 2", 5000), 2);
    EXPECT_TRUE(cap.contains("cmd=[echo info-text; echo err-text >&2; exit 2] ret=2"));
    EXPECT_TRUE(cap.contains("info=[info-text\n]"));
    EXPECT_TRUE(cap.contains("err=[err-text\n]"));
    cap.clear();
    EXPECT_EQ(os_run_dbg("true", 5000), 0);
    EXPECT_FALSE(cap.contains("info=["));
    EXPECT_FALSE(cap.contains("err=["));
}

TEST(popen2, texts_status_and_close)
{
    errp er{};
    popen2_ctx *c = popen2("echo out; echo err >&2; exit 5", "r", nullptr, OS_RUN_SHELL, 5000, &er);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(popen2_status(c), 5);
    // Once the readers are done their texts can be looked at.
    EXPECT_TRUE(wait_for([&] { return popen2_stdout(c) && popen2_stderr(c); }));
    EXPECT_STREQ(popen2_stdout(c), "out\n");
    EXPECT_STREQ(popen2_stderr(c), "err\n");
    EXPECT_EQ(popen2_close(c), 5);

    // A child still running when popen2 returns: the texts come later, and
    // the close waits for it.
    c = popen2("sleep 0.3; echo late", "r", nullptr, OS_RUN_SHELL, 0, &er);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(popen2_status(c), -1);
    char *o = nullptr, *e = nullptr;
    int32_t st = 0;
    EXPECT_EQ(popen2_finish(c, &o, &e, &st), 0);
    EXPECT_EQ(st, -1);
    EXPECT_STREQ(o, "late\n");
    EXPECT_STREQ(e, "");
    os_free(o);
    os_free(e);
}

TEST(popen2, descendant_keeping_the_pipe_does_not_hang_the_close)
{
    // The shell ends at once, but a background child keeps the pipes open
    // (silent, or writing without end): the close still returns, with what
    // was written; a normal end leaves the descendant alone.
    temp_dir tmp;
    std::string pidfile = tmp / "group";
    const char *tails[] = {"sleep 30 & exit 0",
                           "(while :; do echo more; sleep 0.01; done) & exit 0"};
    for (const char *tail : tails) {
        std::string cmd = "echo $$ > " + pidfile + "; echo first; " + tail;
        char *o = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(os_system(cmd.c_str(), 5000, &o, nullptr), 0) << tail;
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(secs, 5.0) << tail;
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(std::string(o).rfind("first\n", 0), 0u) << tail;
        if (tail == tails[0]) {
            EXPECT_STREQ(o, "first\n");
        }
        os_free(o);
        int pgrp = atoi(read_file(pidfile).c_str());
        ASSERT_GT(pgrp, 1);
        if (tail == tails[0]) {
            EXPECT_FALSE(group_members(pgrp).empty());
        }
        kill(-pgrp, SIGKILL);
        EXPECT_TRUE(wait_for([&] { return group_members(pgrp).empty(); }));
    }
}

TEST(popen2, reader_that_cannot_start_ends_the_child)
{
    for (int n : {1, 2}) {
        os_thread_test_fail_start(n);
        errp er{};
        popen2_ctx *c = popen2("exec sleep 30", "r", nullptr, OS_RUN_SHELL, 5000, &er);
        os_thread_test_fail_start(0);
        EXPECT_EQ(c, nullptr);
        EXPECT_NE(std::string(er.msg).find("create reader thread failed"), std::string::npos);
        // The child was started, ended and reaped: this process has none.
        int st = 0;
        errno = 0;
        EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(popen2, bad_input)
{
    EXPECT_EQ(popen2_finish(nullptr, nullptr, nullptr, nullptr), -1);
    int32_t st = 7;
    char *o = reinterpret_cast<char *>(1);
    EXPECT_EQ(popen2_run("/nonexistent/x", nullptr, OS_RUN_ARGS, 100, &o, nullptr, &st, nullptr),
              -1);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(o, nullptr);
}

#include "libpal/os/posix/os_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_files.h"
#include "lib/libpal/os/posix/child_check.h"
#include "libpal/basic/pl_init.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/log/log2.h"

using child_check::wait_for_log;

TEST(os_signal, fd_read_all)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += "line " + std::to_string(i) + "\n";
    std::thread w([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(fds[1], data.data() + off, std::min<size_t>(777, data.size() - off));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    char *t = os_fd_read_all(fds[0]);
    w.join();
    close(fds[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), data);
    os_free(t);

    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    t = os_fd_read_all(fds[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    os_free(t);
    close(fds[0]);

    t = os_fd_read_all(-1); // a read error ends the text
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    os_free(t);
}

// ---- signals, each case in a child process ----

namespace
{

std::string temp_dir_make()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "yxd_sig_XXXXXX").string();
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

// A death-test child runs the test body again: a directory that the test
// process and its child share is named after the test process.
bool in_death_child()
{
    return !GTEST_FLAG_GET(internal_run_death_test).empty();
}

std::string shared_dir(const char *tag)
{
    const pid_t owner = in_death_child() ? getppid() : getpid();
    std::string dir = (std::filesystem::temp_directory_path() /
                       ("yxd_sig_" + std::string(tag) + "_" + std::to_string(owner)))
                          .string();
    if (!in_death_child()) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
    }
    return dir;
}

// A real fault: a store into a page without access.
void fault_now()
{
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(page) = 1;
}

[[noreturn]] void pause_forever()
{
    for (;;)
        pause();
}

} // namespace

TEST(os_signal_child, usr1_is_logged_as_unprocessed_and_the_process_lives_on)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pl_init();
            log_capture cap;
            CHILD_CHECK(os_sig_thread_start() == 0);
            kill(getpid(), SIGUSR1);
            CHILD_CHECK(wait_for_log(cap, "signo=10 [SIGUSR1] unprocessed"));
            fprintf(stderr, "still alive\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "still alive");
}

// The signals the kernel sends for what the process meets (not for a
// request to end it) leave it running: a write past the file size limit
// fails with EFBIG, the CPU time limit's soft value is logged, SIGIO (a
// full queue of descriptor notices), SIGURG, SIGPIPE and SIGWINCH do
// nothing.
TEST(os_signal_child, kernel_notices_leave_the_process_running)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pl_init();
            log_capture cap;
            CHILD_CHECK(os_sig_thread_start() == 0);
            for (int s : {SIGIO, SIGURG, SIGPIPE, SIGWINCH, SIGXFSZ})
                kill(getpid(), s);
            kill(getpid(), SIGXCPU);
            CHILD_CHECK(wait_for_log(cap, "signo=24 [SIGXCPU] unprocessed"));
            char tmpl[] = "/tmp/yxd_sig_fsize_XXXXXX";
            int fd = mkstemp(tmpl);
            CHILD_CHECK(fd >= 0);
            unlink(tmpl);
            struct rlimit small;
            CHILD_CHECK(getrlimit(RLIMIT_FSIZE, &small) == 0);
            small.rlim_cur = 4096;
            CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &small) == 0);
            char block[8192] = {};
            errno = 0;
            CHILD_CHECK(pwrite(fd, block, sizeof block, 4096) == -1 && errno == EFBIG);
            fprintf(stderr, "still alive\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "still alive");
}

TEST(os_signal_child, exit_signal_before_the_start_has_finished_is_ignored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            os_panic_init_signals(); // the handler is in, the host facts are not valid yet
            raise(SIGTERM);
            pl_init();
            log_capture cap;
            CHILD_CHECK(os_sig_thread_start() == 0);
            // two rounds through the thread: a kept SIGTERM would have ended
            // the process in the first one
            kill(getpid(), SIGUSR1);
            CHILD_CHECK(wait_for_log(cap, "unprocessed", 1));
            kill(getpid(), SIGUSR1);
            CHILD_CHECK(wait_for_log(cap, "unprocessed", 2));
            fprintf(stderr, "not ended\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "not ended");
}

namespace
{

int32_t decline_all(int32_t)
{
    return -1;
}

} // namespace

TEST(os_signal_child, unhandled_exit_signal_ends_with_253)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pl_init();
            os_sig_thread_start();
            kill(getpid(), SIGTERM);
            pause_forever();
        },
        testing::ExitedWithCode(253), "signo=15 \\[SIGTERM\\] now exit!!");
    // a signal that comes before the thread runs is kept and acted on then
    EXPECT_EXIT(
        {
            g_app.sig_exit = decline_all;
            pl_init();
            kill(getpid(), SIGINT);
            fprintf(stderr, "recorded only\n");
            os_sig_thread_start();
            pause_forever();
        },
        testing::ExitedWithCode(253), "recorded only.*signo=2 \\[SIGINT\\] now exit!!");
    // a program that never starts the thread and has no callback still
    // ends on an exit signal
    EXPECT_EXIT(
        {
            pl_init();
            kill(getpid(), SIGQUIT);
            pause_forever();
        },
        testing::ExitedWithCode(253), "signo=3 \\[SIGQUIT\\] now exit!!");
}

namespace
{

std::atomic<bool> g_workers_stop{false};
std::vector<std::thread> *g_workers = nullptr;

int32_t stress_sig_exit(int32_t signo)
{
    if (!os_sig_is_exit(signo)) return -1;
    // runs on the signal thread, not inside a handler
    char name[64];
    os_thread_name_get(name, sizeof name);
    CHILD_CHECK(strncmp(name, "signal_", 7) == 0);
    g_workers_stop = true;
    for (auto &t : *g_workers)
        t.join();
    pl_exit();
    exit(0);
}

} // namespace

TEST(os_signal_child, sig_exit_runs_outside_the_handler_while_threads_log_and_allocate)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::mt19937 rng(12345);
    for (int run = 0; run < 50; run++) {
        const unsigned delay_us = rng() % 3000;
        EXPECT_EXIT(
            {
                alarm(30); // a hang ends the child by SIGALRM and fails the case
                g_app.sig_exit = stress_sig_exit;
                pl_init();
                os_sig_thread_start();
                g_workers = new std::vector<std::thread>;
                for (int i = 0; i < 8; i++)
                    g_workers->emplace_back([i] {
                        while (!g_workers_stop) {
                            log_debug("worker %d busy", i);
                            void *p = os_malloc(size_t(64 + i * 13));
                            os_free(p);
                        }
                    });
                usleep(delay_us);
                kill(getpid(), SIGTERM);
                pause_forever();
            },
            testing::ExitedWithCode(0), "")
            << "run " << run;
    }
}

TEST(os_signal_child, crash_without_core_dumps_logs_and_ends_with_254)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_app.app_ver = "1.8.16.2";
            pl_init();
            kill(getpid(), SIGSEGV);
            pause_forever();
        },
        testing::ExitedWithCode(254),
        "signo=11 \\[SIGSEGV\\].*Info: os=linux app_arch=i486 app_ver=1\\.8\\.16\\.2");
    EXPECT_EXIT(
        {
            g_app.app_ver = "1.8.16.2";
            pl_init();
            fault_now();
            pause_forever();
        },
        testing::ExitedWithCode(254), "signo=11 \\[SIGSEGV\\]");
}

namespace
{

std::atomic<bool> g_hold_log{false};

// A log hook that never returns for the first thread that enters it while
// g_hold_log is set: that thread keeps the log's lock for good.
void stuck_hook(int32_t, const char *, const char *, size_t)
{
    bool expected = true;
    if (g_hold_log.compare_exchange_strong(expected, false))
        for (;;)
            pause();
}

} // namespace

TEST(os_signal_child, crash_while_the_log_is_held_still_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pl_init();
            log2_ioctl(nullptr, 6, reinterpret_cast<const void *>(&stuck_hook), 0);
            log2_ioctl(nullptr, 7, reinterpret_cast<const void *>(&stuck_hook), 0);
            g_hold_log = true;
            std::thread([] { log_error("taking the log for good"); }).detach();
            while (g_hold_log)
                usleep(1000);
            alarm(60); // a hang would end the child by SIGALRM's default
            kill(getpid(), SIGSEGV);
            pause_forever();
        },
        // the crash lines bypass the held log: written, and the end follows
        testing::ExitedWithCode(254), "signo=11 \\[SIGSEGV\\]");
}

TEST(os_signal_child, crash_with_core_dumps_dies_by_the_signal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = shared_dir("crash");
    const std::string pattern_file = dir + "/core_pattern";
    auto set_up = [&] {
        os_panic_set_core_pattern_path(pattern_file.c_str());
        pl_init();
        CHILD_CHECK(os_panic_init_core_dump((dir + "/cores").c_str()) == 0);
        // no core is written anywhere: a limit of 1 stops file and pipe dumps
        struct rlimit rl {1, 1};
        CHILD_CHECK(setrlimit(RLIMIT_CORE, &rl) == 0);
    };
    EXPECT_EXIT(
        {
            set_up();
            kill(getpid(), SIGSEGV); // sent, not a fault: must not be swallowed
            pause_forever();
        },
        testing::KilledBySignal(SIGSEGV), "signo=11");
    EXPECT_EXIT(
        {
            set_up();
            fault_now();
            pause_forever();
        },
        testing::KilledBySignal(SIGSEGV), "signo=11");
    EXPECT_EXIT(
        {
            set_up();
            abort();
        },
        testing::KilledBySignal(SIGABRT), "signo=6");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/cores")); // made on the crash path
    std::filesystem::remove_all(dir);
}

TEST(os_signal_child, core_dump_set_up_writes_the_pattern_and_raises_the_limit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = shared_dir("pattern");
    const std::string pattern_file = dir + "/core_pattern";
    EXPECT_EXIT(
        {
            os_panic_set_core_pattern_path(pattern_file.c_str());
            CHILD_CHECK(os_panic_init_core_dump((dir + "/dumps").c_str()) == 0);
            CHILD_CHECK(read_file(pattern_file) == dir + "/dumps/%e-%p-%t-%c.core");
            CHILD_CHECK(os_panic_core_enabled());
            CHILD_CHECK(std::string(os_panic_get_dump_dir()) == dir + "/dumps");
            const std::string lim = child_check::sh(
                "prlimit --pid " + std::to_string(getpid()) + " --core -o SOFT,HARD --noheadings");
            CHILD_CHECK(lim.find("unlimited") != std::string::npos &&
                        lim.find_first_not_of("unlimited ") == std::string::npos);
            // a directory whose pattern the kernel would cut is skipped
            unlink(pattern_file.c_str());
            CHILD_CHECK(os_panic_init_core_dump(("/" + std::string(120, 'd')).c_str()) == -1);
            CHILD_CHECK(access(pattern_file.c_str(), F_OK) != 0);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}

TEST(os_signal, old_cores_go_by_modification_time)
{
    const std::string dir = temp_dir_make();
    ASSERT_FALSE(dir.empty());
    // names in pid order are not time order: pid 10000 crashed last
    struct file {
        std::string name;
        time_t mtime;
    };
    std::vector<file> files;
    for (int i = 0; i < 10; i++)
        files.push_back({"yxd-" + std::to_string(9000 + i) + "-1.core", time_t(1000000 + i * 10)});
    files.push_back({"yxd-10000-1.core", time_t(2000000)}); // newest, first by name
    files.push_back({"notes.txt", time_t(1)});
    for (const auto &f : files) {
        std::ofstream(dir + "/" + f.name) << "x";
        struct timespec ts[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + f.name).c_str(), ts, 0), 0);
    }
    EXPECT_EQ(os_panic_remove_old_cores(dir.c_str(), 10), 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/yxd-9000-1.core")); // the oldest
    EXPECT_TRUE(std::filesystem::exists(dir + "/yxd-10000-1.core"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
    EXPECT_EQ(os_panic_remove_old_cores(dir.c_str(), 10), 0);
    EXPECT_EQ(os_panic_remove_old_cores((dir + "/none").c_str(), 10), -1);
    std::filesystem::remove_all(dir);
}

TEST(os_signal_child, set_dump_dir_keeps_ten_cores_and_needs_root)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = shared_dir("keep");
    const std::string cores = dir + "/cores";
    if (!in_death_child()) {
        std::filesystem::create_directory(cores);
        for (int i = 0; i < 11; i++)
            std::ofstream(cores + "/a" + std::to_string(i) + ".core") << "x";
    }
    const std::string pattern_file = dir + "/core_pattern";
    EXPECT_EXIT(
        {
            os_panic_set_core_pattern_path(pattern_file.c_str());
            if (geteuid() == 0) {
                CHILD_CHECK(os_painc_set_dump_dir(cores.c_str(), "yxd") == 0);
                int n = 0;
                for (const auto &e : std::filesystem::directory_iterator(cores))
                    n += e.path().extension() == ".core";
                CHILD_CHECK(n == 10);
                CHILD_CHECK(read_file(pattern_file) == cores + "/%e-%p-%t-%c.core");
                CHILD_CHECK(setresuid(65534, 65534, 65534) == 0);
            }
            CHILD_CHECK(os_painc_set_dump_dir(cores.c_str(), "yxd") == -1);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    if (geteuid() == 0) {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator(cores))
            n += e.path().extension() == ".core";
        EXPECT_EQ(n, 10);
    }
    std::filesystem::remove_all(dir);
}

TEST(os_signal_child, sigchld_reaps_only_detached_children)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pl_init();
            os_sig_thread_start();
            pid_t mine = fork();
            if (mine == 0) {
                usleep(50000);
                _exit(7);
            }
            CHILD_CHECK(mine > 0);
            // the child's end does not interrupt this thread's wait
            CHILD_CHECK(poll(nullptr, 0, 400) == 0);
            siginfo_t si;
            CHILD_CHECK(waitid(P_PID, id_t(mine), &si, WEXITED | WNOWAIT) == 0); // ended, kept
            CHILD_CHECK(os_system3("exit 3", nullptr, nullptr, 0, nullptr) == 0);
            bool reaped = false;
            for (int i = 0; i < 10000 && !reaped; i++) {
                reaped = os_detached_count() == 0;
                usleep(2000);
            }
            CHILD_CHECK(reaped);
            int st = 0;
            CHILD_CHECK(waitpid(mine, &st, 0) == mine); // its status was not taken
            CHILD_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 7);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

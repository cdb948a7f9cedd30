#include "libpal/basic/pl_init.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/libpal/os/posix/child_check.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/log/log2.h"

TEST(pl_init, socket_env_makes_writes_to_closed_peers_fail_with_epipe)
{
    EXPECT_TRUE(os_socket_init_env());
    struct sigaction sa {
    };
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    errno = 0;
    EXPECT_EQ(write(fds[0], "x", 1), -1); // the process lives on
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
    EXPECT_TRUE(os_socket_init_env()); // again: nothing changes
}

// ---- the whole start and stop, each case in a child process ----

namespace
{

std::string proc_status_field(pid_t pid, const std::string &field)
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

TEST(pl_init_child, second_calls_repeat_nothing_and_logging_stops_after_exit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CHILD_CHECK(pl_init() == 0);
            log2_set_level(nullptr, LOG_LV_VERB);
            log_capture cap;
            umask(077);
            CHILD_CHECK(pl_init() == 0);
            CHILD_CHECK(cap.contains("==>"));
            mode_t m = umask(0);
            CHILD_CHECK(m == 077); // the start was not run again
            CHILD_CHECK(pl_exit() == 0);
            CHILD_CHECK(log_error("after the stop") == -1);
            CHILD_CHECK(pl_exit() == 0);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(pl_init_child, process_settings_and_host_facts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            umask(0);
            CHILD_CHECK(pl_init() == 0);
            const pid_t pid = getpid();
            CHILD_CHECK(proc_status_field(pid, "Umask") == "0022");
            unsigned long long ign = strtoull(proc_status_field(pid, "SigIgn").c_str(), nullptr, 16);
            CHILD_CHECK(ign & (1ull << (SIGPIPE - 1)));
            // the peer: soft equal to hard for the three limits
            std::string lim = child_check::sh("prlimit --pid " + std::to_string(pid) +
                                              " --nofile --fsize --locks -o SOFT,HARD --noheadings");
            std::istringstream ls(lim);
            std::string soft;
            std::string hard;
            int rows = 0;
            while (ls >> soft >> hard) {
                CHILD_CHECK(soft == hard);
                rows++;
            }
            CHILD_CHECK(rows == 3);
            // EPIPE instead of the end of the process
            int fds[2];
            CHILD_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
            close(fds[1]);
            CHILD_CHECK(write(fds[0], "x", 1) == -1 && errno == EPIPE);
            // host facts
            CHILD_CHECK(g_app.host_valid == 1);
            CHILD_CHECK(std::string(g_app.host.os_name) == "linux");
            CHILD_CHECK(std::string(g_app.host.arch_name) == "i486");
            CHILD_CHECK(std::string(g_app.host.host_name) == child_check::sh("hostname"));
            long long btime = 0;
            std::ifstream st("/proc/stat");
            std::string key;
            while (st >> key)
                if (key == "btime") st >> btime;
            CHILD_CHECK(llabs(g_app.host.boot_time - btime) <= 1);
            CHILD_CHECK(g_app.host.os_id == 2 && g_app.host.arch_id == 2);
            CHILD_CHECK(llabs(g_app.host.start_time - time(nullptr)) <= 5);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(pl_init_child, generators_are_seeded_from_the_secure_source)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // two starts in the same second draw different numbers
            unsigned long long seen[2] = {};
            for (int i = 0; i < 2; i++) {
                int p[2];
                CHILD_CHECK(pipe(p) == 0);
                pid_t c = fork();
                if (c == 0) {
                    pl_init();
                    unsigned long long v = (unsigned long long)rand() << 32 | pl_rand_xorshift();
                    ssize_t w = write(p[1], &v, sizeof v);
                    _exit(w == sizeof v ? 0 : 1);
                }
                close(p[1]);
                CHILD_CHECK(read(p[0], &seen[i], sizeof seen[i]) == sizeof seen[i]);
                close(p[0]);
                waitpid(c, nullptr, 0);
            }
            CHILD_CHECK(seen[0] != seen[1]);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

#include "libpal/basic/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/test_regex.h"
#include "lib/libpal/os/thread_test_util.h"
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"

using thread_test::label;
using thread_test::task_comm;

namespace {

std::string process_comm()
{
    return task_comm(getpid());
}

} // namespace

TEST(thread_name, main_thread_label_keeps_process_name)
{
    ASSERT_EQ(os_gettid(), getpid()) << "gtest runs tests on the main thread";
    std::string before = process_comm();
    ASSERT_EQ(os_thread_name_set("main"), 0);
    EXPECT_TRUE(re_whole(label(), "main_[0-9a-f]{4}_" + std::to_string(getpid())))
        << label();
    EXPECT_EQ(process_comm(), before);
    os_thread_name_del();
    EXPECT_EQ(label(), std::to_string(getpid()));
}

TEST(thread_name, named_thread_label_and_kernel_name)
{
    std::string lab, comm, ps;
    int tid = 0;
    std::thread t([&] {
        tid = os_gettid();
        ASSERT_EQ(os_thread_name_set("hash_cal"), 0);
        lab = label();
        comm = task_comm(tid);
        // the same view through ps
        char cmd[96];
        snprintf(cmd, sizeof cmd, "ps -L -o tid=,comm= -p %d 2>/dev/null", getpid());
        if (FILE *f = popen(cmd, "r")) {
            char line[256];
            while (fgets(line, sizeof line, f)) {
                int t2 = 0;
                char name[64] = "";
                if (sscanf(line, "%d %63s", &t2, name) == 2 && t2 == tid)
                    ps = name;
            }
            pclose(f);
        }
        os_thread_name_del();
    });
    t.join();
    std::vector<std::string> m;
    ASSERT_TRUE(re_whole(lab, "(hash_cal_[0-9a-f]{4})_([0-9]+)", &m)) << lab;
    EXPECT_EQ(m[2], std::to_string(tid));
    EXPECT_EQ(comm, m[1]);
    if (!ps.empty()) {
        EXPECT_EQ(ps, m[1]);
    }
}

TEST(thread_name, unregistered_removed_and_oversized_names)
{
    std::thread([] {
        std::string tid = std::to_string(os_gettid());
        EXPECT_EQ(label(), tid); // never registered
        ASSERT_EQ(os_thread_name_set("worker"), 0);
        EXPECT_EQ(label().rfind("worker_", 0), 0u);
        // registering again replaces the name
        ASSERT_EQ(os_thread_name_set("other"), 0);
        EXPECT_EQ(label().rfind("other_", 0), 0u);
        EXPECT_EQ(os_thread_name_del(), 0);
        EXPECT_EQ(label(), tid);
        EXPECT_EQ(os_thread_name_del(), 0); // twice is harmless

        // a name that does not fit is registered empty
        ASSERT_EQ(os_thread_name_set(std::string(300, 'x').c_str()), 0);
        EXPECT_EQ(label(), "_" + tid);
        os_thread_name_del();
    }).join();
}

TEST(thread_name, get_cuts_to_the_buffer)
{
    std::thread([] {
        os_thread_name_set("abcdef");
        char buf[6];
        EXPECT_STREQ(os_thread_name_get(buf, sizeof buf), "abcde");
        char one[1] = {'z'};
        EXPECT_STREQ(os_thread_name_get(one, 1), "");
        EXPECT_EQ(os_thread_name_get(nullptr, 10), nullptr);
        os_thread_name_del();
    }).join();
}

TEST(thread_name, log_lines_carry_the_label)
{
    uint32_t old_flags = 0;
    log2_ctx *ctx = log2_ctx_get();
    ASSERT_NE(ctx, nullptr);
    (void)old_flags;
    log2_ioctl(nullptr, 2, reinterpret_cast<const void *>(uintptr_t{LOG_FLAG_TID_NAME}), 0);
    log_capture cap;
    std::string lab;
    std::thread([&] {
        os_thread_name_set("lab_th");
        lab = label();
        log_error("with name");
        os_thread_name_del();
        log_error("without name");
    }).join();
    log2_ioctl(nullptr, 2, reinterpret_cast<const void *>(uintptr_t{LOG_FLAGS_DEFAULT}), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("[" + lab + "] "), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[1].text.find("lab_th"), std::string::npos) << lines[1].text;
}

TEST(thread_name, concurrent_registrations)
{
    // Many threads register, read and remove their names at once; each only
    // ever sees its own label.
    std::vector<std::thread> th;
    std::atomic<int> bad{0};
    for (int i = 0; i < 16; i++)
        th.emplace_back([i, &bad] {
            std::string name = "w" + std::to_string(i);
            std::string tid = std::to_string(os_gettid());
            for (int k = 0; k < 300; k++) {
                if (os_thread_name_set(name.c_str()) != 0)
                    bad++;
                std::string l = label();
                if (l.rfind(name + "_", 0) != 0 || l.size() < tid.size() ||
                    l.compare(l.size() - tid.size(), tid.size(), tid) != 0)
                    bad++;
                os_thread_name_del();
                if (label() != tid)
                    bad++;
            }
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

// The registry's start and close are once per process: these run in a
// child process of their own.
namespace {

[[noreturn]] void first_use_child()
{
    std::string before = process_comm();
    std::atomic<int> go{0};
    std::atomic<int> fails{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 8; i++)
        th.emplace_back([&] {
            while (!go.load()) {
            }
            if (os_thread_name_set("first") != 0)
                fails++;
            if (label().rfind("first_", 0) != 0)
                fails++;
            os_thread_name_del();
        });
    go = 1;
    for (auto &t : th)
        t.join();
    // the registry was started by another thread: the main thread is still
    // recognised and the process keeps its name
    if (os_thread_name_set("main") != 0 || process_comm() != before)
        fails++;
    exit(fails.load() == 0 ? 0 : 1);
}

std::atomic<int> phase{0};
std::atomic<int> bad{0};

void late_logger()
{
    os_thread_name_set("late");
    std::string tid = std::to_string(os_gettid());
    phase = 1;
    while (phase.load() < 2) {
        log_error("still here");
        label();
    }
    // closed: bare id, and a new registration fails
    if (label() != tid)
        bad++;
    if (os_thread_name_set("again") != -1)
        bad++;
    if (label() != tid)
        bad++;
    phase = 3;
    for (;;) { // keeps logging after the log's own shutdown
        log_error("after shutdown");
        label();
        os_thread_name_del();
    }
}

[[noreturn]] void close_child()
{
    log2_ioctl(nullptr, 2, reinterpret_cast<const void *>(uintptr_t{LOG_FLAG_TID_NAME}), 0);
    log2_set_stderr(nullptr, 0);
    std::thread(late_logger).detach();
    while (phase.load() < 1) {
    }
    os_thread_name_set("main");
    os_thread_name_exit();
    os_thread_name_exit();
    phase = 2;
    while (phase.load() < 3) {
    }
    log2_exit(nullptr); // closes the registry once more
    if (label() != std::to_string(getpid()))
        bad++;
    exit(bad.load() == 0 ? 0 : 1);
}

} // namespace

TEST(thread_name_process, first_use_from_many_threads_and_main_keeps_its_name)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_use_child(), ::testing::ExitedWithCode(0), "");
}

TEST(thread_name_process, close_twice_while_a_detached_thread_logs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(close_child(), ::testing::ExitedWithCode(0), "");
}

// A listing's walker thread: it runs below the priority of the threads
// that serve requests, and the listing it produces is whole.
#include "librdir/librdir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"

namespace fs = std::filesystem;

namespace
{

// Nice values of this process's threads whose name begins with prefix.
std::vector<int> nice_of_threads(const std::string &prefix)
{
    std::vector<int> out;
    for (const auto &t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream stat(t.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // A thread that ended since it was listed leaves nothing to read.
        size_t name_end = line.rfind(')');
        if (name_end == std::string::npos || name_end + 2 > line.size()) continue;
        // The fields after the name in parentheses: state is the 3rd field,
        // nice the 19th.
        std::istringstream f(line.substr(name_end + 2));
        std::string v;
        for (int i = 3; i <= 19 && f >> v; i++)
            if (i == 19) out.push_back(std::stoi(v));
    }
    return out;
}

} // namespace

TEST(librdir, the_walker_runs_below_the_threads_that_serve_requests)
{
    tmp_dir d;
    for (int i = 0; i < 50; i++)
        std::ofstream(d.file("f" + std::to_string(i)));
    errp e{};
    rdir_open_param p{};
    p.flags = RDIR_F_WALK;
    p.e = &e;
    rdir *r = librdir_open(d.str().c_str(), &p);
    ASSERT_NE(r, nullptr) << errp_str(&e);
    std::vector<int> nice = nice_of_threads("rdir_cmder");
    ASSERT_EQ(nice.size(), 1u);
    EXPECT_EQ(nice[0], getpriority(PRIO_PROCESS, 0) + RDIR_WORKER_NICE > 19
                           ? 19
                           : getpriority(PRIO_PROCESS, 0) + RDIR_WORKER_NICE);
    // This thread keeps its own.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), getpriority(PRIO_PROCESS, 0));
    // The walk is whole all the same: 50 file lines and the end record.
    std::string data;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (data.find("X 0\r\r") == std::string::npos && std::chrono::steady_clock::now() < end) {
        uint32_t need = 0;
        int32_t n = librdir_read_item(r, buf, sizeof buf, &need);
        if (n > 0) data.append(buf, static_cast<size_t>(n));
    }
    size_t files = 0;
    for (size_t at = 0; (at = data.find("F f", at)) != std::string::npos; at++)
        files++;
    EXPECT_EQ(files, 50u);
    librdir_close(r);
}

namespace
{

// A rule check that holds the walker on its first entry.
std::atomic<int> g_checks{0};
bool slow_check(void *, const char *, bool)
{
    if (g_checks++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    return true;
}

} // namespace

// A close that finds the walker still busy past the wait for it (a huge
// tree on a busy machine) leaves the listing to the walker, which frees it
// when its walk ends: nothing is freed under its feet.
TEST(librdir, a_close_during_a_long_walk_leaves_the_listing_to_its_walker)
{
    tmp_dir d;
    for (int i = 0; i < 200; i++)
        std::ofstream(d.file("f" + std::to_string(i)));
    int user = 0;
    errp e{};
    rdir_open_param p{};
    p.flags = RDIR_F_WALK;
    p.e = &e;
    p.check = slow_check;
    p.check_user = &user;
    rdir *r = librdir_open(d.str().c_str(), &p);
    ASSERT_NE(r, nullptr) << errp_str(&e);
    while (g_checks.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(librdir_close(r), 0);
    // The walker ends by itself soon after; its thread is then gone.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!nice_of_threads("rdir_cmder").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(nice_of_threads("rdir_cmder").empty());
    // It stopped judging entries once closed.
    EXPECT_LT(g_checks.load(), 200);
}

// Helpers of the thread tests: kernel views of threads and bounded waits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"

namespace thread_test {

// The kernel's name of one thread of this process ("" when it is gone).
inline std::string task_comm(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

inline bool task_alive(int tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Threads of this process. A runtime that starts a helper thread of its own
// with the first thread of the process (as the thread sanitizer's does) has
// it before the first count: one thread is started and joined before.
inline int task_count()
{
    static const bool primed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)primed;
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// Polls cond every millisecond for at most limit_ms; its last value. The
// limit only keeps a broken build from hanging; it is never a measurement.
inline bool wait_for(const std::function<bool()> &cond, int limit_ms = 20000)
{
    for (int i = 0; i < limit_ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Waits until the thread with this kernel id has ended.
inline bool wait_task_gone(int tid, int limit_ms = 20000)
{
    return wait_for([tid] { return !task_alive(tid); }, limit_ms);
}

inline std::string label()
{
    char buf[512];
    return os_thread_name_get(buf, sizeof buf);
}

} // namespace thread_test

// Helpers of the tests that run in a child process (EXPECT_EXIT): a failed
// check prints its text and ends the child with status 3, so that the
// parent sees which one failed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "common/shell_out.h"

#define CHILD_CHECK(cond)                                                               \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__);     \
            fflush(stderr);                                                             \
            _exit(3);                                                                   \
        }                                                                               \
    } while (0)

namespace child_check
{

// Waits until a captured line holds needle (count times); false after
// limit_s seconds (a hang detector, not a timing assertion).
inline bool wait_for_log(const log_capture &cap, const std::string &needle, int count = 1,
                         int limit_s = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (std::chrono::steady_clock::now() < end) {
        int n = 0;
        for (const auto &l : cap.lines())
            if (l.text.find(needle) != std::string::npos) n++;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Output of a shell command (stdout), trailing newline removed.
inline std::string sh(const std::string &cmd)
{
    std::string out = shell_out(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

} // namespace child_check

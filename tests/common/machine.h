// What a test needs of the machine it runs on.
//
// A capability the machine may lack (a kernel feature, a processor
// instruction, a file-system feature, root) is probed, and a test without it
// skips with a one-line reason: GTEST_SKIP() << "reason". A peer program that
// scripts/install-deps.sh installs is never a reason to skip: the test asserts
// that it is there, ASSERT_TRUE(installed("tshark")), and fails without it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

extern char **environ;

// True when an executable of that name is on PATH (or the path names one).
inline bool on_path(const std::string &tool)
{
    if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
    const char *env = getenv("PATH");
    std::stringstream dirs(env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) dir = ".";
        if (access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A peer program that the dependency install provides.
inline ::testing::AssertionResult installed(const std::string &tool)
{
    if (on_path(tool)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << tool << " is missing: scripts/install-deps.sh installs it";
}

// The system's python3, which has the Debian python3-* modules (a python3
// earlier on PATH may be another installation without them).
constexpr const char *SYSTEM_PYTHON = "/usr/bin/python3";

// A python3 module that the dependency install provides as python3-<name>.
inline ::testing::AssertionResult python_module(const std::string &module)
{
    std::string cmd = std::string(SYSTEM_PYTHON) + " -c 'import " + module + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "python3 module " << module << " is missing: scripts/install-deps.sh installs it";
}

// Why the program at path cannot be started here: "" when it started (it is
// waited for, whatever it then did), else the text of the exec error, such as
// "Exec format error" for a 32-bit program on a kernel that runs none.
inline std::string exec_failure(const std::string &path)
{
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return strerror(rc);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return "";
}

// A peer server started by a test on a loopback port and stopped by its own
// pid when the test ends; its output goes to a log file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"

struct server_proc {
    pid_t pid = -1;
    server_proc(const std::vector<std::string> &argv, const std::string &log)
    {
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~server_proc()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    server_proc(const server_proc &) = delete;
    server_proc &operator=(const server_proc &) = delete;
};

// True once the port of 127.0.0.1 accepts connections (5 s at most).
inline bool wait_port(int port)
{
    for (int i = 0; i < 500; i++) {
        if (can_connect(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// True once a socket listens on the port of 127.0.0.1 (5 s at most), seen
// in /proc/net/tcp without connecting: some servers end after a client that
// leaves without a word.
inline bool wait_listen(int port)
{
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    for (int i = 0; i < 500; i++) {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        while (std::getline(in, line))
            if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

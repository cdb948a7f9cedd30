// A child process whose standard input is a pipe the test holds open (a
// daemon in the foreground ends at the end of its input), its output in a
// file and its errors in another or with the output; ended by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

struct piped_child {
    pid_t pid = -1;
    int in = -1;
    // Milliseconds it gets to end on SIGTERM before SIGKILL; 0: SIGKILL.
    int grace_ms = 0;

    piped_child() = default;
    piped_child(const std::vector<std::string> &argv, const std::string &out,
                const std::string &err = "")
    {
        start(argv, out, err);
    }
    ~piped_child() { end(); }
    piped_child(const piped_child &) = delete;
    piped_child &operator=(const piped_child &) = delete;

    // Starts argv (argv[0] looked up on PATH when it holds no '/'); output
    // and errors truncate their files; err "" puts errors with the output.
    bool start(const std::vector<std::string> &argv, const std::string &out,
               const std::string &err = "")
    {
        std::vector<std::string> store = argv;
        std::vector<char *> a;
        for (auto &s : store)
            a.push_back(s.data());
        a.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err.empty())
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        else
            posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in = p[1];
        return pid > 0;
    }
    // Closes its input and ends it; once.
    void end()
    {
        if (in >= 0) close(in);
        in = -1;
        if (pid <= 0) return;
        pid_t p = pid;
        pid = -1;
        if (grace_ms > 0) {
            kill(p, SIGTERM);
            for (int i = 0; i < grace_ms / 50 && waitpid(p, nullptr, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(p, nullptr, WNOHANG) != 0) return;
        }
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    void say(const std::string &line) { (void)!write(in, line.data(), line.size()); }
};

// Runs a program with arguments and collects its status, standard output
// and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace yxd_run
{

struct result {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Polls cond every 20 ms for up to limit_ms; its last answer.
template <class F> bool wait_until(F &&cond, int limit_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline std::string py3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The pid a daemon wrote into its log text with its "run_as_daemon loop"
// line ("... INFO  <pid> --- [main..."); -1 before that line.
inline pid_t daemon_pid_in_log(const std::string &log)
{
    auto p = log.find("run_as_daemon loop");
    if (p == std::string::npos) return -1;
    auto b = log.rfind('\n', p);
    std::string line = log.substr(b == std::string::npos ? 0 : b + 1, p);
    char lvl[16];
    int pid = -1;
    if (sscanf(line.c_str(), "%*s %*s %15s %d", lvl, &pid) != 2) return -1;
    return pid;
}

// Runs prog with args; output collected through files in dir. The program
// works in cwd, or in dir when no cwd is given.
inline result run(const std::string &prog, const std::vector<std::string> &args,
                  const std::string &dir, const std::string &cwd = "")
{
    std::vector<std::string> store{prog};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string out_path = dir + "/run.out";
    const std::string err_path = dir + "/run.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, (cwd.empty() ? dir : cwd).c_str());
    pid_t pid = -1;
    result r;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

} // namespace yxd_run

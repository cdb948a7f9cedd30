// Helpers of the network tests: a per-test temp dir, python3 peers, child
// processes in a network namespace of their own, and descriptor facts.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "common/shell_out.h"
#include "common/tmp_dir.h"

namespace net_test
{

// The shared temporary directory.
using temp_dir = ::tmp_dir;

// Standard output of a shell command; "" when it fails.
inline std::string run(const std::string &cmd)
{
    return shell_out_ok(cmd);
}

inline std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// A python3 script run in the background; its standard output is read line
// by line. Every script bounds its own waits, so close() always returns.
class py_peer
{
  public:
    py_peer(const std::string &script, const std::string &args = "")
    {
        path_ = dir_.file("peer.py");
        std::ofstream(path_) << "import socket, sys, os, time\n" << script;
        f_ = popen(("python3 " + path_ + " " + args).c_str(), "r");
        if (!f_) ADD_FAILURE() << "cannot start python3";
    }
    ~py_peer() { close(); }
    // The next output line without its newline; "" at the end.
    std::string line()
    {
        char buf[4096];
        if (!f_ || !fgets(buf, sizeof buf, f_)) return "";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    int close()
    {
        int rc = -1;
        if (f_) rc = pclose(f_);
        f_ = nullptr;
        return rc;
    }

  private:
    temp_dir dir_;
    std::string path_;
    FILE *f_ = nullptr;
};

// Runs fn in a forked child inside a network namespace of its own (only a
// loopback device, down unless fn brings it up). The child's exit status,
// or 77 when the namespace cannot be made.
inline int in_netns(const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        _exit(fn());
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline bool can_bind_ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Raises the soft descriptor limit of this process to at least want; false
// when the hard limit does not allow it.
inline bool raise_nofile(rlim_t want)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= want) return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
    rl.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

inline bool is_cloexec(int fd)
{
    int fl = fcntl(fd, F_GETFD);
    return fl >= 0 && (fl & FD_CLOEXEC);
}

inline bool is_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

// Open descriptors of this process that a child would inherit.
inline std::set<int> inheritable_fds()
{
    std::set<int> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        int fl = fcntl(fd, F_GETFD);
        if (fl >= 0 && !(fl & FD_CLOEXEC)) out.insert(fd);
    }
    return out;
}

} // namespace net_test

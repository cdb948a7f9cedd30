// Helpers of the transport tests: peers run as child processes stopped by
// their own pid, free loopback ports, readiness waits, descriptor counts,
// a network namespace with its loopback up, and the library set-up.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/loopback.h"
#include "common/netns.h"
#include "lib/libpal/network/net_peer.h"
#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"

namespace net_test
{

using ::free_port;
using ::in_netns_child;
using ::lo_up;
using ::run_test_in_netns;

// True once something accepts TCP connections on 127.0.0.1:port (up to ms).
inline bool wait_listen(int port, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline int count_fds()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

// A program run in the foreground of a child process, its output in files
// of a private directory, stopped by its own pid.
class child
{
  public:
    child(const std::vector<std::string> &argv, const std::string &dir,
          const std::string &stdin_file = "")
    {
        out_ = dir + "/out." + std::to_string(++seq_);
        err_ = dir + "/err." + std::to_string(seq_);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int in = open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> av;
            for (const auto &a : argv)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
    }
    ~child() { stop(); }
    pid_t pid() const { return pid_; }
    // Waits for the child's own end (up to ms); its exit status or -1.
    int wait(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    void stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (wait(3000) < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            wait(3000);
        }
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    static std::string slurp(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_, err_;
    static inline int seq_ = 0;
};

// Runs fn in a child inside a network namespace of its own whose loopback
// is up; its exit status (77: no namespace could be made).
inline int in_netns_lo(const std::function<int()> &fn)
{
    return in_netns([&] {
        if (!lo_up()) return 78;
        return fn();
    });
}

// The system's python3 (its modules come from Debian's packages), else the
// one on PATH.
inline std::string python3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// peers.py in one of its modes; port is 0 when it did not start.
class peer
{
  public:
    explicit peer(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {python3(), std::string(YXD_TEST_SRCDIR) + "/tests/lib/libnet/peers.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<child>(argv, dir_.path());
        std::string l = wait_line("port ", 10000);
        if (!l.empty()) port = std::stoi(l.substr(5));
    }
    std::vector<std::string> lines() const { return split_lines(proc_->out()); }
    // The first output line starting with prefix, waiting up to ms; "" when none.
    std::string wait_line(const std::string &prefix, int ms = 5000) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const auto &l : lines())
                if (l.compare(0, prefix.size(), prefix) == 0) return l;
            if (std::chrono::steady_clock::now() >= end) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const auto &l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) n++;
        return n;
    }
    void stop() { proc_->stop(); }
    int port = 0;

  private:
    temp_dir dir_;
    std::unique_ptr<child> proc_;
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace net_test

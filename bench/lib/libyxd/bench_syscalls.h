// Counts the system calls a server process makes while a client works, as a
// debugger sees them: every thread of the process is traced (ptrace, the
// threads it starts meanwhile too) and each call entered is counted by its
// number. Tracing slows the process down, so the count runs on its own,
// beside the timed rounds and never during them.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace yxd_bench
{

// The calls of one count: by number, and in all.
struct syscall_tally {
    std::map<long, uint64_t> by_nr;
    uint64_t total = 0;
    bool ok = false;
};

// A short name of a call number, for the calls a server makes.
inline std::string syscall_name(long nr)
{
    // clang-format off
    static const std::map<long, const char *> names = {
#define YXD_SC(n) {SYS_##n, #n},
#ifdef SYS_read
        YXD_SC(read)
#endif
#ifdef SYS_write
        YXD_SC(write)
#endif
#ifdef SYS_fstat
        YXD_SC(fstat)
#endif
#ifdef SYS_newfstatat
        YXD_SC(newfstatat)
#endif
#ifdef SYS_statx
        YXD_SC(statx)
#endif
#ifdef SYS_poll
        YXD_SC(poll)
#endif
#ifdef SYS_ppoll
        YXD_SC(ppoll)
#endif
#ifdef SYS_lseek
        YXD_SC(lseek)
#endif
#ifdef SYS_pread64
        YXD_SC(pread64)
#endif
#ifdef SYS_readv
        YXD_SC(readv)
#endif
#ifdef SYS_writev
        YXD_SC(writev)
#endif
#ifdef SYS_sendfile
        YXD_SC(sendfile)
#endif
#ifdef SYS_sendto
        YXD_SC(sendto)
#endif
#ifdef SYS_recvfrom
        YXD_SC(recvfrom)
#endif
#ifdef SYS_sendmsg
        YXD_SC(sendmsg)
#endif
#ifdef SYS_recvmsg
        YXD_SC(recvmsg)
#endif
#ifdef SYS_setsockopt
        YXD_SC(setsockopt)
#endif
#ifdef SYS_fcntl
        YXD_SC(fcntl)
#endif
#ifdef SYS_fstatfs
        YXD_SC(fstatfs)
#endif
#ifdef SYS_futex
        YXD_SC(futex)
#endif
#ifdef SYS_epoll_wait
        YXD_SC(epoll_wait)
#endif
#ifdef SYS_epoll_pwait
        YXD_SC(epoll_pwait)
#endif
#ifdef SYS_clock_nanosleep
        YXD_SC(clock_nanosleep)
#endif
#ifdef SYS_mmap
        YXD_SC(mmap)
#endif
#ifdef SYS_munmap
        YXD_SC(munmap)
#endif
#ifdef SYS_madvise
        YXD_SC(madvise)
#endif
#ifdef SYS_getrusage
        YXD_SC(getrusage)
#endif
#undef YXD_SC
    };
    // clang-format on
    auto it = names.find(nr);
    return it != names.end() ? it->second : "#" + std::to_string(nr);
}

// Traces every thread of a process from start() to stop() on a thread of
// its own (the one thread that may drive the tracees) and counts the calls
// they enter.
class syscall_counter
{
  public:
    ~syscall_counter() { stop(); }

    // True once every thread of pid is traced.
    bool start(pid_t pid)
    {
        static const bool handler = [] {
            // Only to end the tracer's wait: no restart, nothing else.
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = [](int) {};
            sigemptyset(&sa.sa_mask);
            return sigaction(SIGUSR2, &sa, nullptr) == 0;
        }();
        if (!handler) return false;
        ready_ = 0;
        quit_ = false;
        tally_ = syscall_tally{};
        th_ = std::thread([this, pid] { run(pid); });
        while (ready_.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ready_.load() < 0) {
            th_.join();
            return false;
        }
        return true;
    }

    // Lets the threads go; what was counted.
    syscall_tally stop()
    {
        if (!th_.joinable()) return tally_;
        quit_ = true;
        while (!done_.load()) {
            pthread_kill(th_.native_handle(), SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        th_.join();
        done_ = false;
        return tally_;
    }

  private:
    std::thread th_;
    std::atomic<int> ready_{0};
    std::atomic<bool> quit_{false}, done_{false};
    syscall_tally tally_;

    static std::vector<pid_t> threads_of(pid_t pid)
    {
        std::vector<pid_t> out;
        std::string dir = "/proc/" + std::to_string(pid) + "/task";
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(atoi(e->d_name)));
            closedir(d);
        }
        return out;
    }

    void run(pid_t pid)
    {
        std::set<pid_t> traced;
        const long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE;
        // Threads that start while the others are taken are taken too.
        for (bool more = true; more;) {
            more = false;
            for (pid_t t : threads_of(pid))
                if (!traced.count(t) && ptrace(PTRACE_SEIZE, t, nullptr, opts) == 0) {
                    traced.insert(t);
                    ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr);
                    more = true;
                }
        }
        if (traced.empty()) {
            done_ = true;
            ready_ = -1;
            return;
        }
        tally_.ok = true;
        ready_ = 1;
        while (!quit_.load()) {
            int st = 0;
            pid_t w = waitpid(-1, &st, __WALL);
            if (w < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (WIFEXITED(st) || WIFSIGNALED(st)) {
                traced.erase(w);
                continue;
            }
            if (!WIFSTOPPED(st)) continue;
            traced.insert(w);
            const int sig = WSTOPSIG(st);
            const int event = st >> 16;
            int deliver = 0;
            if (sig == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, w, reinterpret_cast<void *>(sizeof info),
                           &info) > 0 &&
                    info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    tally_.by_nr[static_cast<long>(info.entry.nr)]++;
                    tally_.total++;
                }
            } else if (event == 0) {
                deliver = sig; // a signal on its way to the thread
            }
            ptrace(PTRACE_SYSCALL, w, nullptr,
                   reinterpret_cast<void *>(static_cast<intptr_t>(deliver)));
        }
        // Every thread is stopped once more and let go.
        for (pid_t t : traced) {
            if (ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) != 0) continue;
            for (;;) {
                int st = 0;
                pid_t w = waitpid(t, &st, __WALL);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 || !WIFSTOPPED(st)) break;
                const int sig = WSTOPSIG(st);
                const int deliver = (st >> 16) == 0 && sig != (SIGTRAP | 0x80) ? sig : 0;
                ptrace(PTRACE_DETACH, t, nullptr,
                       reinterpret_cast<void *>(static_cast<intptr_t>(deliver)));
                break;
            }
        }
        done_ = true;
    }
};

// The calls per request of a count over n requests, and the most frequent
// calls ("sendfile 1.00 recvfrom 1.00 ..."), or "n/a".
inline std::string syscalls_per_request(const syscall_tally &t, uint64_t n, double *per_request)
{
    *per_request = -1;
    if (!t.ok || n == 0) return "n/a";
    *per_request = static_cast<double>(t.total) / static_cast<double>(n);
    std::vector<std::pair<uint64_t, long>> order;
    for (auto &kv : t.by_nr)
        order.emplace_back(kv.second, kv.first);
    std::sort(order.rbegin(), order.rend());
    std::string s;
    char cell[64];
    for (auto &o : order) {
        double each = static_cast<double>(o.first) / static_cast<double>(n);
        if (each < 0.01) break;
        snprintf(cell, sizeof cell, "%s%s %.2f", s.empty() ? "" : ", ",
                 syscall_name(o.second).c_str(), each);
        s += cell;
    }
    return s;
}

} // namespace yxd_bench

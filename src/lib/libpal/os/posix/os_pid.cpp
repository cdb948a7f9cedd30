// Waiting for children, wait statuses, and process utilities over /proc.
#include "libpal/os/posix/os_pid.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/clock.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"

// ---- waiting ----

int32_t os_waitpid(int32_t pid, int32_t timeout_ms, int32_t *result)
{
    const uint64_t start = os_clock_ms();
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r > 0) {
            int32_t v = os_waitpid_status_2_eno(0, st, nullptr);
            if (result) *result = v;
            return 0;
        }
        os_sleep_ms(10);
        if (timeout_ms >= 0 && os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms))
            return -2;
    }
}

int32_t os_waitpid_status_2_eno(int32_t pid, int32_t status, const char *name)
{
    if (!name) name = "";
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        if (pid > 0) log_error("[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        if (pid > 0) log_error("[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    if (pid > 0)
        log_error("[%s] pid=%d wait_ret status=0x%x", name, pid, static_cast<unsigned>(status));
    return -1;
}

// ---- process utilities ----

int32_t os_process_id()
{
    return getpid();
}

int os_pidfd_open(int32_t pid, uint32_t flags)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int32_t os_pidfd_send_signal(int pidfd, int sig)
{
    return static_cast<int32_t>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool os_kill9(int32_t pid)
{
    if (pid < 1) {
        errno = EINVAL;
        return false;
    }
    return kill(pid, SIGKILL) == 0;
}

namespace
{

struct proc_stat {
    int32_t ppid = 0;
    char state = 0;
    uint64_t start = 0; // start time in clock ticks after boot
};

// Reads "/proc/<pid>/stat": false when the process is gone.
bool read_proc_stat(int32_t pid, proc_stat *out)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name may hold anything: the fields start after its last ')'.
    char *p = strrchr(buf, ')');
    if (!p) return false;
    char state = 0;
    int ppid = 0;
    unsigned long long start = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime
    if (sscanf(p + 1,
               " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &ppid, &start) != 3)
        return false;
    out->ppid = ppid;
    out->state = state;
    out->start = start;
    return true;
}

struct tracked_proc {
    int32_t pid;
    uint64_t start;
};

// True while the same process (same start time) still lives (a zombie has
// ended).
bool still_alive(const tracked_proc &t)
{
    proc_stat st;
    return read_proc_stat(t.pid, &st) && st.start == t.start && st.state != 'Z' && st.state != 'X';
}

bool signal_tracked(const tracked_proc &t, int sig)
{
    proc_stat st;
    if (!read_proc_stat(t.pid, &st) || st.start != t.start) return false;
    return kill(t.pid, sig) == 0;
}

// Every process of /proc with its parent.
std::vector<std::pair<int32_t, proc_stat>> list_procs()
{
    std::vector<std::pair<int32_t, proc_stat>> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long v = strtol(e->d_name, &end, 10);
        if (!e->d_name[0] || *end || v <= 0 || v > INT32_MAX) continue;
        proc_stat st;
        if (read_proc_stat(static_cast<int32_t>(v), &st))
            out.emplace_back(static_cast<int32_t>(v), st);
    }
    closedir(d);
    return out;
}

bool wait_all_gone(const std::vector<tracked_proc> &procs, uint32_t ms)
{
    const uint64_t start = os_clock_ms();
    for (;;) {
        bool any = false;
        for (const auto &t : procs)
            any = any || still_alive(t);
        if (!any) return true;
        if (os_clock_ms() - start >= ms) return false;
        os_sleep_ms(20);
    }
}

} // namespace

bool os_kill_tree(int32_t pid)
{
    const int32_t self = getpid();
    if (pid <= 1 || pid == self) {
        errno = EINVAL;
        return false;
    }
    proc_stat root;
    if (!read_proc_stat(pid, &root)) {
        errno = ESRCH;
        return false;
    }
    std::vector<tracked_proc> procs{{pid, root.start}};
    // Stop the tree from the top down, so that nothing in it can start new
    // processes, until a pass over /proc finds no new descendant.
    if (kill(pid, SIGSTOP) != 0 && errno == EPERM) return false;
    for (int round = 0; round < 64; round++) {
        bool added = false;
        for (const auto &[p, st] : list_procs()) {
            if (p == self) continue;
            bool known = false, child = false;
            for (const auto &t : procs) {
                known = known || (t.pid == p && t.start == st.start);
                child = child || t.pid == st.ppid;
            }
            if (known || !child) continue;
            procs.push_back({p, st.start});
            kill(p, SIGSTOP);
            added = true;
        }
        if (!added) break;
    }
    for (const auto &t : procs) {
        signal_tracked(t, SIGTERM);
        signal_tracked(t, SIGCONT);
    }
    if (wait_all_gone(procs, 2000)) return true;
    for (const auto &t : procs)
        if (still_alive(t)) signal_tracked(t, SIGKILL);
    return wait_all_gone(procs, 2000);
}

namespace
{
std::atomic<os_halt_runner> halt_runner{nullptr};
}

void os_halt_set_runner(os_halt_runner fn)
{
    halt_runner.store(fn);
}

bool os_halt(int32_t how)
{
    static const char *const commands[] = {"halt", "poweroff", "reboot"};
    if (how < 0 || how > 2) return false;
    os_halt_runner run = halt_runner.load();
    return (run ? run : os_shell_run)(commands[how]) == 0;
}

bool os_pid_exists(int32_t pid)
{
    if (pid < 1) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/", pid);
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t os_pid_exe_path(int32_t pid, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, -1);
    buf[0] = '\0';
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    ssize_t n = readlink(path, buf, size - 1);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return 0;
}

int32_t os_pid_cmdline(int32_t pid, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, -1);
    buf[0] = '\0';
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string raw;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    std::string line;
    for (size_t pos = 0; pos < raw.size();) {
        size_t end = raw.find('\0', pos);
        if (end == std::string::npos) end = raw.size();
        std::string arg = raw.substr(pos, end - pos);
        pos = end + 1;
        if (arg.empty()) continue;
        if (!line.empty()) line += ' ';
        if (arg.find_first_of(" \t'\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        for (char c : arg) {
            if (c == '\\' || c == '"') line += '\\';
            line += c;
        }
        line += '"';
    }
    str_safecopy_trunc(buf, size, line.c_str());
    return 0;
}

pl_u32_vector *os_pid_find_by_exe(const char *exe)
{
    PL_CHK_ASSERT(exe, nullptr);
    char path[4096];
    if (os_find_exe(exe, path, sizeof path) != 0) return nullptr;
    struct stat want;
    if (stat(path, &want) != 0) return nullptr;
    DIR *d = opendir("/proc/");
    if (!d) return nullptr;
    pl_u32_vector *v = pl_u32_vector_new(0);
    while (v) {
        dirent *e = readdir(d);
        if (!e) break;
        const char *n = e->d_name;
        if (!n[0] || strspn(n, "0123456789") != strlen(n)) continue;
        char link[300];
        snprintf(link, sizeof link, "/proc/%s/exe", n);
        // stat follows the link to the executable itself, even one that
        // has been replaced on disk since.
        struct stat st;
        if (stat(link, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
        if (pl_u32_vector_push(v, static_cast<uint32_t>(strtoul(n, nullptr, 10))) != 0) {
            pl_u32_vector_free(v);
            v = nullptr;
        }
    }
    closedir(d);
    return v;
}

// ---- resource limits ----

int32_t os_ulimit(int32_t resource)
{
    struct rlimit r;
    if (getrlimit(resource, &r) != 0) {
        log_error_eno("getrlimit [%d] error:", resource);
        return -1;
    }
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(resource, &unlimited) == 0) return 0;
    log_verb("rlim.rlim_max=%llu\n", static_cast<unsigned long long>(r.rlim_max));
    r.rlim_cur = r.rlim_max;
    if (setrlimit(resource, &r) != 0) {
        log_error_eno("setrlimit [%d] error:", resource);
        return -1;
    }
    return 0;
}

int32_t os_fork_stub()
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        static const char msg[] = "execl failed\n";
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        _exit(1);
    }
    return 0;
}

// Signals, crash handling, core dumps, daemonising, child reaping and
// descriptor reading.
#include "libpal/os/posix/os_signal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/thread_name.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/os_user.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/log/log2.h"

int32_t daemon_close_all_fd = 0;

namespace
{

constexpr const char *default_core_pattern_path = "/proc/sys/kernel/core_pattern";
constexpr size_t core_pattern_max = 127; // what the kernel keeps
constexpr int32_t cores_kept = 10;
constexpr unsigned crash_watchdog_s = 5;

const int handled_signals[] = {SIGTERM, SIGQUIT, SIGINT,  SIGSEGV, SIGBUS, SIGILL,
                               SIGFPE,  SIGABRT, SIGUSR1, SIGCHLD, SIGXCPU};
// Signals whose default action would end the process for what it meets as
// an error: a write past the file size limit fails with EFBIG instead of
// SIGXFSZ, and SIGIO, which the kernel sends where its real-time queue of
// descriptor notices is full, is asked for by the module that takes such
// notices (it installs its own handler; until then nothing sends it).
const int ignored_signals[] = {SIGXFSZ, SIGIO};

char dump_dir[4096];
std::atomic<int32_t> core_enabled{0};
void (*panic_func)() = nullptr;
char core_pattern_path[4096];

// Signals recorded by the handler, one bit per number, and the self-pipe
// that wakes the signal thread.
std::atomic<uint64_t> pending{0};
std::atomic<int> pipe_r{-1};
std::atomic<int> pipe_w{-1};

pthread_t sig_thread;
std::atomic<bool> sig_thread_on{false};
std::atomic<bool> sig_thread_ever{false};
std::atomic<bool> sig_thread_quit{false};

// The crash being handled: its signal, for the watchdog.
std::atomic<int> crash_signo{0};
std::atomic<pid_t> crash_tid{0};

struct inherited_fd {
    int fd;
    dev_t dev;
    ino_t ino;
};
std::vector<inherited_fd> *inherited = nullptr;

bool is_crash(int signo)
{
    return signo == SIGILL || signo == SIGABRT || signo == SIGBUS || signo == SIGFPE ||
           signo == SIGSEGV;
}

bool host_valid()
{
    return g_app.host_valid.load(std::memory_order_acquire) != 0;
}

// Ends the process by the crash signal itself (core file) or with 254.
[[noreturn]] void crash_end(int signo)
{
    if (core_enabled.load()) {
        signal(signo, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(signo);
    }
    _exit(254);
}

// A crash path that does not finish in time (a lock held by a thread that
// will never release it) still ends the process.
void crash_watchdog(int)
{
    int signo = crash_signo.load();
    crash_end(signo ? signo : SIGABRT);
}

// A line of the crash path, built without the heap.
struct crash_line {
    char buf[512];
    size_t n = 0;

    crash_line &reset()
    {
        n = 0;
        return *this;
    }
    crash_line &put(const char *s)
    {
        while (s && *s && n < sizeof buf - 1)
            buf[n++] = *s++;
        return *this;
    }
    void write_out() const
    {
        for (size_t off = 0; off < n;) {
            ssize_t w = write(2, buf + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            off += size_t(w);
        }
    }
};

const char *crash_num(char (&out)[16], int v)
{
    char *p = out + sizeof out - 1;
    *p = '\0';
    unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    return p;
}

// The core folder with its parents, by mkdir(2) alone.
void crash_mkdirs(const char *dir)
{
    char buf[sizeof dump_dir];
    size_t i = 0;
    for (; dir[i] && i < sizeof buf - 1; i++) {
        buf[i] = dir[i];
        if (i > 0 && dir[i] == '/') {
            buf[i] = '\0';
            mkdir(buf, 0755);
            buf[i] = '/';
        }
    }
    buf[i] = '\0';
    mkdir(buf, 0755);
}

void crash_path(int signo)
{
    int expected = 0;
    if (!crash_signo.compare_exchange_strong(expected, signo)) {
        // a crash inside the crash path, or a second thread crashing: the
        // first one ends the process; this thread only waits for that
        if (crash_tid.load() == gettid()) crash_end(signo);
        for (;;)
            pause();
    }
    crash_tid.store(gettid());
    signal(signo, SIG_DFL);

    struct sigaction wd {};
    wd.sa_handler = crash_watchdog;
    sigemptyset(&wd.sa_mask);
    sigaction(SIGALRM, &wd, nullptr);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    alarm(crash_watchdog_s);

    // Only async-signal-safe steps from here on: the lines are put together
    // in a buffer on the stack and written to stderr, with no allocation and
    // no lock (the crashed thread may hold the log's lock or the heap's).
    char num[16];
    crash_line ln;
    ln.put("crash: signo=").put(crash_num(num, signo)).put(" [").put(os_sig_name(signo)).put("]\n");
    ln.write_out();
    ln.reset()
        .put("crash: Info: os=")
        .put(APP_PLAT_NAME)
        .put(" app_arch=")
        .put(APP_ARCH_NAME)
        .put(" app_ver=")
        .put(g_app.app_ver ? g_app.app_ver : "")
        .put("\n");
    ln.write_out();
    if (panic_func) panic_func();
    if (core_enabled.load()) crash_mkdirs(dump_dir);
    crash_end(signo);
}

void sigchld_mask(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(how, &set, nullptr);
}

void *sig_thread_main(void *)
{
    os_thread_name_set("signal");
    sigchld_mask(SIG_UNBLOCK); // the only thread that takes SIGCHLD
    for (;;) {
        uint64_t bits = pending.exchange(0);
        for (int s = 1; s < 64; s++)
            if (bits & (uint64_t(1) << s)) os_sig_dispatch(s);
        if (sig_thread_quit.load()) break;
        struct pollfd p {pipe_r.load(), POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
        char drain[64];
        while (read(p.fd, drain, sizeof drain) > 0) {
        }
    }
    os_thread_name_del();
    return nullptr;
}

bool open_self_pipe()
{
    if (pipe_w.load() >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_error_eno("pipe error: ");
        return false;
    }
    pipe_r.store(fds[0]);
    pipe_w.store(fds[1]);
    return true;
}

} // namespace

// ---- the handler and the signal thread ----

bool os_sig_is_exit(int32_t signo)
{
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM;
}

const char *os_sig_name(int32_t signo)
{
    static const char *const names[] = {
        "SIG0",    "SIGHUP",  "SIGINT",  "SIGQUIT",   "SIGILL",    "SIGTRAP", "SIGABRT",
        "SIGBUS",  "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV",   "SIGUSR2", "SIGPIPE",
        "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
        "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",   "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
        "SIGWINCH", "SIGIO",  "SIGPWR",  "SIGSYS"};
    if (signo >= 0 && size_t(signo) < sizeof names / sizeof names[0]) return names[signo];
    return "SIG?";
}

void app_sig_handler(int32_t signo)
{
    if (is_crash(signo)) {
        crash_path(signo);
        return;
    }
    // exit signals mean nothing until the host facts are valid
    if (os_sig_is_exit(signo) && !host_valid()) return;
    int saved = errno;
    if (os_sig_is_exit(signo) && !g_app.sig_exit && !sig_thread_ever.load()) {
        // nobody will act on it (a program without the signal thread): end
        // here, with nothing but async-signal-safe calls
        char line[64];
        size_t n = 0;
        auto put = [&](const char *s) {
            while (*s && n < sizeof line) line[n++] = *s++;
        };
        char num[4] = {char('0' + signo / 10 % 10), char('0' + signo % 10), '\0', '\0'};
        put("signo=");
        put(signo >= 10 ? num : num + 1);
        put(" [");
        put(os_sig_name(signo));
        put("] now exit!!\n");
        ssize_t w = write(2, line, n);
        (void)w;
        _exit(253);
    }
    if (signo > 0 && signo < 64) pending.fetch_or(uint64_t(1) << signo);
    int w = pipe_w.load();
    if (w >= 0) {
        char b = char(signo);
        ssize_t r = write(w, &b, 1); // a full pipe already wakes the thread
        (void)r;
    }
    errno = saved;
}

int32_t os_panic_init_signals()
{
    open_self_pipe();
    for (int s : handled_signals) {
        struct sigaction sa {};
        sa.sa_handler = [](int signo) { app_sig_handler(signo); };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | (s == SIGCHLD ? SA_NOCLDSTOP : 0);
        sigaction(s, &sa, nullptr);
    }
    for (int s : ignored_signals) {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        // A module's own handler stays.
        struct sigaction was {};
        if (sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_DFL)
            sigaction(s, &sa, nullptr);
    }
    // SIGCHLD comes whenever any child ends: blocked here, and so in every
    // thread started later, it interrupts no one's waits; the signal thread
    // takes it, and until that runs it stays pending.
    sigchld_mask(SIG_BLOCK);
    return 0;
}

void os_sig_dispatch(int32_t signo)
{
    log_verb("signo=%d [%s]\n", signo, os_sig_name(signo));
    if (g_app.sig_exit && g_app.sig_exit(signo) == 0) return;
    if (os_sig_is_exit(signo)) {
        log_warn("signo=%d [%s] now exit!!", signo, os_sig_name(signo));
        _exit(253);
    }
    if (signo == SIGCHLD) {
        os_reap_children();
        return;
    }
    log_warn("signo=%d [%s] unprocessed\n", signo, os_sig_name(signo));
}

int32_t os_sig_thread_start()
{
    if (sig_thread_on.load()) return 0;
    if (!open_self_pipe()) return -1;
    sig_thread_quit.store(false);
    int rc = pthread_create(&sig_thread, nullptr, sig_thread_main, nullptr);
    if (rc != 0) {
        errno = rc;
        log_error_eno("pthread_create error: ");
        return -1;
    }
    sig_thread_on.store(true);
    sig_thread_ever.store(true);
    return 0;
}

void os_sig_thread_stop()
{
    if (!sig_thread_on.load()) return;
    sig_thread_quit.store(true);
    if (pthread_equal(sig_thread, pthread_self())) {
        // stopping from inside a dispatch: the thread ends by itself
        pthread_detach(sig_thread);
        sig_thread_on.store(false);
        return;
    }
    char b = 0;
    ssize_t r = write(pipe_w.load(), &b, 1);
    (void)r;
    pthread_join(sig_thread, nullptr);
    sig_thread_on.store(false);
}

bool os_sig_thread_running()
{
    return sig_thread_on.load();
}

// ---- crashes and core dumps ----

void os_panic_set_exit_func(void (*fn)())
{
    panic_func = fn;
}

const char *os_panic_get_dump_dir()
{
    return dump_dir;
}

bool os_panic_core_enabled()
{
    return core_enabled.load() != 0;
}

void os_panic_set_core_pattern_path(const char *path)
{
    str_safecopy(core_pattern_path, sizeof core_pattern_path, path ? path : "");
}

int32_t os_panic_init_core_dump(const char *dir)
{
    if (!dir || !dir[0]) {
        errno = EINVAL;
        return -1;
    }
    char pattern[1024];
    if (str_sprintf_s(pattern, sizeof pattern, "%s/%%e-%%p-%%t-%%c.core", dir) >=
            int32_t(sizeof pattern) ||
        strlen(pattern) > core_pattern_max || strlen(dir) >= sizeof dump_dir) {
        log_error("core dump directory [%s] is too long for the core pattern\n", dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
        log_error_eno("setrlimit error: ");
        return -1;
    }
    str_safecopy(dump_dir, sizeof dump_dir, dir);
    log_verb("buf=%s\n", pattern);
    const char *target = core_pattern_path[0] ? core_pattern_path : default_core_pattern_path;
    if (os_file_write_str(target, pattern) != 0)
        log2_printf(nullptr, LOG_LV_DBG | LOG_F_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "write %s error:", target);
    core_enabled.store(1);
    return 0;
}

int32_t os_panic_remove_old_cores(const char *dir, int32_t keep)
{
    DIR *d = dir ? opendir(dir) : nullptr;
    if (!d) return -1;
    struct core_file {
        std::string name;
        struct timespec mtime;
    };
    std::vector<core_file> files;
    while (struct dirent *e = readdir(d)) {
        if (fnmatch("*.core", e->d_name, 0) != 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({e->d_name, st.st_mtim});
    }
    std::sort(files.begin(), files.end(), [](const core_file &a, const core_file &b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.name < b.name;
    });
    int32_t removed = 0;
    for (size_t i = 0; keep >= 0 && i + size_t(keep) < files.size(); i++) {
        if (unlinkat(dirfd(d), files[i].name.c_str(), 0) == 0)
            removed++;
        else
            log_error_eno("remove [%s/%s] error: ", dir, files[i].name.c_str());
    }
    closedir(d);
    return removed;
}

int32_t os_painc_set_dump_dir(const char *dir, const char *app_name)
{
    log_verb("[%s][%s]==>\n", dir ? dir : "", app_name ? app_name : "");
    if (!os_is_root()) return -1;
    if (dir && dir[0]) {
        os_panic_init_core_dump(dir);
        os_panic_remove_old_cores(dir, cores_kept);
    }
    return 0;
}

// ---- daemonising ----

void os_fd_note_inherited()
{
    if (inherited) return;
    inherited = new (std::nothrow) std::vector<inherited_fd>;
    if (!inherited) return;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (!end || *end || end == e->d_name || fd <= 2 || fd == dirfd(d)) continue;
        struct stat st;
        if (fstat(int(fd), &st) == 0) inherited->push_back({int(fd), st.st_dev, st.st_ino});
    }
    closedir(d);
}

namespace
{

// Noted when the program is loaded, before main and anything it opens;
// pl_init notes them as well for a library loaded later.
__attribute__((constructor)) void note_inherited_at_load()
{
    os_fd_note_inherited();
}

void close_inherited()
{
    if (!inherited) return;
    for (const inherited_fd &f : *inherited) {
        struct stat st;
        // only while the number still holds the file it held at start: a
        // number closed since then may belong to the log file now
        if (fstat(f.fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) close(f.fd);
    }
    inherited->clear();
}

} // namespace

int32_t os_daemonize()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) log_error_eno("can't get file limit\n");
    bool restart = os_sig_thread_running();
    if (restart) os_sig_thread_stop();
    fflush(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        log_error_eno("can't fork\n");
        if (restart) os_sig_thread_start();
        return -1;
    }
    if (pid > 0) _exit(0);

    setsid();
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, nullptr) != 0) log_error_eno("can't ignore SIGHUP\n");
    pid = fork();
    if (pid < 0) {
        log_error_eno("can't fork\n");
        return -1;
    }
    if (pid > 0) _exit(0);

    // the file-creation mask stays as the library start set it (022)
    if (daemon_close_all_fd) close_inherited();
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        log_debug("open /dev/null fail\n");
    } else {
        for (int fd = 0; fd <= 2; fd++)
            if (null_fd != fd && dup2(null_fd, fd) < 0) log_debug("dup(0)fail\n");
        if (null_fd > 2) close(null_fd);
    }
    if (restart) os_sig_thread_start();
    return 0;
}

// ---- children and descriptors ----

int32_t os_reap_children()
{
    return os_detached_reap();
}

char *os_fd_read_all(int32_t fd)
{
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    char chunk[4096];
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (str_buf_append(b, chunk, static_cast<size_t>(r)) != 0) {
            str_buf_free(b);
            return nullptr;
        }
    }
    return str_buf_detach_dup(b);
}

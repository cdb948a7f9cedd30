// Pipe-connected children, and the spawn step that every child of the
// library goes through.
#include "libpal/os/posix/os_popen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmdline.h"

extern char **environ;

namespace
{

// Holders of what lives in place: emptied when the holder goes unless
// release() kept it.
using os_cmd_in_place = std::unique_ptr<os_cmd, pl_closer<os_cmd_free>>;
using spawn_actions_in_place =
    std::unique_ptr<posix_spawn_file_actions_t, pl_closer<posix_spawn_file_actions_destroy>>;
using spawn_attr_in_place = std::unique_ptr<posix_spawnattr_t, pl_closer<posix_spawnattr_destroy>>;

void close_fd(int32_t &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// A close-on-exec pipe whose ends are both above the standard descriptors,
// so that the child's dup2 steps can never overwrite one another.
int make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    for (int i = 0; i < 2; i++) {
        if (fds[i] > 2) continue;
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        int eno = errno;
        close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            if (i == 0)
                close(fds[1]);
            else
                close(fds[0]);
            errno = eno;
            return -1;
        }
    }
    return 0;
}

void set_err(errp *err, int32_t eno, const char *what)
{
    ERRP_SET_MSG(err, os_verr_get(eno), os_strerror(eno), "%s", what);
    errno = eno;
}

// The value of PATH in an environment array, or NULL.
const char *env_path(char *const *envp)
{
    if (envp) {
        for (char *const *e = envp; *e; e++)
            if (!strncmp(*e, "PATH=", 5)) return *e + 5;
        return nullptr;
    }
    return getenv("PATH");
}

bool is_exec_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

char **shell_argv(const char *command)
{
    size_t clen = strlen(command) + 1;
    size_t slots = 4 * sizeof(char *);
    auto **argv = static_cast<char **>(os_malloc(slots + 6 + clen));
    if (!argv) return nullptr;
    char *p = reinterpret_cast<char *>(argv) + slots;
    memcpy(p, "sh\0-c", 6);
    memcpy(p + 6, command, clen);
    argv[0] = p;
    argv[1] = p + 3;
    argv[2] = p + 6;
    argv[3] = nullptr;
    return argv;
}

} // namespace

// ---- the spawn step ----

char *os_spawn_find_program(const char *name, char *const *envp)
{
    if (!name || !name[0]) {
        errno = ENOENT;
        return nullptr;
    }
    if (strchr(name, '/')) {
        if (!is_exec_file(name)) {
            if (errno == 0) errno = EACCES;
            return nullptr;
        }
        return os_strdup(name);
    }
    const char *path = env_path(envp);
    if (!path) path = "/usr/local/bin:/usr/bin:/bin";
    size_t nlen = strlen(name);
    int32_t eno = ENOENT;
    for (const char *dir = path;;) {
        const char *end = strchr(dir, ':');
        size_t dlen = end ? static_cast<size_t>(end - dir) : strlen(dir);
        char *cand = static_cast<char *>(os_malloc(dlen + nlen + 3));
        if (!cand) return nullptr;
        if (dlen) {
            memcpy(cand, dir, dlen);
            cand[dlen] = '/';
            memcpy(cand + dlen + 1, name, nlen + 1);
        } else { // an empty entry is the current directory
            memcpy(cand, "./", 2);
            memcpy(cand + 2, name, nlen + 1);
        }
        errno = 0;
        if (is_exec_file(cand)) return cand;
        if (errno == EACCES) eno = EACCES;
        os_free(cand);
        if (!end) break;
        dir = end + 1;
    }
    errno = eno;
    return nullptr;
}

int32_t os_cmd_prepare(os_cmd *c, const char *command, int32_t mode, char *const *env, errp *err)
{
    *c = os_cmd{};
    os_cmd_in_place hold(c); // emptied again unless prepared whole
    if (env) {
        c->envp = os_envp_build(env);
        if (!c->envp) {
            set_err(err, ENOMEM, "build envp failed");
            return -1;
        }
    }
    if (mode != OS_RUN_ARGS_GLOB && mode != OS_RUN_ARGS) {
        c->path = os_strdup("/bin/sh");
        c->argv = shell_argv(command);
    } else {
        int32_t n = 0;
        c->argv = mode == OS_RUN_ARGS ? str_cmdline_to_argv(command, &n)
                                      : str_cmdline_to_argv_glob(command, &n);
        if (c->argv && !c->argv[0]) {
            set_err(err, ENOENT, "fork failed");
            return -1;
        }
        if (c->argv) {
            c->path = os_spawn_find_program(c->argv[0], c->envp);
            if (!c->path) {
                int32_t eno = errno ? errno : ENOENT;
                set_err(err, eno, "fork failed");
                return -1;
            }
        }
    }
    if (!c->path || !c->argv) {
        set_err(err, ENOMEM, "fork failed");
        return -1;
    }
    hold.release();
    return 0;
}

int32_t os_cmd_prepare_argv(os_cmd *c, char *const *argv, char *const *env, errp *err)
{
    *c = os_cmd{};
    os_cmd_in_place hold(c); // emptied again unless prepared whole
    size_t n = 0, bytes = 0;
    for (; argv[n]; n++)
        bytes += strlen(argv[n]) + 1;
    size_t slots = (n + 1) * sizeof(char *);
    c->argv = static_cast<char **>(os_malloc(slots + bytes));
    if (env) c->envp = os_envp_build(env);
    if (!c->argv || (env && !c->envp)) {
        set_err(err, ENOMEM, env ? "build envp failed" : "fork failed");
        return -1;
    }
    char *p = reinterpret_cast<char *>(c->argv) + slots;
    for (size_t i = 0; i < n; i++) {
        size_t len = strlen(argv[i]) + 1;
        memcpy(p, argv[i], len);
        c->argv[i] = p;
        p += len;
    }
    c->argv[n] = nullptr;
    c->path = os_spawn_find_program(c->argv[0], c->envp);
    if (!c->path) {
        int32_t eno = errno ? errno : ENOENT;
        set_err(err, eno, "fork failed");
        return -1;
    }
    hold.release();
    return 0;
}

void os_cmd_free(os_cmd *c)
{
    os_free(c->path);
    os_free(c->argv);
    os_free(c->envp);
    *c = os_cmd{};
}

int32_t os_spawn(const os_cmd *c, const os_spawn_opts *o, int32_t *pid)
{
    PL_CHK_ASSERT(c && c->path && c->argv && o && pid, EINVAL);
    for (int i = 0; i < 3; i++)
        PL_CHK_ASSERT(o->fd[i] < 0 || o->fd[i] > 2, EINVAL);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    int rc = posix_spawn_file_actions_init(&fa);
    if (rc) return rc;
    const spawn_actions_in_place hold_fa(&fa);
    rc = posix_spawnattr_init(&at);
    if (rc) return rc;
    const spawn_attr_in_place hold_at(&at);
    for (int i = 0; i < 3 && !rc; i++)
        if (o->fd[i] >= 0) rc = posix_spawn_file_actions_adddup2(&fa, o->fd[i], i);
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t def, mask;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGXFSZ);
    sigaddset(&def, SIGIO);
    sigemptyset(&mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (o->own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (!rc) rc = posix_spawnattr_setsigdefault(&at, &def);
    if (!rc) rc = posix_spawnattr_setsigmask(&at, &mask);
    if (!rc) rc = posix_spawnattr_setpgroup(&at, 0);
    if (!rc) rc = posix_spawnattr_setflags(&at, flags);
    pid_t child = -1;
    if (!rc) rc = posix_spawn(&child, c->path, &fa, &at, c->argv, c->envp ? c->envp : environ);
    if (!rc) *pid = child;
    return rc;
}

// ---- pipe-connected children ----

namespace
{

// Starts a prepared program with the pipes of a popen_t; frees the program.
popen_t *start_child(os_cmd *cmd, const char *command, bool reading, errp *err)
{
    os_cmd_in_place hold(cmd);
    int fds[2];
    if (make_pipe(fds) != 0) {
        int32_t eno = errno;
        set_err(err, eno, "pipe(pfd) failed");
        return nullptr;
    }
    os_unique_fd pipe_r(fds[0]), pipe_w(fds[1]);
    if (make_pipe(fds) != 0) {
        int32_t eno = errno;
        set_err(err, eno, "pipe(efd) failed");
        return nullptr;
    }
    os_unique_fd err_r(fds[0]), err_w(fds[1]);
    os_unique<popen_t> p(static_cast<popen_t *>(os_malloc0(sizeof(popen_t))));
    os_unique_str copy(p ? os_strdup(command) : nullptr);
    if (!p || !copy) {
        set_err(err, ENOMEM, "malloc popen_t failed");
        return nullptr;
    }
    os_spawn_opts o{{reading ? -1 : pipe_r.get(), reading ? pipe_w.get() : -1, err_w.get()}, true};
    int32_t pid = -1;
    int rc = os_spawn(cmd, &o, &pid);
    hold.reset();
    // The child's ends belong to the child alone.
    (reading ? pipe_w : pipe_r).reset();
    err_w.reset();
    if (rc != 0) {
        set_err(err, rc, "fork failed");
        return nullptr;
    }
    p->command = copy.release();
    p->pid = pid;
    p->fd = (reading ? pipe_r : pipe_w).release();
    p->efd = err_r.release();
    p->type = reading ? 'r' : 'w';
    p->pidfd = os_pidfd_open(pid); // close-on-exec by itself
    return p.release();
}

} // namespace

popen_t *os_popen_imp(int32_t shell, const char *command, const char *type, char *const *env,
                      errp *err)
{
    PL_CHK_ASSERT(command && type, nullptr);
    if (strcmp(type, "r") != 0 && strcmp(type, "w") != 0) {
        ERRP_SET(err, VERR_INVALID_PARAMETER, "invalid type: %s", type);
        errno = EINVAL;
        return nullptr;
    }
    os_cmd cmd;
    if (os_cmd_prepare(&cmd, command, shell, env, err) != 0) return nullptr;
    return start_child(&cmd, command, type[0] == 'r', err);
}

popen_t *os_popen_argv(char *const *argv, char *const *env, errp *err)
{
    PL_CHK_ASSERT(argv && argv[0], nullptr);
    os_cmd cmd;
    if (os_cmd_prepare_argv(&cmd, argv, env, err) != 0) return nullptr;
    std::string line;
    for (char *const *a = argv; *a; a++)
        line.append(a == argv ? "" : " ").append(*a);
    return start_child(&cmd, line.c_str(), true, err);
}

popen_t *os_popen(const char *command, const char *type)
{
    return os_popen_imp(OS_RUN_SHELL, command, type, nullptr, nullptr);
}

popen_t *os_popen_env(const char *command, const char *type, char *const *env, int32_t shell,
                      errp *err)
{
    return os_popen_imp(shell, command, type, env, err);
}

namespace
{

// Collects stream `want` (0 stdout, 1 stderr) to its end while keeping
// whatever arrives on the other stream for the other call.
char *collect_stream(popen_t *p, int want)
{
    PL_CHK_ASSERT(p, nullptr);
    if (want == 0 && p->type != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    const int other = 1 - want;
    int32_t fds[2] = {p->type == 'r' ? p->fd : -1, p->efd};
    str_buf *out = p->held[want];
    p->held[want] = nullptr;
    if (!out && !(out = str_buf_new())) return nullptr;
    char chunk[4096];
    while (!p->done[want] && fds[want] >= 0) {
        pollfd pf[2];
        int idx[2], n = 0;
        for (int s : {want, other}) {
            if (fds[s] >= 0 && !p->done[s]) {
                pf[n] = {fds[s], POLLIN, 0};
                idx[n++] = s;
            }
        }
        if (poll(pf, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            int s = idx[i];
            ssize_t r = read(fds[s], chunk, sizeof chunk);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) {
                p->done[s] = 1;
                continue;
            }
            str_buf *dst = out;
            if (s != want) {
                if (!p->held[s]) p->held[s] = str_buf_new();
                dst = p->held[s];
            }
            if (dst) str_buf_append(dst, chunk, static_cast<size_t>(r));
        }
    }
    p->done[want] = 1;
    return str_buf_detach_dup(out);
}

} // namespace

char *os_popen_stdout_text(popen_t *p)
{
    return collect_stream(p, 0);
}

char *os_popen_stderr_text(popen_t *p)
{
    return collect_stream(p, 1);
}

int32_t os_popen_wait_imp(popen_t *p, int32_t timeout_ms)
{
    PL_CHK_ASSERT(p, -1);
    if (p->waited) return 0;
    const uint64_t start = os_clock_ms();
    for (;;) {
        int st = 0;
        pid_t r = waitpid(p->pid, &st, WNOHANG);
        if (r == p->pid) {
            p->waited = 1;
            p->status = os_waitpid_status_2_eno(0, st, nullptr);
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        int64_t left = -1;
        if (timeout_ms >= 0) {
            left = static_cast<int64_t>(timeout_ms) - static_cast<int64_t>(os_clock_ms() - start);
            if (left <= 0) return -2;
        }
        if (p->pidfd >= 0) {
            // Readable once the child has ended.
            pollfd pf{p->pidfd, POLLIN, 0};
            int wait_ms = left < 0 || left > 1000 ? 1000 : static_cast<int>(left);
            poll(&pf, 1, wait_ms);
        } else {
            os_sleep_ms(10);
        }
    }
}

int32_t os_popen_wait(popen_t *p, int32_t *status, int32_t timeout_ms)
{
    PL_CHK_ASSERT(p, -1);
    if (os_popen_wait_imp(p, timeout_ms) != 0) return -1;
    if (status) *status = p->status;
    return 0;
}

void os_popen_kill(popen_t *p, int32_t sig)
{
    if (!p || p->waited) return;
    // The group id is the child's pid, which cannot be reused while the
    // child is unreaped; make sure no other reaper has taken it.
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(p->pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0)
        kill(-p->pid, sig);
    if (p->pidfd >= 0) os_pidfd_send_signal(p->pidfd, sig);
}

int32_t os_popen_finish(popen_t *p)
{
    PL_CHK_ASSERT(p, -1);
    if (!p->waited && os_popen_wait_imp(p, 1000) == -2) {
        os_popen_kill(p, SIGKILL);
        os_popen_wait_imp(p, -1);
    }
    return p->waited ? p->status : -1;
}

void os_popen_free(popen_t *p)
{
    if (!p) return;
    close_fd(p->fd);
    close_fd(p->efd);
    close_fd(p->pidfd);
    for (str_buf *&b : p->held) {
        if (b) str_buf_free(b);
        b = nullptr;
    }
    os_free(p->command);
    os_free(p);
}

int32_t os_pclose(popen_t *p)
{
    PL_CHK_ASSERT(p, -1);
    close_fd(p->fd);
    close_fd(p->efd);
    int32_t status = os_popen_finish(p);
    os_popen_free(p);
    return status;
}

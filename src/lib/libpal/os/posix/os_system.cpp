// Plain shell runs, detached children and environment lists.
#include "libpal/os/posix/os_system.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/string/str_safe.h"

extern char **environ;

namespace
{

// Waits for the child, retrying interrupted waits; the raw status or -1.
int32_t wait_blocking(int32_t pid, int *status)
{
    for (;;) {
        if (waitpid(pid, status, 0) == pid) return 0;
        if (errno != EINTR) return -1;
    }
}

constexpr int detached_slots = 1024;
std::atomic<int32_t> detached[detached_slots];

// Length of the name part of "name=value"; 0 when it is not such an entry.
size_t env_name_len(const char *e)
{
    const char *eq = e ? strchr(e, '=') : nullptr;
    return eq ? static_cast<size_t>(eq - e) : 0;
}

bool same_name(const char *a, size_t alen, const char *b)
{
    return env_name_len(b) == alen && !strncmp(a, b, alen);
}

} // namespace

int32_t os_system1(const char *command)
{
    PL_CHK_ASSERT(command, -1);
    os_cmd cmd;
    os_spawn_opts o{{-1, -1, -1}, false};
    int32_t pid = -1;
    int rc = os_cmd_prepare(&cmd, command, OS_RUN_SHELL, nullptr, nullptr) != 0 ? errno : 0;
    if (!rc) {
        rc = os_spawn(&cmd, &o, &pid);
        os_cmd_free(&cmd);
    }
    int st = 0;
    if (!rc && wait_blocking(pid, &st) != 0) rc = errno;
    if (rc) {
        errno = rc;
        log_error_eno("system [%s] error: ", command);
        errno = rc;
        return -1;
    }
    return st;
}

int32_t os_system_eno(const char *command)
{
    int32_t r = os_system1(command);
    return r < 0 ? r : os_waitpid_status_2_eno(0, r, nullptr);
}

int32_t os_shell_run(const char *command)
{
    return os_system_eno(command);
}

int32_t os_shell_run_fmt(const char *fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int32_t n = str_vsprintf_s(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    return os_shell_run(buf);
}

int32_t os_system3(const char *command, char *const *env, void *unused, int32_t wait, errp *err)
{
    (void)unused;
    PL_CHK_ASSERT(command, -1);
    os_detached_reap();
    os_cmd cmd;
    if (os_cmd_prepare(&cmd, command, OS_RUN_SHELL, env, err) != 0) return -1;
    os_spawn_opts o{{-1, -1, -1}, false};
    int32_t pid = -1;
    int rc = os_spawn(&cmd, &o, &pid);
    os_cmd_free(&cmd);
    if (rc) {
        ERRP_SET_MSG(err, os_verr_get(rc), os_strerror(rc), "fork failed");
        errno = rc;
        return -1;
    }
    if (!wait) {
        if (!os_detached_add(pid))
            log_warn("pid=%d: no room to keep the child; it is not reaped\n", pid);
        // A child that ended before it was registered sent its SIGCHLD while
        // nobody knew it: reap it now, or it stays a zombie.
        os_detached_reap();
        return 0;
    }
    int st = 0;
    if (wait_blocking(pid, &st) != 0) {
        int eno = errno;
        ERRP_SET_MSG(err, os_verr_get(eno), os_strerror(eno), "waitpid failed");
        errno = eno;
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

char **os_envp_build_from(char *const *base, char *const *list)
{
    size_t nbase = 0, nlist = 0;
    for (char *const *e = base; e && *e; e++)
        nbase++;
    for (char *const *e = list; e && *e; e++)
        nlist++;
    auto **out = static_cast<char **>(os_malloc((nbase + nlist + 1) * sizeof(char *)));
    if (!out) return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < nbase; i++) {
        size_t len = env_name_len(base[i]);
        bool overridden = false;
        for (size_t j = 0; j < nlist && !overridden && len; j++)
            overridden = same_name(base[i], len, list[j]);
        if (!overridden) out[n++] = base[i];
    }
    for (size_t j = 0; j < nlist; j++) {
        size_t len = env_name_len(list[j]);
        if (!len) continue;
        bool later = false;
        for (size_t k = j + 1; k < nlist && !later; k++)
            later = same_name(list[j], len, list[k]);
        if (!later) out[n++] = list[j];
    }
    out[n] = nullptr;
    return out;
}

char **os_envp_build(char *const *list)
{
    return os_envp_build_from(environ, list);
}

bool os_detached_add(int32_t pid)
{
    for (auto &slot : detached) {
        int32_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return true;
    }
    return false;
}

int32_t os_detached_reap()
{
    int32_t result = 0;
    for (auto &slot : detached) {
        int32_t pid = slot.load();
        if (pid <= 0) continue;
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == 0) continue; // still running
        if (r == pid) {
            if (slot.compare_exchange_strong(pid, 0)) os_waitpid_status_2_eno(pid, st, "detached");
            continue;
        }
        if (errno == ECHILD)
            slot.compare_exchange_strong(pid, 0);
        else if (errno != EINTR)
            result = -1;
    }
    return result;
}

int32_t os_detached_count()
{
    int32_t n = 0;
    for (auto &slot : detached)
        n += slot.load() > 0;
    return n;
}

// Working directory, program search, console output and processor facts.
#include "libpal/os/os_misc.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libpal/comm/verr.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"

namespace
{
std::atomic<int32_t> cpu_count{-1}; // -1: not yet known

std::mutex cpu_mu;
char cpu_model[256];
std::string cpu_info_path = "/proc/cpuinfo";
} // namespace

// ---- working directory ----

int32_t os_chdir_mt(char *cwd, size_t size, const char *target)
{
    PL_CHK_ASSERT(cwd && size && target, -1);
    char res[4096];
    realpath_mt(cwd, target, res, sizeof res);
    if (strcmp(res, "/") != 0) {
        switch (os_stat_type(res)) {
        case OS_FT_DIR:
            break;
        case OS_FT_FILE: {
            char *slash = strrchr(res, '/');
            if (slash) slash[0] = '\0';
            break;
        }
        default:
            os_set_verr(VERR_PATH_NOT_FOUND);
            return -1;
        }
        path_add_sep_not_exist_tail2(res, sizeof res, '/');
        if (!path_has_tail_sep(res)) {
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    if (strlen(res) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(cwd, res, strlen(res) + 1);
    return 0;
}

int32_t os_chdir_exe_dir()
{
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof dir) != 0) return -1;
    return os_chdir(dir);
}

char *os_getcwd_static()
{
    static char buf[4096];
    if (!os_getcwd(buf, sizeof buf)) buf[0] = '\0';
    return buf;
}

int32_t os_temp_dir(char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, -1);
    const char *dir = nullptr;
    for (const char *name : {"TMPDIR", "TMP", "TEMP"}) {
        const char *v = getenv(name);
        if (v && v[0]) {
            dir = v;
            break;
        }
    }
    // A directory named only in part would be another one.
    if (str_safecopy(buf, size, dir ? dir : "/tmp") != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (strlen(buf) > 1) path_del_tail_sep(buf);
    return 0;
}

// ---- program search ----

int32_t os_find_exe(const char *name, char *out, size_t size)
{
    PL_CHK_ASSERT(name && out && size, -1);
    char real[PATH_MAX];
    if (strchr(name, '/')) {
        // A program named only in part would be another one.
        if (str_safecopy(out, size, realpath(name, real) ? real : name) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        return 0;
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t pos = 0;
    while (name[0] && path) {
        size_t end = dirs.find(':', pos);
        std::string dir =
            dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(cand.c_str(), X_OK) == 0 && realpath(cand.c_str(), real)) {
            if (str_safecopy(out, size, real) != 0) {
                errno = ENAMETOOLONG;
                return -1;
            }
            return 0;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    str_safecopy(out, size, name); // not found: the name as given, or nothing
    return -1;
}

int32_t os_cmdline_resolve(const char *line, char *out, size_t size)
{
    PL_CHK_ASSERT(line && out && size, -1);
    std::string prog, rest;
    bool has_rest = false;
    if (line[0] == '"' && strchr(line + 1, '"')) {
        const char *q = strchr(line + 1, '"');
        prog.assign(line + 1, q);
        if (q[1]) {
            has_rest = true;
            rest = q[1] == ' ' ? q + 2 : q + 1;
        }
    } else if (const char *b = strchr(line, ' ')) {
        prog.assign(line, b);
        has_rest = true;
        rest = b + 1;
    } else {
        prog = line;
    }
    char full[4096];
    if (!prog.empty() && !path_is_absolute(prog.c_str()) &&
        os_find_exe(prog.c_str(), full, sizeof full) == 0) {
        if (strpbrk(full, " \t;")) str_dquote_arg_inplace(full, sizeof full);
        if (has_rest && !rest.empty())
            str_sprintf_s(out, size, "%s %s", full, rest.c_str());
        else
            str_sprintf_s(out, size, "%s", full);
        return 0;
    }
    str_safecopy(out, size, line);
    return !prog.empty() && path_is_absolute(prog.c_str()) ? 0 : -1;
}

// ---- console ----

char *os_stdin_gets(char *buf, int32_t size)
{
    PL_CHK_ASSERT(buf && size > 0, nullptr);
    return fgets(buf, size, stdin);
}

void os_wait_key()
{
    struct termios saved;
    bool tty = tcgetattr(0, &saved) == 0;
    if (tty) {
        struct termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    for (;;) {
        struct pollfd p = {0, POLLIN, 0};
        int n = poll(&p, 1, 10);
        if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    if (tty) tcsetattr(0, TCSANOW, &saved);
}

const char *os_color_code(int32_t color)
{
    switch (color) {
    case 2:
        return "\033[07;37m";
    case 3:
        return "\033[32m";
    case 5:
        return "\033[36m";
    case 7:
        return "\033[01;33m";
    case 8:
        return "\033[01;31m";
    case 9:
        return "\033[01;07;31m";
    default:
        return "\033[37m";
    }
}

int32_t os_fputs_color(FILE *f, int32_t color, const char *text)
{
    PL_CHK_ASSERT(f && text, -1);
    if (color == 0)
        fputs(text, f);
    else
        fprintf(f, "%s%s%s", os_color_code(color), text, "\033[0m");
    return 0;
}

int32_t os_fprintf_color(FILE *f, int32_t color, const char *fmt, ...)
{
    PL_CHK_ASSERT(f && fmt, -1);
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s_imp(buf, sizeof buf, fmt, ap, STR_MODE_TRUNC);
    va_end(ap);
    return os_fputs_color(f, color, buf);
}

// ---- processor ----

int32_t os_cpu_count()
{
    int32_t n = cpu_count.load(std::memory_order_relaxed);
    if (n > 0) return n;
    long v = sysconf(_SC_NPROCESSORS_ONLN);
    if (v <= 0) v = sysconf(_SC_NPROCESSORS_CONF);
    if (v <= 0) v = 1;
    n = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    cpu_count.store(n, std::memory_order_relaxed);
    return n;
}

const char *os_cpu_model()
{
    std::lock_guard<std::mutex> g(cpu_mu);
    if (cpu_model[0]) return cpu_model;
    unsigned cores = unsigned(os_cpu_count());
    char name[256] = "";
    char *text = os_cat(cpu_info_path.c_str());
    if (text) {
        if (str_get_key_val(text, "\n", ':', "model name", name, sizeof name) != 0) name[0] = '\0';
        os_free(text);
    }
    if (name[0])
        str_sprintf_s2(cpu_model, sizeof cpu_model, "%s [%u Core]", name, cores);
    else
        str_sprintf_s2(cpu_model, sizeof cpu_model, "unkown cpu [%u Core]", cores);
    return cpu_model;
}

const char *os_cpu_info()
{
    return os_cpu_model();
}

void os_cpu_set_info_path(const char *path)
{
    std::lock_guard<std::mutex> g(cpu_mu);
    cpu_info_path = path ? path : "/proc/cpuinfo";
    cpu_model[0] = '\0';
}

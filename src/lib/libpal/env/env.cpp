// The running executable and the process environment.
#include "libpal/env/env.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/utils/path.h"
#include "libpal/log/log2.h"

// ---- the executable ----

int32_t os_exe_path(char *buf, uint32_t size)
{
    PL_CHK_ASSERT(buf && size, -1);
    buf[0] = '\0';
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n >= 0 && size_t(n) < size - 1) {
        buf[n] = '\0';
        return 0;
    }
    buf[0] = '\0';
    if (n >= 0) { // cut: a part of a path names nothing
        errno = ERANGE;
        return -1;
    }
    return os_exe_get_path(buf, size);
}

int32_t os_exe_get_path(char *buf, uint32_t size)
{
    PL_CHK_ASSERT(buf && size, -1);
    buf[0] = '\0';
    char *cmdline = os_cat("/proc/self/cmdline"); // the first word ends at its NUL
    if (!cmdline) {
        log_verb("os_cat /proc/self/cmdline error: ");
        return -1;
    }
    int32_t rc = -1;
    if (cmdline[0] == '/') {
        rc = str_safecopy(buf, size, cmdline) == 0 ? 0 : -1;
    } else {
        char full[PATH_MAX + 1];
        char dir_real[PATH_MAX];
        if (!getcwd(full, sizeof full)) {
            log_error_eno("getcwd error:");
        } else if (str_safecat(full, sizeof full, "/") == 0 &&
                   str_safecat(full, sizeof full, cmdline) == 0) {
            char *slash = strrchr(full, '/');
            *slash = '\0';
            if (!realpath(full, dir_real)) {
                log_error_eno("realpath [%s] error:", full);
            } else if (str_safecopy(buf, size, dir_real) == 0 && str_safecat(buf, size, "/") == 0 &&
                       str_safecat(buf, size, slash + 1) == 0) {
                rc = 0;
            }
        }
        if (rc != 0) buf[0] = '\0';
    }
    os_free(cmdline);
    return rc;
}

int32_t os_exe_get_dir(char *buf, uint32_t size)
{
    PL_CHK_ASSERT(buf && size, -1);
    if (os_exe_path(buf, size) != 0) {
        log_error_eno("os_exe_get_path error:");
        return -1;
    }
    path_get_dir(buf);
    return 0;
}

int32_t os_exe_get_name(char *buf, uint32_t size)
{
    PL_CHK_ASSERT(buf && size, -1);
    if (os_exe_path(buf, size) != 0) {
        log_error_eno("os_exe_get_path error:");
        return -1;
    }
    const char *slash = strrchr(buf, '/');
    memmove(buf, slash ? slash + 1 : buf + strlen(buf), strlen(slash ? slash + 1 : "") + 1);
    return 0;
}

int32_t os_exe_get_name_noext(char *buf, uint32_t size)
{
    if (os_exe_get_name(buf, size) != 0) return -1;
    path_del_ext(buf);
    return 0;
}

char *os_conf_path(char *out, const char *name)
{
    constexpr size_t out_size = 4096;
    PL_CHK_ASSERT(out, out);
    out[0] = '\0';
    PL_CHK_ASSERT(name, out);
    char dir[out_size];
    if (os_exe_get_dir(dir, sizeof dir) != 0) return out;
    char conf_dir[out_size];
    struct stat st;
    if (path_join(conf_dir, sizeof conf_dir, dir, "conf")[0] && stat(conf_dir, &st) == 0 &&
        S_ISDIR(st.st_mode))
        return path_join(out, out_size, conf_dir, name);
    return path_join(out, out_size, dir, name);
}

// ---- the environment ----

int32_t os_setenv(const char *name, const char *value, int32_t overwrite)
{
    PL_CHK_ASSERT(name && value, -1);
    return setenv(name, value, overwrite) == 0 ? 0 : -1;
}

int32_t os_unsetenv(const char *name)
{
    PL_CHK_ASSERT(name, -1);
    return unsetenv(name) == 0 ? 0 : -1;
}

int32_t os_setenv_fmt(const char *name, const char *fmt, ...)
{
    PL_CHK_ASSERT(name && fmt, -1);
    char value[256];
    va_list ap;
    va_start(ap, fmt);
    if (str_vsprintf_s(value, sizeof value, fmt, ap) >= int32_t(sizeof value)) value[0] = '\0';
    va_end(ap);
    return os_setenv(name, value, 1);
}

int32_t os_getenv_int(const char *name)
{
    const char *v = os_getenv(name);
    return v ? str_atoi(v) : 0;
}

const char *os_getenv(const char *name)
{
    return name ? getenv(name) : nullptr;
}

char *os_getenv_dup(const char *name)
{
    const char *v = os_getenv(name);
    return v ? os_strdup(v) : nullptr;
}

uint64_t os_getenv_size(const char *name)
{
    const char *v = os_getenv(name);
    return v ? str_size_parse(v) : 0;
}

// ---- key settings ----

namespace
{

os_opt *opt_find(os_opt *table, const char *key)
{
    for (os_opt *row = table; row && row->name; row++)
        if (strcasecmp(row->name, key) == 0) return row;
    return nullptr;
}

void opt_set_target(const os_opt *row, const char *value)
{
    if (!row->target) return;
    if (row->type == OS_OPT_INT32) {
        *static_cast<int32_t *>(row->target) = str_atoi(value);
        return;
    }
    char *copy = os_strdup(value);
    if (!copy) {
        log_error("out of memory for key [%s]\n", row->name);
        return;
    }
    auto **slot = static_cast<char **>(row->target);
    os_free(*slot);
    *slot = copy;
}

} // namespace

int32_t os_opt_kv_get(os_opt *table, const char *text)
{
    PL_CHK_ASSERT(table && text, -1);
    if (strcmp(text, "list") == 0) {
        fprintf(stderr, "support the following key settings\n");
        for (const os_opt *row = table; row->name; row++)
            fprintf(stderr, "%s\n", row->name);
        fflush(stderr);
        exit(0);
    }
    // key up to the first "=", the value everything after it (a URL value
    // keeps its own "=")
    char key[256];
    const char *eq = strchr(text, '=');
    if (!eq || eq == text || size_t(eq - text) >= sizeof key || strlen(eq + 1) >= 4096) {
        log_error("%s syntax error Example: k=v\n", text);
        return -1;
    }
    memcpy(key, text, size_t(eq - text));
    key[eq - text] = '\0';
    const char *value = eq + 1;
    os_opt *row = opt_find(table, key);
    if (!row) {
        log_error("unsupported key [%s]\n", key);
        return -1;
    }
    char abs[4096];
    if (row->type == OS_OPT_PATH && value[0] && !path_is_absolute(value)) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) && path_join(abs, sizeof abs, cwd, value)[0]) value = abs;
    }
    char *copy = os_strdup(value);
    if (!copy) return -1;
    os_free(row->pending);
    row->pending = copy;
    return 0;
}

int32_t os_opt_apply(os_opt *table)
{
    for (os_opt *row = table; row && row->name; row++)
        if (row->pending) opt_set_target(row, row->pending);
    return 0;
}

int32_t os_opt_free(os_opt *table)
{
    for (os_opt *row = table; row && row->name; row++) {
        os_free(row->pending);
        row->pending = nullptr;
    }
    return 0;
}

int32_t os_opt_kv_set2(os_opt *table, const char *key, const char *value)
{
    PL_CHK_ASSERT(key && value, -1);
    os_opt *row = opt_find(table, key);
    if (!row) {
        log_debug("unsupported key=[%s] val=[%s]\n", key, value);
        return -1;
    }
    opt_set_target(row, value);
    return 0;
}

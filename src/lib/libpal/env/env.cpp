// The running executable and the process environment.
#include "libpal/env/env.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/utils/path.h"
#include "liblog/log2.h"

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

// ---- the environment ----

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

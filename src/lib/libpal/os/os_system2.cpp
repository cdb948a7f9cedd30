// Captured command runs with a time limit.
#include "libpal/os/os_system2.h"

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_popen2.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/string/str_safe.h"

int32_t os_system_env(const char *command, char *const *env, int32_t shell, int32_t timeout_ms,
                      char **out, char **err_text, errp *err)
{
    int32_t status = -1;
    if (popen2_run(command, env, shell, timeout_ms, out, err_text, &status, err) != 0) return -1;
    return status;
}

int32_t os_system(const char *command, int32_t timeout_ms, char **out, char **err_text)
{
    return os_system_env(command, nullptr, OS_RUN_SHELL, timeout_ms, out, err_text, nullptr);
}

int32_t os_system_argv(char *const *argv, int32_t timeout_ms, char **out, char **err_text)
{
    if (out) *out = nullptr;
    if (err_text) *err_text = nullptr;
    int32_t status = -1;
    popen2_ctx *c = popen2_argv(argv, nullptr, timeout_ms, nullptr);
    if (popen2_finish(c, out, err_text, &status) != 0) return -1;
    return status;
}

int32_t os_system_buf(const char *command, int32_t timeout_ms, char *out, size_t out_size,
                      char *err_text, size_t err_size)
{
    if (out && out_size) out[0] = '\0';
    if (err_text && err_size) err_text[0] = '\0';
    char *o = nullptr, *e = nullptr;
    int32_t status = -1;
    if (popen2_run(command, nullptr, OS_RUN_ARGS, timeout_ms, &o, &e, &status, nullptr) != 0)
        status = -1;
    if (o && out && out_size) str_safecopy_trunc(out, out_size, o);
    if (e && err_text && err_size) str_safecopy_trunc(err_text, err_size, e);
    os_free(o);
    os_free(e);
    return status;
}

int32_t os_run_dbg(const char *command, int32_t timeout_ms)
{
    char *o = nullptr, *e = nullptr;
    int32_t ret = os_system(command, timeout_ms, &o, &e);
    log_debug("cmd=[%s] ret=%d\n", command, ret);
    if (o && o[0]) log_debug("info=[%s]\n", o);
    if (e && e[0]) log_debug("err=[%s]\n", e);
    os_free(o);
    os_free(e);
    return ret;
}

// The debug variables and functions of yxd that the command shell shows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/env/env.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_system2.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libpal/value/value2.h"
#include "libsh/libsh.h"
#include "libsmctl/smctl/smctl.h"
#include "libyxd/block/lsblk.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_ioctl.h"
#include "yxd_app.h"

namespace
{

char *view_config(rvar_mgr *, const char *)
{
    return yxd_conf_dump();
}

char *view_ctx(rvar_mgr *, const char *)
{
    return ctx_dump();
}

char *view_block(rvar_mgr *, const char *)
{
    char *text = lsblk_list();
    return text ? text : os_strdup("");
}

int32_t ftrace_set(const char *value, char *err)
{
    if (!value || (strcmp(value, "0") != 0 && strcmp(value, "1") != 0)) {
        if (err) snprintf(err, DVAR_ERR_SIZE, "invalid value [%s], range: 0|1", value ? value : "");
        return -2;
    }
    pl_atomic_store(g_qd_conf.trace_file_access_enable, value[0] == '1' ? 1 : 0,
                    std::memory_order_relaxed);
    return 0;
}

int32_t ftrace_get(char *buf, size_t size)
{
    snprintf(buf, size, "%d",
             pl_atomic_load(g_qd_conf.trace_file_access_enable, std::memory_order_relaxed));
    return 0;
}

// The S.M.A.R.T. runner's own tool, asked for its version: found beside the
// executable or along the absolute search path, never in the working
// directory.
int32_t fn_smctl(void *, int32_t, char **)
{
    char tool[4096] = "";
    smctl_find_tool(tool, sizeof tool);
    log_info("os_system [%s -v]", tool);
    std::string out(64 * 1024, '\0');
    uint32_t len = uint32_t(out.size());
    errp e;
    int32_t r = smctl_run_cmd("-v", out.data(), &len, &e);
    log_info("e:[%s]", e.msg);
    log_info("o:[%s]", out.c_str());
    log_info("ret=%d", r);
    printf("%s", out.c_str());
    return r;
}

int32_t fn_update(void *, int32_t, char **)
{
    return yxd_srv_update("");
}

int32_t fn_tcrc32c(void *, int32_t, char **)
{
    hash_crc32c_selftest();
    return 0;
}

// Removes a tree of the test's own making inside a private temporary
// directory: nothing outside it can be named.
int32_t fn_trecycle(void *, int32_t, char **)
{
    char tpl[] = "/tmp/yxd_trecycle_XXXXXX";
    if (!mkdtemp(tpl)) {
        log_error("mkdtemp failed");
        return -1;
    }
    std::string tree = std::string(tpl) + "/d:\\temp\\1";
    os_mkdir(tree.c_str());
    int32_t r = os_remove_tree(tree.c_str(), nullptr, nullptr);
    log_info("ret=%d <==", r);
    os_remove_tree(tpl, nullptr, nullptr);
    return r;
}

rvar_item g_rvars[] = {
    {"config", "View configuration parameters", view_config},
    {"ctx", "View open file ip etc.", view_ctx},
    {"block", "View system block devices", view_block},
};

dvar_item g_ftrace = {"log.ftrace", DVAR_TYPE_ENUM, 0, "0|1", "Set trace file access",
                      ftrace_set, ftrace_get, {}};

fvar_item g_fvars[] = {
    {"smctl", "test smctl", fn_smctl},
    {"update", "test update", fn_update},
    {"tcrc32c", "test crc32c", fn_tcrc32c},
    {"trecycle", "test trecycle", fn_trecycle},
};

} // namespace

void dbg_vars_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    for (auto &r : g_rvars)
        libsh_rvar_add(&r);
    libsh_dvar_add(&g_ftrace);
    for (auto &f : g_fvars)
        libsh_fvar_add(&f);
    alias_set("sb", "show block");
    alias_set("st", "show ctx");
    libsh_set_exit_hook(app_shell_exit_hook);
}

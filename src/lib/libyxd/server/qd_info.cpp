// "info": the server's version, platform, log file and the session's rights.
#include "libyxd/server/qd_info.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/tframe/app_frame.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"

namespace
{

// The pointer width the architecture name stands for.
const char *arch_bits(const char *arch)
{
    static const char *const wide[] = {"x64", "x86_64", "amd64", "aarch64", "arm64", "ppc64le",
                                       "riscv64", "s390x"};
    for (const char *w : wide)
        if (!strcmp(arch, w)) return "64";
    return "32";
}

void line(std::string &out, const char *key, const std::string &value)
{
    out += key;
    out += "=[";
    out += value;
    out += "]\n";
}

} // namespace

char *qd_info_text(qd_ctx *ctx)
{
    const qd_conf *c = ctx->conf ? ctx->conf : &g_qd_conf;
    const app_host_facts &host = g_app.host;
    const char *arch = host.arch_name ? host.arch_name : "i486";
    char hostname[256] = "";
    if (g_app.host_valid.load(std::memory_order_acquire) && host.host_name[0])
        memcpy(hostname, host.host_name, strnlen(host.host_name, sizeof host.host_name));
    else if (gethostname(hostname, sizeof hostname - 1) != 0)
        hostname[0] = 0;
    const char *log = log2_get_file_name(nullptr);
    const user_rights *r = ctx->rights;
    std::string out;
    line(out, "ver", c->version ? c->version : "");
    line(out, "plat", host.os_name ? host.os_name : "linux");
    line(out, "arch", arch);
    line(out, "bit", arch_bits(arch));
    line(out, "order", "little");
    line(out, "hostname", hostname);
    line(out, "log_file", log ? log : "");
    line(out, "is_root", geteuid() == 0 ? "1" : "0");
    line(out, "readonly", check_write_allowed(ctx) ? "0" : "1");
    line(out, "allow_lsblk", r && r->lsblk_enable ? "1" : "0");
    line(out, "allow_shell", r && r->shell_enable ? "1" : "0");
    return os_strdup(out.c_str());
}

int32_t srv_info(qd_ctx *ctx)
{
    log_verb("==>\n");
    os_unique_str text(qd_info_text(ctx));
    if (!text || srv_reply_reset(ctx, 0, "") < 0 ||
        blobmsg_add_string(&ctx->reply, "info", text.get()) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}

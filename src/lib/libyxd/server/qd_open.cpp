// Open requests: a client gets a file or device handle of its session.
#include "libyxd/server/qd_open.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_var.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

// ARGS opens: the server's own log by "type=app_log". False (e set) for any
// other type.
bool resolve_args(char *path, size_t size, errp *e)
{
    const char *q = strchr(path, '?');
    const char *list = q ? q + 1 : path;
    char type[4096] = "";
    str_get_key_val_unescape(list, "&", '=', 0, "type", type, sizeof type);
    if (strcmp(type, "app_log") != 0) {
        std::string shown = qd_trace_name(path);
        log_debug("path=[%s] type=[%s] not found", shown.c_str(), type);
        ERRP_SET(e, VERR_NOT_FOUND, "%s", verr2str(VERR_NOT_FOUND));
        return false;
    }
    const char *log = log2_get_file_name(nullptr);
    if (!log || !log[0] || str_safecopy(path, size, log) != 0) {
        ERRP_SET(e, VERR_NOT_FOUND, "%s", verr2str(VERR_NOT_FOUND));
        return false;
    }
    return true;
}

// A NAME_ZZ_END name, decoded in place: the path (left in the buffer as its
// first text), then the elements that follow it ("X" and an attribute
// name for an attribute opened as a file). Empty trailing elements end the
// list.
std::vector<std::string> zz_elements(char *path)
{
    size_t size = 0;
    str_unescape_cstr_inplace(path, &size);
    std::vector<std::string> rest;
    size_t n = size ? size - 1 : 0;
    size_t at = strlen(path) + 1;
    while (at < n) {
        std::string item(path + at);
        at += item.size() + 1;
        if (item.empty()) break;
        rest.push_back(item);
    }
    return rest;
}

} // namespace

void qd_open_set_timeouts(qd_ctx *ctx, vf_handle *h)
{
    if (!h) return;
    if (ctx->h_read_timeout) vf_set_read_timeout(h, ctx->h_read_timeout);
    if (ctx->h_write_timeout) vf_set_write_timeout(h, ctx->h_write_timeout);
}

int32_t qd_open_reply(qd_ctx *ctx, int32_t eno, const char *text, uint32_t fd)
{
    if (srv_reply_reset(ctx, eno, text) < 0 || blobmsg_add_u64(&ctx->reply, "fd", fd) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}

int32_t srv_open(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING},
                                         {"mode", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[2];
    int32_t pr = qd_req_parse(ctx, pol, 2, tb);
    if (pr < 0) {
        log_error("parse data error\n");
        return pr;
    }
    uint64_t mode = blobmsg_get_u64(tb[1]);
    uint32_t flags = static_cast<uint32_t>(mode);
    errp e;
    errp_reset(&e);
    // The flags choose the check, below.
    qd_req_path p;
    bool ok = qd_req_path_take(ctx, tb[0], QD_PATH_UNCHECKED, &p, &e);
    char *path = p.text;
    os_pathat &at = p.at;
    std::vector<std::string> zz;
    if (ok && (flags & PL_OF_NAME_ZZ_END)) zz = zz_elements(path);
    // Without items the name is a plain one, judged and opened as such (the
    // file layer would look for the items past its end).
    if (zz.empty()) flags &= ~static_cast<uint32_t>(PL_OF_NAME_ZZ_END);
    uint32_t fd = 0;
    if (ok && (flags & PL_OF_ARGS)) ok = resolve_args(path, sizeof p.text, &e);
    if (ok && zz.empty()) {
        ok = check_open_allowed(ctx, path, flags, &at, &e);
    } else if (ok) {
        // An attribute of the entry itself, never of a link's target; a
        // write open sets it, so its name is judged too.
        bool write = os_pflags_is_write(flags);
        uint32_t access = (write ? 3u : 1u) | QD_ACCESS_NOFOLLOW;
        if (flags & PL_OF_NAME_NO_FMT) access |= QD_ACCESS_NO_FMT;
        ok = check_rule_allowed_2(ctx, path, access, &at, &e);
        if (ok && write && zz.size() > 1)
            ok = check_privilege_allowed(ctx, 0, false, zz[1].c_str(), &e);
    }
    if (ok) {
        // The file opens through the directory the check holds; a device
        // name reaches the block layer with its path the same way.
        // A file this open creates takes the session's own creation mask.
        bool fresh = (flags & PL_OF_CREAT) && !(flags & PL_OF_BDEV) && zz.empty() &&
                     qd_umask_entry_new(ctx, at);
        vf_handle *h = vf_open_at(ctx, at, path, zz, flags, &e, &fd);
        if (h) qd_umask_entry_apply(ctx, at, fresh, 0644);
        qd_open_set_timeouts(ctx, h);
    }
    int32_t eno = fd ? 0 : (e.code ? e.code : 1);
    const char *etext = fd ? "" : errp_str(&e);
    if (qd_trace_begin(ctx, "srv_open", qd_trace_kind::quiet, eno)) {
        char names[256];
        os_pflags_str(flags, names, sizeof names);
        qd_trace_head(ctx, "[%s] flag=0x%llx [%s] fd=0x%zx ", qd_trace_name(path).c_str(),
                      static_cast<unsigned long long>(mode), names, static_cast<size_t>(fd));
        qd_trace_result(ctx, eno, etext);
    }
    return qd_open_reply(ctx, eno, etext, fd);
}

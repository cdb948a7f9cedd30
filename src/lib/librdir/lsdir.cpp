// Mode 1: one directory per message, its entries split into the directory
// queue and the file queue, each ended by "\r%d".
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "librdir/librdir_impl.h"
#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"

namespace
{

bool accept_entry(const char *dir, const char *name, bool is_dir, void *user)
{
    return rdir_accept(static_cast<rdir *>(user), dir, name, is_dir);
}

int32_t status_of(int eno)
{
    int32_t code = eno ? os_verr_get(eno) : 0;
    return eno && !code ? VERR_GENERAL_FAILURE : code;
}

} // namespace

void librdir_cmd_lsdir(rdir *r, const char *path)
{
    log_verb("dir=%s", path);
    int32_t status = 0;
    // Below the root, never through a link: the directory that was judged.
    os_dir *d = nullptr;
    int fd = rdir_open_dir(r, path);
    if (fd >= 0) {
        os_dir_param dp = {r->dir_flags, path, nullptr,
                           r->hash_algo.empty() ? nullptr : r->hash_algo.c_str(), r->hash_max,
                           fd + 1};
        d = os_opendir_imp(&dp);
    }
    if (!d) {
        int eno = errno;
        status = status_of(eno);
        log_debug("opendir [%s] veno=%d %s\n", path, status, strerror(eno));
    } else {
        os_dir_set_accept(d, accept_entry, r);
        os_dir_set_cancel(d, rdir_ending, r);
        while (os_dirent *e = os_readdir(d)) {
            if (r->stop) break;
            if (!strcmp(e->name, ".") || !strcmp(e->name, "..")) continue;
            rdir_format_line(r, e, "");
            if (!rdir_qbuf_write(r, os_dirent_is_dir(e) ? r->dq : r->fq, r->line.data(),
                                 (uint32_t)r->line.size()))
                break;
        }
        int eno = errno;
        status = r->failed ? r->failed.load() : status_of(eno);
        if (status) log_debug("os_readdir [%s] veno=%d %s\n", path, status, strerror(eno));
        os_closedir(d);
    }
    char end[16];
    int n = snprintf(end, sizeof end, "\r%d", status);
    rdir_qbuf_write(r, r->fq, end, (uint32_t)n);
    rdir_qbuf_write(r, r->dq, end, (uint32_t)n);
}

// Mode 2: the sorted breadth-first walk, every record into the file queue.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "librdir/librdir_impl.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/log/log2.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"

namespace
{

bool accept_entry(const char *dir, const char *name, bool is_dir, void *user)
{
    return rdir_accept(static_cast<rdir *>(user), dir, name, is_dir);
}

void record(rdir *r, const char *fmt, long long v)
{
    char b[48];
    int n = snprintf(b, sizeof b, fmt, v);
    rdir_qbuf_write(r, r->fq, b, (uint32_t)n);
}

int32_t walk_event(const char *dir, int32_t event, int32_t status, void *item, void *user)
{
    auto *r = static_cast<rdir *>(user);
    switch (event) {
    case OS_LSDIR_BEGIN: {
        const char *rel = dir + r->root.size();
        // Escaped as the entry lines are: a directory's name holds no
        // record of its own.
        r->line.assign("O ");
        rdir_append_escaped(r->line, rel[0] ? rel : "/");
        r->line += '\n';
        rdir_qbuf_write(r, r->fq, r->line.data(), (uint32_t)r->line.size());
        break;
    }
    case OS_LSDIR_FAILED:
        record(r, "R %lld\r", status);
        break;
    case OS_LSDIR_ENTRY: {
        auto *e = static_cast<os_dirent *>(item);
        bool is_dir = os_dirent_is_dir(e);
        // A closed listing formats nothing more.
        if (r->stop) return is_dir ? OS_LSDIR_PRUNE : 0;
        rdir_format_line(r, e, is_dir ? "D " : "F ");
        if (!rdir_qbuf_write(r, r->fq, r->line.data(), (uint32_t)r->line.size()) && is_dir)
            return OS_LSDIR_PRUNE;
        break;
    }
    case OS_LSDIR_END:
        record(r, "E %lld\r", status);
        break;
    case OS_LSDIR_DONE:
        // A listing that could not go on says so before its end.
        if (r->failed) record(r, "R %lld\r", r->failed.load());
        record(r, "X %lld\r", (long long)*static_cast<uint64_t *>(item));
        break;
    default:
        log_error("invalid mode=%d", event);
    }
    return 0;
}

} // namespace

void librdir_cmd_lsdir2(rdir *r, const char *path)
{
    log_debug("==>");
    // The walk begins at the directory below the root and stays below it.
    int fd = rdir_open_dir(r, path);
    if (fd < 0) {
        int eno = errno;
        walk_event(path, OS_LSDIR_BEGIN, 0, nullptr, r);
        walk_event(path, OS_LSDIR_FAILED, eno ? os_verr_get(eno) : VERR_GENERAL_FAILURE, nullptr,
                   r);
        uint64_t none = 0;
        walk_event(nullptr, OS_LSDIR_DONE, 0, &none, r);
    } else {
        os_lsdir_iterative_sort_at(fd, path, r->dir_flags,
                                   r->hash_algo.empty() ? nullptr : r->hash_algo.c_str(),
                                   r->hash_max, accept_entry, rdir_ending, walk_event, r);
        close(fd);
    }
    rdir_qbuf_write(r, r->fq, "\r", 1);
    log_debug("<==");
}

// The listing object: open, the worker's messages, bounded queue writes,
// the entry judge and line, chunk reads and close.
#include "librdir/librdir.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "librdir/librdir_impl.h"
#include "librdir/rdir_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_pathat.h"
#include "libpal/string/str_codec.h"
#include "libpal/tframe/cmder.h"

namespace
{

enum : int32_t { MSG_LSDIR = 1, MSG_LSDIR2 = 2 };
constexpr int32_t WRITE_SLICE_MS = 500;
constexpr int32_t READ_SLICE_MS = 500;
constexpr int32_t POST_TIMEOUT_MS = 1000;

void free_listing(rdir *r)
{
    if (r->dq) qbuf_exit(r->dq);
    if (r->fq) qbuf_exit(r->fq);
    delete r;
}

void on_msg(int32_t id, void *payload, cmder_ctx *ctx, void * /*user*/)
{
    auto *r = static_cast<rdir *>(ctx->user_data);
    const char *path = static_cast<const char *>(payload);
    if (!path) return;
    {
        std::lock_guard<std::mutex> g(r->life_mu);
        if (r->stop) return;
        r->busy = true;
    }
    if (id == MSG_LSDIR)
        librdir_cmd_lsdir(r, path);
    else if (id == MSG_LSDIR2)
        librdir_cmd_lsdir2(r, path);
    bool orphaned;
    {
        std::lock_guard<std::mutex> g(r->life_mu);
        r->busy = false;
        orphaned = r->orphaned;
    }
    // Its close could not wait for this walk: the listing is this thread's.
    if (orphaned) free_listing(r);
}

// First on the walker's thread: a lower priority than the threads that
// serve requests (a thread may always lower its own).
void on_start(cmder_ctx *)
{
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(os_gettid()), RDIR_WORKER_NICE) != 0)
        log_debug("setpriority(%d) failed: %s", RDIR_WORKER_NICE, os_strerror_last());
}

// The walker flags of the request bits.
uint32_t walker_flags(uint32_t req)
{
    static const uint32_t map[][2] = {
        {0x1, 0x1}, {0x2, 0x4}, {0x4, 0x8}, {0x8, 0x10}, {0x10, 0x40}};
    uint32_t f = 0;
    for (auto &m : map)
        if (req & m[0]) f |= m[1];
    return f ? f : 0x1;
}

// dir "/" name, without doubling the separator of a root "/".
void join(std::string &out, const char *dir, const char *name)
{
    out.assign(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
}

bool ends_block(const void *data, uint32_t len)
{
    return len && *static_cast<const char *>(data) == '\r';
}

int32_t post(rdir *r, int32_t id, const char *path)
{
    // A path outside the listing's root would lose its relative form.
    size_t n = r->root.size();
    bool inside = strncmp(path, r->root.c_str(), n) == 0 &&
                  (path[n] == '\0' || path[n] == '/' || (n == 0 && path[0] == '/'));
    if (!inside) {
        log_error("dir=[%s] root=[%s] error: outside the listing", path, r->root.c_str());
        return VERR_INVALID_PARAMETER;
    }
    int32_t rc = cmder_post_msg3(r->worker, id, path, nullptr, POST_TIMEOUT_MS);
    if (rc < 0) log_error("cmder_post_msg3 failed\n");
    return rc;
}

// Chunk read of one queue: bytes, 0 none, or -2 with *need.
int32_t read_chunk(qbuf *q, char *buf, uint32_t size, int32_t wait, bool *ended, uint32_t extra,
                   uint32_t *need)
{
    uint8_t stop = 0;
    int32_t n = size ? qbuf_mread_list(q, buf, size, ends_block, &stop, wait) : 0;
    if (n > 0) {
        if (stop) *ended = true;
        return n;
    }
    int64_t held = qbuf_held_len(q);
    if (held > (int64_t)size) {
        *need = (uint32_t)held + extra;
        return -2;
    }
    return 0;
}

// The wait of the next read attempt, or -1 once the read timeout passed.
int32_t next_wait(const rdir *r, uint64_t start)
{
    uint64_t spent = os_clock_ms() - start;
    if (spent >= (uint64_t)r->read_timeout) {
        log_debug("readdir data timeout=%d\n", r->read_timeout);
        return -1;
    }
    return (int32_t)std::min<uint64_t>(READ_SLICE_MS, (uint64_t)r->read_timeout - spent);
}

// Whether a read ends now: its client has gone.
bool reader_gone(const rdir *r)
{
    return r->gone && r->gone(r->gone_user);
}

int32_t read_list1(rdir *r, char *buf, uint32_t size, uint32_t *need)
{
    if (r->dq_ended && r->fq_ended) r->dq_ended = r->fq_ended = false;
    if (size < 2) {
        *need = 2;
        return -2;
    }
    uint64_t start = os_clock_ms();
    for (int32_t wait = 0;; wait = next_wait(r, start)) {
        if (wait < 0 || (wait > 0 && reader_gone(r))) return 0;
        struct {
            qbuf *q;
            bool *ended;
            char mark;
        } sides[] = {{r->fq, &r->fq_ended, 'F'}, {r->dq, &r->dq_ended, 'D'}};
        bool waited = false;
        for (auto &s : sides) {
            if (*s.ended) continue;
            int32_t n = read_chunk(s.q, buf + 1, size - 1, waited ? 0 : wait, s.ended, 1, need);
            waited = true;
            if (n < 0) return n;
            if (n > 0) {
                buf[0] = s.mark;
                return n + 1;
            }
        }
    }
}

int32_t read_list2(rdir *r, char *buf, uint32_t size, uint32_t *need)
{
    uint64_t start = os_clock_ms();
    bool ended = false;
    for (int32_t wait = 0; wait >= 0 && !(wait > 0 && reader_gone(r)); wait = next_wait(r, start)) {
        int32_t n = read_chunk(r->fq, buf, size, wait, &ended, 0, need);
        if (n != 0) return n;
    }
    return 0;
}

} // namespace

bool rdir_qbuf_write(rdir *r, qbuf *q, const char *data, uint32_t len)
{
    // Blocks are never dropped: a full queue makes the worker wait for the
    // reader, until the listing is closed.
    while (!r->stop) {
        int32_t rc = qbuf_write_timeout(q, data, len, WRITE_SLICE_MS);
        if (rc == 0) return true;
        if (rc == -2) continue;
        log_error("qbuf_write_timeout hqbuf_file failed\n");
        int32_t expected = 0;
        r->failed.compare_exchange_strong(expected, VERR_NO_MEMORY);
        return false;
    }
    return false;
}

int rdir_open_dir(rdir *r, const char *path)
{
    const char *rel = path + std::min(r->root.size(), strlen(path));
    while (*rel == '/')
        ++rel;
    return os_open_beneath(r->root_fd.get(), rel, O_RDONLY | O_DIRECTORY);
}

bool rdir_ending(void *r)
{
    auto *l = static_cast<rdir *>(r);
    return l->stop || l->cancelled;
}

bool rdir_accept(rdir *r, const char *dir, const char *name, bool is_dir)
{
    if (r->stop || r->failed || r->cancelled) return false;
    if (!strcmp(name, ".") || !strcmp(name, "..")) return true;
    // The rules judge the canonical path: links are listed, never entered,
    // so an entry's path is its directory's and its name.
    if (r->check) {
        join(r->path_buf, dir, name);
        if (!r->check(r->check_user, r->path_buf.c_str(), is_dir)) return false;
    }
    const char *rel = dir + r->root.size();
    join(r->rel_buf, rel[0] ? rel : "/", name);
    // The part before the name is the same for every entry of dir.
    const size_t dir_len = r->rel_buf.size() - strlen(name);
    if (is_dir) r->rel_buf += '/';
    for (char &c : r->rel_buf)
        if (c == '\\') c = '/';
    return filter_rule_match(is_dir ? &r->filter.dir : &r->filter.file, r->rel_buf.c_str(), is_dir,
                             is_dir ? "dir" : "file", r->filter.debug, dir_len);
}

void rdir_append_escaped(std::string &out, const char *text)
{
    if (!text || !*text) return;
    size_t n = strlen(text), at = out.size();
    out.resize(at + 4 * n + 1);
    str_escape_tab_buf(text, &out[at], 4 * n + 1);
    out.resize(at + strlen(&out[at]));
}

void rdir_format_line(rdir *r, const os_dirent *e, const char *prefix)
{
    const os_file_stat &s = e->stat;
    std::string &l = r->line;
    l.assign(prefix);
    rdir_append_escaped(l, e->name);
    l += '\t';
    rdir_append_escaped(l, e->link);
    uint32_t attr = !(s.type & 0x800) ? 0x80 : (s.type & 0x1FF) == 1 ? 0x1ed : 0x1a4;
    long long size = (s.type & 0x100) ? 0 : (long long)s.size;
    uint64_t word;
    memcpy(&word, s.reserved2, sizeof word);
    char b[320];
    snprintf(b, sizeof b, "\t%x\t%x\t%x\t%lld\t%llx\t%llx\t%llx\t%u\t%u\t%lld\t%llx\t%llx\t%llx\t",
             s.type, s.mode, attr, size, (unsigned long long)s.ctime.sec,
             (unsigned long long)s.mtime.sec, (unsigned long long)s.atime.sec, s.uid, s.gid,
             (long long)s.nlink, (unsigned long long)word, (unsigned long long)s.ino,
             (unsigned long long)s.dev);
    l += b;
    rdir_append_escaped(l, e->xattr);
    l += '\t';
    l.append(e->hash, strnlen(e->hash, sizeof e->hash));
    l += '\n';
}

rdir *librdir_open(const char *root, const rdir_open_param *p)
{
    auto s = [](const char *t) { return t ? t : ""; };
    log_debug(
        "dir=[%s] flag=%d hash_max_size=%d hash_algo=[%s] FIL=[%s] FEL=[%s] DIL=[%s] DEL=[%s]",
        root, (int32_t)p->flags, p->hash_max_size, s(p->hash_algo), s(p->fil), s(p->fel), s(p->dil),
        s(p->del));
    os_unique_fd root_fd(p->root_h ? p->root_h - 1 : open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The root must be a directory that reads.
    os_unique_fd probe(root_fd ? openat(root_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : -1);
    if (!probe) {
        int eno = errno ? errno : EIO;
        int32_t code = os_verr_get(eno);
        ERRP_SET(p->e, code ? code : VERR_GENERAL_FAILURE, "%s", strerror(eno));
        return nullptr;
    }
    rdir_ptr r(new (std::nothrow) rdir);
    if (!r) {
        ERRP_SET(p->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    r->root_fd = std::move(root_fd);
    r->root = root;
    if (!r->root.empty() && (r->root.back() == '/' || r->root.back() == '\\')) r->root.pop_back();
    r->flags = p->flags;
    r->mode = (p->flags & RDIR_F_WALK) ? 2 : 1;
    r->dir_flags = walker_flags(p->flags);
    r->hash_algo = s(p->hash_algo);
    r->hash_max = p->hash_max_size;
    r->read_timeout = p->timeout_ms > 0 ? p->timeout_ms : 3000;
    r->check = p->check;
    r->check_user = p->check_user;
    r->gone = p->gone;
    r->gone_user = p->gone_user;
    r->filter.debug = (p->flags & RDIR_F_DEBUG) != 0;
    if (rdir_rule_set_load(&r->filter.file, p->fil, p->fel) < 0 ||
        rdir_rule_set_load(&r->filter.dir, p->dil, p->del) < 0) {
        ERRP_SET(p->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    r->dq = qbuf_init(RDIR_QUEUE_MAX);
    r->fq = qbuf_init(RDIR_QUEUE_MAX);
    cmder_param cp{};
    cp.user_data = r.get();
    cp.name = "rdir_cmder";
    cp.timer_interval_ms = 1000;
    cp.msg_proc = on_msg;
    cp.init_proc = on_start;
    if (r->dq && r->fq) r->worker = cmder_init(&cp);
    if (!r->dq || !r->fq || !r->worker || cmder_init_check(r->worker) < 0) {
        log_error("qbuf_init failed\n");
        ERRP_SET(p->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    std::string first = r->root.empty() ? "/" : r->root;
    if (post(r.get(), r->mode == 2 ? MSG_LSDIR2 : MSG_LSDIR, first.c_str()) < 0) {
        ERRP_SET(p->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    return r.release();
}

int32_t librdir_enum_dir(rdir *r, const char *path)
{
    return r && path ? post(r, MSG_LSDIR, path) : VERR_INVALID_PARAMETER;
}

int32_t librdir_enum_dir2(rdir *r, const char *path)
{
    return r && path ? post(r, MSG_LSDIR2, path) : VERR_INVALID_PARAMETER;
}

int32_t librdir_read_item(rdir *r, char *buf, uint32_t size, uint32_t *need)
{
    if (!r || !buf || !need) return VERR_INVALID_PARAMETER;
    *need = 0;
    return r->mode == 2 ? read_list2(r, buf, size, need) : read_list1(r, buf, size, need);
}

bool librdir_is_walk(const rdir *r)
{
    return r && r->mode == 2;
}

void librdir_cancel(rdir *r)
{
    if (!r) return;
    int32_t expected = 0;
    r->failed.compare_exchange_strong(expected, VERR_CANCELLED);
    r->cancelled = true;
}

int32_t librdir_close(rdir *r)
{
    if (!r) return 0;
    // The worker's writes and walk end at the stop; then it is joined. A
    // walk that has not ended by then (a huge directory on a busy machine)
    // frees the listing itself when it ends: never under its feet here.
    r->stop = true;
    if (r->worker) cmder_exit(r->worker);
    {
        std::lock_guard<std::mutex> g(r->life_mu);
        if (r->busy) {
            log_warn("listing of [%s] still ending: freed by its walker", r->root.c_str());
            r->orphaned = true;
            return 0;
        }
    }
    free_listing(r);
    return 0;
}

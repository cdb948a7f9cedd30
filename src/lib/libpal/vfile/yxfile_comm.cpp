// The built-in driver records of the buffered file layer and their table.
#include "libpal/vfile/yxfile_comm.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pl_cmp.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/string/str_vector.h"

namespace
{

// ---- id 0: local files through os_file ----

void *local_open(void *, const char *path, uint32_t flags, int32_t)
{
    return os_file_open(path, flags);
}
int32_t local_close(void *h)
{
    return os_file_close(static_cast<os_file *>(h)) ? 0 : -1;
}
int64_t local_size(void *h)
{
    return os_file_size(static_cast<os_file *>(h));
}
int64_t local_seek(void *h, int64_t off, int32_t whence)
{
    return os_file_seek(static_cast<os_file *>(h), off, whence);
}
int32_t local_read(void *h, void *buf, uint32_t len)
{
    return os_file_read(static_cast<os_file *>(h), buf, len);
}
int32_t local_write(void *h, const void *buf, uint32_t len)
{
    return os_file_write(static_cast<os_file *>(h), buf, len);
}
int32_t local_fsync(void *h)
{
    return os_file_fsync(static_cast<os_file *>(h)) ? 0 : -1;
}

const yxfile_drv g_local_drv = {nullptr,    nullptr,    local_open,  local_close, local_size,
                                local_seek, local_read, local_write, local_fsync, nullptr};

std::atomic<const yxfile_drv *> g_default_drv{nullptr};

// ---- ids 1 and 4: positions inside a text held in memory ----

// The new position of a 32-bit text cursor, or -1 (VERR_INVALID_PARAMETER) when it would
// fall outside 0..UINT32_MAX or whence is unknown.
int64_t text_seek(uint32_t *pos, uint32_t len, int64_t off, int32_t whence)
{
    int64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = *pos;
        break;
    case SEEK_END:
        base = len;
        break;
    default:
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if ((off > 0 && base > INT64_MAX - off) || base + off < 0 || base + off > UINT32_MAX) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    *pos = uint32_t(base + off);
    return *pos;
}

// Copies from a text at a cursor; a cursor at or past the end reads nothing.
int32_t text_read(const char *text, uint32_t *pos, uint32_t len, void *buf, uint32_t n)
{
    if (*pos >= len || !text) return 0;
    pipe_reader r{reinterpret_cast<uint8_t *>(const_cast<char *>(text)), *pos, len};
    int32_t got = pipe_reader_read(&r, buf, n);
    if (got > 0) *pos = r.pos;
    return got;
}

// ---- id 1: a caller's text ----

void *str_open(void *, const char *text, uint32_t, int32_t)
{
    if (!text) return nullptr;
    size_t len = strlen(text);
    if (len > UINT32_MAX) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *r = static_cast<yxfile_str_rec *>(os_malloc0(sizeof(yxfile_str_rec)));
    if (!r) return nullptr;
    r->text = text;
    r->len = uint32_t(len);
    return r;
}
int32_t str_close(void *h)
{
    os_free(h);
    return 0;
}
int64_t str_size(void *h)
{
    return static_cast<yxfile_str_rec *>(h)->len;
}
int64_t str_seek(void *h, int64_t off, int32_t whence)
{
    auto *r = static_cast<yxfile_str_rec *>(h);
    return text_seek(&r->pos, r->len, off, whence);
}
int32_t str_read(void *h, void *buf, uint32_t len)
{
    auto *r = static_cast<yxfile_str_rec *>(h);
    return text_read(r->text, &r->pos, r->len, buf, len);
}

// ---- id 2: libc temporary file ----

// The FILE and the direction of its last transfer: C streams want a
// positioning call between reading and writing.
struct stdio_rec {
    FILE *fp;
    int32_t last; // 0 none, 1 read, 2 write
};

void *stdio_open(void *, const char *, uint32_t, int32_t)
{
    auto *r = static_cast<stdio_rec *>(os_malloc0(sizeof(stdio_rec)));
    if (!r) return nullptr;
    r->fp = tmpfile();
    if (!r->fp) {
        os_free(r);
        return nullptr;
    }
    return r;
}
int32_t stdio_close(void *h)
{
    auto *r = static_cast<stdio_rec *>(h);
    int rc = fclose(r->fp);
    os_free(r);
    return rc == 0 ? 0 : -1;
}
int64_t stdio_size(void *h)
{
    auto *r = static_cast<stdio_rec *>(h);
    if (fflush(r->fp) != 0) return -1;
    struct stat st;
    if (fstat(fileno(r->fp), &st) != 0) return -1;
    return st.st_size;
}
int64_t stdio_seek(void *h, int64_t off, int32_t whence)
{
    auto *r = static_cast<stdio_rec *>(h);
    if (fseeko(r->fp, off_t(off), whence) != 0) return -1;
    r->last = 0;
    off_t pos = ftello(r->fp);
    return pos < 0 ? -1 : int64_t(pos);
}
void stdio_turn(stdio_rec *r, int32_t dir)
{
    if (r->last && r->last != dir) fseeko(r->fp, 0, SEEK_CUR);
    r->last = dir;
}
int32_t stdio_read(void *h, void *buf, uint32_t len)
{
    auto *r = static_cast<stdio_rec *>(h);
    stdio_turn(r, 1);
    size_t n = fread(buf, 1, len, r->fp);
    if (n == 0 && ferror(r->fp)) return -1;
    return int32_t(n);
}
int32_t stdio_write(void *h, const void *buf, uint32_t len)
{
    auto *r = static_cast<stdio_rec *>(h);
    stdio_turn(r, 2);
    size_t n = fwrite(buf, 1, len, r->fp);
    if (n == 0 && len) return -1;
    return int32_t(n);
}
int32_t stdio_fsync(void *h)
{
    return fflush(static_cast<stdio_rec *>(h)->fp) == 0 ? 0 : -1;
}

// ---- id 3: growable memory buffer ----

void *membuf_open(void *, const char *, uint32_t flags, int32_t)
{
    if (!(flags & (PL_OF_WO | PL_OF_RW | PL_OF_APPEND))) {
        os_set_verr(VERR_ACCESS_DENIED);
        return nullptr;
    }
    auto *r = static_cast<yxfile_membuf_rec *>(os_malloc0(sizeof(yxfile_membuf_rec)));
    if (!r) return nullptr;
    r->mb = mem_buf_new(4096);
    if (!r->mb || !r->mb->data) {
        mem_buf_free(r->mb);
        os_free(r);
        return nullptr;
    }
    if (flags & PL_OF_APPEND) r->pos = r->mb->len;
    return r;
}
int32_t membuf_close(void *h)
{
    auto *r = static_cast<yxfile_membuf_rec *>(h);
    mem_buf_free(r->mb);
    os_free(r);
    return 0;
}
int64_t membuf_size(void *h)
{
    auto *r = static_cast<yxfile_membuf_rec *>(h);
    return r && r->mb ? int64_t(r->mb->len) : -1;
}
int64_t membuf_seek(void *h, int64_t off, int32_t whence)
{
    auto *r = static_cast<yxfile_membuf_rec *>(h);
    int64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = r->pos;
        break;
    case SEEK_END:
        base = r->mb->len;
        break;
    default:
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if ((off > 0 && base > INT64_MAX - off) || base + off < 0) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    r->pos = base + off;
    return r->pos;
}
int32_t membuf_write(void *h, const void *buf, uint32_t len)
{
    auto *r = static_cast<yxfile_membuf_rec *>(h);
    mem_buf *b = r->mb;
    if (len > INT32_MAX) len = INT32_MAX;
    uint64_t end = uint64_t(r->pos) + len;
    if (end + 1 > UINT32_MAX || mem_buf_realloc(b, uint32_t(end + 1)) != 0) {
        errno = ENOMEM;
        return -1;
    }
    if (uint64_t(r->pos) > b->len) memset(b->data + b->len, 0, size_t(r->pos - b->len));
    memcpy(b->data + r->pos, buf, len);
    r->pos = int64_t(end);
    if (end > b->len) b->len = uint32_t(end);
    b->data[b->len] = 0;
    return int32_t(len);
}
int32_t membuf_fsync(void *)
{
    return 0;
}

// ---- id 4: the output of a shell command ----

void *cmd_open(void *, const char *command, uint32_t, int32_t)
{
    if (!command) return nullptr;
    os_unique<yxfile_cmd_rec> r(static_cast<yxfile_cmd_rec *>(os_malloc0(sizeof(yxfile_cmd_rec))));
    if (!r) return nullptr;
    r->p = os_popen(command, "r");
    if (!r->p) return nullptr;
    // The standard error is drained alongside, so that a child writing much
    // there before closing its output cannot block.
    r->text = os_popen_stdout_text(r->p);
    if (!r->text) {
        os_pclose(r->p);
        errno = ENOMEM;
        return nullptr;
    }
    size_t len = strlen(r->text);
    if (len == 0) {
        os_free(r->text);
        r->text = nullptr;
    }
    r->len = len > UINT32_MAX ? UINT32_MAX : uint32_t(len);
    return r.release();
}
int32_t cmd_close(void *h)
{
    auto *r = static_cast<yxfile_cmd_rec *>(h);
    os_pclose(r->p);
    os_free(r->text);
    os_free(r);
    return 0;
}
int64_t cmd_size(void *h)
{
    return static_cast<yxfile_cmd_rec *>(h)->len;
}
int64_t cmd_seek(void *h, int64_t off, int32_t whence)
{
    auto *r = static_cast<yxfile_cmd_rec *>(h);
    return text_seek(&r->pos, r->len, off, whence);
}
int32_t cmd_read(void *h, void *buf, uint32_t len)
{
    auto *r = static_cast<yxfile_cmd_rec *>(h);
    return text_read(r->text, &r->pos, r->len, buf, len);
}

// ---- id 5: raw descriptors (descriptor + 1) ----

inline int fd_of(void *h)
{
    return int(reinterpret_cast<intptr_t>(h) - 1);
}
int32_t fd_close(void *h)
{
    return close(fd_of(h)) == 0 ? 0 : -1;
}
int64_t fd_size(void *h)
{
    struct stat st;
    if (fstat(fd_of(h), &st) != 0) return -1;
    return st.st_size;
}
int64_t fd_seek(void *h, int64_t off, int32_t whence)
{
    return lseek64(fd_of(h), off, whence);
}
int32_t fd_read(void *h, void *buf, uint32_t len)
{
    ssize_t n;
    do
        n = read(fd_of(h), buf, len > INT32_MAX ? INT32_MAX : len);
    while (n < 0 && errno == EINTR);
    return int32_t(n);
}
int32_t fd_write(void *h, const void *buf, uint32_t len)
{
    ssize_t n;
    do
        n = write(fd_of(h), buf, len > INT32_MAX ? INT32_MAX : len);
    while (n < 0 && errno == EINTR);
    return int32_t(n);
}
int32_t fd_fsync(void *h)
{
    return fsync(fd_of(h)) == 0 ? 0 : -1;
}

// id -> record; the end row is -1. Filled by yxfile_drv_table_init.
pl_id_item g_drv_table[7] = {{YXFILE_DRV_LOCAL, nullptr},
                             {YXFILE_DRV_STDIO, nullptr},
                             {YXFILE_DRV_MEMBUF, nullptr},
                             {YXFILE_DRV_STR, nullptr},
                             {YXFILE_DRV_CMD, nullptr},
                             {YXFILE_DRV_FD, nullptr},
                             {-1, nullptr}};
std::atomic<bool> g_drv_table_ready{false};

} // namespace

const yxfile_drv yxfile_str_drv = {nullptr,  nullptr,  str_open, str_close, str_size,
                                   str_seek, str_read, nullptr,  nullptr,   nullptr};
const yxfile_drv yxfile_stdio_drv = {nullptr,    nullptr,    stdio_open,  stdio_close, stdio_size,
                                     stdio_seek, stdio_read, stdio_write, stdio_fsync, nullptr};
const yxfile_drv yxfile_membuf_drv = {nullptr,     nullptr, membuf_open,  membuf_close, membuf_size,
                                      membuf_seek, nullptr, membuf_write, membuf_fsync, nullptr};
const yxfile_drv yxfile_cmd_drv = {nullptr,  nullptr,  cmd_open, cmd_close, cmd_size,
                                   cmd_seek, cmd_read, nullptr,  nullptr,   nullptr};
const yxfile_drv yxfile_fd_drv = {nullptr, nullptr, nullptr,  fd_close, fd_size,
                                  fd_seek, fd_read, fd_write, fd_fsync, nullptr};

const yxfile_drv *yxfile_local_drv()
{
    return &g_local_drv;
}

const yxfile_drv *yxfile_default_drv()
{
    const yxfile_drv *d = g_default_drv.load(std::memory_order_acquire);
    return d ? d : &g_local_drv;
}

void yxfile_set_default_drv(const yxfile_drv *drv)
{
    g_default_drv.store(drv ? drv : &g_local_drv, std::memory_order_release);
}

bool yxfile_default_is_local()
{
    return yxfile_default_drv() == &g_local_drv;
}

void yxfile_drv_table_init()
{
    static const std::pair<int32_t, const yxfile_drv *> builtin[] = {
        {YXFILE_DRV_STDIO, &yxfile_stdio_drv}, {YXFILE_DRV_MEMBUF, &yxfile_membuf_drv},
        {YXFILE_DRV_STR, &yxfile_str_drv},     {YXFILE_DRV_CMD, &yxfile_cmd_drv},
        {YXFILE_DRV_FD, &yxfile_fd_drv},
    };
    static std::once_flag once;
    std::call_once(once, [] {
        pl_id_val_set(YXFILE_DRV_LOCAL, g_drv_table, 7,
                      reinterpret_cast<uintptr_t>(yxfile_default_drv()));
        for (const auto &[id, drv] : builtin)
            pl_id_val_set(id, g_drv_table, 7, reinterpret_cast<uintptr_t>(drv));
        g_drv_table_ready.store(true, std::memory_order_release);
    });
}

const yxfile_drv *yxfile_get_drv(int32_t id)
{
    if (id < 0 || id > YXFILE_DRV_FD || !g_drv_table_ready.load(std::memory_order_acquire))
        return nullptr;
    for (const pl_id_item &row : g_drv_table)
        if (row.id == id) return reinterpret_cast<const yxfile_drv *>(row.name);
    return nullptr;
}

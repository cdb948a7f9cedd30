// The virtual file object: open by name, driver lookup, the front ends, the
// control wrappers and the sparse writer.
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_builtin.h"
#include "libpal/os/os_file_local.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"

namespace
{

constexpr size_t NAME_BUF = 4096;
constexpr int RESOLVER_MAX = 4;
constexpr uint32_t SPARSE_CHUNK = 64 * 1024;
// The most one call moves, as the kernel caps a single transfer.
constexpr uint32_t MAX_XFER = 0x7FFFF000u;

const os_file_resolver *g_resolvers[RESOLVER_MAX];

// The drivers that "/dev/<name>" reaches, in lookup order.
const os_file_ops *const DEV_DRIVERS[] = {
    &os_local_file_ops, &os_stdin_file_ops, &os_stdout_file_ops, &os_stderr_file_ops,
    &os_null_file_ops,  &os_zero_file_ops,  &os_random_file_ops,
};

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// Copies the text without a "file://" head (either slash counts) and a
// "/?/" behind it (the long-name form file:\\?\); unless exact, every
// backslash of the rest becomes '/'. An exact name keeps its bytes: here a
// backslash is an ordinary character of a file name.
void os_path_strip_prefix(const char *in, char *out, size_t size, bool exact)
{
    const char *s = in;
    if (strncmp(s, "file:", 5) == 0 && is_sep(s[5]) && is_sep(s[6])) {
        s += 7;
        if (is_sep(s[0]) && s[1] == '?' && is_sep(s[2])) s += 3;
    }
    // Never a shorter name: one that does not fit leaves out empty.
    if (str_safecopy(out, size, s) != 0) return;
    if (exact) return;
    for (char *p = out; *p; ++p)
        if (*p == '\\') *p = '/';
}

const os_file_ops *os_file_find_ops(const char *name)
{
    for (const os_file_resolver *r : g_resolvers) {
        if (!r) break;
        if (const os_file_ops *ops = r->resolve(name)) return ops;
    }
    if (strncasecmp(name, "/dev/", 5) == 0) {
        for (const os_file_ops *ops : DEV_DRIVERS)
            if (strcmp(name + 5, ops->name) == 0) return ops;
    }
    return &os_local_file_ops;
}

os_file *new_record()
{
    return static_cast<os_file *>(os_malloc0(sizeof(os_file)));
}

void free_record(os_file *ctx)
{
    int e = errno;
    if (ctx->at_dir) close(ctx->at_dir - 1);
    os_free(ctx->at_name);
    os_free(ctx->name);
    os_free(ctx->own_ops);
    os_free(ctx->model);
    os_free(ctx);
    errno = e;
}

using record_ptr = std::unique_ptr<os_file, pl_closer<free_record>>;

// Takes over a driver handle: the record gets handle, table and a copy of
// the name. On failure the handle is closed and NULL returned.
os_file *adopt(os_file *ctx, const os_file_ops *ops, void *h, const char *name, size_t name_len)
{
    ctx->handle = h;
    ctx->ops = ops;
    ctx->name = static_cast<char *>(os_memdup(name, name_len));
    if (!ctx->name) {
        if (ops->exit) ops->exit(h);
        free_record(ctx);
        errno = ENOMEM;
        return nullptr;
    }
    return ctx;
}

// Zero test of one chunk, 64 bytes per step, stopping at the first set bit.
bool chunk_is_zero(const uint8_t *p, size_t n)
{
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        if (*p++) return false;
        --n;
    }
    uint64_t w[8];
    for (; n >= sizeof w; n -= sizeof w, p += sizeof w) {
        memcpy(w, p, sizeof w);
        if (w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) return false;
    }
    for (; n >= 8; n -= 8, p += 8) {
        memcpy(w, p, 8);
        if (w[0]) return false;
    }
    while (n--)
        if (*p++) return false;
    return true;
}

// Writes len bytes at off through the pwrit slot, going on after short
// writes. The bytes written before a failure (errno set), or len.
uint32_t pwrit_all(os_file *ctx, const uint8_t *buf, uint32_t len, int64_t off)
{
    uint32_t done = 0;
    while (done < len) {
        int32_t n = ctx->ops->pwrit(ctx->handle, buf + done, len - done, off + done);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += uint32_t(n);
    }
    return done;
}

// A run of zero bytes becomes a hole; where the file system cannot punch,
// the zeros are written.
uint32_t punch_run(os_file *ctx, const uint8_t *buf, uint32_t len, int64_t off)
{
    // Past the end of the file there is nothing to punch: the range reads as
    // zeros already and the logical size gives it its length at close.
    int64_t end = ctx->ops->size ? ctx->ops->size(ctx->handle) : -1;
    if (end >= 0 && off >= end) return len;
    uint32_t inside = end >= 0 && off + int64_t(len) > end ? uint32_t(end - off) : len;
    if (os_file_zero_range(ctx, buf, off, inside)) return len;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return 0;
    return pwrit_all(ctx, buf, len, off);
}

void raise_logical(os_file *ctx, int64_t end)
{
    if (end > 0 && uint64_t(end) > ctx->logical_size) ctx->logical_size = uint64_t(end);
}

// Walks the buffer in 64 KiB chunks: adjacent zero chunks go out as one
// punch, adjacent data chunks as one write. Returns the bytes done
// contiguously from the start; -1 when nothing was done.
int32_t os_file_sparse_write(os_file *ctx, const void *data, uint32_t len, int64_t off)
{
    const auto *buf = static_cast<const uint8_t *>(data);
    if (len > MAX_XFER) len = MAX_XFER;
    uint32_t run_start = 0, run_len = 0;
    bool run_zero = false;
    // Puts out the pending run; false when it was not done whole.
    auto flush = [&]() {
        uint32_t n = run_zero ? punch_run(ctx, buf + run_start, run_len, off + run_start)
                              : pwrit_all(ctx, buf + run_start, run_len, off + run_start);
        bool whole = n == run_len;
        run_len = n; // what stands from run_start on
        return whole;
    };
    for (uint32_t pos = 0; pos < len;) {
        uint32_t chunk = len - pos < SPARSE_CHUNK ? len - pos : SPARSE_CHUNK;
        bool zero = chunk_is_zero(buf + pos, chunk);
        if (run_len && zero != run_zero) {
            if (!flush()) goto stop;
            run_len = 0;
        }
        if (!run_len) {
            run_start = pos;
            run_zero = zero;
        }
        run_len += chunk;
        pos += chunk;
    }
    if (run_len && !flush()) goto stop;
    raise_logical(ctx, off + int64_t(len));
    return int32_t(len);
stop:
    uint32_t done = run_start + run_len;
    if (!done) return -1;
    raise_logical(ctx, off + int64_t(done));
    return int32_t(done);
}

bool is_local_file(const os_file *ctx)
{
    return ctx->ops->ioctl == os_local_file_ops.ioctl;
}

// The device model of a local block or character device, looked up once.
void fill_model(os_file *ctx, os_file_info *info)
{
    if (info->model[0] || !is_local_file(ctx) || (info->type != OS_FT_CHAR && info->type != OS_FT_BLOCK)) return;
    if (!ctx->model) {
        char model[OS_FILE_MODEL_SIZE] = "";
        os_dev_get_model(os_file_fd(ctx), model, sizeof model, ctx->name);
        ctx->model = os_strdup(model);
        if (!ctx->model) return;
    }
    str_safecopy_trunc(info->model, sizeof info->model, ctx->model);
}

// Sparse writing for an open that asked for it and writes, where the file
// keeps holes. The file, or NULL (closed) when its size cannot be had.
os_file *sparse_setup(os_file *ctx, uint32_t flags)
{
    if (!((flags & PL_OF_SPARSE_W) && (flags & (PL_OF_WO | PL_OF_RW)) &&
          os_file_sparse_support(ctx)))
        return ctx;
    int64_t size = os_file_size(ctx);
    if (size < 0) {
        int e = errno;
        os_file_close(ctx);
        errno = e;
        return nullptr;
    }
    ctx->logical_size = uint64_t(size);
    ctx->sparse = 1;
    return ctx;
}

// An at-open's local handle h adopted under the shown name.
os_file *adopt_at(void *h, const char *name, const char *shown)
{
    if (!h) return nullptr;
    os_file *ctx = new_record();
    if (!ctx) {
        os_local_file_exit(h);
        errno = ENOMEM;
        return nullptr;
    }
    const char *n = shown ? shown : name;
    return adopt(ctx, &os_local_file_ops, h, n, strlen(n) + 1);
}

// A name list "<path>\0X\0<attribute>\0\0" (or a plain "<path>\0\0"): its
// items and their length; -1 with the status set when it is not one.
int64_t split_name_list(const char *name, const char *(&items)[3], size_t *total)
{
    int64_t n = str_split_zz(name, items, 3, total);
    if (n < 1) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (n > 1 && strcmp(items[1], "X") != 0) {
        os_set_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    return n;
}

} // namespace

char *os_file_name_prepare(const char *name, uint32_t flags, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, out);
    out[0] = '\0';
    PL_CHK_ASSERT(name, out);
    char local[NAME_BUF];
    if (str_safecopy(local, sizeof local, name) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const bool exact = flags & PL_OF_NAME_NO_FMT;
    if (!exact) path_to_unix(local);
    os_path_strip_prefix(local, out, size < NAME_BUF ? size : NAME_BUF, exact);
    if (!out[0] && local[0] && strncmp(local, "file:", 5) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return out;
}

int32_t os_file_add_resolver(const os_file_resolver *resolver)
{
    PL_CHK_ASSERT(resolver && resolver->resolve, -1);
    for (auto &slot : g_resolvers) {
        if (!slot) {
            slot = resolver;
            return 0;
        }
    }
    return -1;
}

os_file *os_file_open(const char *name, uint32_t flags)
{
    PL_CHK_ASSERT(name, nullptr);
    record_ptr ctx(new_record());
    if (!ctx) return nullptr;
    const char *plain = name;
    if (flags & PL_OF_NAME_ZZ_END) {
        const char *items[3] = {};
        size_t total = 0;
        int64_t n = split_name_list(name, items, &total);
        if (n < 0) return nullptr;
        if (n > 1) {
            const os_file_ops *ops = &os_xattr_file_ops;
            void *h = ops->zopen(items[0], "X", n > 2 ? items[2] : "", flags);
            if (!h) return nullptr;
            os_file *f = adopt(ctx.release(), ops, h, name, total);
            if (!f) return nullptr;
            f->zz_name = 1;
            return f; // no holes in an attribute value
        }
        plain = items[0];
    }
    char prepared[NAME_BUF];
    if (!os_file_name_prepare(plain, flags, prepared, sizeof prepared)) return nullptr;
    const os_file_ops *ops = os_file_find_ops(prepared);
    PL_CHK_ASSERT(ops->init, nullptr);
    void *h = ops->init(prepared, flags);
    if (!h) return nullptr;
    os_file *f = adopt(ctx.release(), ops, h, prepared, strlen(prepared) + 1);
    return f ? sparse_setup(f, flags) : nullptr;
}

os_file *os_file_open2s(const char *name, uint32_t flags, uint32_t mode, errp *e)
{
    (void)mode;
    os_file *f = os_file_open(name, flags);
    if (!f && e) {
        int eno = errno;
        ERRP_SET(e, os_verr_get(eno), "%s", os_strerror_last());
        errno = eno;
    }
    return f;
}

os_file *os_file_wopen(const char *name, uint32_t access, uint32_t share, void *security,
                       uint32_t disposition, uint32_t attributes)
{
    (void)security;
    PL_CHK_ASSERT(name, nullptr);
    char prepared[NAME_BUF];
    if (!os_file_name_prepare(name, 0, prepared, sizeof prepared)) return nullptr;
    os_file *ctx = new_record();
    if (!ctx) return nullptr;
    const os_file_ops *ops = os_file_find_ops(prepared);
    void *h = nullptr;
    if (ops->wopen)
        h = ops->wopen(prepared, access, share, disposition, attributes);
    else if (ops->init)
        h = ops->init(prepared, os_wflags_to_pflags(access, disposition));
    else
        errno = EOPNOTSUPP;
    if (!h) {
        free_record(ctx);
        return nullptr;
    }
    return adopt(ctx, ops, h, prepared, strlen(prepared) + 1);
}

os_file *os_file_open_oflags(const char *name, uint32_t oflags, uint32_t mode)
{
    PL_CHK_ASSERT(name, nullptr);
    char prepared[NAME_BUF];
    if (!os_file_name_prepare(name, 0, prepared, sizeof prepared)) return nullptr;
    os_file *ctx = new_record();
    if (!ctx) return nullptr;
    const os_file_ops *ops = os_file_find_ops(prepared);
    void *h = nullptr;
    if (ops->oopen)
        h = ops->oopen(prepared, os_oflags_to_osflags(oflags), mode);
    else if (ops->init)
        h = ops->init(prepared, os_oflags_to_pflags(oflags));
    else
        errno = EOPNOTSUPP;
    if (!h) {
        free_record(ctx);
        return nullptr;
    }
    return adopt(ctx, ops, h, prepared, strlen(prepared) + 1);
}

os_file *os_file_open_at(int dir, const char *name, uint32_t flags, const char *shown)
{
    PL_CHK_ASSERT(name, nullptr);
    if (flags & PL_OF_NAME_ZZ_END) {
        const char *items[3] = {};
        size_t total = 0;
        int64_t n = split_name_list(name, items, &total);
        if (n < 0) return nullptr;
        if (n > 1) {
            record_ptr ctx(new_record());
            if (!ctx) return nullptr;
            void *h = os_xattr_file_zopen_at(dir, items[0], "X", n > 2 ? items[2] : "", flags);
            if (!h) return nullptr;
            // The name list keeps the shown name as its first element.
            std::string spec = shown ? shown : items[0];
            for (int64_t i = 1; i < n; ++i) {
                spec += '\0';
                spec += items[i];
            }
            spec.append(2, '\0');
            os_file *f = adopt(ctx.release(), &os_xattr_file_ops, h, spec.data(), spec.size());
            if (!f) return nullptr;
            f->zz_name = 1;
            return f;
        }
        name = items[0];
    }
    void *h = os_local_file_init_at(dir, name, flags & ~uint32_t(PL_OF_BDEV));
    os_file *ctx = adopt_at(h, name, shown);
    return ctx ? sparse_setup(ctx, flags) : nullptr;
}

os_file *os_file_wopen_at(int dir, const char *name, uint32_t access, uint32_t share,
                          uint32_t disposition, uint32_t attributes, const char *shown)
{
    PL_CHK_ASSERT(name, nullptr);
    void *h = os_local_file_wopen_at(dir, name, access, share, disposition, attributes);
    return adopt_at(h, name, shown);
}

os_file *os_file_open_oflags_at(int dir, const char *name, uint32_t oflags, uint32_t mode,
                                const char *shown)
{
    PL_CHK_ASSERT(name, nullptr);
    void *h = os_local_file_oopen_at(dir, name, os_oflags_to_osflags(oflags), mode);
    return adopt_at(h, name, shown);
}

bool os_file_is_local_name(const char *prepared)
{
    return prepared && os_file_find_ops(prepared) == &os_local_file_ops;
}

os_file *os_file_attach(const os_file_ops *ops, void *handle, const char *name)
{
    PL_CHK_ASSERT(ops && handle && name, nullptr);
    os_file *ctx = new_record();
    if (!ctx) {
        if (ops->exit) ops->exit(handle);
        return nullptr;
    }
    return adopt(ctx, ops, handle, name, strlen(name) + 1);
}

bool os_file_close(os_file *ctx)
{
    PL_CHK_ASSERT(ctx, false);
    PL_CHK_ASSERT(ctx->ops->exit, false);
    if (ctx->sparse) {
        // Trailing holes count in the length; a file already longer (written
        // or truncated past the holes) keeps its length.
        int64_t size = ctx->ops->size ? ctx->ops->size(ctx->handle) : -1;
        if (size >= 0 && uint64_t(size) < ctx->logical_size && ctx->ops->truncate &&
            !ctx->ops->truncate(ctx->handle, int64_t(ctx->logical_size)))
            log_error_eno("sparse truncate [%s] size=%llu error: ", ctx->name,
                          (unsigned long long)ctx->logical_size);
        if (ctx->ops->sync) ctx->ops->sync(ctx->handle);
    }
    bool ok = ctx->ops->exit(ctx->handle);
    int eno = errno;
    if (ctx->delete_on_close) {
        // A spec names an attribute: only the attribute goes. A file opened
        // relative to a directory goes from that directory.
        if (ctx->at_dir) {
            const int dir = ctx->at_dir - 1;
            if (ctx->zz_name) {
                const char *items[3] = {};
                int64_t n = str_split_zz(ctx->name, items, 3, nullptr);
                std::string entry = "/proc/self/fd/" + std::to_string(dir) + "/" + ctx->at_name;
                if (n > 2 && !strcmp(items[1], "X")) os_lrmxattr(entry.c_str(), items[2]);
            } else if (unlinkat(dir, ctx->at_name, 0) != 0 && errno == EISDIR) {
                unlinkat(dir, ctx->at_name, AT_REMOVEDIR);
            }
        } else if (ctx->zz_name) {
            os_remove_spec_imp(ctx->name);
        } else {
            os_remove(ctx->name);
        }
    }
    if (!ok) {
        errno = eno;
        log_error_eno("close [%s] error: ", ctx->name);
    }
    free_record(ctx);
    errno = eno;
    return ok;
}

int32_t os_file_close_cb(os_file *ctx)
{
    return os_file_close(ctx) ? 0 : -1;
}

// ---- front ends ----

int32_t os_file_read(os_file *ctx, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->read, -1);
    return ctx->ops->read(ctx->handle, buf, len);
}

int32_t os_file_write(os_file *ctx, const void *buf, uint32_t len)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->writ, -1);
    if (__builtin_expect(ctx->sparse, 0)) {
        log_error("sparse_mode, maybe bug!");
        int32_t n = ctx->ops->writ(ctx->handle, buf, len);
        if (n > 0 && ctx->ops->offset) raise_logical(ctx, ctx->ops->offset(ctx->handle));
        return n;
    }
    return ctx->ops->writ(ctx->handle, buf, len);
}

int32_t os_file_pread(os_file *ctx, void *buf, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->pread, -1);
    return ctx->ops->pread(ctx->handle, buf, len, off);
}

int32_t os_file_pwrit(os_file *ctx, const void *buf, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->pwrit, -1);
    if (__builtin_expect(ctx->sparse, 0)) {
        if (off == -1) {
            log_error("sparse off=-1 not support!");
            errno = EINVAL;
            return -1;
        }
        PL_CHK_ASSERT(buf || !len, -1);
        return os_file_sparse_write(ctx, buf, len, off);
    }
    return ctx->ops->pwrit(ctx->handle, buf, len, off);
}

int32_t os_file_readv(os_file *ctx, const struct iovec *list, int32_t count)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->readv, -1);
    return ctx->ops->readv(ctx->handle, list, count);
}

int32_t os_file_writv(os_file *ctx, const struct iovec *list, int32_t count)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->writv, -1);
    if (__builtin_expect(ctx->sparse, 0)) {
        log_error("sparse_mode, maybe bug!");
        int32_t n = ctx->ops->writv(ctx->handle, list, count);
        if (n > 0 && ctx->ops->offset) raise_logical(ctx, ctx->ops->offset(ctx->handle));
        return n;
    }
    return ctx->ops->writv(ctx->handle, list, count);
}

int32_t os_file_preadv(os_file *ctx, const struct iovec *list, int32_t count, int64_t off)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->preadv, -1);
    return ctx->ops->preadv(ctx->handle, list, count, off);
}

int32_t os_file_pwritv(os_file *ctx, const struct iovec *list, int32_t count, int64_t off)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->pwritv, -1);
    if (__builtin_expect(ctx->sparse, 0)) {
        log_error("sparse_mode, maybe bug!");
        int32_t n = ctx->ops->pwritv(ctx->handle, list, count, off);
        if (n > 0) raise_logical(ctx, off + n);
        return n;
    }
    return ctx->ops->pwritv(ctx->handle, list, count, off);
}

bool os_file_fsync(os_file *ctx)
{
    PL_CHK_ASSERT(ctx, false);
    PL_CHK_ASSERT(ctx->ops->sync, false);
    return ctx->ops->sync(ctx->handle);
}

bool os_file_ftruncate(os_file *ctx, int64_t len)
{
    PL_CHK_ASSERT(ctx, false);
    PL_CHK_ASSERT(ctx->ops->truncate, false);
    bool ok = ctx->ops->truncate(ctx->handle, len);
    // The length set here is the length the close keeps.
    if (ok && ctx->sparse) ctx->logical_size = uint64_t(len);
    return ok;
}

int64_t os_file_seek(os_file *ctx, int64_t off, int32_t whence)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->seek, -1);
    return ctx->ops->seek(ctx->handle, off, whence);
}

int64_t os_file_offset(os_file *ctx)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->offset, -1);
    return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file *ctx)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->size, -1);
    return ctx->ops->size(ctx->handle);
}

bool os_file_ioctl(os_file *ctx, int32_t cmd, void *arg, uint32_t arg_len)
{
    if (!ctx) return false;
    PL_CHK_ASSERT(ctx->ops->ioctl, false);
    bool ok = ctx->ops->ioctl(ctx->handle, cmd, arg, arg_len);
    if (ok && cmd == OS_FILE_GET_INFO && arg) fill_model(ctx, static_cast<os_file_info *>(arg));
    return ok;
}

// ---- control wrappers ----

bool os_file_get_info(os_file *ctx, os_file_info *info)
{
    return os_file_ioctl(ctx, OS_FILE_GET_INFO, info, sizeof *info);
}

int32_t os_file_get_info_cb(os_file *ctx, os_file_info *info)
{
    return os_file_get_info(ctx, info) ? 0 : -1;
}

int32_t os_file_sector_size(os_file *ctx)
{
    os_file_info info{};
    if (!os_file_get_info(ctx, &info)) return -1;
    return int32_t(info.sector_size);
}

bool os_file_fstat(os_file *ctx, os_file_stat *st)
{
    return os_file_ioctl(ctx, OS_FILE_FSTAT, st, uint32_t(sizeof(os_file_stat)));
}

bool os_file_get_sparse_ranges(os_file *ctx, void *ranges)
{
    return os_file_ioctl(ctx, OS_FILE_GET_SPARSE_RANGES, ranges, 0);
}

bool os_file_sparse_support(os_file *ctx)
{
    return os_file_ioctl(ctx, OS_FILE_SPARSE_SUPPORT, nullptr, 0);
}

bool os_file_zero_range(os_file *ctx, const void *data, int64_t off, int64_t len)
{
    os_file_range r{data, uint64_t(off), uint64_t(len)};
    return os_file_ioctl(ctx, OS_FILE_ZERO_RANGE, &r, sizeof r);
}

bool os_file_set_times(os_file *ctx, const os_file_times *times)
{
    return os_file_ioctl(ctx, OS_FILE_SET_TIMES, const_cast<os_file_times *>(times), sizeof *times);
}

bool os_file_lock(os_file *ctx, uint32_t type, int64_t off, int64_t len)
{
    os_file_lock_range r{type, uint64_t(off), uint64_t(len)};
    return os_file_ioctl(ctx, OS_FILE_LOCK, &r, sizeof r);
}

bool os_file_read_write_timeout(os_file *ctx, int32_t is_read, int32_t ms)
{
    if (ms != -1) {
        if (ms < 2000) {
            log_warn("timeout=%ds fix=%ds error: too short\n", ms / 1000, 2);
            ms = 2000;
        } else if (ms > 600000) {
            log_warn("timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
            ms = 600000;
        }
    }
    return os_file_ioctl(ctx, is_read ? OS_FILE_READ_TIMEOUT : OS_FILE_WRITE_TIMEOUT, &ms,
                         sizeof ms);
}

bool os_file_read_timeout(os_file *ctx, int32_t ms)
{
    return os_file_read_write_timeout(ctx, 1, ms);
}

bool os_file_write_timeout(os_file *ctx, int32_t ms)
{
    return os_file_read_write_timeout(ctx, 0, ms);
}

bool os_file_set_name(os_file *ctx, const char *name, uint32_t flag)
{
    os_file_set_name_arg a{name, uint8_t(flag)};
    return os_file_ioctl(ctx, OS_FILE_SET_NAME, &a, sizeof a);
}

bool os_file_ioctl11(os_file *ctx, void *arg)
{
    return os_file_ioctl(ctx, OS_FILE_IOCTL11, arg, 0);
}

bool os_file_chmod(os_file *ctx, uint32_t mode)
{
    return os_file_ioctl(ctx, OS_FILE_CHMOD, reinterpret_cast<void *>(uintptr_t(mode)), 0);
}

bool os_file_chown(os_file *ctx, uint32_t uid, uint32_t gid)
{
    os_file_owner o{uid, gid};
    return os_file_ioctl(ctx, OS_FILE_CHOWN, &o, sizeof o);
}

// ---- accessors ----

int32_t os_file_fd(os_file *ctx)
{
    PL_CHK_ASSERT(ctx, -1);
    return int32_t(reinterpret_cast<intptr_t>(ctx->handle) - 1);
}

void *os_file_handle(os_file *ctx)
{
    return ctx ? ctx->handle : nullptr;
}

const char *os_file_name(os_file *ctx)
{
    PL_CHK_ASSERT(ctx, nullptr);
    return ctx->name;
}

bool os_file_set_close_del(os_file *ctx, uint32_t flag)
{
    PL_CHK_ASSERT(ctx, false);
    ctx->delete_on_close = uint8_t(flag);
    return true;
}

bool os_file_set_close_del_at(os_file *ctx, uint32_t flag, int dir, const char *name)
{
    os_unique_fd held(dir);
    PL_CHK_ASSERT(ctx, false);
    if (ctx->at_dir) close(ctx->at_dir - 1);
    os_free(ctx->at_name);
    ctx->at_dir = 0;
    ctx->at_name = nullptr;
    ctx->delete_on_close = uint8_t(flag);
    if (!flag) return true;
    char *n = name ? os_strdup(name) : nullptr;
    if (!n || !held) {
        ctx->delete_on_close = 0;
        errno = n ? EBADF : ENOMEM;
        os_free(n);
        return false;
    }
    ctx->at_dir = held.release() + 1;
    ctx->at_name = n;
    return true;
}

int32_t os_file_fsync_cb(os_file *ctx)
{
    return os_file_fsync(ctx) ? 0 : -1;
}

bool os_file_swap_io(os_file *ctx, void *handle, os_file_read_fn read, os_file_writ_fn writ,
                     os_file_io_save *save)
{
    PL_CHK_ASSERT(ctx, false);
    if ((read || writ) && !ctx->own_ops) {
        // The driver's table is shared by every file of the driver: this
        // file gets a copy of its own.
        auto *copy = static_cast<os_file_ops *>(os_malloc(sizeof(os_file_ops)));
        if (!copy) return false;
        *copy = *ctx->ops;
        ctx->own_ops = copy;
        ctx->ops = copy;
    }
    if (save) *save = {ctx->handle, ctx->ops->read, ctx->ops->writ};
    ctx->handle = handle;
    if (read) ctx->own_ops->read = read;
    if (writ) ctx->own_ops->writ = writ;
    return true;
}

// ---- errors and specs ----

uint32_t os_err_class(int32_t source, int32_t code)
{
    if (code == 0) return 0;
    if (source == 1) {
        switch (code) {
        case 2:
        case 55:
            return 2;
        case 23:
        case 1117:
            return 1;
        default:
            return 3;
        }
    }
    switch (code) {
    case ENXIO:
        return 2;
    case EIO:
        return 1;
    default:
        return 3;
    }
}

int32_t os_last_verr()
{
    return os_verr_get(errno);
}

int32_t os_file_last_vperror(os_file *ctx, errp *e)
{
    (void)ctx;
    int eno = errno;
    if (e) ERRP_SET(e, os_verr_get(eno), "%s", os_strerror_last());
    errno = eno;
    return 0;
}

int32_t os_file_zz_type(const char *spec)
{
    PL_CHK_ASSERT(spec, -1);
    const char *items[3] = {};
    int64_t n = str_split_zz(spec, items, 3, nullptr);
    if (n < 1) return -1;
    if (n == 1) return 0;
    if (!strcmp(items[1], "S")) return 1;
    if (!strcmp(items[1], "A")) return 2;
    if (!strcmp(items[1], "X")) return 3;
    return -1;
}

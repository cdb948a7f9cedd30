// Extended attributes and the "xattr" driver.
#include "libpal/os/posix/os_xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/memory/mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_stat.h"

namespace
{

struct os_xattr_file {
    char *path;
    char *name;
    uint64_t pos;   // read position
    mem_buf *value; // the whole value; only for read-only opens
    uint8_t writable;
    int32_t dir_h; // descriptor + 1 of the directory that path names the entry through (0: none)
};

void xattr_free(os_xattr_file *x)
{
    int e = errno;
    if (x->dir_h) close(x->dir_h - 1);
    os_free(x->path);
    os_free(x->name);
    mem_buf_free(x->value);
    os_free(x);
    errno = e;
}

using xattr_ptr = std::unique_ptr<os_xattr_file, pl_closer<xattr_free>>;
using mem_buf_ptr = std::unique_ptr<mem_buf, pl_closer<mem_buf_free>>;

// The value as it is now; a value that grows between the size query and the
// read is asked for again.
mem_buf *read_value(const char *path, const char *name)
{
    for (int tries = 0; tries < 8; ++tries) {
        int64_t len = os_lgetxattr(path, name, nullptr, 0);
        if (len < 0) return nullptr;
        mem_buf_ptr b(mem_buf_new(uint32_t(len)));
        if (!b || !b->data) {
            b.reset();
            errno = ENOMEM;
            return nullptr;
        }
        int64_t n = os_lgetxattr(path, name, b->data, b->capacity);
        if (n >= 0) {
            b->len = uint32_t(n);
            return b.release();
        }
        int e = errno;
        b.reset();
        errno = e;
        if (e != ERANGE) return nullptr;
    }
    return nullptr;
}

bool x_sync(void *)
{
    return false;
}
bool x_truncate(void *, int64_t)
{
    return false;
}
int64_t x_seek(void *, int64_t, int32_t)
{
    return -1;
}

int64_t x_offset(void *h)
{
    PL_CHK_ASSERT(h, -1);
    return int64_t(static_cast<os_xattr_file *>(h)->pos);
}

int64_t x_size(void *h)
{
    PL_CHK_ASSERT(h, -1);
    const auto *x = static_cast<os_xattr_file *>(h);
    return x->value ? int64_t(x->value->len) : 0;
}

} // namespace

int64_t os_lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    PL_CHK_ASSERT(path && name, -1);
    return lgetxattr(path, name, value, size);
}

int32_t os_lsetxattr(const char *path, const char *name, const void *value, size_t size,
                     int32_t flag)
{
    PL_CHK_ASSERT(path && name && (value || !size), -1);
    return lsetxattr(path, name, value, size, pl_setxattr_flag_2_os(flag));
}

int32_t os_lrmxattr(const char *path, const char *name)
{
    PL_CHK_ASSERT(path && name, -1);
    return lremovexattr(path, name);
}

int64_t os_llsxattr(const char *path, char *list, size_t size)
{
    PL_CHK_ASSERT(path, -1);
    return llistxattr(path, list, size);
}

int32_t pl_setxattr_flag_2_os(int32_t flag)
{
    switch (flag) {
    case PL_XATTR_SET_ANY:
        return 0;
    case PL_XATTR_CREATE:
        return XATTR_CREATE;
    case PL_XATTR_REPLACE:
        return XATTR_REPLACE;
    default:
        log_error("flag=%d error: unspport\n", flag);
        return 0;
    }
}

int32_t os_setxattr_flag_2_pl(int32_t flag)
{
    switch (flag) {
    case 0:
        return PL_XATTR_SET_ANY;
    case XATTR_CREATE:
        return PL_XATTR_CREATE;
    case XATTR_REPLACE:
        return PL_XATTR_REPLACE;
    default:
        log_error("flag=%d error: unspport\n", flag);
        return 0;
    }
}

void *os_xattr_file_zopen(const char *path, const char *type, const char *name, uint32_t flags)
{
    (void)type;
    PL_CHK_ASSERT(path && name, nullptr);
    xattr_ptr x(static_cast<os_xattr_file *>(os_malloc0(sizeof(os_xattr_file))));
    if (!x) return nullptr;
    if (flags & PL_OF_RO) {
        if (!(x->value = read_value(path, name))) return nullptr;
    } else {
        if (os_touch(path) != 0) return nullptr;
        x->writable = 1;
    }
    x->path = os_strdup(path);
    x->name = os_strdup(name);
    if (!x->path || !x->name) {
        errno = ENOMEM;
        return nullptr;
    }
    return x.release();
}

void *os_xattr_file_zopen_at(int dir, const char *path, const char *type, const char *name,
                             uint32_t flags)
{
    PL_CHK_ASSERT(path && name, nullptr);
    os_unique_fd own(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!own) return nullptr;
    char text[4096 + 64];
    int n = snprintf(text, sizeof text, "/proc/self/fd/%d/%s", own.get(), path);
    if (n < 0 || size_t(n) >= sizeof text) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto *x = static_cast<os_xattr_file *>(os_xattr_file_zopen(text, type, name, flags));
    if (!x) return nullptr;
    x->dir_h = own.release() + 1;
    return x;
}

bool os_xattr_file_exit(void *h)
{
    PL_CHK_ASSERT(h, false);
    xattr_free(static_cast<os_xattr_file *>(h));
    return true;
}

int32_t os_xattr_file_read(void *h, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(h && buf, -1);
    auto *x = static_cast<os_xattr_file *>(h);
    if (!x->value || x->pos >= x->value->len) return 0;
    uint64_t left = x->value->len - x->pos;
    uint32_t n = left < len ? uint32_t(left) : len;
    memcpy(buf, x->value->data + x->pos, n);
    x->pos += n;
    return int32_t(n);
}

int32_t os_xattr_file_writ(void *h, const void *buf, uint32_t len)
{
    PL_CHK_ASSERT(h && buf, -1);
    auto *x = static_cast<os_xattr_file *>(h);
    if (!x->writable) {
        errno = EBADF; // opened for reading only
        return -1;
    }
    if (!len) return 0;
    if (os_lsetxattr(x->path, x->name, buf, len, PL_XATTR_SET_ANY) != 0) return -1;
    return int32_t(len);
}

int32_t os_xattr_file_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(h && buf, -1);
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    static_cast<os_xattr_file *>(h)->pos = uint64_t(off);
    return os_xattr_file_read(h, buf, len);
}

int32_t os_xattr_file_pwrit(void *h, const void *buf, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(h && buf, -1);
    if (off != 0) {
        log_error("Must be written from scratch and completed in one go.");
        errno = EINVAL;
        return -1;
    }
    static_cast<os_xattr_file *>(h)->pos = 0;
    return os_xattr_file_writ(h, buf, len);
}

bool os_xattr_file_ioctl(void *h, int32_t cmd, void *arg, uint32_t arg_len)
{
    (void)arg_len;
    PL_CHK_ASSERT(h, false);
    switch (cmd) {
    case OS_FILE_GET_INFO: {
        PL_CHK_ASSERT(arg, false);
        auto *info = static_cast<os_file_info *>(arg);
        info->type = OS_FT_FILE;
        info->size = uint64_t(x_size(h));
        info->offset = static_cast<os_xattr_file *>(h)->pos;
        info->sector_size = 512;
        return true;
    }
    case OS_FILE_GET_ERR_CLASS:
        PL_CHK_ASSERT(arg, false);
        *static_cast<uint32_t *>(arg) = os_err_class(2, errno);
        return true;
    default:
        return false;
    }
}

const os_file_ops os_xattr_file_ops = {
    .name = "xattr",
    .init = nullptr,
    .wopen = nullptr,
    .oopen = nullptr,
    .zopen = os_xattr_file_zopen,
    .exit = os_xattr_file_exit,
    .read = os_xattr_file_read,
    .writ = os_xattr_file_writ,
    .pread = os_xattr_file_pread,
    .pwrit = os_xattr_file_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = x_sync,
    .truncate = x_truncate,
    .seek = x_seek,
    .offset = x_offset,
    .size = x_size,
    .ioctl = os_xattr_file_ioctl,
    .reserved = {},
};

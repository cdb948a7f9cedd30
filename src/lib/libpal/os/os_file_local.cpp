// The "file" driver: the operating system's files and block devices.
#include "libpal/os/os_file_local.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_pathat.h"
#include "libpal/os/os_stat.h"

#define log_debug_eno(...) LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, __VA_ARGS__)

namespace
{

inline int fd_of(void *file)
{
    return int(reinterpret_cast<intptr_t>(file) - 1);
}

inline void *handle_of(int fd)
{
    return reinterpret_cast<void *>(intptr_t(fd) + 1);
}

constexpr int64_t PROBE_BLOCK = 4096;
constexpr int64_t PROBE_LIMIT = int64_t(1) << 62;

// One 4096-byte read at off into buf; true when it came back whole.
bool read_block_at(int fd, int64_t off, void *buf)
{
    if (lseek64(fd, off, SEEK_SET) != off) return false;
    ssize_t n;
    do
        n = read(fd, buf, PROBE_BLOCK);
    while (n < 0 && errno == EINTR);
    return n == PROBE_BLOCK;
}

// A 4096-aligned scratch block, so that probes work on O_DIRECT descriptors.
struct aligned_block {
    void *p = nullptr;
    aligned_block() { p = aligned_alloc(4096, 4096); }
    ~aligned_block() { free(p); }
};

bool local_get_info(int fd, os_file_info *info)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    info->type = os_mode_to_type(st.st_mode);
    uint32_t sector = 512;
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        sector = ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0 ? uint32_t(ss) : 0;
    }
    if (!sector) {
        sector = os_local_file_sector_probe(fd);
        if (!sector) sector = 512;
    }
    info->sector_size = sector;
    int64_t size = st.st_size;
    if (size == 0) {
        size = os_local_file_size(handle_of(fd));
        if (size < 0) size = 0;
    }
    info->size = uint64_t(size);
    int64_t pos = lseek64(fd, 0, SEEK_CUR);
    info->offset = pos < 0 ? 0 : uint64_t(pos);
    return true;
}

// Sparse writing works when the file system punches holes: a punch past the
// end of a regular file changes nothing and tells.
bool local_sparse_support(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EOPNOTSUPP;
        return false;
    }
    int64_t past = (int64_t(st.st_size) + 2 * PROBE_BLOCK - 1) / PROBE_BLOCK * PROBE_BLOCK;
    return fallocate64(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, past, PROBE_BLOCK) == 0;
}

bool local_set_times(int fd, const os_file_times *t)
{
    struct timespec ts[2];
    ts[0] = t->atime.sec ? timespec{time_t(t->atime.sec), long(t->atime.nsec)}
                         : timespec{0, UTIME_OMIT};
    ts[1] = t->mtime.sec ? timespec{time_t(t->mtime.sec), long(t->mtime.nsec)}
                         : timespec{0, UTIME_OMIT};
    if (futimens(fd, ts) == 0) return true;
    // The microsecond call cannot leave a time alone: only when both are given.
    if (!t->atime.sec || !t->mtime.sec) return false;
    struct timeval tv[2] = {
        {time_t(t->atime.sec), suseconds_t(t->atime.nsec / 1000)},
        {time_t(t->mtime.sec), suseconds_t(t->mtime.nsec / 1000)},
    };
    return futimes(fd, tv) == 0;
}

bool local_lock(int fd, const os_file_lock_range *r)
{
    struct flock64 fl;
    memset(&fl, 0, sizeof fl);
    int cmd = F_OFD_SETLKW;
    if (r->type == OS_FILE_LOCK_UN) {
        fl.l_type = F_UNLCK;
    } else {
        fl.l_type = (r->type & 0xF) == OS_FILE_LOCK_SH ? F_RDLCK : F_WRLCK;
        if (r->type & OS_FILE_LOCK_NB) cmd = F_OFD_SETLK;
    }
    fl.l_whence = SEEK_SET;
    fl.l_start = off64_t(r->offset);
    fl.l_len = off64_t(r->length);
    // Locks of the open file description: every file object of the one
    // process is its own owner, and closing another descriptor of the same
    // file keeps them.
    int rc;
    do
        rc = fcntl(fd, cmd, &fl);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// An open without blocking (O_NONBLOCK) of a regular file that another
// holder keeps under a lease (a read lease, for an open for writing) fails
// with EWOULDBLOCK once the kernel has told the holder to give it up; it is
// tried again until the holder did, as an open that blocks would wait. The
// kernel ends a lease itself after /proc/sys/fs/lease-break-time (45 s by
// default); the tries stop after LEASE_WAIT_MS all the same.
constexpr int LEASE_WAIT_MS = 60000;

template <class Open, class Stat>
int open_past_lease(Open open_fn, Stat stat_fn)
{
    int fd = open_fn();
    int waited_ms = 0;
    for (int step_ms = 1; fd < 0 && errno == EWOULDBLOCK && waited_ms < LEASE_WAIT_MS;
         step_ms = step_ms < 32 ? step_ms * 2 : step_ms) {
        struct stat st;
        if (stat_fn(&st) != 0 || !S_ISREG(st.st_mode)) {
            errno = EWOULDBLOCK;
            break;
        }
        usleep(static_cast<useconds_t>(step_ms) * 1000);
        waited_ms += step_ms;
        fd = open_fn();
    }
    return fd;
}

// An entry text names the entry of a held directory: never a link's target.
int entry_nofollow(const char *path)
{
    return os_path_is_entry_text(path) ? O_NOFOLLOW : 0;
}

} // namespace

int32_t os_local_file_osflags(uint32_t flags)
{
    int32_t os;
    if (flags & PL_OF_RO)
        os = O_RDONLY;
    else if (flags & PL_OF_WO)
        os = O_WRONLY;
    else if (flags & PL_OF_RW)
        os = O_RDWR;
    else
        os = O_RDONLY;
    if (flags & PL_OF_CREAT) os |= O_CREAT;
    if (flags & PL_OF_EXCL) os |= O_EXCL;
    if (flags & PL_OF_APPEND) os |= O_APPEND;
    if (flags & PL_OF_TRUNC) os |= O_TRUNC;
    if (flags & PL_OF_SYNC) os |= O_SYNC;
    if (flags & PL_OF_DIRECT) os |= O_DIRECT;
    return os | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC;
}

void *os_local_file_init(const char *path, uint32_t flags)
{
    PL_CHK_ASSERT(path, nullptr);
    const int of = os_local_file_osflags(flags) | entry_nofollow(path);
    int fd = open_past_lease([&] { return open(path, of, (flags & PL_OF_CREAT) ? 0644 : 0); },
                             [&](struct stat *st) { return stat(path, st); });
    if (fd < 0) return nullptr;
    return handle_of(fd);
}

void *os_local_file_init_at(int dir, const char *path, uint32_t flags)
{
    PL_CHK_ASSERT(path, nullptr);
    const int of = os_local_file_osflags(flags) | O_NOFOLLOW;
    int fd = open_past_lease(
        [&] { return openat(dir, path, of, (flags & PL_OF_CREAT) ? 0644 : 0); },
        [&](struct stat *st) { return fstatat(dir, path, st, AT_SYMLINK_NOFOLLOW); });
    if (fd < 0) return nullptr;
    return handle_of(fd);
}

void *os_local_file_wopen(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                          uint32_t attributes)
{
    (void)share;
    (void)attributes;
    PL_CHK_ASSERT(path, nullptr);
    if (disposition == OS_CREATE_NEW && os_stat_type(path) != 0) {
        errno = EEXIST;
        return nullptr;
    }
    return os_local_file_init(path, os_wflags_to_pflags(access, disposition));
}

void *os_local_file_wopen_at(int dir, const char *path, uint32_t access, uint32_t share,
                             uint32_t disposition, uint32_t attributes)
{
    (void)share;
    (void)attributes;
    PL_CHK_ASSERT(path, nullptr);
    struct stat st;
    if (disposition == OS_CREATE_NEW && fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return nullptr;
    }
    return os_local_file_init_at(dir, path, os_wflags_to_pflags(access, disposition));
}

void *os_local_file_oopen(const char *path, int32_t os_flags, uint32_t mode)
{
    PL_CHK_ASSERT(path, nullptr);
    const int of = os_flags | O_CLOEXEC | entry_nofollow(path);
    int fd = open_past_lease([&] { return open(path, of, mode); },
                             [&](struct stat *st) { return stat(path, st); });
    if (fd < 0) return nullptr;
    return handle_of(fd);
}

void *os_local_file_oopen_at(int dir, const char *path, int32_t os_flags, uint32_t mode)
{
    PL_CHK_ASSERT(path, nullptr);
    const int of = os_flags | O_CLOEXEC | O_NOFOLLOW;
    int fd = open_past_lease(
        [&] { return openat(dir, path, of, mode); },
        [&](struct stat *st) { return fstatat(dir, path, st, AT_SYMLINK_NOFOLLOW); });
    if (fd < 0) return nullptr;
    return handle_of(fd);
}

bool os_local_file_exit(void *file)
{
    PL_CHK_ASSERT(file, false);
    return close(fd_of(file)) == 0;
}

int32_t os_local_file_read(void *file, void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(read(fd_of(file), data, len));
}

int32_t os_local_file_writ(void *file, const void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(write(fd_of(file), data, len));
}

int32_t os_local_file_pread(void *file, void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(pread64(fd_of(file), data, len, off));
}

int32_t os_local_file_pwrit(void *file, const void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(pwrite64(fd_of(file), data, len, off));
}

int32_t os_local_file_readv(void *file, const struct iovec *list, int32_t size)
{
    PL_CHK_ASSERT(file && list && size, -1);
    return int32_t(readv(fd_of(file), list, size));
}

int32_t os_local_file_writv(void *file, const struct iovec *list, int32_t size)
{
    PL_CHK_ASSERT(file && list && size, -1);
    return int32_t(writev(fd_of(file), list, size));
}

int32_t os_local_file_preadv(void *file, const struct iovec *list, int32_t size, int64_t off)
{
    PL_CHK_ASSERT(file && list && size, -1);
    return int32_t(preadv64(fd_of(file), list, size, off));
}

int32_t os_local_file_pwritv(void *file, const struct iovec *list, int32_t size, int64_t off)
{
    PL_CHK_ASSERT(file && list && size, -1);
    return int32_t(pwritev64(fd_of(file), list, size, off));
}

bool os_local_file_sync(void *file)
{
    PL_CHK_ASSERT(file, false);
    return fsync(fd_of(file)) == 0;
}

bool os_local_file_truncate(void *file, int64_t len)
{
    PL_CHK_ASSERT(file, false);
    return ftruncate64(fd_of(file), len) == 0;
}

int64_t os_local_file_seek(void *file, int64_t off, int32_t whence)
{
    PL_CHK_ASSERT(file, -1);
    return lseek64(fd_of(file), off, whence);
}

int64_t os_local_file_offset(void *file)
{
    PL_CHK_ASSERT(file, -1);
    return lseek64(fd_of(file), 0, SEEK_CUR);
}

int64_t os_local_file_size(void *file)
{
    PL_CHK_ASSERT(file, -1);
    int fd = fd_of(file);
    int64_t pos = lseek64(fd, 0, SEEK_CUR);
    int64_t end = lseek64(fd, 0, SEEK_END);
    if (pos >= 0) lseek64(fd, pos, SEEK_SET);
    if (end != 0 && end != -1) return end;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_debug_eno("fstat error: ");
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return int64_t(bytes);
        unsigned long sectors = 0;
        if (ioctl(fd, BLKGETSIZE, &sectors) == 0) return int64_t(uint64_t(sectors) * 512u);
        return 0;
    }
    if (st.st_size) return st.st_size;
    return os_local_file_size_probe(fd);
}

int64_t os_local_file_size_probe(int32_t fd)
{
    aligned_block blk;
    if (!blk.p) return 0;
    int64_t pos = lseek64(fd, 0, SEEK_CUR);
    int64_t low = 0, high = PROBE_BLOCK, size = 0;
    bool found = false;
    // Doubling: about 50 rounds at most. A seek that fails or does not land
    // (pipes, endless devices) or a high past 2^62 ends with 0.
    for (;;) {
        if (lseek64(fd, high, SEEK_SET) != high) break;
        if (!read_block_at(fd, high, blk.p)) {
            found = true; // the end lies between low and high
            break;
        }
        low = high;
        if (high > PROBE_LIMIT / 2) break;
        high *= 2;
    }
    if (found) {
        while (low <= high) {
            int64_t mid = (low + high) / 2 / PROBE_BLOCK * PROBE_BLOCK;
            if (read_block_at(fd, mid, blk.p))
                low = mid + PROBE_BLOCK;
            else if (mid >= PROBE_BLOCK)
                high = mid - PROBE_BLOCK;
            else
                break;
        }
        if (read_block_at(fd, low, blk.p)) low += PROBE_BLOCK;
        size = low;
    }
    if (pos >= 0) lseek64(fd, pos, SEEK_SET);
    return size;
}

uint32_t os_local_file_sector_probe(int32_t fd)
{
    aligned_block blk;
    if (!blk.p) return 0;
    int64_t pos = lseek64(fd, 0, SEEK_CUR);
    uint32_t result = 0;
    if (lseek64(fd, 0, SEEK_SET) == 0) {
        for (uint32_t len = 512; len <= 4096; len *= 2) {
            ssize_t n;
            do
                n = read(fd, blk.p, len);
            while (n < 0 && errno == EINTR);
            if (n == ssize_t(len)) {
                result = len;
                break;
            }
        }
    }
    if (pos >= 0) lseek64(fd, pos, SEEK_SET);
    return result;
}

bool os_local_file_ioctl(void *file, int32_t cmd, void *arg, uint32_t arg_len)
{
    (void)arg_len;
    PL_CHK_ASSERT(file, false);
    int fd = fd_of(file);
    switch (cmd) {
    case OS_FILE_GET_INFO:
        PL_CHK_ASSERT(arg, false);
        return local_get_info(fd, static_cast<os_file_info *>(arg));
    case OS_FILE_GET_ERR_CLASS:
        PL_CHK_ASSERT(arg, false);
        *static_cast<uint32_t *>(arg) = os_err_class(2, errno);
        return true;
    case OS_FILE_FSTAT: {
        PL_CHK_ASSERT(arg, false);
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        os_file_stat_from_os(&st, static_cast<os_file_stat *>(arg));
        return true;
    }
    case OS_FILE_GET_SPARSE_RANGES:
        log_error("OS_FILE_GET_SPARSE_RANGES not imp!");
        return false;
    case OS_FILE_SPARSE_SUPPORT:
        return local_sparse_support(fd);
    case OS_FILE_READ_TIMEOUT:
    case OS_FILE_WRITE_TIMEOUT:
        return true;
    case OS_FILE_ZERO_RANGE: {
        PL_CHK_ASSERT(arg, false);
        const auto *r = static_cast<const os_file_range *>(arg);
        if (r->length == 0) return true;
        return fallocate64(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off64_t(r->offset),
                           off64_t(r->length)) == 0;
    }
    case OS_FILE_SET_TIMES:
        PL_CHK_ASSERT(arg, false);
        return local_set_times(fd, static_cast<const os_file_times *>(arg));
    case OS_FILE_LOCK:
        PL_CHK_ASSERT(arg, false);
        return local_lock(fd, static_cast<const os_file_lock_range *>(arg));
    case OS_FILE_CHMOD:
        return fchmod(fd, mode_t(reinterpret_cast<uintptr_t>(arg))) == 0;
    case OS_FILE_CHOWN: {
        PL_CHK_ASSERT(arg, false);
        const auto *o = static_cast<const os_file_owner *>(arg);
        return fchown(fd, o->uid, o->gid) == 0;
    }
    default:
        errno = EPERM;
        return false;
    }
}

const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .wopen = os_local_file_wopen,
    .oopen = os_local_file_oopen,
    .zopen = nullptr,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .writ = os_local_file_writ,
    .pread = os_local_file_pread,
    .pwrit = os_local_file_pwrit,
    .readv = os_local_file_readv,
    .writv = os_local_file_writv,
    .preadv = os_local_file_preadv,
    .pwritv = os_local_file_pwritv,
    .sync = os_local_file_sync,
    .truncate = os_local_file_truncate,
    .seek = os_local_file_seek,
    .offset = os_local_file_offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
    .reserved = {},
};

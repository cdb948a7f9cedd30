// The standard-stream drivers and the in-process pseudo-devices.
#include "libpal/os/os_file_builtin.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/hash/hash_misc.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_stat.h"

namespace
{

inline int fd_of(void *h)
{
    return int(reinterpret_cast<intptr_t>(h) - 1);
}

void *stdin_init(const char *, uint32_t)
{
    return reinterpret_cast<void *>(intptr_t(1));
}
void *stdout_init(const char *, uint32_t)
{
    return reinterpret_cast<void *>(intptr_t(2));
}
void *stderr_init(const char *, uint32_t)
{
    return reinterpret_cast<void *>(intptr_t(3));
}
void *inproc_init(const char *, uint32_t)
{
    return reinterpret_cast<void *>(intptr_t(1));
}

bool keep_open(void *)
{
    return true;
}

int32_t std_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(h, -1);
    return int32_t(pread64(fd_of(h), buf, len, off));
}

int32_t std_pwrit(void *h, const void *buf, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(h, -1);
    return int32_t(pwrite64(fd_of(h), buf, len, off));
}

bool std_sync(void *h)
{
    PL_CHK_ASSERT(h, false);
    return fsync(fd_of(h)) == 0;
}

bool std_truncate(void *h, int64_t len)
{
    PL_CHK_ASSERT(h, false);
    return ftruncate64(fd_of(h), len) == 0;
}

int64_t std_seek(void *h, int64_t off, int32_t whence)
{
    PL_CHK_ASSERT(h, -1);
    return lseek64(fd_of(h), off, whence);
}

int64_t std_offset(void *h)
{
    PL_CHK_ASSERT(h, -1);
    return lseek64(fd_of(h), 0, SEEK_CUR);
}

// Commands 0 and 1 only; others fail without touching errno.
bool info_ioctl(int32_t cmd, void *arg, uint64_t size, uint64_t offset)
{
    switch (cmd) {
    case OS_FILE_GET_INFO: {
        PL_CHK_ASSERT(arg, false);
        auto *info = static_cast<os_file_info *>(arg);
        info->type = OS_FT_CHAR;
        info->sector_size = 512;
        info->size = size;
        info->offset = offset;
        return true;
    }
    case OS_FILE_GET_ERR_CLASS:
        PL_CHK_ASSERT(arg, false);
        *static_cast<uint32_t *>(arg) = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

int32_t os_std_file_read(void *h, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(h, -1);
    return int32_t(read(fd_of(h), buf, len));
}

int32_t os_std_file_writ(void *h, const void *buf, uint32_t len)
{
    PL_CHK_ASSERT(h, -1);
    return int32_t(write(fd_of(h), buf, len));
}

int64_t os_std_file_size(void *h)
{
    PL_CHK_ASSERT(h, -1);
    struct stat st;
    if (fstat(fd_of(h), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

bool os_std_file_ioctl(void *h, int32_t cmd, void *arg, uint32_t arg_len)
{
    (void)arg_len;
    PL_CHK_ASSERT(h, false);
    if (cmd != OS_FILE_GET_INFO) return info_ioctl(cmd, arg, 0, 0);
    int64_t pos = lseek64(fd_of(h), 0, SEEK_CUR);
    return info_ioctl(cmd, arg, uint64_t(os_std_file_size(h)), pos < 0 ? 0 : uint64_t(pos));
}

int32_t os_null_file_writ(void *file, const void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(len);
}

int32_t os_null_file_pwrit(void *file, const void *data, uint32_t len, int64_t off)
{
    (void)off;
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(len);
}

int32_t os_zero_file_read(void *file, void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    memset(data, 0, len);
    return int32_t(len);
}

int32_t os_zero_file_pread(void *file, void *data, uint32_t len, int64_t off)
{
    (void)off;
    return os_zero_file_read(file, data, len);
}

int32_t os_random_file_read(void *file, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(file && buf, -1);
    if (pl_rand_bytes(buf, len) != 0) return -1;
    return int32_t(len);
}

int32_t os_random_file_pread(void *file, void *buf, uint32_t len, int64_t off)
{
    (void)off;
    return os_random_file_read(file, buf, len);
}

bool os_comm_file_sync(void *file)
{
    PL_CHK_ASSERT(file, false);
    return true;
}

bool os_comm_file_truncate(void *file, int64_t len)
{
    (void)len;
    PL_CHK_ASSERT(file, false);
    return true;
}

int64_t os_comm_file_seek(void *file, int64_t off, int32_t whence)
{
    (void)off;
    (void)whence;
    PL_CHK_ASSERT(file, -1);
    return 0;
}

int64_t os_comm_file_offset(void *file)
{
    PL_CHK_ASSERT(file, -1);
    return 0;
}

int64_t os_comm_file_size(void *file)
{
    PL_CHK_ASSERT(file, 0);
    return 0;
}

bool os_comm_file_ioctl(void *file, int32_t cmd, void *arg, uint32_t arg_len)
{
    (void)arg_len;
    PL_CHK_ASSERT(file, false);
    return info_ioctl(cmd, arg, 0, 0);
}

const os_file_ops os_stdin_file_ops = {
    .name = "stdin",
    .init = stdin_init,
    .exit = keep_open,
    .read = os_std_file_read,
    .pread = std_pread,
    .sync = std_sync,
    .truncate = std_truncate,
    .seek = std_seek,
    .offset = std_offset,
    .size = os_std_file_size,
    .ioctl = os_std_file_ioctl,
};

const os_file_ops os_stdout_file_ops = {
    .name = "stdout",
    .init = stdout_init,
    .exit = keep_open,
    .writ = os_std_file_writ,
    .pwrit = std_pwrit,
    .sync = std_sync,
    .truncate = std_truncate,
    .seek = std_seek,
    .offset = std_offset,
    .size = os_std_file_size,
    .ioctl = os_std_file_ioctl,
};

const os_file_ops os_stderr_file_ops = {
    .name = "stderr",
    .init = stderr_init,
    .exit = keep_open,
    .writ = os_std_file_writ,
    .pwrit = std_pwrit,
    .sync = std_sync,
    .truncate = std_truncate,
    .seek = std_seek,
    .offset = std_offset,
    .size = os_std_file_size,
    .ioctl = os_std_file_ioctl,
};

const os_file_ops os_null_file_ops = {
    .name = "null",
    .init = inproc_init,
    .exit = keep_open,
    .writ = os_null_file_writ,
    .pwrit = os_null_file_pwrit,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

const os_file_ops os_zero_file_ops = {
    .name = "zero",
    .init = inproc_init,
    .exit = keep_open,
    .read = os_zero_file_read,
    .pread = os_zero_file_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

const os_file_ops os_random_file_ops = {
    .name = "random",
    .init = inproc_init,
    .exit = keep_open,
    .read = os_random_file_read,
    .pread = os_random_file_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

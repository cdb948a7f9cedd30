// Whole-file replacement through a private temporary file and a rename.
#include "libnet/net_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"

int32_t net_file_stage(const char *path, const void *data, size_t len, uint32_t mode, bool mkdirs,
                       std::string *tmp)
{
    PL_CHK_ASSERT(path && *path && (data || !len) && tmp, -1);
    if (mkdirs && strchr(path, '/') && os_mkdirs_parent(path) < 0) return -1;
    std::string name = std::string(path) + "_XXXXXX";
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    int eno = 0;
    if (fchmod(fd, mode) != 0) eno = errno;
    auto *p = static_cast<const char *>(data);
    size_t done = 0;
    while (!eno && done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            eno = errno;
        else
            done += static_cast<size_t>(n);
    }
    if (!eno && fsync(fd) != 0) eno = errno;
    if (close(fd) != 0 && !eno) eno = errno;
    if (eno) {
        unlink(name.c_str());
        errno = eno;
        return -1;
    }
    *tmp = name;
    return 0;
}

int32_t net_file_commit(const std::string &tmp, const char *path)
{
    if (rename(tmp.c_str(), path) == 0) return 0;
    int eno = errno;
    unlink(tmp.c_str());
    errno = eno;
    return -1;
}

void net_file_discard(const std::string &tmp)
{
    int eno = errno;
    if (!tmp.empty()) unlink(tmp.c_str());
    errno = eno;
}

// Named pipes, server end.
#include "libpal/os/posix/name_pipe_srv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/string/str_safe.h"
#include "libpal/log/log2.h"

namespace
{

int32_t check_stat(const struct stat &st, const char *path)
{
    if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600) {
        log_error(
            "refusing [%s]: not a FIFO of uid %u with mode 0600 (type 0%o, uid %u, mode %04o)",
            path, unsigned(geteuid()), unsigned(st.st_mode & S_IFMT), unsigned(st.st_uid),
            unsigned(st.st_mode & 07777));
        errno = EPERM;
        return -1;
    }
    return 0;
}

// Creates the FIFO when it is missing, then checks what stands there.
int32_t make_fifo(const char *path)
{
    if (mkfifo(path, 0600) == 0) {
        // Ours and new: the mode is set whatever the file-creation mask.
        if (chmod(path, 0600) != 0) {
            log_error_eno("chmod [%s] error: ", path);
            return -1;
        }
    } else if (errno != EEXIST) {
        log_error_eno("mkfifo [%s] error: ", path);
        return -1;
    }
    return os_name_pipe_check_path(path);
}

void close_fds(os_name_pipe_srv *srv)
{
    if (srv->read_fd >= 0) close(srv->read_fd);
    if (srv->write_fd >= 0) close(srv->write_fd);
    srv->read_fd = srv->write_fd = -1;
}

} // namespace

int32_t os_name_pipe_path(const char *name, int32_t index, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, -1);
    out[0] = '\0';
    if (!name || !name[0]) return -1;
    return str_sprintf_s(out, size, "%s/%s_%d", os_tmp_dir(), name, index) > 0 && out[0] ? 0 : -1;
}

int32_t os_name_pipe_check_path(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    return check_stat(st, path);
}

int32_t os_name_pipe_check_fd(int32_t fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return check_stat(st, path ? path : "");
}

os_name_pipe_srv *os_name_pipe_srv_open(const char *name)
{
    PL_CHK_ASSERT(name && name[0], nullptr);
    auto *srv = static_cast<os_name_pipe_srv *>(os_malloc0(sizeof(os_name_pipe_srv)));
    if (!srv) return nullptr;
    srv->read_fd = srv->write_fd = -1;
    char p[4096];
    if (os_name_pipe_path(name, 0, p, sizeof p) == 0) srv->path0 = os_strdup(p);
    if (os_name_pipe_path(name, 1, p, sizeof p) == 0) srv->path1 = os_strdup(p);
    if (!srv->path0 || !srv->path1 || make_fifo(srv->path0) != 0 || make_fifo(srv->path1) != 0) {
        int eno = errno;
        os_name_pipe_srv_close(srv);
        errno = eno;
        return nullptr;
    }
    return srv;
}

int32_t os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv)
{
    PL_CHK_ASSERT(srv, -1);
    close_fds(srv);
    const char *paths[2] = {srv->path0, srv->path1};
    const int modes[2] = {O_RDONLY, O_WRONLY};
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        do
            fds[i] = open(paths[i], modes[i] | O_NOFOLLOW | O_CLOEXEC);
        while (fds[i] < 0 && errno == EINTR);
        if (fds[i] < 0) log_error_eno("open [%s] error: ", paths[i]);
        if (fds[i] < 0 || os_name_pipe_check_fd(fds[i], paths[i]) != 0) {
            int eno = errno;
            for (int fd : fds)
                if (fd >= 0) close(fd);
            errno = eno;
            return -1;
        }
    }
    srv->read_fd = fds[0];
    srv->write_fd = fds[1];
    return 0;
}

bool os_name_pipe_srv_accept(os_name_pipe_srv *srv)
{
    PL_CHK_ASSERT(srv, false);
    if (srv->read_fd < 0) os_name_pipe_srv_wait_connect(srv);
    return srv->read_fd >= 0;
}

int32_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(srv && buf, -1);
    if (srv->read_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return int32_t(read(srv->read_fd, buf, len));
}

int32_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *buf, uint32_t len)
{
    PL_CHK_ASSERT(srv && buf, -1);
    if (srv->write_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return int32_t(write(srv->write_fd, buf, len));
}

int32_t os_name_pipe_srv_close(os_name_pipe_srv *srv)
{
    if (!srv) return 0;
    close_fds(srv);
    os_free(srv->path0);
    os_free(srv->path1);
    os_free(srv);
    return 0;
}

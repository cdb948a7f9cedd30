// Named pipes, client end.
#include "libpal/os/posix/name_pipe_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/log/log2.h"

os_name_pipe_cli *os_name_pipe_cli_open(const char *name)
{
    PL_CHK_ASSERT(name && name[0], nullptr);
    char paths[2][4096];
    if (os_name_pipe_path(name, 0, paths[0], sizeof paths[0]) != 0 ||
        os_name_pipe_path(name, 1, paths[1], sizeof paths[1]) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Both names are checked before anything is opened (an open waits for
    // whoever holds the other end), and each descriptor again once open.
    for (const char *p : paths) {
        if (os_name_pipe_check_path(p) != 0) {
            LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "open [%s] error: ", p);
            return nullptr;
        }
    }
    const int modes[2] = {O_WRONLY, O_RDONLY};
    os_unique_fd fds[2];
    for (int i = 0; i < 2; ++i) {
        int fd;
        do
            fd = open(paths[i], modes[i] | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        fds[i].reset(fd);
        if (!fds[i] || os_name_pipe_check_fd(fd, paths[i]) != 0) {
            int eno = errno;
            LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "open [%s] error: ", paths[i]);
            errno = eno;
            return nullptr;
        }
    }
    auto *cli = static_cast<os_name_pipe_cli *>(os_malloc0(sizeof(os_name_pipe_cli)));
    if (!cli) {
        errno = ENOMEM;
        return nullptr;
    }
    cli->write_fd = fds[0].release();
    cli->read_fd = fds[1].release();
    return cli;
}

int32_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(cli && buf, -1);
    return int32_t(read(cli->read_fd, buf, len));
}

int32_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *buf, uint32_t len)
{
    PL_CHK_ASSERT(cli && buf, -1);
    return int32_t(write(cli->write_fd, buf, len));
}

int32_t os_name_pipe_cli_close(os_name_pipe_cli *cli)
{
    if (!cli) return 0;
    if (cli->write_fd >= 0) close(cli->write_fd);
    if (cli->read_fd >= 0) close(cli->read_fd);
    os_free(cli);
    return 0;
}

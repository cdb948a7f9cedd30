// The named-pipe and serial-port connection types.
#include <cerrno>

#include "liblog/log2.h"
#include "libnet/net_conn.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/name_pipe.h"
#include "libpal/os/posix/os_serial.h"

bool npipe_accept(net_conn *nc)
{
    auto *srv = reinterpret_cast<os_name_pipe_srv *>(nc->handle);
    PL_CHK_ASSERT(srv, false);
    return os_name_pipe_srv_accept(srv, nc->timeout);
}

int32_t npipe_read(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && buf, -1);
    if (nc->type == NET_PIPE_SRV_TYPE) {
        auto *srv = reinterpret_cast<os_name_pipe_srv *>(nc->handle);
        if (os_stub_ok() != 0) return 0;
        int32_t r = os_name_pipe_srv_read(srv, buf, len, nc->timeout);
        if (r < 0) {
            log_verb("os_name_pipe_srv_read error: %s", os_strerror_last());
            return 0;
        }
        return r;
    }
    PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
    return os_name_pipe_cli_read(reinterpret_cast<os_name_pipe_cli *>(nc->handle), buf, len,
                                 nc->timeout);
}

int32_t npipe_write(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && buf, -1);
    if (nc->type == NET_PIPE_SRV_TYPE)
        return os_name_pipe_srv_write(reinterpret_cast<os_name_pipe_srv *>(nc->handle), buf, len);
    PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
    return os_name_pipe_cli_write(reinterpret_cast<os_name_pipe_cli *>(nc->handle), buf, len);
}

int32_t net_serial_read(net_conn *nc, void *buf, size_t len)
{
    return os_serial_read(static_cast<int32_t>(nc->handle), buf, len, nc->timeout);
}

int32_t net_serial_write(net_conn *nc, const void *buf, size_t len)
{
    return os_serial_write(static_cast<int32_t>(nc->handle), buf, len);
}

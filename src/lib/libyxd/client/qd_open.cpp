// The client's file handles: open, close, position, size and the handle
// control call.
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libyxd/client/qd_client.h"

namespace
{

const blobmsg_policy ERRNO_POL[] = {{"errno", BLOBMSG_TYPE_INT32},
                                    {"errno_str", BLOBMSG_TYPE_STRING}};

constexpr int32_t YXD_CLI_IOCTL_SET_READ_TIMEOUT = 10100;
constexpr int32_t YXD_CLI_IOCTL_SET_WRITE_TIMEOUT = 10105;

// A request of only the handle's "fd".
uint32_t fd_request(yxd_cli *cli, uint8_t code, uint64_t fd)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0) return CLI_NO_MEMORY;
    blob_attr *tb[2];
    return cli_exchange(cli, code, ERRNO_POL, 2, tb);
}

void forget_handle(yxd_cli_handle *h)
{
    auto &v = h->session->handles;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == h) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    os_free(h->path);
    os_free(h);
}

uint32_t cli_finfo(yxd_cli *cli, uint64_t fd, yxd_cli_file_info *info)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0) return CLI_NO_MEMORY;
    static const blobmsg_policy pol[] = {
        {"errno", BLOBMSG_TYPE_INT32},  {"errno_str", BLOBMSG_TYPE_STRING},
        {"type", BLOBMSG_TYPE_INT32},   {"len", BLOBMSG_TYPE_INT64},
        {"offset", BLOBMSG_TYPE_INT64}, {"sector_bytes", BLOBMSG_TYPE_INT32},
        {"info", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[7];
    uint32_t st = cli_exchange(cli, YXD_REQ_FINFO, pol, 7, tb);
    if (st) return st;
    info->type = blobmsg_get_u32(tb[2]);
    info->size = blobmsg_get_u64(tb[3]);
    info->offset = blobmsg_get_u64(tb[4]);
    info->sector_size = blobmsg_get_u32(tb[5]);
    const char *name = blobmsg_get_string(tb[6]);
    size_t n = strnlen(name, blobmsg_data_len(tb[6]));
    if (n >= sizeof info->name) n = sizeof info->name - 1;
    memcpy(info->name, name, n);
    info->name[n] = 0;
    return CLI_OK;
}

} // namespace

yxd_cli_handle *yxd_cli_open(yxd_cli *cli, const char *path, uint32_t mode)
{
    if (!cli || !path) return nullptr;
    if ((mode & 0x10000) && !yxd_cli_ver_gate(cli, "1.6.7")) return nullptr;
    if ((mode & 0x100000) && !yxd_cli_ver_gate(cli, "1.8.2")) return nullptr;
    auto *h = static_cast<yxd_cli_handle *>(os_malloc0(sizeof(yxd_cli_handle)));
    if (!h) return nullptr;
    h->kind = YXD_CLI_KIND_HANDLE;
    h->session = cli;
    h->mode = mode;
    h->path = os_strdup(path);
    h->read_timeout_pending = h->write_timeout_pending = cli->windows;
    uint32_t st = CLI_NO_MEMORY;
    blob_buf *b = h->path ? cli_req_begin(cli) : nullptr;
    log_verb("%s mode=%d", path, static_cast<int32_t>(mode));
    if (b && blobmsg_add_string(b, "path", path) == 0 &&
        blobmsg_add_u64(b, "mode",
                        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(mode)))) ==
            0) {
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"fd", BLOBMSG_TYPE_INT64}};
        blob_attr *tb[3];
        st = cli_exchange(cli, YXD_REQ_OPEN, pol, 3, tb);
        if (st == CLI_OK) h->fd = blobmsg_get_u64(tb[2]);
    }
    if (yxd_cli_set_last_error(cli, st)) {
        os_free(h->path);
        os_free(h);
        return nullptr;
    }
    cli->handles.push_back(h);
    return h;
}

int32_t yxd_cli_close(yxd_cli_handle *h)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    uint32_t st = CLI_OK;
    if (cli->nc.handle) st = fd_request(cli, YXD_REQ_CLOSE, h->fd);
    yxd_cli_set_last_error(cli, st);
    forget_handle(h);
    return st ? -1 : 0;
}

int64_t yxd_cli_seek(yxd_cli_handle *h, int64_t offset, int32_t whence)
{
    yxd_cli *cli = h->session;
    log_verb("offset=%llu mode=%d", static_cast<unsigned long long>(offset), whence);
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_u64(b, "fd", h->fd) == 0 &&
        blobmsg_add_u64(b, "offset", static_cast<uint64_t>(offset)) == 0 &&
        blobmsg_add_u64(b, "mode", static_cast<uint64_t>(static_cast<int64_t>(whence))) == 0) {
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"offset", BLOBMSG_TYPE_INT64}};
        blob_attr *tb[3];
        st = cli_exchange(cli, YXD_REQ_SEEK, pol, 3, tb);
        if (st == CLI_OK) h->offset = blobmsg_get_u64(tb[2]);
    }
    if (yxd_cli_set_last_error(cli, st)) return -1;
    return static_cast<int64_t>(h->offset);
}

int32_t yxd_cli_fsync(yxd_cli_handle *h)
{
    return yxd_cli_set_last_error(h->session, fd_request(h->session, YXD_REQ_FSYNC, h->fd)) ? -1
                                                                                            : 0;
}

int32_t yxd_cli_ftruncate(yxd_cli_handle *h, int64_t len)
{
    yxd_cli *cli = h->session;
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_u64(b, "fd", h->fd) == 0 &&
        blobmsg_add_u64(b, "len", static_cast<uint64_t>(len)) == 0) {
        blob_attr *tb[2];
        st = cli_exchange(cli, YXD_REQ_FTRUNCATE, ERRNO_POL, 2, tb);
    }
    if (yxd_cli_set_last_error(cli, st)) return -1;
    return yxd_cli_seek(h, 0, SEEK_CUR) < 0 ? -1 : 0;
}

int32_t yxd_cli_finfo(yxd_cli_handle *h, yxd_cli_file_info *info)
{
    return yxd_cli_ioctl(h, 0, info, sizeof *info);
}

int64_t yxd_cli_get_size(yxd_cli_handle *h)
{
    yxd_cli_file_info info{};
    if (yxd_cli_finfo(h, &info) < 0) return -1;
    return static_cast<int64_t>(info.size);
}

int64_t yxd_cli_get_dev_offset(yxd_cli_handle *h)
{
    yxd_cli_file_info info{};
    if (yxd_cli_finfo(h, &info) < 0) return -1;
    return static_cast<int64_t>(info.offset);
}

int32_t yxd_cli_ioctl(void *obj, int32_t cmd, void *data, int32_t len)
{
    uint64_t fd = 0;
    yxd_cli *cli = cli_get_ctx(obj, &fd);
    if (!cli) return -1;
    uint32_t st;
    if (cmd == 0) {
        if (!data || len < static_cast<int32_t>(sizeof(yxd_cli_file_info))) {
            ERRP_SET(cli->err, -2, "info record of %d bytes", len);
            return -1;
        }
        st = cli_finfo(cli, fd, static_cast<yxd_cli_file_info *>(data));
    } else {
        st = cli_file_ioctl(cli, fd, cmd, data, len);
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

const char *yxd_cli_handle_path(const yxd_cli_handle *h)
{
    return h->path;
}

namespace
{

int32_t set_fd_timeout(yxd_cli_handle *h, int32_t cmd, int32_t ms, const char *what)
{
    char text[16];
    snprintf(text, sizeof text, "%d", ms);
    if (yxd_cli_ioctl(h, cmd, text, -1) == 0) return 0;
    log_warn("warn: %s %s", what, yxd_cli_last_error_str(h));
    return -1;
}

} // namespace

int32_t yxd_cli_set_fd_read_timeout(yxd_cli_handle *h, int32_t ms)
{
    return set_fd_timeout(h, YXD_CLI_IOCTL_SET_READ_TIMEOUT, ms, "set_read_timeout");
}

int32_t yxd_cli_set_fd_write_timeout(yxd_cli_handle *h, int32_t ms)
{
    return set_fd_timeout(h, YXD_CLI_IOCTL_SET_WRITE_TIMEOUT, ms, "set_write_timeout");
}

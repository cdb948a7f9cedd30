// The client's file status requests (stat, lstat, fstat in the short and
// long forms) and the volume of a path.
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libyxd/client/qd_client.h"

namespace
{

const blobmsg_policy STAT_POL[] = {{"errno", BLOBMSG_TYPE_INT32},
                                   {"errno_str", BLOBMSG_TYPE_STRING},
                                   {"type", BLOBMSG_TYPE_INT32},
                                   {"attrib_mode", BLOBMSG_TYPE_INT32},
                                   {"uid", BLOBMSG_TYPE_INT32},
                                   {"gid", BLOBMSG_TYPE_INT32},
                                   {"len", BLOBMSG_TYPE_INT64},
                                   {"time_access", BLOBMSG_TYPE_INT64},
                                   {"time_write", BLOBMSG_TYPE_INT64},
                                   {"time_create", BLOBMSG_TYPE_INT64},
                                   {"time_access_ns", BLOBMSG_TYPE_INT32},
                                   {"time_write_ns", BLOBMSG_TYPE_INT32},
                                   {"time_create_ns", BLOBMSG_TYPE_INT32},
                                   {"st_nlink", BLOBMSG_TYPE_INT64},
                                   {"st_dev", BLOBMSG_TYPE_INT64},
                                   {"st_rdev", BLOBMSG_TYPE_INT64},
                                   {"st_ino", BLOBMSG_TYPE_INT64},
                                   {"st_blksize", BLOBMSG_TYPE_INT64},
                                   {"st_blocks", BLOBMSG_TYPE_INT64}};

// Sends the request built in the session's buffer and fills out from the
// reply: the long form from servers of 1.5.3 on, else the short one, which
// leaves the fields it lacks as they were.
uint32_t cli_stat_get(yxd_cli *cli, uint8_t code, os_file_stat *out)
{
    uint32_t st = cli_send_request(cli, code);
    if (!st) st = client_recv_response(cli);
    if (st) {
        log_debug("client_recv_response ret=%d", static_cast<int32_t>(st));
        return st;
    }
    const int32_t count = cli->f153 ? 19 : 10;
    blob_attr *tb[19] = {};
    st = cli_reply_parse(cli, STAT_POL, count, tb);
    if (st == CLI_DATA_ERROR) log_error("cli_blobmsg_parse ret=%d", -1);
    if (st) return st;
    out->type = blobmsg_get_u32(tb[2]);
    out->mode = blobmsg_get_u32(tb[3]);
    out->uid = blobmsg_get_u32(tb[4]);
    out->gid = blobmsg_get_u32(tb[5]);
    out->size = blobmsg_get_u64(tb[6]);
    out->atime.sec = static_cast<int64_t>(blobmsg_get_u64(tb[7]));
    out->mtime.sec = static_cast<int64_t>(blobmsg_get_u64(tb[8]));
    out->ctime.sec = static_cast<int64_t>(blobmsg_get_u64(tb[9]));
    if (count == 10) {
        out->atime.nsec = out->mtime.nsec = out->ctime.nsec = 0;
        return CLI_OK;
    }
    out->atime.nsec = blobmsg_get_u32(tb[10]);
    out->mtime.nsec = blobmsg_get_u32(tb[11]);
    out->ctime.nsec = blobmsg_get_u32(tb[12]);
    out->nlink = static_cast<uint32_t>(blobmsg_get_u64(tb[13]));
    out->dev = blobmsg_get_u64(tb[14]);
    out->rdev = blobmsg_get_u64(tb[15]);
    out->ino = blobmsg_get_u64(tb[16]);
    out->blksize = static_cast<int64_t>(blobmsg_get_u64(tb[17]));
    out->blocks = blobmsg_get_u64(tb[18]);
    return CLI_OK;
}

int32_t path_stat(yxd_cli *cli, const char *path, uint8_t code, os_file_stat *out)
{
    if (!cli || !path || !out) return -1;
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_string(b, "path", path) == 0) st = cli_stat_get(cli, code, out);
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

// Copies a reply text into a fixed field, cut to fit.
void copy_text(char *dst, size_t size, blob_attr *a)
{
    const char *s = blobmsg_get_string(a);
    size_t n = strnlen(s, blobmsg_data_len(a));
    if (n >= size) n = size - 1;
    memcpy(dst, s, n);
    dst[n] = 0;
}

} // namespace

int32_t yxd_cli_stat(yxd_cli *cli, const char *path, os_file_stat *out)
{
    return path_stat(cli, path, cli && cli->f153 ? YXD_REQ_STAT2 : YXD_REQ_STAT, out);
}

int32_t yxd_cli_lstat(yxd_cli *cli, const char *path, os_file_stat *out)
{
    return path_stat(cli, path, YXD_REQ_LSTAT2, out);
}

uint32_t cli_fstat(yxd_cli *cli, uint64_t fd, os_file_stat *out)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0) return CLI_NO_MEMORY;
    return cli_stat_get(cli, cli->f153 ? YXD_REQ_FSTAT2 : YXD_REQ_FSTAT, out);
}

int32_t yxd_cli_fstat(yxd_cli_handle *h, os_file_stat *out)
{
    return yxd_cli_ioctl(h, 2, out, sizeof *out);
}

int32_t yxd_cli_statfs(yxd_cli *cli, const char *path, yxd_cli_statfs_info *out)
{
    if (!cli || !path || !out) return -1;
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_string(b, "path", path) == 0) {
        static const blobmsg_policy pol[] = {
            {"errno", BLOBMSG_TYPE_INT32},       {"errno_str", BLOBMSG_TYPE_STRING},
            {"flags", BLOBMSG_TYPE_INT32},       {"name_len", BLOBMSG_TYPE_INT32},
            {"avail_bytes", BLOBMSG_TYPE_INT64}, {"free_bytes", BLOBMSG_TYPE_INT64},
            {"total_bytes", BLOBMSG_TYPE_INT64}, {"fs_name", BLOBMSG_TYPE_STRING},
            {"vol_name", BLOBMSG_TYPE_STRING}};
        blob_attr *tb[9];
        st = cli_exchange(cli, YXD_REQ_STATFS, pol, 9, tb);
        if (st == CLI_OK) {
            out->flags = blobmsg_get_u32(tb[2]);
            out->name_len = blobmsg_get_u32(tb[3]);
            out->avail_bytes = blobmsg_get_u64(tb[4]);
            out->free_bytes = blobmsg_get_u64(tb[5]);
            out->total_bytes = blobmsg_get_u64(tb[6]);
            copy_text(out->fs_name, sizeof out->fs_name, tb[7]);
            copy_text(out->vol_name, sizeof out->vol_name, tb[8]);
        }
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

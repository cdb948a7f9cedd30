// The client's reads: chunked plain reads and the one-exchange packed read.
#include <cstring>

#include "libpal/log/log2.h"
#include "libyxd/client/qd_client.h"

namespace
{

const blobmsg_policy READ_POL[] = {{"errno", BLOBMSG_TYPE_INT32},
                                   {"errno_str", BLOBMSG_TYPE_STRING},
                                   {"len", BLOBMSG_TYPE_INT32},
                                   {"flags", BLOBMSG_TYPE_INT32},
                                   {"data", BLOBMSG_TYPE_BINARY}};

// Sends read, or pread when offset >= 0, and parses the reply.
uint32_t read_exchange(yxd_cli *cli, uint64_t fd, size_t len, int64_t offset, blob_attr **tb)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0 ||
        blobmsg_add_u32(b, "len", static_cast<uint32_t>(len)) < 0)
        return CLI_NO_MEMORY;
    if (offset >= 0 && blobmsg_add_u64(b, "offset", static_cast<uint64_t>(offset)) < 0)
        return CLI_NO_MEMORY;
    return cli_exchange(cli, offset >= 0 ? YXD_REQ_PREAD : YXD_REQ_READ, READ_POL, 5, tb);
}

// The pending read timeout of an older Windows server, then the offset
// step: true when the read may go on. *pread tells whether the chunks carry
// their offset.
bool read_prepare(yxd_cli_handle *h, int64_t offset, bool *pread)
{
    yxd_cli *cli = h->session;
    if (h->read_timeout_pending && !cli->f1816) {
        if (yxd_cli_set_fd_read_timeout(h, cli->read_timeout - 1000) < 0) return false;
        h->read_timeout_pending = 0;
    }
    *pread = false;
    if (offset == -1) return true;
    if (cli->f164) {
        h->offset = static_cast<uint64_t>(offset);
        *pread = true;
        return true;
    }
    return yxd_cli_seek(h, offset, SEEK_SET) >= 0;
}

} // namespace

int64_t yxd_cli_read(yxd_cli_handle *h, void *buf, size_t len, int64_t offset)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    bool pread = false;
    if (!read_prepare(h, offset, &pread)) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    size_t total = 0, left = len;
    for (;;) {
        size_t chunk = left < cli->block_size ? left : cli->block_size;
        blob_attr *tb[5];
        uint32_t st =
            read_exchange(cli, h->fd, chunk, pread ? static_cast<int64_t>(h->offset) : -1, tb);
        if (st == CLI_OK) {
            // No data (the end of the file) unpacks to nothing in every codec.
            size_t packed = blobmsg_data_len(tb[4]);
            int32_t n = packed == 0 ? 0
                                    : zcomp_decompress(&cli->unpacker, blobmsg_data(tb[4]), packed,
                                                       out + total, chunk);
            if (n < 0) {
                log_debug("qdcomp_unpack pack_len=%d buf_len=%d ret=%d",
                          static_cast<int32_t>(blobmsg_data_len(tb[4])),
                          static_cast<int32_t>(chunk), n);
                st = CLI_UNPACK_ERROR;
            } else {
                total += static_cast<size_t>(n);
                h->offset += static_cast<uint64_t>(n);
                if (left == chunk || static_cast<size_t>(n) < chunk) break;
                left -= chunk;
                continue;
            }
        }
        yxd_cli_set_last_error(cli, st);
        return -1;
    }
    yxd_cli_set_last_error(cli, CLI_OK);
    return static_cast<int64_t>(total);
}

int64_t yxd_cli_read_raw(yxd_cli_handle *h, void *buf, size_t cap, size_t len, uint32_t *packed_len,
                         int64_t offset)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    bool pread = false;
    if (!read_prepare(h, offset, &pread)) return -1;
    blob_attr *tb[5];
    uint32_t st = read_exchange(cli, h->fd, len, pread ? offset : -1, tb);
    int64_t plain = -1;
    if (st == CLI_OK) {
        size_t packed = blobmsg_data_len(tb[4]);
        int32_t n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
        if (packed > cap) {
            // Only what fits the caller's buffer is ever copied.
            log_debug("pack_len=%u > cap=%u", static_cast<uint32_t>(packed),
                      static_cast<uint32_t>(cap));
            st = CLI_UNPACK_ERROR;
        } else if (n < 0 || static_cast<size_t>(n) > len) {
            log_error("reply len=%d outside 0..%u", n, static_cast<uint32_t>(len));
            st = CLI_DATA_ERROR;
        } else {
            memcpy(buf, blobmsg_data(tb[4]), packed);
            if (packed_len) *packed_len = static_cast<uint32_t>(packed);
            plain = n;
        }
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : plain;
}

// The client's writes: chunked packed writes and the one-exchange write of
// data the caller packed.
#include <cstring>

#include "libpal/log/log2.h"
#include "libyxd/client/qd_client.h"

namespace
{

const blobmsg_policy WRITE_POL[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32}};

// Starts write or pwrite (offset >= 0) up to its "data" field.
blob_buf *write_begin(yxd_cli *cli, uint64_t fd, size_t plain, int64_t offset)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0 || blobmsg_add_u32(b, "flags", 0) < 0 ||
        blobmsg_add_u32(b, "len", static_cast<uint32_t>(plain)) < 0)
        return nullptr;
    if (offset >= 0 && blobmsg_add_u64(b, "offset", static_cast<uint64_t>(offset)) < 0)
        return nullptr;
    return b;
}

// Sends the request and checks the reply's count against the chunk.
uint32_t write_finish(yxd_cli *cli, int64_t offset, size_t plain, int32_t *written)
{
    blob_attr *tb[3];
    uint32_t st = cli_exchange(cli, offset >= 0 ? YXD_REQ_PWRITE : YXD_REQ_WRITE, WRITE_POL, 3, tb);
    if (st) return st;
    int32_t n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    // A count the server cannot have written would move the next chunk.
    if (n < 0 || static_cast<size_t>(n) > plain) {
        log_error("reply len=%d outside 0..%u", n, static_cast<uint32_t>(plain));
        return CLI_DATA_ERROR;
    }
    *written = n;
    return CLI_OK;
}

uint32_t write_chunk(yxd_cli *cli, uint64_t fd, const uint8_t *src, size_t len, int64_t offset,
                     int32_t *written)
{
    blob_buf *b = write_begin(cli, fd, len, offset);
    if (!b) return CLI_NO_MEMORY;
    int64_t bound = zcomp_bound(static_cast<int64_t>(len));
    void *dst = nullptr;
    blob_attr *attr = blobmsg_alloc_binary_buffer(b, "data", static_cast<size_t>(bound), &dst);
    if (!attr) return CLI_NO_MEMORY;
    int32_t n = zcomp_compress(&cli->unpacker, src, len, dst, static_cast<size_t>(bound));
    if (n < 0 || blobmsg_fix_binary_len(b, attr, static_cast<size_t>(n)) < 0)
        return CLI_UNPACK_ERROR;
    return write_finish(cli, offset, len, written);
}

// The pending write timeout, then the offset step, as for reads.
bool write_prepare(yxd_cli_handle *h, int64_t offset, bool *pwrite)
{
    yxd_cli *cli = h->session;
    if (h->write_timeout_pending) {
        yxd_cli_set_fd_write_timeout(h, cli->write_timeout);
        h->write_timeout_pending = 0;
    }
    *pwrite = false;
    if (offset == -1) return true;
    if (cli->f164) {
        h->offset = static_cast<uint64_t>(offset);
        *pwrite = true;
        return true;
    }
    return yxd_cli_seek(h, offset, SEEK_SET) >= 0;
}

} // namespace

int64_t yxd_cli_write(yxd_cli_handle *h, const void *buf, size_t len, int64_t offset)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    bool pwrite = false;
    if (!write_prepare(h, offset, &pwrite)) return -1;
    auto *src = static_cast<const uint8_t *>(buf);
    size_t total = 0, left = len;
    for (;;) {
        size_t chunk = left < cli->block_size ? left : cli->block_size;
        int32_t n = 0;
        uint32_t st = write_chunk(cli, h->fd, src + total, chunk,
                                  pwrite ? static_cast<int64_t>(h->offset) : -1, &n);
        if (st) {
            yxd_cli_set_last_error(cli, st);
            return -1;
        }
        total += static_cast<size_t>(n);
        h->offset += static_cast<uint64_t>(n);
        if (left == chunk || static_cast<size_t>(n) < chunk) break;
        left -= chunk;
    }
    yxd_cli_set_last_error(cli, CLI_OK);
    return static_cast<int64_t>(total);
}

int64_t yxd_cli_write_raw(yxd_cli_handle *h, const void *packed, size_t plain_len,
                          size_t packed_len, int64_t offset)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    bool pwrite = false;
    if (!write_prepare(h, offset, &pwrite)) return -1;
    int64_t off = pwrite ? offset : -1;
    blob_buf *b = write_begin(cli, h->fd, plain_len, off);
    int32_t n = 0;
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data", packed, packed_len) == 0)
        st = write_finish(cli, off, plain_len, &n);
    return yxd_cli_set_last_error(cli, st) ? -1 : n;
}

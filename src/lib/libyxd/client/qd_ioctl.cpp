// The client's ioctl and ioctl2 senders.
#include <cstring>

#include "libpal/log/log2.h"
#include "libyxd/client/qd_client.h"

namespace
{

const blobmsg_policy IOCTL_POL[] = {{"errno", BLOBMSG_TYPE_INT32},
                                    {"errno_str", BLOBMSG_TYPE_STRING}};
const blobmsg_policy IOCTL2_POL[] = {{"errno", BLOBMSG_TYPE_INT32},
                                     {"errno_str", BLOBMSG_TYPE_STRING},
                                     {"data", BLOBMSG_TYPE_BINARY}};

size_t data_len(const void *data, int32_t len)
{
    if (len >= 0) return static_cast<size_t>(len);
    return data ? strlen(static_cast<const char *>(data)) + 1 : 0;
}

// Sends an ioctl2 request; the reply's answer at *ans (inside the reply
// buffer) with its full length.
uint32_t ioctl2_imp(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len,
                    int32_t size, const void **ans, size_t *alen)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b) return CLI_NO_MEMORY;
    size_t n = data_len(data, len);
    if (blobmsg_add_u64(b, "fd", fd) < 0 ||
        blobmsg_add_u32(b, "cmd", static_cast<uint32_t>(cmd)) < 0 ||
        blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data", n ? data : "", n) < 0 ||
        blobmsg_add_u32(b, "olen", static_cast<uint32_t>(size < 0 ? 0 : size)) < 0)
        return CLI_NO_MEMORY;
    uint32_t st = cli_send_request(cli, YXD_REQ_IOCTL2);
    if (st || cmd == YXD_IOCTL2_ATTACH_CTX_REPLY) return st;
    // The links of server sessions never start a resume themselves.
    uint8_t resume = cli->resume;
    if (cmd >= 100 && cmd <= 110) cli->resume = 0;
    st = client_recv_response(cli);
    cli->resume = resume;
    if (st) return st;
    blob_attr *tb[3] = {};
    st = cli_reply_parse(cli, IOCTL2_POL, 3, tb);
    if (st) return st;
    *ans = blobmsg_data(tb[2]);
    *alen = blobmsg_data_len(tb[2]);
    return CLI_OK;
}

} // namespace

uint32_t cli_file_ioctl_send(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b) return CLI_NO_MEMORY;
    size_t n = data_len(data, len);
    if (blobmsg_add_u64(b, "fd", fd) < 0 ||
        blobmsg_add_u32(b, "cmd", static_cast<uint32_t>(cmd)) < 0 ||
        blobmsg_add_u32(b, "len", static_cast<uint32_t>(n)) < 0 ||
        blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data", n ? data : "", n) < 0)
        return CLI_NO_MEMORY;
    return cli_send_request(cli, YXD_REQ_IOCTL);
}

uint32_t cli_file_ioctl(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len)
{
    uint32_t st = cli_file_ioctl_send(cli, fd, cmd, data, len);
    if (!st) st = client_recv_response(cli);
    if (st) return st;
    blob_attr *tb[2];
    return cli_reply_parse(cli, IOCTL_POL, 2, tb);
}

uint32_t cli_ioctl2_copy(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len,
                         void *out, int32_t size, int32_t *olen)
{
    const void *ans = nullptr;
    size_t alen = 0;
    uint32_t st = ioctl2_imp(cli, fd, cmd, data, len, size, &ans, &alen);
    if (st) return st;
    size_t cap = size > 0 ? static_cast<size_t>(size) : 0;
    if (alen > cap) alen = cap;
    if (out && alen) memcpy(out, ans, alen);
    if (olen) *olen = static_cast<int32_t>(alen);
    return CLI_OK;
}

uint32_t cli_ioctl2_alloc(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len,
                          const void **out, int32_t size, int32_t *olen)
{
    const void *ans = nullptr;
    size_t alen = 0;
    uint32_t st = ioctl2_imp(cli, fd, cmd, data, len, size, &ans, &alen);
    if (st) return st;
    size_t cap = size > 0 ? static_cast<size_t>(size) : 0;
    if (out) *out = ans;
    if (olen) *olen = static_cast<int32_t>(alen > cap ? cap : alen);
    return CLI_OK;
}

int32_t yxd_cli_ioctl2_alloc(void *obj, int32_t cmd, const void *data, int32_t len,
                             const void **out, int32_t size, int32_t *olen)
{
    uint64_t fd = 0;
    yxd_cli *cli = cli_get_ctx(obj, &fd);
    if (!cli) return -1;
    return yxd_cli_set_last_error(cli, cli_ioctl2_alloc(cli, fd, cmd, data, len, out, size, olen))
               ? -1
               : 0;
}

uint32_t cli_ioctl2_text(yxd_cli *cli, uint64_t fd, int32_t cmd, const char *data, char *out,
                         int32_t size)
{
    // One byte stays for the NUL: the answer is text whatever the server sent.
    int32_t n = 0;
    uint32_t st = cli_ioctl2_copy(cli, fd, cmd, data, -1, out, size - 1, &n);
    out[st == CLI_OK ? n : 0] = 0;
    return st;
}

int32_t yxd_cli_ioctl2(void *obj, int32_t cmd, const void *data, int32_t len, void *out,
                       int32_t size, int32_t *olen)
{
    uint64_t fd = 0;
    yxd_cli *cli = cli_get_ctx(obj, &fd);
    if (!cli) return -1;
    return yxd_cli_set_last_error(cli, cli_ioctl2_copy(cli, fd, cmd, data, len, out, size, olen))
               ? -1
               : 0;
}

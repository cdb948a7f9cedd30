// The client's server facts: the information text, the block-device list
// and the server's log path.
#include <cstring>

#include "libpal/log/log2.h"
#include "libyxd/client/qd_client.h"

namespace
{

// Request code with an empty "param"; the reply's text field cut into out.
int32_t param_text(yxd_cli *cli, uint8_t code, const char *field, char *out, size_t size)
{
    if (!cli) return -1;
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_string(b, "param", "") == 0) {
        const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                      {"errno_str", BLOBMSG_TYPE_STRING},
                                      {field, BLOBMSG_TYPE_STRING}};
        blob_attr *tb[3];
        st = cli_send_request(cli, code);
        if (code == YXD_REQ_LSBLK) log_verb("client_send_reqest ret=%d", static_cast<int32_t>(st));
        if (!st) st = client_recv_response(cli);
        if (st) {
            log_debug("client_recv_response ret=%d", static_cast<int32_t>(st));
        } else {
            st = cli_reply_parse(cli, pol, 3, tb);
        }
        if (st == CLI_OK && size) {
            const char *s = blobmsg_get_string(tb[2]);
            size_t n = strnlen(s, blobmsg_data_len(tb[2]));
            if (n >= size) n = size - 1;
            memcpy(out, s, n);
            out[n] = 0;
        }
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

} // namespace

int32_t yxd_cli_info(yxd_cli *cli, char *out, size_t size)
{
    return param_text(cli, YXD_REQ_INFO, "info", out, size);
}

int32_t yxd_cli_lsblk(yxd_cli *cli, char *out, size_t size)
{
    return param_text(cli, YXD_REQ_LSBLK, "lsblk", out, size);
}

const char *yxd_cli_log_path(yxd_cli *cli)
{
    if (!cli || !yxd_cli_ver_gate(cli, "1.8.2")) return nullptr;
    return cli->log_file;
}

// The client's information request: the server's facts as key=value lines.
#include <cstring>

#include "libpal/log/log2.h"
#include "libyxd/client/qd_client.h"

int32_t yxd_cli_info(yxd_cli *cli, char *out, size_t size)
{
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_string(b, "param", "") == 0) {
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"info", BLOBMSG_TYPE_STRING}};
        blob_attr *tb[3];
        st = cli_exchange(cli, YXD_REQ_INFO, pol, 3, tb);
        if (st == CLI_OK && size) {
            const char *s = blobmsg_get_string(tb[2]);
            size_t n = strnlen(s, blobmsg_data_len(tb[2]));
            if (n >= size) n = size - 1;
            memcpy(out, s, n);
            out[n] = 0;
        }
        if (st && st != CLI_SRV_ERROR)
            log_debug("client_recv_response ret=%d", static_cast<int32_t>(st));
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

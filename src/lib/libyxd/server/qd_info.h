// Requests about handles, volumes and the server: "finfo", "statfs",
// "info" and "lsblk".
#pragma once

#include <cstdint>

struct qd_ctx;

// "finfo" (YXD_REQ_FINFO): {"fd"} -> {"errno", "errno_str", "type", "len",
// "offset", "sector_bytes", "info"}.
int32_t srv_finfo(qd_ctx *ctx);
// "statfs" (YXD_REQ_STATFS): {"path"} -> {"errno", "errno_str", "flags",
// "name_len", "avail_bytes", "free_bytes", "total_bytes", "fs_name",
// "vol_name"}.
int32_t srv_statfs(qd_ctx *ctx);
// "info" (YXD_REQ_INFO): no attributes -> {"errno" 0, "errno_str" "",
// "info"}: eleven "key=[value]" lines about the server and the session's
// rights.
int32_t srv_info(qd_ctx *ctx);
// The "info" text into a new text (os_free).
char *qd_info_text(qd_ctx *ctx);
// "lsblk" (YXD_REQ_LSBLK): no attributes -> {"errno", "errno_str", "lsblk"}.
int32_t srv_lsblk(qd_ctx *ctx);

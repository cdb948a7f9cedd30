// The ioctl2 request (code 8): sub-commands that answer with data.
#pragma once

#include <cstdint>

struct qd_ctx;

enum : int32_t {
    YXD_IOCTL2_CONF_GET = 10,
    YXD_IOCTL2_CONF_SET = 11,
    YXD_IOCTL2_VAR_GET = 12,
    YXD_IOCTL2_SET_FREE_ON_EXIT = 101,
    YXD_IOCTL2_GET_CTX_ID = 102,
    YXD_IOCTL2_GET_LAST_CMD_IDX = 103,
    YXD_IOCTL2_ATTACH_CTX = 104,
    YXD_IOCTL2_ATTACH_CTX_REPLY = 105,
    YXD_IOCTL2_CTX_RUN_STATUS = 106,
    YXD_IOCTL2_CTX_REQ_STOP = 107,
    YXD_IOCTL2_RSYNC_INIT = 10150,        // "strong_len\tbs"
    YXD_IOCTL2_RSYNC_EXIT = 10151,
    YXD_IOCTL2_RSYNC_SIG_OPEN = 10152,    // "path\tblock_len" (path C-escaped)
    YXD_IOCTL2_RSYNC_SIG_CLOSE = 10153,
    YXD_IOCTL2_RSYNC_SIG_READ = 10154,    // answer: signature bytes; empty at the end
    YXD_IOCTL2_RSYNC_DELTA_OPEN = 10155,  // "path"
    YXD_IOCTL2_RSYNC_DELTA_CLOSE = 10156,
    YXD_IOCTL2_RSYNC_DELTA_WRITE = 10157, // data: signature bytes; empty ends them
    YXD_IOCTL2_RSYNC_DELTA_READ = 10158,  // answer: delta bytes; empty at the end
    YXD_IOCTL2_RSYNC_PATCH_OPEN = 10159,  // "path"
    YXD_IOCTL2_RSYNC_PATCH_CLOSE = 10160, // "" or a stat text
    YXD_IOCTL2_RSYNC_PATCH_WRITE = 10161, // data: delta bytes; empty ends them
};

// Largest answer a client may ask for: the reply must fit a message.
constexpr int32_t QD_IOCTL2_OLEN_MAX = 0xFF0000;

int32_t srv_ioctl2(qd_ctx *ctx);
// CONF_GET into buf (size bytes); *len: the answer's length. 0 or -1.
int32_t srv_conf_get(qd_ctx *ctx, char *buf, uint32_t size, uint32_t *len);
// CONF_SET of the text with the session's rights, transport and login key.
// 0, or -1 with the cause in ctx->err.
int32_t srv_conf_set(qd_ctx *ctx, const char *text);

// The ioctl2 request (YXD_REQ_IOCTL2): sub-commands that answer with data
// (YXD_IOCTL2_*, libyxd/proto/yxd_proto.h).
#pragma once

#include <cstdint>

#include "libyxd/proto/yxd_proto.h"

struct qd_ctx;

// Largest answer a client may ask for: the reply must fit a message.
constexpr int32_t QD_IOCTL2_OLEN_MAX = 0xFF0000;

int32_t srv_ioctl2(qd_ctx *ctx);
// CONF_GET into buf (size bytes); *len: the answer's length. 0 or -1.
int32_t srv_conf_get(qd_ctx *ctx, char *buf, uint32_t size, uint32_t *len);
// CONF_SET of the text with the session's rights, transport and login key.
// 0, or -1 with the cause in ctx->err.
int32_t srv_conf_set(qd_ctx *ctx, const char *text);

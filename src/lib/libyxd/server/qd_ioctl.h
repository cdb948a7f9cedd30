// The ioctl request (code 20): small operations named by a sub-command.
#pragma once

#include <cstdint>

struct qd_ctx;

enum : int32_t {
    YXD_IOCTL_PACK = 10001, // the session's codec, by name
};

// {"fd" int64, "cmd" int32, "len" int32, "data" binary} -> {"errno",
// "errno_str"}.
int32_t srv_ioctl(qd_ctx *ctx);
// Selects the session's codec by name. 0 or -1.
int32_t srv_pack(qd_ctx *ctx, const char *name);

// The ioctl request (code 20): small operations named by a sub-command.
#pragma once

#include <cstdint>

struct qd_ctx;

enum : int32_t {
    YXD_IOCTL_PACK = 10001, // the session's codec, by name
    YXD_IOCTL_SHELL = 10201, // hands the connection to a remote shell
};

// {"fd" int64, "cmd" int32, "len" int32, "data" binary} -> {"errno",
// "errno_str"}.
int32_t srv_ioctl(qd_ctx *ctx);
// 10201: runs a remote shell on the session's connection until it ends
// ("user\tunused\tshell\twdir\tpty\tcommand", the command C-escaped);
// the session ends after it. 0, or -1 when the shell did not start.
int32_t srv_shell(qd_ctx *ctx, const char *text);
// Selects the session's codec by name. 0 or -1.
int32_t srv_pack(qd_ctx *ctx, const char *name);

// The ioctl request (code 20): small operations named by a sub-command.
#pragma once

#include <cstdint>

struct qd_ctx;

enum : int32_t {
    YXD_IOCTL_PACK = 10001, // the session's codec, by name
    YXD_IOCTL_SET_FILE_STAT = 10038,     // not offered
    YXD_IOCTL_SET_FILE_FSTAT = 10039,    // stat text onto the open file
    YXD_IOCTL_CREATE_FILE_STAT = 10040,  // an entry from a create text
    YXD_IOCTL_CREATE_FILE_STAT2 = 10041, // the same, the path a spec name
    YXD_IOCTL_SET_FILE_LSTAT = 10043,    // close, then stat text onto the path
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

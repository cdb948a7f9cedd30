// The ioctl request (YXD_REQ_IOCTL): small operations named by a
// sub-command (YXD_IOCTL_*, libyxd/proto/yxd_proto.h).
#pragma once

#include <cstdint>

#include "libyxd/proto/yxd_proto.h"

struct qd_ctx;

// {"fd" int64, "cmd" int32, "len" int32, "data" binary} -> {"errno",
// "errno_str"}.
int32_t srv_ioctl(qd_ctx *ctx);
// YXD_IOCTL_SHELL: runs a remote shell on the session's connection until it ends
// ("user\tunused\tshell\twdir\tpty\tcommand", the command C-escaped);
// the session ends after it. 0, or -1 when the shell did not start.
int32_t srv_shell(qd_ctx *ctx, const char *text);
// Selects the session's codec by name. 0 or -1.
int32_t srv_pack(qd_ctx *ctx, const char *name);
// "key=value" lines (values C-escaped): "read_timeout" and "write_timeout"
// in seconds set the timeouts of the handles the session opens later;
// other keys are skipped. 0, or -1 (-2 in the session's error record, the
// timeouts unchanged) for a value that is no whole number of seconds.
int32_t srv_gconf(qd_ctx *ctx, const char *text);
// Starts "yxd-update.sh -f" of the executable's directory on a thread of
// its own unless one runs (then nothing starts). 0, or -1 when the thread
// did not start.
int32_t yxd_srv_update(const char *data);

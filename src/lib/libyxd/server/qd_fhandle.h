// Requests on an open file handle: close, seek, truncate, sync, lock,
// times, pattern writes, and extended attributes of a path.
#pragma once

#include <cstdint>

struct qd_ctx;
struct errp;
struct vf_handle;

// "close" (YXD_REQ_CLOSE): {"fd"} -> {"errno", "errno_str"}.
// VERR_INVALID_HANDLE only for a value that is no handle of the session; a
// close that fails answers its own status and ends the handle all the same.
int32_t srv_close(qd_ctx *ctx);
// "seek" (YXD_REQ_SEEK): {"fd", "offset", "mode" (origin)} -> + {"offset"}.
int32_t srv_seek(qd_ctx *ctx);
// "ftruncate" (YXD_REQ_FTRUNCATE): {"fd", "len"}; write rights; a negative
// "len" is VERR_INVALID_PARAMETER.
int32_t srv_ftruncate(qd_ctx *ctx);
// "fsync" (YXD_REQ_FSYNC): {"fd"}; write rights.
int32_t srv_fsync(qd_ctx *ctx);
// "flock" (YXD_REQ_FLOCK): {"fd", "type", "offset", "len"}. A waiting type
// waits in short slices and ends on the session's stop request.
int32_t srv_flock(qd_ctx *ctx);
// "futime" (YXD_REQ_FUTIME) and "futime2" (YXD_REQ_FUTIME2, with
// nanoseconds); write rights.
int32_t srv_futime(qd_ctx *ctx);
int32_t srv_futime2(qd_ctx *ctx);
int32_t srv_futime3(qd_ctx *ctx, bool with_ns);
// "pwritx" (YXD_REQ_PWRITX): {"fd", "mode" (fill 0-255, 256 random), "len",
// "offset"} -> + {"len"}; write rights as "write".
int32_t srv_pwritex(qd_ctx *ctx);
// "lsetxattr" (YXD_REQ_LSETXATTR): {"path", "name", "flags", "len", "data"
// (packed)} -> + {"len"}: 0 set, -1 failed, the value length when refused.
int32_t srv_lsetxattr(qd_ctx *ctx);

// ---- shared by the handle requests ----
// The largest value "lsetxattr" takes: the kernel's own limit.
constexpr int32_t QD_XATTR_VALUE_MAX = 65536;
// Slice of a waiting lock (ms).
constexpr uint32_t QD_FLOCK_SLICE_MS = 50;
// The trace line "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n" under func.
void qd_fh_trace(qd_ctx *ctx, const char *func, vf_handle *h, int64_t fd, const errp *e);
// Sends {"errno", "errno_str"}: the failure's message, "" on success.
int32_t qd_fh_reply(qd_ctx *ctx, const errp *e);

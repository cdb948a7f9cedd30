// Directory requests: open, batches of entry lines, close.
#pragma once

#include <cstddef>
#include <cstdint>

struct qd_ctx;
struct os_dirent;

// "opendir" (YXD_REQ_OPENDIR): {"path", "pattern"} -> {"errno", "errno_str",
// "fd"}.
int32_t srv_opendir(qd_ctx *ctx);
// "opendir2" (YXD_REQ_OPENDIR2): as "opendir" plus {"flag" int32}, the
// directory reader's option bits.
int32_t srv_opendir2(qd_ctx *ctx);
// Both: flag is read from the request when with_flag is set.
int32_t srv_opendir_imp(qd_ctx *ctx, bool with_flag);

// "readdir" (YXD_REQ_READDIR) and "readdir2" (YXD_REQ_READDIR2): {"fd",
// "len"} -> {"errno", "errno_str", "len", "data"}: a batch of entry lines
// ("len" bytes at most, its NUL included) packed with the session's codec.
int32_t srv_readdir(qd_ctx *ctx);
int32_t srv_readdir2(qd_ctx *ctx);
int32_t srv_readdir3(qd_ctx *ctx, bool long_form);
// Writes one entry line (10 fields, or 19 in the long form; name and link
// target tab-escaped) at buf. Its length, or 0 when it does not fit size
// bytes (nothing is then promised about buf).
size_t srv_readdir_line(const os_dirent *ent, bool long_form, char *buf, size_t size);

// "closedir" (YXD_REQ_CLOSEDIR): {"fd"} -> {"errno", "errno_str"}.
int32_t srv_closedir(qd_ctx *ctx);

// Setting stat fields and recreating entries from them: the ioctl
// sub-commands YXD_IOCTL_SET_FILE_STAT to YXD_IOCTL_SET_FILE_LSTAT of
// clients that restore a tree.
#pragma once

#include <cstdint>

#include "libyxd/proto/yxd_proto.h"

struct qd_ctx;

// Each returns 0, or -1 with the session's error record filled.

// YXD_IOCTL_SET_FILE_STAT: not offered; fails with VERR_NOT_SUPPORTED.
int32_t srv_set_file_stat(qd_ctx *ctx);
// YXD_IOCTL_SET_FILE_FSTAT (by_path 0): applies the stat text (times,
// owner, mode) to the open file fd. YXD_IOCTL_SET_FILE_LSTAT (by_path 1):
// closes fd, then applies the text to its path without following a final
// link. Write rights; set-id modes only for accounts with the shell right.
int32_t srv_set_file_stat_fd(qd_ctx *ctx, int64_t fd, int32_t by_path, char *text);
// YXD_IOCTL_CREATE_FILE_STAT / _STAT2: creates the entry that the create
// text describes: the path (escaped), the link target (escaped), then the
// eight values of the stat text. With spec 1 the path is a NAME_ZZ_END name: "path\0X\0name"
// creates the attribute name, empty. The path and a link's target must
// pass the write check.
int32_t srv_create_file_stat_imp(qd_ctx *ctx, char *text, int32_t spec);
int32_t srv_create_file_stat(qd_ctx *ctx, char *text);
int32_t srv_create_file_stat2(qd_ctx *ctx, char *text);

// ---- recursive listings, one entry and batch file commands ----
bool qd_ioctl2_is_rdir(int32_t cmd);
// Batch file commands: MFILE_OPEN "int|int|int|x32|x32|x32|x32" (message
// size up to the largest answer, reply timeout ms, remove flag, uid, gid,
// file mode, directory mode; at least the first two), a new open closing
// the earlier object; each list command "directory\tlist" (C-escaped; an
// empty directory keeps the earlier command's), the directory judged for
// reading (command 1) or writing, each name by the worker;
// MFILE_GET_LIST_RET the next replies.
// Runs one of them: text the argument text, buf/olen the zeroed work
// buffer. 0 with *alen the answer length, or negative with the session's
// error record filled. A new open closes the session's earlier listing
// first; the root, each directory asked for and every entry listed pass
// the user's read rules.
int32_t qd_ioctl2_rdir(qd_ctx *ctx, int32_t cmd, const char *text, char *buf, int32_t olen,
                       int32_t *alen);
// YXD_IOCTL2_FILE_LDIRENT: "estr|x32" (path, reader flags): the path's own entry line in the
// long readdir layout (19 fields), with its NUL. The path passes the read
// check; a final link is described, not followed.
int32_t srv_file_ldirent(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen);
// Closes the session's listing (at the session's end).
void qd_rdir_free(qd_ctx *ctx);
// Ends the work of the session's listing when its connection ends and the
// session stays for a later one: what was queued stays to be read.
void qd_rdir_cancel(qd_ctx *ctx);
// Closes the session's batch object (at the session's end): commands
// already posted still run.
void qd_mfile_free(qd_ctx *ctx);

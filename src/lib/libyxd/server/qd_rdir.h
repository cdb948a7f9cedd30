// Setting stat fields and recreating entries from them: the ioctl
// sub-commands 10038-10043 of clients that restore a tree.
#pragma once

#include <cstdint>

struct qd_ctx;

// Each returns 0, or -1 with the session's error record filled.

// 10038: not offered; fails with -37.
int32_t srv_set_file_stat(qd_ctx *ctx);
// 10039 (by_path 0): applies the stat text (times, owner, mode) to the open
// file fd. 10043 (by_path 1): closes fd, then applies the text to its path
// without following a final link. Write rights; set-id modes only for
// accounts with the shell right.
int32_t srv_set_file_stat_fd(qd_ctx *ctx, int64_t fd, int32_t by_path, char *text);
// 10040 / 10041: creates the entry that the create text describes: the
// path (escaped), the link target (escaped), then the eight values of the
// stat text. With spec 1 the path is a NAME_ZZ_END name: "path\0X\0name"
// creates the attribute name, empty. The path and a link's target must
// pass the write check.
int32_t srv_create_file_stat_imp(qd_ctx *ctx, char *text, int32_t spec);
int32_t srv_create_file_stat(qd_ctx *ctx, char *text);
int32_t srv_create_file_stat2(qd_ctx *ctx, char *text);

// ---- recursive listings (ioctl2 10120-10123) and one entry (10006) ----
enum : int32_t {
    YXD_IOCTL2_FILE_LDIRENT = 10006,
    YXD_IOCTL2_RDIR_OPEN = 10120,
    YXD_IOCTL2_RDIR_CLOSE = 10121,
    YXD_IOCTL2_RDIR_ENUM_DIR = 10122,
    YXD_IOCTL2_RDIR_READ_DLIST = 10123,
    // Batch file commands.
    YXD_IOCTL2_MFILE_OPEN = 10130,
    YXD_IOCTL2_MFILE_CLOSE = 10131,
    YXD_IOCTL2_MFILE_GET_LIST_RET = 10132,
    YXD_IOCTL2_MFILE_READ_LIST = 10133,
    YXD_IOCTL2_MFILE_MKDIR_LIST = 10134,
    YXD_IOCTL2_MFILE_WRITE_LIST = 10135,
    YXD_IOCTL2_MFILE_DEL_LIST = 10136,
    YXD_IOCTL2_MFILE_DEL_DIR_FILES = 10138,
    YXD_IOCTL2_MFILE_INIT_SYNC = 10140,
    YXD_IOCTL2_MFILE_HARDLINK_LIST = 10141,
};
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
// 10006: "estr|x32" (path, reader flags): the path's own entry line in the
// long readdir layout (19 fields), with its NUL. The path passes the read
// check; a final link is described, not followed.
int32_t srv_file_ldirent(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen);
// Closes the session's listing (at the session's end).
void qd_rdir_free(qd_ctx *ctx);
// Closes the session's batch object (at the session's end): commands
// already posted still run.
void qd_mfile_free(qd_ctx *ctx);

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

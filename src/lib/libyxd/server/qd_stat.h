// Stat requests of paths and handles, the stat reply they share, and the
// tab-separated stat text that restores read.
#pragma once

#include <cstdint>

struct qd_ctx;
struct os_file_stat;
struct os_file_setstat;

// "stat" (YXD_REQ_STAT: links followed, short reply), "stat2" (YXD_REQ_STAT2:
// followed, long) and "lstat2" (YXD_REQ_LSTAT2: the entry itself, long):
// {"path"} -> the stat reply.
int32_t srv_stat(qd_ctx *ctx);
int32_t srv_stat2(qd_ctx *ctx);
int32_t srv_lstat2(qd_ctx *ctx);
int32_t srv_stat3(qd_ctx *ctx, bool no_follow, bool long_form);
// "fstat" (YXD_REQ_FSTAT, short) and "fstat2" (YXD_REQ_FSTAT2, long): {"fd"}
// -> the stat reply.
int32_t srv_fstat_cmd(qd_ctx *ctx);
int32_t srv_fstat2(qd_ctx *ctx);
int32_t srv_fstat(qd_ctx *ctx, bool long_form);

// Resets the reply to the stat reply of a record and sends it: "errno",
// "errno_str" (the table text of code, "Success." for 0), "type",
// "attrib_mode", "uid", "gid", "len", the three times, and in the long form
// their nanoseconds, link count, devices, inode and block figures. Every
// field is 0 when code is not 0.
int32_t srv_put_file_stat(qd_ctx *ctx, int32_t code, const os_file_stat *st, bool long_form);

// Reads the stat text "type\tmode\tmode2\tchange\tmodify\taccess\tuid\tgid"
// (decimal type, hexadecimal mode words and second counts, decimal owner)
// into the cleared record, cutting the text at its tabs. 8, or -1 with -2
// "Invalid parameter." in the session's error record unless there are
// exactly eight values.
int32_t qd_scanf_file_set_stat(qd_ctx *ctx, os_file_setstat *rec, char *text);

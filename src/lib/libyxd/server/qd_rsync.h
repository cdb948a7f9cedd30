// The rsync-style jobs of a session, behind the ioctl2 sub-commands
// YXD_IOCTL2_RSYNC_INIT to YXD_IOCTL2_RSYNC_PATCH_WRITE.
//
// Each handler takes the request's data (a NUL-terminated text, or raw
// bytes for the writes), the work buffer of olen bytes and the answer
// length, which it sets to the bytes produced. 0 on success, else the
// status with the session's error record filled; VERR_TRY_AGAIN tells the
// client that a job has no data ready yet.
#pragma once

#include <cstddef>
#include <cstdint>

struct qd_ctx;
struct rsync2_ctx;

int32_t srv_rsync_init(qd_ctx *ctx, const char *text);
int32_t srv_rsync_exit(qd_ctx *ctx);
int32_t srv_rsync_sig_open(qd_ctx *ctx, const char *text);
int32_t srv_rsync_sig_read(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen);
int32_t srv_rsync_sig_close(qd_ctx *ctx);
int32_t srv_rsync_delta_open(qd_ctx *ctx, const char *text);
int32_t srv_rsync_delta_write(qd_ctx *ctx, const void *data, size_t len);
int32_t srv_rsync_delta_read(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen);
int32_t srv_rsync_delta_close(qd_ctx *ctx);
int32_t srv_rsync_patch_open(qd_ctx *ctx, const char *text);
int32_t srv_rsync_patch_write(qd_ctx *ctx, const void *data, size_t len);
int32_t srv_rsync_patch_close(qd_ctx *ctx, const char *text);

// The session's context (NULL before RSYNC_INIT), and its release at the
// session's end.
rsync2_ctx *qd_rsync_ctx(qd_ctx *ctx);
void qd_rsync_free(qd_ctx *ctx);
// Borrows the jobs of another session of the same user, by its id: the
// context is shared (each session holds a reference, the last one frees
// it) and replaces whatever context the session had. 0, or
// VERR_INVALID_PARAMETER when the id names no such session or that session
// has no jobs.
int32_t qd_rsync_borrow(qd_ctx *ctx, uint64_t id);

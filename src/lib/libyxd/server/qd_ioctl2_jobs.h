// The data-engine sub-commands of ioctl2: resumable multi-digest hashing,
// byte counting, pattern writes and chained reads and writes on a handle
// of the session.
//
// Every job names its handle by the "fd" number the open requests answered;
// the number is looked up in the session's own list when the job starts and
// again before every range, so a job never reaches a handle that another
// session owns or that was closed since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libyxd/proto/yxd_proto.h"

struct qd_ctx;

// Largest hash block, read size and pattern chunk a client may choose:
// each sizes a buffer (a few of them for the hash's read window).
constexpr uint32_t QD_JOB_BUF_MAX = 16u << 20;

// Whether cmd is one of these sub-commands: YXD_IOCTL2_QHASH_INIT to
// YXD_IOCTL2_GET_CAPS and YXD_IOCTL2_QHASH_GET2 to YXD_IOCTL2_CHAIN_WRITE.
bool qd_ioctl2_is_job(int32_t cmd);
// Runs one of them: fd is the request's "fd", text its argument text (NUL
// ended), data/dlen the raw argument bytes (chained I/O), buf/olen the
// zeroed work buffer. 0 with *alen the answer length, or negative with the
// session's error record filled.
int32_t qd_ioctl2_job(qd_ctx *ctx, int32_t cmd, int64_t fd, const char *text, const void *data,
                      size_t dlen, char *buf, int32_t olen, int32_t *alen);
// Hash and byte-count jobs an account may hold open at once, over all its
// sessions; one more start is refused with VERR_RESOURCE_BUSY ("Device or
// resource is busy."). Parallel hash jobs of every session share one pool
// of a worker per processor, and a range in progress ends (VERR_CANCELLED)
// when its session's connection goes.
constexpr int32_t QD_ENGINE_JOBS_PER_ACCOUNT = 4;

// Frees the session's jobs (at the session's end).
void qd_ioctl2_jobs_free(qd_ctx *ctx);
// Stops the shared hash pool, once no session is left (the server's stop).
void qd_ioctl2_jobs_exit();

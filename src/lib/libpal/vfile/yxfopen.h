// Opening, closing and locking of buffered streams.
#pragma once

#include <cstdint>

#include "libpal/vfile/yxfile_comm.h"

// Share codes of the opens.
enum : int32_t {
    YXF_SHARE_DEFAULT = 0,
    YXF_SHARE_DENY_RW = 16,
    YXF_SHARE_DENY_WRITE = 32,
    YXF_SHARE_DENY_READ = 48,
    YXF_SHARE_DENY_NONE = 64,
    YXF_SHARE_SECURE = 128,
};

// Mode text and share code to open flags and stream flags; 0, or -1 for a
// bad first letter or share code (VERR_INVALID_PARAMETER for the latter).
int32_t yxfile_parse_mode(const char *mode, int32_t share, uint32_t *open_flags,
                          uint32_t *stream_flags);

// A zero-filled stream with an inline buffer of buf_size bytes, listed for
// yxfflush(NULL) unless YXF_NOWR; NULL without memory.
yxfile *yxfile_new(uint32_t stream_flags, uint32_t buf_size, int32_t lbf);
void yxfile_free(yxfile *f);

// Every open returns NULL on failure.
yxfile *yxfopen(const char *path, const char *mode);
// Explicit driver (NULL: the default route): the query key "type" is handed
// on with the ARGS flag and "cp" gives the code page.
yxfile *yxfopen_drv(const char *path, const char *mode, const yxfile_drv *drv);
yxfile *yxfopen_share(const char *path, const char *mode, int32_t share);
yxfile *yxfopen_imp(const char *path, const char *mode, int32_t share, const yxfile_drv *drv);
yxfile *yxfopen_idx(int32_t drv_id, const char *text, const char *mode);
// A read-only text stream over the caller's string, which must outlive it.
yxfile *yxfopen_str(const char *text);
yxfile *yxtmpfile();
// A growable memory buffer (write-only: its driver has no read).
yxfile *yxfopen_membuf();
// The whole standard output of a shell command, read at open.
yxfile *yxpopen(const char *command, const char *mode);
// Wraps an existing driver handle.
yxfile *yxfopen_handle(void *handle, int32_t drv_id, int32_t owns, const char *mode);
// A raw POSIX descriptor, closed with the stream.
yxfile *yxdopen(int32_t fd, const char *mode);
// The file behind a platform descriptor; closing leaves it open.
yxfile *yxfopen_pl_fd(int32_t pl_fd, const char *mode);

// Flushes every stream that has a handle, closes the handle when the stream
// owns it and frees the stream in every case. 0, or -1 when the flush or
// the close failed.
int32_t yxfclose(yxfile *f);
int32_t yxpclose(yxfile *f);
// freopen: the same stream object on the new file, or NULL after closing it.
yxfile *yxreopen(const char *path, const char *mode, yxfile *f);

// Lock and unlock the stream's mutex; a NULL or dead stream stops the
// process.
void YXFLOCK(yxfile *f);
void YXUNLOCK(yxfile *f);

// Skips a UTF-8 byte-order mark at the start of a just opened stream.
void yxfile_skip_bom(yxfile *f);

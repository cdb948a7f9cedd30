// The crypt hook of the buffered file layer: three process-wide callbacks
// that, once installed, transform every byte a stream writes or reads,
// keyed by its absolute file offset.
#pragma once

#include <cstdint>

struct yxfile;

// Creates a transform context for an algorithm name and key; NULL refuses.
using yxfcrypt_open_fn = void *(*)(const char *alg, const char *key);
using yxfcrypt_close_fn = void (*)(void *ctx);
// Transforms len bytes in place: dir 1 for bytes about to be written, 0 for
// bytes just read; pos is the file offset of the first byte.
using yxfcrypt_proc_fn = void (*)(void *ctx, int32_t dir, uint8_t *bytes, uint32_t len,
                                  int64_t pos);

enum : int32_t {
    YXFCRYPT_READ = 0,
    YXFCRYPT_WRITE = 1,
};

// Installs the hook for streams opened afterwards; each callback must be
// given (fatal assertion). 0.
int32_t yxfile_set_crypt_func(yxfcrypt_open_fn _o, yxfcrypt_close_fn _c, yxfcrypt_proc_fn _d);
// Uninstalls the hook (shutdown); streams that hold a context must be closed
// first.
void yxfile_reset_crypt_func();
// -1 without a hook or when open refuses; else the context is kept in the
// stream and 0 returned.
int32_t yxfcrypt_open(yxfile *f, const char *alg, const char *key);
// The query keys "alg" and "key" of a path: 0 (plain) without a hook or with
// an empty key, else yxfcrypt_open.
int32_t yxfcrypt_open_url(yxfile *f, const char *path);
// Releases the stream's context: 0, or -1 without a hook or a context.
int32_t yxfcrypt_close(yxfile *f);
// -1 without a context; else the transform (nothing for len 0); 0.
int32_t yxfcrypt_proc(yxfile *f, int32_t dir, uint8_t *bytes, uint32_t len, int64_t pos);

// One driver write or read with the transform applied at the stream's file
// position. The caller's bytes are never changed: writes transform a copy.
// The driver's result; -1 when the position cannot be had; a driver without
// the operation fails a write (-1) and ends a read (0).
int32_t yxfile_drv_write(yxfile *f, const void *bytes, uint32_t len);
int32_t yxfile_drv_read(yxfile *f, void *bytes, uint32_t len);

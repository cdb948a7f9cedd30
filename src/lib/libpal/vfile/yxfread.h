// Reading, writing, flushing and positioning of buffered streams.
//
// One buffer per stream serves either as a read window (rpos..rend: bytes
// taken from the driver, not yet by the caller) or as a write window
// (wbase..wpos: pending output). Every call below takes the stream's lock
// once, except the _unlocked forms and yxfile_size.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/vfile/yxfile_comm.h"

// ---- reading ----

// Next byte (0-255) or -1. A text stream skips every CR byte.
int32_t yxgetc_unlocked(yxfile *f);
int32_t yxfgetc(yxfile *f);
int32_t yxgetchar();
// size x count bytes; text streams drop CR bytes. The whole items read.
size_t yxfread(void *dst, size_t size, size_t count, yxfile *f);
// fgets: at most size - 1 bytes up to and including LF; a trailing CR LF
// becomes LF and a trailing lone CR is dropped. size 1 gives "", size 0
// NULL; NULL when nothing was read before the end or on an error.
char *yxfgets(char *buf, int32_t size, yxfile *f);
char *yxgets(char *buf, int32_t size);
// yxfgets with the stream's code page converted to UTF-8. A line whose
// UTF-8 form does not fit is cut at a character boundary and goes on in the
// next call; NULL with ERANGE when not even one character fits, NULL after
// a logged error when the bytes do not convert.
char *yxfgets_to_utf8(char *buf, int32_t size, yxfile *f);
// Pushes a byte back (at least 8 fit in front of a fresh window); the byte,
// or -1.
int32_t yxungetc(int32_t c, yxfile *f);
// getline: a heap line (os_realloc) up to and including LF; the number of
// bytes, -1 when none was read or the buffer cannot grow.
int64_t yxgetline(char **line, size_t *cap, yxfile *f);

// ---- writing ----

size_t yxfwrite_unlocked(const void *bytes, size_t len, yxfile *f);
// count when everything was accepted (0 for size 0), else accepted / size.
size_t yxwrite(const void *bytes, size_t size, size_t count, yxfile *f);
int32_t yxputc_unlocked(int32_t c, yxfile *f);
int32_t yxfputc(int32_t c, yxfile *f);
int32_t yxputchar(int32_t c);
// 0 when every byte was accepted, else -1.
int32_t yxfputs(const char *text, yxfile *f);
// The text and LF on yxf_stdout as one locked write; 0 or -1.
int32_t yxputs(const char *text);
// The formatted length; -1 when the stream accepted fewer bytes (YXF_ERR
// is set then), or the negative result of the formatting.
int32_t yxfprintf(yxfile *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t yxvfprintf(yxfile *f, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int32_t yxprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- flushing, positioning and state ----

// Writes pending output; with seek_back a read window is given back to the
// driver (seek by minus the unread bytes) and dropped when that works. 0, or
// -1 when the write failed.
int32_t yxfflush_imp(yxfile *f, int32_t seek_back);
int32_t yxfflush_unlock(yxfile *f);
// NULL flushes every writable stream; 0.
int32_t yxfflush(yxfile *f);
// Flushes yxf_stdout, yxf_stderr and the C library's stdout.
void pl_flush_std();
// whence 0 start, 1 current, 2 end; 0, or -1 (the read window is kept when
// the driver cannot seek).
int32_t yxseek_unlocked(yxfile *f, int64_t off, int32_t whence);
int32_t yxseek(yxfile *f, int64_t off, int32_t whence);
int32_t yxseeko(yxfile *f, int64_t off, int32_t whence);
int32_t yxseek_set(yxfile *f, int64_t off);
void yxrewind(yxfile *f);
int64_t yxtell_unlocked(yxfile *f);
int64_t yxtell(yxfile *f);
int64_t yxtello(yxfile *f);
int32_t yxgetpos(yxfile *f, int64_t *pos);
int32_t yxeof(yxfile *f);
int32_t yxerror(yxfile *f);
void yxclearerr(yxfile *f);
// The OS descriptor behind a local-file or raw-descriptor stream, 0 without
// a handle, -1 for other drivers.
int32_t yxfileno(yxfile *f);
// The platform descriptor number of a local-file stream's file, or -1.
int32_t yxfile_pl_fd(yxfile *f);
// The driver's size of the handle; -1 without a handle or size operation.
int64_t yxfile_size(yxfile *f);

// ---- buffering (before the first read or write) ----

// type 0 full, 1 line, 2 none. A given buffer of at least 8 bytes is used
// with its first 8 bytes as the unget area. 0, or -1 for another type.
int32_t yxsetvbuf(yxfile *f, void *buffer, int32_t type, size_t size);
int32_t yxsetlinebuf(yxfile *f);
int32_t yxsetbuffer(yxfile *f, void *buffer, size_t size);
int32_t yxsetbuf(yxfile *f, void *buffer);

// ---- buffer mechanics shared with the open and close code ----

// Ends a write window and sets up an empty read window; -1 for a stream
// that may not be read (YXF_ERR set) or at the end of file.
int32_t yxfile_toread(yxfile *f);
// Refills the window; the next byte or -1.
int32_t yxfile_uflow(yxfile *f);
// Fill: len - 1 bytes into dst and the rest of the driver's bytes into the
// buffer; the bytes delivered to dst.
uint32_t __yxfile_read(yxfile *f, uint8_t *dst, uint32_t len);
// Gathered write of the pending bytes and len caller bytes; the caller's
// bytes accepted.
size_t __yxfile_writv(yxfile *f, const void *bytes, size_t len);

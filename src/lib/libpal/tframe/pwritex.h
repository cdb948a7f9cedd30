// Pattern writer: fills a range of a file or device with one byte value or
// with random data, chunk by chunk, so that a client can wipe or zero part
// of a disk by sending only the range and the fill.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

constexpr int32_t PWRITEX_FILL_RANDOM = 256;
// Largest chunk a caller may ask for, and the buffer of a one-shot write.
constexpr uint32_t PWRITEX_MAX_CHUNK = 64u << 20;
constexpr uint32_t PWRITEX_ONCE_CHUNK = 1u << 20;

// Positioned write: bytes written, or negative on error.
using pwritex_write_proc = int32_t (*)(void *handle, const void *buf, uint32_t len, int64_t off);
// Copies the handle's error into the record after a failed write.
using pwritex_error_proc = void (*)(void *handle, errp *e);

// The caller's record, zero-initialised; pwrite, vperror and err are set
// before pwritex_init.
struct pwritex {
    int32_t fill;               // 0-255, or 256 for random data
    void *handle;               // handed to pwrite (an os_file without it)
    uint8_t *buffer;            // chunk buffer, owned by the record
    uint32_t chunk;             // bytes per write and size of the buffer
    pwritex_write_proc pwrite;  // NULL: os_file_pwrit on the handle
    pwritex_error_proc vperror; // required with pwrite
    errp *err;                  // where failures are reported (may be NULL)
};

// Sets the handle, fill and chunk; a fixed fill is written into the buffer
// once. 0, or -1 with -2 (fill outside 0-256, chunk 0 or above
// PWRITEX_MAX_CHUNK, pwrite without vperror) or -8; the record is then
// unchanged.
int32_t pwritex_init(pwritex *p, void *handle, int32_t fill, uint32_t chunk);
// Writes [offset, offset + length) chunk by chunk: the bytes written (fewer
// after a short or empty write), or -1 (-2 without a successful init).
int64_t pwritex_exec(pwritex *p, uint32_t length, int64_t offset);
// One-shot write of length bytes of the fill at offset through a buffer of
// at most PWRITEX_ONCE_CHUNK bytes: the bytes written, or -1.
int64_t pwritex_once(pwritex *p, void *handle, int32_t fill, uint32_t length, int64_t offset);
// Releases the buffer; 0.
int32_t pwritex_free(pwritex *p);

// Writing stream-optimised VMDK images front to back: each 64 KiB grain is
// deflated into a marker record appended to the file; the grain directory
// and tables live in memory and go to space reserved behind the descriptor
// when the image is closed, the descriptor and the header last. The disk
// size comes from the URL key "fsize". An image closed before its end
// carries the magic "kdmv" and the point to continue from; opening it
// again with the same fsize resumes it. A finished image ("KDMV") is never
// written again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct vmdk_writer;

constexpr uint32_t VMDK_SECTOR = 512;
constexpr uint32_t VMDK_GRAIN_SECTORS = 128;
constexpr uint32_t VMDK_GRAIN_BYTES = VMDK_GRAIN_SECTORS * VMDK_SECTOR;
constexpr uint32_t VMDK_GT_ENTRIES = 512;
constexpr uint32_t VMDK_DESC_OFFSET = 1;
constexpr uint32_t VMDK_DESC_SECTORS = 20;
constexpr uint32_t VMDK_GD_OFFSET = VMDK_DESC_OFFSET + VMDK_DESC_SECTORS;

// url: a local path with the query keys "fsize" (size text, required),
// "sector_size" (only 512) and "pack_level" (deflate level 0-9, default
// 0). An empty file becomes a new image; a "kdmv" image of the same size
// is resumed; a finished one fails with VERR_WRITE_PROTECT and anything
// else with VERR_INVALID_FILE_HEAD, the file untouched. e must outlive the
// writer.
vmdk_writer *vmdk_open(const char *url, uint32_t flags, errp *e);
// len bytes at pos, which may not lie below the end of an earlier write:
// the bytes taken (cut at fsize; 0 at or past it), or -1.
int64_t vmdk_pwrite(vmdk_writer *w, const void *buf, size_t len, uint64_t pos);
// Flushes what may be flushed and writes the tables, the descriptor (for an
// image this open created) and the header: 0 or -1.
int32_t vmdk_write_footer(vmdk_writer *w);
void vmdk_free(vmdk_writer *w);

uint64_t vmdk_fsize(const vmdk_writer *w);
// The end of the highest write so far.
uint64_t vmdk_written(const vmdk_writer *w);

// The vmdk2 driver's operations.
vmdk_writer *vmdk2_open(const char *url, uint32_t flags, errp *e);
int32_t vmdk2_close(vmdk_writer *w);
uint32_t vmdk2_sector_size(vmdk_writer *w);
uint32_t vmdk2_size_type(vmdk_writer *w);
uint64_t vmdk2_size(vmdk_writer *w);
int64_t vmdk2_pread(vmdk_writer *w, void *buf, size_t len, uint64_t pos);
int32_t vmdk2_sync(vmdk_writer *w);

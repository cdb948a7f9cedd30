// Reading VDI disk images (dynamic or fixed): a 512-byte header, a map of
// u32 block numbers (0xFFFFFFFF and 0xFFFFFFFE: a block of zeros) and the
// blocks behind the data offset. The map is read a page of 1024 entries at
// a time, the first time one of its blocks is read. Nothing is ever
// written to the image.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct vdi_file;

constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;

// A header that is no VDI 1.1 image of ours to read fails with
// VERR_INVALID_FILE_HEAD; e must outlive the image.
vdi_file *vdi_open(const char *path, uint32_t flags, errp *e);
void vdi_close(vdi_file *f);
int64_t vdi_get_size(vdi_file *f);
// whence 0 start, 1 current, 2 end; the result must lie below the size.
int64_t vdi_seek(vdi_file *f, int64_t offset, int32_t whence);
// len bytes at the position (the caller keeps them below the size), or -1.
int64_t vdi_read(vdi_file *f, void *buf, uint32_t len);
// The file offset of the position; 0 past the end or in a block of zeros;
// -1 when its map page cannot be read.
int64_t vdi_block_offset(vdi_file *f);
// Map pages read since the open (each is read once).
uint64_t vdi_pages_read(vdi_file *f);

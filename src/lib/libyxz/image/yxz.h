// The compressed block image (".yxz"): a 64-byte header, then one record per
// block of block_len uncompressed bytes (zlen, the codec's output, zero
// padding to 4, zlen again), appended front to back. An index of file
// offsets, one entry per step of uncompressed bytes, lives in the side file
// "<image>_off" while the image is written and in a tail record behind the
// last block once it is finished. "YXZ0" images are little-endian, "YXZ1"
// big-endian; new images are always "YXZ0".
//
// Calls return 0 or a byte count, or -1 with the cause in the caller's
// error record. An offset of all ones (YXZ_CUR) means the current position.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct yxz_file;

constexpr uint64_t YXZ_CUR = UINT64_MAX;
constexpr uint32_t YXZ_HDR_SIZE = 64;
constexpr uint32_t YXZ_MAX_BLOCK_LEN = 0x8000000;
constexpr uint32_t YXZ_DEF_BLOCK_LEN = 0x10000;
constexpr uint32_t YXZ_DEF_OFF_BLKSIZE = 0x8000000;
constexpr uint32_t YXZ_TAIL_BIT = 0x80000000;

// Size types yxz_size_type answers.
enum : uint32_t {
    YXZ_SIZE_GROWING = 2,
    YXZ_SIZE_COMPLETE = 5,
};

// flags: PL_OF_*; any write access becomes read-write. An empty file is a
// new image, written from its first block on. e must outlive the image.
yxz_file *yxz_open(const char *path, uint32_t flags, errp *e);
// Brings the stored length up to date and releases everything; -1 when a
// last write failed (the image is released all the same).
int32_t yxz_close(yxz_file *f);

int64_t yxz_size(yxz_file *f);
uint32_t yxz_get_sector_size(yxz_file *f);
void yxz_set_sector_size(yxz_file *f, uint32_t n);
uint32_t yxz_get_pack_type(yxz_file *f);
void yxz_set_pack_type(yxz_file *f, uint32_t id);
uint32_t yxz_get_block_len(yxz_file *f);
// Only for a new image before its first block, 1..YXZ_MAX_BLOCK_LEN.
int32_t yxz_set_block_len(yxz_file *f, uint32_t len);
bool yxz_is_new(yxz_file *f);
// The index step of a new image before its first block (0: 0x8000000).
int32_t yxz_set_off_blksize(yxz_file *f, uint32_t n);
int32_t yxz_set_offset(yxz_file *f, uint64_t offset);
uint64_t yxz_get_offset(yxz_file *f);
uint32_t yxz_size_type(yxz_file *f);

// Uncompressed bytes read (cut at the end); moves the current position.
int64_t yxz_pread(yxz_file *f, uint64_t offset, void *buf, uint32_t len);
// The stored block at a block-aligned offset: its uncompressed length, its
// bytes in buf and its zlen in *zlen; 0 at or past the end. A zlen that does
// not fit cap fails with -2 before anything is read. YXZ_CUR here means the
// block after the last one located.
int64_t yxz_preadz(yxz_file *f, uint64_t offset, void *buf, uint32_t cap, uint32_t *zlen);
// Compresses and appends one block of 1..block_len bytes at the end.
int64_t yxz_pwrite(yxz_file *f, uint64_t offset, const void *buf, uint32_t len);
// Appends one stored block of len uncompressed bytes; zlen 0: buf holds
// the uncompressed bytes. A stored block that does not unpack to exactly
// len bytes fails with VERR_INVALID_FILE_BODY and nothing is appended.
int64_t yxz_pwritez(yxz_file *f, uint64_t offset, const void *buf, uint32_t len, uint32_t zlen);
// Only length 0: the image becomes new again.
bool yxz_truncate(yxz_file *f, uint64_t len);
// Writes a changed length into the header and flushes image and side file.
bool yxz_sync(yxz_file *f);
// Finishes writing: the side file's index becomes the tail record and the
// side file goes. 0 or -1.
int32_t yxz_woff_cache_write_to_file(yxz_file *f);

// Diagnostics.
bool yxz_has_tail_index(yxz_file *f);
int32_t yxz_off_cache_fix_del(yxz_file *f);
// Records stepped over by block lookups since the open.
uint64_t yxz_walk_count(yxz_file *f);
// The largest lookup walk seen, in records.
uint64_t yxz_walk_max(yxz_file *f);

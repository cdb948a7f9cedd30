// Single-algorithm hashing for listings: one digest text per file or
// extended-attribute value, or an error text "E=%d" in its place.
#pragma once

#include <cstdint>

#include "libpal/memory/mem_buf.h"

enum : int32_t {
    MFILE_HASH_CRC32C = 0,   // "crc32c": CRC-32C, hardware instruction when present
    MFILE_HASH_CRC32C_S = 1, // "crc32c_s": CRC-32C in software, same results
    MFILE_HASH_MD5 = 2,      // "md5"
    MFILE_HASH_XXH3 = 3,     // "xxh3": XXH3-128
};

struct mfile_hash {
    mem_buf buf; // the bytes to hash
    int32_t algo;
    uint64_t limit; // files and values above it are not hashed
};

// algo "crc32c", "crc32c_s", "md5" or "xxh3"; limit in bytes (a negative
// one means no limit). NULL, with "invalid algo=[%s]" logged, for another
// name.
mfile_hash *mfile_hash_init(const char *algo, int32_t limit);
void mfile_hash_exit(mfile_hash *h);
// The digest of the bytes in the buffer into (out, size): CRC-32C as
// "%08x", MD5 and XXH3-128 as 32 lower-case hexadecimal digits. 0, or -1.
int32_t mfile_hash_buf(mfile_hash *h, char *out, uint32_t size);
// The digest of the first file_size bytes of a file (or of all of it when
// it is shorter now), read in 2 MiB pieces. Nothing is written for
// a file above the limit or an empty one; "E=%d" (the status code of errno)
// when it cannot be opened or read. 0, or -1 when an error text was written.
int32_t mfile_hash_file(mfile_hash *h, const char *path, uint64_t file_size, char *out,
                        uint32_t size);
// The same on an open descriptor, read from its current offset.
int32_t mfile_hash_fd(mfile_hash *h, int32_t fd, uint64_t file_size, char *out, uint32_t size);
// The digest of one extended-attribute value (the final link not
// followed); as mfile_hash_file.
int32_t mfile_hash_xattr(mfile_hash *h, const char *path, const char *name, uint64_t value_size,
                         char *out, uint32_t size);
// The digest of a whole file, read in 2 MiB blocks, with algorithm
// MFILE_HASH_CRC32C, MFILE_HASH_MD5 or MFILE_HASH_XXH3. 0, or -1.
int32_t mfile_hash_path(const char *path, int32_t algo, char *out, uint32_t size);
// -1 when either text is NULL, empty or an error text; 1 when equal, 0 when
// they differ.
int32_t mfile_hash_equal(const char *a, const char *b);

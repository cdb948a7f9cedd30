// Write caches: a base device that is never written, overlaid by a
// copy-on-write cache file (or a cache held in memory) that takes every
// write and, on request, what is read.
//
// Cache file: a 24-byte header ("YXI0" little-endian or "YXI1" big-endian,
// version u16 1.0, base sector size u32, block size u32, base size u64),
// then one u64 per base block (the file offset of the block's copy, 0 when
// not cached), then the copies, one block each, in the order first cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/comm/verr.h"
#include "libyxi/yxi_vol.h"

// The cache file's header and map, by byte offset; integers in the order the
// magic names.
enum : uint32_t {
    YXI_H_MAGIC = 0,       // "YXI0" or "YXI1"
    YXI_H_MAJOR = 4,       // u16 1
    YXI_H_MINOR = 6,       // u16 0
    YXI_H_SECTOR_SIZE = 8, // u32
    YXI_H_BLOCK_SIZE = 12, // u32
    YXI_H_BASE_SIZE = 16,  // u64 bytes
    YXI_HEAD_SIZE = 24,    // the map starts here
    YXI_MAP_ENTRY = 8,     // u64 per base block
};
constexpr uint32_t YXI_BLOCK_SIZE = 0x100000;

struct yxi_fcache;

struct yxi_fcache_open_args {
    const char *base;    // base text: the wcache name, or a project's raw_file value
    const char *name;    // the name as given to the block layer
    const char *cache;   // cache text: a path, "memory", or "" for the default name
    const char *project; // project path (NULL for a wcache name)
    const char *query;   // query of the project's name (NULL: none)
    uint32_t flags;      // open flags (PL_OF_*)
    uint64_t max_size;   // bytes reads may add to the cache (0: no limit)
    int32_t cache_read;  // copy what is read from the base into the cache
    void *mode;
    errp *e;
    // A remote user's path check (NULL for local callers): every path the
    // user names is judged, and a wcache value must be a plain file name.
    yxi_path_check_fn check;
    void *check_ctx;
    // With check: the remote user whose cache this is. A wcache name then
    // lives in the user's own folder of the write-cache directory
    // (yxi_account_folder), and an existing cache is taken only for the
    // base its project names.
    const char *account;
};

// The folder of an account in the write-cache directory: "user_" and the
// name, every byte but letters, digits, ".", "_" and "-" as %XX.
std::string yxi_account_folder(const char *account);

yxi_fcache *libfcache_open(const yxi_fcache_open_args *args);
void libfcache_close(yxi_fcache *c);
// Whole sectors only (-2 otherwise): the byte count, or -1 (cause in the
// caller's error record).
int64_t libfcache_pread(yxi_fcache *c, void *buf, size_t len, uint64_t off);
int64_t libfcache_pwrite(yxi_fcache *c, const void *buf, size_t len, uint64_t off);
// Flushes the cache file: 0 or -1 (0 without a file).
int32_t libfcache_sync(yxi_fcache *c);
uint64_t libfcache_size(yxi_fcache *c);
uint32_t libfcache_sector_size(yxi_fcache *c);

// Caps the bytes a memory cache may hold (the memory available at open
// by default); writes that need more fail with -152.
void libfcache_set_mem_cap(yxi_fcache *c, uint64_t bytes);

const yxi_vol_ops *yxi_fcache_ops();

// Writes a cache project: 0 or -1 (cause in e).
int32_t yxi_write_project(const char *project, const char *base, const char *cache, errp *e);

// The write-cache directory for relative cache names. The block layer
// installs the client configuration's; until then YX_CACHE serves.
using yxi_cache_dir_fn = int32_t (*)(char *out, size_t size);
void yxi_set_cache_dir_fn(yxi_cache_dir_fn fn);

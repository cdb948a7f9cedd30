// The virtual file object: one handle type for every file, device and
// pseudo-device opened by name, driven through its driver's operation table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "libpal/os/open_flags.h"

// A driver's operation table: 24 pointer-sized slots in this fixed order,
// shared by all files of the driver. A missing slot is NULL. Handles are
// the driver's own; descriptor-based drivers use the descriptor plus one.
struct os_file_ops {
    const char *name;
    void *(*init)(const char *name, uint32_t flags);
    void *(*wopen)(const char *name, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t attributes);
    void *(*oopen)(const char *name, int32_t os_flags, uint32_t mode);
    void *(*zopen)(const char *path, const char *type, const char *arg, uint32_t flags);
    bool (*exit)(void *h);
    int32_t (*read)(void *h, void *buf, uint32_t len);
    int32_t (*writ)(void *h, const void *buf, uint32_t len);
    int32_t (*pread)(void *h, void *buf, uint32_t len, int64_t off);
    int32_t (*pwrit)(void *h, const void *buf, uint32_t len, int64_t off);
    int32_t (*readv)(void *h, const struct iovec *list, int32_t count);
    int32_t (*writv)(void *h, const struct iovec *list, int32_t count);
    int32_t (*preadv)(void *h, const struct iovec *list, int32_t count, int64_t off);
    int32_t (*pwritv)(void *h, const struct iovec *list, int32_t count, int64_t off);
    bool (*sync)(void *h);
    bool (*truncate)(void *h, int64_t len);
    int64_t (*seek)(void *h, int64_t off, int32_t whence);
    int64_t (*offset)(void *h);
    int64_t (*size)(void *h);
    bool (*ioctl)(void *h, int32_t cmd, void *arg, uint32_t arg_len);
    void *reserved[4];
};

struct os_file {
    void *handle;
    const os_file_ops *ops;
    char *name;             // the prepared name the file was opened under
    uint64_t logical_size;  // sparse mode: the largest end offset written
    uint8_t delete_on_close;
    uint8_t sparse;
};

// A resolver claims names for a driver of its own: resolve returns the
// table that serves the prepared name, or NULL when the name is not its own.
struct os_file_resolver {
    const char *name;
    const os_file_ops *(*resolve)(const char *name);
};

// New file, or NULL with errno set.
os_file *os_file_open(const char *name, uint32_t flags);
// Closes and releases the file; true when the driver closed it cleanly.
bool os_file_close(os_file *ctx);
// Bytes read, 0 at the end, -1 on failure.
int32_t os_file_read(os_file *ctx, void *buf, uint32_t len);
int32_t os_file_pread(os_file *ctx, void *buf, uint32_t len, int64_t off);

// Registers a resolver in the first of 4 free entries; 0, or -1 when full.
int32_t os_file_add_resolver(const os_file_resolver *resolver);

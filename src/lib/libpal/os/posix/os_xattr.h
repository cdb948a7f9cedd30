// Extended attributes: path wrappers that never follow a final link, and the
// "xattr" driver that opens one attribute as a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

// Set flags (the values equal Linux's).
enum : int32_t {
    PL_XATTR_SET_ANY = 0,
    PL_XATTR_CREATE = 1,
    PL_XATTR_REPLACE = 2,
};

// The value length (with a NULL buffer and size 0: the length needed), or -1.
int64_t os_lgetxattr(const char *path, const char *name, void *value, size_t size);
int32_t os_lsetxattr(const char *path, const char *name, const void *value, size_t size,
                     int32_t flag);
int32_t os_lrmxattr(const char *path, const char *name);
// The length of the NUL-separated name list, or -1.
int64_t os_llsxattr(const char *path, char *list, size_t size);
int32_t pl_setxattr_flag_2_os(int32_t flag);
int32_t os_setxattr_flag_2_pl(int32_t flag);

extern const os_file_ops os_xattr_file_ops;

// The driver's open: a read-only open takes a snapshot of the value; any
// other open makes sure the file exists and replaces the whole value with
// each write.
void *os_xattr_file_zopen(const char *path, const char *type, const char *name, uint32_t flags);
// The same for the entry path of the directory dir: the handle keeps its own
// duplicate of dir and reaches the entry through it, never through a link
// on the way (the l* calls do not follow the entry itself either).
void *os_xattr_file_zopen_at(int dir, const char *path, const char *type, const char *name,
                             uint32_t flags);
bool os_xattr_file_exit(void *h);
int32_t os_xattr_file_read(void *h, void *buf, uint32_t len);
int32_t os_xattr_file_writ(void *h, const void *buf, uint32_t len);
int32_t os_xattr_file_pread(void *h, void *buf, uint32_t len, int64_t off);
int32_t os_xattr_file_pwrit(void *h, const void *buf, uint32_t len, int64_t off);
bool os_xattr_file_ioctl(void *h, int32_t cmd, void *arg, uint32_t arg_len);

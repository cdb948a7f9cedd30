// The "file" driver: the operating system's files and block devices. The
// handle is the descriptor plus one.
#pragma once

#include <cstdint>
#include <sys/uio.h>

#include "libpal/os/os_file.h"

extern const os_file_ops os_local_file_ops;

// pl open flags to Linux open flags (close-on-exec always).
int32_t os_local_file_osflags(uint32_t flags);

void *os_local_file_init(const char *path, uint32_t flags);
void *os_local_file_wopen(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                          uint32_t attributes);
void *os_local_file_oopen(const char *path, int32_t os_flags, uint32_t mode);
// The same for the entry path of the directory dir, never through a link
// standing there (O_NOFOLLOW).
void *os_local_file_init_at(int dir, const char *path, uint32_t flags);
void *os_local_file_wopen_at(int dir, const char *path, uint32_t access, uint32_t share,
                             uint32_t disposition, uint32_t attributes);
void *os_local_file_oopen_at(int dir, const char *path, int32_t os_flags, uint32_t mode);
bool os_local_file_exit(void *file);
int32_t os_local_file_read(void *file, void *data, uint32_t len);
int32_t os_local_file_writ(void *file, const void *data, uint32_t len);
int32_t os_local_file_pread(void *file, void *data, uint32_t len, int64_t off);
int32_t os_local_file_pwrit(void *file, const void *data, uint32_t len, int64_t off);
int32_t os_local_file_readv(void *file, const struct iovec *list, int32_t size);
int32_t os_local_file_writv(void *file, const struct iovec *list, int32_t size);
int32_t os_local_file_preadv(void *file, const struct iovec *list, int32_t size, int64_t off);
int32_t os_local_file_pwritv(void *file, const struct iovec *list, int32_t size, int64_t off);
bool os_local_file_sync(void *file);
bool os_local_file_truncate(void *file, int64_t len);
int64_t os_local_file_seek(void *file, int64_t off, int32_t whence);
int64_t os_local_file_offset(void *file);
int64_t os_local_file_size(void *file);
bool os_local_file_ioctl(void *file, int32_t cmd, void *arg, uint32_t arg_len);

// The readable length of a descriptor whose size the OS does not report,
// in whole 4096-byte blocks; 0 when it cannot be found (endless or
// unseekable devices). The position is restored.
int64_t os_local_file_size_probe(int32_t fd);
// The smallest of 512, 1024, 2048 and 4096 that reads whole from offset 0;
// 0 when none does. The position is restored.
uint32_t os_local_file_sector_probe(int32_t fd);

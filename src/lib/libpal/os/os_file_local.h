// The "file" driver: the operating system's files and block devices.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

extern const os_file_ops os_local_file_ops;

void *os_local_file_init(const char *path, uint32_t flags);
bool os_local_file_exit(void *file);
int32_t os_local_file_read(void *file, void *data, uint32_t len);
int32_t os_local_file_pread(void *file, void *data, uint32_t len, int64_t off);

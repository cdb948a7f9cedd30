// The standard-stream drivers ("stdin", "stdout", "stderr") and the
// in-process pseudo-devices ("null", "zero", "random"), which "/dev/<name>"
// reaches as the system's own devices: endless, without a size or a position
// of their own, "random" from the kernel's secure generator.
//
// The virtual test devices of the server (libyxd/block/vdev.h) have kinds of
// the same names, but those are devices a JSON file describes: each with a
// size, a sector size and a position per handle, "zero" taking writes up to
// its end, "random" fast pseudo-random bytes. They stand in for disks in
// tests; these stand in for the system's /dev entries. Neither can replace
// the other.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

extern const os_file_ops os_stdin_file_ops;
extern const os_file_ops os_stdout_file_ops;
extern const os_file_ops os_stderr_file_ops;
extern const os_file_ops os_null_file_ops;
extern const os_file_ops os_zero_file_ops;
extern const os_file_ops os_random_file_ops;

// Standard streams: the handle is the descriptor plus one.
int32_t os_std_file_read(void *h, void *buf, uint32_t len);
int32_t os_std_file_writ(void *h, const void *buf, uint32_t len);
// The stat size of a regular file, else -1.
int64_t os_std_file_size(void *h);
bool os_std_file_ioctl(void *h, int32_t cmd, void *arg, uint32_t arg_len);

// In-process drivers: the handle is always 1.
int32_t os_null_file_writ(void *file, const void *data, uint32_t len);
int32_t os_null_file_pwrit(void *file, const void *data, uint32_t len, int64_t off);
int32_t os_zero_file_read(void *file, void *data, uint32_t len);
int32_t os_zero_file_pread(void *file, void *data, uint32_t len, int64_t off);
// Bytes of the kernel's secure generator.
int32_t os_random_file_read(void *file, void *buf, uint32_t len);
int32_t os_random_file_pread(void *file, void *buf, uint32_t len, int64_t off);
bool os_comm_file_sync(void *file);
bool os_comm_file_truncate(void *file, int64_t len);
int64_t os_comm_file_seek(void *file, int64_t off, int32_t whence);
int64_t os_comm_file_offset(void *file);
int64_t os_comm_file_size(void *file);
bool os_comm_file_ioctl(void *file, int32_t cmd, void *arg, uint32_t arg_len);

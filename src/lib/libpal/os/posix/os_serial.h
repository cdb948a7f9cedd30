// Serial ports: reads with a time limit and whole-length writes on a
// terminal device descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

// Waits up to timeout_ms for data, then reads until the whole length came,
// the time ran out, or the line ended: the count (0 on timeout), or -1.
int32_t os_serial_read(int32_t fd, void *buf, size_t len, int32_t timeout_ms);
// Writes every byte (EINTR retried at once, EAGAIN after one second): the
// length, or -1.
int32_t os_serial_write(int32_t fd, const void *buf, size_t len);
int32_t os_serial_close(int32_t fd);

// Serial ports: opening at a speed, reading with a time limit, writing.
// Descriptors are plain operating-system descriptors.
#pragma once

#include <cstdint>

// Opens the device read/write (not as the controlling terminal, without
// waiting for carrier), in raw mode with 8 data bits, no parity, one stop
// bit, at the given speed (38400, 19200, 9600, 4800, 2400, 1200 or 300).
// The descriptor, or -1 (logged; "BaudRate=%d invaild\n" for another speed).
int32_t os_serial_open(const char *path, int32_t baud);
// Reads until len bytes came, the line ends or timeout_ms (-1: no limit)
// has passed, waiting with the remaining time before every read. The bytes
// read (0 on a silent line), or -1 when the wait or the first read fails.
int32_t os_serial_read(int32_t fd, void *buf, uint32_t len, int32_t timeout_ms);
// Writes all bytes, retrying interrupted writes and waiting up to a second
// at a time while the line is busy. len, or -1.
int32_t os_serial_write(int32_t fd, const void *buf, uint32_t len);
int32_t os_serial_close(int32_t fd);

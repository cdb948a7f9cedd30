// Whole reads and writes at an offset over os_file, for image formats whose
// records must land and load complete: short transfers are continued, and a
// failure always leaves errno set.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

// One call moves at most this much, so a length always fits the int32_t
// the file calls return.
constexpr size_t OS_FILE_FULL_PIECE = 0x40000000;

// Reads len bytes at off: the bytes read (fewer only at the end of the
// file), or -1 with errno set (EIO when the read set none).
inline int64_t os_file_pread_full(os_file *f, void *buf, size_t len, uint64_t off)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        size_t want = len - done;
        errno = 0;
        int32_t n = os_file_pread(f, p + done,
                                  uint32_t(want > OS_FILE_FULL_PIECE ? OS_FILE_FULL_PIECE : want),
                                  int64_t(off + done));
        if (n < 0) {
            if (!errno) errno = EIO;
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return int64_t(done);
}

// Writes len bytes at off: 0, or -1 with errno set (ENOSPC for a write that
// moved nothing, EIO for a failure that set none).
inline int32_t os_file_pwrite_full(os_file *f, const void *buf, size_t len, uint64_t off)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        size_t want = len - done;
        errno = 0;
        int32_t n = os_file_pwrit(f, p + done,
                                  uint32_t(want > OS_FILE_FULL_PIECE ? OS_FILE_FULL_PIECE : want),
                                  int64_t(off + done));
        if (n <= 0) {
            if (!errno) errno = n == 0 ? ENOSPC : EIO;
            return -1;
        }
        done += size_t(n);
    }
    return 0;
}

// A read of a local regular file that answers only bytes the file held,
// while other processes may cut, rewrite or truncate it at any time.
//
// A plain buffered read takes the file's length first and copies the page
// cache after; a truncation meanwhile zeroes the rest of the page-cache
// folio that holds the new end of file in place, so such a read can copy
// zeros the file never held at those offsets, and only zeros. This read
// proves its bytes one of three ways:
//  - settled: a buffered read between two looks at the file's change time
//    and length; the same change time (one that cannot repeat) and a length
//    that still covers the bytes show that nothing changed under the read.
//    This is the first try everywhere, as quick as a plain read.
//  - no zero: a buffered read whose bytes hold no zero holds only bytes the
//    file held, whatever changed under it.
//  - direct: where os_pread_direct_fs tells, an aligned O_DIRECT read holds
//    the inode lock shared for its whole length, which truncation (and a
//    buffered write) need exclusive, so no cut can meet it. Used when the
//    settled try saw a change and its bytes hold a zero.
// Where there is no direct read, or it fails, the range is proven settled
// piece by piece, a piece with zeros halved down to 4 KiB blocks until
// each falls between two changes; EAGAIN only when a block with zeros
// changes under every try.
#pragma once

#include <cstddef>
#include <cstdint>

struct errp;

// Reads up to len bytes at off from fd, a descriptor of a regular file, into
// buf. Every byte answered is one the file held at that offset at some
// moment (a long read is proven piece by piece, not as one snapshot).
// Returns the bytes read: fewer than len only at the end of the file as it
// then was, 0 at or past it. On failure -1 with errno, and e filled when it
// is not NULL:
//  - EINVAL: off < 0, or off + len past the largest file offset;
//  - EAGAIN: a block of the range that holds zeros changed under every try
//    and no read that holds its writers back is to be had (the caller may
//    try again later);
//  - otherwise the error of the read or of the look at the file; an error
//    of the direct read alone is not answered (a buffered proof is tried).
// The descriptor's O_DIRECT flag is switched on for a direct read and back
// after it: a descriptor (or a duplicate of it) must not be read by another
// thread during the call.
int64_t os_pread_exact(int fd, void *buf, size_t len, int64_t off, errp *e);

// Whether a direct read of a file on this file system (statfs's f_type)
// holds the inode lock shared for its whole length, against truncation
// that takes it exclusive: ext4 (and ext2, ext3), XFS, btrfs.
bool os_pread_direct_fs(long f_type);

// The direct way alone: aligned O_DIRECT reads of at most 1 MiB each, the
// unaligned ones through a bounce buffer kept per thread. Returns as
// os_pread_exact; -1 with ENOTSUP when this file has no direct read that
// holds its writers back (see above), or the descriptor refuses O_DIRECT;
// otherwise the error of the direct read.
int64_t os_pread_direct(int fd, void *buf, size_t len, int64_t off);

// What a look at the file gives the settled check.
struct os_read_stamp {
    int64_t ctime_sec;
    uint32_t ctime_nsec;
    int64_t size;
};

// Whether a change after the look that gave ctime (sec, nsec) surely moves
// the change time. fine: the file system stamps a change that follows a
// look with the fine clock (Linux 6.13 on, ext4, XFS, btrfs, tmpfs).
// coarse_*: CLOCK_REALTIME_COARSE read just before that look. A change time
// in whole seconds tells a file system with a coarse granularity, where a
// stamp repeats for up to two seconds.
bool os_read_stamp_distinct(int64_t sec, uint32_t nsec, bool fine, int64_t coarse_sec,
                            uint32_t coarse_nsec);

// How many of the got bytes read at off may be answered, given the looks
// before and after the read; -1 when the change time moved (the read is
// not proven). The caller has checked with os_read_stamp_distinct that the
// first change time cannot repeat.
int64_t os_read_stamp_keep(const os_read_stamp &before, const os_read_stamp &after, int64_t off,
                           int64_t got);

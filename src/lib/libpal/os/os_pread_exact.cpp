// A read of a local regular file that answers only bytes the file held.
//
// Why a byte with no proof of its own may still be answered: a read of the
// page cache copies, byte by byte, what a page held at some moment while
// the read ran. A write puts there bytes of the file. A cut (truncation)
// to a new end E zeroes in place the rest of the page-cache block that
// holds E, and drops the pages after it; a read that already holds one of
// those pages may copy it after the zeroing. So the only bytes a plain
// read can answer that the file never held at their offset are zeros, at
// offsets at and after the end some cut gave the file while the read ran.
// A write elsewhere in the file never zeroes a range. Hence:
//  - a read whose bytes hold no zero answers only bytes the file held,
//    whatever happened meanwhile (a cut, a cut and a rewrite, writes
//    anywhere): each byte is one a page of the file held at its offset.
//    A read that comes back short stopped at the file's end as the kernel
//    saw it then, which is an end the file had;
//  - a zero needs a proof: a settled read, between two looks at the change
//    time and length. Every cut moves the change time, so an equal change
//    time (one that cannot repeat) rules out a cut during the read's whole
//    span, and a length that covered the bytes at both looks keeps them
//    inside the file. (A write through a shared mapping may leave the time
//    as it was, but it puts only bytes of the file there.) The lengths
//    alone cannot rule out a cut in between whose rewrite restored the
//    length, which is why a changed time proves nothing.
//  - a direct read on a file system whose direct read holds the inode lock
//    shared for its whole length, which truncation needs exclusive, meets
//    no cut at all.
// A range whose settled try saw a change is proven in smaller pieces: a
// piece with no zero stands on its own; one with zeros is halved until its
// halves are quick enough to fall between two changes, down to a 4 KiB
// block. Under a writer that changes some other part of the file tens of
// thousands of times a second, such a block still reads settled within a
// try or two. Only a range whose bytes hold zeros and whose file changes
// under every try of its smallest block fails, with EAGAIN.
//
// What stays unprotected by the direct way (the settled and the no-zero
// proofs still hold there):
//  - ext4 files it reads buffered even with O_DIRECT: inline data, encrypted
//    files without direct support, verity files, data=journal; statx tells
//    them by a direct offset alignment of 0, and the direct way is skipped.
//    On a kernel before 6.1 (no such report) ext4 is trusted to read
//    directly, so those files are not told apart there;
//  - btrfs extents it reads buffered under O_DIRECT (compressed ones, and
//    verity files), after giving the inode lock up;
//  - file systems whose type the descriptor does not show (overlayfs shows
//    its own), and those without the lock (tmpfs, NFS, FUSE).
// A file system whose change time is coarse (before Linux 6.13, or not one
// of those named in fs_stamps_fine) proves a zero only once its stamp is a
// tick old, so a range with zeros of a file that changes every tick fails
// there.
#include "libpal/os/os_pread_exact.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"

namespace
{

// The most one direct read or one piece of a retried read covers; the
// bounce buffer of a thread holds one piece plus its alignment at each end.
constexpr size_t PIECE = size_t(1) << 20;
// The largest direct-I/O alignment served (the bounce buffer's own).
constexpr uint32_t BOUNCE_ALIGN = 65536;
// The smallest piece a changed range is split to, and the settled tries of
// one before EAGAIN; the tries of a larger piece before it is halved.
constexpr size_t BLOCK = 4096;
constexpr int BLOCK_TRIES = 32;
constexpr int PIECE_TRIES = 2;
// The "not proven" result of one try, apart from -1 for an error.
constexpr int64_t UNPROVEN = -2;

struct free_deleter {
    void operator()(char *p) const { free(p); }
};

// Kept per thread: direct reads of unaligned ranges land here.
thread_local std::unique_ptr<char, free_deleter> t_bounce;

char *bounce()
{
    if (!t_bounce)
        t_bounce.reset(static_cast<char *>(aligned_alloc(BOUNCE_ALIGN, PIECE + 2 * BOUNCE_ALIGN)));
    return t_bounce.get();
}

// pread until len bytes, the end of the file or an error (EINTR retried).
int64_t pread_full(int fd, char *buf, size_t len, int64_t off)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t r = pread(fd, buf + done, len - done, off + int64_t(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return int64_t(done);
}

// One pread (EINTR retried). A direct read comes back short only at the end
// of the file, and a second read from there would not be aligned.
int64_t pread_once(int fd, char *buf, size_t len, int64_t off)
{
    ssize_t r;
    do
        r = pread(fd, buf, len, off);
    while (r < 0 && errno == EINTR);
    return r;
}

// One look at the file: the stamp and how it may be read directly.
struct look {
    os_read_stamp stamp{};
    bool regular = false;
    bool dio_known = false;  // the kernel reported direct-I/O alignment
    uint32_t dio_offset = 0; // 0 with dio_known: direct reads are buffered ones
    uint32_t dio_mem = 0;
    bool verity = false;
};

// The stamp always; the direct-I/O facts when direct is set.
int take_look(int fd, look &l, bool direct = false)
{
    struct statx sx;
    const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_CTIME | (direct ? STATX_DIOALIGN : 0);
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) return -1;
    l.stamp = {int64_t(sx.stx_ctime.tv_sec), sx.stx_ctime.tv_nsec, int64_t(sx.stx_size)};
    l.regular = S_ISREG(sx.stx_mode);
    l.dio_known = sx.stx_mask & STATX_DIOALIGN;
    l.dio_offset = sx.stx_dio_offset_align;
    l.dio_mem = sx.stx_dio_mem_align;
    l.verity = sx.stx_attributes & STATX_ATTR_VERITY;
    return 0;
}

// Linux 6.13 and later stamp a change that follows a look with the fine clock.
bool kernel_stamps_fine()
{
    static const bool fine = [] {
        utsname u;
        int major = 0, minor = 0;
        if (uname(&u) != 0 || sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
        return major > 6 || (major == 6 && minor >= 13);
    }();
    return fine;
}

long fs_type(int fd)
{
    struct statfs s;
    return fstatfs(fd, &s) == 0 ? long(s.f_type) : 0;
}

bool fs_stamps_fine(long type)
{
    return kernel_stamps_fine() && (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC ||
                                    type == BTRFS_SUPER_MAGIC || type == TMPFS_MAGIC);
}

// A buffered read of len bytes at off into dst between two looks: the bytes
// that may be answered, UNPROVEN (*got: the bytes the read gave), or -1.
int64_t settled_read(int fd, char *dst, size_t len, int64_t off, long &type, int64_t *got_out)
{
    timespec coarse;
    clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    look before, after;
    if (take_look(fd, before) != 0) return -1;
    const int64_t got = pread_full(fd, dst, len, off);
    if (got < 0) return -1;
    *got_out = got;
    if (take_look(fd, after) != 0) return -1;
    const os_read_stamp &s = before.stamp;
    const auto distinct = [&](bool fine) {
        return os_read_stamp_distinct(s.ctime_sec, s.ctime_nsec, fine, coarse.tv_sec,
                                      uint32_t(coarse.tv_nsec));
    };
    if (!distinct(false)) {
        if (!type) type = fs_type(fd);
        if (!distinct(fs_stamps_fine(type))) return UNPROVEN;
    }
    const int64_t keep = os_read_stamp_keep(before.stamp, after.stamp, off, got);
    return keep < 0 ? UNPROVEN : keep;
}

// [off, off + len) proven as the head of this file tells: settled, else
// with no zero, else in two halves split at a 4 KiB boundary. The bytes
// answered, fewer than len only at the end of the file as it then was; -1
// with errno (EAGAIN: a block with zeros changed under every try).
int64_t prove_piece(int fd, char *dst, size_t len, int64_t off, long &type)
{
    const bool smallest = len <= BLOCK;
    const int tries = smallest ? BLOCK_TRIES : PIECE_TRIES;
    for (int i = 0; i < tries; i++) {
        if (i) sched_yield();
        int64_t got = 0;
        const int64_t r = settled_read(fd, dst, len, off, type, &got);
        if (r != UNPROVEN) return r;
        if (!memchr(dst, 0, size_t(got))) return got;
    }
    if (smallest) {
        errno = EAGAIN;
        return -1;
    }
    // The first half ends at a block boundary of the file near the middle.
    const uint64_t mid = (uint64_t(off) + len / 2) / BLOCK * BLOCK;
    const size_t half = mid > uint64_t(off) ? size_t(mid - uint64_t(off)) : len / 2;
    const int64_t a = prove_piece(fd, dst, half, off, type);
    if (a < 0 || size_t(a) < half) return a;
    const int64_t b = prove_piece(fd, dst + half, len - half, off + int64_t(half), type);
    return b < 0 ? b : a + b;
}

// The range in pieces of at most PIECE, each proven by prove_piece.
int64_t prove_pieces(int fd, char *out, size_t len, int64_t off, long &type)
{
    size_t done = 0;
    while (done < len) {
        const size_t n = std::min(PIECE, len - done);
        const int64_t r = prove_piece(fd, out + done, n, off + int64_t(done), type);
        if (r < 0) return -1;
        done += size_t(r);
        if (size_t(r) < n) break;
    }
    return int64_t(done);
}

// How a descriptor is read directly: offset and memory alignment.
struct direct_way {
    uint32_t offset_align = 0;
    uint32_t mem_align = 0;
};

// The direct way for this file, or offset_align 0 when a direct read would
// not hold the writers back.
direct_way find_direct_way(int fd, long &type)
{
    look l;
    if (take_look(fd, l, true) != 0 || !l.regular || l.verity) return {};
    if (!type) type = fs_type(fd);
    if (!os_pread_direct_fs(type)) return {};
    if (!l.dio_known) return {4096, 4096}; // a kernel before 6.1
    if (l.dio_offset == 0 || l.dio_offset > BOUNCE_ALIGN || l.dio_mem > BOUNCE_ALIGN) return {};
    return {l.dio_offset, std::max<uint32_t>(l.dio_mem, 1)};
}

// O_DIRECT on the descriptor while it lives, the flags as they were after.
class direct_mode
{
  public:
    explicit direct_mode(int fd) : fd_(fd), old_(fcntl(fd, F_GETFL))
    {
        if (old_ >= 0 && !(old_ & O_DIRECT)) set_ = fcntl(fd, F_SETFL, old_ | O_DIRECT) == 0;
    }
    ~direct_mode()
    {
        if (set_) fcntl(fd_, F_SETFL, old_);
    }
    direct_mode(const direct_mode &) = delete;
    direct_mode &operator=(const direct_mode &) = delete;
    bool on() const { return set_ || (old_ >= 0 && (old_ & O_DIRECT)); }

  private:
    int fd_;
    int old_;
    bool set_ = false;
};

// An aligned direct read covering [off, off + len), len <= PIECE, copied
// out; UNPROVEN when the range cannot be aligned or the read refused it.
int64_t direct_read(int fd, char *dst, size_t len, int64_t off, const direct_way &w)
{
    const uint64_t a = uint64_t(off) - uint64_t(off) % w.offset_align;
    const uint64_t end = uint64_t(off) + len;
    const uint64_t b = (end + w.offset_align - 1) / w.offset_align * w.offset_align;
    if (b > uint64_t(INT64_MAX)) return UNPROVEN;
    int64_t got;
    if (a == uint64_t(off) && b == end && reinterpret_cast<uintptr_t>(dst) % w.mem_align == 0) {
        got = pread_once(fd, dst, len, off);
        if (got < 0) return errno == EINVAL ? UNPROVEN : -1;
        return got;
    }
    char *area = bounce();
    if (!area) return -1;
    got = pread_once(fd, area, size_t(b - a), int64_t(a));
    if (got < 0) return errno == EINVAL ? UNPROVEN : -1;
    const uint64_t skip = uint64_t(off) - a;
    if (uint64_t(got) <= skip) return 0;
    const size_t keep = std::min<size_t>(size_t(uint64_t(got) - skip), len);
    memcpy(dst, area + skip, keep);
    return int64_t(keep);
}

int fail(errp *e, int eno, size_t len, int64_t off)
{
    errno = eno;
    if (e)
        ERRP_SET(e, os_verr_get(eno), "exact read of %zu bytes at %lld: %s", len, (long long)off,
                 os_strerror(eno));
    return -1;
}

} // namespace

bool os_pread_direct_fs(long f_type)
{
    return f_type == EXT4_SUPER_MAGIC || f_type == XFS_SUPER_MAGIC || f_type == BTRFS_SUPER_MAGIC;
}

bool os_read_stamp_distinct(int64_t sec, uint32_t nsec, bool fine, int64_t coarse_sec,
                            uint32_t coarse_nsec)
{
    if (nsec == 0) return sec + 2 <= coarse_sec;
    if (fine) return true;
    return sec < coarse_sec || (sec == coarse_sec && nsec < coarse_nsec);
}

int64_t os_read_stamp_keep(const os_read_stamp &before, const os_read_stamp &after, int64_t off,
                           int64_t got)
{
    if (before.ctime_sec != after.ctime_sec || before.ctime_nsec != after.ctime_nsec) return -1;
    const int64_t size = std::min(before.size, after.size);
    if (size <= off) return 0;
    return std::min(got, size - off);
}

int64_t os_pread_direct(int fd, void *buf, size_t len, int64_t off)
{
    if (off < 0 || len > uint64_t(INT64_MAX - off)) {
        errno = EINVAL;
        return -1;
    }
    long type = 0;
    const direct_way way = find_direct_way(fd, type);
    if (!way.offset_align) {
        errno = ENOTSUP;
        return -1;
    }
    const direct_mode direct(fd);
    if (!direct.on()) {
        errno = ENOTSUP;
        return -1;
    }
    char *const out = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        const size_t n = std::min(PIECE, len - done);
        const int64_t r = direct_read(fd, out + done, n, off + int64_t(done), way);
        if (r == UNPROVEN) errno = ENOTSUP;
        if (r < 0) return -1;
        done += size_t(r);
        if (size_t(r) < n) break;
    }
    return int64_t(done);
}

int64_t os_pread_exact(int fd, void *buf, size_t len, int64_t off, errp *e)
{
    if (off < 0 || len > uint64_t(INT64_MAX - off)) return fail(e, EINVAL, len, off);
    char *const out = static_cast<char *>(buf);
    if (len == 0) return pread(fd, out, 0, off) < 0 ? fail(e, errno, len, off) : 0;

    // The whole range in one settled try: a file nobody changes ends here.
    long type = 0;
    int64_t got = 0;
    int64_t r = settled_read(fd, out, len, off, type, &got);
    if (r >= 0) return r;
    if (r == -1) return fail(e, errno, len, off);
    if (!memchr(out, 0, size_t(got))) return got; // no zero: bytes the file held

    // A read that holds the writers back, where there is one. An error it
    // meets is answered only when the buffered proofs meet one too: on ext4
    // a write fault through a shared mapping can place a delayed allocation
    // between a direct read's flush and its look at the blocks, and the
    // direct read then fails with EIO where a buffered one succeeds.
    r = os_pread_direct(fd, out, len, off);
    if (r >= 0) return r;
    const int direct_err = errno;

    r = prove_pieces(fd, out, len, off, type);
    if (r >= 0) return r;
    if (errno == EAGAIN && direct_err != ENOTSUP) {
        // The direct way may have met a passing error: once more.
        r = os_pread_direct(fd, out, len, off);
        if (r >= 0) return r;
        errno = EAGAIN;
    }
    return fail(e, errno, len, off);
}

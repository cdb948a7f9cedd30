// All I/O on an open block device. Public offsets are relative to the
// window and become device offsets in one place (abs_offset). Devices of
// fixed size go through the sector engine, which reads and writes whole
// sectors and merges the caller's bytes into partial head and tail sectors;
// the sector cipher works on copies, so the caller's data never changes.
// Positions, size changes, the control codes, compressed copies, hashing and
// byte counting follow.
#include "libblock/bd_io.h"

#include <cerrno>
#include <cstring>

#include "libcrypt/crypt_bs2.h"
#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/open_flags.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libyxi/libyxi.h"

namespace
{

constexpr uint32_t MAX_SECTOR = 4096;
constexpr size_t BOUNCE_MAX = 4u << 20; // encrypted writes move in pieces of this size
constexpr uint32_t HASH_CAPS = 0x1fff;

bool fixed_size(const bd_dev *dev)
{
    return dev->dev_type == BD_TYPE_DISK || dev->dev_type == BD_TYPE_BDEV;
}

// The remote-device driver does hashing, counting, pattern writes and
// chained I/O on its server, but only where the server sees the same bytes
// at the same offsets: no window and no cipher.
bool remote_direct(const bd_dev *dev)
{
    return dev->drv->id == BD_DRV_YXD && dev->win_start == 0 && dev->win_size == 0 && !dev->cipher;
}

int32_t drv_ioctl(bd_dev *dev, int32_t code, void *arg, uint32_t len)
{
    if (!dev->drv->bdrv_ioctl) {
        BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    return dev->drv->bdrv_ioctl(dev, dev->drv_state, code, arg, len);
}

uint64_t drv_size(bd_dev *dev)
{
    return dev->drv->bdrv_size ? dev->drv->bdrv_size(dev, dev->drv_state) : dev->size;
}

// The relative offset of a public one (-1: the current position).
int32_t resolve(bd_dev *dev, int64_t offset, uint64_t *rel)
{
    if (offset == -1) {
        *rel = dev->pos;
        return 0;
    }
    if (offset < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid offset=%lld", (long long)offset);
        return -1;
    }
    *rel = uint64_t(offset);
    return 0;
}

// The device offset of a relative one; the window start is added here only.
int32_t abs_offset(bd_dev *dev, uint64_t rel, uint32_t len, uint64_t *abs)
{
    uint64_t end;
    if (__builtin_add_overflow(dev->win_start, rel, abs) || __builtin_add_overflow(*abs, len, &end) ||
        end > uint64_t(INT64_MAX)) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "offset=%llu len=%u out of range",
                   (unsigned long long)rel, len);
        return -1;
    }
    return 0;
}

// After I/O at the current position: the position moves, and a driver that
// keeps its own follows it.
void advance(bd_dev *dev, uint32_t n)
{
    dev->pos += n;
    if (dev->drv_pos) {
        uint64_t at = dev->win_start + dev->pos;
        drv_ioctl(dev, BD_IOCTL_SET_OFFSET, &at, sizeof(at));
    }
}

int32_t crypt_check(bd_dev *dev, uint64_t abs, uint32_t len)
{
    if (len % CIPHER_BS_UNIT) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment", len);
        return -1;
    }
    if (abs % CIPHER_BS_UNIT) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment",
                   (long long)abs);
        return -1;
    }
    return 0;
}

int32_t drv_read(bd_dev *dev, uint64_t abs, void *buf, uint32_t len)
{
    return dev->drv->bdrv_read(dev, dev->drv_state, abs, buf, len);
}

int32_t drv_write(bd_dev *dev, uint64_t abs, const void *buf, uint32_t len)
{
    return dev->drv->bdrv_write(dev, dev->drv_state, abs, buf, len);
}

uint32_t sector_of(const bd_dev *dev)
{
    return bd_sector_size_valid(dev->sector_size) ? dev->sector_size : 512;
}

// Sector engine, reading: a head sector, the whole sectors straight into
// the caller's buffer, a tail sector. A sector at the device end may come
// back short; it only has to hold the bytes wanted.
int32_t pread_imp(bd_dev *dev, uint64_t abs, uint8_t *out, uint32_t len)
{
    alignas(64) uint8_t sec[MAX_SECTOR];
    const uint32_t s = sector_of(dev);
    uint64_t a = abs - abs % s;
    uint32_t r = uint32_t(abs - a), left = len;
    if (r) {
        uint32_t need = s - r < left ? s - r : left;
        int32_t got = drv_read(dev, a, sec, s);
        if (got < 0) return -1;
        if (uint32_t(got) < r + need) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "head read failed: offset=%lld exp=%d got=%d",
                       (long long)a, int32_t(s), got);
            return -1;
        }
        memcpy(out, sec + r, need);
        out += need;
        left -= need;
        a += s;
    }
    uint32_t mid = left - left % s;
    if (mid) {
        int32_t got = drv_read(dev, a, out, mid);
        if (got < 0) return -1;
        if (uint32_t(got) != mid) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "middle read failed: offset=%lld exp=%d got=%d",
                       (long long)a, int32_t(mid), got);
            return -1;
        }
        out += mid;
        left -= mid;
        a += mid;
    }
    if (left) {
        int32_t got = drv_read(dev, a, sec, s);
        if (got < 0) return -1;
        if (uint32_t(got) < left) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "tail read failed: offset=%lld exp=%d got=%d",
                       (long long)a, int32_t(s), got);
            return -1;
        }
        memcpy(out, sec, left);
    }
    return int32_t(len);
}

// Sector engine, writing: read-modify-write of a partial head and tail.
int32_t pwrite_imp(bd_dev *dev, uint64_t abs, const uint8_t *in, uint32_t len)
{
    alignas(64) uint8_t sec[MAX_SECTOR];
    const uint32_t s = sector_of(dev);
    uint64_t a = abs - abs % s;
    uint32_t r = uint32_t(abs - a), left = len;
    if (r) {
        uint32_t need = s - r < left ? s - r : left;
        int32_t got = drv_read(dev, a, sec, s);
        if (got < 0) return -1;
        if (uint32_t(got) < r + need) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE,
                       "head r-m-w read failed: offset=%lld exp=%d got=%d", (long long)a,
                       int32_t(s), got);
            return -1;
        }
        memcpy(sec + r, in, need);
        int32_t put = drv_write(dev, a, sec, uint32_t(got));
        if (put < 0) return -1;
        if (put != got) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE,
                       "head r-m-w write failed: offset=%lld exp=%d got=%d", (long long)a, got, put);
            return -1;
        }
        in += need;
        left -= need;
        a += s;
    }
    uint32_t mid = left - left % s;
    if (mid) {
        int32_t put = drv_write(dev, a, in, mid);
        if (put < 0) return -1;
        if (uint32_t(put) != mid) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "middle write failed: offset=%lld exp=%d got=%d",
                       (long long)a, int32_t(mid), put);
            return -1;
        }
        in += mid;
        left -= mid;
        a += mid;
    }
    if (left) {
        int32_t got = drv_read(dev, a, sec, s);
        if (got < 0) return -1;
        if (uint32_t(got) < left) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE,
                       "tail r-m-w read failed: offset=%lld exp=%d got=%d", (long long)a,
                       int32_t(s), got);
            return -1;
        }
        memcpy(sec, in, left);
        int32_t put = drv_write(dev, a, sec, uint32_t(got));
        if (put < 0) return -1;
        if (put != got) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE,
                       "tail r-m-w write failed: offset=%lld exp=%d got=%d", (long long)a, got, put);
            return -1;
        }
    }
    return int32_t(len);
}

int32_t write_raw(bd_dev *dev, uint64_t abs, const void *buf, uint32_t len)
{
    return fixed_size(dev) ? pwrite_imp(dev, abs, static_cast<const uint8_t *>(buf), len)
                           : drv_write(dev, abs, buf, len);
}

// Encrypts into the handle's bounce buffer, piece by piece, so that the
// caller's buffer never holds ciphertext.
int32_t write_encrypted(bd_dev *dev, uint64_t abs, const uint8_t *in, uint32_t len)
{
    size_t want = len < BOUNCE_MAX ? len : BOUNCE_MAX;
    if (dev->bounce_size < want) {
        if (dev->bounce) {
            explicit_bzero(dev->bounce, dev->bounce_size);
            os_free(dev->bounce);
        }
        dev->bounce_size = 0;
        dev->bounce = static_cast<uint8_t *>(os_malloc(want));
        if (!dev->bounce) {
            BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        dev->bounce_size = want;
    }
    uint32_t done = 0;
    while (done < len) {
        uint32_t n = uint32_t(len - done < want ? len - done : want);
        memcpy(dev->bounce, in + done, n);
        cipher_bs_encrypt(dev->cipher, abs + done, dev->bounce, n);
        int32_t put = write_raw(dev, abs + done, dev->bounce, n);
        if (put < 0) return done ? int32_t(done) : -1;
        done += uint32_t(put);
        if (uint32_t(put) < n) break;
    }
    return int32_t(done);
}

// ---- callbacks of the engines: relative offsets into bd_pread / bd_pwrite ----

int32_t cb_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *dev = static_cast<bd_dev *>(h);
    if (off < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid offset=%lld", (long long)off);
        return -1;
    }
    return bd_pread(dev, buf, len, off);
}

int32_t cb_hash_read(void *h, void *buf, uint32_t len, uint64_t off)
{
    return cb_pread(h, buf, len, int64_t(off));
}

int32_t cb_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *dev = static_cast<bd_dev *>(h);
    if (off < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid offset=%lld", (long long)off);
        return -1;
    }
    return bd_pwrite(dev, buf, len, off);
}

void cb_vperror(void *h, errp *e)
{
    bd_vperror(static_cast<bd_dev *>(h), e);
}

const file_chain_ops CHAIN_OPS = {cb_pread, cb_pwrite, cb_vperror};

int32_t layer_chain(bd_dev *dev, bd_chain_arg *a, bool write)
{
    if (!a) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    int32_t r = write ? file_chain_cpwrite_buf(dev, &CHAIN_OPS, a->req, a->req_len, a->out,
                                               a->out_size, &dev->err)
                      : file_chain_cpread_buf(dev, &CHAIN_OPS, a->req, a->req_len, a->out,
                                              a->out_size, &dev->err);
    a->out_len = r;
    return r < 0 ? -1 : 0;
}

int32_t need_arg(bd_dev *dev, const void *arg)
{
    if (arg) return 0;
    BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
}

int32_t refuse_on_volume(bd_dev *dev, const char *what)
{
    BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s refused on a partition window", what);
    return -1;
}

} // namespace

// ---- data ----

int32_t bd_pread(bd_dev *dev, void *buf, uint32_t len, int64_t offset)
{
    if (bd_is_invalid_handle(dev)) return -1;
    uint64_t rel, abs;
    if (resolve(dev, offset, &rel) != 0) return -1;
    if (len > BD_IO_MAX) len = BD_IO_MAX;
    if (dev->win_size) {
        if (rel >= dev->win_size) return 0;
        if (len > dev->win_size - rel) len = uint32_t(dev->win_size - rel);
    }
    if (len == 0) return 0;
    if (!buf) return need_arg(dev, buf);
    if (abs_offset(dev, rel, len, &abs) != 0) return -1;
    bool fixed = fixed_size(dev);
    if (fixed) {
        uint64_t end = drv_size(dev);
        if (abs >= end) return 0;
        if (len > end - abs) len = uint32_t(end - abs);
    }
    if (dev->cipher && crypt_check(dev, abs, len) != 0) return -1;
    int32_t n = fixed ? pread_imp(dev, abs, static_cast<uint8_t *>(buf), len)
                      : drv_read(dev, abs, buf, len);
    if (n > 0 && dev->cipher) {
        n -= n % int32_t(CIPHER_BS_UNIT);
        cipher_bs_decrypt(dev->cipher, abs, buf, size_t(n));
    }
    if (n > 0 && offset == -1) advance(dev, uint32_t(n));
    return n;
}

int32_t bd_read(bd_dev *dev, void *buf, uint32_t len)
{
    return bd_pread(dev, buf, len, -1);
}

int32_t bd_pwrite(bd_dev *dev, const void *buf, uint32_t len, int64_t offset)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (!dev->drv->bdrv_write) {
        BD_SET_ERR(dev, VERR_NOT_IMPLEMENTED, "%s", verr2str(VERR_NOT_IMPLEMENTED));
        return -1;
    }
    uint64_t rel, abs;
    if (resolve(dev, offset, &rel) != 0) return -1;
    if (len > BD_IO_MAX) len = BD_IO_MAX;
    if (dev->win_size && (rel > dev->win_size || len > dev->win_size - rel)) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER,
                   "write offset=%llu len=%u crosses the volume end (size=%llu)",
                   (unsigned long long)rel, len, (unsigned long long)dev->win_size);
        return -1;
    }
    if (len == 0) return 0;
    if (!buf) return need_arg(dev, buf);
    if (abs_offset(dev, rel, len, &abs) != 0) return -1;
    if (fixed_size(dev) && !dev->grows) {
        // As a disk does: a write that crosses the end is cut there, one that
        // starts at or past it fails (no space).
        uint64_t end = drv_size(dev);
        if (abs >= end) {
            BD_SET_ERR(dev, os_verr_get(ENOSPC), "write offset=%llu at or past the device end (%llu)",
                       (unsigned long long)abs, (unsigned long long)end);
            return -1;
        }
        if (len > end - abs) len = uint32_t(end - abs);
    }
    int32_t n;
    if (dev->cipher) {
        if (crypt_check(dev, abs, len) != 0) return -1;
        n = write_encrypted(dev, abs, static_cast<const uint8_t *>(buf), len);
    } else {
        n = write_raw(dev, abs, buf, len);
    }
    if (n > 0 && offset == -1) advance(dev, uint32_t(n));
    return n;
}

int32_t bd_write(bd_dev *dev, const void *buf, uint32_t len)
{
    return bd_pwrite(dev, buf, len, -1);
}

int32_t bd_preadz(bd_dev *dev, void *buf, uint32_t cap, uint32_t *word, int64_t offset)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (!dev->readz_on) return bd_pread(dev, buf, cap, offset);
    PL_ASSERT(dev->drv->bdrv_readz!=NULL);
    uint64_t rel, abs;
    if (resolve(dev, offset, &rel) != 0 || abs_offset(dev, rel, 0, &abs) != 0) return -1;
    int32_t n = dev->drv->bdrv_readz(dev, dev->drv_state, abs, buf, cap, word);
    if (n > 0 && offset == -1) dev->pos += uint32_t(n);
    return n;
}

int32_t bd_readz(bd_dev *dev, void *buf, uint32_t cap, uint32_t *word)
{
    return bd_preadz(dev, buf, cap, word, -1);
}

int32_t bd_pwritez(bd_dev *dev, const void *buf, uint32_t len, uint32_t word, int64_t offset)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (!dev->writez_on) return bd_pwrite(dev, buf, len, offset);
    PL_ASSERT(dev->drv->bdrv_writez!=NULL);
    uint64_t rel, abs;
    if (resolve(dev, offset, &rel) != 0 || abs_offset(dev, rel, 0, &abs) != 0) return -1;
    int32_t n = dev->drv->bdrv_writez(dev, dev->drv_state, abs, buf, len, word);
    if (n > 0 && offset == -1) dev->pos += uint32_t(n);
    return n;
}

int32_t bd_writez(bd_dev *dev, const void *buf, uint32_t len, uint32_t word)
{
    return bd_pwritez(dev, buf, len, word, -1);
}

int32_t bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, int64_t offset)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (offset < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    alignas(64) uint8_t sec[MAX_SECTOR];
    const uint32_t s = sector_of(dev);
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint64_t at = uint64_t(offset);
    uint32_t left = len;
    while (left) {
        uint64_t a = at - at % s;
        uint32_t r = uint32_t(at - a);
        uint32_t need = s - r < left ? s - r : left;
        int32_t got = bd_pread(dev, sec, s, int64_t(a));
        if (got < 0 || uint32_t(got) < r + need) {
            if (got >= 0)
                BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "read failed: offset=%lld exp=%d got=%d",
                           (long long)a, int32_t(s), got);
            return -1;
        }
        memcpy(out, sec + r, need);
        out += need;
        at += need;
        left -= need;
    }
    return int32_t(len);
}

// ---- positions and size ----

int32_t bd_set_offset(bd_dev *dev, int64_t offset)
{
    if (bd_is_invalid_handle(dev)) return -1;
    uint64_t abs;
    if (offset < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (abs_offset(dev, uint64_t(offset), 0, &abs) != 0) return -1;
    if (dev->drv_pos) {
        int32_t rc = drv_ioctl(dev, BD_IOCTL_SET_OFFSET, &abs, sizeof(abs));
        if (rc != 0) return rc;
    }
    dev->pos = uint64_t(offset);
    return 0;
}

int32_t bd_seek(bd_dev *dev, int64_t offset)
{
    return bd_set_offset(dev, offset);
}

int64_t bd_seek2(bd_dev *dev, int64_t offset, int32_t whence)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (offset == -1) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    int64_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = int64_t(dev->pos); break;
    case 2: base = int64_t(bd_size(dev)); break;
    default:
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid whence=%d", whence);
        return -1;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
        (dev->win_size && uint64_t(target) > dev->win_size)) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "seek offset=%lld whence=%d out of range",
                   (long long)offset, whence);
        return -1;
    }
    if (bd_set_offset(dev, target) != 0) return -1;
    return target;
}

uint64_t bd_size(bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return UINT64_MAX;
    if (dev->win_size) return dev->win_size;
    uint64_t s = drv_size(dev);
    if (s == UINT64_MAX) return s;
    return s > dev->win_start ? s - dev->win_start : 0;
}

int32_t bd_ftruncate(bd_dev *dev, uint64_t size)
{
    if (bd_is_invalid_handle(dev)) return -1;
    // A partition's length is fixed by its table; the image behind it holds
    // more partitions.
    if (dev->win_size) return refuse_on_volume(dev, "size change");
    uint64_t abs;
    if (__builtin_add_overflow(dev->win_start, size, &abs) || abs > uint64_t(INT64_MAX)) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "size=%llu out of range", (unsigned long long)size);
        return -1;
    }
    return drv_ioctl(dev, BD_IOCTL_SET_SIZE, &abs, 0);
}

int32_t bd_fsync(bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return -1;
    return drv_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0);
}

int32_t bd_extend_test(bd_dev *dev, int64_t offset, uint64_t length)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (dev->win_size) return refuse_on_volume(dev, "extend test");
    if (dev->drv->id != BD_DRV_FILE && dev->drv->id != BD_DRV_YXD) {
        log_debug("not support\n");
        return 0;
    }
    bd_dev_info info;
    if (bd_get_info(dev, &info) != 0) {
        log_debug("bd_ioctl GET_DEV_INFO failed\n");
        return -1;
    }
    if (info.size_type == BLOCK_SIZE_UNLIMITED) return 0;
    uint64_t rel;
    if (resolve(dev, offset, &rel) != 0) return -1;
    uint64_t end;
    bool overflow = __builtin_add_overflow(rel, length, &end);
    if (!overflow && end <= info.size) return 0;
    if (info.size_type == BLOCK_SIZE_FIXED) {
        log_debug("type==BLOCK_SIZE_FIXED failed\n");
        return 1;
    }
    if (overflow) return 1;
    uint64_t old_abs = drv_size(dev);
    uint64_t pos = dev->pos;
    int32_t grow = bd_ftruncate(dev, end);
    if (old_abs != UINT64_MAX) drv_ioctl(dev, BD_IOCTL_SET_SIZE, &old_abs, 0);
    bd_set_offset(dev, int64_t(pos));
    return grow != 0 ? 1 : 0;
}

// ---- control ----

int32_t bd_get_dev_info_raw(bd_dev *dev, os_file_info *info)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (need_arg(dev, info) != 0) return -1;
    memset(info, 0, sizeof(*info));
    if (drv_ioctl(dev, BD_IOCTL_GET_DRV_INFO, info, sizeof(*info)) != 0) return -1;
    info->sector_size = dev->sector_size;
    info->offset = dev->pos;
    info->size = bd_size(dev);
    return 0;
}

int32_t bd_get_info(bd_dev *dev, bd_dev_info *out)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (need_arg(dev, out) != 0) return -1;
    os_file_info raw;
    if (bd_get_dev_info_raw(dev, &raw) != 0) return -1;
    memset(out, 0, sizeof(*out));
    out->type = raw.type;
    out->size_type = bd_size_type(raw.type);
    out->sector_size = bd_sector_size_valid(raw.sector_size) ? raw.sector_size : 512;
    out->win_start = dev->win_start;
    out->size = raw.size;
    out->offset = raw.offset;
    out->size_type_name = bd_size_type_name(out->size_type);
    str_safecopy_trunc(out->drv_name, sizeof(out->drv_name), dev->drv->name);
    const char *kind = raw.type == BD_TYPE_DEVICE ? "dev"
                       : raw.type == BD_TYPE_DISK ? "disk"
                       : raw.type == BD_TYPE_BDEV ? "bdev"
                                                  : "file";
    str_safecopy_trunc(out->kind_name, sizeof(out->kind_name), kind);
    str_safecopy_trunc(out->info, sizeof(out->info), raw.model);
    return 0;
}

int32_t bd_cache_name(const char *url, char *buf, uint32_t size)
{
    return yxi_cache_name(url, buf, size);
}

int32_t bd_ioctl(bd_dev *dev, int32_t code, void *arg, uint32_t arg_len)
{
    if (code == BD_IOCTL_CACHE_NAME) {
        auto *a = static_cast<bd_cache_name_arg *>(arg);
        return a ? bd_cache_name(a->url, a->buf, a->size) : -1;
    }
    if (bd_is_invalid_handle(dev)) return -1;
    const bool remote = dev->drv->id == BD_DRV_YXD;
    const bool direct = remote_direct(dev);
    switch (code) {
    case BD_IOCTL_IS_FILE:
        if (remote) break;
        if (need_arg(dev, arg)) return -1;
        *static_cast<uint32_t *>(arg) = dev->drv->id == BD_DRV_FILE;
        return 0;
    case BD_IOCTL_GET_HASH_CAPS:
        if (remote) break;
        if (need_arg(dev, arg)) return -1;
        *static_cast<bd_hash_caps *>(arg) = {HASH_CAPS, 0};
        return 0;
    case BD_IOCTL_PWRITEX: {
        if (direct) break;
        if (need_arg(dev, arg)) return -1;
        auto *a = static_cast<bd_pwritex_arg *>(arg);
        a->written = bd_pwritex(dev, a->data, a->length, int64_t(a->offset));
        return a->written < 0 ? -1 : 0;
    }
    case BD_IOCTL_PWRITEX_INIT: {
        if (direct) break;
        if (need_arg(dev, arg)) return -1;
        auto *a = static_cast<bd_pwritex_init_arg *>(arg);
        return bd_pwritex_init(dev, a->pattern, a->length);
    }
    case BD_IOCTL_CHAIN_READ:
    case BD_IOCTL_CHAIN_WRITE:
        if (direct) break;
        return layer_chain(dev, static_cast<bd_chain_arg *>(arg), code == BD_IOCTL_CHAIN_WRITE);
    case BD_IOCTL_HASH_INIT:
        return bd_hash_init(dev, static_cast<bd_hash_setup *>(arg));
    case BD_IOCTL_HASH_CAL: {
        if (need_arg(dev, arg)) return -1;
        auto *a = static_cast<bd_hash_cal_arg *>(arg);
        return bd_hash_cal(dev, int64_t(a->offset), a->length, a->state, a->state_size, a->records,
                           a->records_size);
    }
    case BD_IOCTL_HASH_GET: {
        if (need_arg(dev, arg)) return -1;
        auto *a = static_cast<bd_hash_get_arg *>(arg);
        return bd_hash_get(dev, a->alg, a->out, a->size);
    }
    case BD_IOCTL_HASH_GET2: {
        if (need_arg(dev, arg)) return -1;
        auto *a = static_cast<bd_hash_get2_arg *>(arg);
        return bd_hash_get2(dev, a->text, a->text_size, a->records, a->records_size);
    }
    case BD_IOCTL_BCOUNT_INIT:
        return bd_bcount_init(dev, static_cast<bd_bcount_setup *>(arg));
    case BD_IOCTL_BCOUNT_CAL: {
        if (need_arg(dev, arg)) return -1;
        auto *a = static_cast<bd_count_cal_arg *>(arg);
        return bd_count_cal(dev, int64_t(a->offset), a->length, a->counts, a->counts_size, a->state,
                            a->state_size);
    }
    case BD_IOCTL_SET_OFFSET:
        if (need_arg(dev, arg)) return -1;
        return bd_set_offset(dev, *static_cast<int64_t *>(arg));
    case BD_IOCTL_SEEK: {
        if (need_arg(dev, arg)) return -1;
        auto *a = static_cast<bd_seek_arg *>(arg);
        int64_t r = bd_seek2(dev, int64_t(a->offset), int32_t(a->whence));
        if (r < 0) return -1;
        a->result = uint64_t(r);
        return 0;
    }
    case BD_IOCTL_GET_OFFSET:
        if (need_arg(dev, arg)) return -1;
        *static_cast<uint64_t *>(arg) = dev->pos;
        return 0;
    case BD_IOCTL_SET_SIZE:
        if (need_arg(dev, arg)) return -1;
        return bd_ftruncate(dev, *static_cast<uint64_t *>(arg));
    case BD_IOCTL_GET_SECTOR_SIZE:
        if (need_arg(dev, arg)) return -1;
        *static_cast<uint32_t *>(arg) = dev->sector_size;
        return 0;
    case BD_IOCTL_GET_SIZE_TYPE:
        if (need_arg(dev, arg)) return -1;
        *static_cast<uint32_t *>(arg) = bd_size_type(dev->dev_type);
        return 0;
    case BD_IOCTL_FINISH:
        if (dev->win_size) return refuse_on_volume(dev, "finish");
        break;
    case BD_IOCTL_GET_WINDOW:
        if (need_arg(dev, arg)) return -1;
        *static_cast<bd_window *>(arg) = {dev->win_start, dev->win_size};
        return 0;
    case BD_IOCTL_GET_DRV_INFO:
        return bd_get_dev_info_raw(dev, static_cast<os_file_info *>(arg));
    case BD_IOCTL_GET_DEV_INFO:
        return bd_get_info(dev, static_cast<bd_dev_info *>(arg));
    case BD_IOCTL_GET_LAST_ERROR:
        if (need_arg(dev, arg)) return -1;
        errp_copy_from(static_cast<errp *>(arg), &dev->err);
        return 0;
    case BD_IOCTL_GET_PATH:
        if (need_arg(dev, arg)) return -1;
        *static_cast<const char **>(arg) = dev->path;
        return 0;
    default:
        break;
    }
    return drv_ioctl(dev, code, arg, arg_len);
}

int32_t bd_get_sector_size(bd_dev *dev)
{
    uint32_t s = 0;
    int32_t rc = bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &s, sizeof(s));
    return rc != 0 ? rc : int32_t(s);
}

uint8_t bd_is_file(bd_dev *dev)
{
    uint32_t v = 0;
    return bd_ioctl(dev, BD_IOCTL_IS_FILE, &v, sizeof(v)) == 0 && v ? 1 : 0;
}

int32_t bd_chain_read(bd_dev *dev, bd_chain_arg *arg)
{
    return bd_ioctl(dev, BD_IOCTL_CHAIN_READ, arg, sizeof(*arg));
}

int32_t bd_chain_write(bd_dev *dev, bd_chain_arg *arg)
{
    return bd_ioctl(dev, BD_IOCTL_CHAIN_WRITE, arg, sizeof(*arg));
}

int32_t bd_pwritex_init(bd_dev *dev, int32_t pattern, uint32_t length)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (remote_direct(dev)) {
        bd_pwritex_init_arg a{pattern, length};
        return drv_ioctl(dev, BD_IOCTL_PWRITEX_INIT, &a, sizeof(a));
    }
    dev->pwx.pwrite = cb_pwrite;
    dev->pwx.vperror = cb_vperror;
    dev->pwx.err = &dev->err;
    return pwritex_init(&dev->pwx, dev, pattern, length);
}

int64_t bd_pwritex(bd_dev *dev, const void *data, uint32_t length, int64_t offset)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (offset < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (remote_direct(dev)) {
        bd_pwritex_arg a{data, uint64_t(offset), length, 0};
        if (drv_ioctl(dev, BD_IOCTL_PWRITEX, &a, sizeof(a)) != 0) return -1;
        return a.written;
    }
    if (dev->win_size && (uint64_t(offset) > dev->win_size || length > dev->win_size - uint64_t(offset))) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER,
                   "write offset=%lld len=%u crosses the volume end (size=%llu)", (long long)offset,
                   length, (unsigned long long)dev->win_size);
        return -1;
    }
    return pwritex_exec(&dev->pwx, length, offset);
}

int32_t bd_get_window(bd_dev *dev, bd_window *w)
{
    return bd_ioctl(dev, BD_IOCTL_GET_WINDOW, w, sizeof(*w));
}

int32_t bd_get_zinfo(bd_dev *dev, void *rec16)
{
    if (bd_is_invalid_handle(dev)) return -1;
    return drv_ioctl(dev, BD_IOCTL_GET_ZINFO, rec16, 16);
}

int32_t bd_get_pack_type(bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return -1;
    uint32_t v = 0;
    if (drv_ioctl(dev, BD_IOCTL_GET_PACK_TYPE, &v, sizeof(v)) != 0)
        return dev->err.code == VERR_NOT_SUPPORTED ? 0 : -1;
    return int32_t(v);
}

// ---- compressed copies ----

int32_t bd_zcopy_setup(bd_dev *src, bd_dev *dst, bd_zcopy_rec *rec)
{
    if (bd_is_invalid_handle(src) || bd_is_invalid_handle(dst) || !rec) return -1;
    int32_t st = bd_get_pack_type(src), dt = bd_get_pack_type(dst);
    if (st < 0 || dt < 0) return -1;
    struct zinfo {
        uint32_t is_new, pack, sector_size, block_len;
    } sz{}, dz{};
    const bool src_img = src->drv->id == BD_DRV_YXZ, dst_img = dst->drv->id == BD_DRV_YXZ;
    if (src_img && bd_get_zinfo(src, &sz) != 0) return -1;
    bool on;
    if (dst_img) {
        if (bd_get_zinfo(dst, &dz) != 0) return -1;
        if (dz.is_new) {
            zinfo set{1, uint32_t(st), rec->sector_size, src_img ? sz.block_len : rec->block_len};
            if (drv_ioctl(dst, BD_IOCTL_SET_ZINFO, &set, sizeof(set)) != 0) return -1;
            on = src_img || st != 0;
            rec->block_len = set.block_len;
        } else {
            on = dt == st && (src_img || st != 0);
            rec->block_len = dz.block_len;
        }
    } else if (src_img) {
        on = dt == st;
        rec->block_len = sz.block_len;
    } else {
        on = st == dt && st != 0;
    }
    rec->on = on;
    src->readz_on = on;
    dst->writez_on = on;
    return 0;
}

void bd_zcopy_clear(bd_dev *src, bd_dev *dst)
{
    if (src && !bd_is_invalid_handle(src)) src->readz_on = 0;
    if (dst && !bd_is_invalid_handle(dst)) dst->writez_on = 0;
}

// ---- hashing and counting ----

int32_t bd_hash_init(bd_dev *dev, const bd_hash_setup *setup)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (need_arg(dev, setup) != 0) return -1;
    dev->hash_local = setup->local;
    if (remote_direct(dev) && !setup->local)
        return drv_ioctl(dev, BD_IOCTL_HASH_INIT, const_cast<bd_hash_setup *>(setup), sizeof(*setup));
    if (dev->hash) {
        file_hash_close(dev->hash);
        dev->hash = nullptr;
    }
    file_hash_param p{};
    p.flags = setup->flags;
    p.file = dev;
    p.read = cb_hash_read;
    p.vperror = cb_vperror;
    uint64_t size = bd_size(dev);
    p.file_size = size == UINT64_MAX ? 0 : int64_t(size);
    p.block_size = setup->block_size;
    p.parallel = setup->mode;
    dev->hash = file_hash_open(&p, &dev->err);
    return dev->hash ? 0 : -1;
}

int32_t bd_hash_cal(bd_dev *dev, int64_t offset, uint32_t length, char *state, uint32_t state_size,
                    char *records, uint32_t records_size)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (offset < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (remote_direct(dev) && !dev->hash_local) {
        bd_hash_cal_arg a{uint64_t(offset), length, state, state_size, records, records_size};
        return drv_ioctl(dev, BD_IOCTL_HASH_CAL, &a, sizeof(a));
    }
    if (!dev->hash) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "hash not initialised");
        return -1;
    }
    if (file_hash_cal_thread_pool(dev->hash, uint64_t(offset), length) != 0) return -1;
    if (state && state_size && file_hash_get_ctx(dev->hash, state, state_size) != 0) return -1;
    if (records && records_size && file_hash_get_records(dev->hash, records, records_size) != 0)
        return -1;
    return 0;
}

int32_t bd_hash_get(bd_dev *dev, uint32_t alg, void *out, uint32_t size)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (remote_direct(dev) && !dev->hash_local) {
        bd_hash_get_arg a{alg, out, size};
        return drv_ioctl(dev, BD_IOCTL_HASH_GET, &a, sizeof(a));
    }
    if (!dev->hash) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "hash not initialised");
        return -1;
    }
    return file_hash_final(dev->hash, alg, out, size);
}

int32_t bd_hash_get2(bd_dev *dev, char *text, uint32_t text_size, char *records,
                     uint32_t records_size)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (remote_direct(dev) && !dev->hash_local) {
        bd_hash_get2_arg a{text, text_size, records, records_size};
        return drv_ioctl(dev, BD_IOCTL_HASH_GET2, &a, sizeof(a));
    }
    if (!dev->hash) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "hash not initialised");
        return -1;
    }
    if (text && text_size && file_hash_get_ctx(dev->hash, text, text_size) != 0) return -1;
    if (records && records_size && file_hash_get_records(dev->hash, records, records_size) != 0)
        return -1;
    return 0;
}

int32_t bd_bcount_init(bd_dev *dev, const bd_bcount_setup *setup)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (need_arg(dev, setup) != 0) return -1;
    dev->bcount_local = setup->local;
    if (remote_direct(dev) && !setup->local)
        return drv_ioctl(dev, BD_IOCTL_BCOUNT_INIT, const_cast<bd_bcount_setup *>(setup),
                         sizeof(*setup));
    if (dev->bcount) {
        file_bcount_close(dev->bcount);
        dev->bcount = nullptr;
    }
    file_bcount_param p{};
    p.handle = dev;
    p.pread = cb_pread;
    p.vperror = cb_vperror;
    p.block_size = setup->block_size;
    p.use_pool = setup->mode;
    p.saved = setup->state[0] ? setup->state : nullptr;
    dev->bcount = file_bcount_open(&p, &dev->err);
    return dev->bcount ? 0 : -1;
}

int32_t bd_count_cal(bd_dev *dev, int64_t offset, uint32_t length, char *counts,
                     uint32_t counts_size, char *state, uint32_t state_size)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (offset < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (remote_direct(dev) && !dev->bcount_local) {
        bd_count_cal_arg a{uint64_t(offset), length, counts, counts_size, state, state_size};
        return drv_ioctl(dev, BD_IOCTL_BCOUNT_CAL, &a, sizeof(a));
    }
    if (!dev->bcount) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "byte count not initialised");
        return -1;
    }
    if (file_bcount_cal_thread_pool(dev->bcount, offset, length) != 0) return -1;
    if (counts && counts_size && file_bcount_get_text(dev->bcount, counts, counts_size) != 0)
        return -1;
    if (state && state_size && file_bcount_get_text(dev->bcount, state, state_size) != 0) return -1;
    return 0;
}

bool bd_is_optical_image(const char *path)
{
    bd_dev *dev = bd_open(path, PL_OF_RO, nullptr);
    if (!dev) return false;
    uint8_t buf[2048];
    int32_t n = bd_pread(dev, buf, sizeof(buf), 32768);
    bd_close(dev);
    if (n != int32_t(sizeof(buf))) return false;
    static const uint8_t iso[7] = {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01};
    static const uint8_t udf[7] = {0x00, 0x42, 0x45, 0x41, 0x30, 0x31, 0x01};
    return !memcmp(buf, iso, 7) || !memcmp(buf, udf, 7);
}

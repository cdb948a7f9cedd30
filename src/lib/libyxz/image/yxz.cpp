// The compressed block image. Reading locates a block by walking the
// records from the nearest known index entry (or the block after the last
// one located) through a read-ahead buffer, then unpacks it straight into
// the caller's buffer when the caller wants the whole block, else through a
// one-block cache. Writing appends one record per block in one write call
// and offers the record's position to the side file's index.
//
// A write open makes the image safe to append to: a tail record is moved
// back into a fresh side file, and the records behind the last index entry
// are walked and checked (both zlen words), so the length comes from the
// records themselves and a torn record left by a crash is cut off. A
// read-only open of an image that may still grow walks the same records
// in memory, so an image whose writer was killed before it stored its
// length reads whole; it writes nothing. Only a write open ever touches
// the side file.
#include "libyxz/image/yxz.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpack/codec/zcomp.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/new_errp.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"

namespace
{

constexpr uint32_t MAX_TAIL_LEN = 0x6400000;
constexpr size_t RB_SIZE = 1u << 20;
constexpr uint32_t GUID_LEN = 16;

enum : uint32_t {
    H_MAGIC = 0,
    H_MAJOR = 4,
    H_MINOR = 6,
    H_PACK = 8,
    H_BLOCK_LEN = 12,
    H_SECTOR = 16,
    H_FILE_LEN = 24,
    H_OFF_BLKSIZE = 32,
    H_OFF_CACHE = 40,
    H_GUID = 48,
};

// A block record: its stored length zlen (u32), the zlen stored bytes, zero
// padding to a multiple of 4, and zlen again. The tail index record: tlen
// (u32, the entries' length | YXZ_TAIL_BIT), the entries, tlen again. The
// side file: the image's GUID, then the entries. An index entry is the u64
// file offset of a record. All in the image's byte order.
constexpr uint32_t REC_LEN_WORD = 4;
constexpr uint32_t IDX_ENTRY = 8;
constexpr uint32_t SIDE_GUID = 0, SIDE_ENTRIES = GUID_LEN;

uint64_t round4(uint64_t n)
{
    return (n + 3) & ~uint64_t(3);
}

// The file bytes of a block record of zlen stored bytes.
uint64_t record_size(uint64_t zlen)
{
    return 2 * REC_LEN_WORD + round4(zlen);
}

} // namespace

struct yxz_file {
    os_file *f = nullptr;
    uint32_t oflags = 0;
    bool write = false;
    int32_t swap = 0;
    errp *e = nullptr;
    std::string side_name;
    bool complete = false, is_new = false, hdr_pending = false, tail_met = false;
    bool len_dirty = false, finished = false;
    uint64_t fsize = 0;      // file size as last known
    uint64_t append_pos = 0; // where the next record goes
    uint64_t walk_uoff = 0, walk_foff = YXZ_HDR_SIZE;
    uint64_t cur = 0;
    uint8_t hdr[YXZ_HDR_SIZE] = {};
    uint32_t pack_type = 1, block_len = 0, sector_size = 512, off_blksize = YXZ_DEF_OFF_BLKSIZE;
    uint64_t file_len = 0, off_cache = 0;
    uint64_t step = 0;
    // codec and its buffers
    zcomp z{};
    bool z_open = false;
    std::unique_ptr<uint8_t[]> cache, stored;
    uint64_t cache_off = 0;
    uint32_t cache_len = 0;
    bool cache_valid = false;
    // index: idx[k] is the file offset of the block at k * step; idx[0] = 64
    std::vector<uint64_t> idx;
    // side file
    os_file *sf = nullptr;
    uint64_t side_entries = 0;
    // read-ahead buffer
    std::unique_ptr<uint8_t[]> rb;
    uint64_t rb_off = 0;
    size_t rb_len = 0;
    uint64_t walks = 0, walk_max = 0;
};

namespace
{

int32_t fail(yxz_file *f, int32_t code, const char *what)
{
    ERRP_SET(f->e, code, "%s", what);
    return -1;
}

int32_t os_fail(yxz_file *f, const char *what)
{
    int eno = errno ? errno : EIO;
    log_error("%s [%s] errno=%d\n", what, os_file_name(f->f), eno);
    ERRP_SET(f->e, os_verr_get(eno), "%s: %s", what, strerror(eno));
    return -1;
}

// ---- file access ----

// n bytes at off through the read-ahead buffer: 0 with *p set, 1 when the
// file ends first, -1 on an I/O failure (recorded).
int32_t peek(yxz_file *f, uint64_t off, size_t n, const uint8_t **p)
{
    if (n > RB_SIZE) return -1;
    if (off >= f->rb_off && off - f->rb_off + n <= f->rb_len) {
        *p = f->rb.get() + (off - f->rb_off);
        return 0;
    }
    if (!f->rb) {
        f->rb.reset(new (std::nothrow) uint8_t[RB_SIZE]);
        if (!f->rb) return fail(f, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    f->rb_len = 0;
    int64_t got = os_file_pread_full(f->f, f->rb.get(), RB_SIZE, off);
    if (got < 0) return os_fail(f, "read");
    f->rb_off = off;
    f->rb_len = size_t(got);
    if (size_t(got) < n) return 1;
    *p = f->rb.get();
    return 0;
}

void rb_drop(yxz_file *f)
{
    f->rb_len = 0;
}

// Copies n bytes at off: 0, 1 when the file ends first, -1.
int32_t read_at(yxz_file *f, uint64_t off, void *dst, size_t n)
{
    if (n <= RB_SIZE / 2) {
        const uint8_t *p;
        int32_t r = peek(f, off, n, &p);
        if (r == 0) memcpy(dst, p, n);
        return r;
    }
    int64_t got = os_file_pread_full(f->f, dst, n, off);
    if (got < 0) return os_fail(f, "read");
    return size_t(got) < n ? 1 : 0;
}

int32_t update_len(yxz_file *f)
{
    uint8_t b[8];
    mem_put_ord64(f->swap, b, 0, f->file_len);
    mem_put_ord64(f->swap, f->hdr, H_FILE_LEN, f->file_len);
    if (os_file_pwrite_full(f->f, b, 8, H_FILE_LEN) != 0) return os_fail(f, "write header");
    f->len_dirty = false;
    return 0;
}

void set_step(yxz_file *f)
{
    uint64_t ob = f->off_blksize ? f->off_blksize : YXZ_DEF_OFF_BLKSIZE;
    f->step = f->block_len ? ob / f->block_len * f->block_len : 0;
}

// ---- codec ----

int32_t pack_init(yxz_file *f)
{
    if (f->z_open) return 0;
    zcomp_init();
    memset(&f->z, 0, sizeof(f->z));
    f->z.id = int32_t(f->pack_type);
    if (zcomp_open_ex(&f->z) != 0) {
        log_error("zcomp_open_ex pack_type=%d failed\n", int(f->pack_type));
        return fail(f, VERR_INVALID_PARAMETER, "zcomp_open_ex failed");
    }
    f->cache.reset(new (std::nothrow) uint8_t[f->block_len]);
    f->stored.reset(new (std::nothrow) uint8_t[record_size(2 * uint64_t(f->block_len))]);
    if (!f->cache || !f->stored) {
        zcomp_close(&f->z);
        f->cache.reset();
        f->stored.reset();
        return fail(f, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    f->z_open = true;
    return 0;
}

// ---- index ----

// The pair (uncompressed offset, file offset) of a record reached; kept when
// it is the next entry not known yet.
void idx_offer(yxz_file *f, uint64_t uoff, uint64_t foff)
{
    if (!f->step || uoff % f->step || uoff / f->step != f->idx.size()) return;
    if (uoff >= f->file_len) return;
    f->idx.push_back(foff);
}

// Entries 1, 2, ... from a buffer in the image's byte order, kept while
// they rise inside the file and the image holds their offsets.
size_t idx_load(yxz_file *f, const uint8_t *buf, size_t count, uint64_t limit)
{
    f->idx.assign(1, YXZ_HDR_SIZE);
    uint64_t max_entries = f->step ? f->file_len / f->step : 0;
    for (size_t j = 0; j < count && j < max_entries; ++j) {
        uint64_t v = mem_get_ord64(f->swap, buf, IDX_ENTRY * j);
        if (v <= f->idx.back() || v >= limit) break;
        f->idx.push_back(v);
    }
    return f->idx.size() - 1;
}

// The side file's entries (after the GUID check): 0, or -1 for a missing,
// broken or foreign side file.
int32_t side_read(yxz_file *f, std::vector<uint8_t> *out)
{
    os_file *h = os_file_open(f->side_name.c_str(), PL_OF_RO);
    if (!h) return -1;
    int64_t sz = os_file_size(h);
    int32_t rc = -1;
    if (sz < int64_t(SIDE_ENTRIES) || sz % IDX_ENTRY) {
        log_debug("cache_file len=%lld error\n", (long long)sz);
    } else {
        out->resize(size_t(sz));
        if (os_file_pread_full(h, out->data(), size_t(sz), 0) == sz &&
            memcmp(out->data() + SIDE_GUID, f->hdr + H_GUID, GUID_LEN) == 0) {
            out->erase(out->begin(), out->begin() + SIDE_ENTRIES);
            rc = 0;
        } else {
            log_debug("guid unequal error\n");
        }
    }
    os_file_close(h);
    return rc;
}

// Opens the side file for appending entries; fresh empties it first. A
// broken or foreign one fails with VERR_INVALID_FILE_HEAD.
int32_t side_open(yxz_file *f, bool fresh)
{
    uint32_t fl = PL_OF_RW | PL_OF_CREAT | (fresh ? uint32_t(PL_OF_TRUNC) : 0u);
    errno = 0;
    os_file_ptr h(os_file_open(f->side_name.c_str(), fl));
    if (!h) return os_fail(f, "open side file");
    int64_t sz = os_file_size(h.get());
    if (sz == 0) {
        if (os_file_pwrite_full(h.get(), f->hdr + H_GUID, GUID_LEN, SIDE_GUID) != 0)
            return os_fail(f, "write side file");
        sz = SIDE_ENTRIES;
    } else {
        uint8_t g[GUID_LEN];
        if (sz < int64_t(SIDE_ENTRIES) || sz % IDX_ENTRY ||
            os_file_pread_full(h.get(), g, GUID_LEN, SIDE_GUID) != GUID_LEN ||
            memcmp(g, f->hdr + H_GUID, GUID_LEN) != 0) {
            log_error("side file [%s] len=%lld does not belong to the image\n",
                      f->side_name.c_str(), (long long)sz);
            return fail(f, VERR_INVALID_FILE_HEAD, "side file does not belong to the image");
        }
    }
    if (f->sf) os_file_close(f->sf);
    f->sf = h.release();
    f->side_entries = uint64_t(sz - SIDE_ENTRIES) / IDX_ENTRY;
    log_verb("ctx->last_idx=%d\n", int(f->side_entries));
    return 0;
}

// Cuts the side file to its first n entries.
int32_t side_cut(yxz_file *f, uint64_t n)
{
    if (n >= f->side_entries) return 0;
    if (!os_file_ftruncate(f->sf, int64_t(SIDE_ENTRIES + IDX_ENTRY * n)))
        return os_fail(f, "truncate side file");
    f->side_entries = n;
    return 0;
}

// After an append of the block at old_len whose record starts at foff.
int32_t side_offer(yxz_file *f, uint64_t old_len, uint64_t foff)
{
    if (!f->sf || !f->step || old_len == 0 || old_len % f->step) return 0;
    if (old_len / f->step != f->side_entries + 1) return 0;
    uint8_t b[IDX_ENTRY];
    mem_put_ord64(f->swap, b, 0, foff);
    if (os_file_pwrite_full(f->sf, b, IDX_ENTRY, SIDE_ENTRIES + IDX_ENTRY * f->side_entries) != 0)
        return os_fail(f, "write side file");
    f->side_entries++;
    return 0;
}

// The tail record's entries (mode load): 0, or -1 with -2 recorded.
int32_t tail_read(yxz_file *f, std::vector<uint8_t> *out)
{
    uint64_t size = f->fsize, oc = f->off_cache;
    uint8_t w1[REC_LEN_WORD], w2[REC_LEN_WORD];
    if (oc + 2 * REC_LEN_WORD >= size)
        return fail(f, VERR_INVALID_PARAMETER, "off cache position error");
    if (read_at(f, oc, w1, REC_LEN_WORD) != 0 ||
        read_at(f, size - REC_LEN_WORD, w2, REC_LEN_WORD) != 0)
        return fail(f, VERR_INVALID_PARAMETER, "off cache read error");
    uint32_t t1 = mem_get_ord32(f->swap, w1, 0), t2 = mem_get_ord32(f->swap, w2, 0);
    if (t1 != t2) {
        log_error("off_cache tlen=%x != tlen1=%x\n", t1, t2);
        return fail(f, VERR_INVALID_PARAMETER, "off cache len data error");
    }
    if (!(t1 & YXZ_TAIL_BIT)) {
        log_error("off cache len data error\n");
        return fail(f, VERR_INVALID_PARAMETER, "off cache len data error");
    }
    uint32_t len = t1 & ~YXZ_TAIL_BIT;
    if (len < IDX_ENTRY || len > MAX_TAIL_LEN || len % IDX_ENTRY) {
        log_error("tlen=%u off cache len data error2\n", len);
        return fail(f, VERR_INVALID_PARAMETER, "off cache len data error2");
    }
    if (uint64_t(len) != size - oc - 2 * REC_LEN_WORD) {
        log_error("len=%u tlen=%u off cache len data error3\n",
                  unsigned(size - oc - 2 * REC_LEN_WORD), len);
        return fail(f, VERR_INVALID_PARAMETER, "off cache len data error3");
    }
    out->resize(len);
    int64_t got = os_file_pread_full(f->f, out->data(), len, oc + REC_LEN_WORD);
    if (got < 0) return os_fail(f, "read");
    if (got != int64_t(len)) return fail(f, VERR_INVALID_PARAMETER, "off cache read error");
    return 0;
}

// Index for reading: from the tail record, else from the side file.
int32_t index_enable(yxz_file *f)
{
    f->idx.assign(1, YXZ_HDR_SIZE);
    std::vector<uint8_t> buf;
    if (f->off_cache) {
        if (tail_read(f, &buf) != 0) {
            log_error("yxz_off_cache_init_form_file failed\n");
            return -1;
        }
        size_t n = buf.size() / IDX_ENTRY;
        if (idx_load(f, buf.data(), n, f->off_cache) != n) {
            log_error("last_idx=%d max_idx=%d\n", int(n), int(f->idx.size()));
            return fail(f, VERR_INVALID_PARAMETER, "off cache entries error");
        }
        return 0;
    }
    log_debug("load woff_name %s\n", f->side_name.c_str());
    if (side_read(f, &buf) == 0 && !buf.empty()) {
        size_t n = idx_load(f, buf.data(), buf.size() / IDX_ENTRY, f->fsize);
        log_debug("off_cache_set_buf woff_wlen=%u ret=%d\n", unsigned(buf.size()), int(n));
    }
    return 0;
}

// ---- locating and reading blocks ----

int32_t locate(yxz_file *f, uint64_t uoff, uint64_t *foff)
{
    if (uoff % f->block_len) return fail(f, VERR_INVALID_PARAMETER, "offset not block aligned");
    uint64_t u = 0, p = YXZ_HDR_SIZE;
    if (uoff == f->walk_uoff) {
        *foff = f->walk_foff;
        return 0;
    }
    if (f->step && !f->idx.empty()) {
        uint64_t k = uoff / f->step;
        if (k >= f->idx.size()) k = f->idx.size() - 1;
        u = k * f->step;
        p = f->idx[k];
    }
    if (f->walk_uoff < uoff && f->walk_uoff > u) {
        u = f->walk_uoff;
        p = f->walk_foff;
    }
    uint64_t n = 0;
    while (u < uoff) {
        const uint8_t *w;
        int32_t r = peek(f, p, REC_LEN_WORD, &w);
        if (r < 0) return -1;
        uint32_t zlen = r == 0 ? mem_get_ord32(f->swap, w, 0) & ~YXZ_TAIL_BIT : 0;
        if (r > 0 || zlen == 0 || zlen > 2 * f->block_len) {
            log_error("zlen=0x%x data baby error!\n", zlen);
            return fail(f, VERR_INVALID_FILE_BODY, "block record error");
        }
        p += record_size(zlen);
        u += f->block_len;
        ++n;
        idx_offer(f, u, p);
    }
    f->walks += n;
    if (n > f->walk_max) f->walk_max = n;
    f->walk_uoff = u;
    f->walk_foff = p;
    *foff = p;
    return 0;
}

uint32_t block_size_at(const yxz_file *f, uint64_t uoff)
{
    uint64_t left = f->file_len - uoff;
    return left < f->block_len ? uint32_t(left) : f->block_len;
}

// The stored bytes of the block at uoff (aligned, below file_len): 1 with
// *data and *zlen set, 0 at the tail record or the file end, -1.
int32_t stored_at(yxz_file *f, uint64_t uoff, const uint8_t **data, uint32_t *zlen, uint32_t cap,
                  uint8_t *dst)
{
    uint64_t foff;
    if (locate(f, uoff, &foff) != 0) return -1;
    const uint8_t *w;
    int32_t r = peek(f, foff, REC_LEN_WORD, &w);
    if (r < 0) return -1;
    if (r > 0) return 0;
    uint32_t z = mem_get_ord32(f->swap, w, 0);
    if (z & YXZ_TAIL_BIT) {
        f->tail_met = true;
        if ((z & ~YXZ_TAIL_BIT) > 2 * f->block_len)
            log_error("offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)uoff,
                      (unsigned long long)foff, z);
        return 0;
    }
    if (z == 0) {
        log_error("zlen==0 bad block\n");
        return fail(f, VERR_IO_ERROR, "zlen==0 bad block");
    }
    if (z > 2 * f->block_len) return fail(f, VERR_INVALID_FILE_BODY, "block record length error");
    if (dst && z > cap) return fail(f, VERR_INVALID_PARAMETER, "buffer too small for the block");
    if (!dst && z <= RB_SIZE) {
        r = peek(f, foff + REC_LEN_WORD, z, data);
    } else {
        uint8_t *to = dst ? dst : f->stored.get();
        r = read_at(f, foff + REC_LEN_WORD, to, z);
        *data = to;
    }
    if (r < 0) return -1;
    if (r > 0) return fail(f, VERR_IO_ERROR, "block record cut short");
    *zlen = z;
    f->walk_uoff = uoff + block_size_at(f, uoff);
    f->walk_foff = foff + record_size(z);
    return 1;
}

// Unpacks the block at uoff into dst (room for its length): its length, or -1.
int64_t read_block(yxz_file *f, uint64_t uoff, uint8_t *dst)
{
    if (pack_init(f) != 0) return -1;
    uint32_t want = block_size_at(f, uoff);
    bool to_cache = dst == f->cache.get();
    if (to_cache && f->cache_valid && f->cache_off == uoff) return f->cache_len;
    if (to_cache) f->cache_valid = false;
    const uint8_t *data;
    uint32_t zlen;
    int32_t r = stored_at(f, uoff, &data, &zlen, 0, nullptr);
    if (r < 0) return -1;
    if (r == 0) return fail(f, VERR_INVALID_FILE_BODY, "block missing before the image length");
    int32_t n = zcomp_decompress(&f->z, data, zlen, dst, want);
    if (n < 0) return fail(f, VERR_IO_ERROR, "block does not unpack");
    if (uint32_t(n) != want) {
        log_error("offset=%llu unpacked=%d want=%u\n", (unsigned long long)uoff, n, want);
        return fail(f, VERR_INVALID_FILE_BODY, "block unpacks to a wrong length");
    }
    if (to_cache) {
        f->cache_off = uoff;
        f->cache_len = want;
        f->cache_valid = true;
    }
    return want;
}

// ---- appending ----

int32_t write_header(yxz_file *f)
{
    if (os_file_pwrite_full(f->f, f->hdr, YXZ_HDR_SIZE, 0) != 0) return os_fail(f, "write header");
    f->hdr_pending = false;
    f->is_new = false;
    f->append_pos = YXZ_HDR_SIZE;
    f->fsize = YXZ_HDR_SIZE;
    return 0;
}

int32_t check_append(yxz_file *f, uint64_t offset, uint32_t len)
{
    if (!f->write || f->complete || f->finished)
        return fail(f, VERR_WRITE_PROTECT, verr2str(VERR_WRITE_PROTECT));
    if (offset != YXZ_CUR && offset != f->file_len) {
        log_error("offset=%llu file_len=%llu\n", (unsigned long long)offset,
                  (unsigned long long)f->file_len);
        return fail(f, VERR_INVALID_PARAMETER, "Only supports tail write data");
    }
    if (f->hdr_pending && f->block_len == 0 && len) {
        f->block_len = YXZ_DEF_BLOCK_LEN;
        mem_put_ord32(f->swap, f->hdr, H_BLOCK_LEN, f->block_len);
        set_step(f);
    }
    if (f->hdr_pending && f->step < f->block_len) {
        // an index step below one block would make the image unreadable
        f->off_blksize = YXZ_DEF_OFF_BLKSIZE;
        mem_put_ord32(f->swap, f->hdr, H_OFF_BLKSIZE, f->off_blksize);
        set_step(f);
    }
    return 0;
}

// Appends one record whose stored bytes are in iov[1] (iov[0] and iov[2]
// are filled here), for len uncompressed bytes.
int32_t append_record(yxz_file *f, const uint8_t *data, uint32_t zlen, uint32_t len, bool inplace)
{
    if (!f->sf && side_open(f, f->hdr_pending) != 0) {
        ERRP_SET(f->e, VERR_WRITE_PROTECT, "%s", verr2str(VERR_WRITE_PROTECT));
        return -1;
    }
    if (f->hdr_pending && write_header(f) != 0) return -1;
    rb_drop(f);
    uint8_t head[REC_LEN_WORD], tail[3 + REC_LEN_WORD] = {};
    uint32_t pad = uint32_t(round4(zlen) - zlen);
    mem_put_ord32(f->swap, head, 0, zlen);
    mem_put_ord32(f->swap, tail, pad, zlen);
    uint64_t rec = record_size(zlen), at = f->append_pos;
    int32_t n;
    errno = 0;
    if (inplace) {
        // data sits at stored + REC_LEN_WORD with room behind it
        uint8_t *p = const_cast<uint8_t *>(data) - REC_LEN_WORD;
        memcpy(p, head, REC_LEN_WORD);
        memcpy(p + REC_LEN_WORD + zlen, tail, pad + REC_LEN_WORD);
        n = os_file_pwrite_full(f->f, p, rec, at) == 0 ? int32_t(rec) : -1;
    } else {
        iovec v[3] = {{head, REC_LEN_WORD},
                      {const_cast<uint8_t *>(data), zlen},
                      {tail, size_t(pad) + REC_LEN_WORD}};
        n = os_file_pwritv(f->f, v, 3, int64_t(at));
        if (n >= 0 && uint64_t(n) != rec) {
            // a short vector write: finish it plainly
            std::vector<uint8_t> all(rec);
            memcpy(all.data(), head, REC_LEN_WORD);
            memcpy(all.data() + REC_LEN_WORD, data, zlen);
            memcpy(all.data() + REC_LEN_WORD + zlen, tail, pad + REC_LEN_WORD);
            n = os_file_pwrite_full(f->f, all.data(), rec, at) == 0 ? int32_t(rec) : -1;
        }
    }
    if (n < 0) {
        int eno = errno;
        os_file_ftruncate(f->f, int64_t(at));
        errno = eno;
        return os_fail(f, "write block");
    }
    uint64_t old = f->file_len;
    f->file_len += len;
    f->len_dirty = true;
    f->append_pos = at + rec;
    f->fsize = f->append_pos;
    if (len < f->block_len) {
        f->complete = true;
        if (update_len(f) != 0) {
            f->file_len = old;
            f->complete = false;
            os_file_ftruncate(f->f, int64_t(at));
            f->append_pos = f->fsize = at;
            return -1;
        }
    }
    idx_offer(f, old, at);
    if (side_offer(f, old, at) != 0) return -1;
    if (f->cache_valid && f->cache_off == old) f->cache_valid = false;
    f->cur = f->file_len;
    return 0;
}

// Walks the records from the last index entry to the end of the file and
// takes what is whole, in memory only: the length and the index entries
// come from the records, *end is where the last whole record ends.
int32_t walk_records(yxz_file *f, uint64_t *end)
{
    uint64_t k = f->idx.size() - 1;
    uint64_t u = k * f->step, p = f->idx[k];
    uint64_t last_at = 0, count = 0;
    uint32_t last_z = 0;
    f->file_len = UINT64_MAX; // lets idx_offer take entries while walking
    for (;;) {
        const uint8_t *w;
        int32_t r = peek(f, p, REC_LEN_WORD, &w);
        if (r < 0) return -1;
        if (r > 0) break;
        uint32_t z = mem_get_ord32(f->swap, w, 0);
        if (z == 0 || z > 2 * f->block_len) break;
        uint64_t rec_end = p + record_size(z);
        if (rec_end > f->fsize) break;
        r = peek(f, rec_end - REC_LEN_WORD, REC_LEN_WORD, &w);
        if (r < 0) return -1;
        if (r > 0 || mem_get_ord32(f->swap, w, 0) != z) break;
        idx_offer(f, u, p);
        last_at = p;
        last_z = z;
        ++count;
        u += f->block_len;
        p = rec_end;
    }
    if (count) {
        // only the last block may be short: unpack it for its length
        if (pack_init(f) != 0) return -1;
        int32_t r = read_at(f, last_at + REC_LEN_WORD, f->stored.get(), last_z);
        int32_t n = r == 0 ? zcomp_decompress(&f->z, f->stored.get(), last_z, f->cache.get(),
                                             f->block_len)
                           : -1;
        if (n <= 0) {
            log_warn("last block at %llu does not unpack: not part of the image\n",
                     (unsigned long long)last_at);
            p = last_at;
            u -= f->block_len;
        } else {
            u = u - f->block_len + uint32_t(n);
        }
    }
    while (f->idx.size() > 1 && (f->idx.size() - 1) * f->step >= u) f->idx.pop_back();
    f->file_len = u;
    f->complete = f->file_len % f->block_len != 0;
    *end = p;
    return 0;
}

// A crash tears at most the record being written: more than that behind
// the last whole record (at end) is damage, VERR_INVALID_FILE_BODY.
int32_t check_behind(yxz_file *f, uint64_t end)
{
    if (end >= f->fsize || f->fsize - end <= 12 + 2 * uint64_t(f->block_len)) return 0;
    log_error("[%s] %llu bytes behind the last whole record at %llu\n", os_file_name(f->f),
              (unsigned long long)(f->fsize - end), (unsigned long long)end);
    return fail(f, VERR_INVALID_FILE_BODY, "records do not check; the image is left as it is");
}

// A write open: what walk_records found becomes the file. A torn last
// record is cut, the stored length and the side file follow the records.
int32_t recover(yxz_file *f)
{
    uint64_t p = 0;
    if (walk_records(f, &p) != 0 || check_behind(f, p) != 0) return -1;
    if (p < f->fsize) {
        log_warn("[%s] %llu bytes behind the last whole record cut\n", os_file_name(f->f),
                 (unsigned long long)(f->fsize - p));
        rb_drop(f);
        if (!os_file_ftruncate(f->f, int64_t(p))) return os_fail(f, "truncate");
        f->fsize = p;
    }
    f->append_pos = p;
    if (mem_get_ord64(f->swap, f->hdr, H_FILE_LEN) != f->file_len && update_len(f) != 0) return -1;
    // the side file holds exactly the entries the records give
    if (side_cut(f, f->idx.size() - 1) != 0) return -1;
    for (uint64_t j = f->side_entries + 1; j < f->idx.size(); ++j) {
        uint8_t b[IDX_ENTRY];
        mem_put_ord64(f->swap, b, 0, f->idx[j]);
        if (os_file_pwrite_full(f->sf, b, IDX_ENTRY, SIDE_ENTRIES + IDX_ENTRY * (j - 1)) != 0)
            return os_fail(f, "write side file");
        f->side_entries = j;
    }
    return 0;
}

// A read-only open of an image that may still grow (no tail record, last
// block whole): its writer may have died before it stored the length, so
// the records decide it as a write open would find it, but nothing is
// written and a torn last record is only left out. Records that end before
// the stored length are damage: the stored length stays, and reads fail
// where the records do.
int32_t open_growing_ro(yxz_file *f)
{
    const uint64_t stored = f->file_len;
    std::vector<uint8_t> buf;
    f->file_len = UINT64_MAX; // every side-file entry the file holds
    f->idx.assign(1, YXZ_HDR_SIZE);
    log_debug("load woff_name %s\n", f->side_name.c_str());
    if (side_read(f, &buf) == 0 && !buf.empty()) {
        size_t n = idx_load(f, buf.data(), buf.size() / 8, f->fsize);
        log_debug("off_cache_set_buf woff_wlen=%u ret=%d\n", unsigned(buf.size()), int(n));
    }
    uint64_t end = 0;
    int32_t r = walk_records(f, &end);
    rb_drop(f);
    if (r != 0) return -1;
    if (f->file_len < stored) {
        log_error("[%s] records end at %llu, before the stored length %llu\n", os_file_name(f->f),
                  (unsigned long long)f->file_len, (unsigned long long)stored);
        f->file_len = stored;
        f->complete = false;
        return index_enable(f);
    }
    if (f->file_len > stored) {
        if (check_behind(f, end) != 0) return -1;
        log_warn("[%s] was not closed: length %llu from its records (stored %llu)\n",
                 os_file_name(f->f), (unsigned long long)f->file_len, (unsigned long long)stored);
    }
    if (end < f->fsize)
        log_warn("[%s] %llu bytes behind the last whole record left out\n", os_file_name(f->f),
                 (unsigned long long)(f->fsize - end));
    return 0;
}

// A write open of an image with blocks: a tail record goes back into a fresh
// side file, then the records are checked from the last entry on.
int32_t open_for_append(yxz_file *f)
{
    std::vector<uint8_t> buf;
    if (f->off_cache) {
        if (tail_read(f, &buf) != 0) return -1;
        size_t n = buf.size() / IDX_ENTRY;
        idx_load(f, buf.data(), n, f->off_cache);
        if (side_open(f, true) != 0) return -1;
        uint8_t z[8] = {};
        mem_put_ord64(f->swap, f->hdr, H_OFF_CACHE, 0);
        if (os_file_pwrite_full(f->f, z, 8, H_OFF_CACHE) != 0) return os_fail(f, "write header");
        rb_drop(f);
        if (!os_file_ftruncate(f->f, int64_t(f->off_cache))) return os_fail(f, "truncate");
        f->fsize = f->off_cache;
        f->off_cache = 0;
        f->side_entries = 0;
    } else {
        if (side_open(f, false) != 0) return -1;
        buf.resize(size_t(IDX_ENTRY * f->side_entries));
        if (!buf.empty() &&
            os_file_pread_full(f->sf, buf.data(), buf.size(), SIDE_ENTRIES) != int64_t(buf.size()))
            return os_fail(f, "read side file");
        f->file_len = UINT64_MAX;
        idx_load(f, buf.data(), f->side_entries, f->fsize);
    }
    return recover(f);
}

void release(yxz_file *f)
{
    if (f->z_open) zcomp_close(&f->z);
    if (f->sf) os_file_close(f->sf);
    if (f->f) os_file_close(f->f);
    delete f;
}

// The image until yxz_open hands it out: released without a header update.
using yxz_owner = std::unique_ptr<yxz_file, pl_closer<release>>;

} // namespace

yxz_file *yxz_open(const char *path, uint32_t flags, errp *e)
{
    if (!path || !e) return nullptr;
    yxz_owner f(pl_new_errp<yxz_file>(e));
    if (!f) return nullptr;
    f->e = e;
    f->write = flags & (PL_OF_WO | PL_OF_RW);
    if (f->write)
        flags = (flags & ~(PL_OF_WO | PL_OF_APPEND | PL_OF_RO)) | PL_OF_RW;
    else
        flags |= PL_OF_RO;
    f->oflags = flags;
    f->side_name = std::string(path) + "_off";
    f->f = os_file_open2s(path, flags, 0, e);
    if (!f->f) return nullptr;
    int64_t size = os_file_size(f->f);
    if (size < 0) {
        os_fail(f.get(), "size");
        return nullptr;
    }
    f->fsize = uint64_t(size);
    if (size == 0) {
        memcpy(f->hdr, "YXZ0", 4);
        mem_put_le16(f->hdr, H_MAJOR, 1);
        mem_put_le16(f->hdr, H_MINOR, 0);
        mem_put_le32(f->hdr, H_PACK, 1);
        mem_put_le32(f->hdr, H_SECTOR, 512);
        mem_put_le32(f->hdr, H_OFF_BLKSIZE, YXZ_DEF_OFF_BLKSIZE);
        guid_get_buf(f->hdr + H_GUID, GUID_LEN);
        f->is_new = f->hdr_pending = true;
        log_debug("new image [%s]\n", path);
        return f.release();
    }
    if (size < int64_t(YXZ_HDR_SIZE)) {
        fail(f.get(), VERR_INVALID_FILE_HEAD, verr2str(VERR_INVALID_FILE_HEAD));
        return nullptr;
    }
    if (os_file_pread_full(f->f, f->hdr, YXZ_HDR_SIZE, 0) != YXZ_HDR_SIZE) {
        fail(f.get(), VERR_INVALID_FILE_HEAD, verr2str(VERR_INVALID_FILE_HEAD));
        return nullptr;
    }
    if (memcmp(f->hdr, "YXZ0", 4) == 0) {
        f->swap = 0;
    } else if (memcmp(f->hdr, "YXZ1", 4) == 0) {
        f->swap = 1;
    } else {
        fail(f.get(), VERR_INVALID_MAGIC, verr2str(VERR_INVALID_MAGIC));
        return nullptr;
    }
    f->pack_type = mem_get_ord32(f->swap, f->hdr, H_PACK);
    f->block_len = mem_get_ord32(f->swap, f->hdr, H_BLOCK_LEN);
    f->sector_size = mem_get_ord32(f->swap, f->hdr, H_SECTOR);
    f->file_len = mem_get_ord64(f->swap, f->hdr, H_FILE_LEN);
    f->off_blksize = mem_get_ord32(f->swap, f->hdr, H_OFF_BLKSIZE);
    f->off_cache = mem_get_ord64(f->swap, f->hdr, H_OFF_CACHE);
    if (f->off_blksize == 0) f->off_blksize = YXZ_DEF_OFF_BLKSIZE;
    if (f->block_len == 0 || f->block_len > YXZ_MAX_BLOCK_LEN) {
        log_error("block_len=%u error\n", f->block_len);
        fail(f.get(), VERR_INVALID_FILE_HEAD, "block_len error");
        return nullptr;
    }
    set_step(f.get());
    if (f->step < f->block_len) {
        log_error("off_blksize=%u block_len=%u error\n", f->off_blksize, f->block_len);
        fail(f.get(), VERR_INVALID_FILE_HEAD, "off_blksize error");
        return nullptr;
    }
    if (int64_t(f->file_len) < 0 || int64_t(f->off_cache) < 0) {
        log_error("file_len=%lld off_cache=%lld < 0 error\n", (long long)f->file_len,
                  (long long)f->off_cache);
        fail(f.get(), VERR_INVALID_FILE_HEAD, "negative length in the header");
        return nullptr;
    }
    uint32_t off_cache_size = 0;
    if (f->off_cache) {
        if (f->off_cache + 2 * REC_LEN_WORD >= f->fsize) {
            log_error("off_cache=%llu error\n", (unsigned long long)f->off_cache);
            f->off_cache = 0;
        } else if ((f->fsize - f->off_cache - 2 * REC_LEN_WORD) % IDX_ENTRY) {
            log_error("off_cache=%llu error2\n", (unsigned long long)f->off_cache);
            f->off_cache = 0;
        } else {
            off_cache_size =
                uint32_t((f->fsize - f->off_cache - 2 * REC_LEN_WORD) & ~uint64_t(IDX_ENTRY - 1));
        }
    }
    // each block takes a record of at least record_size(1) bytes
    uint64_t blocks = f->file_len / f->block_len + (f->file_len % f->block_len != 0);
    uint64_t need;
    uint64_t room = (f->off_cache ? f->off_cache : f->fsize) - YXZ_HDR_SIZE;
    if (__builtin_mul_overflow(blocks, record_size(1), &need) || need > room) {
        log_error("file_len=%llu does not fit the file (%llu bytes)\n",
                  (unsigned long long)f->file_len, (unsigned long long)f->fsize);
        fail(f.get(), VERR_INVALID_FILE_HEAD, "file_len error");
        return nullptr;
    }
    f->complete = f->file_len % f->block_len != 0;
    f->append_pos = f->fsize;
    if (!f->write) {
        log_debug("ro flag\n");
        int32_t r = f->off_cache || f->complete ? index_enable(f.get()) : open_growing_ro(f.get());
        if (r != 0) return nullptr;
    } else if (!f->complete) {
        if (open_for_append(f.get()) != 0) return nullptr;
    }
    log_debug("endian=%d major_ver=%u minor_ver=%u\n", f->swap,
              mem_get_ord16(f->swap, f->hdr, H_MAJOR), mem_get_ord16(f->swap, f->hdr, H_MINOR));
    log_debug("pack_type=%u block_len=%u  read_only=%u\n", f->pack_type, f->block_len,
              unsigned(f->complete));
    log_debug("file_len=%llu sector_size=%u\n", (unsigned long long)f->file_len, f->sector_size);
    log_debug("off_cache=%llu off_cache_size=%u off_blksize=%u\n", (unsigned long long)f->off_cache,
              off_cache_size, f->off_blksize);
    return f.release();
}

int32_t yxz_close(yxz_file *f)
{
    if (!f) return 0;
    log_debug("h=0x%p oflag=%x\n", static_cast<void *>(f), f->oflags);
    int32_t rc = 0;
    if (f->write && f->len_dirty && !f->hdr_pending) rc = update_len(f);
    release(f);
    return rc;
}

int64_t yxz_size(yxz_file *f)
{
    log_verb("file_len=%lld\n", (long long)f->file_len);
    return int64_t(f->file_len);
}

uint32_t yxz_get_sector_size(yxz_file *f)
{
    return f->sector_size;
}

void yxz_set_sector_size(yxz_file *f, uint32_t n)
{
    if (!f->hdr_pending) return;
    f->sector_size = n;
    mem_put_ord32(f->swap, f->hdr, H_SECTOR, n);
}

uint32_t yxz_get_pack_type(yxz_file *f)
{
    return f->pack_type;
}

void yxz_set_pack_type(yxz_file *f, uint32_t id)
{
    if (!f->hdr_pending || f->z_open) return;
    f->pack_type = id;
    mem_put_ord32(f->swap, f->hdr, H_PACK, id);
}

uint32_t yxz_get_block_len(yxz_file *f)
{
    return f->block_len;
}

int32_t yxz_set_block_len(yxz_file *f, uint32_t len)
{
    if (!f->hdr_pending || f->z_open) return fail(f, VERR_INVALID_PARAMETER, "not a new image");
    if (len == 0 || len > YXZ_MAX_BLOCK_LEN) {
        log_error("len=%u error: max=%u\n", len, YXZ_MAX_BLOCK_LEN);
        return fail(f, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
    }
    f->block_len = len;
    mem_put_ord32(f->swap, f->hdr, H_BLOCK_LEN, len);
    set_step(f);
    return 0;
}

int32_t yxz_set_off_blksize(yxz_file *f, uint32_t n)
{
    if (!f->hdr_pending || f->z_open) return fail(f, VERR_INVALID_PARAMETER, "not a new image");
    f->off_blksize = n ? n : YXZ_DEF_OFF_BLKSIZE;
    mem_put_ord32(f->swap, f->hdr, H_OFF_BLKSIZE, f->off_blksize);
    set_step(f);
    return 0;
}

bool yxz_is_new(yxz_file *f)
{
    return f->is_new;
}

int32_t yxz_set_offset(yxz_file *f, uint64_t offset)
{
    if (f->write && offset > f->file_len)
        return fail(f, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
    f->cur = offset;
    return 0;
}

uint64_t yxz_get_offset(yxz_file *f)
{
    return f->cur;
}

uint32_t yxz_size_type(yxz_file *f)
{
    return f->complete ? YXZ_SIZE_COMPLETE : YXZ_SIZE_GROWING;
}

int64_t yxz_pread(yxz_file *f, uint64_t offset, void *buf, uint32_t len)
{
    if (offset == YXZ_CUR) offset = f->cur;
    if (offset >= f->file_len || len == 0) return 0;
    if (len > f->file_len - offset) len = uint32_t(f->file_len - offset);
    if (pack_init(f) != 0) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        uint64_t u = offset + done;
        uint64_t b = u - u % f->block_len;
        uint32_t in = uint32_t(u - b), whole = block_size_at(f, b);
        uint32_t want = whole - in < len - done ? whole - in : len - done;
        if (in == 0 && want == whole) {
            if (read_block(f, b, out + done) < 0) return -1;
        } else {
            if (read_block(f, b, f->cache.get()) < 0) return -1;
            memcpy(out + done, f->cache.get() + in, want);
        }
        done += want;
    }
    f->cur = offset + done;
    return done;
}

int64_t yxz_preadz(yxz_file *f, uint64_t offset, void *buf, uint32_t cap, uint32_t *zlen)
{
    if (offset == YXZ_CUR) offset = f->walk_uoff;
    if (offset >= f->file_len) {
        log_verb("offset=%llu>=f_len return 0\n", (unsigned long long)offset);
        return 0;
    }
    if (cap == 0 || !buf || !zlen) return 0;
    const uint8_t *data;
    uint32_t z;
    int32_t r = stored_at(f, offset, &data, &z, cap, static_cast<uint8_t *>(buf));
    if (r <= 0) return r;
    *zlen = z;
    return block_size_at(f, offset);
}

int64_t yxz_pwrite(yxz_file *f, uint64_t offset, const void *buf, uint32_t len)
{
    if (check_append(f, offset, len) != 0) return -1;
    if (len == 0) return 0;
    if (pack_init(f) != 0) return -1;
    const auto *in = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        uint32_t n = len - done < f->block_len ? len - done : f->block_len;
        uint8_t *out = f->stored.get() + REC_LEN_WORD;
        int32_t z = zcomp_compress(&f->z, in + done, n, out, 2 * size_t(n));
        if (z <= 0) return fail(f, VERR_IO_ERROR, "block does not pack");
        if (append_record(f, out, uint32_t(z), n, true) != 0) return done ? done : -1;
        done += n;
        if (f->complete) break;
    }
    return done;
}

int64_t yxz_pwritez(yxz_file *f, uint64_t offset, const void *buf, uint32_t len, uint32_t zlen)
{
    if (zlen == 0) return yxz_pwrite(f, offset, buf, len);
    if (check_append(f, offset, len) != 0) return -1;
    if (len == 0) return 0;
    if (len > f->block_len) return fail(f, VERR_INVALID_PARAMETER, "block longer than block_len");
    if ((zlen & YXZ_TAIL_BIT) || zlen > 2 * f->block_len) {
        log_error("zlen=0x%x len=%u error\n", zlen, len);
        return fail(f, VERR_INVALID_FILE_BODY, "stored block length error");
    }
    if (pack_init(f) != 0) return -1;
    // the stored block must unpack to exactly len bytes, or every later
    // block of the image becomes unreadable
    f->cache_valid = false;
    int32_t n = zcomp_decompress(&f->z, buf, zlen, f->cache.get(), len);
    if (n < 0 || uint32_t(n) != len) {
        log_error("zlen=0x%x len=%u unpacked=%d error\n", zlen, len, n);
        return fail(f, VERR_INVALID_FILE_BODY, "stored block does not unpack to its length");
    }
    if (append_record(f, static_cast<const uint8_t *>(buf), zlen, len, false) != 0) return -1;
    return len;
}

bool yxz_truncate(yxz_file *f, uint64_t len)
{
    if (len != 0) {
        fail(f, VERR_NOT_IMPLEMENTED, verr2str(VERR_NOT_IMPLEMENTED));
        return false;
    }
    if (!f->write) {
        fail(f, VERR_WRITE_PROTECT, verr2str(VERR_WRITE_PROTECT));
        return false;
    }
    rb_drop(f);
    if (!os_file_ftruncate(f->f, 0)) {
        os_fail(f, "truncate");
        return false;
    }
    f->fsize = f->append_pos = 0;
    f->file_len = f->off_cache = 0;
    mem_put_ord64(f->swap, f->hdr, H_FILE_LEN, 0);
    mem_put_ord64(f->swap, f->hdr, H_OFF_CACHE, 0);
    f->hdr_pending = f->is_new = true;
    f->complete = f->finished = f->len_dirty = f->tail_met = false;
    f->cache_valid = false;
    f->idx.clear();
    f->walk_uoff = 0;
    f->walk_foff = YXZ_HDR_SIZE;
    f->cur = 0;
    return side_open(f, true) == 0;
}

bool yxz_sync(yxz_file *f)
{
    if (!f->write) return true;
    if (f->len_dirty && !f->hdr_pending && update_len(f) != 0) return false;
    if (!os_file_fsync(f->f)) {
        os_fail(f, "sync");
        return false;
    }
    if (f->sf && !os_file_fsync(f->sf)) {
        os_fail(f, "sync side file");
        return false;
    }
    return true;
}

int32_t yxz_woff_cache_write_to_file(yxz_file *f)
{
    if (!f->write) return fail(f, VERR_WRITE_PROTECT, verr2str(VERR_WRITE_PROTECT));
    if (f->hdr_pending) return 0;
    if (f->len_dirty && update_len(f) != 0) return -1;
    if (f->sf) {
        os_file_close(f->sf);
        f->sf = nullptr;
    }
    std::vector<uint8_t> ent;
    if (side_read(f, &ent) != 0) ent.clear();
    if (ent.empty()) log_debug("no off_cache data\n");
    if (!ent.empty() && ent.size() <= MAX_TAIL_LEN) {
        uint64_t pos = f->append_pos;
        std::vector<uint8_t> rec(ent.size() + 2 * REC_LEN_WORD);
        uint32_t tlen = uint32_t(ent.size()) | YXZ_TAIL_BIT;
        mem_put_ord32(f->swap, rec.data(), 0, tlen);
        memcpy(rec.data() + REC_LEN_WORD, ent.data(), ent.size());
        mem_put_ord32(f->swap, rec.data(), rec.size() - REC_LEN_WORD, tlen);
        rb_drop(f);
        if (os_file_pwrite_full(f->f, rec.data(), rec.size(), pos) != 0) {
            os_file_ftruncate(f->f, int64_t(pos));
            return os_fail(f, "write tail");
        }
        uint8_t b[8];
        mem_put_ord64(f->swap, b, 0, pos);
        if (os_file_pwrite_full(f->f, b, 8, H_OFF_CACHE) != 0) return os_fail(f, "write header");
        mem_put_ord64(f->swap, f->hdr, H_OFF_CACHE, pos);
        f->off_cache = pos;
        f->fsize = pos + rec.size();
    }
    os_unlink(f->side_name.c_str());
    f->finished = true;
    return 0;
}

bool yxz_has_tail_index(yxz_file *f)
{
    return f->off_cache != 0;
}

int32_t yxz_off_cache_fix_del(yxz_file *f)
{
    if (!f->write) return fail(f, VERR_WRITE_PROTECT, verr2str(VERR_WRITE_PROTECT));
    if (!f->off_cache) return 0;
    uint8_t z[8] = {};
    if (os_file_pwrite_full(f->f, z, 8, H_OFF_CACHE) != 0) return os_fail(f, "write header");
    rb_drop(f);
    if (!os_file_ftruncate(f->f, int64_t(f->off_cache))) return os_fail(f, "truncate");
    f->fsize = f->append_pos = f->off_cache;
    f->off_cache = 0;
    mem_put_ord64(f->swap, f->hdr, H_OFF_CACHE, 0);
    return 0;
}

uint64_t yxz_walk_count(yxz_file *f)
{
    return f->walks;
}

uint64_t yxz_walk_max(yxz_file *f)
{
    return f->walk_max;
}

// The stream-optimised VMDK writer. The file is written strictly forward
// while grains stream in: every grain record goes out in one write at the
// next free sector, with one deflateReset per grain and no allocation. The
// directory and tables (in one buffer), the descriptor and the header are
// written in place at close.
//
// Resuming takes only the images this writer leaves unfinished: the exact
// geometry it lays out, a next free sector inside the file and a resume
// point on a grain boundary below fsize. Every sector number is checked to
// fit the format's 32-bit fields before anything is written.
#include "libvmdk/image/vmdk_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/new_errp.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"
#include "libvmdk/image/vmdk_ptr.h"

namespace
{

constexpr uint32_t HDR_VERSION = 3;
constexpr uint32_t HDR_FLAGS = 0x30001; // newline test, compressed grains, markers
constexpr uint16_t COMPRESS_DEFLATE = 1;
// A grain marker: the grain's first sector u64, the stored length u32, the
// zlib stream, zeros to the next sector.
enum : uint32_t {
    M_SECTOR = 0,
    M_LENGTH = 8,
    HEAD_LEN = 12,
};
constexpr uint32_t GD_ENTRY = 4; // u32 sector of a grain table, or of a grain
constexpr uint32_t GT_SECTORS = VMDK_GT_ENTRIES * GD_ENTRY / VMDK_SECTOR; // one grain table
constexpr uint64_t MAX_SECTOR32 = 0xFFFFFFFF;
constexpr char NEWLINES[4] = {'\n', ' ', '\r', '\n'};

enum : uint32_t {
    H_MAGIC = 0,
    H_VERSION = 4,
    H_FLAGS = 8,
    H_CAPACITY = 12,
    H_GRAIN = 20,
    H_DESC_OFF = 28,
    H_DESC_SIZE = 36,
    H_GT_ENTRIES = 44,
    H_RGD_OFF = 48,
    H_GD_OFF = 56,
    H_OVERHEAD = 64,
    H_UNCLEAN = 72,
    H_NEWLINES = 73,
    H_COMPRESS = 77,
    H_WRITTEN = 79,
    H_NEXT_FREE = 87,
    H_LEVEL = 91,
};

constexpr const char *DESC_FORMAT =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "encoding=\"UTF-8\"\n"
    "CID=%08x\n"
    "parentCID=ffffffff\n"
    "createType=\"streamOptimized\"\n"
    "\n"
    "# Extent description\n"
    "RW %llu SPARSE \"%s\"\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "\n"
    "ddb.longContentID = \"%08x%08x%08x%08x\"\n"
    "ddb.virtualHWVersion = \"4\"\n"
    "ddb.geometry.cylinders = \"%u\"\n"
    "ddb.geometry.heads = \"255\"\n"
    "ddb.geometry.sectors = \"63\"\n"
    "ddb.adapterType = \"lsilogic\"\n"
    "ddb.toolsInstallType = \"4\"\n"
    "ddb.toolsVersion = \"%s\"";

} // namespace

struct vmdk_writer {
    errp *e = nullptr;
    os_file *f = nullptr;
    std::string path;
    uint64_t fsize = 0;
    uint64_t capacity = 0; // sectors
    uint64_t overhead = 0; // first sector behind the tables
    uint64_t grains = 0, tables = 0, gd_sectors = 0;
    std::vector<uint8_t> gd; // the directory, then the tables
    std::vector<uint8_t> grain;
    int64_t grain_idx = -1; // the grain in the buffer
    uint32_t lo = 0, hi = 0; // its filled range
    z_stream z{};
    bool z_live = false;
    std::vector<uint8_t> out; // one record: head, stream, padding
    uint64_t next_free = 0; // sector
    uint64_t written = 0; // end of the highest write
    int32_t level = 0;
    bool is_new = false;
    bool failed = false; // a record may be half written: no footer
};

namespace
{

int32_t fail(vmdk_writer *w, int32_t code, const char *what)
{
    ERRP_SET(w->e, code, "%s", what);
    return -1;
}

int32_t os_fail(vmdk_writer *w, const char *what)
{
    int eno = errno ? errno : EIO;
    ERRP_SET(w->e, os_verr_get(eno), "%s: %s", what, strerror(eno));
    return -1;
}

int32_t head_fail(vmdk_writer *w, const char *why)
{
    log_error("%s\n", why);
    ERRP_SET(w->e, VERR_INVALID_FILE_HEAD, "%s", verr2str(VERR_INVALID_FILE_HEAD));
    return -1;
}

int32_t pwrite_all(vmdk_writer *w, const void *buf, size_t len, uint64_t off)
{
    if (os_file_pwrite_full(w->f, buf, len, off) == 0) return 0;
    if (errno == ENOSPC) log_error("Short write. Disk full?\n");
    return os_fail(w, "write");
}

// Grain g's table entry: the tables follow the directory in one buffer.
size_t gt_at(const vmdk_writer *w, uint64_t g)
{
    return w->gd_sectors * VMDK_SECTOR + GD_ENTRY * g;
}
uint32_t gt_entry(const vmdk_writer *w, uint64_t g)
{
    return mem_get_le32(w->gd.data(), gt_at(w, g));
}

// The layout of a capacity: grains, tables and the sectors they take. The
// directory and table sectors must fit the format's 32-bit fields.
int32_t size_tables(vmdk_writer *w)
{
    w->grains = w->capacity / VMDK_GRAIN_SECTORS + (w->capacity % VMDK_GRAIN_SECTORS != 0);
    w->tables = w->grains / VMDK_GT_ENTRIES + (w->grains % VMDK_GT_ENTRIES != 0);
    w->gd_sectors = (w->tables * GD_ENTRY + VMDK_SECTOR - 1) / VMDK_SECTOR;
    w->overhead = VMDK_GD_OFFSET + w->gd_sectors + w->tables * GT_SECTORS;
    if (w->overhead > MAX_SECTOR32) return fail(w, VERR_INVALID_PARAMETER, "fsize too large for a VMDK");
    try {
        w->gd.assign((w->gd_sectors + w->tables * GT_SECTORS) * VMDK_SECTOR, 0);
    } catch (const std::bad_alloc &) {
        return fail(w, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    return 0;
}

// The directory entries: the sector of each table, right behind it.
void fill_directory(vmdk_writer *w)
{
    uint64_t at = VMDK_GD_OFFSET + w->gd_sectors;
    for (uint64_t t = 0; t < w->tables; ++t, at += GT_SECTORS)
        mem_put_le32(w->gd.data(), GD_ENTRY * t, uint32_t(at));
}

int32_t start_deflate(vmdk_writer *w)
{
    if (deflateInit(&w->z, w->level) != Z_OK) return fail(w, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    w->z_live = true;
    size_t bound = deflateBound(&w->z, VMDK_GRAIN_BYTES);
    try {
        w->out.assign((bound + HEAD_LEN + VMDK_SECTOR - 1) / VMDK_SECTOR * VMDK_SECTOR, 0);
        w->grain.assign(VMDK_GRAIN_BYTES, 0);
    } catch (const std::bad_alloc &) {
        return fail(w, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    return 0;
}

// Bytes of grain g: a whole grain, or what the capacity leaves of the last.
uint32_t grain_len(const vmdk_writer *w, uint64_t g)
{
    uint64_t left = w->capacity * VMDK_SECTOR - g * VMDK_GRAIN_BYTES;
    return left < VMDK_GRAIN_BYTES ? uint32_t(left) : VMDK_GRAIN_BYTES;
}

bool all_zero(const uint8_t *p, size_t n)
{
    static const uint8_t zeros[4096] = {};
    while (n >= sizeof(zeros)) {
        if (memcmp(p, zeros, sizeof(zeros)) != 0) return false;
        p += sizeof(zeros);
        n -= sizeof(zeros);
    }
    return memcmp(p, zeros, n) == 0;
}

// Zeros around the filled range of the buffered grain, up to its length.
int32_t fill_grain(vmdk_writer *w)
{
    uint64_t g = uint64_t(w->grain_idx);
    if (gt_entry(w, g) != 0) {
        log_error("Unimplemented read-modify-write.\n");
        return fail(w, VERR_NOT_SUPPORTED, "grain already written");
    }
    uint32_t len = grain_len(w, g);
    memset(w->grain.data(), 0, w->lo);
    if (w->hi < len) memset(w->grain.data() + w->hi, 0, len - w->hi);
    w->lo = 0;
    w->hi = len;
    return 0;
}

int32_t flush_grain(vmdk_writer *w)
{
    if (w->grain_idx < 0 || w->hi == w->lo) return 0;
    uint64_t g = uint64_t(w->grain_idx);
    if (gt_entry(w, g) != 0) {
        log_error("Cannot update already written grain\n");
        return fail(w, VERR_NOT_SUPPORTED, "grain already written");
    }
    if (fill_grain(w) != 0) return -1;
    uint32_t len = w->hi;
    w->grain_idx = -1;
    w->lo = w->hi = 0;
    if (all_zero(w->grain.data(), len)) return 0;
    if (deflateReset(&w->z) != Z_OK) {
        log_error("DeflateReset failed\n");
        return fail(w, VERR_GENERAL_FAILURE, "deflate failed");
    }
    w->z.next_in = w->grain.data();
    w->z.avail_in = len;
    w->z.next_out = w->out.data() + HEAD_LEN;
    w->z.avail_out = uInt(w->out.size() - HEAD_LEN);
    if (deflate(&w->z, Z_FINISH) != Z_STREAM_END) {
        log_error("Deflate failed\n");
        return fail(w, VERR_GENERAL_FAILURE, "deflate failed");
    }
    size_t zlen = w->z.total_out;
    size_t rec = (HEAD_LEN + zlen + VMDK_SECTOR - 1) / VMDK_SECTOR * VMDK_SECTOR;
    uint64_t sectors = rec / VMDK_SECTOR;
    if (w->next_free + sectors - 1 > MAX_SECTOR32) {
        log_error("next free sector %llu: the image is full\n", (unsigned long long)w->next_free);
        return fail(w, VERR_DISK_FULL, verr2str(VERR_DISK_FULL));
    }
    mem_put_le64(w->out.data(), M_SECTOR, g * VMDK_GRAIN_SECTORS);
    mem_put_le32(w->out.data(), M_LENGTH, uint32_t(zlen));
    memset(w->out.data() + HEAD_LEN + zlen, 0, rec - HEAD_LEN - zlen);
    if (pwrite_all(w, w->out.data(), rec, w->next_free * VMDK_SECTOR) != 0) {
        w->failed = true;
        return -1;
    }
    mem_put_le32(w->gd.data(), gt_at(w, g), uint32_t(w->next_free));
    w->next_free += sectors;
    return 0;
}

std::string descriptor(vmdk_writer *w)
{
    uint32_t r[4];
    do {
        pl_rand_bytes(&r[0], 4);
    } while (r[0] >= 0xFFFFFFFE);
    pl_rand_bytes(&r[1], 12);
    uint64_t cyl = (w->capacity + 16064) / 16065;
    if (w->capacity > 1052819775ull) cyl = 65535;
    std::string name = w->path;
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    char buf[VMDK_DESC_SECTORS * VMDK_SECTOR];
    int n = snprintf(buf, sizeof(buf), DESC_FORMAT, r[0], (unsigned long long)w->capacity, name.c_str(),
                     r[1], r[2], r[3], r[0], unsigned(cyl), "2147483647");
    if (n < 0) return "";
    return std::string(buf, size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf));
}

void put_header(vmdk_writer *w, uint8_t *h, bool complete)
{
    memcpy(h + H_MAGIC, complete ? "KDMV" : "kdmv", 4);
    mem_put_le32(h, H_VERSION, HDR_VERSION);
    mem_put_le32(h, H_FLAGS, HDR_FLAGS);
    mem_put_le64(h, H_CAPACITY, w->capacity);
    mem_put_le64(h, H_GRAIN, VMDK_GRAIN_SECTORS);
    mem_put_le64(h, H_DESC_OFF, VMDK_DESC_OFFSET);
    mem_put_le64(h, H_DESC_SIZE, VMDK_DESC_SECTORS);
    mem_put_le32(h, H_GT_ENTRIES, VMDK_GT_ENTRIES);
    mem_put_le64(h, H_RGD_OFF, 0);
    mem_put_le64(h, H_GD_OFF, VMDK_GD_OFFSET);
    mem_put_le64(h, H_OVERHEAD, w->overhead);
    h[H_UNCLEAN] = 0;
    memcpy(h + H_NEWLINES, NEWLINES, 4);
    mem_put_le16(h, H_COMPRESS, COMPRESS_DEFLATE);
    if (!complete) {
        mem_put_le64(h, H_WRITTEN, w->written / VMDK_GRAIN_BYTES * VMDK_GRAIN_BYTES);
        mem_put_le32(h, H_NEXT_FREE, uint32_t(w->next_free));
        h[H_LEVEL] = uint8_t(w->level);
    }
}

int32_t init_new(vmdk_writer *w)
{
    w->is_new = true;
    if (size_tables(w) != 0) return -1;
    fill_directory(w);
    w->next_free = w->overhead;
    return start_deflate(w);
}

// An unfinished image of this writer, checked whole before anything else.
int32_t init_old(vmdk_writer *w, uint64_t file_size)
{
    uint8_t h[VMDK_SECTOR];
    if (os_file_pread_full(w->f, h, sizeof(h), 0) != int64_t(sizeof(h)))
        return os_fail(w, "read header");
    if (memcmp(h, "KDMV", 4) == 0) {
        log_error("a finished image is not written again\n");
        return fail(w, VERR_WRITE_PROTECT, verr2str(VERR_WRITE_PROTECT));
    }
    if (memcmp(h, "kdmv", 4) != 0) return head_fail(w, "not an unfinished stream-optimised image");
    if (mem_get_le32(h, H_VERSION) != HDR_VERSION || mem_get_le32(h, H_FLAGS) != HDR_FLAGS ||
        memcmp(h + H_NEWLINES, NEWLINES, 4) != 0 || mem_get_le16(h, H_COMPRESS) != COMPRESS_DEFLATE)
        return head_fail(w, "version, flags or compression not of this writer");
    if (mem_get_le64(h, H_GRAIN) != VMDK_GRAIN_SECTORS ||
        mem_get_le32(h, H_GT_ENTRIES) != VMDK_GT_ENTRIES ||
        mem_get_le64(h, H_DESC_OFF) != VMDK_DESC_OFFSET ||
        mem_get_le64(h, H_DESC_SIZE) != VMDK_DESC_SECTORS ||
        mem_get_le64(h, H_GD_OFF) != VMDK_GD_OFFSET || mem_get_le64(h, H_RGD_OFF) != 0)
        return head_fail(w, "grain table geometry not of this writer");
    uint64_t cap = mem_get_le64(h, H_CAPACITY);
    if (cap != w->capacity) {
        log_error("n_fize=%llu != o_fize=%llu\n", (unsigned long long)(w->capacity * VMDK_SECTOR),
                  (unsigned long long)(cap > UINT64_MAX / VMDK_SECTOR ? UINT64_MAX : cap * VMDK_SECTOR));
        return head_fail(w, "capacity differs from fsize");
    }
    if (size_tables(w) != 0) return -1;
    if (mem_get_le64(h, H_OVERHEAD) != w->overhead)
        return head_fail(w, "overhead does not match the capacity");
    uint64_t done = mem_get_le64(h, H_WRITTEN);
    if (done >= w->fsize || done % VMDK_GRAIN_BYTES) {
        log_error("w_offset=%llu > o_fize=%llu\n", (unsigned long long)done, (unsigned long long)w->fsize);
        return head_fail(w, "resume point not on a grain below fsize");
    }
    uint64_t next = mem_get_le32(h, H_NEXT_FREE);
    if (next < w->overhead || next > file_size / VMDK_SECTOR)
        return head_fail(w, "next free sector outside the file");
    int32_t level = h[H_LEVEL];
    if (level > 9) return head_fail(w, "deflate level out of range");
    if (level != w->level) {
        log_info("zflag=%d !=old_zflag=%d\n", w->level, level);
        w->level = level;
    }
    size_t want = w->gd.size();
    int64_t got =
        os_file_pread_full(w->f, w->gd.data(), want, uint64_t(VMDK_GD_OFFSET) * VMDK_SECTOR);
    if (got < 0) return os_fail(w, "read grain tables");
    if (uint64_t(got) != want) {
        log_error("Short read, %zu instead of %zu\n", size_t(got), want);
        return head_fail(w, "grain tables cut short");
    }
    // The directory must be the one this writer lays out; table entries
    // must point at records between the tables and the next free sector.
    for (uint64_t t = 0; t < w->tables; ++t)
        if (mem_get_le32(w->gd.data(), GD_ENTRY * t) !=
            VMDK_GD_OFFSET + w->gd_sectors + GT_SECTORS * t)
            return head_fail(w, "grain directory not of this writer");
    for (uint64_t g = 0; g < w->grains; ++g) {
        uint32_t s = gt_entry(w, g);
        if (s != 0 && (s < w->overhead || s >= next))
            return head_fail(w, "grain table entry outside the records");
    }
    w->written = done;
    w->next_free = next;
    return start_deflate(w);
}

} // namespace

vmdk_writer *vmdk_open(const char *url, uint32_t flags, errp *e)
{
    if (!url || !e) return nullptr;
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0 || !path[0]) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "invalid path");
        return nullptr;
    }
    path_to_unix(path.data());
    uint64_t fsize = 0;
    if (url_query_get_size_chk(url, "fsize", 0, &fsize) != 0 || fsize == 0) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "fsize required");
        return nullptr;
    }
    if (fsize > UINT64_MAX - VMDK_SECTOR) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "fsize too large for a VMDK");
        return nullptr;
    }
    int32_t ss = url_query_get_int(url, "sector_size", 512);
    if (ss != 512) log_warn("sector_size=%d vmdk Only supports 512\n", ss);
    int32_t level = url_query_get_int(url, "pack_level", 0);
    if (level < 0 || level > 9) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "pack_level=%d: 0 to 9", level);
        return nullptr;
    }
    vmdk_writer_ptr w(pl_new_errp<vmdk_writer>(e));
    if (!w) return nullptr;
    w->e = e;
    w->path = path.data();
    w->fsize = fsize;
    w->capacity = (fsize + VMDK_SECTOR - 1) / VMDK_SECTOR;
    w->level = level;
    // Read-write without APPEND: the tables and the header are written in
    // place. TRUNC waits until the header has shown no finished image.
    bool trunc = flags & PL_OF_TRUNC;
    uint32_t of = (flags & ~(PL_OF_RO | PL_OF_WO | PL_OF_APPEND | PL_OF_TRUNC)) | PL_OF_RW;
    w->f = os_file_open2s(w->path.c_str(), of, 0, e);
    if (!w->f) return nullptr;
    int64_t size = os_file_size(w->f);
    if (size < 0) {
        os_fail(w.get(), "size");
        return nullptr;
    }
    if (trunc && size >= int64_t(VMDK_SECTOR)) {
        char magic[4];
        if (os_file_pread_full(w->f, magic, 4, 0) != 4) {
            os_fail(w.get(), "read header");
            return nullptr;
        }
        if (memcmp(magic, "KDMV", 4) == 0) {
            log_error("a finished image is not written again\n");
            fail(w.get(), VERR_WRITE_PROTECT, verr2str(VERR_WRITE_PROTECT));
            return nullptr;
        }
    }
    if (trunc && size > 0) {
        if (!os_file_ftruncate(w->f, 0)) {
            os_fail(w.get(), "truncate");
            return nullptr;
        }
        size = 0;
    }
    int32_t r;
    if (size == 0)
        r = init_new(w.get());
    else if (size < int64_t(VMDK_SECTOR))
        r = head_fail(w.get(), "file shorter than a header");
    else
        r = init_old(w.get(), uint64_t(size));
    if (r != 0) return nullptr;
    return w.release();
}

int64_t vmdk_pwrite(vmdk_writer *w, const void *buf, size_t len, uint64_t pos)
{
    if (w->failed) return fail(w, VERR_GENERAL_FAILURE, "an earlier write failed");
    if (pos < w->written) {
        log_error("pos=%llu < w_offset=%llu\n", (unsigned long long)pos, (unsigned long long)w->written);
        return fail(w, VERR_INVALID_PARAMETER, "Only supports tail write data");
    }
    if (pos > w->fsize) {
        log_error("pos=%llu > fsize=%llu\n", (unsigned long long)pos, (unsigned long long)w->fsize);
        return 0;
    }
    if (len > w->fsize - pos) len = size_t(w->fsize - pos);
    if (len == 0) return 0;
    auto *in = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        uint64_t at = pos + done;
        int64_t g = int64_t(at / VMDK_GRAIN_BYTES);
        uint32_t off = uint32_t(at % VMDK_GRAIN_BYTES);
        uint32_t n = uint32_t(std::min<uint64_t>(VMDK_GRAIN_BYTES - off, len - done));
        if (g != w->grain_idx) {
            if (flush_grain(w) != 0) return -1;
            w->grain_idx = g;
            w->lo = w->hi = off;
        } else if (w->hi > w->lo && (off > w->hi || off + n < w->lo)) {
            if (fill_grain(w) != 0) return -1;
        }
        memcpy(w->grain.data() + off, in + done, n);
        if (w->hi == w->lo) {
            w->lo = off;
            w->hi = off + n;
        } else {
            if (off < w->lo) w->lo = off;
            if (off + n > w->hi) w->hi = off + n;
        }
        done += n;
        if (pos + done > w->written) w->written = pos + done;
    }
    return int64_t(len);
}

int32_t vmdk_write_footer(vmdk_writer *w)
{
    if (w->failed) return fail(w, VERR_GENERAL_FAILURE, "an earlier write failed; the footer is not written");
    bool complete = w->written == w->fsize;
    if (complete || w->written % VMDK_GRAIN_BYTES == 0) {
        if (flush_grain(w) != 0) return -1;
    }
    if (complete) {
        static const uint8_t eos[VMDK_SECTOR] = {};
        if (w->next_free > MAX_SECTOR32) return fail(w, VERR_DISK_FULL, verr2str(VERR_DISK_FULL));
        if (pwrite_all(w, eos, sizeof(eos), w->next_free * VMDK_SECTOR) != 0) return -1;
    }
    fill_directory(w);
    if (pwrite_all(w, w->gd.data(), w->gd.size(), uint64_t(VMDK_GD_OFFSET) * VMDK_SECTOR) != 0) return -1;
    if (w->is_new) {
        std::string d = descriptor(w);
        if (pwrite_all(w, d.data(), d.size(), uint64_t(VMDK_DESC_OFFSET) * VMDK_SECTOR) != 0) return -1;
    }
    uint8_t h[VMDK_SECTOR] = {};
    put_header(w, h, complete);
    if (pwrite_all(w, h, sizeof(h), 0) != 0) return -1;
    return 0;
}

void vmdk_free(vmdk_writer *w)
{
    if (!w) return;
    if (w->z_live) deflateEnd(&w->z);
    if (w->f) os_file_close(w->f);
    delete w;
}

uint64_t vmdk_fsize(const vmdk_writer *w)
{
    return w->fsize;
}

uint64_t vmdk_written(const vmdk_writer *w)
{
    return w->written;
}

vmdk_writer *vmdk2_open(const char *url, uint32_t flags, errp *e)
{
    return vmdk_open(url, flags, e);
}

int32_t vmdk2_close(vmdk_writer *w)
{
    int32_t r = vmdk_write_footer(w);
    vmdk_free(w);
    return r;
}

uint32_t vmdk2_sector_size(vmdk_writer *)
{
    return VMDK_SECTOR;
}

// A writer never holds a finished image, so the device grows as it is
// written (a regular file's type).
uint32_t vmdk2_size_type(vmdk_writer *)
{
    return 2;
}

uint64_t vmdk2_size(vmdk_writer *w)
{
    return w->written;
}

int64_t vmdk2_pread(vmdk_writer *, void *, size_t, uint64_t)
{
    return 0;
}

int32_t vmdk2_sync(vmdk_writer *)
{
    return 0;
}

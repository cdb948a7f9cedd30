// The VDI reader. The header is checked whole at open (version 1.1, no
// block extra data, a block size that is a power of two, enough blocks for
// the disk and a map inside the file), so no crafted header can send a
// block number past the map. Map pages are loaded on first use; a read is
// served block piece by block piece, one file read per allocated piece.
#include "libvdi/image/vdi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/new_errp.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libvdi/image/vdi_ptr.h"

namespace
{

constexpr uint32_t HDR_SIZE = 512;
constexpr uint32_t PAGE_ENTRIES = 1024;
constexpr uint32_t ZERO_BLOCK = 0xFFFFFFFE;
constexpr uint32_t FREE_BLOCK = 0xFFFFFFFF;
constexpr uint32_t MAP_ENTRY = 4; // u32 per block: its index in the data area

enum : uint32_t {
    H_SIGNATURE = 64,
    H_VERSION = 68,
    H_MAP_OFF = 340,
    H_DATA_OFF = 344,
    H_DISK_SIZE = 368,
    H_BLOCK_SIZE = 376,
    H_BLOCK_EXTRA = 380,
    H_BLOCKS = 384,
    H_ALLOCATED = 388,
};

} // namespace

struct vdi_file {
    os_file *f = nullptr;
    errp *e = nullptr;
    uint8_t hdr[HDR_SIZE] = {};
    uint64_t map_off = 0, data_off = 0, disk_size = 0;
    uint32_t block_size = 0, blocks = 0;
    uint64_t pos = 0;
    std::vector<std::unique_ptr<uint32_t[]>> pages;
    uint64_t pages_read = 0;
};

namespace
{

int32_t head_fail(vdi_file *f, const char *why)
{
    log_error("%s\n", why);
    ERRP_SET(f->e, VERR_INVALID_FILE_HEAD, "%s", verr2str(VERR_INVALID_FILE_HEAD));
    return -1;
}

int32_t os_fail(vdi_file *f, const char *what)
{
    int eno = errno ? errno : EIO;
    ERRP_SET(f->e, os_verr_get(eno), "%s: %s", what, strerror(eno));
    return -1;
}

int32_t check_header(vdi_file *f, uint64_t file_size)
{
    const uint8_t *h = f->hdr;
    if (mem_get_le32(h, H_VERSION) != VDI_VERSION_1_1)
        return head_fail(f, "header version is not 1.1");
    if (mem_get_le32(h, H_BLOCK_EXTRA) != 0)
        return head_fail(f, "block extra data is not supported");
    f->map_off = mem_get_le32(h, H_MAP_OFF);
    f->data_off = mem_get_le32(h, H_DATA_OFF);
    f->disk_size = mem_get_le64(h, H_DISK_SIZE);
    f->block_size = mem_get_le32(h, H_BLOCK_SIZE);
    f->blocks = mem_get_le32(h, H_BLOCKS);
    uint32_t bs = f->block_size;
    if (bs < 512 || (bs & (bs - 1))) return head_fail(f, "block size is no power of two of 512 or more");
    if (f->disk_size > uint64_t(INT64_MAX)) return head_fail(f, "disk size out of range");
    uint64_t need = f->disk_size / bs + (f->disk_size % bs != 0);
    if (need > f->blocks) return head_fail(f, "fewer blocks than the disk size needs");
    if (f->map_off < HDR_SIZE || f->map_off + uint64_t(f->blocks) * MAP_ENTRY > file_size)
        return head_fail(f, "block map outside the file");
    return 0;
}

// The map entry of block b: 0 with *v set, -1 (recorded) when its page
// cannot be read.
int32_t map_entry(vdi_file *f, uint64_t b, uint32_t *v)
{
    uint64_t page = b / PAGE_ENTRIES;
    if (!f->pages[page]) {
        uint64_t first = page * PAGE_ENTRIES;
        uint64_t n = f->blocks - first < PAGE_ENTRIES ? f->blocks - first : PAGE_ENTRIES;
        std::unique_ptr<uint32_t[]> p(new (std::nothrow) uint32_t[PAGE_ENTRIES]);
        if (!p) {
            ERRP_SET(f->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        int64_t got =
            os_file_pread_full(f->f, p.get(), n * MAP_ENTRY, f->map_off + first * MAP_ENTRY);
        if (got < 0) return os_fail(f, "read block map");
        if (uint64_t(got) != n * MAP_ENTRY) {
            log_error("map page %llu read short (%lld of %llu bytes)\n", (unsigned long long)page,
                      (long long)got, (unsigned long long)(n * MAP_ENTRY));
            ERRP_SET(f->e, VERR_INVALID_FILE_HEAD, "%s", verr2str(VERR_INVALID_FILE_HEAD));
            return -1;
        }
        for (uint64_t i = 0; i < n; ++i)
            p[i] = mem_get_le32(p.get(), MAP_ENTRY * i);
        f->pages[page] = std::move(p);
        f->pages_read++;
    }
    *v = f->pages[page][b % PAGE_ENTRIES];
    return 0;
}

// The file offset of pos; 0 for a block of zeros or past the end, -1.
int64_t offset_of(vdi_file *f, uint64_t pos)
{
    if (pos >= f->disk_size) return 0;
    uint32_t v;
    if (map_entry(f, pos / f->block_size, &v) != 0) return -1;
    if (v == FREE_BLOCK || v == ZERO_BLOCK) return 0;
    return int64_t(f->data_off + uint64_t(v) * f->block_size + pos % f->block_size);
}

} // namespace

vdi_file *vdi_open(const char *path, uint32_t flags, errp *e)
{
    if (!path || !e) return nullptr;
    vdi_ptr f(pl_new_errp<vdi_file>(e));
    if (!f) return nullptr;
    f->e = e;
    f->f = os_file_open2s(
        path,
        (flags & ~(PL_OF_WO | PL_OF_RW | PL_OF_CREAT | PL_OF_TRUNC | PL_OF_APPEND)) | PL_OF_RO, 0,
        e);
    if (!f->f) {
        log_error("Error opening file. %s\n", errp_str(e));
        return nullptr;
    }
    int64_t size = os_file_size(f->f);
    bool ok = size >= 0 && os_file_pread_full(f->f, f->hdr, HDR_SIZE, 0) == HDR_SIZE &&
              mem_get_le32(f->hdr, H_SIGNATURE) == VDI_SIGNATURE;
    if (!ok) head_fail(f.get(), "Unexpected header size or the magic number has lost its magic.");
    if (!ok || check_header(f.get(), uint64_t(size)) != 0) return nullptr;
    uint64_t npages = (uint64_t(f->blocks) + PAGE_ENTRIES - 1) / PAGE_ENTRIES;
    try {
        f->pages.resize(npages);
    } catch (const std::bad_alloc &) {
        log_error("Error allocating pageMap.\n");
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    log_debug("disk_size=%llu block_size=%u blocks=%u map=%llu data=%llu\n",
              (unsigned long long)f->disk_size, f->block_size, f->blocks,
              (unsigned long long)f->map_off, (unsigned long long)f->data_off);
    return f.release();
}

void vdi_close(vdi_file *f)
{
    if (!f) return;
    if (f->f) os_file_close(f->f);
    delete f;
}

int64_t vdi_get_size(vdi_file *f)
{
    return int64_t(f->disk_size);
}

int64_t vdi_seek(vdi_file *f, int64_t offset, int32_t whence)
{
    int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(f->pos) : int64_t(f->disk_size);
    int64_t to;
    if ((whence < 0 || whence > 2) || __builtin_add_overflow(base, offset, &to) || to < 0 ||
        uint64_t(to) >= f->disk_size) {
        ERRP_SET(f->e, VERR_INVALID_PARAMETER, "seek offset=%lld whence=%d out of range",
                 (long long)offset, whence);
        return -1;
    }
    f->pos = uint64_t(to);
    return to;
}

int64_t vdi_block_offset(vdi_file *f)
{
    return offset_of(f, f->pos);
}

int64_t vdi_read(vdi_file *f, void *buf, uint32_t len)
{
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        uint64_t in = f->pos % f->block_size;
        uint32_t piece = uint32_t(std::min<uint64_t>(f->block_size - in, len - done));
        int64_t at = offset_of(f, f->pos);
        if (at < 0) return -1;
        if (at == 0) {
            memset(out + done, 0, piece);
        } else {
            int64_t got = os_file_pread_full(f->f, out + done, piece, uint64_t(at));
            if (got < 0) return os_fail(f, "read");
            // a block past the end of the file reads as zeros
            if (uint64_t(got) < piece) memset(out + done + got, 0, piece - size_t(got));
        }
        done += piece;
        f->pos += piece;
    }
    return done;
}

uint64_t vdi_pages_read(vdi_file *f)
{
    return f->pages_read;
}

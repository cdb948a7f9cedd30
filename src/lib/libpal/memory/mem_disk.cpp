// Sparse in-memory disk.
#include "libpal/memory/mem_disk.h"

#include <algorithm>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

constexpr uint64_t PAGE_TABLE_MAX = uint64_t(1) << 30;

uint64_t pages_for(int64_t size, int64_t page_size)
{
    return (uint64_t(size) + uint64_t(page_size) - 1) / uint64_t(page_size);
}

// The part of [offset, offset + len) inside the disk, or -1 when the offset
// is not inside it.
int64_t cut_range(const mem_disk *disk, uint32_t len, int64_t offset)
{
    if (offset < 0) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (offset >= disk->size) return -1;
    return std::min<int64_t>(len, disk->size - offset);
}

} // namespace

mem_disk *mem_disk_alloc(int64_t size)
{
    PL_CHK_ASSERT(size >= 0, nullptr);
    int64_t page_size = size < (int64_t(1) << 30)   ? 65536
                        : size < (int64_t(1) << 40) ? 262144
                        : size < (int64_t(1) << 50) ? 1048576
                                                    : 16777216;
    uint64_t count = pages_for(size, page_size);
    while (count * sizeof(uint8_t *) > PAGE_TABLE_MAX) {
        if (page_size * 2 >= (int64_t(1) << 31)) {
            log_debug("size=%lld page_size overflow", static_cast<long long>(size));
            return nullptr;
        }
        page_size *= 2;
        count = pages_for(size, page_size);
    }
    log_debug("size=%lld disk->page_size=%d", static_cast<long long>(size), int32_t(page_size));
    auto *disk = static_cast<mem_disk *>(os_malloc0(sizeof(mem_disk)));
    if (!disk) return nullptr;
    disk->pages = static_cast<uint8_t **>(os_calloc(std::max<uint64_t>(count, 1), sizeof(uint8_t *)));
    if (!disk->pages) {
        os_free(disk);
        return nullptr;
    }
    disk->page_count = count;
    disk->size = size;
    disk->page_size = int32_t(page_size);
    return disk;
}

void mem_disk_free(mem_disk *disk)
{
    if (!disk) return;
    for (uint64_t i = 0; i < disk->page_count; ++i)
        os_free(disk->pages[i]);
    os_free(disk->pages);
    os_free(disk);
}

int64_t mem_disk_pread(mem_disk *disk, void *buf, uint32_t len, int64_t offset)
{
    PL_CHK_ASSERT(disk!=NULL, -1);
    PL_CHK_ASSERT(buf!=NULL || len==0, -1);
    const int64_t n = cut_range(disk, len, offset);
    if (n < 0) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    const int64_t end = offset + n;
    while (offset < end) {
        const uint64_t page = uint64_t(offset) / uint32_t(disk->page_size);
        const int64_t at = offset % disk->page_size;
        const int64_t step = std::min<int64_t>(disk->page_size - at, end - offset);
        if (const uint8_t *p = disk->pages[page])
            memcpy(out, p + at, size_t(step));
        else
            memset(out, 0, size_t(step));
        out += step;
        offset += step;
    }
    return n;
}

int64_t mem_disk_pwrite(mem_disk *disk, const void *buf, uint32_t len, int64_t offset)
{
    PL_CHK_ASSERT(disk!=NULL, -1);
    PL_CHK_ASSERT(buf!=NULL || len==0, -1);
    const int64_t n = cut_range(disk, len, offset);
    if (n < 0) return -1;
    auto *in = static_cast<const uint8_t *>(buf);
    const int64_t end = offset + n;
    while (offset < end) {
        const uint64_t page = uint64_t(offset) / uint32_t(disk->page_size);
        const int64_t at = offset % disk->page_size;
        const int64_t step = std::min<int64_t>(disk->page_size - at, end - offset);
        uint8_t *&p = disk->pages[page];
        if (!p) {
            p = static_cast<uint8_t *>(os_calloc(1, size_t(disk->page_size)));
            if (!p) {
                os_set_verr(VERR_NO_MEMORY);
                return -1;
            }
        }
        memcpy(p + at, in, size_t(step));
        in += step;
        offset += step;
    }
    return n;
}

// The Apple partition map: a driver descriptor in block 0, then one map
// entry per map block.
#include <cstdint>
#include <cstring>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpart/part_scan.h"

namespace
{

// Block 0, the driver descriptor (big-endian).
constexpr uint32_t DDR_MAGIC = 0;      // u16 "ER"
constexpr uint32_t DDR_BLOCK_SIZE = 2; // u16 bytes per block
constexpr uint16_t DDR_MAGIC_VALUE = 0x4552;
// A map entry, one per block from block 1.
constexpr uint32_t PM_MAGIC = 0;       // u16 "PM"
constexpr uint32_t PM_MAP_ENTRIES = 4; // u32 entries in the map
constexpr uint32_t PM_START = 8;       // u32 first block
constexpr uint32_t PM_BLOCKS = 12;     // u32 blocks
constexpr uint32_t PM_NAME = 16;       // 32 bytes, not always terminated
constexpr uint32_t PM_NAME_LEN = 32;
constexpr uint32_t PM_ENTRY_READ = 512;
constexpr uint16_t PM_MAGIC_VALUE = 0x504D;

} // namespace

int32_t apple_get_parts(part_scan *s)
{
    uint8_t head[4];
    if (bd_pread_buf(s->dev, head, sizeof(head), 0) != int32_t(sizeof(head))) return -2;
    if (mem_get_be16(head + DDR_MAGIC) != DDR_MAGIC_VALUE) {
        log_debug("bad magic (found 0x%x; wanted 0x%x)\n", mem_get_be16(head + DDR_MAGIC),
                  DDR_MAGIC_VALUE);
        return -1;
    }
    const uint64_t bsize = mem_get_be16(head + DDR_BLOCK_SIZE);
    if (bsize < 512) return -1;
    log_debug("size(grub_apple_part)=%d\n", 512);
    uint64_t entries = 1;
    for (uint64_t i = 1; i <= entries; i++) {
        const uint64_t at = i * bsize;
        uint8_t e[PM_ENTRY_READ];
        if (at + sizeof(e) > s->size) break; // a map count beyond the device
        if (bd_pread_buf(s->dev, e, sizeof(e), int64_t(at)) != int32_t(sizeof(e))) return -2;
        if (mem_get_be16(e + PM_MAGIC) != PM_MAGIC_VALUE) {
            log_debug("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", int(i),
                      mem_get_be16(e + PM_MAGIC), PM_MAGIC_VALUE);
            break;
        }
        if (i == 1) entries = mem_get_be32(e + PM_MAP_ENTRIES);
        char name[PM_NAME_LEN + 1];
        memcpy(name, e + PM_NAME, PM_NAME_LEN);
        name[PM_NAME_LEN] = '\0';
        const uint64_t start = uint64_t(mem_get_be32(e + PM_START)) * bsize / s->sector_size;
        const uint64_t count = uint64_t(mem_get_be32(e + PM_BLOCKS)) * bsize / s->sector_size;
        s->add(start, count, name);
    }
    return -1;
}

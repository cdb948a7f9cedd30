// The Apple partition map: a driver descriptor in block 0, then one map
// entry per map block.
#include <cstdint>
#include <cstring>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpart/part_scan.h"

int32_t apple_get_parts(part_scan *s)
{
    uint8_t head[4];
    if (bd_pread_buf(s->dev, head, sizeof(head), 0) != int32_t(sizeof(head))) return -2;
    if (mem_get_be16(head) != 0x4552) {
        log_debug("bad magic (found 0x%x; wanted 0x%x)\n", mem_get_be16(head), 0x4552);
        return -1;
    }
    const uint64_t bsize = mem_get_be16(head + 2);
    if (bsize < 512) return -1;
    log_debug("size(grub_apple_part)=%d\n", 512);
    uint64_t entries = 1;
    for (uint64_t i = 1; i <= entries; i++) {
        const uint64_t at = i * bsize;
        uint8_t e[512];
        if (at + sizeof(e) > s->size) break; // a map count beyond the device
        if (bd_pread_buf(s->dev, e, sizeof(e), int64_t(at)) != int32_t(sizeof(e))) return -2;
        if (mem_get_be16(e) != 0x504D) {
            log_debug("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", int(i),
                      mem_get_be16(e), 0x504D);
            break;
        }
        if (i == 1) entries = mem_get_be32(e + 4);
        char name[33];
        memcpy(name, e + 16, 32);
        name[32] = '\0';
        const uint64_t start = uint64_t(mem_get_be32(e + 8)) * bsize / s->sector_size;
        const uint64_t count = uint64_t(mem_get_be32(e + 12)) * bsize / s->sector_size;
        s->add(start, count, name);
    }
    return -1;
}

// The SGI disk volume header: 16 partition entries in block 0, guarded by a
// magic and a word sum of zero.
#include <cstdint>

#include "libblock/bd_io.h"
#include "libpart/part_scan.h"

namespace
{

// Block 0 (big-endian words): the magic, then at DVH_PARTS the entries.
constexpr uint32_t DVH_BLOCK = 512;
constexpr uint32_t DVH_MAGIC = 0;
constexpr uint32_t DVH_MAGIC_VALUE = 0x0BE5A941u;
constexpr uint32_t DVH_PARTS = 312;
constexpr uint32_t DVH_PART_COUNT = 16;
constexpr uint32_t DVH_PART_SIZE = 12;
constexpr uint32_t DVH_PART_WHOLE = 10; // the entry of the whole volume
// An entry.
constexpr uint32_t DVH_P_BLOCKS = 0; // u32 blocks; 0 unused
constexpr uint32_t DVH_P_FIRST = 4;  // u32 first block

} // namespace

int32_t dvh_get_parts(part_scan *s)
{
    uint8_t b[DVH_BLOCK];
    if (s->size < sizeof(b)) return -1;
    if (bd_pread_buf(s->dev, b, sizeof(b), 0) != int32_t(sizeof(b))) return -2;
    if (mem_get_be32(b + DVH_MAGIC) != DVH_MAGIC_VALUE) return -1;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < DVH_BLOCK / 4; i++)
        sum += mem_get_be32(b + 4 * i);
    if (sum != 0) return -1;
    for (uint32_t i = 0; i < DVH_PART_COUNT; i++) {
        if (i == DVH_PART_WHOLE) continue;
        const uint8_t *e = b + DVH_PARTS + DVH_PART_SIZE * i;
        uint32_t blocks = mem_get_be32(e + DVH_P_BLOCKS);
        if (blocks) s->add(mem_get_be32(e + DVH_P_FIRST), blocks, "");
    }
    return 0;
}

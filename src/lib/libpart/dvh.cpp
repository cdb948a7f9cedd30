// The SGI disk volume header: 16 partition entries in block 0, guarded by a
// magic and a word sum of zero.
#include <cstdint>

#include "libblock/bd_io.h"
#include "libpart/part_scan.h"

int32_t dvh_get_parts(part_scan *s)
{
    uint8_t b[512];
    if (s->size < sizeof(b)) return -1;
    if (bd_pread_buf(s->dev, b, sizeof(b), 0) != int32_t(sizeof(b))) return -2;
    if (mem_get_be32(b) != 0x0BE5A941u) return -1;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 128; i++)
        sum += mem_get_be32(b + 4 * i);
    if (sum != 0) return -1;
    for (uint32_t i = 0; i < 16; i++) {
        if (i == 10) continue; // the whole volume
        const uint8_t *e = b + 312 + 12 * i;
        uint32_t blocks = mem_get_be32(e);
        if (blocks) s->add(mem_get_be32(e + 4), blocks, "");
    }
    return 0;
}

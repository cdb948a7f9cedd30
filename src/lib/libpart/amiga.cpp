// The Amiga rigid disk block and its linked list of partition blocks.
#include <cstdint>
#include <cstring>
#include <set>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpart/part_scan.h"

namespace
{

constexpr uint32_t AMIGA_END = 0xFFFFFFFFu;
constexpr uint32_t AMIGA_SEARCH = 15; // the rigid disk block lies in blocks 0-14
constexpr uint32_t AMIGA_BLOCK = 512;
// Both kinds of block (big-endian words): a 4-byte id, then the count of
// words the checksum covers.
constexpr uint32_t AMIGA_ID = 0;
constexpr uint32_t AMIGA_SUM_WORDS = 4;
constexpr uint32_t AMIGA_MAX_SUM_WORDS = 128;
constexpr uint32_t RDSK_PART_LIST = 28;  // "RDSK": first partition block
constexpr uint32_t PART_NEXT = 16;       // "PART": next partition block
constexpr uint32_t PART_SURFACES = 140;  // heads
constexpr uint32_t PART_PER_TRACK = 148; // blocks per track
constexpr uint32_t PART_LOW_CYL = 164;
constexpr uint32_t PART_HIGH_CYL = 168; // inclusive

// The sum of the block's first n words (its own count, at most 128) is 0.
bool amiga_checksum(const uint8_t *b)
{
    uint32_t n = mem_get_be32(b + AMIGA_SUM_WORDS);
    if (n > AMIGA_MAX_SUM_WORDS) n = AMIGA_MAX_SUM_WORDS;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += mem_get_be32(b + 4 * i);
    return sum == 0;
}

// Block n (512 bytes at n sectors): 0, -1 outside the device, -2 read failure.
int32_t read_block(part_scan *s, uint64_t n, uint8_t *b)
{
    if (n >= s->sectors() || (n << s->sector_log2) + AMIGA_BLOCK > s->size) return -1;
    return bd_pread_buf(s->dev, b, AMIGA_BLOCK, int64_t(n << s->sector_log2)) == AMIGA_BLOCK ? 0
                                                                                             : -2;
}

} // namespace

int32_t amiga_get_parts(part_scan *s)
{
    log_debug("sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
    uint8_t b[AMIGA_BLOCK];
    uint32_t next = AMIGA_END;
    bool found = false;
    for (uint32_t i = 0; i < AMIGA_SEARCH && !found; i++) {
        int32_t rc = read_block(s, i, b);
        if (rc == -2) return -2;
        if (rc == 0 && memcmp(b + AMIGA_ID, "RDSK", 4) == 0 && amiga_checksum(b)) {
            found = true;
            next = mem_get_be32(b + RDSK_PART_LIST);
        }
    }
    if (!found || next == AMIGA_END) return -1;
    std::set<uint32_t> seen; // a list that loops ends at its first repeat
    while (next != AMIGA_END && seen.insert(next).second) {
        int32_t rc = read_block(s, next, b);
        if (rc == -2) return -2;
        if (rc != 0 || memcmp(b + AMIGA_ID, "PART", 4) != 0 || !amiga_checksum(b)) return -1;
        const uint64_t surfaces = mem_get_be32(b + PART_SURFACES);
        const uint64_t per_track = mem_get_be32(b + PART_PER_TRACK);
        const uint64_t low = mem_get_be32(b + PART_LOW_CYL), high = mem_get_be32(b + PART_HIGH_CYL);
        // 32-bit fields: their products fit in 64 bits once each factor
        // is bounded, and anything past the device end is dropped.
        const uint64_t cyl = surfaces * per_track;
        if (high >= low && cyl && low <= s->sectors() / cyl)
            s->add(low * cyl, cyl * (high - low + 1), "");
        next = mem_get_be32(b + PART_NEXT);
    }
    return 0;
}

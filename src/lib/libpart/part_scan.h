// The working state of one table scan, shared by the scheme readers. Each
// reader adds volumes and returns 0, -1 (no table of its kind; volumes may
// still have been added) or -2 (a read failed or the table is damaged; the
// reason is in err, else in the handle).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libpart/libpart.h"

struct bd_dev;

struct part_scan {
    bd_dev *dev = nullptr;
    uint32_t sector_size = 512;
    uint32_t sector_log2 = 9;
    uint64_t size = 0;            // device bytes
    std::vector<part_entry> list; // in list order
    std::vector<uint8_t> sec;     // one sector
    uint32_t calls = 0;           // extended-chain calls
    uint32_t kind = PART_KIND_VOLUME;
    uint64_t last_ext = UINT64_MAX; // start of the last extended record read
    std::string err;                // a reader's own failure text

    uint64_t sectors() const { return size >> sector_log2; }
    // Adds a volume unless it is empty or reaches past the device end.
    bool add(uint64_t start, uint64_t count, const char *name);
    // One sector at sector number n into sec: 0, -1 short read, -2 failure.
    int32_t read_sector(uint64_t n);
};

// Big- and little-endian fields of on-disk records.
inline uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint64_t le64(const uint8_t *p)
{
    return uint64_t(le32(p + 4)) << 32 | le32(p);
}

int32_t dvh_get_parts(part_scan *s);
int32_t amiga_get_parts(part_scan *s);
int32_t apple_get_parts(part_scan *s);
int32_t dos_get_parts(part_scan *s);
int32_t get_extended_parts(part_scan *s, uint64_t start, uint64_t base);
int32_t gpt_get_parts(part_scan *s);

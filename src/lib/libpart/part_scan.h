// The working state of one table scan, shared by the scheme readers. Each
// reader adds volumes and returns 0, -1 (no table of its kind; volumes may
// still have been added) or -2 (a read failed or the table is damaged; the
// reason is in err, else in the handle).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libpal/memory/mem_str.h"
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

int32_t dvh_get_parts(part_scan *s);
int32_t amiga_get_parts(part_scan *s);
int32_t apple_get_parts(part_scan *s);
int32_t dos_get_parts(part_scan *s);
int32_t get_extended_parts(part_scan *s, uint64_t start, uint64_t base);
int32_t gpt_get_parts(part_scan *s);

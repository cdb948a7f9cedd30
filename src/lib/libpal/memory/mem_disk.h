// Sparse in-memory disk: fixed-size pages allocated zero-filled on first
// write; a page never written reads as zeros.
#pragma once

#include <cstdint>

struct mem_disk {
    uint8_t **pages;     // one entry per page, NULL until first written
    uint64_t page_count; // entries in pages
    int64_t size;        // disk size in bytes
    int32_t page_size;   // bytes per page, a power of two
};

// NULL for a negative size, lack of memory, or when no page size keeps the
// page table within 1 GiB.
mem_disk *mem_disk_alloc(int64_t size);
void mem_disk_free(mem_disk *disk);
// Bytes copied (the range is cut at the disk's end), or -1 for an offset
// outside the disk (a negative one sets VERR_INVALID_PARAMETER) or, when
// writing, a page that cannot be allocated (pages written before stay
// written).
int64_t mem_disk_pread(mem_disk *disk, void *buf, uint32_t len, int64_t offset);
int64_t mem_disk_pwrite(mem_disk *disk, const void *buf, uint32_t len, int64_t offset);

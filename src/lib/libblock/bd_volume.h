// The volume lookup behind "vol_idx": the partition layer (libpart) sits
// above the block layer, reads a device's partition table through bd_open,
// and fills this hook before main in every program that links it.
#pragma once

#include <cstdint>

struct part_range {
    uint64_t start; // bytes
    uint64_t length;
};

constexpr uint32_t LIBPART_ERR_SIZE = 4096;

// The byte range of volume vol_idx (1-based) of the device at url (opened
// whole): 0, or -1 with a text in err (LIBPART_ERR_SIZE bytes).
using bd_volume_range_proc = int32_t (*)(const char *url, int32_t vol_idx, part_range *range,
                                         char *err);
// Installs the lookup (NULL removes it).
void bd_set_volume_range_proc(bd_volume_range_proc proc);
// The installed lookup's answer; -1 with "no partition layer" when none is.
int32_t bd_volume_range(const char *url, int32_t vol_idx, part_range *range, char *err);

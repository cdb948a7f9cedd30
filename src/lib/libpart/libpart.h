// Partition tables: the volumes of a disk or image, so that the block layer
// can open one of them as a window ("vol_idx").
#pragma once

#include <cstdint>

#include "libblock/bd_volume.h"

// The byte range of volume vol_idx (1-based) of the device at url; 0, or -1
// with a text in err (LIBPART_ERR_SIZE bytes).
int32_t libpart_get_volume_range(const char *url, int32_t vol_idx, part_range *range, char *err);

// Test seam: a procedure that answers instead of reading the device (NULL:
// the device is read).
using libpart_range_proc = int32_t (*)(const char *url, int32_t vol_idx, part_range *range,
                                       char *err);
void libpart_test_range(libpart_range_proc proc);

// Installs libpart_get_volume_range as the block layer's volume lookup
// (bd_set_volume_range_proc). Runs by itself before main in every program
// that links libpart; calling it again changes nothing.
extern "C" void libpart_hooks_install();

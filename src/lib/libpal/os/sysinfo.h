// Device, file-system and system information.
#pragma once

#include <cstdint>

// Physical memory in bytes; 0 when the system does not tell.
uint64_t os_mem_total();

// The model text of the device behind fd in out (empty on entry): for
// "/dev/mem", "/dev/pmem" and "/dev/ram" "PhysicalMemory"; otherwise the
// best description found, empty when none. 0.
int32_t os_dev_get_model(int32_t fd, char *out, uint32_t size, const char *path);

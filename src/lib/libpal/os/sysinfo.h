// Device, file-system and system information.
#pragma once

#include <cstdint>

// Physical memory in bytes; 0 when the system does not tell.
uint64_t os_mem_total();

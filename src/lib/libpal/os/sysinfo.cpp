// Device, file-system and system information.
#include "libpal/os/sysinfo.h"

#include <unistd.h>

uint64_t os_mem_total()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages < 0 || size < 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// Device, file-system and system information.
#include "libpal/os/sysinfo.h"

#include <cstring>
#include <unistd.h>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

uint64_t os_mem_total()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages < 0 || size < 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

int32_t os_dev_get_model(int32_t fd, char *out, uint32_t size, const char *path)
{
    (void)fd;
    PL_CHK_ASSERT(out && size, 0);
    if (path &&
        (!strcmp(path, "/dev/mem") || !strcmp(path, "/dev/pmem") || !strcmp(path, "/dev/ram")))
        str_safecopy_trunc(out, size, "PhysicalMemory");
    // The disk inquiries (ATA identity, SCSI inquiry, sysfs, mtd) come later.
    return 0;
}

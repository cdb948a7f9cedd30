// The "kmem" driver: a placeholder device sized from physical memory that
// stores nothing. Sector 0 reads as zeros; every other read and every write
// fails.
#include <cstring>

#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/sysinfo.h"

bool bd_ram_url_host_is(const char *url, const char *host);
uint64_t bd_ram_url_size(bd_dev *dev, const char *url, uint64_t avail, bool log_pct);

namespace
{

int32_t kmem_probe(const char *url, uint32_t, void *)
{
    return bd_ram_url_host_is(url, "kmem_disk") ? 0 : 1;
}

void *kmem_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    uint64_t avail = os_mem_available();
    uint64_t size = bd_ram_url_size(dev, url, avail ? avail : 1, true);
    if (size == 0) {
        log_error("%s\n", dev->err.msg);
        return nullptr;
    }
    if (avail == 0) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "failed to get phy memory size");
        return nullptr;
    }
    if (size > avail) {
        log_error("size=%lld avail=%lld size need <= avail\n", (long long)size, (long long)avail);
        BD_SET_ERR(dev, VERR_NO_MEMORY, "size=%lld avail=%lld size need <= avail", (long long)size,
                   (long long)avail);
        return nullptr;
    }
    void *mark = os_malloc0(1);
    if (!mark) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    dev->size = size;
    dev->dev_type = BD_TYPE_BDEV;
    return mark;
}

int32_t kmem_close(void *state)
{
    os_free(state);
    return 0;
}

int32_t kmem_read(bd_dev *dev, void *, uint64_t off, void *buf, uint32_t len)
{
    if (off == 0 && len == dev->sector_size) {
        // Nothing is stored: never hand out what the buffer held before.
        memset(buf, 0, len);
        return int32_t(len);
    }
    BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "kmem read offset=%llu len=%u not supported",
               (unsigned long long)off, len);
    return -1;
}

int32_t kmem_write(bd_dev *dev, void *, uint64_t off, const void *, uint32_t len)
{
    BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "kmem write offset=%llu len=%u not supported",
               (unsigned long long)off, len);
    return -1;
}

uint64_t kmem_size(bd_dev *dev, void *)
{
    return dev->size;
}

int32_t kmem_ioctl(bd_dev *dev, void *, int32_t code, void *arg, uint32_t)
{
    if (code == BD_IOCTL_GET_DRV_INFO && arg) {
        static_cast<os_file_info *>(arg)->type = dev->dev_type;
        return 0;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

bd_driver g_kmem = {
    .id = BD_DRV_KMEM,
    .name = "kmem",
    .bdrv_probe = kmem_probe,
    .bdrv_open = kmem_open,
    .bdrv_close = kmem_close,
    .bdrv_read = kmem_read,
    .bdrv_write = kmem_write,
    .bdrv_size = kmem_size,
    .bdrv_ioctl = kmem_ioctl,
};

} // namespace

bd_driver *bd_kmem_init()
{
    return &g_kmem;
}

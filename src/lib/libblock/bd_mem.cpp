// The "mem" driver: a RAM disk of a given size; pages come on first write.
// The sizes of all live RAM disks together stay within the memory available
// when each is opened.
#include <atomic>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_file.h"
#include "libpal/os/sysinfo.h"
#include "libpal/utils/url.h"

namespace
{

std::mutex g_mu;
uint64_t g_live = 0; // bytes of the RAM disks open now
uint64_t (*g_avail)() = os_mem_available;

struct mem_state {
    mem_disk *disk;
    uint64_t size;
};

} // namespace

// A "dev" or "net" URL whose host is the given one (without case).
bool bd_ram_url_host_is(const char *url, const char *host)
{
    if (url_proto_type(url) != URL_PROTO_DEV) return false;
    char h[4096];
    return url_get_host(url, h) == 0 && strcasecmp(h, host) == 0;
}

// The "size" of a RAM-disk URL: a size with a unit, 1-99 a percentage of the
// memory available. 0 with status -1 in the handle when there is none.
uint64_t bd_ram_url_size(bd_dev *dev, const char *url, uint64_t avail, bool log_pct)
{
    uint64_t size = 0;
    if (url_query_get_size_chk(url, "size", 0, &size) != 0 || size == 0) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "failed to get mem disk size");
        return 0;
    }
    if (size < 100) {
        if (log_pct) log_debug("memory Percentage mode\n");
        size = avail / 100 * size + avail % 100 * size / 100;
        if (size == 0) BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "failed to get kmem disk size");
    }
    return size;
}

void bd_mem_test_avail(uint64_t (*avail)())
{
    g_avail = avail ? avail : os_mem_available;
}

namespace
{

int32_t mem_probe(const char *url, uint32_t, void *)
{
    return bd_ram_url_host_is(url, "umem_disk") ? 0 : 1;
}

void *mem_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    uint64_t avail = g_avail();
    uint64_t size = bd_ram_url_size(dev, url, avail, false);
    if (size == 0) return nullptr;
    std::unique_lock<std::mutex> lk(g_mu);
    if (size > avail || size > INT64_MAX || g_live + size > avail) {
        log_error("size=%llu live=%llu avail=%llu size need <= avail\n", (unsigned long long)size,
                  (unsigned long long)g_live, (unsigned long long)avail);
        BD_SET_ERR(dev, VERR_NO_MEMORY, "mem disk size=%llu exceeds available memory (%llu)",
                   (unsigned long long)size, (unsigned long long)(avail > g_live ? avail - g_live : 0));
        return nullptr;
    }
    auto *st = static_cast<mem_state *>(os_malloc0(sizeof(mem_state)));
    if (st) st->disk = mem_disk_alloc(int64_t(size));
    if (!st || !st->disk) {
        os_free(st);
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    st->size = size;
    g_live += size;
    lk.unlock();
    dev->size = size;
    dev->dev_type = BD_TYPE_BDEV;
    return st;
}

int32_t mem_close(void *state)
{
    auto *st = static_cast<mem_state *>(state);
    if (!st) return 0;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_live -= st->size;
    }
    mem_disk_free(st->disk);
    os_free(st);
    return 0;
}

uint32_t cut(const mem_state *st, uint64_t off, uint32_t len)
{
    if (off >= st->size) return 0;
    return st->size - off < len ? uint32_t(st->size - off) : len;
}

int32_t mem_read(bd_dev *dev, void *state, uint64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<mem_state *>(state);
    len = cut(st, off, len);
    if (len == 0) return 0;
    int64_t n = mem_disk_pread(st->disk, buf, len, int64_t(off));
    if (n < 0) BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "mem disk read offset=%llu failed", (unsigned long long)off);
    return int32_t(n);
}

int32_t mem_write(bd_dev *dev, void *state, uint64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<mem_state *>(state);
    len = cut(st, off, len);
    if (len == 0) return 0;
    int64_t n = mem_disk_pwrite(st->disk, buf, len, int64_t(off));
    if (n < 0) BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return int32_t(n);
}

uint64_t mem_size(bd_dev *dev, void *)
{
    return dev->size;
}

int32_t mem_ioctl(bd_dev *dev, void *, int32_t code, void *arg, uint32_t)
{
    if (code == BD_IOCTL_GET_DRV_INFO && arg) {
        static_cast<os_file_info *>(arg)->type = dev->dev_type;
        return 0;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

bd_driver g_mem = {
    .id = BD_DRV_MEM,
    .name = "mem",
    .bdrv_probe = mem_probe,
    .bdrv_open = mem_open,
    .bdrv_close = mem_close,
    .bdrv_read = mem_read,
    .bdrv_write = mem_write,
    .bdrv_size = mem_size,
    .bdrv_ioctl = mem_ioctl,
};

} // namespace

bd_driver *bd_mem_init()
{
    return &g_mem;
}

// The "nbd" driver: the block layer's slots over the NBD client. The export
// is a fixed-size device; its size never changes, so a size change that
// keeps the size succeeds and any other is refused (nothing is sent).
#include "libblock/bd_nbd.h"

#include <strings.h>

#include "libblock/bd_io.h"
#include "libnbd/nbd_client.h"
#include "libpal/os/os_file.h"

namespace
{

int32_t nbd_probe(const char *url, uint32_t, void *)
{
    return strncasecmp(url, "nbd://", 6) == 0 ? 0 : 1;
}

void *nbd_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    nbdcli *c = nbdcli_connect(url, args->flags, &dev->err);
    if (!c) return nullptr;
    dev->size = nbdcli_size(c);
    dev->dev_type = BD_TYPE_BDEV;
    if (dev->sector_size == 0) dev->sector_size = nbdcli_block_size(c);
    return c;
}

int32_t nbd_close(void *state)
{
    nbdcli_close(static_cast<nbdcli *>(state));
    return 0;
}

uint32_t cut(const nbdcli *c, uint64_t off, uint32_t len)
{
    const uint64_t size = nbdcli_size(c);
    if (off >= size) return 0;
    return size - off < len ? uint32_t(size - off) : len;
}

int32_t nbd_read(bd_dev *dev, void *state, uint64_t off, void *buf, uint32_t len)
{
    auto *c = static_cast<nbdcli *>(state);
    len = cut(c, off, len);
    if (len == 0) return 0;
    return nbdcli_read(c, buf, len, off, &dev->err);
}

int32_t nbd_write(bd_dev *dev, void *state, uint64_t off, const void *buf, uint32_t len)
{
    auto *c = static_cast<nbdcli *>(state);
    len = cut(c, off, len);
    if (len == 0) return 0;
    return nbdcli_write(c, buf, len, off, &dev->err);
}

uint64_t nbd_size(bd_dev *, void *state)
{
    return nbdcli_size(static_cast<nbdcli *>(state));
}

} // namespace

// The controls both NBD-backed drivers share: flush, the type word, and a
// size change that may only keep the export's size.
int32_t bd_nbd_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t)
{
    auto *c = static_cast<nbdcli *>(state);
    switch (code) {
    case BD_IOCTL_SYNC:
        if (nbdcli_flush(c) == 0) return 0;
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "nbd flush failed");
        return -1;
    case BD_IOCTL_SET_SIZE:
        if (arg && *static_cast<const uint64_t *>(arg) == nbdcli_size(c)) return 0;
        break;
    case BD_IOCTL_GET_DRV_INFO:
        if (!arg) break;
        static_cast<os_file_info *>(arg)->type = dev->dev_type;
        return 0;
    default:
        break;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

namespace
{

bd_driver g_nbd = {
    .id = BD_DRV_NBD,
    .name = "nbd",
    .bdrv_probe = nbd_probe,
    .bdrv_open = nbd_open,
    .bdrv_close = nbd_close,
    .bdrv_read = nbd_read,
    .bdrv_write = nbd_write,
    .bdrv_size = nbd_size,
    .bdrv_ioctl = bd_nbd_ioctl,
};

} // namespace

bd_driver *bd_nbd_init()
{
    return &g_nbd;
}

// The "vdi" driver. A device of fixed size: the layer's sector engine
// hands it sector-aligned pieces, which it cuts at the image end before it
// seeks (the image refuses a position at its size).
#include "libblock/bd_vdi.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"
#include "libvdi/image/vdi.h"

namespace
{

constexpr uint32_t WRITE_FLAGS = PL_OF_WO | PL_OF_RW | PL_OF_APPEND | PL_OF_TRUNC | PL_OF_CREAT;

int32_t vdi_probe(const char *url, uint32_t, void *)
{
    if (url_proto_type(url) != URL_PROTO_FILE) return 1;
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0) return 1;
    size_t n = strlen(path.data());
    return n >= 4 && strcasecmp(path.data() + n - 4, ".vdi") == 0 ? 0 : 1;
}

void *vdi_drv_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if (args->flags & WRITE_FLAGS) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "oflag=0x%x Only read-only open files are supported",
                   args->flags);
        return nullptr;
    }
    std::vector<char> path(8192);
    if (url_get_path(url, path.data(), path.size()) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid path");
        return nullptr;
    }
    path_to_unix(path.data());
    vdi_file *f = vdi_open(path.data(), args->flags, &dev->err);
    if (!f) return nullptr;
    int64_t size = vdi_get_size(f);
    if (size < 0) {
        vdi_close(f);
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "failed to get VDI file size");
        return nullptr;
    }
    dev->size = uint64_t(size);
    dev->dev_type = BD_TYPE_BDEV;
    return f;
}

int32_t vdi_drv_close(void *state)
{
    vdi_close(static_cast<vdi_file *>(state));
    return 0;
}

int32_t vdi_drv_read(bd_dev *dev, void *state, uint64_t off, void *buf, uint32_t len)
{
    auto *f = static_cast<vdi_file *>(state);
    if (off >= dev->size) return 0;
    if (dev->size - off < len) len = uint32_t(dev->size - off);
    if (vdi_seek(f, int64_t(off), 0) < 0) return -1;
    int64_t n = vdi_read(f, buf, len);
    return n < 0 ? -1 : int32_t(n);
}

int32_t vdi_drv_write(bd_dev *dev, void *, uint64_t, const void *, uint32_t)
{
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "bdrv_vdi_write");
    return -1;
}

uint64_t vdi_drv_size(bd_dev *dev, void *)
{
    return dev->size;
}

int32_t vdi_drv_ioctl(bd_dev *dev, void *, int32_t code, void *arg, uint32_t)
{
    if (code == BD_IOCTL_GET_DRV_INFO && arg) {
        static_cast<os_file_info *>(arg)->type = dev->dev_type;
        return 0;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "bdrv_vdi_ioctl");
    return -1;
}

bd_driver g_vdi = {
    .id = BD_DRV_VDI,
    .name = "vdi",
    .bdrv_probe = vdi_probe,
    .bdrv_open = vdi_drv_open,
    .bdrv_close = vdi_drv_close,
    .bdrv_read = vdi_drv_read,
    .bdrv_write = vdi_drv_write,
    .bdrv_size = vdi_drv_size,
    .bdrv_ioctl = vdi_drv_ioctl,
};

} // namespace

bd_driver *bd_vdi_init()
{
    return &g_vdi;
}

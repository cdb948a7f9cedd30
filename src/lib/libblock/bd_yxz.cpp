// The "yxz" driver. The image keeps its own position (drv_pos); the layer
// resolves the current position before every call, so each call gets a
// device offset. A compressed read moves the image position past the block
// it returned, so a copy loop at the current position goes on to the next
// block.
#include "libblock/bd_yxz.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"
#include "libyxz/image/yxz.h"

namespace
{

int32_t yxz_probe(const char *url, uint32_t, void *)
{
    if (url_proto_type(url) != URL_PROTO_FILE) return 1;
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0) return 1;
    size_t n = strlen(path.data());
    return n >= 4 && strcasecmp(path.data() + n - 4, ".yxz") == 0 ? 0 : 1;
}

void *yxz_drv_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    std::vector<char> path(4096);
    if (url_get_path(url, path.data(), path.size()) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid path");
        return nullptr;
    }
    path_to_unix(path.data());
    yxz_file *f = yxz_open(path.data(), args->flags, &dev->err);
    if (!f) return nullptr;
    int64_t size = yxz_size(f);
    if (size < 0) {
        log_error("yxz_size failed\n");
        yxz_close(f);
        return nullptr;
    }
    dev->size = uint64_t(size);
    dev->dev_type = BD_TYPE_FILE;
    dev->sector_size = yxz_get_sector_size(f);
    dev->drv_pos = 1;
    return f;
}

int32_t yxz_drv_close(void *state)
{
    return yxz_close(static_cast<yxz_file *>(state)) < 0 ? -1 : 0;
}

int32_t as_count(int64_t n)
{
    return n < 0 ? -1 : int32_t(n);
}

int32_t yxz_drv_read(bd_dev *, void *state, uint64_t off, void *buf, uint32_t len)
{
    return as_count(yxz_pread(static_cast<yxz_file *>(state), off, buf, len));
}

int32_t yxz_drv_readz(bd_dev *, void *state, uint64_t off, void *buf, uint32_t cap, uint32_t *word)
{
    auto *f = static_cast<yxz_file *>(state);
    int64_t n = yxz_preadz(f, off, buf, cap, word);
    if (n > 0) yxz_set_offset(f, off + uint64_t(n));
    return as_count(n);
}

int32_t yxz_drv_write(bd_dev *, void *state, uint64_t off, const void *buf, uint32_t len)
{
    return as_count(yxz_pwrite(static_cast<yxz_file *>(state), off, buf, len));
}

int32_t yxz_drv_writez(bd_dev *, void *state, uint64_t off, const void *buf, uint32_t len,
                       uint32_t word)
{
    return as_count(yxz_pwritez(static_cast<yxz_file *>(state), off, buf, len, word));
}

uint64_t yxz_drv_size(bd_dev *, void *state)
{
    int64_t n = yxz_size(static_cast<yxz_file *>(state));
    return n < 0 ? UINT64_MAX : uint64_t(n);
}

template <typename T> T *arg_as(void *arg, uint32_t)
{
    return static_cast<T *>(arg);
}

int32_t yxz_drv_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t arg_len)
{
    auto *f = static_cast<yxz_file *>(state);
    if (!arg && code != BD_IOCTL_SYNC && code != BD_IOCTL_FINISH) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    switch (code) {
    case BD_IOCTL_SYNC:
        return yxz_sync(f) ? 0 : -1;
    case BD_IOCTL_SET_OFFSET:
        return yxz_set_offset(f, *arg_as<uint64_t>(arg, arg_len)) < 0 ? -1 : 0;
    case BD_IOCTL_SET_SIZE:
        return yxz_truncate(f, *arg_as<uint64_t>(arg, arg_len)) ? 0 : -1;
    case BD_IOCTL_FINISH:
        return yxz_woff_cache_write_to_file(f) < 0 ? -1 : 0;
    case BD_IOCTL_GET_PACK_TYPE:
        *arg_as<uint32_t>(arg, arg_len) = yxz_get_pack_type(f);
        return 0;
    case BD_IOCTL_GET_ZINFO: {
        bd_yxz_zinfo z{yxz_is_new(f) ? 1u : 0u, yxz_get_pack_type(f), dev->sector_size,
                       yxz_get_block_len(f)};
        memcpy(arg, &z, sizeof(z));
        return 0;
    }
    case BD_IOCTL_SET_ZINFO: {
        bd_yxz_zinfo z;
        memcpy(&z, arg, sizeof(z));
        yxz_set_pack_type(f, z.pack_type);
        if (yxz_set_block_len(f, z.block_len) != 0) return -1;
        yxz_set_sector_size(f, z.sector_size);
        dev->sector_size = yxz_get_sector_size(f);
        return 0;
    }
    case BD_IOCTL_GET_DRV_INFO: {
        auto *info = arg_as<os_file_info>(arg, arg_len);
        info->type = yxz_size_type(f);
        info->size = uint64_t(yxz_size(f));
        info->sector_size = dev->sector_size;
        info->offset = yxz_get_offset(f);
        return int64_t(info->offset) < 0 ? -1 : 0;
    }
    default:
        BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "bdrv_yxz_ioctl");
        return -1;
    }
}

bd_driver g_yxz = {
    .id = BD_DRV_YXZ,
    .name = "yxz",
    .bdrv_probe = yxz_probe,
    .bdrv_open = yxz_drv_open,
    .bdrv_close = yxz_drv_close,
    .bdrv_read = yxz_drv_read,
    .bdrv_readz = yxz_drv_readz,
    .bdrv_write = yxz_drv_write,
    .bdrv_writez = yxz_drv_writez,
    .bdrv_size = yxz_drv_size,
    .bdrv_ioctl = yxz_drv_ioctl,
};

} // namespace

bd_driver *bd_yxz_init()
{
    return &g_yxz;
}

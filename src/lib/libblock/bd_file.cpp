// The "file" driver: local files and devices through the platform file
// object. Every plain path falls back to it.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_local.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/open_flags.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/utils/url.h"

namespace
{

struct file_state {
    os_file *file;
    os_file_info info;
    file_chain_ops chain;
    uint64_t written_end;
};

std::atomic<uint32_t> g_test_type{0};

void set_os_err(bd_dev *dev)
{
    int eno = errno;
    BD_SET_ERR(dev, os_verr_get(eno), "%s", os_strerror(eno));
}

int32_t chain_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    return os_file_pread(static_cast<os_file *>(h), buf, len, off);
}

int32_t chain_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    return os_file_pwrit(static_cast<os_file *>(h), buf, len, off);
}

void chain_vperror(void *h, errp *e)
{
    os_file_last_vperror(static_cast<os_file *>(h), e);
}

int32_t file_probe(const char *, uint32_t, void *)
{
    return 0;
}

void *file_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    os_unique_str path(static_cast<char *>(os_malloc(URL_BUF_SIZE)));
    if (!path) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (url_get_path(url, path.get(), URL_BUF_SIZE) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid path");
        return nullptr;
    }
    uint32_t flags = args->flags;
    os_file_ptr f(os_file_open(path.get(), flags));
    if (!f) {
        LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "os_file_open [%s] error: ", path.get());
        if (flags & (PL_OF_WO | PL_OF_RW | PL_OF_CREAT)) os_mkdirs_parent(path.get());
        f.reset(os_file_open(path.get(), flags | PL_OF_SHWRIT));
        if (!f) {
            int eno = errno;
            LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "os_file_open [%s] SHWRIT error: ", path.get());
            errno = eno;
            set_os_err(dev);
            return nullptr;
        }
    }
    os_unique<file_state> st(static_cast<file_state *>(os_malloc0(sizeof(file_state))));
    if (!st) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (!os_file_get_info(f.get(), &st->info)) {
        int eno = errno;
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "OS_FILE_GET_INFO error: ");
        errno = eno;
        set_os_err(dev);
        return nullptr;
    }
    st->file = f.release();
    st->chain = {chain_pread, chain_pwrite, chain_vperror};
    os_file_read_timeout(st->file, url_query_get_int(url, "read_timeout", 15) * 1000);
    os_file_write_timeout(st->file, url_query_get_int(url, "write_timeout", 8) * 1000);
    if (uint32_t t = g_test_type.load()) st->info.type = t;
    dev->size = st->info.size;
    dev->dev_type = st->info.type;
    if (dev->sector_size == 0) dev->sector_size = st->info.sector_size;
    dev->drv_pos = 1;
    return st.release();
}

int32_t file_close(void *state)
{
    auto *st = static_cast<file_state *>(state);
    if (!st) return 0;
    int32_t rc = os_file_close(st->file) ? 0 : -1;
    os_free(st);
    return rc;
}

int32_t file_read(bd_dev *dev, void *state, uint64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<file_state *>(state);
    int32_t n = off == UINT64_MAX ? os_file_read(st->file, buf, len)
                                  : os_file_pread(st->file, buf, len, int64_t(off));
    if (n < 0) set_os_err(dev);
    return n;
}

int32_t file_write(bd_dev *dev, void *state, uint64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<file_state *>(state);
    uint64_t at = off;
    if (off == UINT64_MAX) {
        int64_t cur = os_file_offset(st->file);
        at = cur < 0 ? 0 : uint64_t(cur);
    }
    int32_t n = off == UINT64_MAX ? os_file_write(st->file, buf, len)
                                  : os_file_pwrit(st->file, buf, len, int64_t(off));
    if (n < 0) {
        set_os_err(dev);
        return n;
    }
    if (at + uint64_t(n) > st->written_end) st->written_end = at + uint64_t(n);
    return n;
}

uint64_t file_size(bd_dev *dev, void *state)
{
    auto *st = static_cast<file_state *>(state);
    int64_t s = os_file_size(st->file);
    if (s < 0) {
        set_os_err(dev);
        return UINT64_MAX;
    }
    return uint64_t(s);
}

int32_t file_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t)
{
    auto *st = static_cast<file_state *>(state);
    bool ok = true;
    switch (code) {
    case BD_IOCTL_SYNC: ok = os_file_fsync(st->file); break;
    case BD_IOCTL_SET_OFFSET:
        ok = arg && os_file_seek(st->file, int64_t(*static_cast<uint64_t *>(arg)), 0) >= 0;
        break;
    case BD_IOCTL_SEEK: {
        auto *a = static_cast<bd_seek_arg *>(arg);
        int64_t r = a ? os_file_seek(st->file, int64_t(a->offset), int32_t(a->whence)) : -1;
        ok = r >= 0;
        if (ok) a->result = uint64_t(r);
        break;
    }
    case BD_IOCTL_SET_SIZE:
        ok = arg && os_file_ftruncate(st->file, int64_t(*static_cast<uint64_t *>(arg)));
        break;
    case BD_IOCTL_FINISH: ok = os_file_ftruncate(st->file, int64_t(st->written_end)); break;
    case BD_IOCTL_CHAIN_READ:
    case BD_IOCTL_CHAIN_WRITE: {
        auto *a = static_cast<bd_chain_arg *>(arg);
        if (!a) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
            return -1;
        }
        a->out_len = code == BD_IOCTL_CHAIN_READ
                         ? file_chain_cpread_buf(st->file, &st->chain, a->req, a->req_len, a->out,
                                                 a->out_size, &dev->err)
                         : file_chain_cpwrite_buf(st->file, &st->chain, a->req, a->req_len, a->out,
                                                  a->out_size, &dev->err);
        return a->out_len < 0 ? -1 : 0;
    }
    case BD_IOCTL_GET_DRV_INFO: {
        auto *info = static_cast<os_file_info *>(arg);
        if (!info) break;
        *info = st->info;
        int64_t off = os_file_offset(st->file);
        info->offset = off < 0 ? 0 : uint64_t(off);
        info->size = file_size(dev, state);
        info->sector_size = dev->sector_size;
        return info->size == UINT64_MAX ? -1 : 0;
    }
    case BD_IOCTL_GET_OS_FILE:
        if (!arg) break;
        *static_cast<os_file **>(arg) = st->file;
        return 0;
    case BD_IOCTL_SET_READ_TIMEOUT:
    case BD_IOCTL_SET_WRITE_TIMEOUT:
        ok = arg && os_file_read_write_timeout(st->file, code == BD_IOCTL_SET_READ_TIMEOUT,
                                               int32_t(*static_cast<uint32_t *>(arg)));
        break;
    default:
        BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "bdrv_file_ioctl");
        return -1;
    }
    if (!ok) {
        if (!arg && code != BD_IOCTL_SYNC && code != BD_IOCTL_FINISH)
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        else
            set_os_err(dev);
        return -1;
    }
    return 0;
}

// The device type is the platform's file-type code of what was opened.
static_assert(uint32_t(BD_TYPE_FILE) == uint32_t(OS_FT_FILE) &&
              uint32_t(BD_TYPE_DEVICE) == uint32_t(OS_FT_CHAR) &&
              uint32_t(BD_TYPE_DISK) == uint32_t(OS_FT_BLOCK));

bd_driver g_file = {
    .id = BD_DRV_FILE,
    .name = "file",
    .bdrv_probe = file_probe,
    .bdrv_open = file_open,
    .bdrv_close = file_close,
    .bdrv_read = file_read,
    .bdrv_write = file_write,
    .bdrv_size = file_size,
    .bdrv_ioctl = file_ioctl,
};

} // namespace

bd_driver *bd_file_init()
{
    return &g_file;
}

bool bd_is_local_file(const bd_dev *dev)
{
    if (!dev || bd_is_invalid_handle(dev) || dev->drv != &g_file || !dev->drv_state) return false;
    const auto *st = static_cast<const file_state *>(dev->drv_state);
    return st->file && st->file->ops == &os_local_file_ops;
}

void bd_file_test_type(uint32_t dev_type)
{
    g_test_type = dev_type;
}

// The "yxi" driver: ".yxi" projects (RAID sets and write caches) and names
// whose query holds "wcache" as block devices, a table driver of the plug-in
// adapter over the yxi volume calls. Its start-up also
// gives the RAID library the block layer's own open, read and write as
// member operations, so a member is any name the layer opens; sets whose
// members are local files or devices read them side by side.
#include <strings.h>

#include <cstring>

#include "libblock/bd_yxi.h"
#include "libblock/bd_plugin_adapter.h"
#include "libblock/bd_io.h"
#include "libpal/utils/url.h"
#include "libraid/raid.h"
#include "libyxcli/yx_conf.h"
#include "libyxi/libyxi.h"
#include "libyxi/yxi_fcache.h"
#include "libyxi/yxi_vol.h"

namespace
{

// ---- RAID members through the block layer ----

void *m_open(const char *name, uint32_t flags, errp *e)
{
    return bd_open2s(name, flags, nullptr, e);
}
void m_close(void *h)
{
    bd_close(static_cast<bd_dev *>(h));
}
void m_err_copy(void *h, errp *e)
{
    if (h && e) errp_copy_from(e, &static_cast<bd_dev *>(h)->err);
}
int32_t m_info(void *h, uint64_t *size, uint32_t *sector_size, errp *e)
{
    auto *dev = static_cast<bd_dev *>(h);
    uint64_t s = bd_size(dev);
    if (s == UINT64_MAX) {
        if (e) errp_copy_from(e, &dev->err);
        return -1;
    }
    *size = s;
    int32_t ss = bd_get_sector_size(dev);
    *sector_size = ss > 0 ? uint32_t(ss) : 512;
    return 0;
}
int64_t m_pwrite(void *h, const void *buf, uint32_t len, uint64_t off)
{
    if (off > uint64_t(INT64_MAX)) return -1;
    return bd_pwrite(static_cast<bd_dev *>(h), buf, len, int64_t(off));
}
int64_t m_pread(void *h, void *buf, uint32_t len, uint64_t off)
{
    if (off > uint64_t(INT64_MAX)) return -1;
    return bd_pread(static_cast<bd_dev *>(h), buf, len, int64_t(off));
}
int32_t m_flush(void *h)
{
    return bd_fsync(static_cast<bd_dev *>(h)) < 0 ? -1 : 0;
}

// Local files and devices are read side by side; any other member (a
// remote device, an image, a nested set) keeps the whole request on the
// caller's thread.
bool m_own_thread(void *h)
{
    return bd_is_local_file(static_cast<const bd_dev *>(h));
}

const raid_io_ops g_member_ops = {m_open,  m_close, m_err_copy, m_info,
                                  m_pwrite, m_pread, m_flush,    true,
                                  m_own_thread};

// ---- the volume table ----

void *v_open_chk(const char *url, uint32_t flags, void *mode, errp *e, const char *path,
                 bd_path_check_fn check, void *check_ctx, const char *account)
{
    return yxi_open(url, flags, mode, e, path, check, check_ctx, account);
}
void *v_open(const char *url, uint32_t flags, void *mode, errp *e, const char *path)
{
    return yxi_open(url, flags, mode, e, path);
}
int32_t v_close(void *h)
{
    return yxi_close(static_cast<yxi_vol *>(h));
}
int32_t v_info(void *h, char *text, uint32_t size)
{
    return yxi_info(static_cast<yxi_vol *>(h), text, size);
}
uint64_t v_size(void *h)
{
    return yxi_size(static_cast<yxi_vol *>(h));
}
uint32_t v_sector_size(void *h)
{
    return yxi_sector_size(static_cast<yxi_vol *>(h));
}
int64_t v_pread(void *h, void *buf, size_t len, uint64_t off)
{
    return yxi_pread(static_cast<yxi_vol *>(h), buf, len, off);
}
int64_t v_pwrite(void *h, const void *buf, size_t len, uint64_t off)
{
    return yxi_pwrite(static_cast<yxi_vol *>(h), buf, len, off);
}
int32_t v_sync(void *h)
{
    return yxi_sync(static_cast<yxi_vol *>(h));
}

int32_t yxi_probe(const char *path, uint32_t flags, void *plug)
{
    (void)flags;
    (void)plug;
    if (!path) return -1;
    // Any name can carry a write cache in front of it.
    if (url_query_has(path, "wcache")) return 0;
    if (strstr(path, "://")) return -1;
    const char *q = strchr(path, '?');
    size_t n = q ? size_t(q - path) : strlen(path);
    return n > 4 && !strncasecmp(path + n - 4, ".yxi", 4) ? 0 : -1;
}

bd_plug_ops g_yxi_ops = {BD_PLUG_KIND_TABLE, nullptr, v_open,  v_close, v_info,   v_size,
                         v_sector_size,      nullptr, v_pread, v_pwrite, v_sync, v_open_chk};
bd_driver g_yxi_drv;

} // namespace

bd_driver *bd_yxi_init()
{
    libyxi_init();
    raid_set_project_io_ops(&g_member_ops);
    yxi_set_cache_dir_fn(yx_conf_cache_dir);
    g_yxi_drv = bd_plug_table_driver(BD_DRV_YXI, "yxi", yxi_probe, &g_yxi_ops);
    g_yxi_ops.drv = &g_yxi_drv;
    return &g_yxi_drv;
}

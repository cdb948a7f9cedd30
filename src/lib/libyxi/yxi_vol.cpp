// yxi volumes: a "wcache" name or a project's [base] type picks the volume
// table; RAID sets and the bases of write caches are opened through the
// member operations the block layer installed in the RAID library.
#include "libyxi/yxi_vol.h"

#include <cstring>

#include "libconf/conf.h"
#include "libconf/conf_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"
#include "libraid/raid.h"
#include "libyxi/yxi_fcache.h"

namespace
{

constexpr size_t URL_MAX = 8192;

void raid_close_h(void *h)
{
    raid_close(static_cast<raid_set *>(h));
}
int32_t raid_info_h(void *h, char *text, size_t size)
{
    return raid_info_text(static_cast<raid_set *>(h), text, size) ? 0 : -1;
}
uint64_t raid_size_h(void *h)
{
    return raid_size(static_cast<raid_set *>(h));
}
uint32_t raid_sector_h(void *h)
{
    return raid_sector_size(static_cast<raid_set *>(h));
}
int64_t raid_pread_h(void *h, void *buf, size_t len, uint64_t off)
{
    if (len > UINT32_MAX) len = UINT32_MAX & ~size_t(511);
    return raid_pread(static_cast<raid_set *>(h), buf, uint32_t(len), off);
}
int64_t raid_pwrite_h(void *h, const void *buf, size_t len, uint64_t off)
{
    if (len > UINT32_MAX) len = UINT32_MAX & ~size_t(511);
    return raid_pwrite(static_cast<raid_set *>(h), buf, uint32_t(len), off);
}
int32_t raid_sync_h(void *h)
{
    return raid_sync(static_cast<raid_set *>(h));
}

const yxi_vol_ops g_raid_ops = {"raid",       raid_close_h, raid_info_h,  raid_size_h,
                                raid_sector_h, raid_pread_h, raid_pwrite_h, raid_sync_h};

} // namespace

const yxi_vol_ops *yxi_raid_ops()
{
    return &g_raid_ops;
}

namespace
{

yxi_vol *make_vol(const yxi_vol_ops *ops, void *h, errp *e)
{
    auto *vol = static_cast<yxi_vol *>(os_malloc0(sizeof(yxi_vol)));
    if (!vol) {
        ops->close(h);
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    vol->ops = ops;
    vol->h = h;
    return vol;
}

// A name whose query holds "wcache": a write cache in front of it.
yxi_vol *open_wcache(const char *url, uint32_t flags, void *mode, errp *e, const char *name,
                     yxi_path_check_fn check, void *check_ctx, const char *account)
{
    char cache[4096];
    int32_t cache_read = 0;
    uint64_t max_size = 0;
    if (url_query_get_chk(url, "wcache", "", cache, sizeof(cache)) != 0 ||
        url_query_get_int_chk(url, "wcache_read", 0, &cache_read) != 0 ||
        url_query_get_size_chk(url, "wcache_max_size", 0, &max_size) != 0) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    yxi_fcache_open_args a{};
    a.base = url;
    a.name = name ? name : url;
    a.cache = cache;
    a.flags = flags;
    a.max_size = max_size;
    a.cache_read = cache_read;
    a.mode = mode;
    a.e = e;
    a.check = check;
    a.check_ctx = check_ctx;
    a.account = account;
    yxi_fcache *c = libfcache_open(&a);
    return c ? make_vol(yxi_fcache_ops(), c, e) : nullptr;
}

} // namespace

yxi_vol *yxi_open(const char *url, uint32_t flags, void *mode, errp *e, const char *name,
                  yxi_path_check_fn check, void *check_ctx, const char *account)
{
    errp local;
    if (!e) e = &local;
    if (!url || strlen(url) >= URL_MAX) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    if (url_query_has(url, "wcache"))
        return open_wcache(url, flags, mode, e, name, check, check_ctx, account);
    os_unique_str owned_path(static_cast<char *>(os_malloc0(URL_MAX)));
    char *const path = owned_path.get();
    if (!path) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // The project file by its whole name: one too long is refused, not cut.
    if (url_get_path(url, path, URL_MAX) != 0 && str_safecopy(path, URL_MAX, url) != 0) {
        ERRP_SET(e, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return nullptr;
    }
    path_to_unix(path);
    conf_ptr conf(conf_load(path));
    if (!conf) {
        log_error("conf_load [%s] failed", path);
        ERRP_SET(e, VERR_FILE_NOT_FOUND, "conf_load [%s] failed: %s", path, os_strerror_last());
        return nullptr;
    }
    const char *type = conf_get_string(conf.get(), "base", "type", "");
    void *h = nullptr;
    const yxi_vol_ops *ops = nullptr;
    if (!strcmp(type, "raid_raw") || !strcmp(type, "raid_mdadm")) {
        ops = &g_raid_ops;
        h = raid_open_project(type, conf.get(), path, flags, 0, e, check, check_ctx);
    } else if (!strcmp(type, "cache_wfile")) {
        const char *q = strchr(url, '?');
        yxi_fcache_open_args a{};
        a.base = conf_get_string(conf.get(), "cache_wfile", "raw_file", "");
        a.name = name ? name : url;
        a.cache = conf_get_string(conf.get(), "cache_wfile", "cache_file", "");
        a.project = path;
        a.query = q ? q + 1 : nullptr;
        a.flags = flags;
        a.mode = mode;
        a.e = e;
        a.check = check;
        a.check_ctx = check_ctx;
        a.account = account;
        ops = yxi_fcache_ops();
        h = libfcache_open(&a);
    } else {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type);
    }
    owned_path.reset();
    if (!h) return nullptr;
    return make_vol(ops, h, e);
}

int32_t yxi_close(yxi_vol *vol)
{
    if (!vol) return 0;
    vol->ops->close(vol->h);
    os_free(vol);
    return 0;
}

int32_t yxi_info(yxi_vol *vol, char *text, size_t size)
{
    if (!text || !size) return -1;
    text[0] = '\0';
    if (!vol || !vol->ops->info) return 0;
    return vol->ops->info(vol->h, text, size);
}

uint64_t yxi_size(yxi_vol *vol)
{
    return vol->ops->size(vol->h);
}
uint32_t yxi_sector_size(yxi_vol *vol)
{
    return vol->ops->sector_size(vol->h);
}
int64_t yxi_pread(yxi_vol *vol, void *buf, size_t len, uint64_t off)
{
    return vol->ops->pread(vol->h, buf, len, off);
}
int64_t yxi_pwrite(yxi_vol *vol, const void *buf, size_t len, uint64_t off)
{
    return vol->ops->pwrite(vol->h, buf, len, off);
}
int32_t yxi_sync(yxi_vol *vol)
{
    return vol->ops->sync ? vol->ops->sync(vol->h) : 0;
}

int32_t yxi_project_type(const char *project, char *buf, size_t size)
{
    if (!project || !buf || !size) return -1;
    conf_ptr conf(conf_load(project));
    if (!conf) return -1;
    return str_safecopy(buf, size, conf_get_string(conf.get(), "base", "type", "")) == 0 ? 0 : -1;
}

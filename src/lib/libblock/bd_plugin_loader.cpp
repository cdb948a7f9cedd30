// Disk plug-ins: a library is opened, every entry point is looked up before
// any of its code runs, its init is called, and a bd_driver descriptor is
// built whose slots are the table adapter's (bd_plugin_adapter.cpp) with
// the plug-in record as the table. Lists and configuration sections load several;
// bd_plugin_free closes the library with its descriptor.
#include "libblock/bd_plugin_loader.h"

#include <new>
#include <string>

#include "libblock/bd_plugin_adapter.h"
#include "libconf/conf.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/string/str_vector.h"

namespace
{

// What plug-ins get at init: the version word and the host's log function
// (the pointer sits at offset 8).
const yx_plug_host g_host = {YX_PLUG_HOST_SIZE, log2_plugin_sink};

template <typename F> bool find(void *lib, const char *name, F *out)
{
    *out = reinterpret_cast<F>(os_dlsym(lib, name));
    return *out != nullptr;
}

void free_plugin(bd_plugin *p)
{
    if (!p) return;
    if (p->lib) os_dlclose(p->lib);
    os_free(p->path);
    os_free(p->name);
    p->~bd_plugin();
    os_free(p);
}

using plugin_ptr = std::unique_ptr<bd_plugin, pl_closer<free_plugin>>;

} // namespace

bd_driver *libplugin_init(const char *path)
{
    if (!path || path[0] != '/') {
        log_error("plug-in path [%s] is not absolute\n", path ? path : "");
        return nullptr;
    }
    os_dl_ptr held(os_dlopen2(path));
    void *const lib = held.get();
    if (!lib) {
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "os_dlopen2 [%s] error: ", path);
        return nullptr;
    }
    void *mem = os_malloc0(sizeof(bd_plugin));
    if (!mem) return nullptr;
    plugin_ptr p(new (mem) bd_plugin());
    p->kind = BD_PLUG_KIND_PLUGIN;
    p->lib = held.release(); // the record's now
    // Every entry point is looked up before any plug-in code runs.
    bool ok = true;
    if (!find(lib, "yx_disk_plug_name", &p->plug_name)) {
        log_debug("os_dlsym [%s] yx_disk_plug_name failed\n", path);
        ok = false;
    }
#define YX_FIND(sym, field)                                                                        \
    if (ok && !find(lib, #sym, &p->field)) {                                                       \
        log_debug("os_dlsym " #sym " failed\n");                                                   \
        ok = false;                                                                                \
    }
    YX_FIND(yx_disk_plug_version, plug_version)
    YX_FIND(yx_disk_plug_support_exts, plug_support_exts)
    YX_FIND(yx_disk_plug_support_open, plug_support_open)
    YX_FIND(yx_disk_plug_init, plug_init)
    YX_FIND(yx_disk_plug_probe, plug_probe)
    YX_FIND(yx_disk_plug_open, plug_open)
    YX_FIND(yx_disk_plug_close, plug_close)
    YX_FIND(yx_disk_plug_last_errno, plug_last_errno)
    YX_FIND(yx_disk_plug_fsize, plug_fsize)
    YX_FIND(yx_disk_plug_sector_size, plug_sector_size)
    YX_FIND(yx_disk_plug_is_fixed_size, plug_is_fixed_size)
    YX_FIND(yx_disk_plug_pread, plug_pread)
    YX_FIND(yx_disk_plug_pwrite, plug_pwrite)
#undef YX_FIND
    if (!ok) return nullptr;
    if (!find(lib, "yx_disk_plug_sync", &p->plug_sync)) log_debug("os_dlsym yx_disk_plug_sync failed\n");

    const char *name = p->plug_name();
    p->name = os_strdup(name ? name : "");
    p->path = os_strdup(path);
    os_unique<bd_driver> drv(static_cast<bd_driver *>(os_malloc0(sizeof(bd_driver))));
    if (!p->name || !p->path || !drv) return nullptr;
    int rc = p->plug_init(&g_host);
    if (rc < 0) {
        log_error("yx_disk_plug_init [%s] failed: %d\n", path, rc);
        return nullptr;
    }
    drv->id = BD_DRV_PLUGIN;
    drv->plug = p.get();
    drv->name = p->name;
    drv->exts = p->plug_support_exts();
    // Every plug-in exports its support_open text, but the layer chooses
    // drivers by probing only, so the text is not kept.
    drv->bdrv_probe = bdrv_plugin_probe;
    drv->bdrv_open = comm_plugin_open;
    drv->bdrv_close = comm_plugin_close;
    drv->bdrv_read = comm_plugin_read;
    drv->bdrv_write = comm_plugin_write;
    drv->bdrv_size = comm_plugin_size;
    drv->bdrv_ioctl = comm_plugin_ioctl;
    const char *ver = p->plug_version();
    log_info("plugin [%s] name=%s ver=%s exts=%s\n", path, p->name, ver ? ver : "",
             drv->exts ? drv->exts : "");
    p.release(); // the descriptor's now
    return drv.release();
}

int32_t bdrv_plugin_probe(const char *path, uint32_t flags, void *plug)
{
    auto *p = static_cast<bd_plugin *>(plug);
    int rc = p->plug_probe(path, flags);
    if (rc == 0 && p->used.exchange(1) == 0)
        LOG2_CALL_(LOG_LV_DBG | LOG_F_UDP, "use plugin [%s] [%s]\n", p->path, p->name);
    return rc;
}

int32_t bd_load_plugins(const char *list)
{
    if (!list) return 0;
    int32_t added = 0;
    std::string all(list);
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find('|', at);
        if (end == std::string::npos) end = all.size();
        std::string one = all.substr(at, end - at);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t'))
            one.pop_back();
        size_t lead = one.find_first_not_of(" \t");
        one = lead == std::string::npos ? "" : one.substr(lead);
        if (!one.empty()) {
            bd_driver *drv = libplugin_init(one.c_str());
            if (drv) {
                bd_plugin_add(drv);
                ++added;
            }
        }
        at = end + 1;
    }
    return added;
}

int32_t bd_load_conf_plugins(const char *conf_path)
{
    conf_handle *h = conf_path ? conf_load(conf_path) : nullptr;
    if (!h) {
        log_verb("load [%s] failed\n", conf_path ? conf_path : "");
        return -1;
    }
    std::string list;
    if (str_vector *v = conf_get_list_string(h, "bd_plugins_load")) {
        for (uint32_t i = 0; i < v->count; ++i) {
            if (!list.empty()) list += '|';
            list += v->items[i];
        }
        str_vector_free(v);
    }
    conf_close(h);
    log_verb("bd_plug_list=[%s]\n", list.c_str());
    bd_load_plugins(list.c_str());
    return 0;
}

void bd_plugin_free(bd_driver *drv)
{
    if (!drv) return;
    free_plugin(static_cast<bd_plugin *>(drv->plug));
    os_free(drv);
}

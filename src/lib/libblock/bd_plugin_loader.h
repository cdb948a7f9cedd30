// The disk plug-in loader: shared libraries that export the entry points of
// yx_disk_plug.h become block drivers (id 14), probed after the
// cache-project driver and before every built-in driver, in load order.
#pragma once

#include <cstdint>

#include "libblock/block.h"

// Loads one library (an absolute path) and builds its driver descriptor;
// NULL when it cannot be loaded, lacks an entry point other than
// yx_disk_plug_sync, or its init fails (the library is then closed).
bd_driver *libplugin_init(const char *path);
// The probe of plug-in drivers: the plug-in's yx_disk_plug_probe.
int32_t bdrv_plugin_probe(const char *path, uint32_t flags, void *plug);
// Loads every library of a "|"-separated list and appends each that loads
// to the plug-in list; the number appended.
int32_t bd_load_plugins(const char *list);
// The same for the numbered keys of section [bd_plugins_load] of a
// configuration file; 0, or -1 when the file does not load.
int32_t bd_load_conf_plugins(const char *conf_path);
// Frees a descriptor of libplugin_init and closes its library.
void bd_plugin_free(bd_driver *drv);

// The plug-in table adapter: one set of block-driver operations that drives
// either a built-in operation table (bd_plug_ops, kind 1) or a loaded disk
// plug-in (bd_plugin, kind 0). A driver that goes through it puts its table
// in bd_driver::plug and the comm_plugin_* functions in its slots
// (bd_plug_table_driver fills such a descriptor).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libblock/block.h"
#include "libblock/yx_disk_plug.h"

enum : uint32_t {
    BD_PLUG_KIND_PLUGIN = 0,
    BD_PLUG_KIND_TABLE = 1,
};

// Kind 1: a driver's operation table (static, one per driver).
//
// Slot contract (h is the handle open returned):
// - kind: BD_PLUG_KIND_TABLE. drv: the driver's own descriptor.
// - open(url, flags, mode, e, path): the device handle, or NULL with the
//   reason set in e. url is the expanded URL, flags the open flags, mode
//   the open's pass-through argument (hand it on to nested opens), path the
//   text given to the open. e is the block handle's error record: the table
//   keeps it and sets it whenever a later call of this handle fails.
// - close(h): 0 or negative; the handle is gone either way. Required.
// - info(h, text, size) (optional): a short description into text (size
//   bytes, NUL-terminated) for the device information; 0 or negative.
// - size(h): the size in bytes. Required.
// - sector_size(h): 512, 1024, 2048 or 4096 (another value is read as 512).
// - size_type(h) (optional): the device type, BD_TYPE_BDEV for a fixed size
//   (the default when the slot is empty) or BD_TYPE_FILE for a device that
//   grows when written past its end. With the slot set the layer splits
//   I/O into sectors by that type; with it empty the handle's own type
//   stays 0 and reads and writes reach the table unsplit.
// - pread / pwrite(h, buf, len, offset): the bytes moved, at most len, or
//   negative with e set. The adapter cuts reads at the size; on a fixed-size
//   device it also cuts writes there and fails those that start at or past
//   it, and on a growable one it raises the size to the end of each write.
// - sync(h) (optional): 0, or negative with e set.
// - open_chk (optional): open with the caller's path check and account as
//   well (see bd_open_args; NULL for local callers); when set it serves
//   instead of open.
struct bd_plug_ops {
    uint32_t kind;
    bd_driver *drv;
    void *(*open)(const char *url, uint32_t flags, void *mode, errp *e, const char *path);
    int32_t (*close)(void *h);
    int32_t (*info)(void *h, char *text, uint32_t size);
    uint64_t (*size)(void *h);
    uint32_t (*sector_size)(void *h);
    uint32_t (*size_type)(void *h);
    int64_t (*pread)(void *h, void *buf, size_t len, uint64_t offset);
    int64_t (*pwrite)(void *h, const void *buf, size_t len, uint64_t offset);
    int32_t (*sync)(void *h);
    void *(*open_chk)(const char *url, uint32_t flags, void *mode, errp *e, const char *path,
                      bd_path_check_fn check, void *check_ctx, const char *account);
};

// Kind 0: one loaded disk plug-in (heap; see yx_disk_plug.h for the calls).
struct bd_plugin {
    uint32_t kind;
    char *path; // the library's path
    char *name; // its yx_disk_plug_name
    std::atomic<uint8_t> used; // set by the first probe the plug-in took
    decltype(&yx_disk_plug_name) plug_name;
    decltype(&yx_disk_plug_version) plug_version;
    decltype(&yx_disk_plug_support_exts) plug_support_exts;
    decltype(&yx_disk_plug_support_open) plug_support_open;
    decltype(&yx_disk_plug_init) plug_init;
    decltype(&yx_disk_plug_probe) plug_probe;
    decltype(&yx_disk_plug_open) plug_open;
    decltype(&yx_disk_plug_close) plug_close;
    decltype(&yx_disk_plug_last_errno) plug_last_errno;
    decltype(&yx_disk_plug_fsize) plug_fsize;
    decltype(&yx_disk_plug_sector_size) plug_sector_size;
    decltype(&yx_disk_plug_is_fixed_size) plug_is_fixed_size;
    decltype(&yx_disk_plug_pread) plug_pread;
    decltype(&yx_disk_plug_pwrite) plug_pwrite;
    decltype(&yx_disk_plug_sync) plug_sync; // may be NULL
    void *lib;                              // the loader's handle
};

// The adapter's state per open device.
struct bd_plug_dev {
    void *handle;      // the table's or plug-in's device handle
    uint32_t dev_type; // BD_TYPE_BDEV fixed size, BD_TYPE_FILE growable
    void *table;       // the bd_plug_ops or bd_plugin
};

void *comm_plugin_open(const char *url, bd_open_args *args);
int32_t comm_plugin_close(void *state);
int32_t comm_plugin_read(bd_dev *dev, void *state, uint64_t offset, void *buf, uint32_t len);
int32_t comm_plugin_write(bd_dev *dev, void *state, uint64_t offset, const void *buf,
                          uint32_t len);
uint64_t comm_plugin_size(bd_dev *dev, void *state);
int32_t comm_plugin_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t arg_len);

// A descriptor for a kind-1 driver: its id, name, probe and table, with the
// adapter's operations (no compressed operations).
bd_driver bd_plug_table_driver(uint32_t id, const char *name,
                               int32_t (*probe)(const char *path, uint32_t flags, void *plug),
                               bd_plug_ops *ops);

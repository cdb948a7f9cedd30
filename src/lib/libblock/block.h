// Block devices: one handle type (bd_dev) for files, devices, RAM disks and
// images, opened from a path or URL whose query carries the options. The
// layer picks a driver by probing, lays a window over the device (a sector
// offset and/or one partition) and optionally the sector cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/tframe/pwritex.h"

struct cipher_bs_ctx;
struct file_hash;
struct file_bcount;
struct bd_dev;

constexpr uint32_t BD_MAGIC = 0x474D4442; // "BDMG"

// Driver ids.
enum : uint32_t {
    BD_DRV_FILE = 1,
    BD_DRV_KMEM = 2,
    BD_DRV_MEM = 3,
    BD_DRV_YXD = 4,
    BD_DRV_NBD = 5,
    BD_DRV_CURL = 6,
    BD_DRV_YXZ = 7,
    BD_DRV_YXI = 8,
    BD_DRV_VDI = 9,
    BD_DRV_VMDK2 = 10,
    BD_DRV_SMIF = 11,
    BD_DRV_AFF4 = 12,
    BD_DRV_QEMU = 13,
    BD_DRV_PLUGIN = 14,
};

// Size types.
enum : uint32_t {
    BLOCK_SIZE_FIXED = 1,
    BLOCK_SIZE_EXTENSIBLE = 2,
    BLOCK_SIZE_UNLIMITED = 3,
};

// Largest count one read or write moves (the result is a signed 32-bit count).
constexpr uint32_t BD_IO_MAX = 0x7FFFF000;

struct bd_open_args {
    void *mode;     // passed through to drivers (an abort check for remote devices)
    uint32_t flags; // open flags with the "flags" query key merged
    int32_t vol_idx;
    bd_dev *dev;
    void *plug;
    const char *path; // the text given to the open
};

struct bd_driver {
    uint32_t id;
    void *plug;
    const char *name;
    const char *exts;
    void *can_open;
    int32_t (*bdrv_probe)(const char *path, uint32_t flags, void *plug);
    void *(*bdrv_open)(const char *url, bd_open_args *args);
    int32_t (*bdrv_close)(void *state);
    // Offsets are device offsets; all ones means the driver's own position.
    int32_t (*bdrv_read)(bd_dev *dev, void *state, uint64_t offset, void *buf, uint32_t len);
    int32_t (*bdrv_readz)(bd_dev *dev, void *state, uint64_t offset, void *buf, uint32_t cap,
                          uint32_t *word);
    int32_t (*bdrv_write)(bd_dev *dev, void *state, uint64_t offset, const void *buf,
                          uint32_t len);
    int32_t (*bdrv_writez)(bd_dev *dev, void *state, uint64_t offset, const void *buf,
                           uint32_t len, uint32_t word);
    uint64_t (*bdrv_size)(bd_dev *dev, void *state);
    int32_t (*bdrv_ioctl)(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t arg_len);
};

struct bd_dev {
    uint32_t magic;
    void *drv_state;
    uint64_t size;     // device size at open (bd_size gives the current one)
    uint32_t dev_type; // 2 file, 3 device, 5 disk, 6 block device
    uint32_t sector_size;
    char *path; // the open text, secrets masked
    uint8_t drv_pos;
    uint64_t pos; // relative to the window start
    uint64_t win_start;
    uint64_t win_size; // set only for a partition window; 0: to the device end
    cipher_bs_ctx *cipher;
    file_hash *hash;
    uint8_t hash_local;
    file_bcount *bcount;
    uint8_t bcount_local;
    pwritex pwx;
    bd_driver *drv;
    uint8_t readz_on;
    uint8_t writez_on;
    errp err;
    // Encryption writes go through this buffer, so the caller's data is never
    // changed; it is reused and wiped at close.
    uint8_t *bounce;
    size_t bounce_size;
    // Set by a driver of a fixed-size device that grows by writes at its end
    // (a new image being written): the layer does not cut such writes at its
    // size. The driver decides which offsets it takes.
    uint8_t grows;
};

// ---- registry ----
int32_t bd_init(void *options);
int32_t bd_exit();
void bd_register_driver(bd_driver *drv);
bd_driver *bd_probe_driver(const char *url, uint32_t flags);
bd_driver *bd_probe_path(const char *path);
uint32_t bd_path_drv_id(const char *path);
const char *bd_path_drv_name(const char *path);
// The built-in drivers in registration order.
uint32_t bd_driver_count();
bd_driver *bd_driver_at(uint32_t index);
// Appends a loaded plug-in's descriptor to the plug-in list (probed after
// the cache-project driver, before the built-ins, in load order).
void bd_plugin_add(bd_driver *drv);
// Empties the plug-in list and frees its descriptors, closing their
// libraries; only while no device of theirs is open and no open runs.
void bd_plugins_unload();
// The executable's directory, kept at bd_init ("" when unknown).
const char *bd_exe_dir();

// ---- handle life ----
bd_dev *bd_open2s(const char *path, uint32_t flags, void *mode, errp *e);
bd_dev *bd_open(const char *path, uint32_t flags, errp *e);
// text: 4096 bytes (the first form skips the copy when text is NULL).
bd_dev *bd_open_errtext(const char *path, uint32_t flags, char *text);
bd_dev *bd_open_errtext2(const char *path, uint32_t flags, void *mode, char *text);
int32_t bd_close(bd_dev *dev);
bool bd_is_invalid_handle(const bd_dev *ctx);
int32_t bd_errno(const bd_dev *dev);
const char *bd_errstr(const bd_dev *dev);
int32_t bd_vperror(bd_dev *dev, errp *e);
int32_t bd_get_drv_id(const bd_dev *dev);
const char *bd_get_drv_name(const bd_dev *dev);

// ---- utilities ----
int32_t bd_sector_size_valid(uint32_t n);
uint32_t bd_sector_size_by_index(int32_t i);
const char *bd_sector_size_list();
uint32_t bd_size_type(uint32_t dev_type);
const char *bd_size_type_name(uint32_t size_type);
uint64_t bd_volume_size(uint64_t dev_size, uint64_t start, uint64_t req_size);

// ---- built-in drivers ----
bd_driver *bd_file_init();
bd_driver *bd_mem_init();
bd_driver *bd_kmem_init();
// Test seam: the file driver reports this type (0: the file's own).
void bd_file_test_type(uint32_t dev_type);
// Test seam: the memory the "mem" driver may use (NULL: MemAvailable).
void bd_mem_test_avail(uint64_t (*avail)());

// Errors of drivers and the layer go into the handle's record.
#define BD_SET_ERR(dev, code, ...) ERRP_SET(&(dev)->err, (code), __VA_ARGS__)

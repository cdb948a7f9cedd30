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

// Device types (dev_type), the file-type codes of the platform layer
// where they share one.
enum : uint32_t {
    BD_TYPE_FILE = 2,   // a regular file, which grows as it is written
    BD_TYPE_DEVICE = 3, // a character device, FIFO or socket
    BD_TYPE_DISK = 5,   // a disk or partition
    BD_TYPE_BDEV = 6,   // a block device of the layer's own (RAM disks)
};

// Size types.
enum : uint32_t {
    BLOCK_SIZE_FIXED = 1,
    BLOCK_SIZE_EXTENSIBLE = 2,
    BLOCK_SIZE_UNLIMITED = 3,
};

// Largest count one read or write moves (the result is a signed 32-bit count).
constexpr uint32_t BD_IO_MAX = 0x7FFFF000;

// The caller's check of a path it lets a remote user name: 0 to allow, or a
// negative status with the cause in e. flags are the open flags the path is
// opened with.
using bd_path_check_fn = int32_t (*)(void *ctx, const char *path, uint32_t flags, errp *e);

struct bd_open_args {
    void *mode;     // passed through to drivers (an abort check for remote devices)
    uint32_t flags; // open flags with the "flags" query key merged
    int32_t vol_idx;
    bd_dev *dev;
    void *plug;
    const char *path; // the text given to the open
    // The caller's path check (NULL for local callers). A driver that opens
    // further paths it read from a file or a query (members, bases, cache
    // files) checks each one with it; block-layer opens nested inside this
    // open inherit it.
    bd_path_check_fn path_check;
    void *path_check_ctx;
    // The remote account the open is made for (NULL for local callers):
    // write caches it names by a relative name live in a folder of its own.
    const char *account;
};

// A block driver. The layer calls each slot with the handle and the state
// that bdrv_open returned. Offsets are device offsets, the window start
// already added; all ones (UINT64_MAX) means the driver's own position, which
// only a driver that sets dev->drv_pos keeps (the layer moves it through
// BD_IOCTL_SET_OFFSET). A slot that fails records the cause in dev->err
// (BD_SET_ERR) and returns -1 (bdrv_size: UINT64_MAX); the layer keeps that
// record and adds one of its own only where the slot left none. Slots
// marked optional may be NULL; bdrv_open, bdrv_read and bdrv_size are
// required.
struct bd_driver {
    uint32_t id;      // BD_DRV_*, or a plug-in's own above them
    void *plug;       // the plug-in's data, handed to bdrv_probe and bd_open_args; NULL
    const char *name; // shown in errors and by bd_get_drv_name
    const char *exts; // the file name extensions a plug-in serves, or NULL
    // 0 when the driver serves the URL, anything else when it does not. It
    // only reads the text: nothing is opened. Optional: a driver without it
    // is never chosen.
    int32_t (*bdrv_probe)(const char *path, uint32_t flags, void *plug);
    // Opens the device of the expanded URL: the state, or NULL with
    // args->dev->err set (left empty, the layer records "<name> open
    // failed"). Sets dev->size and dev->dev_type (BD_TYPE_*), and may set
    // dev->sector_size and dev->drv_pos.
    void *(*bdrv_open)(const char *url, bd_open_args *args);
    // Releases the state (NULL is a no-op): 0, or -1 when the device
    // reported a failure (the state is released all the same). Optional.
    int32_t (*bdrv_close)(void *state);
    // Up to len bytes (0 < len <= BD_IO_MAX, buf not NULL): the count, which
    // is short only at the device end (0 at or past it), or -1. On a device
    // of fixed size the layer reads sector-aligned pieces.
    int32_t (*bdrv_read)(bd_dev *dev, void *state, uint64_t offset, void *buf, uint32_t len);
    // The packed read of a zero-copy transfer, called only while
    // dev->readz_on (set by bd_zcopy_setup from the driver's zinfo): up to
    // cap bytes of stored data with *word describing them; the count, 0 at
    // the end, or -1. Optional for drivers that report no zinfo.
    int32_t (*bdrv_readz)(bd_dev *dev, void *state, uint64_t offset, void *buf, uint32_t cap,
                          uint32_t *word);
    // len bytes (0 < len <= BD_IO_MAX): the count, short only at the end of
    // a device of fixed size, or -1. Optional: without it the device is read
    // only (writes fail VERR_NOT_IMPLEMENTED).
    int32_t (*bdrv_write)(bd_dev *dev, void *state, uint64_t offset, const void *buf,
                          uint32_t len);
    // The counterpart of bdrv_readz, called only while dev->writez_on.
    int32_t (*bdrv_writez)(bd_dev *dev, void *state, uint64_t offset, const void *buf,
                           uint32_t len, uint32_t word);
    // The current device size in bytes, or UINT64_MAX (which fails the
    // open when it comes at open).
    uint64_t (*bdrv_size)(bd_dev *dev, void *state);
    // The BD_IOCTL_* controls: 0, or -1 with VERR_NOT_SUPPORTED recorded for
    // a code the driver does not know. Required for a driver that sets
    // dev->drv_pos (BD_IOCTL_SET_OFFSET); otherwise optional.
    int32_t (*bdrv_ioctl)(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t arg_len);
};

struct bd_dev {
    uint32_t magic;
    void *drv_state;
    uint64_t size;     // device size at open (bd_size gives the current one)
    uint32_t dev_type; // BD_TYPE_*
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
// bd_open2s for a remote user's name, which the caller has judged: check
// (NULL: none) judges every path the open reaches through it (a project's
// members, a cache's files), and account names the user whose write caches
// it may reach. An open made inside another open's driver takes that one's
// check and account and is judged by it.
bd_dev *bd_open2s_chk(const char *path, uint32_t flags, void *mode, bd_path_check_fn check,
                      void *check_ctx, const char *account, errp *e);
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
// True for a handle of the file driver over a file or device of this host
// (not a name that a resolver of the file layer serves).
bool bd_is_local_file(const bd_dev *dev);
// Test seam: the file driver reports this type (0: the file's own).
void bd_file_test_type(uint32_t dev_type);
// Test seam: the memory the "mem" driver may use (NULL: MemAvailable).
void bd_mem_test_avail(uint64_t (*avail)());

// Errors of drivers and the layer go into the handle's record.
#define BD_SET_ERR(dev, code, ...) ERRP_SET(&(dev)->err, (code), __VA_ARGS__)

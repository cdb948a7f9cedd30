// Software RAID: one volume assembled from member devices (jbod, RAID 0, 1,
// 10, 4, 5 and 6), described raw by the caller or by md superblocks on the
// members. Positions inside a set are 512-byte sectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_sort.h"
#include "libpal/comm/verr.h"

struct conf_handle;
struct raid_set;

constexpr int32_t RAID_MAX_DISKS = 128;
constexpr uint32_t RAID_SECTOR = 512;
constexpr int32_t RAID_LEVEL_JBOD = 100;
// md's RAID 10 "near=2" layout; layout 0 is the one-sector map of raw sets.
constexpr int32_t RAID10_LAYOUT_NEAR2 = 0x102;
constexpr size_t RAID_WORK_DIR_SIZE = 4096;

// Status with which a member that vanished reports its failures.
constexpr int32_t RAID_VERR_NO_DEVICE = VERR_IO_NO_SUCH_DEVICE;

enum : int32_t {
    RAID_TYPE_RAW = 0,
    RAID_TYPE_MDADM = 1,
};

// The member operations a caller supplies. Every slot must be set.
struct raid_io_ops {
    // Opens a member with the set's open flags: a handle, or NULL with the
    // cause in e.
    void *(*open)(const char *name, uint32_t flags, errp *e);
    // Releases a handle from open.
    void (*close)(void *h);
    // Copies the handle's last failure (status and text) into e.
    void (*err_copy)(void *h, errp *e);
    // Size in bytes and sector size of the member: 0, or -1 with the cause
    // in e.
    int32_t (*info)(void *h, uint64_t *size, uint32_t *sector_size, errp *e);
    // Positional write and read: the byte count moved (short counts are
    // failures of the caller's request), or -1 (cause through err_copy).
    int64_t (*pwrite)(void *h, const void *buf, uint32_t len, uint64_t off);
    int64_t (*pread)(void *h, void *buf, uint32_t len, uint64_t off);
    // 0, or -1 (cause through err_copy).
    int32_t (*flush)(void *h);
    // true: handles of different members may each be read on a thread of
    // its own at the same time (one thread per handle at a time), so a
    // large read of a striped set reads its members side by side. false
    // (the value when left out): members are read one after another.
    bool side_by_side;
    // With side_by_side, whether one member's handle may be read on a thread
    // of its own; a request reads side by side only when every member it
    // touches answers true, else one member after another. NULL (the value
    // when left out): every handle may.
    bool (*own_thread)(void *h);
};

// Member operations over the platform file layer.
extern const raid_io_ops raid_io_ops_default;

// The member operations raid_open_project gives its sets: the block layer
// installs its own at start-up; the platform file layer serves until then.
void raid_set_project_io_ops(const raid_io_ops *ops);
const raid_io_ops *raid_project_io_ops();

// The caller's path check, applied to every member path before it is
// opened: 0 to allow, or a negative status with the cause in e. NULL
// allows everything (local callers). open_as as in the block layer's
// check; the RAID layer passes NULL (its members open through the block
// layer, which asks again).
using raid_path_check_fn = int32_t (*)(void *ctx, const char *path, uint32_t flags, char *open_as,
                                       size_t size, errp *e);

struct raid_open_args {
    int32_t type;   // RAID_TYPE_*
    uint32_t flags; // open flags of the members (PL_OF_*)
    int32_t level;
    int32_t layout;
    int64_t chunk;          // bytes
    int32_t want_disk_info; // build the member table text
    char work_dir[RAID_WORK_DIR_SIZE];
    pl_strv disks; // members, NULL-terminated; owned by the caller
    errp *e;
    const raid_io_ops *ops; // NULL: raid_io_ops_default
    char *disk_info;        // out: member table text (os_malloc) when asked for
    raid_path_check_fn path_check;
    void *path_check_ctx;
};

// Frees what the parameters own (the member list when it came from a
// project, and the member table text).
void raid_open_args_free(raid_open_args *args);

raid_set *raid_open(raid_open_args *args);
void raid_close(raid_set *set);

// Sector access: 0 or -1 (cause in the set's error record).
int32_t raid_read(raid_set *set, uint64_t lba, void *buf, uint32_t count);
int32_t raid_write(raid_set *set, uint64_t lba, const void *buf, uint32_t count);
// Byte access: len or -1.
int64_t raid_pread(raid_set *set, void *buf, uint32_t len, uint64_t off);
int64_t raid_pwrite(raid_set *set, const void *buf, uint32_t len, uint64_t off);

uint64_t raid_size(raid_set *set);
uint32_t raid_sector_size(raid_set *set);
int32_t raid_sync(raid_set *set);
char *raid_info_text(raid_set *set, char *buf, size_t size);

struct raid_info {
    char meta[32];
    char level[32];
    uint32_t chunk; // sectors
    int32_t disks;
    uint64_t size; // bytes
};
int32_t raid_get_info(raid_set *set, raid_info *out);

// Fills level and layout from a type name of the table.
int32_t raid_init_option(const char *name, raid_open_args *args);
// Fills the parameters from a project ("raid_raw" or "raid_mdadm").
int32_t raid_init_type_conf(conf_handle *conf, const char *project, const char *type,
                            raid_open_args *args);
raid_set *raid_open_project(const char *type, conf_handle *conf, const char *project,
                            uint32_t flags, uint32_t mode, errp *e, raid_path_check_fn path_check,
                            void *path_check_ctx);
int32_t raid_load_conf(const char *project, const char *type, conf_handle **out, errp *e);
int32_t raid_save_raw_conf(const char *project, const char *type_name, uint64_t chunk,
                           const char *const *disks, errp *e);
int32_t raid_save_mdadm_conf(const char *project, const char *const *disks, errp *e);

// The roles of a set by state: the count of roles out of service, or -1.
struct raid_disk_stats {
    int32_t roles;
    int32_t in_service;
    int32_t absent; // missing from the start
    int32_t failed; // failed during use
};
int32_t disk_array_stats(raid_set *set, raid_disk_stats *out);

// Writes version-1.2 md superblocks on the listed members (level, layout,
// chunk, members, work directory, member operations and flags as for
// raid_open): 0 when every member got one; 1 when the member table was
// asked for and a member could not be opened or measured (nothing written,
// the first cause in e); -1 on other failures.
int32_t mdadm_create(raid_open_args *args);

// Member failure and recovery (member = position in the member list).
int32_t disk_array_fail_disk(raid_set *set, int32_t idx);
int32_t disk_array_recover_disk(raid_set *set, int32_t idx);

// The type table.
struct raid_type_row {
    const char *name;
    const char *desc;
    int32_t level;
    int32_t layout;
};
extern const raid_type_row raid_type_table[];
extern const size_t raid_type_count;
const char *raid_type_names();
const char *raid_type_descs();
const char *raid_type_canonical(const char *name);
const char *raid_chunk_list();
const char *raid_meta_list();

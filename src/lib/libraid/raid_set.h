// The open set shared by the set, the member array and the level code.
#pragma once

#include <cstdint>
#include <vector>

#include "libraid/raid.h"

struct raid_member {
    void *h;              // NULL: absent or failed
    uint64_t blocks;      // size in 512-byte sectors
    uint64_t data_offset; // 512-byte sectors
    uint32_t sector_size;
    bool absent; // listed as missing
    char *path;  // the name opened (os_malloc)
};

// One member transfer of a request.
struct raid_io_entry {
    int32_t role;
    uint64_t msec;  // first member sector
    uint64_t asec;  // first array sector
    uint32_t count; // sectors
    uint8_t *buf;
    int32_t role2; // RAID 10 mirror, RAID 4/5/6 P; -1 none
    int32_t role3; // RAID 6 Q; -1 none
    int32_t slot;  // RAID 6: weight of the data role in Q
    // Side-by-side reads: the next entry of the same member (-1 none), and
    // what became of the entry's own read (RAID_ENTRY_*).
    int32_t next;
    int32_t state;
};

enum : int32_t {
    RAID_ENTRY_PENDING = 0, // not read yet: the caller reads it
    RAID_ENTRY_DONE = 1,    // read from its own role
    RAID_ENTRY_FAILED = 2,  // + k: its read failed; the cause is with reader k
};

// Where a member transfer reports its failure, and a sector of scratch
// space (4096 bytes) for head and tail pieces: one per thread.
struct raid_io_ctx {
    errp *e;
    uint8_t *scratch;
};

struct raid_pool;

struct raid_set {
    int32_t type = RAID_TYPE_RAW;
    uint32_t flags = 0;
    int32_t level = 0;
    int32_t layout = 0;
    uint32_t chunk = 0; // sectors
    uint32_t sector_size = RAID_SECTOR;
    errp *e = nullptr;
    errp own_e{};
    int32_t ndisks = 0;
    char work_dir[RAID_WORK_DIR_SIZE] = {};
    pl_strv disks = nullptr;
    raid_io_ops ops{};
    raid_path_check_fn path_check = nullptr;
    void *path_check_ctx = nullptr;

    raid_member mem[RAID_MAX_DISKS] = {};
    int32_t role_member[RAID_MAX_DISKS] = {}; // -1 absent
    uint8_t role_failed[RAID_MAX_DISKS] = {};

    uint64_t raid_blocks = 0;
    uint64_t member_blocks = 0; // striped levels: usable sectors per role
    uint64_t md_data_size[RAID_MAX_DISKS] = {};
    int32_t meta_version = 0; // mdadm: 90, 10, 11, 12
    uint64_t mdadm_sb = 0;
    uint64_t resync_offset = ~0ull; // below raid_blocks: not in sync

    // Reused by every call.
    std::vector<raid_io_entry> plan;
    size_t plan_len = 0;
    std::vector<uint8_t> pbuf[3];
    uint8_t sbuf[4096] = {};   // one member sector for the caller's thread
    raid_pool *pool = nullptr; // member reader threads, started at first use
};

// ---- the member array (raid.cpp) ----
struct str_buf;
int32_t disk_array_create(raid_set *set, str_buf *table);
void disk_array_close(raid_set *set);
// Member I/O of a role: 0 or -1.
int32_t disk_array_read(raid_set *set, int32_t role, uint64_t msec, void *buf, uint32_t count);
int32_t disk_array_write(raid_set *set, int32_t role, uint64_t msec, const void *buf,
                         uint32_t count);
// Member I/O without its consequences: the failure goes to ctx and the
// member stays in service. Threads may call it at once for different
// members. 0; -1 when a transfer failed; -2 when the role or range was
// refused before any transfer.
int32_t disk_array_read_ctx(raid_set *set, raid_io_ctx *ctx, int32_t role, uint64_t msec, void *buf,
                            uint32_t count);
// After a failed transfer of a role whose cause is in set->e: takes the
// member out of service when the failure says it is gone (any failed
// write, or a read that found no device).
void disk_array_fault(raid_set *set, int32_t role, bool write);
bool raid_role_ok(const raid_set *set, int32_t role);
// Takes a member out of service (closed, its roles marked failed).
void raid_fail_member(raid_set *set, int32_t idx, const char *why);
int32_t raid_missing_roles(const raid_set *set);
void raid_debug_dump_ctx(raid_set *set, const char *tag);
// The usable sectors of a role (striping limit).
uint64_t raid_role_blocks(const raid_set *set, int32_t role);

// ---- member reader threads (raid_pool.cpp) ----
// Reads the plan's entries whose roles are in service, each member's
// entries on a thread of its own, when the request is large enough and the
// member operations allow it; every entry's state then says what became of
// it. Returns false when nothing was read (every entry stays pending).
bool raid_pool_read(raid_set *set);
// The cause of a failed entry, copied into set->e, and the return of its
// disk_array_read_ctx call.
int32_t raid_pool_error(raid_set *set, const raid_io_entry &e);
void raid_pool_free(raid_set *set);

// ---- levels (raid_level.cpp) ----
int32_t raid_level_check(raid_set *set);
// Refuses the set's RAID 10 layout by name (near, far, offset): -1.
int32_t raid10_refuse_layout(raid_set *set);
int32_t raid_level_read(raid_set *set, uint64_t lba, uint8_t *buf, uint32_t count);
int32_t raid_level_write(raid_set *set, uint64_t lba, const uint8_t *buf, uint32_t count);

// ---- GF(2^8) and XOR (raid_gf.cpp) ----
// dst ^= src over n bytes.
void raid_xor(uint8_t *dst, const uint8_t *src, size_t n);
// dst ^= g * src over n bytes, in GF(2^8) with 0x11D.
void raid_gf_mul_xor(uint8_t *dst, const uint8_t *src, uint8_t g, size_t n);
uint8_t gf256_mul(uint8_t a, uint8_t b);
uint8_t gf256_pow2(int32_t k);

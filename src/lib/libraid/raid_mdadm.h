// md superblocks: what a probe finds on a member, and the steps of a probe
// (kept apart so tests and the fuzz target reach them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct raid_set;

struct md_probe {
    int32_t version; // 12, 11, 10 or 90
    int32_t level;
    int32_t layout;
    int32_t raid_disks;
    uint32_t chunk; // sectors
    int32_t role;
    uint32_t dev_number;
    uint64_t set_size; // sectors per member
    uint64_t data_offset;
    uint64_t data_size;
    uint64_t sb_offset;
    uint8_t uuid[16];
    uint32_t feature_map;
    uint64_t recovery_offset;
    uint64_t events;
    uint64_t resync_offset;
};

// The version-1 checksum (over 256 + 2 x max_dev bytes, the field itself
// taken as 0) and the 0.90 one (all 4096 bytes).
uint32_t mdadm_sb1_csum(const uint8_t *sb);
uint32_t mdadm_sb0_csum(const uint8_t *sb);
// Byte offsets of the 1.2, 1.1, 1.0 and 0.90 copies on a member of
// dev_bytes (UINT64_MAX: none fits).
void mdadm_sb_offsets(uint64_t dev_bytes, uint64_t out[4]);
// One superblock found at byte at of a member of dev_sectors: 0 taken, 1 not
// a superblock of that kind here (the probe goes on), -1 a superblock that
// refuses the set (cause in e).
int32_t mdadm_parse_sb1(const uint8_t *sb, uint64_t at, uint64_t dev_sectors, md_probe *p,
                        errp *e);
int32_t mdadm_parse_sb0(const uint8_t *sb, uint64_t at, uint64_t dev_sectors, md_probe *p,
                        errp *e);
int32_t mdadm_read_sb(raid_set *set, int32_t idx, uint64_t at, uint8_t *sb);
int32_t probe_one(raid_set *set, int32_t idx, md_probe *p);
int32_t apply_probe_info(raid_set *set, int32_t idx, const md_probe &p, const md_probe *first);
// Probes every present member and fills the set: 0 or -1.
int32_t mdadm_init(raid_set *set);

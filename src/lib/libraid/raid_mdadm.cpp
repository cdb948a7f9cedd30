// md superblocks: probing the members of an md set (metadata 0.90, 1.0, 1.1
// and 1.2) for their level, layout, chunk, roles and data areas. Members
// join a set only with the first member's set UUID and the highest event
// count; a member that is stale or half rebuilt leaves service, and sets in
// the middle of a reshape or with features we do not know are refused.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "libpal/hash/hash_misc.h"
#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libpal/string/str_buf.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libraid/raid_mdadm.h"
#include "libraid/raid_set.h"

namespace
{

constexpr uint32_t SB_SIZE = 4096;
constexpr uint32_t MD_MAGIC = 0xa92b4efc;

// The version-1 superblock (all integers little-endian): the fields we read
// or write, by their byte offset.
enum : uint32_t {
    SB1_MAGIC = 0,             // u32 MD_MAGIC
    SB1_MAJOR = 4,             // u32 1
    SB1_FEATURE_MAP = 8,       // u32
    SB1_SET_UUID = 16,         // 16 bytes
    SB1_SET_NAME = 32,         // 32 bytes
    SB1_CTIME = 64,            // u64 seconds
    SB1_LEVEL = 72,            // s32
    SB1_LAYOUT = 76,           // u32
    SB1_SIZE = 80,             // u64 sectors of each member used for data
    SB1_CHUNK = 88,            // u32 sectors
    SB1_RAID_DISKS = 92,       // u32 roles
    SB1_DATA_OFFSET = 128,     // u64 sectors
    SB1_DATA_SIZE = 136,       // u64 sectors
    SB1_SB_OFFSET = 144,       // u64 sectors
    SB1_RECOVERY_OFFSET = 152, // u64 sectors
    SB1_DEV_NUMBER = 160,      // u32
    SB1_DEVICE_UUID = 168,     // 16 bytes
    SB1_BBLOG_SIZE = 186,      // u16
    SB1_BBLOG_OFFSET = 188,    // u32
    SB1_UTIME = 192,           // u64 seconds
    SB1_EVENTS = 200,          // u64
    SB1_RESYNC_OFFSET = 208,   // u64 sectors
    SB1_CSUM = 216,            // u32
    SB1_MAX_DEV = 220,         // u32 entries of the role table
    SB1_ROLES = 256,           // u16 per device number
};
constexpr uint32_t SB1_UUID_LEN = 16, SB1_NAME_LEN = 32;

// The version-0.90 superblock (little-endian): the fields we read.
enum : uint32_t {
    SB0_MAGIC = 0,                       // u32 MD_MAGIC
    SB0_MINOR = 8,                       // u32 90
    SB0_UUID0 = 20,                      // first 4 bytes of the set UUID
    SB0_LEVEL = 28,                      // s32
    SB0_SIZE = 32,                       // u32 KiB of each member
    SB0_RAID_DISKS = 40,                 // u32
    SB0_UUID1 = 52,                      // last 12 bytes of the set UUID
    SB0_CSUM = 152,                      // u32
    SB0_EVENTS_LO = 156,                 // u32 low and
    SB0_EVENTS_HI = 160,                 // u32 high half of the event count
    SB0_LAYOUT = 256,                    // u32
    SB0_CHUNK_BYTES = 260,               // u32
    SB0_THIS_DISK = 3968,                // this member's descriptor:
    SB0_THIS_NUMBER = SB0_THIS_DISK + 0, // u32 device number
    SB0_THIS_ROLE = SB0_THIS_DISK + 12,  // u32 role
};

// Version-1 feature bits.
enum : uint32_t {
    F_BITMAP = 1,
    F_RECOVERY = 2,
    F_RESHAPE = 4,
    F_BAD_BLOCKS = 8,
    F_REPLACEMENT = 16,
    F_RESHAPE_BACKWARDS = 32,
    F_NEW_OFFSET = 64,
    F_RECOVERY_BITMAP = 128,
    F_CLUSTERED = 256,
    F_JOURNAL = 512,
    F_PPL = 1024,
    F_MULTIPLE_PPLS = 2048,
    F_RAID0_LAYOUT = 4096,
};
constexpr uint32_t F_REFUSED = F_RESHAPE | F_RESHAPE_BACKWARDS | F_NEW_OFFSET | F_CLUSTERED |
                               F_JOURNAL;
constexpr uint32_t F_KNOWN = F_BITMAP | F_RECOVERY | F_BAD_BLOCKS | F_REPLACEMENT |
                             F_RECOVERY_BITMAP | F_PPL | F_MULTIPLE_PPLS | F_RAID0_LAYOUT;

} // namespace

uint32_t mdadm_sb1_csum(const uint8_t *sb)
{
    uint32_t max_dev = mem_get_le32(sb, SB1_MAX_DEV);
    size_t n = 256 + 2 * size_t(max_dev);
    if (n > SB_SIZE) n = SB_SIZE;
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        sum += i == SB1_CSUM ? 0 : mem_get_le32(sb, i);
    if (i + 2 <= n) sum += mem_get_le16(sb, i);
    return uint32_t(sum & 0xffffffffu) + uint32_t(sum >> 32);
}

uint32_t mdadm_sb0_csum(const uint8_t *sb)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < SB_SIZE; i += 4)
        sum += i == SB0_CSUM ? 0 : mem_get_le32(sb, i);
    return uint32_t(sum & 0xffffffffu) + uint32_t(sum >> 32);
}

void mdadm_sb_offsets(uint64_t dev_bytes, uint64_t out[4])
{
    out[0] = 4096;
    out[1] = 0;
    out[2] = dev_bytes >= 8192 ? (dev_bytes - 8192) & ~uint64_t(4095) : UINT64_MAX;
    out[3] = dev_bytes >= 65536 ? (dev_bytes & ~uint64_t(65535)) - 65536 : UINT64_MAX;
}

int32_t mdadm_parse_sb1(const uint8_t *sb, uint64_t at, uint64_t dev_sectors, md_probe *p,
                        errp *e)
{
    if (mem_get_le32(sb, SB1_MAGIC) != MD_MAGIC || mem_get_le32(sb, SB1_MAJOR) != 1) return 1;
    const uint32_t disks = mem_get_le32(sb, SB1_RAID_DISKS),
                   max_dev = mem_get_le32(sb, SB1_MAX_DEV), dev = mem_get_le32(sb, SB1_DEV_NUMBER);
    if (disks < 1 || disks > uint32_t(RAID_MAX_DISKS) || max_dev < 1 || max_dev > 1920 ||
        dev >= max_dev)
        return 1;
    if (mem_get_le32(sb, SB1_CSUM) != mdadm_sb1_csum(sb)) return 1;
    const uint16_t role = mem_get_le16(sb, SB1_ROLES + 2 * dev);
    if (role >= 0xfffe || role >= disks) return 1;
    // A copy found away from where it says it lives is another set's leftover.
    if (mem_get_le64(sb, SB1_SB_OFFSET) != at / 512) return 1;
    *p = md_probe{};
    p->level = int32_t(mem_get_le32(sb, SB1_LEVEL));
    p->layout = int32_t(mem_get_le32(sb, SB1_LAYOUT));
    p->raid_disks = int32_t(disks);
    p->chunk = mem_get_le32(sb, SB1_CHUNK);
    p->role = role;
    p->dev_number = dev;
    p->set_size = mem_get_le64(sb, SB1_SIZE);
    p->data_offset = mem_get_le64(sb, SB1_DATA_OFFSET);
    p->data_size = mem_get_le64(sb, SB1_DATA_SIZE);
    p->sb_offset = at / 512;
    memcpy(p->uuid, sb + SB1_SET_UUID, SB1_UUID_LEN);
    p->feature_map = mem_get_le32(sb, SB1_FEATURE_MAP);
    p->recovery_offset = mem_get_le64(sb, SB1_RECOVERY_OFFSET);
    p->events = mem_get_le64(sb, SB1_EVENTS);
    p->resync_offset = mem_get_le64(sb, SB1_RESYNC_OFFSET);
    if (p->feature_map & F_REFUSED || p->feature_map & ~(F_KNOWN | F_REFUSED)) {
        ERRP_SET(e, VERR_NOT_SUPPORTED, "mdadm feature bits 0x%x not supported",
                 p->feature_map & (F_REFUSED | ~(F_KNOWN | F_REFUSED)));
        return -1;
    }
    if (p->data_offset > dev_sectors || p->data_size > dev_sectors - p->data_offset) {
        ERRP_SET(e, VERR_INVALID_PARAMETER,
                 "mdadm data area past the member's end: offset=%llu size=%llu sectors=%llu",
                 (unsigned long long)p->data_offset, (unsigned long long)p->data_size,
                 (unsigned long long)dev_sectors);
        return -1;
    }
    return 0;
}

int32_t mdadm_parse_sb0(const uint8_t *sb, uint64_t at, uint64_t dev_sectors, md_probe *p,
                        errp *e)
{
    if (mem_get_le32(sb, SB0_MAGIC) != MD_MAGIC || mem_get_le32(sb, SB0_MINOR) != 90) return 1;
    const uint32_t disks = mem_get_le32(sb, SB0_RAID_DISKS), role = mem_get_le32(sb, SB0_THIS_ROLE);
    if (disks < 1 || disks > uint32_t(RAID_MAX_DISKS) || role >= disks) return 1;
    *p = md_probe{};
    p->level = int32_t(mem_get_le32(sb, SB0_LEVEL));
    p->layout = int32_t(mem_get_le32(sb, SB0_LAYOUT));
    p->raid_disks = int32_t(disks);
    p->chunk = mem_get_le32(sb, SB0_CHUNK_BYTES) / 512;
    p->role = int32_t(role);
    p->dev_number = mem_get_le32(sb, SB0_THIS_NUMBER);
    // The size word counts KiB.
    p->set_size = uint64_t(mem_get_le32(sb, SB0_SIZE)) * 2;
    p->data_size = p->set_size;
    p->data_offset = 0;
    p->sb_offset = at / 512;
    memcpy(p->uuid, sb + SB0_UUID0, 4);
    memcpy(p->uuid + 4, sb + SB0_UUID1, 12);
    p->events = uint64_t(mem_get_le32(sb, SB0_EVENTS_HI)) << 32 | mem_get_le32(sb, SB0_EVENTS_LO);
    p->resync_offset = UINT64_MAX;
    if (p->data_size > dev_sectors) {
        ERRP_SET(e, VERR_INVALID_PARAMETER,
                 "mdadm data area past the member's end: offset=0 size=%llu sectors=%llu",
                 (unsigned long long)p->data_size, (unsigned long long)dev_sectors);
        return -1;
    }
    return 0;
}

int32_t mdadm_read_sb(raid_set *set, int32_t idx, uint64_t at, uint8_t *sb)
{
    raid_member &m = set->mem[idx];
    return set->ops.pread(m.h, sb, SB_SIZE, at) == int64_t(SB_SIZE) ? 0 : -1;
}

int32_t probe_one(raid_set *set, int32_t idx, md_probe *p)
{
    const raid_member &m = set->mem[idx];
    const uint64_t bytes = m.blocks * RAID_SECTOR;
    uint64_t at[4];
    mdadm_sb_offsets(bytes, at);
    log_debug("mdadm probe idx=%d dev_bytes=%lld sb90_off=%lld sb10_off=%lld", idx,
              (long long)bytes, (long long)at[3], (long long)at[2]);
    std::vector<uint8_t> sb(SB_SIZE);
    static const int32_t codes[4] = {12, 11, 10, 90};
    for (int i = 0; i < 4; i++) {
        if (at[i] == UINT64_MAX || at[i] + SB_SIZE > bytes) continue;
        if (mdadm_read_sb(set, idx, at[i], sb.data()) < 0) continue;
        int32_t rc = i < 3 ? mdadm_parse_sb1(sb.data(), at[i], m.blocks, p, set->e)
                           : mdadm_parse_sb0(sb.data(), at[i], m.blocks, p, set->e);
        if (rc < 0) return -1;
        if (rc == 0) {
            p->version = codes[i];
            return 0;
        }
    }
    log_error("mdadm probe idx=%d invalid superblock", idx);
    ERRP_SET(set->e, VERR_INVALID_PARAMETER,
             "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)");
    return -1;
}

int32_t apply_probe_info(raid_set *set, int32_t idx, const md_probe &p, const md_probe *first)
{
    if (!first) {
        set->level = p.level == -1 ? RAID_LEVEL_JBOD : p.level;
        set->layout = p.layout;
        set->ndisks = p.raid_disks;
        set->chunk = p.chunk;
        set->meta_version = p.version;
        set->mdadm_sb = p.sb_offset;
        log_debug("level=%d layout=%d chunk=%d size=%lld ndisks=%d metadata=%d.%d", p.level,
                  p.layout, int32_t(p.chunk), (long long)p.set_size, p.raid_disks,
                  p.version == 90 ? 0 : 1, p.version == 90 ? 90 : p.version % 10);
    } else {
        const char *bad = nullptr;
        if (memcmp(p.uuid, first->uuid, 16)) bad = "mdadm set uuid not match";
        else if (p.version != first->version) bad = "mdadm metadata version not match";
        else if (p.level != first->level) bad = "mdadm level not match";
        else if (p.layout != first->layout) bad = "mdadm layout not match";
        else if (p.raid_disks != first->raid_disks) bad = "mdadm ndisks not match";
        else if (p.chunk != first->chunk) bad = "mdadm chunk not match";
        else if (p.set_size != first->set_size) bad = "mdadm sb size not match";
        if (bad) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "%s", bad);
            return -1;
        }
    }
    set->mem[idx].data_offset = p.data_offset;
    log_debug("idx=%d meta=%d sb_off=%lld off=%lld size=%lld dev=%u -> role=%d", idx, p.version,
              (long long)p.sb_offset, (long long)p.data_offset, (long long)p.data_size,
              p.dev_number, p.role);
    return 0;
}

int32_t mdadm_init(raid_set *set)
{
    const int32_t listed = set->ndisks;
    std::vector<md_probe> probes(static_cast<size_t>(listed));
    std::vector<int32_t> probed;
    for (int32_t i = 0; i < listed; i++) {
        if (!set->mem[i].h) {
            log_debug("mdadm_init skip idx=%d", i);
            continue;
        }
        if (probe_one(set, i, &probes[i]) < 0) return -1;
        if (apply_probe_info(set, i, probes[i], probed.empty() ? nullptr : &probes[probed[0]]) < 0)
            return -1;
        probed.push_back(i);
    }
    log_debug("present_disks=%d", int32_t(probed.size()));
    if (probed.empty()) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "no mdadm member present");
        return -1;
    }
    // Striped levels place whole chunks: a chunk of 0 maps nothing.
    if (set->chunk == 0 && set->level != 1 && set->level != RAID_LEVEL_JBOD) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "mdadm chunk 0 invalid for raid%d", set->level);
        return -1;
    }
    // md writes RAID 10 as near-2 only; layout 0 is for raw sets.
    if (set->level == 10 && set->layout != RAID10_LAYOUT_NEAR2) return raid10_refuse_layout(set);
    uint64_t events = 0;
    for (int32_t i : probed)
        events = std::max(events, probes[i].events);
    for (int32_t r = 0; r < RAID_MAX_DISKS; r++) {
        set->role_member[r] = -1;
        set->role_failed[r] = 0;
        set->md_data_size[r] = 0;
    }
    const bool per_member = set->level == 0 || set->level == RAID_LEVEL_JBOD;
    uint64_t resync = UINT64_MAX;
    for (int32_t i : probed) {
        const md_probe &p = probes[i];
        const char *stale = p.events < events                    ? "fewer events than the set"
                            : (p.feature_map & F_REPLACEMENT)     ? "a replacement being built"
                            : (p.feature_map & F_RECOVERY)        ? "recovery not finished"
                                                                  : nullptr;
        if (set->role_member[p.role] >= 0) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "mdadm role %d held by two members",
                     p.role);
            return -1;
        }
        set->role_member[p.role] = i;
        uint64_t ds = per_member ? p.data_size : p.set_size;
        if (per_member && set->chunk) ds -= ds % set->chunk;
        set->md_data_size[p.role] = ds;
        if (stale) {
            log_error("idx=%d path=[%s] role=%d events=%llu of %llu: %s, not used", i,
                      set->mem[i].path ? set->mem[i].path : "", p.role,
                      (unsigned long long)p.events, (unsigned long long)events, stale);
            raid_fail_member(set, i, stale);
        }
        resync = std::min(resync, p.resync_offset);
    }
    set->resync_offset = resync;
    if (raid_level_check(set) < 0) return -1;
    const bool redundant = set->level != 0 && set->level != RAID_LEVEL_JBOD;
    if (redundant && resync < probes[probed[0]].set_size)
        log_warn("set not in sync from sector %llu: rebuilds there are refused",
                 (unsigned long long)resync);
    log_debug("done level=%d layout=%d chunk=%d ndisks=%d meta=%d", set->level, set->layout,
              int32_t(set->chunk), set->ndisks, set->meta_version);
    return 0;
}

// ---- creating version-1.2 superblocks ----

namespace
{

struct create_member {
    void *h = nullptr;
    uint64_t sectors = 0; // 512-byte
    uint32_t sector_size = 0;
    std::string path;
};


} // namespace

int32_t mdadm_create(raid_open_args *args)
{
    if (!args || !args->disks) {
        if (args && args->e) ERRP_SET(args->e, VERR_INVALID_PARAMETER, "invalid mdadm_create param");
        return -1;
    }
    errp own{};
    errp *e = args->e ? args->e : &own;
    const int32_t n = pl_strv_count(args->disks);
    if (n <= 0) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "Disk count cannot be empty");
        return -1;
    }
    if (n > RAID_MAX_DISKS) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "Supports up to %d disks", RAID_MAX_DISKS);
        return -1;
    }
    const int32_t level = args->level == RAID_LEVEL_JBOD ? -1 : args->level;
    switch (level) {
    case -1:
    case 0:
    case 1:
    case 4:
    case 5:
    case 6:
    case 10:
        break;
    default:
        ERRP_SET(e, VERR_INVALID_PARAMETER, "mdadm_create unsupported level=%d", args->level);
        return -1;
    }
    if (level == 10 && n % 2) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "RAID10 requires even disks");
        return -1;
    }
    if ((level == 4 || level == 5) && n < 3) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "RAID%d requires at least 3 disks", level);
        return -1;
    }
    if (level == 6 && n < 4) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "RAID6 requires at least 4 disks");
        return -1;
    }
    // Layouts md does not know would make a set md refuses and we misread.
    int32_t layout = 0;
    if (level == 5 || level == 6) layout = args->layout;
    if (level == 10) layout = RAID10_LAYOUT_NEAR2;
    if ((level == 5 && (layout < 0 || layout > 3)) ||
        (level == 6 && !((layout >= 0 && layout <= 3) || (layout >= 16 && layout <= 19)))) {
        ERRP_SET(e, VERR_NOT_SUPPORTED, "unsupported raid%d layout=%d", level, layout);
        return -1;
    }
    char cwd[RAID_WORK_DIR_SIZE] = "";
    const char *dir = args->work_dir;
    if (!dir[0]) dir = getcwd(cwd, sizeof(cwd)) ? cwd : "";
    const raid_io_ops ops = args->ops ? *args->ops : raid_io_ops_default;
    const uint32_t flags = args->flags ? args->flags : uint32_t(PL_OF_RW | PL_OF_BDEV);

    std::vector<create_member> mem(static_cast<size_t>(n));
    auto close_all = [&] {
        for (create_member &m : mem)
            if (m.h) ops.close(m.h);
        for (create_member &m : mem)
            m.h = nullptr;
    };
    str_buf *table = args->want_disk_info ? str_buf_new() : nullptr;
    bool open_failed = false;
    errp first{};
    int32_t rc = 0;
    uint64_t min_sectors = UINT64_MAX;
    for (int32_t i = 0; i < n && rc == 0; i++) {
        create_member &m = mem[size_t(i)];
        const char *name = args->disks[i];
        m.path = name;
        if (name[0] != '/' && !strstr(name, "://")) m.path = std::string(dir) + "/" + name;
        errp me{};
        bool ok = true;
        if (args->path_check &&
            args->path_check(args->path_check_ctx, m.path.c_str(), flags, nullptr, 0, &me) < 0) {
            ok = false;
        } else if (!(m.h = ops.open(m.path.c_str(), flags, &me))) {
            log_error("open [%s] error: %s", m.path.c_str(), errp_str(&me));
            ok = false;
        } else {
            uint64_t bytes = 0;
            if (ops.info(m.h, &bytes, &m.sector_size, &me) < 0) {
                log_error("[%s] get_finfo failed", m.path.c_str());
                ok = false;
            } else {
                m.sectors = bytes / RAID_SECTOR;
            }
        }
        if (table)
            str_buf_printf(table, "%lld\t%d\t%s\t%s\n", (long long)(m.sectors * RAID_SECTOR),
                           int32_t(m.sector_size), name, ok ? "OK!" : errp_str(&me));
        if (!ok) {
            if (!open_failed) first = me;
            open_failed = true;
            if (!table) {
                *e = me;
                rc = -1;
            }
            continue;
        }
        const int32_t ss = int32_t(m.sector_size);
        const int32_t ss0 = int32_t(mem[0].sector_size);
        rc = -1;
        if (m.sectors == 0)
            ERRP_SET(e, VERR_INVALID_PARAMETER, "invalid disk size idx=%d size=%lld", i, 0ll);
        else if (ss < 1 || ss % 512)
            ERRP_SET(e, VERR_INVALID_PARAMETER, "invalid sector size idx=%d ssize=%d", i, ss);
        else if (ss0 && ss != ss0)
            ERRP_SET(e, VERR_INVALID_PARAMETER, "sector size mismatch idx=%d ssize=%d != %d", i,
                     ss, ss0);
        else if (4096 % ss || (1 << 20) % ss)
            ERRP_SET(e, VERR_INVALID_PARAMETER, "unaligned metadata layout idx=%d ssize=%d", i, ss);
        else if (m.sectors <= 2056)
            ERRP_SET(e, VERR_INVALID_PARAMETER, "disk too small for metadata1.2 idx=%d", i);
        else
            rc = 0;
        min_sectors = std::min(min_sectors, m.sectors);
    }
    if (table) {
        os_free(args->disk_info);
        args->disk_info = str_buf_detach(table); // frees the buffer itself
    }
    if (rc < 0) {
        close_all();
        return -1;
    }
    if (open_failed) {
        *e = first;
        close_all();
        return 1;
    }
    if (min_sectors == UINT64_MAX || min_sectors <= 2048) {
        close_all();
        ERRP_SET(e, VERR_INVALID_PARAMETER, "invalid mdadm data size");
        return -1;
    }
    uint64_t data_size = min_sectors - 2048;
    const uint32_t chunk = args->chunk >= 512 ? uint32_t(args->chunk / 512) : 64;
    // md keeps striped members at whole chunks.
    if (level != 1 && level != -1 && chunk) data_size -= data_size % chunk;
    uint8_t uuid[16];
    guid_get_buf(uuid, sizeof(uuid));
    uint32_t name_id = 0;
    if (pl_rand_bytes(&name_id, sizeof(name_id)) != 0) name_id = uint32_t(time(nullptr));
    const uint64_t now = uint64_t(time(nullptr));
    const bool redundant = level == 1 || level == 4 || level == 5 || level == 6 || level == 10;
    std::vector<uint8_t> sb(SB_SIZE);
    for (int32_t i = 0; i < n; i++) {
        std::fill(sb.begin(), sb.end(), 0);
        uint8_t *p = sb.data();
        mem_put_le32(p, SB1_MAGIC, MD_MAGIC);
        mem_put_le32(p, SB1_MAJOR, 1);
        memcpy(p + SB1_SET_UUID, uuid, SB1_UUID_LEN);
        snprintf(reinterpret_cast<char *>(p + SB1_SET_NAME), SB1_NAME_LEN, "raid:%08x", name_id);
        mem_put_le64(p, SB1_CTIME, now);
        mem_put_le32(p, SB1_LEVEL, uint32_t(level));
        mem_put_le32(p, SB1_LAYOUT, uint32_t(layout));
        mem_put_le64(p, SB1_SIZE, data_size);
        mem_put_le32(p, SB1_CHUNK, chunk);
        mem_put_le32(p, SB1_RAID_DISKS, uint32_t(n));
        mem_put_le64(p, SB1_DATA_OFFSET, 2048);
        mem_put_le64(p, SB1_DATA_SIZE, data_size);
        mem_put_le64(p, SB1_SB_OFFSET, 8);
        mem_put_le32(p, SB1_DEV_NUMBER, uint32_t(i));
        guid_get_buf(p + SB1_DEVICE_UUID, SB1_UUID_LEN);
        mem_put_le16(p, SB1_BBLOG_SIZE, 8);
        mem_put_le32(p, SB1_BBLOG_OFFSET, 16);
        mem_put_le64(p, SB1_UTIME, now);
        mem_put_le64(p, SB1_EVENTS, 1);
        // Parity and mirrors are made consistent by md's first resync.
        mem_put_le64(p, SB1_RESYNC_OFFSET, redundant ? 0 : UINT64_MAX);
        mem_put_le32(p, SB1_MAX_DEV, RAID_MAX_DISKS);
        for (int32_t k = 0; k < RAID_MAX_DISKS; k++)
            mem_put_le16(p, SB1_ROLES + 2 * k, k < n ? uint16_t(k) : 0xffff);
        mem_put_le32(p, SB1_CSUM, mdadm_sb1_csum(p));
        create_member &m = mem[size_t(i)];
        if (ops.pwrite(m.h, p, SB_SIZE, 4096) != int64_t(SB_SIZE)) {
            ops.err_copy(m.h, e);
            log_error("ret=%d err=%s", -1, errp_str(e));
            close_all();
            return -1;
        }
        if (ops.flush(m.h) < 0) {
            ops.err_copy(m.h, e);
            close_all();
            return -1;
        }
    }
    close_all();
    return 0;
}

// Per-level work behind raid_read and raid_write: the map of an array
// sector to a role and member sector (with its mirror or its P and Q), the
// I/O plan that merges neighbouring sectors into member transfers, parity
// updates by read-modify-write, and rebuilds of failed roles from parity or
// mirrors.
//
// RAID 4, 5 and 6 follow the Linux md layouts; RAID 10 is md's near-2
// layout (whole chunks per mirror pair) or, at layout 0, the same map with
// one-sector chunks. Q weights each data block by 2^slot, the slots counted
// from the role after Q (role 0 when Q is the last role), P and Q skipped.
#include <cstring>

#include "libpal/log/log2.h"
#include "libraid/raid_set.h"

namespace
{

struct sector_map {
    int32_t role = -1;
    int32_t role2 = -1;
    int32_t role3 = -1;
    int32_t slot = 0;
    uint64_t msec = 0;
    uint64_t run = 0; // sectors from s that continue on the same member
};

int32_t q_slot(int32_t n, int32_t p, int32_t q, int32_t role)
{
    int32_t i = q == n - 1 ? 0 : q + 1;
    int32_t k = 0;
    for (int32_t guard = 0; i != role && guard < n; guard++, i = (i + 1) % n)
        if (i != p && i != q) k++;
    return k;
}

// Role of data index m, P and Q in stripe t; false for a layout the set
// does not map.
bool parity_layout(const raid_set *set, uint64_t t, int32_t m, int32_t *role, int32_t *p,
                   int32_t *q)
{
    const int32_t n = set->ndisks;
    *q = -1;
    if (set->level == 4) {
        *p = n - 1;
        *role = m;
        return true;
    }
    if (set->level == 5) {
        const int32_t r = int32_t(t % uint64_t(n));
        switch (set->layout) {
        case 0:
            *p = n - 1 - r;
            *role = m >= *p ? m + 1 : m;
            return true;
        case 1:
            *p = r;
            *role = m >= *p ? m + 1 : m;
            return true;
        case 2:
            *p = n - 1 - r;
            *role = (n + m - r) % n;
            return true;
        case 3:
            *p = r;
            *role = (m + *p + 1) % n;
            return true;
        default:
            return false;
        }
    }
    const int32_t r = int32_t(t % uint64_t(n));
    const int32_t r1 = int32_t(t % uint64_t(n - 1));
    switch (set->layout) {
    case 0:
    case 1:
        *p = set->layout == 0 ? n - 1 - r : r;
        *q = *p == n - 1 ? 0 : *p + 1;
        *role = *p == n - 1 ? m + 1 : (m < *p ? m : m + 2);
        return true;
    case 2:
    case 3:
        *p = set->layout == 2 ? n - 1 - r : r;
        *q = (*p + 1) % n;
        *role = (*p + 2 + m) % n;
        return true;
    case 16:
    case 17:
        *p = set->layout == 16 ? n - 2 - r1 : r1;
        *q = n - 1;
        *role = m >= *p ? m + 1 : m;
        return true;
    case 18:
    case 19:
        *p = set->layout == 18 ? n - 2 - r1 : r1;
        *q = n - 1;
        *role = (m + 1 + *p) % (n - 1);
        return true;
    default:
        return false;
    }
}

int32_t map_sector(raid_set *set, uint64_t s, sector_map *o)
{
    const uint64_t n = uint64_t(set->ndisks);
    const uint64_t c = set->chunk;
    switch (set->level) {
    case RAID_LEVEL_JBOD: {
        uint64_t base = 0;
        for (int32_t r = 0; r < set->ndisks; r++) {
            const uint64_t b = raid_role_blocks(set, r);
            if (s < base + b) {
                o->role = r;
                o->msec = s - base;
                o->run = base + b - s;
                return 0;
            }
            base += b;
        }
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "block=%llu past the last member",
                 (unsigned long long)s);
        return -1;
    }
    case 0:
        o->role = int32_t((s % (c * n)) / c);
        o->msec = (s / (c * n)) * c + s % c;
        o->run = c - s % c;
        return 0;
    case 10: {
        const uint64_t ce = set->layout == RAID10_LAYOUT_NEAR2 ? c : 1;
        const uint64_t pairs = n / 2;
        const uint64_t k = s / ce;
        const int32_t p = int32_t(k % pairs);
        o->role = 2 * p;
        o->role2 = 2 * p + 1;
        o->msec = (k / pairs) * ce + s % ce;
        o->run = ce - s % ce;
        return 0;
    }
    default:
        break;
    }
    const uint64_t d = set->level == 6 ? n - 2 : n - 1;
    const uint64_t t = s / (c * d);
    const int32_t m = int32_t((s % (c * d)) / c);
    int32_t role = -1, p = -1, q = -1;
    if (!parity_layout(set, t, m, &role, &p, &q)) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "idx=%d invalid disk", -1);
        return -1;
    }
    o->role = role;
    o->role2 = p;
    o->role3 = q;
    o->slot = q >= 0 ? q_slot(set->ndisks, p, q, role) : 0;
    o->msec = t * c + s % c;
    o->run = c - s % c;
    return 0;
}

bool fits(raid_set *set, int32_t role, uint64_t msec, uint64_t count)
{
    return role < 0 || msec + count <= raid_role_blocks(set, role);
}

// Builds the plan of a request; every entry is checked against its
// members' ends before anything moves.
int32_t build_plan(raid_set *set, uint64_t lba, uint8_t *buf, uint32_t count)
{
    set->plan_len = 0;
    uint64_t s = lba;
    const uint64_t end = lba + count;
    while (s < end) {
        sector_map o;
        if (map_sector(set, s, &o) < 0) return -1;
        const uint32_t run = uint32_t(std::min<uint64_t>(o.run, end - s));
        raid_io_entry *last = set->plan_len ? &set->plan[set->plan_len - 1] : nullptr;
        if (last && last->role == o.role && last->role2 == o.role2 && last->role3 == o.role3 &&
            last->msec + last->count == o.msec) {
            last->count += run;
        } else {
            if (set->plan_len == set->plan.size())
                set->plan.resize(set->plan.empty() ? 16 : set->plan.size() * 2);
            raid_io_entry &e = set->plan[set->plan_len++];
            e.role = o.role;
            e.role2 = o.role2;
            e.role3 = o.role3;
            e.slot = o.slot;
            e.msec = o.msec;
            e.asec = s;
            e.count = run;
            e.buf = buf + (s - lba) * RAID_SECTOR;
            e.next = -1;
            e.state = RAID_ENTRY_PENDING;
        }
        s += run;
    }
    for (size_t i = 0; i < set->plan_len; i++) {
        const raid_io_entry &e = set->plan[i];
        if (!fits(set, e.role, e.msec, e.count) || !fits(set, e.role2, e.msec, e.count) ||
            !fits(set, e.role3, e.msec, e.count)) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "lba=%llu count=%u maps past member %d",
                     (unsigned long long)e.asec, e.count, e.role);
            return -1;
        }
    }
    return 0;
}

uint8_t *pbuf(raid_set *set, int32_t i, size_t len)
{
    if (set->pbuf[i].size() < len) set->pbuf[i].resize(len);
    return set->pbuf[i].data();
}

bool in_sync(raid_set *set, const raid_io_entry &e)
{
    if (set->resync_offset >= set->member_blocks || e.msec + e.count <= set->resync_offset)
        return true;
    ERRP_SET(set->e, VERR_IO_ERROR, "raid%d not in sync, cannot reconstruct", set->level);
    return false;
}

// Rebuilds a data entry from P and the other data roles (Q takes no part).
int32_t rebuild_entry(raid_set *set, const raid_io_entry &e)
{
    if (!in_sync(set, e)) return -1;
    const size_t len = size_t(e.count) * RAID_SECTOR;
    if (set->level == 6)
        log_verb("raid6 reconstruct lba=%lld disk=%d p=%d q=%d block=%lld count=%d",
                 (long long)e.asec, e.role, e.role2, e.role3, (long long)e.msec, int32_t(e.count));
    else
        log_verb("raid%d reconstruct lba=%lld disk=%d parity=%d block=%lld count=%d", set->level,
                 (long long)e.asec, e.role, e.role2, (long long)e.msec, int32_t(e.count));
    uint8_t *tmp = pbuf(set, 0, len);
    memset(e.buf, 0, len);
    for (int32_t r = 0; r < set->ndisks; r++) {
        if (r == e.role || r == e.role3) continue;
        if (!raid_role_ok(set, r)) {
            ERRP_SET(set->e, VERR_IO_ERROR, "raid%d cannot reconstruct disk=%d: disk=%d failed too",
                     set->level, e.role, r);
            return -1;
        }
        if (disk_array_read(set, r, e.msec, tmp, e.count) < 0) return -1;
        raid_xor(e.buf, tmp, len);
    }
    return 0;
}

// An entry from its own role: what the member readers made of it, or a
// read now. 0, or -1 with the member failed when the failure says so.
int32_t read_own(raid_set *set, const raid_io_entry &e)
{
    if (e.state == RAID_ENTRY_DONE) return 0;
    if (e.state >= RAID_ENTRY_FAILED) {
        if (raid_pool_error(set, e) == -1) disk_array_fault(set, e.role, false);
        return -1;
    }
    return disk_array_read(set, e.role, e.msec, e.buf, e.count);
}

int32_t read_parity(raid_set *set)
{
    for (size_t i = 0; i < set->plan_len; i++) {
        const raid_io_entry &e = set->plan[i];
        if (e.state == RAID_ENTRY_DONE) continue;
        if (raid_role_ok(set, e.role)) {
            if (read_own(set, e) == 0) continue;
            if (raid_role_ok(set, e.role)) return -1; // the member stays: a plain failure
        }
        if (rebuild_entry(set, e) < 0) return -1;
    }
    return 0;
}

int32_t read_raid1(raid_set *set, uint64_t lba, uint8_t *buf, uint32_t count)
{
    for (int32_t r = 0; r < set->ndisks; r++) {
        if (!raid_role_ok(set, r)) continue;
        if (disk_array_read(set, r, lba, buf, count) == 0) return 0;
        log_warn("raid1 read fallback lba=%lld size=%d disk=%d err=%s", (long long)lba,
                 int32_t(count), r, errp_str(set->e));
    }
    if (!set->e->code) ERRP_SET(set->e, VERR_IO_ERROR, "raid1 no member left to read");
    return -1;
}

int32_t read_raid10(raid_set *set)
{
    for (size_t i = 0; i < set->plan_len; i++) {
        const raid_io_entry &e = set->plan[i];
        int32_t rc = -1;
        if (e.state == RAID_ENTRY_DONE || raid_role_ok(set, e.role)) rc = read_own(set, e);
        if (rc < 0 && raid_role_ok(set, e.role2)) {
            log_warn("read fallback lba=%lld disk=%d mirror=%d block=%lld count=%d err=%s",
                     (long long)e.asec, e.role, e.role2, (long long)e.msec, int32_t(e.count),
                     errp_str(set->e));
            rc = disk_array_read(set, e.role2, e.msec, e.buf, e.count);
        }
        if (rc < 0) {
            if (!set->e->code)
                ERRP_SET(set->e, VERR_IO_ERROR, "raid10 mirror pair of disk=%d lost", e.role);
            return -1;
        }
    }
    return 0;
}

int32_t write_mirrors(raid_set *set, const int32_t *roles, int32_t nroles, uint64_t msec,
                      const uint8_t *buf, uint32_t count)
{
    int32_t ok = 0;
    for (int32_t i = 0; i < nroles; i++) {
        if (!raid_role_ok(set, roles[i])) continue;
        // A failed write takes the member out of service (member I/O).
        if (disk_array_write(set, roles[i], msec, buf, count) == 0) ok++;
    }
    if (ok) return 0;
    if (!set->e->code)
        ERRP_SET(set->e, VERR_IO_ERROR, "raid%d no member left to write", set->level);
    return -1;
}

int32_t write_parity(raid_set *set)
{
    for (size_t i = 0; i < set->plan_len; i++) {
        const raid_io_entry &e = set->plan[i];
        const size_t len = size_t(e.count) * RAID_SECTOR;
        uint8_t *delta = pbuf(set, 0, len);
        uint8_t *p = pbuf(set, 1, len);
        uint8_t *q = e.role3 >= 0 ? pbuf(set, 2, len) : nullptr;
        if (disk_array_read(set, e.role, e.msec, delta, e.count) < 0) return -1;
        if (disk_array_read(set, e.role2, e.msec, p, e.count) < 0) return -1;
        if (q && disk_array_read(set, e.role3, e.msec, q, e.count) < 0) return -1;
        raid_xor(delta, e.buf, len);
        raid_xor(p, delta, len);
        if (q) raid_gf_mul_xor(q, delta, gf256_pow2(e.slot), len);
        if (disk_array_write(set, e.role, e.msec, e.buf, e.count) < 0) return -1;
        if (disk_array_write(set, e.role2, e.msec, p, e.count) < 0) return -1;
        if (q && disk_array_write(set, e.role3, e.msec, q, e.count) < 0) return -1;
    }
    return 0;
}

} // namespace

int32_t raid10_refuse_layout(raid_set *set)
{
    ERRP_SET(set->e, VERR_NOT_SUPPORTED,
             "unsupported raid10 layout=0x%x (near=%d far=%d offset=%d), only near=2 is supported",
             set->layout, set->layout & 0xff, (set->layout >> 8) & 0xff, (set->layout >> 16) & 1);
    return -1;
}

int32_t raid_level_check(raid_set *set)
{
    const int32_t n = set->ndisks;
    switch (set->level) {
    case RAID_LEVEL_JBOD:
    case 0:
    case 1:
        return 0;
    case 10:
        if (n % 2) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "RAID10 requires even disks");
            return -1;
        }
        if (set->layout != 0 && set->layout != RAID10_LAYOUT_NEAR2)
            return raid10_refuse_layout(set);
        return 0;
    case 4:
    case 5:
    case 6: {
        const bool ok =
            set->level == 4 || (set->level == 5 && set->layout >= 0 && set->layout <= 3) ||
            (set->level == 6 &&
             ((set->layout >= 0 && set->layout <= 3) || (set->layout >= 16 && set->layout <= 19)));
        if (!ok) {
            ERRP_SET(set->e, VERR_NOT_SUPPORTED, "unsupported raid%d layout=%d", set->level,
                     set->layout);
            return -1;
        }
        const int32_t min = set->level == 6 ? 3 : 2;
        if (n < min) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "raid%d requires at least %d disks",
                     set->level, min);
            return -1;
        }
        return 0;
    }
    default:
        ERRP_SET(set->e, VERR_GENERAL_FAILURE, "unknown raid level=%d", set->level);
        return -1;
    }
}

int32_t raid_level_read(raid_set *set, uint64_t lba, uint8_t *buf, uint32_t count)
{
    errp_reset(set->e);
    if (set->level == 1) return read_raid1(set, lba, buf, count);
    if (build_plan(set, lba, buf, count) < 0) return -1;
    // Large requests read their members side by side first; what failed or
    // was left over is read, rebuilt or mirrored below, entry by entry.
    raid_pool_read(set);
    switch (set->level) {
    case RAID_LEVEL_JBOD:
    case 0:
        for (size_t i = 0; i < set->plan_len; i++)
            if (read_own(set, set->plan[i]) < 0) return -1;
        return 0;
    case 10:
        return read_raid10(set);
    case 4:
    case 5:
    case 6:
        return read_parity(set);
    default:
        ERRP_SET(set->e, VERR_GENERAL_FAILURE, "unknown raid level=%d", set->level);
        return -1;
    }
}

int32_t raid_level_write(raid_set *set, uint64_t lba, const uint8_t *buf, uint32_t count)
{
    errp_reset(set->e);
    if (set->level == 1) {
        int32_t roles[RAID_MAX_DISKS];
        for (int32_t r = 0; r < set->ndisks; r++)
            roles[r] = r;
        return write_mirrors(set, roles, set->ndisks, lba, buf, count);
    }
    if (build_plan(set, lba, const_cast<uint8_t *>(buf), count) < 0) return -1;
    switch (set->level) {
    case RAID_LEVEL_JBOD:
    case 0:
        for (size_t i = 0; i < set->plan_len; i++) {
            const raid_io_entry &e = set->plan[i];
            if (disk_array_write(set, e.role, e.msec, e.buf, e.count) < 0) return -1;
        }
        return 0;
    case 10:
        for (size_t i = 0; i < set->plan_len; i++) {
            const raid_io_entry &e = set->plan[i];
            const int32_t roles[2] = {e.role, e.role2};
            if (write_mirrors(set, roles, 2, e.msec, e.buf, e.count) < 0) return -1;
        }
        return 0;
    case 4:
    case 5:
    case 6:
        return write_parity(set);
    default:
        ERRP_SET(set->e, VERR_GENERAL_FAILURE, "unknown raid level=%d", set->level);
        return -1;
    }
}

// The RAID set: opening (members, roles, tolerance, size), member I/O with
// head and tail pieces for members whose sectors are larger than 512 bytes,
// member failure and recovery, byte-granular access and the set's
// information. The per-level mapping, parity and rebuilds live in
// raid_level.cpp.
//
// A role without a usable member (listed as missing, or failed during use)
// is marked failed; the levels rebuild or mirror around such roles, and the
// open refuses more absent roles than the level tolerates.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/os/assert.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_misc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libraid/raid_mdadm.h"
#include "libraid/raid_set.h"

namespace
{

// ---- member operations over the platform file layer ----

void *def_open(const char *name, uint32_t flags, errp *e)
{
    return os_file_open2s(name, flags, 0644, e);
}
void def_close(void *h)
{
    os_file_close(static_cast<os_file *>(h));
}
void def_err_copy(void *h, errp *e)
{
    os_file_last_vperror(static_cast<os_file *>(h), e);
}
int32_t def_info(void *h, uint64_t *size, uint32_t *sector_size, errp *e)
{
    os_file_info info{};
    if (!os_file_get_info(static_cast<os_file *>(h), &info)) {
        os_file_last_vperror(static_cast<os_file *>(h), e);
        return -1;
    }
    *size = info.size;
    *sector_size = info.sector_size ? info.sector_size : RAID_SECTOR;
    return 0;
}
int64_t def_pwrite(void *h, const void *buf, uint32_t len, uint64_t off)
{
    return os_file_pwrit(static_cast<os_file *>(h), buf, len, int64_t(off));
}
int64_t def_pread(void *h, void *buf, uint32_t len, uint64_t off)
{
    return os_file_pread(static_cast<os_file *>(h), buf, len, int64_t(off));
}
int32_t def_flush(void *h)
{
    return os_file_fsync(static_cast<os_file *>(h)) ? 0 : -1;
}

const raid_io_ops *g_project_ops = nullptr;

bool is_missing(const char *name)
{
    return name && !strcasecmp(name, "raid://slot/missing");
}

bool is_relative(const char *p)
{
    return p[0] != '/' && !strstr(p, "://");
}

void close_member(raid_set *set, raid_member &m)
{
    if (m.h) set->ops.close(m.h);
    m.h = nullptr;
}

// Marks every role of a member failed and closes it.
void fail_member(raid_set *set, int32_t idx, const char *why)
{
    raid_member &m = set->mem[idx];
    log_error("idx=%d path=[%s] failed: %s", idx, m.path ? m.path : "", why);
    close_member(set, m);
    for (int32_t r = 0; r < set->ndisks; r++)
        if (set->role_member[r] == idx) set->role_failed[r] = 1;
}

bool failing_status(int32_t code)
{
    return code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND ||
           code == RAID_VERR_NO_DEVICE;
}

// The size and sector size of an open member; -1 when it tells none or a
// sector size the set cannot use.
int32_t describe_member(raid_set *set, raid_member &m)
{
    uint64_t bytes = 0;
    uint32_t ss = 0;
    if (set->ops.info(m.h, &bytes, &ss, set->e) < 0) {
        log_error("[%s] get_finfo failed", m.path);
        return -1;
    }
    if (ss < RAID_SECTOR || ss > 4096 || ss % RAID_SECTOR) {
        ERRP_SET(set->e, VERR_NOT_SUPPORTED, "[%s] unsupported sector_size=%u", m.path, ss);
        return -1;
    }
    m.sector_size = ss;
    m.blocks = bytes / RAID_SECTOR;
    return 0;
}

int32_t open_member(raid_set *set, int32_t idx, const char *name)
{
    raid_member &m = set->mem[idx];
    std::string path = name;
    if (is_relative(name)) {
        path = set->work_dir;
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
    }
    os_free(m.path);
    m.path = os_strdup(path.c_str());
    if (!m.path) {
        ERRP_SET(set->e, VERR_NO_MEMORY, "out of memory");
        return -1;
    }
    if (set->path_check &&
        set->path_check(set->path_check_ctx, m.path, set->flags, nullptr, 0, set->e) < 0) {
        log_error("[%s] refused: %s", m.path, errp_str(set->e));
        return -1;
    }
    m.h = set->ops.open(m.path, set->flags, set->e);
    if (!m.h) {
        log_error("open [%s] error: %s", m.path, errp_str(set->e));
        return -1;
    }
    if (describe_member(set, m) != 0) {
        close_member(set, m);
        return -1;
    }
    log_debug("disk[%d] open ok path=[%s] size=%lld sector=%d", idx, m.path, (long long)m.blocks,
              int32_t(m.sector_size));
    return 0;
}

int32_t level_tolerance(const raid_set *set)
{
    switch (set->level) {
    case 1:
        return set->ndisks - 1;
    case 10:
        return set->ndisks / 2;
    case 4:
    case 5:
    case 6:
        return 1;
    default:
        return 0;
    }
}

int32_t set_size(raid_set *set)
{
    uint64_t min_blocks = ~0ull;
    for (int32_t r = 0; r < set->ndisks; r++) {
        int32_t idx = set->role_member[r];
        if (idx < 0 || !set->mem[idx].h) continue;
        uint64_t b = set->mem[idx].blocks - set->mem[idx].data_offset;
        if (set->mem[idx].data_offset > set->mem[idx].blocks) b = 0;
        if (b < min_blocks) min_blocks = b;
    }
    if (min_blocks == ~0ull) min_blocks = 0;
    if (set->type == RAID_TYPE_MDADM && set->level != RAID_LEVEL_JBOD) {
        uint64_t ds = 0, lo = ~0ull;
        for (int32_t r = 0; r < set->ndisks; r++) {
            if (!set->md_data_size[r]) continue;
            ds = std::max(ds, set->md_data_size[r]);
            lo = std::min(lo, set->md_data_size[r]);
        }
        if (set->level == 0 && lo < ds) {
            log_warn("raid0 members of unequal data sizes: only the first zone is used "
                     "(%d x %llu sectors)",
                     set->ndisks, (unsigned long long)lo);
            ds = lo;
        }
        if (ds > min_blocks) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "data size %llu past the members' end %llu",
                     (unsigned long long)ds, (unsigned long long)min_blocks);
            return -1;
        }
        min_blocks = ds;
    }
    const uint64_t n = uint64_t(set->ndisks);
    const bool striped = set->level == 0 || set->level == 4 || set->level == 5 || set->level == 6 ||
                         (set->level == 10 && set->layout == RAID10_LAYOUT_NEAR2);
    if (striped && set->chunk) min_blocks -= min_blocks % set->chunk;
    set->member_blocks = min_blocks;
    switch (set->level) {
    case RAID_LEVEL_JBOD: {
        uint64_t sum = 0;
        for (int32_t r = 0; r < set->ndisks; r++)
            sum += raid_role_blocks(set, r);
        set->raid_blocks = sum;
        break;
    }
    case 0:
        set->raid_blocks = n * min_blocks;
        break;
    case 1:
        set->raid_blocks = min_blocks;
        break;
    case 10:
        set->raid_blocks = n / 2 * min_blocks;
        break;
    case 4:
    case 5:
        set->raid_blocks = (n - 1) * min_blocks;
        break;
    case 6:
        set->raid_blocks = (n - 2) * min_blocks;
        break;
    default:
        ERRP_SET(set->e, VERR_GENERAL_FAILURE, "unknown raid level=%d", set->level);
        return -1;
    }
    log_debug("raid[%d] min_blocks=%lld raid_blocks=%lld sector=%d", set->level,
              (long long)min_blocks, (long long)set->raid_blocks, int32_t(set->sector_size));
    return 0;
}

// One transfer of whole member sectors: 0 or -1.
int32_t member_xfer(raid_set *set, raid_io_ctx *ctx, int32_t idx, bool write, void *buf,
                    uint32_t len, uint64_t off, const char *stage)
{
    raid_member &m = set->mem[idx];
    int64_t got = write ? set->ops.pwrite(m.h, buf, len, off) : set->ops.pread(m.h, buf, len, off);
    if (got == int64_t(len)) return 0;
    if (got < 0)
        set->ops.err_copy(m.h, ctx->e);
    else
        ERRP_SET(ctx->e, VERR_IO_ERROR, "partial %s: expected %d bytes, got %d bytes",
                 write ? "write" : "read", int32_t(len), int32_t(got));
    log_error("%s error stage=%s level=%d type=%d didx=%d offset=%lld len=%u eno=%d err=[%s]",
              write ? "write" : "read", stage, set->level, set->type, idx, (long long)off, len,
              ctx->e->code, errp_str(ctx->e));
    return -1;
}

// The transfer of a role's sectors, with head and tail pieces read (and
// merged for writes) through ctx's scratch sector. Touches nothing of the
// set but the member's handle.
int32_t member_io(raid_set *set, raid_io_ctx *ctx, int32_t role, uint64_t msec, uint8_t *buf,
                  uint32_t count, bool write)
{
    if (role < 0 || role >= set->ndisks) {
        ERRP_SET(ctx->e, VERR_INVALID_PARAMETER, "idx=%d invalid disk", role);
        return -2;
    }
    const int32_t idx = set->role_member[role];
    if (idx < 0) {
        ERRP_SET(ctx->e, VERR_INVALID_PARAMETER,
                 set->type == RAID_TYPE_MDADM ? "idx=%d missing mdadm member"
                                              : "idx=%d invalid disk",
                 role);
        return -2;
    }
    raid_member &m = set->mem[idx];
    if (!m.h || set->role_failed[role]) {
        ERRP_SET(ctx->e, VERR_INVALID_PARAMETER, "idx=%d invalid disk", role);
        return -2;
    }
    if (msec + count > raid_role_blocks(set, role) || msec + count < msec) {
        ERRP_SET(ctx->e, VERR_INVALID_PARAMETER, "idx=%d block=%llu count=%u past the member", role,
                 (unsigned long long)msec, count);
        return -2;
    }
    const uint64_t ss = m.sector_size;
    uint64_t start = (msec + m.data_offset) * RAID_SECTOR;
    const uint64_t end = start + uint64_t(count) * RAID_SECTOR;
    uint8_t *sb = ctx->scratch;
    int32_t rc = 0;
    // Head: a piece that starts inside a member sector.
    if (start % ss) {
        const uint64_t s0 = start - start % ss;
        const uint64_t piece = std::min(end, s0 + ss) - start;
        rc = member_xfer(set, ctx, idx, false, sb, uint32_t(ss), s0, write ? "head-read" : "head");
        if (!rc && write) {
            memcpy(sb + (start - s0), buf, piece);
            rc = member_xfer(set, ctx, idx, true, sb, uint32_t(ss), s0, "head-write");
        } else if (!rc) {
            memcpy(buf, sb + (start - s0), piece);
        }
        buf += piece;
        start += piece;
    }
    // Middle: whole member sectors straight to or from the caller's buffer.
    const uint64_t mid_end = end - end % ss;
    if (!rc && mid_end > start) {
        rc = member_xfer(set, ctx, idx, write, buf, uint32_t(mid_end - start), start, "middle");
        buf += mid_end - start;
        start = mid_end;
    }
    // Tail: a piece that ends inside a member sector.
    if (!rc && end > start) {
        const uint64_t piece = end - start;
        rc = member_xfer(set, ctx, idx, false, sb, uint32_t(ss), start,
                         write ? "tail-read" : "tail");
        if (!rc && write) {
            memcpy(sb, buf, piece);
            rc = member_xfer(set, ctx, idx, true, sb, uint32_t(ss), start, "tail-write");
        } else if (!rc) {
            memcpy(buf, sb, piece);
        }
    }
    return rc;
}

// Member I/O on the caller's thread, with its consequences.
int32_t member_io_fault(raid_set *set, int32_t role, uint64_t msec, uint8_t *buf, uint32_t count,
                        bool write)
{
    raid_io_ctx ctx{set->e, set->sbuf};
    const int32_t rc = member_io(set, &ctx, role, msec, buf, count, write);
    if (rc == -1) disk_array_fault(set, role, write);
    return rc < 0 ? -1 : 0;
}

} // namespace

const raid_io_ops raid_io_ops_default = {def_open,   def_close, def_err_copy, def_info,
                                         def_pwrite, def_pread, def_flush,    true};

void raid_fail_member(raid_set *set, int32_t idx, const char *why)
{
    fail_member(set, idx, why);
}

void raid_set_project_io_ops(const raid_io_ops *ops)
{
    g_project_ops = ops;
}
const raid_io_ops *raid_project_io_ops()
{
    return g_project_ops ? g_project_ops : &raid_io_ops_default;
}

uint64_t raid_role_blocks(const raid_set *set, int32_t role)
{
    if (set->level == RAID_LEVEL_JBOD) {
        const int32_t idx = set->role_member[role];
        if (idx < 0) return 0;
        const raid_member &m = set->mem[idx];
        uint64_t b = m.blocks > m.data_offset ? m.blocks - m.data_offset : 0;
        if (set->type == RAID_TYPE_MDADM && set->md_data_size[role])
            b = std::min(b, set->md_data_size[role]);
        return b;
    }
    return set->member_blocks;
}

bool raid_role_ok(const raid_set *set, int32_t role)
{
    const int32_t idx = set->role_member[role];
    return idx >= 0 && set->mem[idx].h && !set->role_failed[role];
}

int32_t raid_missing_roles(const raid_set *set)
{
    int32_t n = 0;
    for (int32_t r = 0; r < set->ndisks; r++)
        n += raid_role_ok(set, r) ? 0 : 1;
    return n;
}

int32_t disk_array_read_ctx(raid_set *set, raid_io_ctx *ctx, int32_t role, uint64_t msec, void *buf,
                            uint32_t count)
{
    return member_io(set, ctx, role, msec, static_cast<uint8_t *>(buf), count, false);
}

void disk_array_fault(raid_set *set, int32_t role, bool write)
{
    if (role < 0 || role >= set->ndisks) return;
    const int32_t idx = set->role_member[role];
    if (idx < 0 || !set->mem[idx].h || set->role_failed[role]) return;
    if (write || failing_status(set->e->code)) {
        // A member that vanished, or that no longer holds what was written,
        // leaves service: its roles are rebuilt or mirrored from now on.
        errp keep = *set->e;
        fail_member(set, idx, errp_str(&keep));
        *set->e = keep;
    }
}

int32_t disk_array_read(raid_set *set, int32_t role, uint64_t msec, void *buf, uint32_t count)
{
    return member_io_fault(set, role, msec, static_cast<uint8_t *>(buf), count, false);
}

int32_t disk_array_write(raid_set *set, int32_t role, uint64_t msec, const void *buf,
                         uint32_t count)
{
    return member_io_fault(set, role, msec, static_cast<uint8_t *>(const_cast<void *>(buf)), count,
                           true);
}

void disk_array_close(raid_set *set)
{
    for (int32_t i = 0; i < RAID_MAX_DISKS; i++) {
        close_member(set, set->mem[i]);
        os_free(set->mem[i].path);
        set->mem[i].path = nullptr;
    }
}

int32_t disk_array_create(raid_set *set, str_buf *table)
{
    if (set->ndisks < 1) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "at least one disk is required");
        return -1;
    }
    if (set->ndisks > RAID_MAX_DISKS) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "max number of disks %d", RAID_MAX_DISKS);
        return -1;
    }
    log_debug("type=%d disks=%d work_dir=[%s]", set->type, set->ndisks, set->work_dir);
    // Raw sets: the level and layout are known before any member opens.
    if (set->type == RAID_TYPE_RAW && raid_level_check(set) < 0) return -1;
    int32_t first_fail = 0;
    errp first{};
    for (int32_t i = 0; i < set->ndisks; i++) {
        const char *name = set->disks[i];
        set->role_member[i] = -1;
        if (is_missing(name)) {
            set->mem[i].absent = true;
            log_debug("disk[%d] placeholder=[%s]", i, name);
            if (table) str_buf_printf(table, "\t\t%s\t\n", "MISSING");
            continue;
        }
        set->role_member[i] = i;
        const int32_t rc = open_member(set, i, name);
        if (table) {
            if (rc == 0)
                str_buf_printf(table, "%lld\t%d\t%s\t%s\n",
                               (long long)(set->mem[i].blocks * RAID_SECTOR),
                               int32_t(set->mem[i].sector_size), name, "OK");
            else
                str_buf_printf(table, "%lld\t%d\t%s\t%s\n", 0ll, 0, name, errp_str(set->e));
        }
        if (rc < 0) {
            if (!first_fail) first = *set->e;
            first_fail = 1;
            if (!table) return -1;
        }
    }
    if (first_fail) {
        *set->e = first;
        return -1;
    }
    // md sets read their roles from the superblocks.
    if (set->type == RAID_TYPE_MDADM) {
        log_debug("mdadm_init begin");
        if (mdadm_init(set) < 0) return -1;
    }
    for (int32_t r = 0; r < set->ndisks; r++)
        if (set->role_member[r] < 0) set->role_failed[r] = 1;
    const int32_t missing = raid_missing_roles(set);
    const int32_t limit = level_tolerance(set);
    log_debug("raid[%d] missing disks=%d, max_missing=%d", set->level, missing, limit);
    if (missing > limit) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "missing disks=%d exceeds limit=%d for raid%d",
                 missing, limit, set->level);
        return -1;
    }
    if (set->level == 10) {
        for (int32_t p = 0; p + 1 < set->ndisks; p += 2) {
            const int32_t lost =
                (raid_role_ok(set, p) ? 0 : 1) + (raid_role_ok(set, p + 1) ? 0 : 1);
            if (lost == 2) {
                ERRP_SET(set->e, VERR_INVALID_PARAMETER,
                         "raid10 degraded invalid, mirror pair %d lost %d disks", p / 2, lost);
                return -1;
            }
        }
    }
    int32_t base = -1;
    for (int32_t r = 0; r < set->ndisks; r++) {
        if (!raid_role_ok(set, r)) continue;
        const raid_member &m = set->mem[set->role_member[r]];
        if (base < 0) {
            base = set->role_member[r];
            log_debug("raid[%d] sector_size=%d baseline_idx=%d", set->level, int32_t(m.sector_size),
                      base);
        } else if (m.sector_size != set->mem[base].sector_size) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "[%s] idx=%d sector_size mismatch: %d != %d",
                     m.path, set->role_member[r], int32_t(m.sector_size),
                     int32_t(set->mem[base].sector_size));
            return -1;
        }
    }
    if (set_size(set) < 0) return -1;
    log_debug("done level=%d raid_blocks=%lld sector=%d", set->level, (long long)set->raid_blocks,
              int32_t(set->sector_size));
    return 0;
}

void raid_open_args_free(raid_open_args *args)
{
    if (!args) return;
    pl_strv_free(args->disks);
    args->disks = nullptr;
    os_free(args->disk_info);
    args->disk_info = nullptr;
}

raid_set *raid_open(raid_open_args *args)
{
    if (!args) return nullptr;
    std::unique_ptr<raid_set> set(new (std::nothrow) raid_set);
    errp *e = args->e;
    if (!set) {
        if (e) ERRP_SET(e, VERR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    set->e = e ? e : &set->own_e;
    set->type = args->type;
    set->flags = args->flags & ~PL_OF_TRUNC;
    set->level = args->level;
    set->layout = args->layout;
    if (args->type == RAID_TYPE_RAW) {
        if (args->chunk <= 0) {
            set->chunk = 64;
        } else if (args->chunk < int64_t(RAID_SECTOR) || args->chunk / RAID_SECTOR > 0x7fffffff) {
            ERRP_SET(set->e, VERR_INVALID_PARAMETER, "invalid chunk size %lld",
                     (long long)args->chunk);
            return nullptr;
        } else {
            set->chunk = uint32_t(args->chunk / RAID_SECTOR);
        }
    }
    set->ndisks = pl_strv_count(args->disks);
    if (set->ndisks <= 0) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "no disk list");
        return nullptr;
    }
    set->ops = args->ops ? *args->ops : raid_io_ops_default;
    set->path_check = args->path_check;
    set->path_check_ctx = args->path_check_ctx;
    if (args->work_dir[0])
        str_safecopy(set->work_dir, sizeof(set->work_dir), args->work_dir);
    else if (!getcwd(set->work_dir, sizeof(set->work_dir)))
        set->work_dir[0] = 0;
    log_debug("type=%d level=%d layout=%d chunk=%d disks=%d flag=0x%x work_dir=[%s]", set->type,
              set->level, set->layout, int32_t(set->chunk), set->ndisks, set->flags, set->work_dir);
    set->disks = pl_strv_dup(args->disks);
    if (!set->disks) {
        ERRP_SET(set->e, VERR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    str_buf *table = args->want_disk_info ? str_buf_new() : nullptr;
    const int32_t rc = disk_array_create(set.get(), table);
    if (table) {
        os_free(args->disk_info);
        args->disk_info = str_buf_detach(table); // frees the buffer itself
    }
    if (rc < 0) {
        log_error("failed type=%d level=%d err=[%s]", set->type, set->level, errp_str(set->e));
        raid_close(set.release());
        return nullptr;
    }
    log_info("type=%d level=%d sector=%d disks=%d blocks=%lld size=%lld (%s)", set->type,
             set->level, int32_t(set->sector_size), set->ndisks, (long long)set->raid_blocks,
             (long long)(set->raid_blocks * RAID_SECTOR),
             str_size_text(set->raid_blocks * RAID_SECTOR, 0));
    return set.release();
}

void raid_close(raid_set *set)
{
    if (!set) return;
    log_debug("type=%d level=%d disks=%d raid_blocks=%lld", set->type, set->level, set->ndisks,
              (long long)set->raid_blocks);
    raid_pool_free(set);
    disk_array_close(set);
    pl_strv_free(set->disks);
    delete set;
}

namespace
{

int32_t check_range(raid_set *set, uint64_t lba, uint64_t count)
{
    if (lba > set->raid_blocks || count > set->raid_blocks - lba) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "lba=%llu count=%llu past the end %llu",
                 (unsigned long long)lba, (unsigned long long)count,
                 (unsigned long long)set->raid_blocks);
        return -1;
    }
    return 0;
}

} // namespace

int32_t raid_read(raid_set *set, uint64_t lba, void *buf, uint32_t count)
{
    PL_CHK_ASSERT(set && buf, -1);
    if (check_range(set, lba, count) < 0) return -1;
    if (!count) return 0;
    if (raid_level_read(set, lba, static_cast<uint8_t *>(buf), count) < 0) {
        log_error("failed level=%d lba=%lld size=%d err=%s", set->level, (long long)lba,
                  int32_t(count), errp_str(set->e));
        raid_debug_dump_ctx(set, "raid_read_err");
        return -1;
    }
    return 0;
}

int32_t raid_write(raid_set *set, uint64_t lba, const void *buf, uint32_t count)
{
    PL_CHK_ASSERT(set && buf, -1);
    if (check_range(set, lba, count) < 0) return -1;
    if (!count) return 0;
    const int32_t missing = raid_missing_roles(set);
    const bool parity = set->level == 4 || set->level == 5 || set->level == 6;
    if (missing && (parity || set->type == RAID_TYPE_MDADM)) {
        log_error("raid%d degraded write rejected, missing disks=%d", set->level, missing);
        ERRP_SET(set->e, VERR_NOT_SUPPORTED,
                 "raid%d degraded write not supported, missing disks=%d", set->level, missing);
        return -1;
    }
    if (raid_level_write(set, lba, static_cast<const uint8_t *>(buf), count) < 0) {
        log_error("failed level=%d lba=%lld size=%d err=%s", set->level, (long long)lba,
                  int32_t(count), errp_str(set->e));
        raid_debug_dump_ctx(set, "raid_write_err");
        return -1;
    }
    return 0;
}

int64_t raid_pread(raid_set *set, void *buf, uint32_t len, uint64_t off)
{
    PL_CHK_ASSERT(set && buf, -1);
    if (off > raid_size(set) || len > raid_size(set) - off) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "offset=%llu len=%u past the end",
                 (unsigned long long)off, len);
        return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint64_t pos = off;
    uint32_t left = len;
    uint8_t one[RAID_SECTOR];
    while (left) {
        const uint32_t in = uint32_t(pos % RAID_SECTOR);
        if (in || left < RAID_SECTOR) {
            const uint32_t piece = std::min<uint32_t>(left, RAID_SECTOR - in);
            if (raid_read(set, pos / RAID_SECTOR, one, 1) < 0) return -1;
            memcpy(p, one + in, piece);
            p += piece;
            pos += piece;
            left -= piece;
            continue;
        }
        const uint32_t whole = left / RAID_SECTOR;
        if (raid_read(set, pos / RAID_SECTOR, p, whole) < 0) return -1;
        p += uint64_t(whole) * RAID_SECTOR;
        pos += uint64_t(whole) * RAID_SECTOR;
        left -= whole * RAID_SECTOR;
    }
    return len;
}

int64_t raid_pwrite(raid_set *set, const void *buf, uint32_t len, uint64_t off)
{
    PL_CHK_ASSERT(set && buf, -1);
    if (off > raid_size(set) || len > raid_size(set) - off) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "offset=%llu len=%u past the end",
                 (unsigned long long)off, len);
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t pos = off;
    uint32_t left = len;
    uint8_t one[RAID_SECTOR];
    while (left) {
        const uint32_t in = uint32_t(pos % RAID_SECTOR);
        if (in || left < RAID_SECTOR) {
            const uint32_t piece = std::min<uint32_t>(left, RAID_SECTOR - in);
            if (raid_read(set, pos / RAID_SECTOR, one, 1) < 0) return -1;
            memcpy(one + in, p, piece);
            if (raid_write(set, pos / RAID_SECTOR, one, 1) < 0) return -1;
            p += piece;
            pos += piece;
            left -= piece;
            continue;
        }
        const uint32_t whole = left / RAID_SECTOR;
        if (raid_write(set, pos / RAID_SECTOR, p, whole) < 0) return -1;
        p += uint64_t(whole) * RAID_SECTOR;
        pos += uint64_t(whole) * RAID_SECTOR;
        left -= whole * RAID_SECTOR;
    }
    return len;
}

uint64_t raid_size(raid_set *set)
{
    return set ? set->raid_blocks * RAID_SECTOR : 0;
}
uint32_t raid_sector_size(raid_set *set)
{
    return set ? set->sector_size : 0;
}

int32_t raid_sync(raid_set *set)
{
    PL_CHK_ASSERT(set, -1);
    int32_t rc = 0;
    for (int32_t i = 0; i < set->ndisks; i++) {
        raid_member &m = set->mem[i];
        if (!m.h || set->ops.flush(m.h) == 0) continue;
        if (rc == 0) set->ops.err_copy(m.h, set->e);
        rc = -1;
    }
    return rc;
}

int32_t raid_get_info(raid_set *set, raid_info *out)
{
    PL_CHK_ASSERT(set && out, -1);
    memset(out, 0, sizeof(*out));
    if (set->type == RAID_TYPE_RAW) {
        str_safecopy(out->meta, sizeof(out->meta), "raw");
    } else {
        const char *v = set->meta_version == 90   ? "0.90"
                        : set->meta_version == 10 ? "1.0"
                        : set->meta_version == 11 ? "1.1"
                        : set->meta_version == 12 ? "1.2"
                                                  : "X";
        str_sprintf_s(out->meta, sizeof(out->meta), "mdadm_%s", v);
    }
    const char *name = nullptr;
    for (size_t i = 0; i < raid_type_count && !name; i++)
        if (raid_type_table[i].level == set->level && raid_type_table[i].layout == set->layout)
            name = raid_type_table[i].name;
    for (size_t i = 0; i < raid_type_count && !name; i++)
        if (raid_type_table[i].level == set->level) name = raid_type_table[i].name;
    if (name)
        str_safecopy(out->level, sizeof(out->level), name);
    else
        str_safecopy(out->level, sizeof(out->level), "raidX");
    out->chunk = set->chunk;
    out->disks = set->ndisks;
    out->size = raid_size(set);
    return 0;
}

char *raid_info_text(raid_set *set, char *buf, size_t size)
{
    raid_info info{};
    if (!buf || !size || raid_get_info(set, &info) < 0) return buf;
    char chunk[32];
    str_size_text_buf(uint64_t(info.chunk) * RAID_SECTOR, 0, chunk, sizeof(chunk));
    str_sprintf_s(buf, size, "%s %s chunk=%s disks=%d", info.meta, info.level, chunk, info.disks);
    return buf;
}

int32_t disk_array_stats(raid_set *set, raid_disk_stats *out)
{
    PL_CHK_ASSERT(set && out, -1);
    *out = raid_disk_stats{};
    out->roles = set->ndisks;
    for (int32_t r = 0; r < set->ndisks; r++) {
        if (raid_role_ok(set, r))
            out->in_service++;
        else if (set->role_member[r] < 0 || set->mem[set->role_member[r]].absent)
            out->absent++;
        else
            out->failed++;
    }
    return out->absent + out->failed;
}

int32_t disk_array_fail_disk(raid_set *set, int32_t idx)
{
    PL_CHK_ASSERT(set && idx >= 0 && idx < set->ndisks, -1);
    fail_member(set, idx, "failed by request");
    return 0;
}

int32_t disk_array_recover_disk(raid_set *set, int32_t idx)
{
    PL_CHK_ASSERT(set && idx >= 0 && idx < set->ndisks, -1);
    raid_member &m = set->mem[idx];
    if (m.absent) {
        ERRP_SET(set->e, VERR_INVALID_PARAMETER, "idx=%d is an absent member", idx);
        return -1;
    }
    if (!m.h) {
        m.h = set->ops.open(m.path, set->flags, set->e);
        if (!m.h) return -1;
    }
    for (int32_t r = 0; r < set->ndisks; r++)
        if (set->role_member[r] == idx) set->role_failed[r] = 0;
    log_info("idx=%d path=[%s]", idx, m.path);
    return 0;
}

void raid_debug_dump_ctx(raid_set *set, const char *tag)
{
    log_debug(
        "raid dump[%s] type=%d level=%d layout=%d chunk=%d ndisks=%d raid_blocks=%lld sector=%d "
        "missing=%d mdadm_sb=%lld meta=%d",
        tag, set->type, set->level, set->layout, int32_t(set->chunk), set->ndisks,
        (long long)set->raid_blocks, int32_t(set->sector_size), raid_missing_roles(set),
        (long long)set->mdadm_sb, set->meta_version);
    for (int32_t r = 0; r < set->ndisks; r++) {
        const int32_t idx = set->role_member[r];
        const raid_member *m = idx >= 0 ? &set->mem[idx] : nullptr;
        log_debug(
            "raid dump[%s] idx=%d path=[%s] map=%d _fail=%d sector=%d blocks=%lld off=%lld disk=%p",
            tag, r, m && m->path ? m->path : "", idx, int32_t(set->role_failed[r]),
            m ? int32_t(m->sector_size) : 0, m ? (long long)m->blocks : 0ll,
            m ? (long long)m->data_offset : 0ll, m ? m->h : nullptr);
    }
}

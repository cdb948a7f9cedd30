// The DOS master boot record and its chain of extended boot records; a
// protective entry (type 0xEE) hands the device to the GPT reader.
#include <cstdint>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpart/part_scan.h"

namespace
{

// A boot record: four 16-byte entries, then the magic 0x55 0xAA.
constexpr uint32_t DOS_TABLE = 446;
constexpr uint32_t DOS_ENTRIES = 4;
constexpr uint32_t DOS_ENTRY_SIZE = 16;
constexpr uint32_t DOS_MAGIC = 510;
// An entry (little-endian).
constexpr uint32_t DOS_E_BOOT = 0;            // 0x00, or 0x80 for the active one
constexpr uint32_t DOS_E_TYPE = 4;            // the system indicator; 0 unused
constexpr uint32_t DOS_E_START = 8;           // u32 first sector, relative to the record's base
constexpr uint32_t DOS_E_COUNT = 12;          // u32 sectors
constexpr uint8_t DOS_TYPE_PROTECTIVE = 0xEE; // the device holds a GUID table
constexpr uint32_t DOS_MAX_CALLS = 129;

bool is_extended(uint8_t type)
{
    return type == 0x0F || (type & 0x7F) == 5;
}

bool has_magic(const std::vector<uint8_t> &sec)
{
    return sec[DOS_MAGIC] == 0x55 && sec[DOS_MAGIC + 1] == 0xAA;
}

int32_t short_read(part_scan *s, uint64_t sector)
{
    log_debug("read len %d!=%d error\n", 0, int(s->sector_size));
    if (s->err.empty()) s->err = "read failed at sector " + std::to_string(sector);
    return -2;
}

} // namespace

int32_t get_extended_parts(part_scan *s, uint64_t start, uint64_t base)
{
    log_debug("start=%llu relative=%llu ==>\n", (unsigned long long)start,
              (unsigned long long)base);
    if (++s->calls >= DOS_MAX_CALLS) {
        log_warn("too much nesting exit\n");
        return 0;
    }
    if (start == s->last_ext) {
        log_warn("enter circular read exit\n");
        return 0;
    }
    s->last_ext = start;
    if (start != 0) {
        if (start >= s->sectors()) return -1;
        int32_t rc = s->read_sector(start);
        if (rc == -2) return -2;
        if (rc != 0) return short_read(s, start);
        if (!has_magic(s->sec)) {
            log_debug("sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)start,
                      int(s->sector_size), (long long)s->size);
            return -1;
        }
    }
    // The walk below reads other sectors into the buffer: keep this table.
    uint8_t table[DOS_ENTRIES * DOS_ENTRY_SIZE];
    memcpy(table, s->sec.data() + DOS_TABLE, sizeof(table));
    for (uint32_t i = 0; i < DOS_ENTRIES; i++) {
        const uint8_t *e = table + DOS_ENTRY_SIZE * i;
        const uint8_t type = e[DOS_E_TYPE];
        log_verb("sys_ind=%02x\n", type);
        if (type == 0 || is_extended(type)) continue;
        s->kind = PART_KIND_MBR;
        const uint64_t vstart = start + mem_get_le32(e + DOS_E_START);
        s->add(vstart, mem_get_le32(e + DOS_E_COUNT), dos_sys_ind_name(type));
        log_debug("find vol_start=%llu\n", (unsigned long long)vstart);
    }
    for (uint32_t i = 0; i < DOS_ENTRIES; i++) {
        const uint8_t *e = table + DOS_ENTRY_SIZE * i;
        if (!is_extended(e[DOS_E_TYPE])) continue;
        log_debug("extended sys_ind=%02x call\n", e[DOS_E_TYPE]);
        const uint64_t next = base + mem_get_le32(e + DOS_E_START);
        int32_t rc = get_extended_parts(s, next, start == 0 ? next : base);
        if (rc != 0) return rc;
    }
    log_debug("<==\n");
    return 0;
}

int32_t dos_get_parts(part_scan *s)
{
    log_debug("==>\n");
    int32_t rc = s->read_sector(0);
    if (rc == -2) return -2;
    if (rc != 0) return short_read(s, 0);
    if (!has_magic(s->sec)) {
        log_debug("invalid magaic\n");
        return -1;
    }
    const uint8_t *t = s->sec.data() + DOS_TABLE;
    for (uint32_t i = 0; i < DOS_ENTRIES; i++)
        if (t[DOS_ENTRY_SIZE * i + DOS_E_TYPE] == DOS_TYPE_PROTECTIVE) return gpt_get_parts(s);
    for (uint32_t i = 0; i < 3; i++) {
        const uint8_t boot = t[DOS_ENTRY_SIZE * i + DOS_E_BOOT];
        if (boot != 0x00 && boot != 0x80) return -1;
    }
    bool any = false;
    for (uint32_t i = 0; i < DOS_ENTRIES; i++)
        any |= mem_get_le32(t + DOS_ENTRY_SIZE * i + DOS_E_START) != 0;
    if (!any) return -1;
    return get_extended_parts(s, 0, 0);
}

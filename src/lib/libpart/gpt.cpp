// The GUID partition table. Its logical block may be larger than the
// device's sector (a 4096-byte table on a 512-byte device lies at sector 8),
// so the header is looked for at sector 2^k and every LBA is scaled by 2^k.
// The header and the entry array are checked against their CRC-32s; a
// damaged primary gives way to the backup header at the last block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_cmdline.h"
#include "libpart/part_scan.h"

namespace
{

// The header (little-endian fields at these offsets of its block).
constexpr uint32_t GPT_H_SIGNATURE = 0;   // "EFI PART"
constexpr uint32_t GPT_H_SIZE = 12;       // u32 bytes covered by the header CRC
constexpr uint32_t GPT_H_CRC = 16;        // u32 CRC-32 of the header, taken with this field 0
constexpr uint32_t GPT_H_ARRAY_LBA = 72;  // u64 block of the entry array
constexpr uint32_t GPT_H_ENTRIES = 80;    // u32 number of entries
constexpr uint32_t GPT_H_ENTRY_SIZE = 84; // u32 bytes per entry
constexpr uint32_t GPT_H_ARRAY_CRC = 88;  // u32 CRC-32 of the entry array
constexpr uint32_t GPT_H_MIN_SIZE = 92;
// An entry of the array.
constexpr uint32_t GPT_E_TYPE = 0;   // 16-byte type GUID, all zero when unused
constexpr uint32_t GPT_E_FIRST = 32; // u64 first block
constexpr uint32_t GPT_E_LAST = 40;  // u64 last block (inclusive)
constexpr uint32_t GPT_E_NAME = 56;  // 36 UTF-16LE units
constexpr uint32_t GPT_E_NAME_UNITS = 36;
constexpr uint32_t GPT_E_MIN_SIZE = 128;

constexpr uint32_t GPT_MAX_SHIFT = 6;
constexpr uint64_t GPT_MAX_ARRAY = 64u << 20; // entry-array bytes read at most

struct gpt_table {
    uint32_t entries = 0;
    uint32_t entry_size = 0;
    std::vector<uint8_t> array;
};

// The header at logical block lba and its entry array; "" when both pass
// their checks, else why not.
const char *gpt_read(part_scan *s, uint32_t shift, uint64_t lba, gpt_table *t)
{
    const uint64_t block = uint64_t(s->sector_size) << shift;
    if (lba >= s->size / block) return "GPT header outside the device";
    std::vector<uint8_t> h(block);
    if (bd_pread_buf(s->dev, h.data(), uint32_t(block), int64_t(lba * block)) != int32_t(block))
        return nullptr;
    if (memcmp(&h[GPT_H_SIGNATURE], "EFI PART", 8) != 0) return "GPT checksum mismatch";
    const uint32_t hsize = mem_get_le32(&h[GPT_H_SIZE]);
    if (hsize < GPT_H_MIN_SIZE || hsize > block) return "GPT checksum mismatch";
    const uint32_t hcrc = mem_get_le32(&h[GPT_H_CRC]);
    memset(&h[GPT_H_CRC], 0, 4);
    if (hash_crc32(h.data(), hsize, 0) != hcrc) return "GPT checksum mismatch";

    const uint64_t array_lba = mem_get_le64(&h[GPT_H_ARRAY_LBA]);
    t->entries = mem_get_le32(&h[GPT_H_ENTRIES]);
    t->entry_size = mem_get_le32(&h[GPT_H_ENTRY_SIZE]);
    const uint64_t bytes = uint64_t(t->entries) * t->entry_size;
    if (t->entry_size < GPT_E_MIN_SIZE || t->entry_size % 8 || bytes > GPT_MAX_ARRAY ||
        array_lba >= s->size / block || bytes > s->size - array_lba * block)
        return "invalid GPT header";
    t->array.resize(bytes);
    if (bytes && bd_pread_buf(s->dev, t->array.data(), uint32_t(bytes),
                              int64_t(array_lba * block)) != int32_t(bytes))
        return nullptr;
    if (hash_crc32(t->array.data(), uint32_t(bytes), 0) != mem_get_le32(&h[GPT_H_ARRAY_CRC]))
        return "GPT checksum mismatch";
    return "";
}

} // namespace

int32_t gpt_get_parts(part_scan *s)
{
    uint32_t shift = 0;
    bool found = false;
    for (; shift <= GPT_MAX_SHIFT && !found; shift++) {
        const uint64_t n = uint64_t(1) << shift;
        int32_t rc = s->read_sector(n);
        if (rc == -2) return -2;
        if (rc == 0 && memcmp(s->sec.data(), "EFI PART", 8) == 0) found = true;
    }
    if (!found) return -1;
    shift--;

    gpt_table t;
    const char *why = gpt_read(s, shift, 1, &t);
    if (!why) return -2;
    if (*why) {
        log_warn("primary GPT: %s; trying the backup\n", why);
        const uint64_t last = s->size / (uint64_t(s->sector_size) << shift) - 1;
        t = gpt_table{};
        const char *backup = gpt_read(s, shift, last, &t);
        if (!backup) return -2;
        if (*backup) {
            log_debug("backup GPT: %s\n", backup);
            s->err = why;
            return -2;
        }
    }

    for (uint32_t i = 0; i < t.entries; i++) {
        const uint8_t *e = t.array.data() + uint64_t(i) * t.entry_size;
        static const uint8_t unused[16] = {};
        if (memcmp(e + GPT_E_TYPE, unused, 16) == 0) continue;
        const uint64_t first = mem_get_le64(e + GPT_E_FIRST), last = mem_get_le64(e + GPT_E_LAST);
        if (last < first || last > (UINT64_MAX >> shift) - 1) continue;
        uint16_t units[GPT_E_NAME_UNITS + 1];
        for (uint32_t u = 0; u < GPT_E_NAME_UNITS; u++)
            units[u] = mem_get_le16(e + GPT_E_NAME + 2 * u);
        units[GPT_E_NAME_UNITS] = 0;
        char name[256];
        str_utf16_to_utf8(units, name, sizeof(name));
        s->add(first << shift, (last - first + 1) << shift, name);
        s->kind = PART_KIND_GPT;
    }
    return 0;
}

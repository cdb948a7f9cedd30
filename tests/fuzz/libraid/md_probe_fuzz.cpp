// md superblock probing on in-memory members: any bytes at the four
// superblock locations, on members of any size, give an open set or a clear
// refusal; an open set stays inside its members and reads without a crash.
//
// Input: byte 0 chooses the location (0-3) and the member count (1-4), bytes
// 1-4 the member size in 64 KiB units, the rest is the superblock (4096
// bytes, zero-filled) that every member carries, each with its own role
// patched in at its device number when the bytes leave room.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libraid/raid.h"
#include "libraid/raid_mdadm.h"

namespace
{

struct member {
    uint64_t size;
    uint64_t at;
    uint8_t sb[4096];
};

member g_mem[4];

void *m_open(const char *name, uint32_t, errp *)
{
    // Members are named 0-3; the set hands them over joined to its directory.
    return &g_mem[(name[strlen(name) - 1] - '0') & 3];
}
void m_close(void *) {}
void m_err(void *, errp *e)
{
    ERRP_SET(e, -1, "member failed");
}
int32_t m_info(void *h, uint64_t *size, uint32_t *ss, errp *)
{
    *size = static_cast<member *>(h)->size;
    *ss = 512;
    return 0;
}
int64_t m_pread(void *h, void *buf, uint32_t len, uint64_t off)
{
    auto *m = static_cast<member *>(h);
    FUZZ_CHECK(off + len <= m->size);
    memset(buf, 0, len);
    if (off < m->at + 4096 && m->at < off + len) {
        const uint64_t from = std::max(off, m->at), to = std::min(off + len, m->at + 4096);
        memcpy(static_cast<uint8_t *>(buf) + (from - off), m->sb + (from - m->at), to - from);
    }
    return len;
}
int64_t m_pwrite(void *h, const void *, uint32_t len, uint64_t off)
{
    FUZZ_CHECK(off + len <= static_cast<member *>(h)->size);
    return len;
}
int32_t m_flush(void *)
{
    return 0;
}
const raid_io_ops g_ops = {m_open, m_close, m_err, m_info, m_pwrite, m_pread, m_flush};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    const int loc = data[0] & 3, n = ((data[0] >> 2) & 3) + 1;
    uint32_t units = 0;
    memcpy(&units, data + 1, 4);
    const uint64_t bytes = (uint64_t(units % 16384) + 1) * 65536;
    uint64_t at[4];
    mdadm_sb_offsets(bytes, at);
    for (int i = 0; i < n; i++) {
        member &m = g_mem[i];
        m.size = bytes;
        m.at = at[loc] == UINT64_MAX ? 0 : at[loc];
        memset(m.sb, 0, sizeof(m.sb));
        memcpy(m.sb, data + 5, std::min<size_t>(size - 5, sizeof(m.sb)));
        if (loc < 3) {
            uint32_t dev = 0, max_dev = 0;
            memcpy(&dev, m.sb + 160, 4);
            memcpy(&max_dev, m.sb + 220, 4);
            if (dev < max_dev && 256 + 2 * uint64_t(dev) + 2 <= sizeof(m.sb)) {
                const uint16_t role = uint16_t(i);
                memcpy(m.sb + 256 + 2 * dev, &role, 2);
                const uint32_t c = mdadm_sb1_csum(m.sb);
                memcpy(m.sb + 216, &c, 4);
            }
        } else {
            const uint32_t role = uint32_t(i);
            memcpy(m.sb + 3980, &role, 4);
        }
    }
    char names[4][2] = {"0", "1", "2", "3"};
    char *disks[5] = {names[0], names[1], names[2], names[3], nullptr};
    disks[n] = nullptr;
    errp e;
    errp_reset(&e);
    raid_open_args a{};
    a.type = RAID_TYPE_MDADM;
    a.disks = disks;
    a.e = &e;
    a.ops = &g_ops;
    raid_set *s = raid_open(&a);
    if (!s) {
        FUZZ_CHECK(errp_str(&e)[0] != '\0');
        return 0;
    }
    const uint64_t total = raid_size(s);
    uint8_t buf[8192];
    for (uint64_t off : {uint64_t(0), total / 2, total > 8192 ? total - 8192 : 0}) {
        const uint32_t len = uint32_t(std::min<uint64_t>(sizeof(buf), total - off));
        if (len) raid_pread(s, buf, len, off);
    }
    raid_close(s);
    return 0;
}

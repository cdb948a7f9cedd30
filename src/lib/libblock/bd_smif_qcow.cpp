// A check of QCOW images before the library reads them.
//
// The QCOW library reads the last cluster of a file whose length is not a
// whole number of clusters into a buffer of what the file still holds, then
// copies a whole cluster out of it: a cut image makes it read past its heap
// buffer and return those bytes as disk data. Such a file is refused when a
// table or an uncompressed data cluster reaches past its end. Compressed
// clusters are read by their stored length and may end anywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "libblock/bd_smif.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/unique.h"

namespace
{

constexpr uint64_t MAX_TABLE_ENTRIES = 1ull << 25; // 256 MiB of L1 entries

// The header fields read, by byte offset (big-endian): versions 1, 2 and 3
// share the magic, the version and the L1 table's offset.
enum : uint32_t {
    QH_MAGIC = 0,          // "QFI\xfb"
    QH_VERSION = 4,        // u32
    QH1_SIZE = 24,         // u64 disk bytes
    QH1_CLUSTER_BITS = 32, // u8
    QH1_L2_BITS = 33,      // u8
    QH2_CLUSTER_BITS = 20, // u32
    QH2_L1_SIZE = 36,      // u32 entries
    QH_L1_OFFSET = 40,     // u64
    QH3_INCOMPATIBLE = 72, // u64 feature bits
    QH_READ = 104,         // the bytes read of a header
};
constexpr uint32_t TABLE_ENTRY = 8; // u64 per L1 and L2 entry

bool read_at(int fd, void *buf, size_t len, uint64_t off)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t n = pread(fd, p, len, off_t(off));
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

} // namespace

int32_t smif_qcow_check(const char *path, char *why, size_t size)
{
    why[0] = '\0';
    os_unique_fd f(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    // Anything unreadable is left to the library, which reports it.
    if (!f || fstat(f.get(), &st) != 0) return 0;
    const uint64_t file_size = uint64_t(st.st_size);
    uint8_t h[QH_READ] = {};
    if (file_size < 48 ||
        !read_at(f.get(), h, file_size < sizeof(h) ? size_t(file_size) : sizeof(h), 0))
        return 0;
    if (memcmp(h + QH_MAGIC, "QFI\xfb", 4) != 0) return 0;
    const uint32_t version = mem_get_be32(h, QH_VERSION);
    uint32_t cluster_bits;
    uint64_t l1_entries, l1_offset, l2_bytes, l1_mask, l2_mask, compressed_bit;
    if (version == 1) {
        cluster_bits = h[QH1_CLUSTER_BITS];
        uint32_t l2_bits = h[QH1_L2_BITS];
        if (cluster_bits < 9 || cluster_bits > 16 || l2_bits < 6 || l2_bits > 16) return 0;
        uint64_t span_bits = cluster_bits + l2_bits;
        l1_entries = (mem_get_be64(h, QH1_SIZE) + (1ull << span_bits) - 1) >> span_bits;
        l1_offset = mem_get_be64(h, QH_L1_OFFSET);
        l2_bytes = uint64_t(TABLE_ENTRY) << l2_bits;
        l1_mask = l2_mask = ~(1ull << 63);
        compressed_bit = 1ull << 63;
    } else if (version == 2 || version == 3) {
        cluster_bits = mem_get_be32(h, QH2_CLUSTER_BITS);
        if (cluster_bits < 9 || cluster_bits > 21) return 0;
        // Extended L2 entries (subclusters) are another table layout.
        if (version == 3 && file_size >= 80 && (mem_get_be64(h, QH3_INCOMPATIBLE) & 0x10)) return 0;
        l1_entries = mem_get_be32(h, QH2_L1_SIZE);
        l1_offset = mem_get_be64(h, QH_L1_OFFSET);
        l2_bytes = 1ull << cluster_bits;
        l1_mask = l2_mask = 0x00fffffffffffe00ull;
        compressed_bit = 1ull << 62;
    } else {
        return 0;
    }
    const uint64_t cluster = 1ull << cluster_bits;
    // A whole number of clusters: every cluster is either in the file or
    // wholly past its end, which the library reports as a failed read.
    if (file_size % cluster == 0) return 0;
    if (l1_entries > MAX_TABLE_ENTRIES || l1_offset > file_size ||
        l1_entries * TABLE_ENTRY > file_size - l1_offset) {
        snprintf(why, size, "damaged image: L1 table at %llu passes the file end (%llu)",
                 (unsigned long long)l1_offset, (unsigned long long)file_size);
        return -1;
    }
    std::vector<uint8_t> l1, l2;
    l1.resize(size_t(l1_entries * TABLE_ENTRY));
    l2.resize(size_t(l2_bytes));
    if (!l1.empty() && !read_at(f.get(), l1.data(), l1.size(), l1_offset)) return 0;
    for (uint64_t i = 0; i < l1_entries; ++i) {
        uint64_t l2_offset = mem_get_be64(l1.data(), size_t(i * TABLE_ENTRY)) & l1_mask;
        if (!l2_offset) continue;
        if (l2_offset > file_size || l2_bytes > file_size - l2_offset) {
            snprintf(why, size, "damaged image: L2 table at %llu passes the file end (%llu)",
                     (unsigned long long)l2_offset, (unsigned long long)file_size);
            return -1;
        }
        if (!read_at(f.get(), l2.data(), l2.size(), l2_offset)) return 0;
        for (size_t k = 0; k + TABLE_ENTRY <= l2.size(); k += TABLE_ENTRY) {
            uint64_t e = mem_get_be64(l2.data(), k);
            if (e & compressed_bit) continue;
            uint64_t off = e & l2_mask;
            if (off && (off > file_size || cluster > file_size - off)) {
                snprintf(why, size, "damaged image: data cluster at %llu passes the file end (%llu)",
                         (unsigned long long)off, (unsigned long long)file_size);
                return -1;
            }
        }
    }
    return 0;
}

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

namespace
{

constexpr uint64_t MAX_TABLE_ENTRIES = 1ull << 25; // 256 MiB of L1 entries

uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0) close(fd);
    }
};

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
    fd_guard f{open(path, O_RDONLY | O_CLOEXEC)};
    struct stat st;
    // Anything unreadable is left to the library, which reports it.
    if (f.fd < 0 || fstat(f.fd, &st) != 0) return 0;
    const uint64_t file_size = uint64_t(st.st_size);
    uint8_t h[104] = {};
    if (file_size < 48 || !read_at(f.fd, h, file_size < sizeof(h) ? size_t(file_size) : sizeof(h), 0))
        return 0;
    if (memcmp(h, "QFI\xfb", 4) != 0) return 0;
    const uint32_t version = be32(h + 4);
    uint32_t cluster_bits;
    uint64_t l1_entries, l1_offset, l2_bytes, l1_mask, l2_mask, compressed_bit;
    if (version == 1) {
        cluster_bits = h[32];
        uint32_t l2_bits = h[33];
        if (cluster_bits < 9 || cluster_bits > 16 || l2_bits < 6 || l2_bits > 16) return 0;
        uint64_t span_bits = cluster_bits + l2_bits;
        l1_entries = (be64(h + 24) + (1ull << span_bits) - 1) >> span_bits;
        l1_offset = be64(h + 40);
        l2_bytes = 8ull << l2_bits;
        l1_mask = l2_mask = ~(1ull << 63);
        compressed_bit = 1ull << 63;
    } else if (version == 2 || version == 3) {
        cluster_bits = be32(h + 20);
        if (cluster_bits < 9 || cluster_bits > 21) return 0;
        // Extended L2 entries (subclusters) are another table layout.
        if (version == 3 && file_size >= 80 && (be64(h + 72) & 0x10)) return 0;
        l1_entries = be32(h + 36);
        l1_offset = be64(h + 40);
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
        l1_entries * 8 > file_size - l1_offset) {
        snprintf(why, size, "damaged image: L1 table at %llu passes the file end (%llu)",
                 (unsigned long long)l1_offset, (unsigned long long)file_size);
        return -1;
    }
    std::vector<uint8_t> l1, l2;
    l1.resize(size_t(l1_entries * 8));
    l2.resize(size_t(l2_bytes));
    if (!l1.empty() && !read_at(f.fd, l1.data(), l1.size(), l1_offset)) return 0;
    for (uint64_t i = 0; i < l1_entries; ++i) {
        uint64_t l2_offset = be64(&l1[size_t(i * 8)]) & l1_mask;
        if (!l2_offset) continue;
        if (l2_offset > file_size || l2_bytes > file_size - l2_offset) {
            snprintf(why, size, "damaged image: L2 table at %llu passes the file end (%llu)",
                     (unsigned long long)l2_offset, (unsigned long long)file_size);
            return -1;
        }
        if (!read_at(f.fd, l2.data(), l2.size(), l2_offset)) return 0;
        for (size_t k = 0; k + 8 <= l2.size(); k += 8) {
            uint64_t e = be64(&l2[k]);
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

#include "libpal/memory/mem_disk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem.h"
#include "mem_peer.h"

TEST(mem_disk, page_size_by_disk_size)
{
    struct {
        int64_t size;
        int32_t page_size;
        uint64_t pages;
    } cases[] = {
        {1, 65536, 1},
        {(int64_t(1) << 30) - 1, 65536, 16384},
        {int64_t(1) << 30, 262144, 4096},
        {(int64_t(1) << 40) + 1, 1048576, (uint64_t(1) << 20) + 1},
    };
    for (const auto &c : cases) {
        mem_disk *d = mem_disk_alloc(c.size);
        ASSERT_NE(d, nullptr) << c.size;
        EXPECT_EQ(d->page_size, c.page_size) << c.size;
        EXPECT_EQ(d->page_count, c.pages) << c.size;
        EXPECT_EQ(d->size, c.size);
        mem_disk_free(d);
    }
    // No page size below 2 GiB keeps this page table within 1 GiB.
    EXPECT_EQ(mem_disk_alloc(INT64_MAX), nullptr);
    EXPECT_EQ(mem_disk_alloc(-1), nullptr);
    mem_disk_free(nullptr);
}

// A random sequence of writes and reads mirrored on a sparse file of the same
// size: the kernel is the peer for what a disk must read back.
TEST(mem_disk, matches_sparse_file)
{
    const int64_t size = 5 * 65536 + 777;
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->page_size, 65536);
    mem_peer::temp_dir dir;
    const int fd = open(dir.file("disk").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);

    std::mt19937_64 rng(99);
    std::vector<uint8_t> buf(3 * 65536), mine(buf.size()), theirs(buf.size());
    struct op {
        int64_t off;
        uint32_t len;
    };
    std::vector<op> fixed = {
        {65536 - 10, 20},         // straddles two pages
        {65536 * 2 - 1, 65538},   // three pages
        {size - 1, 1},            // the last byte
        {size - 100, 5000},       // cut at the end
        {0, uint32_t(buf.size())},
    };
    for (int i = 0; i < 400; ++i) {
        op o;
        if (i < int(fixed.size()) * 2) {
            o = fixed[size_t(i) % fixed.size()];
        } else {
            o.off = int64_t(rng() % uint64_t(size));
            o.len = uint32_t(rng() % (rng() % 4 ? 300 : buf.size()));
        }
        const bool write = i < int(fixed.size()) || rng() % 2;
        const int64_t want = std::min<int64_t>(o.len, size - o.off);
        if (write) {
            for (uint32_t k = 0; k < o.len; ++k)
                buf[k] = uint8_t(rng());
            ASSERT_EQ(mem_disk_pwrite(d, buf.data(), o.len, o.off), want) << i;
            ASSERT_EQ(pwrite(fd, buf.data(), size_t(want), o.off), want);
        } else {
            ASSERT_EQ(mem_disk_pread(d, mine.data(), o.len, o.off), want) << i;
            ASSERT_EQ(pread(fd, theirs.data(), size_t(want), o.off), want);
            ASSERT_EQ(memcmp(mine.data(), theirs.data(), size_t(want)), 0) << i;
        }
    }
    // The whole disk, written and unwritten pages alike.
    std::vector<uint8_t> all_mine(static_cast<size_t>(size)), all_theirs(all_mine.size());
    ASSERT_EQ(mem_disk_pread(d, all_mine.data(), uint32_t(size), 0), size);
    ASSERT_EQ(pread(fd, all_theirs.data(), all_theirs.size(), 0), size);
    EXPECT_EQ(all_mine, all_theirs);

    // Offsets outside the disk: at the end, and negative (an unsigned
    // offset of 2^63 or more arrives as one).
    uint8_t b = 0;
    EXPECT_EQ(mem_disk_pread(d, &b, 1, size), -1);
    EXPECT_EQ(mem_disk_pwrite(d, &b, 1, size), -1);
    errno = 0;
    EXPECT_EQ(mem_disk_pread(d, &b, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mem_disk_pwrite(d, &b, 1, INT64_MIN), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    mem_disk_free(d);
}

TEST(mem_disk, sparse_pages_and_failed_page)
{
    const int64_t size = 10 * 65536;
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> buf(65536 * 2, 0xAB);
    ASSERT_EQ(mem_disk_pread(d, buf.data(), uint32_t(buf.size()), 0), int64_t(buf.size()));
    EXPECT_TRUE(mem_is_filled(buf.data(), 0, buf.size()));
    for (uint64_t p = 0; p < d->page_count; ++p)
        EXPECT_EQ(d->pages[p], nullptr);
    // One byte at the end allocates only the last page.
    const uint8_t x = 0x5A;
    ASSERT_EQ(mem_disk_pwrite(d, &x, 1, size - 1), 1);
    for (uint64_t p = 0; p + 1 < d->page_count; ++p)
        EXPECT_EQ(d->pages[p], nullptr);
    EXPECT_NE(d->pages[d->page_count - 1], nullptr);
    // A near-4 GiB length at an offset near the end is cut, not wrapped.
    uint8_t tail[2] = {};
    EXPECT_EQ(mem_disk_pread(d, tail, UINT32_MAX, size - 1), 1);
    EXPECT_EQ(tail[0], 0x5A);

    // A page that cannot be allocated fails the write; the pages written
    // before it stay written.
    const pl_mem_hooks_t saved = pl_mem_hooks;
    static int allowed;
    allowed = 1;
    pl_mem_hooks.malloc = [](size_t n) -> void * { return allowed-- > 0 ? malloc(n) : nullptr; };
    std::vector<uint8_t> two(65536 * 2, 0x11);
    EXPECT_EQ(mem_disk_pwrite(d, two.data(), uint32_t(two.size()), 0), -1);
    pl_mem_hooks = saved;
    uint8_t first = 0, second = 0xFF;
    mem_disk_pread(d, &first, 1, 0);
    mem_disk_pread(d, &second, 1, 65536);
    EXPECT_EQ(first, 0x11);
    EXPECT_EQ(second, 0);
    mem_disk_free(d);
}

// The VDI reader on images assembled byte by byte: crafted headers, map
// entries for blocks of zeros, a short map page, a block beyond 4 GiB and
// reads that span blocks. Images made by qemu-img are read in the block
// layer's tests.
#include "libvdi/image/vdi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/tmp_files.h"
#include "libpal/os/open_flags.h"

namespace
{

constexpr uint32_t BS = 4096;

void put32(std::string &s, size_t at, uint32_t v)
{
    memcpy(&s[at], &v, 4);
}

void put64(std::string &s, size_t at, uint64_t v)
{
    memcpy(&s[at], &v, 8);
}

// Header, map at 512 (one entry per block, in whole 4 KiB pages) and data
// behind it; block i holds bytes 'a' + i.
std::string make(const std::vector<uint32_t> &map, uint64_t disk_size, size_t stored)
{
    const size_t data = 512 + std::max<size_t>(4096, (4 * map.size() + 4095) / 4096 * 4096);
    std::string s(data, '\0');
    put32(s, 64, VDI_SIGNATURE);
    put32(s, 68, VDI_VERSION_1_1);
    put32(s, 340, 512);
    put32(s, 344, uint32_t(data));
    put64(s, 368, disk_size);
    put32(s, 376, BS);
    put32(s, 384, uint32_t(map.size()));
    put32(s, 388, uint32_t(stored));
    for (size_t i = 0; i < map.size(); ++i)
        put32(s, 512 + 4 * i, map[i]);
    for (size_t i = 0; i < stored; ++i)
        s += std::string(BS, char('a' + i));
    return s;
}

struct image {
    errp e{};
    vdi_file *f;
    explicit image(const std::string &p) { f = vdi_open(p.c_str(), PL_OF_RO, &e); }
    ~image() { vdi_close(f); }
};

} // namespace

TEST(vdi, crafted_headers_fail_with_147)
{
    struct {
        const char *what;
        size_t at;
        uint64_t value;
        int width;
    } cases[] = {
        {"signature", 64, 0xBEDA107E, 4},
        {"version 1.0", 68, 0x00010000, 4},
        {"block extra data", 380, 512, 4},
        {"block size 0", 376, 0, 4},
        {"block size no power of two", 376, 3000, 4},
        {"fewer blocks than the disk", 368, 5 * uint64_t(BS), 8},
        {"map passing the end of the file", 384, 0x40000000, 4},
        {"negative disk size", 368, uint64_t(1) << 63, 8},
    };
    tmp_dir d;
    std::string p = d.file("a.vdi");
    const std::string good = make({0, 1, 0xFFFFFFFF, 2}, 4 * BS, 3);
    write_file(p, good);
    {
        image im(p);
        ASSERT_NE(im.f, nullptr) << im.e.msg;
    }
    for (auto &c : cases) {
        std::string bad = good;
        if (c.width == 4)
            put32(bad, c.at, uint32_t(c.value));
        else
            put64(bad, c.at, c.value);
        write_file(p, bad);
        image im(p);
        EXPECT_EQ(im.f, nullptr) << c.what;
        EXPECT_EQ(im.e.code, VERR_INVALID_FILE_HEAD) << c.what;
    }
    write_file(p, good.substr(0, 300));
    image im(p);
    EXPECT_EQ(im.e.code, VERR_INVALID_FILE_HEAD);
}

TEST(vdi, reads_span_blocks_and_zero_entries_read_as_zeros)
{
    tmp_dir d;
    std::string p = d.file("a.vdi");
    write_file(p, make({2, 0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 5 * BS - 100, 3));
    image im(p);
    ASSERT_NE(im.f, nullptr) << im.e.msg;
    EXPECT_EQ(vdi_get_size(im.f), 5 * BS - 100);
    std::string want = std::string(BS, 'c') + std::string(2 * BS, '\0') + std::string(BS, 'a') +
                       std::string(BS - 100, 'b');
    std::string got(want.size(), 'x');
    ASSERT_EQ(vdi_seek(im.f, 0, 0), 0);
    ASSERT_EQ(vdi_read(im.f, got.data(), uint32_t(got.size())), int64_t(got.size())) << im.e.msg;
    EXPECT_EQ(got, want);
    // from the middle of a block over three blocks
    std::string mid(2 * BS, 'x');
    ASSERT_EQ(vdi_seek(im.f, BS / 2 + 2 * BS, 0), BS / 2 + 2 * BS);
    ASSERT_EQ(vdi_read(im.f, mid.data(), uint32_t(mid.size())), int64_t(mid.size()));
    EXPECT_EQ(mid, want.substr(BS / 2 + 2 * BS, 2 * BS));
    EXPECT_EQ(vdi_pages_read(im.f), 1u);
    EXPECT_EQ(vdi_seek(im.f, 5 * BS - 100, 0), -1);
    EXPECT_EQ(vdi_seek(im.f, -1, 2), 5 * BS - 101);
}

TEST(vdi, short_map_page_fails_the_read)
{
    tmp_dir d;
    std::string p = d.file("a.vdi");
    std::vector<uint32_t> map(2000, 0xFFFFFFFF);
    std::string img = make(map, uint64_t(map.size()) * BS, 0);
    img.resize(512 + 4 * map.size());
    write_file(p, img);
    image im(p);
    ASSERT_NE(im.f, nullptr) << im.e.msg;
    ASSERT_EQ(truncate(p.c_str(), 512 + 4 * 1500), 0);
    std::string buf(BS, 'x');
    ASSERT_EQ(vdi_seek(im.f, 1999 * int64_t(BS), 0), 1999 * int64_t(BS));
    EXPECT_EQ(vdi_read(im.f, buf.data(), BS), -1);
    EXPECT_EQ(im.e.code, VERR_INVALID_FILE_HEAD);
}

TEST(vdi, block_beyond_4_gib_is_read_from_its_place)
{
    tmp_dir d;
    std::string p = d.file("a.vdi");
    // block number 0x100000 of 4 KiB lies at data offset + 4 GiB
    std::string img = make({0x100000}, BS, 0);
    write_file(p, img);
    uint64_t at = 512 + 4096 + (uint64_t(1) << 32);
    std::string blk(BS, 'z');
    FILE *f = fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    bool placed = fseeko(f, off_t(at), SEEK_SET) == 0 && fwrite(blk.data(), 1, BS, f) == BS;
    fclose(f);
    if (!placed) GTEST_SKIP() << "the temporary file system takes no sparse file of 4 GiB";
    image im(p);
    ASSERT_NE(im.f, nullptr) << im.e.msg;
    std::string got(BS, 'x');
    ASSERT_EQ(vdi_seek(im.f, 0, 0), 0);
    ASSERT_EQ(vdi_read(im.f, got.data(), BS), BS);
    EXPECT_EQ(got, blk);
}

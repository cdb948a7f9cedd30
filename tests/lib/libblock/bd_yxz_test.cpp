// The "yxz" driver against python3's struct and lz4 (yxz_peer.py): an image
// written through the block layer, its side file, its tail record, random
// reads of the finished image, a big-endian image made by the peer, driver
// choice, the control codes and a compressed copy.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "bd_test_util.h"
#include "libblock/bd_yxz.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libyxz/image/yxz.h"

using namespace bdt;

namespace
{

constexpr uint32_t BDEV = PL_OF_BDEV;
constexpr uint32_t CREATE = PL_OF_BDEV | PL_OF_RW | PL_OF_CREAT;

std::string peer()
{
    return std::string("/usr/bin/python3 ") + YXD_TEST_SRCDIR + "/tests/lib/libblock/yxz_peer.py ";
}

// Random, text and zero MiBs in turn, from a fixed seed.
bytes mixed_mib(size_t mibs, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(mibs * MIB);
    static const char text[] = "block images keep evidence whole; ";
    for (size_t m = 0; m < mibs; ++m) {
        uint8_t *p = b.data() + m * MIB;
        if (m % 3 == 0) {
            for (size_t i = 0; i < MIB; i += 4) {
                uint32_t v = rng();
                memcpy(p + i, &v, 4);
            }
        } else if (m % 3 == 1) {
            for (size_t i = 0; i < MIB; ++i)
                p[i] = uint8_t(text[i % (sizeof(text) - 1)]);
        }
    }
    return b;
}

int32_t set_zinfo(bd_dev *dev, uint32_t block_len)
{
    bd_yxz_zinfo z{1, 1, 512, block_len};
    return bd_ioctl(dev, BD_IOCTL_SET_ZINFO, &z, sizeof(z));
}

yxz_file *image_of(bd_dev *dev)
{
    return static_cast<yxz_file *>(dev->drv_state);
}

} // namespace

TEST(bd_yxz, image_written_through_the_driver_matches_the_peer)
{
    tmp_dir d;
    std::string src = d.file("src.raw"), img = d.file("img.yxz");
    const bytes data = mixed_mib(300, 42);
    write_file(src, data);
    bd_dev *w = open_ok(img, CREATE);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(set_zinfo(w, 65536), 0) << bd_errstr(w);
    for (size_t at = 0; at < data.size(); at += MIB)
        ASSERT_EQ(bd_write(w, data.data() + at, MIB), int32_t(MIB)) << bd_errstr(w);
    ASSERT_EQ(bd_fsync(w), 0) << bd_errstr(w);
    // synced: the header holds the length, the side file the index
    EXPECT_EQ(run(peer() + "check " + img + " " + src + " 65536 134217728 side"), "ok\n");
    ASSERT_EQ(bd_ioctl(w, BD_IOCTL_FINISH, nullptr, 0), 0) << bd_errstr(w);
    EXPECT_EQ(bd_close(w), 0);
    EXPECT_EQ(run(peer() + "check " + img + " " + src + " 65536 134217728 tail"), "ok\n");

    bd_dev *r = open_ok(img, BDEV | PL_OF_RO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bd_size(r), data.size());
    std::mt19937 rng(7);
    bytes buf(256 * 1024);
    for (int i = 0; i < 1000; ++i) {
        uint64_t off = rng() % data.size();
        uint32_t len = 1 + rng() % uint32_t(buf.size());
        uint32_t want = uint32_t(std::min<uint64_t>(len, data.size() - off));
        ASSERT_EQ(bd_pread(r, buf.data(), len, int64_t(off)), int32_t(want)) << off;
        ASSERT_EQ(memcmp(buf.data(), data.data() + off, want), 0) << off;
    }
    // one index step is 2048 blocks of 64 KiB
    EXPECT_LE(yxz_walk_max(image_of(r)), 2048u);
    EXPECT_EQ(bd_close(r), 0);
}

TEST(bd_yxz, big_endian_image_of_the_peer_reads_the_same)
{
    tmp_dir d;
    std::string src = d.file("src.raw"), img = d.file("be.yxz");
    const bytes data = mixed_mib(9, 3);
    bytes odd(data.begin(), data.end() - 1000);
    write_file(src, odd);
    ASSERT_EQ(run(peer() + "make1 " + src + " " + img + " 65536 1048576"), "ok\n");
    bd_dev *r = open_ok(img, BDEV | PL_OF_RO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bd_size(r), odd.size());
    bytes got(odd.size());
    for (size_t at = 0; at < got.size(); at += 300000) {
        uint32_t n = uint32_t(std::min<size_t>(300000, got.size() - at));
        ASSERT_EQ(bd_pread(r, got.data() + at, n, int64_t(at)), int32_t(n)) << bd_errstr(r);
    }
    EXPECT_TRUE(got == odd);
    os_file_info info{};
    ASSERT_EQ(bd_ioctl(r, BD_IOCTL_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, uint32_t(YXZ_SIZE_COMPLETE));
    EXPECT_LE(yxz_walk_max(image_of(r)), 16u);
    bd_close(r);
}

TEST(bd_yxz, driver_choice_and_control_codes)
{
    tmp_dir d;
    std::string img = d.file("x.YXZ");
    {
        bd_dev *w = open_ok(img, CREATE);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(bd_get_drv_name(w), "yxz");
        bd_yxz_zinfo z{};
        ASSERT_EQ(bd_ioctl(w, BD_IOCTL_GET_ZINFO, &z, sizeof(z)), 0);
        EXPECT_EQ(z.is_new, 1u);
        ASSERT_EQ(set_zinfo(w, 8192), 0);
        ASSERT_EQ(bd_ioctl(w, BD_IOCTL_GET_ZINFO, &z, sizeof(z)), 0);
        EXPECT_EQ(z.block_len, 8192u);
        EXPECT_EQ(z.pack_type, 1u);
        EXPECT_EQ(z.sector_size, 512u);
        uint32_t pack = 0;
        ASSERT_EQ(bd_ioctl(w, BD_IOCTL_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
        EXPECT_EQ(pack, 1u);
        uint32_t any = 0;
        EXPECT_EQ(bd_ioctl(w, 40, &any, sizeof(any)), -1);
        EXPECT_EQ(bd_errno(w), -37);
        EXPECT_STREQ(bd_errstr(w), "bdrv_yxz_ioctl");
        bytes b = random_bytes(3 * 8192, 1);
        ASSERT_EQ(bd_write(w, b.data(), 2 * 8192), 2 * 8192);
        os_file_info info{};
        ASSERT_EQ(bd_ioctl(w, BD_IOCTL_GET_DRV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.type, uint32_t(YXZ_SIZE_GROWING));
        ASSERT_EQ(bd_write(w, b.data(), 100), 100);
        ASSERT_EQ(bd_ioctl(w, BD_IOCTL_GET_DRV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.type, uint32_t(YXZ_SIZE_COMPLETE));
        EXPECT_EQ(bd_write(w, b.data(), 100), -1);
        EXPECT_EQ(bd_errno(w), -113);
        EXPECT_STREQ(bd_errstr(w), "Write protect error.");
        bd_close(w);
    }
    bd_dev *plain = open_ok(img, PL_OF_RO);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(bd_get_drv_name(plain), "file");
    bd_close(plain);
    bd_dev *r = open_ok(img, BDEV | PL_OF_RO);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(bd_get_drv_name(r), "yxz");
    bd_yxz_zinfo z{};
    ASSERT_EQ(bd_ioctl(r, BD_IOCTL_GET_ZINFO, &z, sizeof(z)), 0);
    EXPECT_EQ(z.is_new, 0u);
    EXPECT_EQ(bd_size(r), 2 * 8192u + 100);
    bd_close(r);
}

TEST(bd_yxz, compressed_copy_at_the_current_position_moves_every_block)
{
    tmp_dir d;
    std::string a = d.file("a.yxz"), b = d.file("b.yxz");
    const bytes data = mixed_mib(3, 5);
    {
        bd_dev *w = open_ok(a, CREATE);
        ASSERT_EQ(set_zinfo(w, 65536), 0);
        ASSERT_EQ(bd_write(w, data.data(), uint32_t(data.size())), int32_t(data.size()));
        bd_close(w);
    }
    bd_dev *s = open_ok(a, BDEV | PL_OF_RO);
    bd_dev *t = open_ok(b, CREATE);
    ASSERT_TRUE(s && t);
    bd_zcopy_rec rec{0, 512, 65536};
    ASSERT_EQ(bd_zcopy_setup(s, t, &rec), 0) << bd_errstr(s) << bd_errstr(t);
    ASSERT_EQ(rec.on, 1u);
    bytes buf(2 * 65536);
    int blocks = 0;
    for (;;) {
        uint32_t word = 0;
        int32_t n = bd_readz(s, buf.data(), uint32_t(buf.size()), &word);
        ASSERT_GE(n, 0) << bd_errstr(s);
        if (n == 0) break;
        ASSERT_EQ(bd_writez(t, buf.data(), uint32_t(n), word), n) << bd_errstr(t);
        ASSERT_LT(++blocks, 100);
    }
    EXPECT_EQ(blocks, 48);
    bd_zcopy_clear(s, t);
    bd_close(s);
    bd_close(t);
    bd_dev *r = open_ok(b, BDEV | PL_OF_RO);
    bytes got(data.size());
    ASSERT_EQ(bd_pread(r, got.data(), uint32_t(got.size()), 0), int32_t(got.size()));
    EXPECT_TRUE(got == data);
    bd_close(r);
}

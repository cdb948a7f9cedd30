// The "vdi" driver against qemu-img: dynamic and static images converted
// from sparse sources, a 6 GiB static image written by qemu-io, a map entry
// for a block of zeros set with python3's struct, the refused write open,
// reads that cross the end, and a file left byte-identical by reading.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "bd_test_util.h"
#include "libpal/os/open_flags.h"

using namespace bdt;

namespace
{

constexpr uint32_t RO = PL_OF_BDEV | PL_OF_RO;

// MiBs of random data, text and holes in turn, written sparse.
bytes sparse_source(const std::string &path, size_t mibs)
{
    bytes all(mibs * MIB, 0);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (size_t m = 0; m < mibs; ++m) {
        if (m % 3 == 2) continue;
        bytes b = m % 3 == 0 ? random_bytes(MIB, uint32_t(m)) : pattern_bytes(MIB, m * MIB);
        memcpy(all.data() + m * MIB, b.data(), MIB);
        EXPECT_EQ(pwrite(fd, b.data(), MIB, off_t(m * MIB)), ssize_t(MIB));
    }
    EXPECT_EQ(ftruncate(fd, off_t(mibs * MIB)), 0);
    close(fd);
    return all;
}

bytes read_dev(bd_dev *dev, uint64_t size)
{
    bytes out(size);
    for (uint64_t at = 0; at < size; at += MIB) {
        uint32_t n = uint32_t(std::min<uint64_t>(MIB, size - at));
        EXPECT_EQ(bd_pread(dev, out.data() + at, n, int64_t(at)), int32_t(n)) << bd_errstr(dev);
    }
    return out;
}

uint64_t virtual_size(const std::string &img)
{
    std::string j = run("qemu-img info --output=json " + img);
    size_t at = j.find("\"virtual-size\":");
    return at == std::string::npos ? 0 : std::stoull(j.substr(at + 15));
}

} // namespace

TEST(bd_vdi, qemu_made_images_read_back_the_source)
{
    tmp_dir d;
    std::string src = d.file("src.raw");
    bytes data = sparse_source(src, 20);
    for (const char *opts : {"", "-o static=on"}) {
        std::string img = d.file("a.vdi");
        run("qemu-img convert -f raw -O vdi " + std::string(opts) + " " + src + " " + img);
        bytes before = read_file(img);
        bd_dev *dev = open_ok(img, RO);
        ASSERT_NE(dev, nullptr) << opts;
        EXPECT_STREQ(bd_get_drv_name(dev), "vdi");
        EXPECT_EQ(bd_size(dev), virtual_size(img)) << opts;
        EXPECT_TRUE(read_dev(dev, bd_size(dev)) == data) << opts;
        // a read crossing the end returns the bytes up to it
        bytes tail(3 * MIB);
        EXPECT_EQ(bd_pread(dev, tail.data(), uint32_t(tail.size()), int64_t(data.size() - 1000)), 1000);
        EXPECT_EQ(memcmp(tail.data(), data.data() + data.size() - 1000, 1000), 0);
        bd_close(dev);
        EXPECT_TRUE(read_file(img) == before) << opts;
        EXPECT_EQ(open_fail(img, PL_OF_BDEV | PL_OF_RW),
                  "-1 oflag=0x8004 Only read-only open files are supported");
        EXPECT_TRUE(read_file(img) == before) << opts;
    }
}

TEST(bd_vdi, large_static_image_and_a_zero_block_entry)
{
    tmp_dir d;
    std::string img = d.file("big.vdi");
    run("qemu-img create -q -f vdi -o static=on " + img + " 6G");
    run("qemu-io -f vdi -c 'write -q -P 0xab 5000M 1M' " + img);
    bd_dev *dev = open_ok(img, RO);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_size(dev), uint64_t(6) << 30);
    bytes b(3 * MIB);
    ASSERT_EQ(bd_pread(dev, b.data(), uint32_t(b.size()), int64_t(4999 * MIB)), int32_t(b.size()));
    for (size_t i = 0; i < b.size(); ++i)
        ASSERT_EQ(b[i], i >= MIB && i < 2 * MIB ? 0xab : 0) << i;
    bd_close(dev);
    // the block's map entry becomes 0xFFFFFFFE (a block of zeros)
    run("/usr/bin/python3 -c 'import struct,sys\n"
        "f=open(sys.argv[1],\"r+b\"); h=f.read(512)\n"
        "m,=struct.unpack_from(\"<I\",h,340); bs,=struct.unpack_from(\"<I\",h,376)\n"
        "f.seek(m+4*(5000*2**20//bs)); f.write(struct.pack(\"<I\",0xFFFFFFFE))' " + img);
    dev = open_ok(img, RO);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(bd_pread(dev, b.data(), uint32_t(b.size()), int64_t(4999 * MIB)), int32_t(b.size()));
    EXPECT_TRUE(b == bytes(b.size(), 0));
    bd_close(dev);
}

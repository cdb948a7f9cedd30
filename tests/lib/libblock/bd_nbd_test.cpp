#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bd_test_util.h"
#include "common/server_proc.h"
#include "libblock/bd_io.h"

using namespace bdt;

namespace
{

// nbdkit's file plugin over path on a free loopback port.
struct nbd_file_server {
    int port = free_port();
    std::unique_ptr<server_proc> proc;
    nbd_file_server(const tmp_dir &d, const std::string &path, bool ro = false)
    {
        std::vector<std::string> argv = {"nbdkit",    "-f", "-i",
                                         "127.0.0.1", "-p", std::to_string(port)};
        if (ro) argv.push_back("-r");
        argv.insert(argv.end(), {"file", path});
        proc = std::make_unique<server_proc>(argv, d.file("nbdkit.log"));
        EXPECT_TRUE(wait_port(port));
    }
    std::string url(const std::string &rest) const
    {
        return "nbd://127.0.0.1:" + std::to_string(port) + rest;
    }
};

TEST(bd_nbd, export_opens_as_a_fixed_size_device_whose_size_never_changes)
{
    tmp_dir d;
    bytes data = random_bytes(1 << 20, 5);
    write_file(d.file("disk"), data);
    nbd_file_server srv(d, d.file("disk"));
    EXPECT_EQ(BD_DRV_NBD, bd_path_drv_id(srv.url("/x").c_str()));
    bd_dev *dev = open_ok(srv.url("/x"));
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(uint64_t(1 << 20), bd_size(dev));
    bytes b(1000);
    ASSERT_EQ(1000, bd_pread(dev, b.data(), 1000, 333)); // through the sector engine
    EXPECT_EQ(0, memcmp(b.data(), data.data() + 333, 1000));
    ASSERT_EQ(3, bd_pwrite(dev, "abc", 3, 1001));
    EXPECT_EQ(0, bd_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0));
    // A size change keeps the export untouched: the same size is accepted,
    // any other refused.
    uint64_t same = 1 << 20, other = 4096;
    EXPECT_EQ(0, bd_ioctl(dev, BD_IOCTL_SET_SIZE, &same, 0));
    EXPECT_EQ(-1, bd_ioctl(dev, BD_IOCTL_SET_SIZE, &other, 0));
    bd_close(dev);
    bytes now = read_file(d.file("disk"));
    memcpy(&data[1001], "abc", 3);
    EXPECT_TRUE(now == data);
}

TEST(bd_nbd, volume_of_a_partitioned_export_reads_like_the_partition)
{
    tmp_dir d;
    std::string img = d.file("d.img");
    write_file(img, bytes(40 << 20));
    run("printf 'label: dos\\n2048,16384,83\\n18432,,5\\n20480,8192,83\\n30720,8192,83\\n' | "
        "sfdisk -q '" +
        img + "' >/dev/null 2>&1");
    bytes mark = random_bytes(8192 * 512, 9);
    {
        bytes all = read_file(img);
        memcpy(&all[20480 * 512], mark.data(), mark.size());
        write_file(img, all);
    }
    nbd_file_server srv(d, img, true);
    bd_dev *dev = open_ok(srv.url("/exp?vol_idx=2"), 0x1);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(uint64_t(8192 * 512), bd_size(dev));
    bytes b(mark.size());
    ASSERT_EQ(int32_t(b.size()), bd_pread(dev, b.data(), uint32_t(b.size()), 0));
    EXPECT_TRUE(b == mark);
    bd_close(dev);
}

} // namespace

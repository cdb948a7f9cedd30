// Disk images of the program's own formats end to end: a live server on
// loopback opens a finished compressed block image and a VDI image made by
// qemu-img as block devices for the python3 protocol client, which reads
// each whole and compares its sha256 with the source's; it writes a
// stream-optimised VMDK that qemu-img then checks, and refuses to open the
// finished image for writing.
#include <gtest/gtest.h>

#include <string>

#include "common/server_proc.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/os/open_flags.h"
#include "libyxz/image/yxz.h"

using namespace yxd_test;

namespace
{

TEST(qd_bdev_image, finished_yxz_and_qemu_made_vdi_read_as_their_source)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    std::string src = s.d.file("src.raw"), yxz = s.d.file("a.yxz"), vdi = s.d.file("a.vdi");
    run("head -c 7M /dev/urandom > " + sq(src) + " && truncate -s 13M " + sq(src) +
        " && head -c 100k /dev/urandom >> " + sq(src));
    std::string want = run("sha256sum < " + sq(src) + " | cut -d' ' -f1");
    {
        std::string data = read_file(src);
        errp e{};
        yxz_file *f = yxz_open(yxz.c_str(), PL_OF_RW | PL_OF_CREAT, &e);
        ASSERT_NE(f, nullptr) << e.msg;
        ASSERT_EQ(yxz_set_block_len(f, 65536), 0);
        ASSERT_EQ(yxz_pwrite(f, YXZ_CUR, data.data(), uint32_t(data.size())), int64_t(data.size()));
        ASSERT_EQ(yxz_woff_cache_write_to_file(f), 0);
        yxz_close(f);
    }
    run("qemu-img convert -f raw -O vdi " + sq(src) + " " + sq(vdi));
    std::string bdevs = "[\"" + yxz + "\", \"" + vdi + "\"]";
    EXPECT_EQ("ok", s.client("bdev_sha", ", \"bdevs\": " + bdevs + ", \"sha\": \"" + want + "\""));
}

TEST(qd_bdev_image, vmdk_written_by_a_client_passes_qemu_img_and_stays_closed_to_writes)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    std::string src = s.d.file("src.raw"), img = s.d.file("x.vmdk");
    run("/usr/bin/python3 -c 'import random, sys; r = random.Random(5); "
        "sys.stdout.buffer.write(r.randbytes(3 << 20) + bytes(4 << 20) + r.randbytes(3 << 20))' > " + sq(src));
    std::string url = img + "?fsize=10M";
    EXPECT_EQ("ok", s.client("bdev_write", ", \"url\": \"" + url + "\", \"src\": \"" + src + "\""));
    EXPECT_NE(run("qemu-img check -f vmdk " + sq(img) + " 2>&1").find("No errors were found"), std::string::npos);
    EXPECT_EQ(run("qemu-img compare -f raw -F vmdk " + sq(src) + " " + sq(img)), "Images are identical.");
    std::string before = run("sha256sum < " + sq(img));
    EXPECT_EQ("ok", s.client("bdev_write", ", \"url\": \"" + url + "\", \"refused\": true"));
    EXPECT_EQ(run("sha256sum < " + sq(img)), before);
}

} // namespace

// Disk images of the program's own formats end to end: a live server on
// loopback opens a finished compressed block image and a VDI image made by
// qemu-img as block devices for the python3 protocol client, which reads
// each whole and compares its sha256 with the source's.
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

} // namespace

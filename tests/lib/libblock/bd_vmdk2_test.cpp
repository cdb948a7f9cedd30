// The "vmdk2" driver against qemu-img and python3's struct and zlib
// (vmdk_peer.py): sources written in 1 MiB pieces, an image resumed after a
// close half way, a finished image that no write open may touch, and the
// driver choice by open flags.
#include <gtest/gtest.h>

#include <cstring>

#include "bd_test_util.h"
#include "libpal/os/open_flags.h"

using namespace bdt;

namespace
{

constexpr uint32_t RW_NEW = PL_OF_BDEV | PL_OF_RW | PL_OF_CREAT;
constexpr uint32_t RW = PL_OF_BDEV | PL_OF_RW;

// MiBs of random data, text and zeros in turn; cut at n bytes.
bytes mixed_source(size_t n)
{
    bytes all(n, 0);
    for (size_t at = 0, m = 0; at < n; at += MIB, ++m) {
        size_t len = std::min(MIB, n - at);
        if (m % 3 == 2) continue;
        bytes b = m % 3 == 0 ? random_bytes(len, uint32_t(m + 1)) : pattern_bytes(len, at);
        memcpy(all.data() + at, b.data(), len);
    }
    return all;
}

std::string peer(const std::string &args)
{
    return run(std::string("/usr/bin/python3 ") + YXD_TEST_SRCDIR + "/tests/lib/libblock/vmdk_peer.py " + args);
}

// Writes data[from, to) in 1 MiB pieces and closes the device.
void write_range(const std::string &url, uint32_t flags, const bytes &data, size_t from, size_t to)
{
    bd_dev *dev = open_ok(url, flags);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(bd_get_drv_name(dev), "vmdk2");
    for (size_t at = from; at < to; at += MIB) {
        uint32_t n = uint32_t(std::min(MIB, to - at));
        ASSERT_EQ(bd_pwrite(dev, data.data() + at, n, int64_t(at)), int32_t(n)) << bd_errstr(dev);
    }
    EXPECT_EQ(bd_close(dev), 0);
}

std::string sha(const std::string &path)
{
    return run("sha256sum < '" + path + "'");
}

} // namespace

TEST(bd_vmdk2, sources_pass_qemu_img_and_a_python_walk)
{
    struct {
        const char *what;
        size_t size;
        bool zeros;
        const char *head; // a piece of the header's JSON
    } cases[] = {
        {"10 MiB", 10 * MIB, false, "\"capacity\": 20480, \"grain\": 128, \"desc_off\": 1, \"desc_size\": 20, "
                                    "\"gt_entries\": 512, \"rgd_off\": 0, \"gd_off\": 21, \"overhead\": 26"},
        {"10 MiB + 100 KiB", 10 * MIB + 100 * 1024, false, "\"capacity\": 20680"},
        {"zeros", 10 * MIB, true, "\"overhead\": 26"},
    };
    tmp_dir d;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes src = c.zeros ? bytes(c.size, 0) : mixed_source(c.size);
        std::string raw = d.file("src.raw"), img = d.file("out.vmdk"), back = d.file("back.raw");
        write_file(raw, src);
        unlink(img.c_str());
        write_range(img + "?fsize=" + std::to_string(c.size) + "&pack_level=6", RW_NEW, src, 0, src.size());
        std::string info = run("qemu-img info " + img);
        EXPECT_NE(info.find("file format: vmdk"), std::string::npos) << info;
        EXPECT_NE(info.find("create type: streamOptimized"), std::string::npos) << info;
        EXPECT_NE(info.find("(" + std::to_string(c.size) + " bytes)"), std::string::npos) << info;
        EXPECT_NE(run("qemu-img check -f vmdk " + img + " 2>&1").find("No errors were found"), std::string::npos);
        run("qemu-img convert -f vmdk -O raw " + img + " " + back);
        EXPECT_EQ(run("cmp " + raw + " " + back + " 2>&1 && echo same"), "same\n");
        EXPECT_EQ(peer("check " + img + " " + raw), "ok\n");
        std::string h = peer("head " + img);
        EXPECT_NE(h.find(c.head), std::string::npos) << h;
        EXPECT_NE(h.find("\"flags\": 196609"), std::string::npos) << h;
        EXPECT_NE(h.find("\"newlines\": \"\\n \\r\\n\", \"compress\": 1"), std::string::npos) << h;
    }
}

TEST(bd_vmdk2, an_image_closed_half_way_resumes_to_the_source)
{
    tmp_dir d;
    // a disk size of whole sectors and one that ends inside a sector
    for (size_t size : {10 * MIB, 10 * MIB - 300}) {
        SCOPED_TRACE(size);
        bytes src = mixed_source(size);
        std::string raw = d.file("src.raw"), img = d.file("out.vmdk");
        std::string url = img + "?fsize=" + std::to_string(size) + "&pack_level=6";
        write_file(raw, src);
        unlink(img.c_str());
        write_range(url, RW_NEW, src, 0, 100 * 1024);
        std::string h = peer("head " + img);
        EXPECT_NE(h.find("\"magic\": \"kdmv\""), std::string::npos) << h;
        EXPECT_NE(h.find("\"written\": 65536"), std::string::npos) << h;
        // only at or behind the resume point
        bd_dev *dev = open_ok(url, RW);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(bd_pwrite(dev, src.data(), 512, 0), -1);
        EXPECT_STREQ(bd_errstr(dev), "Only supports tail write data");
        EXPECT_EQ(bd_close(dev), 0);
        write_range(url, RW, src, 64 * 1024, src.size());
        EXPECT_EQ(run("qemu-img compare -f raw -F vmdk " + raw + " " + img), "Images are identical.\n");
        EXPECT_EQ(peer("check " + img + " " + raw), "ok\n");
    }
}

TEST(bd_vmdk2, finished_images_are_never_written_and_read_only_opens_go_elsewhere)
{
    tmp_dir d;
    bytes src = mixed_source(3 * MIB);
    std::string img = d.file("a.vmdk"), url = img + "?fsize=" + std::to_string(src.size());
    write_range(url, RW_NEW, src, 0, src.size());
    std::string before = sha(img);
    for (uint32_t flags : {RW, RW | PL_OF_CREAT, RW | PL_OF_TRUNC})
        EXPECT_EQ(open_fail(url, flags), "-113 Write protect error.") << flags;
    EXPECT_EQ(sha(img), before);
    bd_dev *dev = open_ok(img, PL_OF_BDEV | PL_OF_RO);
    ASSERT_NE(dev, nullptr);
    EXPECT_STRNE(bd_get_drv_name(dev), "vmdk2");
    bytes got(src.size());
    EXPECT_EQ(bd_pread(dev, got.data(), uint32_t(got.size()), 0), int32_t(got.size()));
    EXPECT_TRUE(got == src);
    bd_close(dev);
    EXPECT_EQ(sha(img), before);
    EXPECT_EQ(open_fail(d.file("b.vmdk"), RW_NEW), "-2 fsize required");
    EXPECT_EQ(open_fail(d.file("b.vmdk") + "?fsize=0", RW_NEW), "-2 fsize required");
}

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "bd_test_util.h"
#include "common/log_capture.h"
#include "libpal/os/os_file.h"

using namespace bdt;

namespace
{

uint64_t mem_available()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024;
    return 0;
}

TEST(bd_file, creates_parents_and_reports_errors)
{
    tmp_dir t;
    std::string deep = t.file("a/b/f.img");
    bd_dev *d = open_ok(deep, 0x4 | 0x8);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("file", bd_get_drv_name(d));
    bd_close(d);
    struct stat st;
    EXPECT_EQ(0, stat(t.file("a/b").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    log2_set_level(nullptr, LOG_LV_VERB);
    log_capture cap;
    std::string r = open_fail(t.file("missing/x"), 0x1);
    EXPECT_EQ("-102 No such file or directory", r);
    EXPECT_TRUE(cap.contains("os_file_open [" + t.file("missing/x") + "] error: "));
    EXPECT_TRUE(cap.contains("os_file_open [" + t.file("missing/x") + "] SHWRIT error: "));
    log2_set_level(nullptr, LOG_LV_INFO);
    struct stat st2;
    EXPECT_NE(0, stat(t.file("missing").c_str(), &st2)); // read-only opens create nothing
}

TEST(bd_file, finish_cuts_at_the_last_write)
{
    tmp_dir t;
    std::string img = t.file("img");
    write_file(img, bytes(20000, 9));
    bd_dev *d = open_ok(img);
    bytes data = pattern_bytes(4096);
    ASSERT_EQ(4096, bd_pwrite(d, data.data(), 4096, 0));
    ASSERT_EQ(0, bd_seek(d, 4096));
    ASSERT_EQ(4096, bd_write(d, data.data(), 4096));
    ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_FINISH, nullptr, 0));
    EXPECT_EQ(8192u, file_size(img));
    EXPECT_EQ(0, bd_fsync(d));
    os_file_info info{};
    ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_DRV_INFO, &info, sizeof(info)));
    EXPECT_EQ(8192u, info.offset);
    EXPECT_EQ(8192u, info.size);
    EXPECT_EQ(2u, info.type);
    void *f = nullptr;
    EXPECT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_OS_FILE, &f, sizeof(f)));
    EXPECT_NE(nullptr, f);
    uint32_t ms = 5000;
    EXPECT_EQ(0, bd_ioctl(d, BD_IOCTL_SET_READ_TIMEOUT, &ms, sizeof(ms)));
    bd_close(d);
}

TEST(bd_mem, ram_disk)
{
    bd_dev *d = open_ok("dev://umem_disk?size=64M");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(64u << 20, bd_size(d));
    bytes buf(1 << 16, 0xAA);
    ASSERT_EQ(int32_t(buf.size()), bd_pread(d, buf.data(), uint32_t(buf.size()), 32 << 20));
    EXPECT_EQ(bytes(buf.size(), 0), buf);
    bytes w = pattern_bytes(1000);
    EXPECT_EQ(600, bd_pwrite(d, w.data(), 1000, (64 << 20) - 600));
    EXPECT_EQ(-1, bd_pwrite(d, w.data(), 1000, 64 << 20)); // at the end: no space
    EXPECT_EQ(-152, bd_errno(d));
    bytes back(1000);
    EXPECT_EQ(600, bd_pread(d, back.data(), 1000, (64 << 20) - 600));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 600, w.begin()));
    EXPECT_EQ(-1, bd_ioctl(d, BD_IOCTL_SYNC, nullptr, 0));
    EXPECT_EQ(-37, bd_errno(d));
    bd_close(d);

    // A percentage of the available memory.
    d = open_ok("dev://umem_disk?size=50");
    ASSERT_NE(nullptr, d);
    double half = double(mem_available()) / 2;
    EXPECT_LT(std::fabs(double(bd_size(d)) - half), half * 0.05);
    bd_close(d);

    EXPECT_EQ("-1 failed to get mem disk size", open_fail("dev://umem_disk"));
    EXPECT_EQ("-1 failed to get mem disk size", open_fail("dev://umem_disk?size=abc"));
    std::string r = open_fail("dev://umem_disk?size=1P");
    EXPECT_EQ("-8", r.substr(0, 2)) << r;
}

uint64_t fake_avail()
{
    return 10u << 20;
}

TEST(bd_mem, live_disks_stay_within_available_memory)
{
    bd_mem_test_avail(fake_avail);
    bd_dev *a = open_ok("dev://umem_disk?size=6M");
    EXPECT_EQ("-8", open_fail("dev://umem_disk?size=6M").substr(0, 2));
    bd_dev *b = open_ok("dev://umem_disk?size=4M");
    EXPECT_EQ("-8", open_fail("dev://umem_disk?size=1M").substr(0, 2));
    bd_close(a);
    bd_dev *c = open_ok("dev://umem_disk?size=6M");
    bd_close(b);
    bd_close(c);
    bd_mem_test_avail([]() -> uint64_t { return 50; });
    EXPECT_EQ("-1 failed to get kmem disk size", open_fail("net://umem_disk?size=1"));
    bd_mem_test_avail(nullptr);
}

TEST(bd_kmem, sector_zero_only)
{
    bd_dev *d = open_ok("net://kmem_disk?size=10");
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("kmem", bd_get_drv_name(d));
    bytes buf(512, 0xAA);
    ASSERT_EQ(512, bd_pread(d, buf.data(), 512, 0));
    EXPECT_EQ(bytes(512, 0), buf);
    bytes big(4096, 0xAA);
    EXPECT_EQ(-1, bd_pread(d, big.data(), 512, 512));
    EXPECT_EQ(-1, bd_pread(d, big.data(), 4096, 0));
    EXPECT_EQ(-1, bd_pread(d, big.data(), 100, 1000));
    EXPECT_EQ(100, bd_pread(d, big.data(), 100, 10)); // inside sector 0, through the sector engine
    EXPECT_EQ(bytes(100, 0), bytes(big.begin(), big.begin() + 100));
    EXPECT_EQ(-1, bd_pwrite(d, big.data(), 512, 0));
    EXPECT_EQ(-1, bd_pwrite(d, big.data(), 512, 4096));
    bd_dev_info info{};
    ASSERT_EQ(0, bd_get_info(d, &info));
    EXPECT_EQ(6u, info.type);
    bd_close(d);
    std::string r = open_fail("net://kmem_disk?size=1P");
    EXPECT_EQ("-8 size=", r.substr(0, 8)) << r;
    EXPECT_EQ("-1 failed to get mem disk size", open_fail("dev://kmem_disk"));
}

} // namespace

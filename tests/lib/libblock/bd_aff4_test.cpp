// The "aff4" driver over the tests' own stand-in library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bd_test_util.h"
#include "common/log_capture.h"
#include "libblock/bd_aff4.h"
#include "libpal/hash/sha256.h"
#include "libpal/os/open_flags.h"

using namespace bdt;

namespace
{


class aff4 : public ::testing::Test
{
  protected:
    void TearDown() override { bd_aff4_test_lib(nullptr); }
};

int count_lines(const log_capture &cap, const std::string &needle)
{
    int n = 0;
    for (const auto &l : cap.lines())
        n += l.text.find(needle) != std::string::npos;
    return n;
}

TEST_F(aff4, reads_the_object)
{
    bd_aff4_test_lib(YXT_AFF4);
    tmp_dir t;
    bytes data = random_bytes(300001, 12);
    write_file(t.file("x.aff4"), data);
    bd_dev *d = open_ok(t.file("x.aff4"), PL_OF_RO | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("aff4", bd_get_drv_name(d));
    EXPECT_EQ(data.size(), bd_size(d));
    bytes all(data.size() + 1000);
    size_t got = 0;
    for (int32_t n; (n = bd_pread(d, all.data() + got, 65536, int64_t(got))) > 0;)
        got += size_t(n);
    all.resize(got);
    uint8_t dg[32];
    pl_sha256(all.data(), uint32_t(all.size()), dg);
    EXPECT_EQ(run("sha256sum < " + t.file("x.aff4")).substr(0, 64), hex(dg, 32));
    bytes odd(1000);
    ASSERT_EQ(1000, bd_pread(d, odd.data(), 1000, 12345));
    EXPECT_EQ(bytes(data.begin() + 12345, data.begin() + 13345), odd);
    // A read-only driver: no write operation.
    EXPECT_EQ(-1, bd_pwrite(d, data.data(), 512, 0));
    EXPECT_EQ(-12, bd_errno(d));
    bd_dev_info info{};
    ASSERT_EQ(0, bd_get_info(d, &info));
    EXPECT_EQ(6u, info.type);
    EXPECT_EQ(-1, bd_fsync(d));
    EXPECT_EQ(-37, bd_errno(d));
    EXPECT_EQ(0, bd_close(d));
    EXPECT_EQ("-1 Only read-only operations are supported", open_fail(t.file("x.aff4"), PL_OF_RW | PL_OF_BDEV));
    EXPECT_EQ("-102 No such file or directory", open_fail(t.file("none.aff4"), PL_OF_RO | PL_OF_BDEV));
    EXPECT_EQ("-1 AFF4_open failed without an errno", open_fail(t.file("zero.aff4"), PL_OF_RO | PL_OF_BDEV));
}

TEST_F(aff4, failed_start_lasts)
{
    tmp_dir t;
    write_file(t.file("x.aff4"), bytes(4096, 7));
    struct row {
        const char *lib;
        const char *log;
    } rows[] = {
        {YXT_AFF4_NOREAD, "os_dlsym AFF4_read failed\n"},
        {"/no/such/dir/libaff4.so", "os_dlopen2 libaff4.dll error: "},
    };
    for (const auto &r : rows) {
        bd_aff4_test_lib(r.lib);
        log_capture cap;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ("-1 libaff4 init failed\n", open_fail(t.file("x.aff4"), PL_OF_RO | PL_OF_BDEV)) << r.lib;
        EXPECT_EQ(1, count_lines(cap, r.log)) << r.lib;
    }
    // The seam starts over: the whole library loads again.
    bd_aff4_test_lib(YXT_AFF4);
    bd_dev *d = open_ok(t.file("x.aff4"), PL_OF_RO | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    bd_close(d);
}

TEST_F(aff4, racing_first_opens_start_once)
{
    void *stub = dlopen(YXT_AFF4, RTLD_NOW);
    ASSERT_NE(nullptr, stub);
    auto inits = reinterpret_cast<int (*)()>(dlsym(stub, "aff4_stub_inits"));
    ASSERT_NE(nullptr, inits);
    bd_aff4_test_lib(YXT_AFF4);
    tmp_dir t;
    write_file(t.file("x.aff4"), random_bytes(8192, 5));
    const int before = inits();
    constexpr int N = 16;
    std::latch go(N);
    std::vector<int> ok(N, 0);
    std::vector<std::thread> th;
    for (int i = 0; i < N; ++i)
        th.emplace_back([&, i] {
            go.arrive_and_wait();
            errp e;
            errp_reset(&e);
            bd_dev *d = bd_open(t.file("x.aff4").c_str(), PL_OF_RO | PL_OF_BDEV, &e);
            if (!d) return;
            uint8_t b[512];
            ok[i] = bd_pread(d, b, sizeof(b), 0) == 512;
            bd_close(d);
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(1, inits() - before);
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(1, ok[i]) << i;
    bd_aff4_test_lib(nullptr);
    dlclose(stub);
}

} // namespace

// The VMDK writer's resume checks on crafted headers, its URL keys and the
// 32-bit limit of sector numbers. Images against qemu-img are in the block
// layer's tests.
#include "libvmdk/image/vmdk_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tmp_files.h"
#include "libpal/os/open_flags.h"

namespace
{

constexpr uint32_t RW = PL_OF_RW | PL_OF_CREAT;

std::string random_bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &c : s) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
    }
    return s;
}

template <class T> void put(std::string &s, size_t at, T v)
{
    memcpy(&s[at], &v, sizeof(v));
}

struct writer {
    errp e{};
    vmdk_writer *w;
    explicit writer(const std::string &url) { w = vmdk_open(url.c_str(), RW, &e); }
    ~writer() { vmdk_free(w); }
};

} // namespace

TEST(vmdk_writer, resume_takes_only_what_the_writer_leaves)
{
    struct {
        const char *what;
        size_t at;
        uint64_t value;
        int width;
    } cases[] = {
        {"finished", 0, 0x564d444b, 4}, // "KDMV" gives VERR_WRITE_PROTECT
        {"other magic", 0, 0x12345678, 4},
        {"1024 entries per table", 44, 1024, 4},
        {"grain of 64 sectors", 20, 64, 8},
        {"capacity other than fsize", 12, 20481, 8},
        {"directory elsewhere", 56, 22, 8},
        {"descriptor size", 36, 10, 8},
        {"overhead", 64, 27, 8},
        {"resume point inside a grain", 79, 1000, 8},
        {"resume point at fsize", 79, 10 << 20, 8},
        {"next free sector inside the tables", 87, 25, 4},
        {"next free sector past the file", 87, 100000, 4},
        {"deflate level", 91, 200, 1},
        {"directory entry", 21 * 512, 30, 4},
        {"table entry past the records", 22 * 512 + 4, 9999, 4},
    };
    tmp_dir d;
    std::string p = d.file("a.vmdk"), url = p + "?fsize=10M&pack_level=1";
    std::string data = random_bytes(300 * 1024, 1);
    {
        writer w(url);
        ASSERT_NE(w.w, nullptr) << w.e.msg;
        ASSERT_EQ(vmdk_pwrite(w.w, data.data(), data.size(), 0), int64_t(data.size()));
        ASSERT_EQ(vmdk_write_footer(w.w), 0) << w.e.msg;
    }
    const std::string good = read_file(p);
    {
        writer w(url);
        ASSERT_NE(w.w, nullptr) << w.e.msg;
        EXPECT_EQ(vmdk_written(w.w), 256u * 1024);
    }
    ASSERT_EQ(read_file(p), good);
    for (auto &c : cases) {
        std::string bad = good;
        if (c.width == 8)
            put<uint64_t>(bad, c.at, c.value);
        else if (c.width == 4)
            put<uint32_t>(bad, c.at, uint32_t(c.value));
        else
            bad[c.at] = char(c.value);
        write_file(p, bad);
        writer w(url);
        EXPECT_EQ(w.w, nullptr) << c.what;
        EXPECT_EQ(w.e.code,
                  c.at == 0 && c.value == 0x564d444b ? VERR_WRITE_PROTECT : VERR_INVALID_FILE_HEAD)
            << c.what;
        EXPECT_EQ(read_file(p), bad) << c.what;
    }
    write_file(p, good.substr(0, 300));
    writer w(url);
    EXPECT_EQ(w.e.code, VERR_INVALID_FILE_HEAD);
    // the same image with another fsize
    write_file(p, good);
    writer other(p + "?fsize=20M");
    EXPECT_EQ(other.e.code, VERR_INVALID_FILE_HEAD);
}

TEST(vmdk_writer, url_keys)
{
    struct {
        const char *query;
        int32_t code;
        const char *msg;
    } cases[] = {
        {"", VERR_INVALID_PARAMETER, "fsize required"},
        {"?fsize=0", VERR_INVALID_PARAMETER, "fsize required"},
        {"?fsize=ten", VERR_INVALID_PARAMETER, "fsize required"},
        {"?fsize=1M&pack_level=10", VERR_INVALID_PARAMETER, nullptr},
        {"?fsize=1M&pack_level=9&sector_size=4096", 0, nullptr},
    };
    tmp_dir d;
    for (auto &c : cases) {
        std::string p = d.file("k.vmdk");
        unlink(p.c_str());
        writer w(p + c.query);
        EXPECT_EQ(w.e.code, c.code) << c.query;
        EXPECT_EQ(w.w != nullptr, c.code == 0) << c.query;
        if (c.msg) {
            EXPECT_STREQ(w.e.msg, c.msg) << c.query;
        }
    }
}

TEST(vmdk_writer, a_record_past_sector_0xffffffff_fails_before_it_is_written)
{
    tmp_dir d;
    std::string p = d.file("a.vmdk"), url = p + "?fsize=10M";
    {
        writer w(url);
        ASSERT_NE(w.w, nullptr);
        ASSERT_EQ(vmdk_write_footer(w.w), 0);
    }
    // the resume point sits just below the 32-bit sector limit of a sparse
    // file of 2 TiB
    std::string img = read_file(p);
    put<uint32_t>(img, 87, 0xFFFFFF00u);
    write_file(p, img);
    if (truncate(p.c_str(), off_t(0xFFFFFF00ull * 512)) != 0)
        GTEST_SKIP() << "the temporary file system takes no sparse file of 2 TiB";
    writer w(url);
    ASSERT_NE(w.w, nullptr) << w.e.msg;
    std::string grains = random_bytes(3 * 65536, 2);
    EXPECT_EQ(vmdk_pwrite(w.w, grains.data(), grains.size(), 0), -1);
    EXPECT_EQ(w.e.code, VERR_DISK_FULL);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_size), 0x100000000ull * 512);
}

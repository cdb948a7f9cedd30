#include "libyxd/block/vdev.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../server/rw_server.h"
#include "../yxd_env.h"
#include "libpal/comm/posix/errno_map.h"
#include "common/clock_scope.h"
#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_file.h"
#include "libpal/hash/digest_file.h"
#include "libpal/hash/md5.h"

using yxd_test::run;
using yxd_test::tmp_dir;
using yxd_test::write_file;

namespace
{

std::vector<uint32_t> g_sleeps; // ms

void record_sleep(uint64_t us)
{
    g_sleeps.push_back(uint32_t(us / 1000));
}

class vdev : public ::testing::Test
{
  protected:
    tmp_dir dir;
    std::string conf = dir.file("vdev.json");

    int32_t load(const std::string &json)
    {
        write_file(conf, json);
        return vdev_init(conf.c_str());
    }
    void TearDown() override
    {
        vdev_exit();
    }
};

// Reads len bytes at off through the platform file layer; "<err N>" on a
// failure with errno N.
std::string pread_text(const char *name, uint32_t len, int64_t off)
{
    os_file *f = os_file_open(name, PL_OF_RO);
    if (!f) return "<open " + std::to_string(errno) + ">";
    std::string buf(len, 'x');
    int32_t n = os_file_pread(f, buf.data(), len, off);
    int e = errno;
    os_file_close(f);
    if (n < 0) return "<err " + std::to_string(e) + ">";
    buf.resize(size_t(n));
    return buf;
}

std::vector<std::string> names()
{
    std::vector<std::string> v;
    for (uint32_t i = 0; const char *n = vdev_name_at(i); i++)
        v.push_back(n);
    return v;
}

} // namespace

TEST_F(vdev, zero_device_reads_zeros_up_to_its_size)
{
    ASSERT_EQ(load(R"({"ver": "1.2", "dev": [{"name": "/dev/vdev/zero0", "type": "zero",
                       "size": "1G", "info": "zero disk"}]})"),
              0);
    os_file *f = os_file_open("/dev/vdev/zero0", PL_OF_RW);
    ASSERT_NE(f, nullptr);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.size, 1ull << 30);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.model, "zero disk");
    EXPECT_EQ(os_file_size(f), int64_t(1) << 30);

    // 3 MiB read to the end, compared with the kernel's zeros.
    const uint32_t n = 3 << 20;
    std::vector<char> buf(n, 'x');
    ASSERT_EQ(os_file_seek(f, -int64_t(n), SEEK_END), (int64_t(1) << 30) - n);
    EXPECT_EQ(os_file_read(f, buf.data(), n), int32_t(n));
    write_file(dir.file("got"), std::string(buf.data(), n));
    EXPECT_EQ(run("head -c " + std::to_string(n) + " /dev/zero | cmp - " + dir.file("got") +
                  " && echo same"),
              "same");
    EXPECT_EQ(os_file_offset(f), int64_t(1) << 30);
    EXPECT_EQ(os_file_read(f, buf.data(), 4096), 0);
    // Reads and writes stop at the size.
    EXPECT_EQ(os_file_pread(f, buf.data(), 4096, (int64_t(1) << 30) - 100), 100);
    EXPECT_EQ(os_file_pread(f, buf.data(), 4096, int64_t(1) << 30), 0);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), 4096, (int64_t(1) << 30) - 512), 512);
    errno = 0;
    EXPECT_EQ(os_file_write(f, buf.data(), 4096), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(os_file_seek(f, 4096, SEEK_SET), 4096);
    EXPECT_EQ(os_file_write(f, buf.data(), 4096), 4096);
    EXPECT_EQ(os_file_seek(f, 100, SEEK_CUR), 8292);
    EXPECT_EQ(os_file_seek(f, 1, SEEK_END), -1);
    EXPECT_EQ(os_file_seek(f, -8293, SEEK_CUR), -1);
    EXPECT_EQ(os_file_offset(f), 8292);
    EXPECT_TRUE(os_file_fsync(f));
    EXPECT_TRUE(os_file_close(f));
}

TEST_F(vdev, whole_file_reads_end)
{
    ASSERT_EQ(load(R"({"dev": [{"name": "/dev/vdev/z1m", "type": "zero", "size": "1M"},
                               {"name": "/dev/vdev/r1m", "type": "random", "size": "1M"}]})"),
              0);
    // Whole-file readers of the platform file layer see the end: the
    // digest of the zero device is the digest of 1 MiB of zeros.
    for (const char *name : {"/dev/vdev/z1m", "/dev/vdev/r1m"}) {
        uint64_t total = 0;
        ASSERT_EQ(digest_read_file(name, [&](const uint8_t *, uint32_t n) { total += n; }), 0)
            << name;
        EXPECT_EQ(total, uint64_t(1) << 20) << name;
    }
    char md5[33];
    ASSERT_EQ(pl_md5_file_str("/dev/vdev/z1m", md5), 0);
    EXPECT_EQ(std::string(md5) + "  -", run("head -c 1048576 /dev/zero | md5sum"));
    // Random data differs from read to read, and is not all zero.
    std::string a = pread_text("/dev/vdev/r1m", 4096, 0), b = pread_text("/dev/vdev/r1m", 4096, 0);
    ASSERT_EQ(a.size(), 4096u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::string(4096, '\0'));
    EXPECT_EQ(pread_text("/dev/vdev/r1m", 4096, (1 << 20) - 5).size(), 5u);
}

TEST_F(vdev, bad_sectors_fail_every_read_that_touches_them)
{
    ASSERT_EQ(load(R"({"dev": [{"name": "/dev/vdev/bad", "type": "bad_zero", "size": "1M",
                               "bad_sector_ranges": ["100-8", "010-8", " 0x200-1 "]},
                              {"name": "/dev/vdev/bad4k", "type": "bad_zero", "size": "1M",
                               "sector_bytes": 4096, "bad_sector_ranges": ["2-1"]}]})"),
              0);
    struct row {
        const char *name;
        int64_t off;
        uint32_t len;
        bool ok;
    };
    const row rows[] = {
        {"/dev/vdev/bad", 99 * 512, 512, true},
        {"/dev/vdev/bad", 100 * 512, 512, false},
        {"/dev/vdev/bad", 107 * 512, 512, false},
        {"/dev/vdev/bad", 108 * 512, 512, true},
        {"/dev/vdev/bad", 99 * 512 + 256, 256, true},
        {"/dev/vdev/bad", 107 * 512 + 256, 512, false},
        {"/dev/vdev/bad", 108 * 512 + 256, 256, true},
        {"/dev/vdev/bad", 90 * 512, 10 * 512, true},
        {"/dev/vdev/bad", 90 * 512, 10 * 512 + 1, false},
        {"/dev/vdev/bad", 7 * 512, 512, true}, // "010" is octal: sectors 8-15
        {"/dev/vdev/bad", 8 * 512, 512, false},
        {"/dev/vdev/bad", 15 * 512 + 511, 1, false},
        {"/dev/vdev/bad", 16 * 512, 512, true},
        {"/dev/vdev/bad", 0x200 * 512, 512, false},
        {"/dev/vdev/bad", 0, 0, true},
        {"/dev/vdev/bad4k", 4096 + 4095, 1, true},
        {"/dev/vdev/bad4k", 2 * 4096 + 100, 1, false},
        {"/dev/vdev/bad4k", 3 * 4096, 4096, true},
    };
    for (const row &r : rows) {
        std::string got = pread_text(r.name, r.len, r.off);
        if (r.ok)
            EXPECT_EQ(got, std::string(r.len, '\0')) << r.name << " " << r.off << "+" << r.len;
        else
            EXPECT_EQ(got, "<err 5>") << r.name << " " << r.off << "+" << r.len;
    }
    // Sequential reads move the position only by what they read.
    os_file *f = os_file_open("/dev/vdev/bad", PL_OF_RO);
    ASSERT_NE(f, nullptr);
    char buf[1024];
    ASSERT_EQ(os_file_seek(f, 99 * 512, SEEK_SET), 99 * 512);
    EXPECT_EQ(os_file_read(f, buf, 512), 512);
    EXPECT_EQ(os_file_read(f, buf, 512), -1);
    EXPECT_EQ(os_file_offset(f), 100 * 512);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.offset, 100u * 512);
    os_file_close(f);
}

TEST_F(vdev, file_device_reads_its_backing_file_with_growing_delays)
{
    std::string back = dir.file("disk.img");
    EXPECT_EQ(run("head -c 10000 /dev/urandom > " + back + " && echo ok"), "ok");
    ASSERT_EQ(load(R"({"dev": [{"name": ")" + back +
                   R"(", "type": "file", "info": "slow", "sector_bytes": "4096",
                       "args": "read_random_delay_max_second=2"}]})"),
              0);
    clock_scope clock(pl_clock_source{nullptr, nullptr, record_sleep});
    g_sleeps.clear();
    os_file *f = os_file_open(back.c_str(), PL_OF_RO);
    ASSERT_NE(f, nullptr);
    std::string all;
    char buf[3000];
    std::vector<size_t> sleeps_before;
    for (int i = 0; i < 5; i++) {
        sleeps_before.push_back(g_sleeps.size());
        int32_t n = os_file_read(f, buf, sizeof buf);
        ASSERT_GE(n, 0);
        all.append(buf, size_t(n));
    }
    // Delays 0, 1, 2, 0, 1 seconds.
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{1000, 2000, 1000}));
    EXPECT_EQ(sleeps_before, (std::vector<size_t>{0, 0, 1, 2, 2}));
    EXPECT_EQ(all.size(), 10000u);
    write_file(dir.file("got"), all);
    EXPECT_EQ(run("sha256sum < " + back), run("sha256sum < " + dir.file("got")));
    // Positional reads pass straight through.
    EXPECT_EQ(os_file_pread(f, buf, 10, 9995), 5);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.size, 10000u);
    EXPECT_EQ(info.sector_size, 4096u);
    EXPECT_STREQ(info.model, "slow");
    EXPECT_EQ(g_sleeps.size(), 3u);
    os_file_close(f);
    ASSERT_NE(vdev_find(back.c_str()), nullptr);
    EXPECT_EQ(vdev_find(back.c_str())->size, 10000u);
}

TEST_F(vdev, loading_stops_at_a_bad_entry)
{
    struct row {
        const char *what;
        std::string entries; // after a good "/v/a" entry
        std::vector<std::string> loaded;
        const char *log;
    };
    const std::string missing = dir.file("missing.img");
    const row rows[] = {
        {"duplicate", R"({"name": "/v/b", "type": "zero", "size": "1k"},
                         {"name": "/v//a", "type": "zero", "size": "1k"},
                         {"name": "/v/c", "type": "zero", "size": "1k"})",
         {"/v/a", "/v/b"}, "add [/v/a] error: name exists\n"},
        {"missing backing file", R"({"name": ")" + missing + R"(", "type": "file"},
                                    {"name": "/v/c", "type": "zero", "size": "1k"})",
         {"/v/a", "/v/c"}, "open ["},
        {"sector size 0", R"({"name": "/v/b", "type": "zero", "size": "1k", "sector_bytes": "0"})",
         {"/v/a"}, "get [$.dev[1].sector_bytes] error: "},
        {"sector size -1", R"({"name": "/v/b", "type": "zero", "size": "1k", "sector_bytes": -1})",
         {"/v/a"}, "get [$.dev[1].sector_bytes] error: "},
        {"sector size x", R"({"name": "/v/b", "type": "zero", "size": "1k", "sector_bytes": "x"})",
         {"/v/a"}, "get [$.dev[1].sector_bytes] error: "},
        {"sector size 2^32", R"({"name": "/v/b", "type": "zero", "size": "1k",
                                 "sector_bytes": "4294967296"})",
         {"/v/a"}, "get [$.dev[1].sector_bytes] error: "},
        {"range x-1", R"({"name": "/v/b", "type": "bad_zero", "size": "1k",
                          "bad_sector_ranges": ["1-1", "x-1"]})",
         {"/v/a"}, "get [$.dev[1].bad_sector_ranges[1]] error: "},
        {"range -5-1", R"({"name": "/v/b", "type": "bad_zero", "size": "1k",
                           "bad_sector_ranges": ["-5-1"]})",
         {"/v/a"}, "get [$.dev[1].bad_sector_ranges[0]] error: "},
        {"range 5-0", R"({"name": "/v/b", "type": "bad_zero", "size": "1k",
                          "bad_sector_ranges": ["5-0"]})",
         {"/v/a"}, "get [$.dev[1].bad_sector_ranges[0]] error: "},
        {"range 5--1", R"({"name": "/v/b", "type": "bad_zero", "size": "1k",
                           "bad_sector_ranges": ["5--1"]})",
         {"/v/a"}, "get [$.dev[1].bad_sector_ranges[0]] error: "},
        {"range 5-4294967295", R"({"name": "/v/b", "type": "bad_zero", "size": "1k",
                                   "bad_sector_ranges": ["5-4294967295"]})",
         {"/v/a"}, "get [$.dev[1].bad_sector_ranges[0]] error: "},
        {"range overflow", R"({"name": "/v/b", "type": "bad_zero", "size": "1k",
                               "bad_sector_ranges": ["9223372036854775807-2"]})",
         {"/v/a"}, "get [$.dev[1].bad_sector_ranges[0]] error: "},
        {"range 5-1x", R"({"name": "/v/b", "type": "bad_zero", "size": "1k",
                           "bad_sector_ranges": ["5-1x"]})",
         {"/v/a"}, "get [$.dev[1].bad_sector_ranges[0]] error: "},
        {"no type", R"({"name": "/v/b", "size": "1k"})", {"/v/a"},
         "get [$.dev[1].type] error: Cannot be null\n"},
        {"unknown type", R"({"name": "/v/b", "type": "one", "size": "1k"})", {"/v/a"},
         "get [$.dev[1].type] error: Invalid type\n"},
        {"no size", R"({"name": "/v/b", "type": "zero"})", {"/v/a"},
         "get [$.dev[1].size] error: Cannot be null\n"},
        {"size 0", R"({"name": "/v/b", "type": "zero", "size": "0"})", {"/v/a"},
         "get [$.dev[1].size] error: size = 0\n"},
        {"size text", R"({"name": "/v/b", "type": "zero", "size": "many"})", {"/v/a"},
         "get [$.dev[1].size] error: size = 0\n"},
        {"size 2^63", R"({"name": "/v/b", "type": "zero", "size": "9223372036854775808"})",
         {"/v/a"}, "get [$.dev[1].size] error: "},
        {"empty name", R"({"name": " ", "type": "zero", "size": "1k"})", {"/v/a"},
         "get [$.dev[1].name] error: "},
    };
    for (const row &r : rows) {
        log_capture cap;
        EXPECT_EQ(load(R"({"dev": [{"name": "/v/a", "type": "zero", "size": "1k"}, )" +
                       r.entries + "]}"),
                  0)
            << r.what;
        EXPECT_EQ(names(), r.loaded) << r.what;
        std::string want = r.log;
        if (want.rfind("open [", 0) == 0) want = "open [" + missing + "] error:";
        EXPECT_TRUE(cap.contains(want)) << r.what;
        vdev_exit();
    }
}

TEST_F(vdev, names_are_normalised)
{
    ASSERT_EQ(load(R"({"dev": [{"name": "\\dev\\vdev\\z", "type": "zero", "size": "4k"},
                               {"name": "file:///v//r", "type": "random", "size": "4k",
                                "sector_bytes": "4096"}]})"),
              0);
    EXPECT_EQ(names(), (std::vector<std::string>{"/dev/vdev/z", "/v/r"}));
    ASSERT_NE(vdev_find("/dev/vdev/z"), nullptr);
    EXPECT_EQ(vdev_find("\\dev\\vdev\\z"), vdev_find("/dev/vdev/z"));
    EXPECT_EQ(vdev_lookup_ops("/dev//vdev/z"), &vdev_zero_ops);
    EXPECT_EQ(vdev_lookup_ops("/v/r"), &vdev_random_ops);
    EXPECT_EQ(vdev_lookup_ops("/v/R"), nullptr);
    EXPECT_EQ(vdev_find("/v/r")->sector_bytes, 4096u);
    EXPECT_EQ(pread_text("\\dev\\vdev\\z", 4, 0), std::string(4, '\0'));
    EXPECT_EQ(vdev_name_at(2), nullptr);
}

TEST_F(vdev, exit_forgets_devices_but_not_open_handles)
{
    ASSERT_EQ(load(R"({"dev": [{"name": "/dev/vdev/gone", "type": "bad_zero", "size": "1M",
                               "bad_sector_ranges": ["1-1"]}]})"),
              0);
    os_file *f = os_file_open("/dev/vdev/gone", PL_OF_RO);
    ASSERT_NE(f, nullptr);
    vdev_exit();
    EXPECT_EQ(vdev_find("/dev/vdev/gone"), nullptr);
    EXPECT_EQ(vdev_lookup_ops("/dev/vdev/gone"), nullptr);
    EXPECT_EQ(vdev_name_at(0), nullptr);
    EXPECT_EQ(pread_text("/dev/vdev/gone", 4, 0), "<open 2>");
    char buf[512];
    EXPECT_EQ(os_file_pread(f, buf, 512, 0), 512);
    EXPECT_EQ(os_file_pread(f, buf, 512, 512), -1);
    EXPECT_TRUE(os_file_close(f));
}

TEST_F(vdev, unreadable_descriptions)
{
    EXPECT_EQ(vdev_init(dir.file("none.json").c_str()), -1);
    EXPECT_EQ(load("{\"dev\": ["), -1);
    EXPECT_EQ(names(), std::vector<std::string>{});
    EXPECT_EQ(vdev_init(nullptr), 0);
    EXPECT_EQ(load(R"({"dev": {"name": "/v/a"}})"), 0);
    EXPECT_EQ(names(), std::vector<std::string>{});
    log_capture cap;
    EXPECT_EQ(load(R"({"ver": 3, "dev": []})"), 0);
    EXPECT_TRUE(cap.contains(".ver=[3]\n"));
    EXPECT_TRUE(cap.contains("<==\n"));
}

// A client opens devices of the server's description by absolute name and
// sees them in the listing, minus the blacklisted ones.
TEST(vdev_server, clients_read_virtual_devices)
{
    tmp_dir cfg;
    std::string conf = cfg.file("vdev.json");
    write_file(conf, R"({"dev": [{"name": "/dev/vdev/zero0", "type": "zero", "size": "1G"},
                                 {"name": "/dev/vdev/bad0", "type": "bad_zero", "size": "1M",
                                  "bad_sector_ranges": ["100-8"]}]})");
    {
        yxd_test::rw_server s("vdev_conf_file=" + conf + "\nlsblk_blacklist=/DEV/VDEV/BAD*\n");
        ASSERT_TRUE(s.started);
        EXPECT_EQ(s.client("vdev", ", \"zero\": \"/dev/vdev/zero0\", \"bad\": \"/dev/vdev/bad0\", "
                                   "\"zero_size\": 1073741824, \"eio\": " +
                                       std::to_string(os_verr_get(EIO))),
                  "ok");
    }
    // Stopping the server freed the devices.
    EXPECT_EQ(vdev_find("/dev/vdev/zero0"), nullptr);
}

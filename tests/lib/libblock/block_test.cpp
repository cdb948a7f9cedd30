#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bd_test_util.h"
#include "common/log_capture.h"
#include "libpal/os/os_file.h"
#include "libyxcli/yx_conf.h"

using namespace bdt;

namespace
{

const std::string KEY(64, 'a'); // 32 bytes of 0xaa

TEST(block_registry, order_names_and_utilities)
{
    ASSERT_GE(bd_driver_count(), 3u);
    EXPECT_STREQ("file", bd_driver_at(0)->name);
    EXPECT_STREQ("mem", bd_driver_at(1)->name);
    EXPECT_STREQ("kmem", bd_driver_at(2)->name);
    EXPECT_EQ(1u, bd_driver_at(0)->id);
    EXPECT_EQ(3u, bd_driver_at(1)->id);
    EXPECT_EQ(2u, bd_driver_at(2)->id);

    struct row {
        const char *path;
        const char *name;
    } rows[] = {
        {"/tmp/x.img", "file"},
        {"/tmp/x.yxz", "file"},
        {"dev://umem_disk?size=1M", "mem"},
        {"net://UMEM_DISK?size=1M", "mem"},
        {"net://kmem_disk?size=10", "kmem"},
        {"zzz://host/x", "file"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(r.name, bd_path_drv_name(r.path)) << r.path;
    EXPECT_EQ(3u, bd_path_drv_id("dev://umem_disk?size=1M"));

    EXPECT_STREQ("512 1024 2048 4096", bd_sector_size_list());
    for (uint32_t n : {512u, 1024u, 2048u, 4096u})
        EXPECT_EQ(1, bd_sector_size_valid(n));
    for (uint32_t n : {0u, 100u, 513u, 8192u})
        EXPECT_EQ(0, bd_sector_size_valid(n));
    EXPECT_EQ(4096u, bd_sector_size_by_index(4));
    EXPECT_EQ(0u, bd_sector_size_by_index(5));
    EXPECT_STREQ("fixed size type", bd_size_type_name(bd_size_type(6)));
    EXPECT_STREQ("fixed size type", bd_size_type_name(bd_size_type(5)));
    EXPECT_STREQ("extensible size type", bd_size_type_name(bd_size_type(2)));
    EXPECT_STREQ("unlimited size type", bd_size_type_name(bd_size_type(3)));
    EXPECT_STREQ("error size type", bd_size_type_name(0));
    EXPECT_EQ(0u, bd_volume_size(100, 100, 10));
    EXPECT_EQ(10u, bd_volume_size(100, 50, 10));
    EXPECT_EQ(50u, bd_volume_size(100, 50, 1000));
}

TEST(block_open, cipher_errors_and_secrets)
{
    tmp_dir t;
    std::string img = t.file("img");
    write_file(img, bytes(8192, 0));
    const std::string bad = "invalid encryption key";
    struct row {
        std::string query;
        std::string want;
    } rows[] = {
        {"alg=aes", "-2 " + bad},
        {"alg=aes&key=", "-2 " + bad},
        {"alg=aes&key=" + std::string(63, 'a'), "-2 " + bad},
        {"alg=aes&key=" + std::string(62, 'a') + "zz", "-2 " + bad},
        {"alg=aes&key=" + std::string(130, 'a'), "-2 " + bad},
        {"alg=aes&key=" + std::string(62, '1'), "-2 " + bad}, // 31 bytes
        {"alg=aes&key=01", "-2 " + bad},
        {"alg=AES&key=" + KEY, "-2 Unsupported encryption algorithm: AES"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.want, open_fail(img + "?" + r.query)) << r.query;
    EXPECT_EQ("-2 KMEM_DISK Unsupported encryption",
              open_fail("net://kmem_disk?size=10&alg=aes&key=" + KEY));

    // A short key padded explicitly opens; bytes 32-63 warn once.
    bd_dev *d = open_ok(img + "?alg=aes&key=01" + std::string(62, '0'));
    bd_close(d);
    {
        log_capture cap;
        d = open_ok(img + "?alg=aes&key=" + KEY + std::string(64, '1'));
        bd_close(d);
        int warns = 0;
        for (const auto &l : cap.lines())
            warns += l.text.find("bytes 32-63") != std::string::npos;
        EXPECT_EQ(1, warns);
    }

    // The key never shows: not in a verbose log, an error text or the path.
    const std::string secret = "5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e7abcd";
    log2_set_level(nullptr, LOG_LV_VERB);
    log_capture cap;
    std::string url = img + "?alg=aes&key=" + secret;
    d = open_ok(url);
    ASSERT_NE(nullptr, d);
    bytes buf(1000, 1);
    EXPECT_EQ(-1, bd_pwrite(d, buf.data(), 1000, 0));
    EXPECT_STREQ("len=1000 crypt must 512 alignment", bd_errstr(d));
    EXPECT_EQ(-2, bd_errno(d));
    EXPECT_EQ(-1, bd_pwrite(d, buf.data(), 512, 100));
    EXPECT_STREQ("offset=100 crypt must 512 alignment", bd_errstr(d));
    const char *p = nullptr;
    ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_PATH, &p, sizeof(p)));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(std::string::npos, std::string(p).find("5ec2e7")) << p;
    EXPECT_NE(std::string::npos, std::string(p).find("alg=")) << p;
    bd_close(d);
    std::string fail = open_fail(img + "?alg=aes&key=" + secret.substr(0, 63));
    EXPECT_EQ(std::string::npos, fail.find("5ec2e7"));
    open_fail(img + "?alg=aes&sector_offset=99999&key=" + secret);
    for (const auto &l : cap.lines())
        EXPECT_EQ(std::string::npos, l.text.find("5ec2e7")) << l.text;
    log2_set_level(nullptr, LOG_LV_INFO);
}

TEST(block_open, invalid_handle)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bd_dev fake{};
    fake.magic = 0x12345678;
    log_capture cap;
    EXPECT_EQ(-1, bd_close(&fake));
    EXPECT_EQ(-1, bd_pread(&fake, nullptr, 0, 0));
    EXPECT_EQ(UINT64_MAX, bd_size(&fake));
    EXPECT_EQ(-1, bd_ioctl(&fake, BD_IOCTL_SYNC, nullptr, 0));
    EXPECT_EQ(nullptr, bd_errstr(&fake));
    char want[64];
    snprintf(want, sizeof(want), "invalid_handle=%zx\n", size_t(reinterpret_cast<uintptr_t>(&fake)));
    EXPECT_TRUE(cap.contains(want));
    EXPECT_DEATH(bd_is_invalid_handle(nullptr), "");
}

TEST(block_open, sector_offset_and_sizes)
{
    tmp_dir t;
    std::string img = t.file("img");
    bytes data = pattern_bytes(64 * 512);
    write_file(img, data);
    bd_dev *d = open_ok(img + "?sector_offset=8");
    uint8_t b = 0;
    ASSERT_EQ(1, bd_pread(d, &b, 1, 0));
    EXPECT_EQ(data[4096], b);
    EXPECT_EQ(64u * 512 - 4096, bd_size(d));
    bd_close(d);

    std::string msg = "-2 Sector offset (64 sectors) exceeds device size (64 sectors)";
    EXPECT_EQ(msg, open_fail(img + "?sector_offset=64"));
    // 2^55 sectors of 512 bytes wrap to 0 in 64 bits.
    EXPECT_EQ("-2 Sector offset (36028797018963968 sectors) exceeds device size (64 sectors)",
              open_fail(img + "?sector_offset=36028797018963968"));
    EXPECT_EQ("-2 invalid value of query key [sector_offset]", open_fail(img + "?sector_offset=abc"));

    d = open_ok(img + "?sector_size=100");
    EXPECT_EQ(512, bd_get_sector_size(d));
    bd_close(d);
    d = open_ok(img + "?sector_size=4096&sector_offset=1");
    EXPECT_EQ(4096, bd_get_sector_size(d));
    bd_window w{};
    bd_get_window(d, &w);
    EXPECT_EQ(4096u, w.win_start);
    EXPECT_EQ(0u, w.win_size);
    bd_close(d);

    // A plain device open of a file that grows reports the new size.
    d = open_ok(img, 0x8000 | 0x4);
    EXPECT_EQ(data.size(), bd_size(d));
    write_file(img, pattern_bytes(100 * 512));
    EXPECT_EQ(100u * 512, bd_size(d));
    bd_dev_info info{};
    ASSERT_EQ(0, bd_get_info(d, &info));
    EXPECT_EQ(100u * 512, info.size);
    bd_close(d);
}

TEST(block_open, volume_windows)
{
    tmp_dir t;
    std::string img = t.file("img");
    write_file(img, pattern_bytes(256 * 512));
    // The device without a table is one volume.
    EXPECT_EQ("-2 vol_idx=2 valid values: 1-1", open_fail(img + "?vol_idx=2"));
    bd_dev *d = open_ok(img + "?vol_idx=1");
    EXPECT_EQ(256u * 512, bd_size(d));
    bd_close(d);

    set_volume(64 * 512, 0);
    EXPECT_EQ("-1 volume size error [start=32768 size=0]", open_fail(img + "?vol_idx=1"));
    set_volume(300 * 512, 10 * 512); // past the device end
    EXPECT_EQ("-1 volume size error [start=153600 size=5120]", open_fail(img + "?vol_idx=1"));
    set_volume(200 * 512, 100 * 512); // cut at the device end
    d = open_ok(img + "?vol_idx=1&sector_offset=8");
    bd_window w{};
    bd_get_window(d, &w);
    EXPECT_EQ(208u * 512, w.win_start);
    EXPECT_EQ(48u * 512, w.win_size);
    EXPECT_EQ(48u * 512, bd_size(d));
    // The partition length holds when the file grows.
    write_file(img, pattern_bytes(512 * 512));
    EXPECT_EQ(48u * 512, bd_size(d));
    bd_close(d);
    clear_volume();
}

// A driver that records what reaches it, for the open and the sector engine.
struct counting {
    static inline std::vector<std::string> calls;
    static inline std::string url;
    static inline bytes disk;
    static int32_t probe(const char *u, uint32_t, void *) { return strncmp(u, "count://", 8) ? 1 : 0; }
    static void *open(const char *u, bd_open_args *a)
    {
        url = u;
        disk = pattern_bytes(64 * 1024);
        a->dev->size = disk.size();
        a->dev->dev_type = 6;
        return &disk;
    }
    static int32_t close(void *) { return 0; }
    static int32_t read(bd_dev *, void *, uint64_t off, void *buf, uint32_t len)
    {
        calls.push_back("r" + std::to_string(off) + "+" + std::to_string(len));
        memcpy(buf, disk.data() + off, len);
        return int32_t(len);
    }
    static int32_t write(bd_dev *, void *, uint64_t off, const void *buf, uint32_t len)
    {
        calls.push_back("w" + std::to_string(off) + "+" + std::to_string(len));
        memcpy(disk.data() + off, buf, len);
        return int32_t(len);
    }
    static uint64_t size(bd_dev *, void *) { return disk.size(); }
    static int32_t ioctl(bd_dev *d, void *, int32_t code, void *arg, uint32_t)
    {
        if (code == BD_IOCTL_GET_DRV_INFO) {
            static_cast<os_file_info *>(arg)->type = 6;
            return 0;
        }
        BD_SET_ERR(d, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
};

bd_driver g_counting = {.id = 99,
                        .name = "counting",
                        .bdrv_probe = counting::probe,
                        .bdrv_open = counting::open,
                        .bdrv_close = counting::close,
                        .bdrv_read = counting::read,
                        .bdrv_write = counting::write,
                        .bdrv_size = counting::size,
                        .bdrv_ioctl = counting::ioctl};

TEST(block_io, sector_engine_calls_and_timeouts)
{
    bd_register_driver(&g_counting);
    EXPECT_EQ(&g_counting, bd_driver_at(bd_driver_count() - 1));
    bd_dev *d = open_ok("count://x/y");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ("count://x/y?connect_timeout=6&read_timeout=15&write_timeout=8", counting::url);
    bd_close(d);
    d = open_ok("count://x/y?read_timeout=30");
    EXPECT_EQ("count://x/y?read_timeout=30&connect_timeout=6&write_timeout=8", counting::url);

    bytes buf(4096);
    counting::calls.clear();
    ASSERT_EQ(1500, bd_pread(d, buf.data(), 1500, 10));
    EXPECT_EQ((std::vector<std::string>{"r0+512", "r512+512", "r1024+512"}), counting::calls);
    EXPECT_EQ(bytes(counting::disk.begin() + 10, counting::disk.begin() + 1510),
              bytes(buf.begin(), buf.begin() + 1500));
    counting::calls.clear();
    ASSERT_EQ(100, bd_pread(d, buf.data(), 100, 10));
    EXPECT_EQ((std::vector<std::string>{"r0+512"}), counting::calls);
    counting::calls.clear();
    bytes w(100, 0xEE);
    ASSERT_EQ(100, bd_pwrite(d, w.data(), 100, 10));
    EXPECT_EQ((std::vector<std::string>{"r0+512", "w0+512"}), counting::calls);
    EXPECT_EQ(0xEE, counting::disk[10]);
    EXPECT_EQ(0xEE, counting::disk[109]);
    EXPECT_EQ(pattern_bytes(110)[9], counting::disk[9]);
    EXPECT_EQ(pattern_bytes(111)[110], counting::disk[110]);
    counting::calls.clear();
    ASSERT_EQ(2048, bd_pread(d, buf.data(), 2048, 1024)); // aligned: one middle read
    EXPECT_EQ((std::vector<std::string>{"r1024+2048"}), counting::calls);
    bd_close(d);

    // A driver without a write operation is read-only.
    static bd_driver ro = g_counting;
    ro.id = 98;
    ro.name = "ro";
    ro.bdrv_write = nullptr;
    ro.bdrv_probe = [](const char *u, uint32_t, void *) { return strncmp(u, "ro://", 5) ? 1 : 0; };
    bd_register_driver(&ro);
    d = open_ok("ro://x");
    EXPECT_EQ(-1, bd_pwrite(d, w.data(), 100, 0));
    EXPECT_EQ(-12, bd_errno(d));
    bd_close(d);
}

TEST(block_open, session_names_keep_their_login)
{
    yx_conf_session s{};
    s.prot = YX_CONF_PROT_YXP;
    snprintf(s.name, sizeof(s.name), "office");
    snprintf(s.ip, sizeof(s.ip), "10.0.0.5");
    snprintf(s.user, sizeof(s.user), "u");
    snprintf(s.pwd, sizeof(s.pwd), "p");
    ASSERT_EQ(0, yx_conf_client_set_info(nullptr, &s));
    EXPECT_EQ("-2 query key [proxy] not allowed on a session",
              open_fail("///office/x?proxy=socks5://host:1080"));
    EXPECT_EQ("-1 'nosuch' does not exist", open_fail("///nosuch/x"));
    tmp_dir t;
    write_file(t.file("img"), bytes(1024, 1));
    bd_dev *d = open_ok("///localhost" + t.file("img"));
    EXPECT_EQ(1024u, bd_size(d));
    bd_close(d);
    EXPECT_STREQ("file", bd_path_drv_name("///localhost/x.yxz"));
}

TEST(block_control, info_cache_name_and_unknown_codes)
{
    tmp_dir t;
    std::string img = t.file("img");
    write_file(img, pattern_bytes(8 * 512));
    bd_dev *d = open_ok(img + "?sector_offset=2", 0x8000 | 0x4);
    bytes buf(100);
    bd_pread(d, buf.data(), 100, -1);
    bd_dev_info info;
    memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_DEV_INFO, &info, sizeof(info)));
    EXPECT_EQ(2u, info.type);
    EXPECT_EQ(2u, info.size_type);
    EXPECT_EQ(512u, info.sector_size);
    EXPECT_EQ(1024u, info.win_start);
    EXPECT_EQ(3072u, info.size);
    EXPECT_EQ(100u, info.offset);
    EXPECT_STREQ("extensible size type", info.size_type_name);
    EXPECT_STREQ("file", info.drv_name);
    EXPECT_STREQ("file", info.kind_name);
    EXPECT_EQ(strnlen(info.info, sizeof(info.info)) < sizeof(info.info), true);
    uint32_t v = 0;
    EXPECT_EQ(0, bd_ioctl(d, BD_IOCTL_IS_FILE, &v, sizeof(v)));
    EXPECT_EQ(1u, v);
    bd_hash_caps caps{};
    EXPECT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_HASH_CAPS, &caps, sizeof(caps)));
    EXPECT_EQ(0x1fffu, caps.mask);
    EXPECT_EQ(-1, bd_ioctl(d, 77, nullptr, 0));
    EXPECT_EQ(-37, bd_errno(d));
    EXPECT_EQ(0, bd_get_pack_type(d));
    bd_close(d);

    d = open_ok("dev://umem_disk?size=1M");
    ASSERT_EQ(0, bd_get_info(d, &info));
    EXPECT_EQ(6u, info.type);
    EXPECT_STREQ("bdev", info.kind_name);
    EXPECT_STREQ("fixed size type", info.size_type_name);
    EXPECT_EQ(1u << 20, info.size);
    bd_close(d);

    for (const char *text : {"abc", "", "dev://umem_disk?size=1M&wcache=", "/a/b.img"}) {
        char name[64];
        bd_cache_name_arg a{text, name, sizeof(name)};
        ASSERT_EQ(0, bd_ioctl(nullptr, BD_IOCTL_CACHE_NAME, &a, sizeof(a)));
        std::string want =
            run("/usr/bin/python3 -c 'import sys,zlib; print(\"%x.cache\" % zlib.crc32(sys.argv[1].encode()))' '" +
                std::string(text) + "'");
        EXPECT_EQ(want, std::string(name) + "\n") << text;
    }
    char name[64];
    bd_cache_name("abc", name, sizeof(name));
    EXPECT_STREQ("352441c2.cache", name);
}

} // namespace

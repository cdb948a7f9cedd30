// The plug-in table adapter through operation tables of the tests' own
// (kind 1) and through a loaded test plug-in (kind 0).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "common/log_capture.h"
#include "libblock/bd_plugin_loader.h"
#include "libblock/bd_plugin_adapter.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/utils/url.h"

using namespace bdt;

namespace
{


// A device in memory; the URL's host names it, "size" sets its size and
// "fail" makes its reads fail (fail=count: claim more than asked).
struct mem_dev {
    bytes data;
    errp *e;
    int syncs = 0;
    std::string fail;
    std::vector<std::pair<uint64_t, size_t>> calls; // (offset, length) of each read and write
};

std::mutex g_mu;
std::map<std::string, mem_dev *> g_devs; // by host, to look inside

void *t_open(const char *url, uint32_t, void *, errp *e, const char *)
{
    char host[4096] = "";
    url_get_host(url, host);
    if (!strcmp(host, "refuse")) {
        ERRP_SET(e, -2, "table refuses %s", host);
        return nullptr;
    }
    auto *d = new mem_dev;
    d->e = e;
    d->data = pattern_bytes(size_t(url_query_get_ll(url, "size", 0)));
    char f[64] = "";
    url_query_get_imp(url, "fail", "", f, sizeof(f));
    d->fail = f;
    std::lock_guard<std::mutex> g(g_mu);
    g_devs[host] = d;
    return d;
}

int32_t t_close(void *h)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (auto it = g_devs.begin(); it != g_devs.end(); ++it)
        if (it->second == h) {
            g_devs.erase(it);
            break;
        }
    delete static_cast<mem_dev *>(h);
    return 0;
}

int32_t t_info(void *, char *text, uint32_t size)
{
    snprintf(text, size, "memory table device");
    return 0;
}

uint64_t t_size(void *h)
{
    return static_cast<mem_dev *>(h)->data.size();
}

uint32_t t_sector(void *)
{
    return 512;
}

uint32_t t_growable(void *)
{
    return 2;
}

int64_t t_pread(void *h, void *buf, size_t len, uint64_t off)
{
    auto *d = static_cast<mem_dev *>(h);
    d->calls.emplace_back(off, len);
    if (d->fail == "read") {
        ERRP_SET(d->e, -250, "table read failed at %llu", (unsigned long long)off);
        return -1;
    }
    size_t n = off >= d->data.size() ? 0 : std::min<size_t>(len, d->data.size() - off);
    memcpy(buf, d->data.data() + off, n);
    return d->fail == "count" ? int64_t(len) + 4096 : int64_t(n);
}

int64_t t_pwrite(void *h, const void *buf, size_t len, uint64_t off)
{
    auto *d = static_cast<mem_dev *>(h);
    d->calls.emplace_back(off, len);
    if (off + len > d->data.size()) d->data.resize(off + len, 0);
    memcpy(d->data.data() + off, buf, len);
    return int64_t(len);
}

int32_t t_sync(void *h)
{
    ++static_cast<mem_dev *>(h)->syncs;
    return 0;
}

// Fixed size (no size_type slot), with info and sync; and growable, with
// neither.
bd_plug_ops g_fixed_ops = {BD_PLUG_KIND_TABLE, nullptr, t_open, t_close, t_info, t_size, t_sector,
                           nullptr, t_pread, t_pwrite, t_sync};
bd_plug_ops g_grow_ops = {BD_PLUG_KIND_TABLE, nullptr, t_open, t_close, nullptr, t_size, t_sector,
                          t_growable, t_pread, t_pwrite, nullptr};

int32_t probe_fixed(const char *url, uint32_t, void *)
{
    return strncmp(url, "tblf://", 7) == 0 ? 0 : 1;
}

int32_t probe_grow(const char *url, uint32_t, void *)
{
    return strncmp(url, "tblg://", 7) == 0 ? 0 : 1;
}

bd_driver g_fixed_drv = bd_plug_table_driver(200, "tbl_fixed", probe_fixed, &g_fixed_ops);
bd_driver g_grow_drv = bd_plug_table_driver(201, "tbl_grow", probe_grow, &g_grow_ops);

void register_tables()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_fixed_ops.drv = &g_fixed_drv;
        g_grow_ops.drv = &g_grow_drv;
        bd_register_driver(&g_fixed_drv);
        bd_register_driver(&g_grow_drv);
    });
}

mem_dev *dev_named(const std::string &host)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_devs.find(host);
    return it == g_devs.end() ? nullptr : it->second;
}

TEST(plug_table, fixed_size_device)
{
    register_tables();
    bd_dev *d = open_ok("tblf://fx/?size=10000", PL_OF_RW);
    ASSERT_NE(nullptr, d);
    mem_dev *m = dev_named("fx");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(10000u, bd_size(d));
    EXPECT_EQ(512, bd_get_sector_size(d));
    bd_dev_info info{};
    ASSERT_EQ(0, bd_get_info(d, &info));
    EXPECT_EQ(6u, info.type);
    EXPECT_EQ(BLOCK_SIZE_FIXED, info.size_type);
    EXPECT_STREQ("memory table device", info.info);
    // Without a size type the handle keeps type 0: unaligned I/O reaches
    // the table as one call, not split into sectors.
    EXPECT_EQ(0u, d->dev_type);
    bytes one(700, 0x5A);
    m->calls.clear();
    EXPECT_EQ(700, bd_pwrite(d, one.data(), 700, 3));
    EXPECT_EQ(700, bd_pread(d, one.data(), 700, 1001));
    const std::vector<std::pair<uint64_t, size_t>> unsplit = {{3, 700}, {1001, 700}};
    EXPECT_EQ(unsplit, m->calls);

    // Control codes: 5 syncs, 9 and others are not supported.
    EXPECT_EQ(0, bd_fsync(d));
    EXPECT_EQ(1, m->syncs);
    EXPECT_EQ(-1, bd_ftruncate(d, 20000));
    EXPECT_EQ(-37, bd_errno(d));
    EXPECT_EQ(-1, bd_ioctl(d, BD_IOCTL_GET_PACK_TYPE, &info, 4));
    EXPECT_EQ(-37, bd_errno(d));

    // Reads are cut at the size.
    bytes buf(4096);
    EXPECT_EQ(2000, bd_pread(d, buf.data(), 4096, 8000));
    EXPECT_EQ(bytes(m->data.begin() + 8000, m->data.end()), bytes(buf.begin(), buf.begin() + 2000));
    EXPECT_EQ(0, bd_pread(d, buf.data(), 10, 10000));
    // A write crossing the end is cut there; one at or past it writes
    // nothing and fails.
    bytes w(1000, 0xEE);
    EXPECT_EQ(500, bd_pwrite(d, w.data(), 1000, 9500));
    const bytes before = m->data;
    for (uint64_t off : {10000ull, 10001ull, 1ull << 20}) {
        EXPECT_EQ(-1, bd_pwrite(d, w.data(), 1000, int64_t(off))) << off;
        EXPECT_EQ(-152, bd_errno(d));
    }
    EXPECT_EQ(before, m->data);
    EXPECT_EQ(10000u, bd_size(d));
    // The adapter itself refuses too, whatever reaches it.
    EXPECT_EQ(-1, comm_plugin_write(d, d->drv_state, 10000, w.data(), 10));
    EXPECT_EQ(before, m->data);
    EXPECT_EQ(0, bd_close(d));
    EXPECT_EQ(nullptr, dev_named("fx"));
}

TEST(plug_table, growable_device)
{
    register_tables();
    bd_dev *d = open_ok("tblg://gr/?size=1000", PL_OF_RW);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(-1, bd_fsync(d)); // no sync slot
    EXPECT_EQ(-37, bd_errno(d));
    bytes w = random_bytes(700, 3);
    ASSERT_EQ(700, bd_pwrite(d, w.data(), 700, 1500));
    EXPECT_EQ(2200u, bd_size(d));
    bytes back(1000);
    ASSERT_EQ(1000, bd_pread(d, back.data(), 1000, 1200));
    EXPECT_EQ(bytes(300, 0), bytes(back.begin(), back.begin() + 300));
    EXPECT_EQ(w, bytes(back.begin() + 300, back.end()));
    bd_dev_info info{};
    ASSERT_EQ(0, bd_get_info(d, &info));
    EXPECT_EQ(2u, info.type);
    EXPECT_EQ(2200u, info.size);
    EXPECT_STREQ("", info.info);
    bd_close(d);
}

TEST(plug_table, failures)
{
    register_tables();
    EXPECT_EQ("-2 table refuses refuse", open_fail("tblf://refuse/?size=100", PL_OF_RW));
    bytes buf(8192);
    struct row {
        const char *url;
        int32_t code;
        const char *text;
    } rows[] = {
        {"tblg://rf/?size=4096&fail=read", -250, "table read failed at 0"},
        {"tblg://cf/?size=4096&fail=count", -1, "pread returned 8192 for 4096"},
        {"tblf://cx/?size=4096&fail=count", -1, "pread returned"},
    };
    for (const auto &r : rows) {
        bd_dev *d = open_ok(r.url, PL_OF_RO);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(-1, bd_pread(d, buf.data(), uint32_t(buf.size()), 0)) << r.url;
        EXPECT_EQ(r.code, bd_errno(d)) << r.url;
        EXPECT_NE(std::string::npos, std::string(bd_errstr(d)).find(r.text)) << bd_errstr(d);
        bd_close(d);
    }
}

// ---- loaded plug-ins ----

// The loader logs at debug and verbose levels.
class plugins : public ::testing::Test
{
  protected:
    int32_t level_ = 0;
    void SetUp() override
    {
        level_ = log2_get_level(nullptr);
        log2_set_level(nullptr, LOG_LV_VERB);
    }
    void TearDown() override
    {
        bd_plugins_unload();
        log2_set_level(nullptr, level_);
    }
};

TEST_F(plugins, load_probe_and_io)
{
    log_capture cap;
    ASSERT_EQ(2, bd_load_plugins((std::string(YXT_PLUG_A) + "|" + YXT_PLUG_B).c_str()));
    tmp_dir t;
    bytes data = random_bytes(5000, 9);
    write_file(t.file("x.tst"), data);
    write_file(t.file("y.tsb"), data);
    // Probed before every built-in driver (with BDEV the file driver would
    // take any local path).
    bd_driver *a = bd_probe_driver(t.file("x.tst").c_str(), PL_OF_RO | PL_OF_BDEV);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(uint32_t(BD_DRV_PLUGIN), a->id);
    EXPECT_STREQ("tst_a", a->name);
    EXPECT_STREQ("*.tst", a->exts);
    EXPECT_STREQ("tst_b", bd_probe_driver(t.file("y.tsb").c_str(), PL_OF_RO | PL_OF_BDEV)->name);

    for (int i = 0; i < 2; ++i) {
        const uint64_t start = file_size(t.file("x.tst"));
        bd_dev *d = open_ok(t.file("x.tst"), PL_OF_RW | PL_OF_BDEV);
        ASSERT_NE(nullptr, d);
        EXPECT_STREQ("tst_a", bd_get_drv_name(d));
        EXPECT_EQ(start, bd_size(d));
        bytes buf(8192);
        ASSERT_EQ(5000, bd_pread(d, buf.data(), 5000, 0));
        EXPECT_EQ(data, bytes(buf.begin(), buf.begin() + 5000));
        // Growable: a write past the end raises the size and reads back.
        bytes w = random_bytes(300, 10 + i);
        ASSERT_EQ(300, bd_pwrite(d, w.data(), 300, 6000 + i * 1000));
        EXPECT_EQ(uint64_t(6300 + i * 1000), bd_size(d));
        ASSERT_EQ(300, bd_pread(d, buf.data(), 300, 6000 + i * 1000));
        EXPECT_EQ(w, bytes(buf.begin(), buf.begin() + 300));
        bd_dev_info info{};
        ASSERT_EQ(0, bd_get_info(d, &info));
        EXPECT_EQ(2u, info.type);
        EXPECT_EQ(0, bd_fsync(d));
        bd_close(d);
    }
    int used = 0;
    for (const auto &l : cap.lines())
        used += l.text.find(std::string("use plugin [") + YXT_PLUG_A + "] [tst_a]") != std::string::npos;
    EXPECT_EQ(1, used);
    // The plug-in's own lines come through the host record.
    EXPECT_TRUE(cap.contains("tstplug tst_a open [" + t.file("x.tst") + "]"));

    // Fixed size: a write past the end writes nothing and fails.
    bd_dev *d = open_ok(t.file("y.tsb") + "?fixed=1", PL_OF_RW | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(-1, bd_pwrite(d, data.data(), 100, 5000));
    EXPECT_EQ(5000u, file_size(t.file("y.tsb")));
    EXPECT_EQ(6u, [&] {
        bd_dev_info info{};
        bd_get_info(d, &info);
        return info.type;
    }());
    bd_close(d);
}

TEST_F(plugins, failures_carry_the_plugins_status_and_text)
{
    ASSERT_EQ(1, bd_load_plugins(YXT_PLUG_A));
    tmp_dir t;
    write_file(t.file("x.tst"), random_bytes(4096, 1));
    bytes buf(4096);
    struct row {
        const char *query;
        int32_t code;
        std::string text;
    } rows[] = {
        {"?fail_read=28", -152, "comm_plugin_read"},
        {"?zero_errno=1", -1, "yx_disk_plug_pread failed without an errno"},
        {"?bad_count=1", -1, "yx_disk_plug_pread returned 4196 for 4096"},
    };
    for (const auto &r : rows) {
        bd_dev *d = open_ok(t.file("x.tst") + r.query, PL_OF_RO | PL_OF_BDEV);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(-1, bd_pread(d, buf.data(), 4096, 0)) << r.query;
        EXPECT_EQ(r.code, bd_errno(d)) << r.query;
        EXPECT_NE(std::string::npos, std::string(bd_errstr(d)).find(r.text)) << bd_errstr(d);
        bd_close(d);
    }
    EXPECT_EQ("-1 tst cannot open " + t.file("x.tst"), open_fail(t.file("x.tst") + "?open_fail=1", PL_OF_RO | PL_OF_BDEV));
    EXPECT_EQ("-1 " + std::string(4095, 'x'), open_fail(t.file("x.tst") + "?open_fail=long", PL_OF_RO | PL_OF_BDEV));
}

TEST_F(plugins, entry_points_and_lists)
{
    log_capture cap;
    unsetenv("YXT_PLUG_INIT_tst_nopread");
    // Lacking pread: dropped before its init ran, its library closed.
    EXPECT_EQ(0, bd_load_plugins(YXT_PLUG_NOPREAD));
    EXPECT_TRUE(cap.contains("os_dlsym yx_disk_plug_pread failed\n"));
    EXPECT_EQ(nullptr, getenv("YXT_PLUG_INIT_tst_nopread"));
    EXPECT_EQ(nullptr, dlopen(YXT_PLUG_NOPREAD, RTLD_NOW | RTLD_NOLOAD));
    // An init that fails: dropped, its library closed.
    setenv("YXT_PLUG_FAIL_INIT", "1", 1);
    EXPECT_EQ(0, bd_load_plugins(YXT_PLUG_A));
    unsetenv("YXT_PLUG_FAIL_INIT");
    EXPECT_TRUE(cap.contains(std::string("yx_disk_plug_init [") + YXT_PLUG_A + "] failed: -7"));
    EXPECT_EQ(nullptr, dlopen(YXT_PLUG_A, RTLD_NOW | RTLD_NOLOAD));
    // Lacking sync: loaded; control code 5 is not supported.
    ASSERT_EQ(1, bd_load_plugins(YXT_PLUG_NOSYNC));
    EXPECT_TRUE(cap.contains("os_dlsym yx_disk_plug_sync failed\n"));
    tmp_dir t;
    write_file(t.file("s.tss"), bytes(1024, 1));
    bd_dev *d = open_ok(t.file("s.tss"), PL_OF_RW | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(-1, bd_fsync(d));
    EXPECT_EQ(-37, bd_errno(d));
    bd_close(d);
    // Only absolute paths; missing libraries are skipped.
    EXPECT_EQ(0, bd_load_plugins("yxt_plug_a.so|./yxt_plug_a.so| |/no/such/lib.so"));
    bd_plugins_unload();

    // The numbered keys of [bd_plugins_load].
    std::string ini = t.file("plugins.ini");
    write_file(ini, {});
    {
        std::string text = std::string("[bd_plugins_load]\n0=") + YXT_PLUG_B + "\n1=" + YXT_PLUG_A + "\n";
        write_file(ini, bytes(text.begin(), text.end()));
    }
    cap.clear();
    EXPECT_EQ(0, bd_load_conf_plugins(ini.c_str()));
    EXPECT_TRUE(cap.contains(std::string("bd_plug_list=[") + YXT_PLUG_B + "|" + YXT_PLUG_A + "]"));
    EXPECT_EQ(-1, bd_load_conf_plugins(t.file("none/x.ini").c_str()));
    EXPECT_STREQ("tst_a", bd_probe_driver("/a/b.tst", PL_OF_RO | PL_OF_BDEV)->name);
    EXPECT_STREQ("tst_b", bd_probe_driver("/a/b.tsb", PL_OF_RO | PL_OF_BDEV)->name);
}

} // namespace

// RAID projects through the block layer: the "yxi" driver opens a ".yxi"
// project by name, its members go through the block layer, and a caller's
// path check reaches every path the project names, nested projects too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bd_test_util.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/os/open_flags.h"

using namespace bdt;

namespace
{

constexpr uint32_t BDEV_RW = PL_OF_RW | PL_OF_BDEV;

void project(const std::string &path, const std::string &type, const std::vector<std::string> &m)
{
    std::string t = "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=" + type + "\nchunk=4K\n\n[raid_dlist]\n";
    for (size_t i = 0; i < m.size(); i++)
        t += std::to_string(i) + "=" + m[i] + "\n";
    write_file(path, bytes(t.begin(), t.end()));
}

// Allows what lies under one directory, judged on the path made absolute
// and free of "..".
struct dir_rule {
    std::string dir;
    int calls = 0;
};
int32_t dir_check(void *ctx, const char *path, uint32_t, errp *e)
{
    auto *r = static_cast<dir_rule *>(ctx);
    r->calls++;
    std::string p = std::filesystem::weakly_canonical(std::filesystem::absolute(path)).string();
    if (p.compare(0, r->dir.size() + 1, r->dir + "/") == 0) return 0;
    ERRP_SET(e, -10, "Permission denied (blocked by rule)");
    return -10;
}

} // namespace

TEST(BdYxi, RaidProjectOpensByNameAndWritesEveryMirror)
{
    tmp_dir d;
    write_file(d.file("a.img"), bytes(1 << 20, 0));
    write_file(d.file("b.img"), bytes(1 << 20, 0));
    write_file(d.file("c.img"), bytes(1 << 20, 0));
    // Relative and absolute members; the second set holds the first as a member.
    project(d.file("m.yxi"), "raid1", {"a.img", d.file("b.img")});
    project(d.file("j.yxi"), "jbod", {"m.yxi", "c.img"});

    bd_dev *dev = open_ok(d.file("j.yxi"), BDEV_RW);
    ASSERT_TRUE(dev);
    EXPECT_EQ(bd_size(dev), 2u << 20);
    bytes w = pattern_bytes(8192, 3);
    // Across the end of the mirror into the plain member.
    EXPECT_EQ(bd_pwrite(dev, w.data(), uint32_t(w.size()), (1 << 20) - 4096), 8192);
    bytes r(w.size());
    EXPECT_EQ(bd_pread(dev, r.data(), uint32_t(r.size()), (1 << 20) - 4096), 8192);
    EXPECT_EQ(r, w);
    EXPECT_EQ(bd_close(dev), 0);

    for (const char *m : {"a.img", "b.img"}) {
        bytes f = read_file(d.file(m));
        EXPECT_TRUE(std::equal(w.begin(), w.begin() + 4096, f.end() - 4096)) << m;
    }
    bytes c = read_file(d.file("c.img"));
    EXPECT_TRUE(std::equal(w.begin() + 4096, w.end(), c.begin()));
}

TEST(BdYxi, PathCheckReachesEveryNamedPath)
{
    tmp_dir d, out;
    const std::string in = d.file("in");
    std::filesystem::create_directory(in);
    for (const std::string &f : {in + "/a.img", in + "/b.img", out.file("x.img")})
        write_file(f, bytes(65536, 1));
    project(in + "/ok.yxi", "raid0", {"a.img", "b.img"});
    project(out.file("inner.yxi"), "raid0", {"x.img", "x.img"});
    project(in + "/inner_ok.yxi", "raid0", {out.file("x.img"), "a.img"});

    struct row {
        const char *name;
        std::string open;
        std::vector<std::string> members; // written as in/p.yxi when not empty
        bool allowed;
    } rows[] = {
        {"members inside", in + "/ok.yxi", {}, true},
        {"relative member climbing out", in + "/p.yxi", {"a.img", "../../" + out.p.filename().string() + "/x.img"}, false},
        {"absolute member outside", in + "/p.yxi", {"a.img", out.file("x.img")}, false},
        {"member project outside", in + "/p.yxi", {"a.img", out.file("inner.yxi")}, false},
        {"nested project naming an outside member", in + "/p.yxi", {"inner_ok.yxi", "b.img"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.members.empty()) project(in + "/p.yxi", "jbod", r.members);
        dir_rule rule{std::filesystem::canonical(in).string()};
        errp e;
        errp_reset(&e);
        bd_dev *dev = bd_open2s_chk(r.open.c_str(), BDEV_RW, nullptr, dir_check, &rule, "tester", &e);
        EXPECT_GT(rule.calls, 0);
        if (r.allowed) {
            ASSERT_TRUE(dev) << errp_str(&e);
            bd_close(dev);
        } else {
            EXPECT_FALSE(dev);
            if (dev) bd_close(dev);
            EXPECT_EQ(e.code, -10) << errp_str(&e);
            EXPECT_STREQ(errp_str(&e), "Permission denied (blocked by rule)");
        }
    }
    // Opens without a check stay unchecked afterwards.
    bd_dev *dev = open_ok(in + "/inner_ok.yxi", BDEV_RW);
    if (dev) bd_close(dev);
}

TEST(BdYxi, BadProjectsFailWithTheirCause)
{
    tmp_dir d;
    write_file(d.file("t.yxi"), bytes{'[', 'b', 'a', 's', 'e', ']', '\n', 't', 'y', 'p', 'e', '=', 'x', '\n'});
    project(d.file("none.yxi"), "raid0", {});
    struct row {
        std::string path;
        const char *text;
    } rows[] = {
        {d.file("t.yxi"), "Unsupported type=[x]"},
        {d.file("none.yxi"), "no disk list"},
        {d.file("absent.yxi"), "conf_load ["},
    };
    for (const row &r : rows) {
        std::string got = open_fail(r.path, BDEV_RW);
        EXPECT_NE(got.find(r.text), std::string::npos) << r.path << ": " << got;
    }
}

// A write cache in front of an enciphered image: the cache holds ciphertext
// like the base, the volume deciphers once, and the project written beside
// the cache reopens it when given the key again.
TEST(BdYxi, WriteCacheOverAnEncipheredImage)
{
    tmp_dir d;
    const std::string cache = d.file("cache");
    setenv("YX_CACHE", cache.c_str(), 1);
    const std::string key(64, 'a'), q = "?alg=aes&key=" + key;
    write_file(d.file("base.img"), bytes(2 << 20, 0));
    const bytes plain = pattern_bytes(1 << 20, 5);
    bd_dev *dev = open_ok(d.file("base.img") + q, BDEV_RW);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_pwrite(dev, plain.data(), uint32_t(plain.size()), 0), int64_t(plain.size()));
    bd_close(dev);
    const bytes base_before = read_file(d.file("base.img"));

    dev = open_ok(d.file("base.img") + q + "&wcache=c.cache", BDEV_RW);
    ASSERT_TRUE(dev);
    bytes r(plain.size());
    ASSERT_EQ(bd_pread(dev, r.data(), uint32_t(r.size()), 0), int64_t(r.size()));
    EXPECT_EQ(r, plain);
    const bytes w = pattern_bytes(4096, 9);
    ASSERT_EQ(bd_pwrite(dev, w.data(), uint32_t(w.size()), 8192), 4096);
    bd_close(dev);
    EXPECT_EQ(read_file(d.file("base.img")), base_before);

    bytes want = plain;
    std::copy(w.begin(), w.end(), want.begin() + 8192);
    dev = open_ok(cache + "/c.yxi" + q, PL_OF_RO | PL_OF_BDEV);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_pread(dev, r.data(), uint32_t(r.size()), 0), int64_t(r.size()));
    EXPECT_EQ(r, want);
    bd_close(dev);

    // A remote user's wcache value is a plain name.
    dir_rule rule{std::filesystem::canonical(d.p).string()};
    for (const char *val : {"sub/c.cache", "..", "%25HOME%25"}) {
        errp e;
        errp_reset(&e);
        const std::string name = d.file("base.img") + "?wcache=" + val;
        dev = bd_open2s_chk(name.c_str(), BDEV_RW, nullptr, dir_check, &rule, "tester", &e);
        EXPECT_FALSE(dev) << val;
        if (dev) bd_close(dev);
        EXPECT_EQ(e.code, -10) << val << ": " << errp_str(&e);
    }
}

// The volumes report a fixed size while their handles keep type 0, so a
// caller's reads and writes reach them whole, not split into sectors: a
// mirror takes unaligned ones, a write cache refuses them (-2) and keeps
// its bytes.
TEST(BdYxi, VolumesTakeTheCallersIoWhole)
{
    tmp_dir d;
    setenv("YX_CACHE", d.file("cache").c_str(), 1);
    const bytes base = pattern_bytes(1 << 20, 11);
    write_file(d.file("base.img"), base);
    write_file(d.file("a.img"), bytes(1 << 20, 0));
    write_file(d.file("b.img"), bytes(1 << 20, 0));
    project(d.file("m.yxi"), "raid1", {"a.img", "b.img"});

    struct row {
        const char *name;
        std::string open;
        bytes want;
        bool unaligned;                 // takes unaligned I/O
        std::vector<std::string> files; // hold want after the close
    } rows[] = {
        {"write cache", d.file("base.img") + "?wcache=c.cache", base, false, {}},
        {"mirror", d.file("m.yxi"), bytes(1 << 20, 0), true, {d.file("a.img"), d.file("b.img")}},
    };
    const bytes w = pattern_bytes(8192, 12), odd = pattern_bytes(1000, 13);
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        bd_dev *dev = open_ok(r.open, BDEV_RW);
        ASSERT_TRUE(dev);
        EXPECT_STREQ(bd_get_drv_name(dev), "yxi");
        EXPECT_EQ(dev->dev_type, 0u);
        bd_dev_info info{};
        ASSERT_EQ(bd_get_info(dev, &info), 0);
        EXPECT_EQ(info.type, uint32_t(BD_TYPE_BDEV));
        EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
        ASSERT_EQ(bd_pwrite(dev, w.data(), uint32_t(w.size()), 4096), int32_t(w.size())) << bd_errstr(dev);
        std::copy(w.begin(), w.end(), r.want.begin() + 4096);
        if (r.unaligned) {
            ASSERT_EQ(bd_pwrite(dev, odd.data(), uint32_t(odd.size()), 5001), int32_t(odd.size()));
            std::copy(odd.begin(), odd.end(), r.want.begin() + 5001);
            bytes got(3000);
            ASSERT_EQ(bd_pread(dev, got.data(), uint32_t(got.size()), 4003), int32_t(got.size()));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), r.want.begin() + 4003));
        } else {
            EXPECT_EQ(bd_pwrite(dev, odd.data(), uint32_t(odd.size()), 5001), -1);
            EXPECT_EQ(bd_errno(dev), -2);
            bytes got(3000);
            EXPECT_EQ(bd_pread(dev, got.data(), uint32_t(got.size()), 4003), -1);
            EXPECT_EQ(bd_errno(dev), -2);
        }
        bytes got(16384);
        ASSERT_EQ(bd_pread(dev, got.data(), uint32_t(got.size()), 0), int32_t(got.size()));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), r.want.begin()));
        // Reads stop at the end; sync is the volume's, a size change is refused.
        EXPECT_EQ(bd_pread(dev, got.data(), 1024, (1 << 20) - 512), 512);
        EXPECT_EQ(bd_fsync(dev), 0) << bd_errstr(dev);
        EXPECT_EQ(bd_ftruncate(dev, 4096), -1);
        EXPECT_EQ(bd_errno(dev), -37);
        EXPECT_EQ(bd_size(dev), 1u << 20);
        EXPECT_EQ(bd_close(dev), 0);
        for (const std::string &f : r.files)
            EXPECT_TRUE(read_file(f) == r.want) << f;
    }
    EXPECT_TRUE(read_file(d.file("base.img")) == base);
    bd_dev *dev = open_ok(d.file("cache") + "/c.yxi", PL_OF_RO | PL_OF_BDEV);
    ASSERT_TRUE(dev);
    bytes all(1 << 20);
    ASSERT_EQ(bd_pread(dev, all.data(), uint32_t(all.size()), 0), int32_t(all.size()));
    EXPECT_TRUE(all == rows[0].want);
    bd_close(dev);
}

// md sets against the independent generator: members striped by raid_gen.py
// and wrapped in md superblocks by md_sb.py (checked against mdadm
// --examine), opened from their superblocks in any listing order; probing
// order; and the members a set must not take as current.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/machine.h"
#include "common/shell_out.h"
#include "common/tmp_dir.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libraid/raid_mdadm.h"
#include "raid_test_util.h"

namespace
{

const char *UUID = "0123456789abcdef0123456789abcdef";

struct md_case {
    tmp_dir dir;
    raid_cfg cfg;
    std::string src;
    errp e{};

    explicit md_case(const raid_cfg &c) : cfg(c)
    {
        std::mt19937_64 rng(uint64_t(c.level) * 7919 + uint64_t(c.layout) * 13 + uint64_t(c.n));
        src.resize(raid_cfg_capacity(c));
        for (size_t i = 0; i < src.size(); i += 8) {
            const uint64_t v = rng();
            memcpy(&src[i], &v, std::min<size_t>(8, src.size() - i));
        }
    }

    // The generator's members, wrapped; extra[i] adds JSON keys to member i.
    bool make(const std::string &version, std::vector<std::string> extra = {},
              int32_t md_level = -2)
    {
        raid_write_file(dir.file("src"), src);
        if (!raid_gen(cfg, dir.file("src"), dir.file("g"))) return false;
        const auto sizes = raid_cfg_sizes(cfg);
        const int32_t level = md_level != -2 ? md_level
                              : cfg.level == RAID_LEVEL_JBOD ? -1
                                                             : cfg.level;
        // Linear and RAID 0 sets size each member by its data size.
        const bool own = cfg.level == RAID_LEVEL_JBOD || cfg.level == 0;
        std::string j = "{\"version\":\"" + version + "\",\"level\":" + std::to_string(level) +
                        ",\"layout\":" + std::to_string(cfg.layout) +
                        ",\"chunk\":" + std::to_string(cfg.chunk) +
                        ",\"size\":" + std::to_string(own ? 0 : sizes[0]) +
                        ",\"raid_disks\":" + std::to_string(cfg.n) + ",\"uuid\":\"" + UUID +
                        "\",\"members\":[";
        extra.resize(size_t(cfg.n));
        for (int32_t i = 0; i < cfg.n; i++) {
            j += std::string(i ? "," : "") + "{\"src\":\"" + dir.file("g" + std::to_string(i)) +
                 "\",\"out\":\"" + member(i) + "\",\"role\":" + std::to_string(i) +
                 ",\"len\":" + std::to_string(sizes[size_t(i)]);
            if (!extra[size_t(i)].empty()) j += "," + extra[size_t(i)];
            j += "}";
        }
        j += "]}";
        raid_write_file(dir.file("sb.json"), j);
        const std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libraid/md_sb.py";
        return system(("python3 " + script + " " + dir.file("sb.json") + " >/dev/null").c_str()) ==
               0;
    }

    std::string member(int32_t i) const { return dir.file("md" + std::to_string(i)); }

    // Opens the members listed last to first; absent lists a role missing.
    raid_set *open(int32_t absent = -1)
    {
        std::vector<std::string> names;
        for (int32_t i = cfg.n - 1; i >= 0; i--)
            names.push_back(i == absent ? "raid://slot/missing" : member(i));
        std::vector<char *> strv;
        for (auto &s : names)
            strv.push_back(s.data());
        strv.push_back(nullptr);
        raid_open_args a{};
        a.type = RAID_TYPE_MDADM;
        a.disks = strv.data();
        a.e = &e;
        a.flags = PL_OF_RW;
        return raid_open(&a);
    }

    bool reads_source(raid_set *s)
    {
        if (raid_size(s) != src.size()) {
            ADD_FAILURE() << "size " << raid_size(s) << " != " << src.size();
            return false;
        }
        std::string out(src.size(), '\0');
        for (uint64_t off = 0; off < out.size(); off += 65536) {
            const uint32_t len = uint32_t(std::min<uint64_t>(65536, out.size() - off));
            if (raid_pread(s, out.data() + off, len, off) != len) {
                ADD_FAILURE() << "read at " << off << ": " << errp_str(&e);
                return false;
            }
        }
        return out == src;
    }
};

int32_t mdadm_tolerance(const raid_cfg &c)
{
    return c.level == 1 ? c.n - 1 : c.level == 10 ? c.n / 2 : (c.level >= 4 && c.level <= 6);
}

TEST(raid_mdadm, md_sets_open_from_their_superblocks)
{
    struct row {
        const char *version;
        raid_cfg cfg;
    };
    std::vector<row> rows = {
        {"1.2", {RAID_LEVEL_JBOD, 0, 3, 8}}, {"1.2", {0, 0, 3, 8}},
        {"1.2", {1, 0, 2, 8}},               {"1.2", {10, RAID10_LAYOUT_NEAR2, 4, 8}},
        {"1.2", {4, 0, 3, 8}},               {"1.1", {5, 2, 3, 8}},
        {"1.0", {5, 2, 3, 8}},               {"0.90", {5, 2, 3, 8}},
        {"0.90", {6, 18, 4, 8}},             {"1.0", {1, 0, 3, 1}},
    };
    for (int32_t y = 0; y <= 3; y++)
        rows.push_back({"1.2", {5, y, 4, 8}});
    for (int32_t y : {0, 1, 2, 3, 16, 17, 18, 19})
        rows.push_back({"1.2", {6, y, 5, 8}});
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.version) + " " + raid_cfg_name(r.cfg));
        md_case k(r.cfg);
        ASSERT_TRUE(k.make(r.version));
        raid_set *s = k.open();
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        raid_info info{};
        raid_get_info(s, &info);
        EXPECT_EQ(std::string(info.meta), std::string("mdadm_") + r.version);
        EXPECT_TRUE(k.reads_source(s));
        raid_close(s);
        if (mdadm_tolerance(r.cfg)) {
            s = k.open(r.cfg.n - 1);
            ASSERT_NE(s, nullptr) << errp_str(&k.e);
            EXPECT_TRUE(k.reads_source(s)) << "last role absent";
            // Writes would leave the absent member stale for md.
            EXPECT_EQ(raid_pwrite(s, k.src.data(), 512, 0), -1);
            raid_close(s);
        }
    }
}

TEST(raid_mdadm, writes_land_where_the_generator_puts_them)
{
    for (const raid_cfg &c : {raid_cfg{5, 0, 4, 8}, raid_cfg{6, 18, 4, 8}}) {
        SCOPED_TRACE(raid_cfg_name(c));
        md_case k(c);
        ASSERT_TRUE(k.make("1.2"));
        raid_set *s = k.open();
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        std::mt19937_64 rng(5);
        for (int i = 0; i < 8; i++) {
            const uint64_t len = 1 + rng() % 20000, off = rng() % (k.src.size() - len);
            std::string d(len, char(i + 1));
            ASSERT_EQ(raid_pwrite(s, d.data(), uint32_t(len), off), int64_t(len)) << errp_str(&k.e);
            k.src.replace(off, len, d);
        }
        raid_close(s);
        std::vector<std::string> got;
        for (int32_t i = 0; i < c.n; i++)
            got.push_back(raid_read_file(k.member(i)).substr(2048 * 512));
        ASSERT_TRUE(k.make("1.2"));
        for (int32_t i = 0; i < c.n; i++)
            EXPECT_TRUE(got[size_t(i)] == raid_read_file(k.member(i)).substr(2048 * 512))
                << "member " << i;
    }
}

TEST(raid_mdadm, probes_try_each_location_in_turn)
{
    uint64_t at[4];
    mdadm_sb_offsets(1ull << 30, at);
    EXPECT_EQ(at[0], 4096u);
    EXPECT_EQ(at[1], 0u);
    EXPECT_EQ(at[2], 1073733632u);
    EXPECT_EQ(at[3], 1073676288u);
    // A 1 GiB sparse member of one mirror: each version found where it lives,
    // and a spoilt 1.2 copy in front of a 1.0 or 0.90 one is passed over.
    struct row {
        const char *version;
        const char *extra;
        const char *meta;
    } rows[] = {
        {"1.2", "\"tail\":2095056", "mdadm_1.2"},
        {"1.1", "\"tail\":2095056", "mdadm_1.1"},
        {"1.0", "\"tail\":2097080,\"decoy\":{\"bad_csum\":true}", "mdadm_1.0"},
        {"0.90", "\"tail\":2096896,\"decoy\":{\"role\":65534,\"dev\":0}", "mdadm_0.90"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        md_case k({1, 0, 1, 8});
        ASSERT_TRUE(k.make(r.version, {r.extra}));
        ASSERT_EQ(std::filesystem::file_size(k.member(0)), 1ull << 30);
        raid_set *s = k.open();
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        raid_info info{};
        raid_get_info(s, &info);
        EXPECT_STREQ(info.meta, r.meta);
        raid_close(s);
    }
}

TEST(raid_mdadm, members_that_do_not_belong)
{
    const raid_cfg r5{5, 2, 3, 8};
    // Layouts the generator does not make: only the superblocks say them.
    const std::string l7 = "\"layout\":7", far = "\"layout\":513";
    struct row {
        const char *name;
        raid_cfg cfg;
        std::vector<std::string> extra;
        const char *error;  // the open fails with this text; NULL: it opens
        int32_t failed = 0; // members left out of service
    } rows[] = {
        {"another set", r5, {"", "\"uuid\":\"ffffffffffffffffffffffffffffffff\""},
         "mdadm set uuid not match"},
        {"kicked out earlier", r5, {"", "\"events\":9"}, nullptr, 1},
        {"half rebuilt", r5, {"", "", "\"features\":2,\"recovery\":16"}, nullptr, 1},
        {"a replacement", r5, {"\"features\":16"}, nullptr, 1},
        {"two stale members of a RAID 5", r5, {"\"events\":1", "\"events\":1"},
         "missing disks=2 exceeds limit=1"},
        {"reshaping", r5, {"\"features\":4"}, "mdadm feature bits 0x4 not supported"},
        {"unknown feature", r5, {"", "\"features\":65536"},
         "mdadm feature bits 0x10000 not supported"},
        {"superblock found elsewhere", r5, {"\"sb_offset\":16"}, "invalid mdadm superblock"},
        {"data past the end", r5, {"\"data_size\":100000"}, "data area past the member's end"},
        {"raid_disks 0", r5, {"\"raid_disks\":0"}, "invalid mdadm superblock"},
        {"raid_disks 129", r5, {"\"raid_disks\":129"}, "invalid mdadm superblock"},
        {"max_dev 1921", r5, {"\"max_dev\":1921"}, "invalid mdadm superblock"},
        {"device number past max_dev", r5, {"\"dev\":200"}, "invalid mdadm superblock"},
        {"a spare", r5, {"\"dev\":0,\"role\":65534"}, "invalid mdadm superblock"},
        {"other layouts", r5, {"\"layout\":3"}, "mdadm layout not match"},
        {"RAID 5 layout 7", r5, {l7, l7, l7}, "unsupported raid5 layout=7"},
        {"far RAID 10", {10, RAID10_LAYOUT_NEAR2, 4, 8}, {far, far, far, far},
         "unsupported raid10 layout=0x201"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        md_case k(r.cfg);
        ASSERT_TRUE(k.make("1.2", r.extra));
        raid_set *s = k.open();
        if (r.error) {
            EXPECT_EQ(s, nullptr);
            EXPECT_NE(std::string(errp_str(&k.e)).find(r.error), std::string::npos)
                << errp_str(&k.e);
            raid_close(s);
            continue;
        }
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        raid_disk_stats st{};
        EXPECT_EQ(disk_array_stats(s, &st), r.failed);
        EXPECT_EQ(st.failed, r.failed);
        EXPECT_TRUE(k.reads_source(s));
        raid_close(s);
    }
}

TEST(raid_mdadm, a_set_not_in_sync_rebuilds_nothing_past_its_resync_point)
{
    md_case k({5, 2, 3, 8});
    ASSERT_TRUE(k.make("1.2", {"\"resync\":16", "\"resync\":16", "\"resync\":16"}));
    raid_set *s = k.open(0);
    ASSERT_NE(s, nullptr) << errp_str(&k.e);
    std::string buf(4096, '\0');
    // Stripe 0 (member sectors 0-7) lies below the resync point; role 0
    // holds data there on left-symmetric sets, rebuilt from P.
    EXPECT_EQ(raid_pread(s, buf.data(), 4096, 0), 4096) << errp_str(&k.e);
    EXPECT_EQ(buf, k.src.substr(0, 4096));
    // Further on, role 0's data would come from parity md never wrote.
    std::string why;
    for (uint64_t off = 0; off < k.src.size() && why.empty(); off += 4096)
        if (raid_pread(s, buf.data(), 4096, off) < 0) why = errp_str(&k.e);
    EXPECT_EQ(why, "raid5 not in sync, cannot reconstruct");
    raid_close(s);
}

TEST(raid_mdadm, generator_superblocks_read_as_mdadm_reads_them)
{
    ASSERT_TRUE(installed("mdadm"));
    for (const char *v : {"0.90", "1.0", "1.1", "1.2"}) {
        SCOPED_TRACE(v);
        md_case k({5, 2, 3, 8});
        ASSERT_TRUE(k.make(v));
        raid_set *s = k.open();
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        const uint64_t kib = raid_size(s) / 1024;
        raid_close(s);
        for (int32_t i = 0; i < 3; i++) {
            const std::string out = shell_out("mdadm --examine " + k.member(i) + " 2>&1");
            EXPECT_NE(out.find("Raid Level : raid5"), std::string::npos) << out;
            EXPECT_NE(out.find("Layout : left-symmetric"), std::string::npos) << out;
            EXPECT_NE(out.find("Array Size : " + std::to_string(kib)), std::string::npos) << out;
            EXPECT_NE(out.find("- correct"), std::string::npos) << out;
        }
    }
}

} // namespace

namespace
{

struct create_case {
    tmp_dir dir;
    std::vector<std::string> names;
    errp e{};
    std::string table;

    void add(const std::string &name, uint64_t mib)
    {
        const std::string p = dir.file(name);
        FILE *f = fopen(p.c_str(), "wb");
        if (f) {
            EXPECT_EQ(ftruncate(fileno(f), off_t(mib << 20)), 0);
            fclose(f);
        }
        names.push_back(name);
    }

    int32_t create(const char *type, int64_t chunk)
    {
        std::vector<char *> strv;
        for (auto &s : names)
            strv.push_back(s.data());
        strv.push_back(nullptr);
        raid_open_args a{};
        EXPECT_EQ(raid_init_option(type, &a), 0);
        a.chunk = chunk;
        a.disks = strv.data();
        a.e = &e;
        a.want_disk_info = 1;
        snprintf(a.work_dir, sizeof(a.work_dir), "%s", dir.str().c_str());
        const int32_t rc = mdadm_create(&a);
        table = a.disk_info ? a.disk_info : "";
        os_free(a.disk_info); // the member list is ours
        return rc;
    }

    raid_set *open()
    {
        std::vector<std::string> paths;
        for (auto &s : names)
            paths.push_back(dir.file(s));
        std::vector<char *> strv;
        for (auto &s : paths)
            strv.push_back(s.data());
        strv.push_back(nullptr);
        raid_open_args a{};
        a.type = RAID_TYPE_MDADM;
        a.flags = PL_OF_RW;
        a.disks = strv.data();
        a.e = &e;
        return raid_open(&a);
    }
};

std::string field(const std::string &out, const std::string &key)
{
    const size_t at = out.find(key + " : ");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 3;
    return out.substr(from, out.find('\n', from) - from);
}

} // namespace

TEST(raid_mdadm, created_superblocks_read_as_mdadm_reads_them)
{
    ASSERT_TRUE(installed("mdadm"));
    struct row {
        const char *type;
        int32_t n;
        int64_t chunk;
        const char *level;
        const char *layout; // "" for none
        // md resyncs parity and mirror sets at their first assembly: this
        // mdadm shows such a set "active" rather than "clean".
        const char *state;
    } rows[] = {
        {"raid5_ls", 3, 512 * 1024, "raid5", "left-symmetric", "active"},
        {"raid1", 4, 64 * 1024, "raid1", "", "active"},
        {"raid6_ls", 4, 64 * 1024, "raid6", "left-symmetric", "active"},
        {"raid10", 4, 64 * 1024, "raid10", "near=2", "active"},
        {"jbod", 4, 64 * 1024, "linear", "", "clean"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        create_case k;
        for (int32_t i = 0; i < r.n; i++)
            k.add("d" + std::to_string(i), i == 2 ? 200 : 100);
        ASSERT_EQ(k.create(r.type, r.chunk), 0) << errp_str(&k.e);
        std::string uuid, name, check_args;
        for (int32_t i = 0; i < r.n; i++) {
            const std::string out =
                shell_out("mdadm --examine " + k.dir.file(k.names[size_t(i)]) + " 2>&1");
            EXPECT_EQ(field(out, "Version"), "1.2") << out;
            EXPECT_EQ(field(out, "Raid Level"), r.level);
            EXPECT_EQ(field(out, "Raid Devices"), std::to_string(r.n));
            EXPECT_EQ(field(out, "Layout"), r.layout);
            if (strcmp(r.level, "raid1") && strcmp(r.level, "linear")) {
                EXPECT_EQ(field(out, "Chunk Size"), r.chunk == 512 * 1024 ? "512K" : "64K");
            }
            EXPECT_EQ(field(out, "Data Offset"), "2048 sectors");
            EXPECT_EQ(field(out, "Super Offset"), "8 sectors");
            EXPECT_EQ(field(out, "State"), r.state);
            EXPECT_NE(field(out, "Checksum").find("correct"), std::string::npos) << out;
            EXPECT_EQ(field(out, "Device Role"), "Active device " + std::to_string(i));
            if (i == 0) {
                uuid = field(out, "Array UUID");
                name = field(out, "Name");
                // The smallest member less the data offset.
                if (!strcmp(r.level, "raid5")) {
                    EXPECT_EQ(field(out, "Avail Dev Size").substr(0, 6), "202752");
                }
            }
            EXPECT_EQ(field(out, "Array UUID"), uuid);
            EXPECT_EQ(field(out, "Name"), name);
            check_args += " " + k.dir.file(k.names[size_t(i)]);
        }
        EXPECT_FALSE(uuid.empty());
        const std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libraid/md_sb.py";
        std::string want;
        for (int32_t i = 0; i < r.n; i++)
            want += "ok\n";
        EXPECT_EQ(shell_out("python3 " + script + " check" + check_args), want);
        // The new set opens from what was written, and keeps what it is given.
        raid_set *s = k.open();
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        std::string w(100000, '\0'), back(100000, '\0');
        for (size_t i = 0; i < w.size(); i++)
            w[i] = char(i * 7 + i / 511);
        EXPECT_EQ(raid_pwrite(s, w.data(), uint32_t(w.size()), 3000000), int64_t(w.size()))
            << errp_str(&k.e);
        EXPECT_EQ(raid_pread(s, back.data(), uint32_t(back.size()), 3000000), int64_t(back.size()));
        EXPECT_EQ(back, w);
        raid_close(s);
    }
}

TEST(raid_mdadm, creates_that_write_nothing)
{
    struct row {
        const char *type;
        std::vector<uint64_t> mib; // 0: a member that does not exist
        int32_t rc;
        const char *error;
    } rows[] = {
        {"raid10", {100, 100, 100}, -1, "RAID10 requires even disks"},
        {"raid6_ls", {100, 100, 100}, -1, "RAID6 requires at least 4 disks"},
        {"raid5_ls", {100, 1, 100}, -1, "disk too small for metadata1.2 idx=1"},
        {"raid5_ls", {100, 0, 100}, 1, "No such file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + " " + r.error);
        create_case k;
        for (size_t i = 0; i < r.mib.size(); i++) {
            if (r.mib[i])
                k.add("d" + std::to_string(i), r.mib[i]);
            else
                k.names.push_back("absent");
        }
        EXPECT_EQ(k.create(r.type, 65536), r.rc);
        EXPECT_NE(std::string(errp_str(&k.e)).find(r.error), std::string::npos) << errp_str(&k.e);
        if (r.rc == 1) {
            EXPECT_NE(k.table.find("\tOK!\n"), std::string::npos) << k.table;
            EXPECT_NE(k.table.find("absent\t"), std::string::npos) << k.table;
        }
        std::ifstream f(k.dir.file("d0"), std::ios::binary);
        std::string sb(4096, '\1');
        f.seekg(4096);
        f.read(sb.data(), 4096);
        EXPECT_EQ(sb, std::string(4096, '\0')) << "d0 got a superblock";
    }
}

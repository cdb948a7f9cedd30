// Every level and layout against the independent generator: whole reads,
// reads with an absent member and with a member that vanishes mid-run, and
// random byte-granular writes that must leave every member, P and Q
// included, as the generator writes them for the changed source.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/tmp_dir.h"
#include "raid_test_util.h"

namespace
{

std::vector<raid_cfg> all_cfgs()
{
    std::vector<raid_cfg> v;
    for (uint32_t c : {1u, 8u, 1024u}) {
        for (int32_t n = 2; n <= 6; n++) {
            // Large chunks cost the most data: three and four members carry
            // every level there.
            if (c == 1024 && n != 3 && n != 4) continue;
            v.push_back({RAID_LEVEL_JBOD, 0, n, c});
            v.push_back({0, 0, n, c});
            v.push_back({1, 0, n, c});
            if (n % 2 == 0) {
                v.push_back({10, 0, n, c});
                v.push_back({10, RAID10_LAYOUT_NEAR2, n, c});
            }
            v.push_back({4, 0, n, c});
            for (int32_t y = 0; y <= 3; y++)
                v.push_back({5, y, n, c});
            if (n >= 3)
                for (int32_t y : {0, 1, 2, 3, 16, 17, 18, 19})
                    v.push_back({6, y, n, c});
        }
    }
    return v;
}

int32_t tolerance(const raid_cfg &c)
{
    switch (c.level) {
    case 1:
        return c.n - 1;
    case 10:
        return c.n / 2;
    case 4:
    case 5:
    case 6:
        return 1;
    default:
        return 0;
    }
}

void fill(char *p, size_t n, std::mt19937_64 &rng)
{
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        memcpy(p + i, &v, std::min<size_t>(8, n - i));
    }
}

// One configuration: the source, the generator's members, and sets opened
// over in-memory copies of them.
struct layout_case {
    const tmp_dir &dir;
    raid_cfg cfg;
    std::string src;
    errp e{};

    layout_case(const tmp_dir &d, const raid_cfg &c) : dir(d), cfg(c)
    {
        std::mt19937_64 rng(uint64_t(c.level) * 1000003 + uint64_t(c.layout) * 101 +
                            uint64_t(c.n) * 7 + c.chunk);
        src.resize(raid_cfg_capacity(c));
        fill(src.data(), src.size(), rng);
    }
    ~layout_case() { mem_members().clear(); }

    bool generate(const std::string &data, const std::string &prefix) const
    {
        raid_write_file(dir.file("src"), data);
        return raid_gen(cfg, dir.file("src"), dir.file(prefix));
    }

    // The generator's members as memory members of the given sector size.
    void load(uint32_t ss) const
    {
        mem_members().clear();
        const auto sizes = raid_cfg_sizes(cfg);
        for (int32_t i = 0; i < cfg.n; i++) {
            const std::string d = raid_read_file(dir.file("m" + std::to_string(i)));
            mem_member &m = mem_members()["mem://m" + std::to_string(i)];
            m.data.resize(d.size());
            memcpy(m.data.data(), d.data(), d.size());
            m.size = sizes[size_t(i)] * 512;
            m.sector_size = ss;
        }
    }

    raid_set *open(int32_t missing = -1)
    {
        std::vector<std::string> names;
        for (int32_t i = 0; i < cfg.n; i++)
            names.push_back(i == missing ? "raid://slot/missing" : "mem://m" + std::to_string(i));
        std::vector<char *> strv;
        for (auto &s : names)
            strv.push_back(s.data());
        strv.push_back(nullptr);
        raid_open_args a{};
        a.type = RAID_TYPE_RAW;
        a.level = cfg.level;
        a.layout = cfg.layout;
        a.chunk = int64_t(cfg.chunk) * 512;
        a.disks = strv.data();
        a.e = &e;
        a.ops = &raid_test_ops;
        return raid_open(&a);
    }

    // True when the whole set, read in uneven pieces, is the source.
    bool reads_source(raid_set *s)
    {
        std::string out(src.size(), '\0');
        uint64_t off = 0;
        uint32_t piece = 777;
        while (off < out.size()) {
            const uint32_t len = uint32_t(std::min<uint64_t>(piece, out.size() - off));
            if (raid_pread(s, out.data() + off, len, off) != len) {
                ADD_FAILURE() << "read at " << off << ": " << errp_str(&e);
                return false;
            }
            off += len;
            piece = piece * 3 % 200000 + 513;
        }
        return out == src;
    }
};

TEST(raid_layout, whole_reads_return_the_source)
{
    tmp_dir dir;
    for (const raid_cfg &c : all_cfgs()) {
        SCOPED_TRACE(raid_cfg_name(c));
        layout_case k(dir, c);
        ASSERT_TRUE(k.generate(k.src, "m"));
        for (uint32_t ss : {512u, 4096u}) {
            k.load(ss);
            raid_set *s = k.open();
            ASSERT_NE(s, nullptr) << errp_str(&k.e);
            EXPECT_EQ(raid_size(s), k.src.size());
            EXPECT_TRUE(k.reads_source(s)) << "sector size " << ss;
            raid_close(s);
        }
    }
}

TEST(raid_layout, absent_and_vanishing_members_are_rebuilt)
{
    tmp_dir dir;
    for (const raid_cfg &c : all_cfgs()) {
        SCOPED_TRACE(raid_cfg_name(c));
        layout_case k(dir, c);
        ASSERT_TRUE(k.generate(k.src, "m"));
        k.load(512);
        if (!tolerance(c)) {
            raid_set *s = k.open(0);
            EXPECT_EQ(s, nullptr);
            EXPECT_NE(std::string(errp_str(&k.e)).find("exceeds limit"), std::string::npos)
                << errp_str(&k.e);
            raid_close(s);
            continue;
        }
        for (int32_t r = c.chunk == 1024 ? c.n / 2 : 0; r < (c.chunk == 1024 ? c.n / 2 + 1 : c.n);
             r++) {
            raid_set *s = k.open(r);
            ASSERT_NE(s, nullptr) << errp_str(&k.e);
            EXPECT_TRUE(k.reads_source(s)) << "absent role " << r;
            EXPECT_EQ(raid_pwrite(s, k.src.data(), 512, 0) < 0, c.level != 1 && c.level != 10);
            raid_close(s);
        }
        // A member that vanishes (status -258) after a few transfers.
        mem_members()["mem://m" + std::to_string(c.n / 2)].fail_after = 2;
        raid_set *s = k.open();
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        EXPECT_TRUE(k.reads_source(s));
        raid_close(s);
    }
}

TEST(raid_layout, random_writes_match_the_generator)
{
    tmp_dir dir;
    for (const raid_cfg &c : all_cfgs()) {
        SCOPED_TRACE(raid_cfg_name(c));
        layout_case k(dir, c);
        ASSERT_TRUE(k.generate(k.src, "m"));
        // Members with 4096-byte sectors take one-sector chunks through head
        // and tail pieces.
        k.load(c.chunk == 1 ? 4096 : 512);
        raid_set *s = k.open();
        ASSERT_NE(s, nullptr) << errp_str(&k.e);
        std::mt19937_64 rng(c.chunk * 31 + uint64_t(c.n));
        const uint64_t span = uint64_t(c.chunk) * 512 * 3 + 1000;
        for (int i = 0; i < 12; i++) {
            const uint64_t len = 1 + rng() % std::min<uint64_t>(span, k.src.size());
            const uint64_t off = rng() % (k.src.size() - len + 1);
            std::string data(len, '\0');
            fill(data.data(), len, rng);
            ASSERT_EQ(raid_pwrite(s, data.data(), uint32_t(len), off), int64_t(len))
                << errp_str(&k.e);
            k.src.replace(off, len, data);
        }
        EXPECT_TRUE(k.reads_source(s));
        raid_close(s);
        ASSERT_TRUE(k.generate(k.src, "w"));
        for (int32_t i = 0; i < c.n; i++) {
            const std::string want = raid_read_file(dir.file("w" + std::to_string(i)));
            const auto &got = mem_members()["mem://m" + std::to_string(i)].data;
            ASSERT_EQ(got.size(), want.size()) << "member " << i;
            EXPECT_TRUE(memcmp(got.data(), want.data(), want.size()) == 0) << "member " << i;
        }
    }
}

} // namespace

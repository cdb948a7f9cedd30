// The set: member mapping examples, open refusals, degraded sizes, member
// failure on writes, members read side by side, projects and their member
// paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/tmp_dir.h"
#include "common/tmp_files.h"
#include "libconf/conf.h"
#include "libconf/conf_ptr.h"
#include "libpal/os/open_flags.h"
#include "raid_test_util.h"

namespace
{

struct set_fixture : ::testing::Test {
    errp e{};
    std::vector<std::string> names;
    void TearDown() override { mem_members().clear(); }

    void add(const std::string &name, uint64_t bytes, uint32_t ss = 512)
    {
        mem_member &m = mem_members()[name];
        m.size = bytes;
        m.sector_size = ss;
        names.push_back(name);
    }
    raid_set *open(const char *type, int64_t chunk = 512)
    {
        std::vector<char *> v;
        for (auto &s : names)
            v.push_back(s.data());
        v.push_back(nullptr);
        raid_open_args a{};
        a.type = RAID_TYPE_RAW;
        a.flags = PL_OF_RW;
        a.chunk = chunk;
        a.disks = v.data();
        a.e = &e;
        a.ops = &raid_test_ops;
        if (raid_init_option(type, &a) < 0) return nullptr;
        return raid_open(&a);
    }
    // (member, member sector) of every read or write logged since the last
    // clear_log.
    std::vector<std::pair<int, uint64_t>> xfers(bool write)
    {
        std::vector<std::pair<int, uint64_t>> out;
        for (size_t i = 0; i < names.size(); i++) {
            auto it = mem_members().find(names[i]);
            if (it == mem_members().end()) continue;
            for (auto &x : it->second.log)
                if (x.write == write) out.push_back({int(i), x.off / 512});
        }
        return out;
    }
    void clear_log()
    {
        for (auto &m : mem_members())
            m.second.log.clear();
    }
};

using xfer_list = std::vector<std::pair<int, uint64_t>>;

TEST_F(set_fixture, array_sectors_map_to_their_roles)
{
    struct row {
        const char *type;
        int n;
        uint64_t sector;
        xfer_list reads;  // a one-sector read
        xfer_list writes; // a one-sector write: data, then P, then Q
    };
    const row rows[] = {
        {"raid0", 2, 10, {{1, 2}}, {{1, 2}}},
        {"raid0", 2, 17, {{0, 9}}, {{0, 9}}},
        {"raid5_ls", 3, 0, {{0, 0}}, {{0, 0}, {2, 0}}},
        {"raid5_ls", 3, 1, {{1, 0}}, {{1, 0}, {2, 0}}},
        {"raid5_ls", 3, 2, {{2, 1}}, {{1, 1}, {2, 1}}},
        {"raid5_ls", 3, 3, {{0, 1}}, {{0, 1}, {1, 1}}},
        {"raid6_ls", 4, 0, {{1, 0}}, {{0, 0}, {1, 0}, {3, 0}}},
        {"raid6_ls", 4, 1, {{2, 0}}, {{0, 0}, {2, 0}, {3, 0}}},
        {"raid6_ls", 4, 2, {{0, 1}}, {{0, 1}, {2, 1}, {3, 1}}},
        {"raid6_ls", 4, 3, {{1, 1}}, {{1, 1}, {2, 1}, {3, 1}}},
        {"raid10", 4, 5, {{2, 2}}, {{2, 2}, {3, 2}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + " sector " + std::to_string(r.sector));
        names.clear();
        mem_members().clear();
        for (int i = 0; i < r.n; i++)
            add("mem://d" + std::to_string(i), 1 << 20);
        raid_set *s = open(r.type, r.n == 2 ? 8 * 512 : 512);
        ASSERT_NE(s, nullptr) << errp_str(&e);
        uint8_t buf[512] = {1};
        ASSERT_EQ(raid_read(s, r.sector, buf, 1), 0) << errp_str(&e);
        EXPECT_EQ(xfers(false), r.reads);
        clear_log();
        ASSERT_EQ(raid_write(s, r.sector, buf, 1), 0) << errp_str(&e);
        EXPECT_EQ(xfers(true), r.writes);
        raid_close(s);
    }
}

TEST_F(set_fixture, a_byte_read_takes_the_sectors_it_touches)
{
    add("mem://d0", 1 << 20);
    mem_members()["mem://d0"].data.resize(4096);
    for (int i = 0; i < 4096; i++)
        mem_members()["mem://d0"].data[size_t(i)] = uint8_t(i * 7);
    raid_set *s = open("jbod");
    ASSERT_NE(s, nullptr) << errp_str(&e);
    std::vector<uint8_t> buf(1000);
    ASSERT_EQ(raid_pread(s, buf.data(), 1000, 700), 1000);
    EXPECT_EQ(0, memcmp(buf.data(), mem_members()["mem://d0"].data.data() + 700, 1000));
    std::vector<uint64_t> sectors;
    for (auto &x : xfers(false))
        sectors.push_back(x.second);
    EXPECT_EQ(sectors, (std::vector<uint64_t>{1, 2, 3}));
    raid_close(s);
}

TEST_F(set_fixture, degraded_sizes_and_refusals)
{
    const uint64_t mib = 1 << 20;
    // raid5_ls over 100, 120 and 110 MiB members with a 512 KiB chunk.
    add("mem://a", 100 * mib);
    add("mem://b", 120 * mib);
    add("mem://c", 110 * mib);
    raid_set *s = open("raid5_ls", 512 * 1024);
    ASSERT_NE(s, nullptr) << errp_str(&e);
    EXPECT_EQ(raid_size(s), 200 * mib);
    char info[128];
    EXPECT_STREQ(raid_info_text(s, info, sizeof(info)), "raw raid5_ls chunk=512K disks=3");
    raid_close(s);

    names.push_back("RAID://SLOT/MISSING");
    s = open("raid5_ls", 512 * 1024);
    ASSERT_NE(s, nullptr) << errp_str(&e);
    EXPECT_EQ(raid_size(s), 300 * mib);
    uint8_t buf[4096];
    EXPECT_EQ(raid_pread(s, buf, sizeof(buf), 3 * 512 * 1024 - 100), int64_t(sizeof(buf)))
        << errp_str(&e);
    EXPECT_EQ(raid_pwrite(s, buf, sizeof(buf), 0), -1);
    EXPECT_STREQ(errp_str(&e), "raid5 degraded write not supported, missing disks=1");
    raid_close(s);
}

TEST_F(set_fixture, opens_that_fail)
{
    struct row {
        const char *type;
        std::vector<std::string> members; // "-" absent, "4k" a 4096-byte-sector member
        int64_t chunk;
        const char *error;
    };
    const row rows[] = {
        {"raid1", {"-", "-"}, 512, "missing disks=2 exceeds limit=1 for raid1"},
        {"raid10",
         {"-", "-", "d", "d"},
         512,
         "raid10 degraded invalid, mirror pair 0 lost 2 disks"},
        {"raid5_ls", {"d", "4k", "d"}, 512, "sector_size mismatch: 4096 != 512"},
        {"raid0", std::vector<std::string>(129, "d"), 512, "max number of disks 128"},
        {"raid0", {"d", "d"}, 256, "invalid chunk size 256"},
        {"raid7", {"d", "d"}, 512, "invalid raid option: [raid7]"},
        {"raid6_ls", {"d", "-", "-", "d"}, 512, "missing disks=2 exceeds limit=1 for raid6"},
        {"raid0", {"d", "nonexistent"}, 512, "File not found."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.error);
        names.clear();
        mem_members().clear();
        for (size_t i = 0; i < r.members.size(); i++) {
            const std::string name = "mem://d" + std::to_string(i);
            if (r.members[i] == "-")
                names.push_back("raid://slot/missing");
            else if (r.members[i] == "nonexistent")
                names.push_back("mem://none");
            else
                add(name, 1 << 20, r.members[i] == "4k" ? 4096 : 512);
        }
        EXPECT_EQ(open(r.type, r.chunk), nullptr);
        EXPECT_NE(std::string(errp_str(&e)).find(r.error), std::string::npos) << errp_str(&e);
    }
    // Raid 10 with one member of each pair absent opens.
    add("mem://x1", 1 << 20);
    add("mem://x3", 1 << 20);
    names = {"raid://slot/missing", "mem://x1", "raid://slot/missing", "mem://x3"};
    raid_set *s = open("raid10");
    EXPECT_NE(s, nullptr) << errp_str(&e);
    raid_close(s);
}

TEST_F(set_fixture, layouts_outside_md_are_refused)
{
    struct row {
        int32_t level, layout, n;
        const char *error;
    };
    const row rows[] = {
        {5, 7, 3, "unsupported raid5 layout=7"},
        {6, 4, 4, "unsupported raid6 layout=4"},
        {6, 8, 4, "unsupported raid6 layout=8"},
        {6, 20, 4, "unsupported raid6 layout=20"},
        {10, 0x201, 4, "unsupported raid10 layout=0x201"},
        {10, 0, 3, "RAID10 requires even disks"},
        {9, 0, 2, "unknown raid level=9"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.error);
        names.clear();
        mem_members().clear();
        for (int i = 0; i < r.n; i++)
            add("mem://d" + std::to_string(i), 1 << 20);
        std::vector<char *> v;
        for (auto &s : names)
            v.push_back(s.data());
        v.push_back(nullptr);
        raid_open_args a{};
        a.level = r.level;
        a.layout = r.layout;
        a.chunk = 4096;
        a.disks = v.data();
        a.e = &e;
        a.ops = &raid_test_ops;
        EXPECT_EQ(raid_open(&a), nullptr);
        EXPECT_NE(std::string(errp_str(&e)).find(r.error), std::string::npos) << errp_str(&e);
    }
}

TEST_F(set_fixture, a_failed_member_write_takes_the_member_out_of_service)
{
    // A mirror whose write fails with an ordinary I/O error leaves service:
    // later reads must not return its old data.
    add("mem://a", 1 << 20);
    add("mem://b", 1 << 20);
    mem_members()["mem://a"].fail_after = 0;
    mem_members()["mem://a"].fail_code = VERR_IO_ERROR;
    mem_members()["mem://a"].fail_writes_only = true;
    raid_set *s = open("raid1");
    ASSERT_NE(s, nullptr) << errp_str(&e);
    uint8_t in[512], out[512];
    memset(in, 0x5a, sizeof(in));
    EXPECT_EQ(raid_write(s, 3, in, 1), 0) << errp_str(&e);
    EXPECT_EQ(raid_read(s, 3, out, 1), 0) << errp_str(&e);
    EXPECT_EQ(0, memcmp(in, out, sizeof(in)));
    raid_close(s);

    // RAID 5: a parity write that fails fails the call.
    names.clear();
    mem_members().clear();
    for (int i = 0; i < 3; i++)
        add("mem://p" + std::to_string(i), 1 << 20);
    mem_member &p = mem_members()["mem://p2"]; // P of stripe 0 (left-symmetric)
    p.fail_after = 0;
    p.fail_code = VERR_IO_ERROR;
    p.fail_writes_only = true;
    s = open("raid5_ls");
    ASSERT_NE(s, nullptr) << errp_str(&e);
    EXPECT_EQ(raid_write(s, 0, in, 1), -1);
    // The set is degraded now: further writes are refused, reads still work.
    EXPECT_EQ(raid_write(s, 1, in, 1), -1);
    EXPECT_STREQ(errp_str(&e), "raid5 degraded write not supported, missing disks=1");
    EXPECT_EQ(raid_read(s, 0, out, 1), 0) << errp_str(&e);
    EXPECT_EQ(0, memcmp(in, out, sizeof(in)));
    raid_disk_stats st{};
    EXPECT_EQ(disk_array_stats(s, &st), 1);
    EXPECT_EQ(st.failed, 1);
    EXPECT_EQ(st.absent, 0);
    EXPECT_EQ(st.in_service, 2);
    raid_close(s);
}

TEST_F(set_fixture, requests_past_the_end_move_nothing)
{
    add("mem://a", 1 << 20);
    add("mem://b", 1 << 20);
    raid_set *s = open("raid0");
    ASSERT_NE(s, nullptr);
    uint8_t buf[1024] = {};
    EXPECT_EQ(raid_write(s, raid_size(s) / 512 - 1, buf, 2), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(raid_pread(s, buf, 2, raid_size(s) - 1), -1);
    EXPECT_TRUE(xfers(true).empty());
    EXPECT_TRUE(xfers(false).empty());
    raid_close(s);
}

// Fills a set through raid_pwrite with a pattern that differs per sector.
std::vector<uint8_t> fill_set(raid_set *s)
{
    std::vector<uint8_t> data(raid_size(s));
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + i / 512);
    EXPECT_EQ(raid_pwrite(s, data.data(), uint32_t(data.size()), 0), int64_t(data.size()));
    return data;
}

TEST_F(set_fixture, large_reads_take_their_members_side_by_side)
{
    const struct {
        const char *type;
        int n;
    } sets[] = {{"raid0", 2}, {"raid5_ls", 3}, {"raid6_ls", 4}, {"raid10", 4}};
    for (const auto &c : sets) {
        SCOPED_TRACE(c.type);
        names.clear();
        mem_members().clear();
        for (int i = 0; i < c.n; i++)
            add("mem://m" + std::to_string(i), 1 << 20);
        raid_set *s = open(c.type, 64 * 1024);
        ASSERT_NE(s, nullptr) << errp_str(&e);
        const std::vector<uint8_t> data = fill_set(s);
        // Each member read waits until reads of two members are in flight at
        // once (or, read one after another, gives up once).
        std::mutex mu;
        std::condition_variable cv;
        int in_flight = 0, peak = 0;
        bool gave_up = false;
        std::set<std::thread::id> threads;
        for (auto &m : mem_members())
            m.second.on_read = [&] {
                std::unique_lock<std::mutex> lk(mu);
                threads.insert(std::this_thread::get_id());
                peak = std::max(peak, ++in_flight);
                cv.notify_all();
                if (!gave_up &&
                    !cv.wait_for(lk, std::chrono::seconds(10), [&] { return peak >= 2; }))
                    gave_up = true;
                in_flight--;
            };
        std::vector<uint8_t> out(512 * 1024);
        ASSERT_EQ(raid_pread(s, out.data(), uint32_t(out.size()), 4096), int64_t(out.size()))
            << errp_str(&e);
        EXPECT_EQ(0, memcmp(out.data(), data.data() + 4096, out.size()));
        EXPECT_GE(peak, 2);
        EXPECT_GE(threads.size(), 2u);
        // A small read stays on the caller's thread, even across members.
        threads.clear();
        ASSERT_EQ(raid_pread(s, out.data(), 8192, 60 * 1024), 8192) << errp_str(&e);
        EXPECT_EQ(0, memcmp(out.data(), data.data() + 60 * 1024, 8192));
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        for (auto &m : mem_members())
            m.second.on_read = nullptr;
        raid_close(s);
    }
}

TEST_F(set_fixture, member_failures_in_side_by_side_reads)
{
    // RAID 5: a member that vanishes in mid-read is failed and its data
    // rebuilt from the others.
    for (int i = 0; i < 3; i++)
        add("mem://m" + std::to_string(i), 1 << 20);
    raid_set *s = open("raid5_ls", 64 * 1024);
    ASSERT_NE(s, nullptr) << errp_str(&e);
    std::vector<uint8_t> data = fill_set(s), out(data.size());
    mem_members()["mem://m1"].fail_after = 3;
    ASSERT_EQ(raid_pread(s, out.data(), uint32_t(out.size()), 0), int64_t(out.size()))
        << errp_str(&e);
    EXPECT_TRUE(out == data);
    raid_disk_stats st{};
    EXPECT_EQ(disk_array_stats(s, &st), 1);
    EXPECT_EQ(st.failed, 1);
    raid_close(s);

    // RAID 0: an ordinary read error fails the call with the member's cause
    // and leaves the member in service.
    names.clear();
    mem_members().clear();
    for (int i = 0; i < 3; i++)
        add("mem://m" + std::to_string(i), 1 << 20);
    s = open("raid0", 64 * 1024);
    ASSERT_NE(s, nullptr) << errp_str(&e);
    data = fill_set(s);
    out.assign(data.size(), 0);
    mem_member &bad = mem_members()["mem://m2"];
    bad.fail_after = 1;
    bad.fail_code = VERR_IO_ERROR;
    EXPECT_EQ(raid_pread(s, out.data(), 1 << 20, 0), -1);
    EXPECT_EQ(e.code, VERR_IO_ERROR) << errp_str(&e);
    EXPECT_EQ(disk_array_stats(s, &st), 0);
    bad.fail_after = -1;
    ASSERT_EQ(raid_pread(s, out.data(), uint32_t(out.size()), 0), int64_t(out.size()))
        << errp_str(&e);
    EXPECT_TRUE(out == data);
    raid_close(s);
}

// A path check that allows one directory only.
int32_t allow_dir(void *ctx, const char *path, uint32_t, char *, size_t, errp *e)
{
    const std::string dir = static_cast<const char *>(ctx);
    const std::string p = std::filesystem::weakly_canonical(path).string();
    if (p.rfind(dir + "/", 0) == 0) return 0;
    ERRP_SET(e, -10, "Permission denied (blocked by rule)");
    return -10;
}

TEST(raid_project, members_resolve_against_the_project_directory)
{
    tmp_dir dir;
    const raid_cfg c{5, 2, 3, 8};
    std::string src(raid_cfg_capacity(c), '\0');
    for (size_t i = 0; i < src.size(); i++)
        src[i] = char(i * 31 / 7);
    write_file(dir.file("src"), src);
    std::filesystem::create_directory(dir.file("set"));
    ASSERT_TRUE(raid_gen(c, dir.file("src"), dir.file("set/m")));
    const std::string project = dir.file("set/r.yxi");
    write_file(project, "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=RAID5_LS\nchunk=4K\n\n"
                        "[raid_dlist]\n0=m0\n1=m1\n2=m2\n");
    conf_ptr conf(conf_load(project.c_str()));
    ASSERT_TRUE(conf);
    errp e{};
    const std::string root = std::filesystem::canonical(dir.str()).string() + "/set";
    raid_set *s = raid_open_project("raid_raw", conf.get(), project.c_str(), PL_OF_RW, 0, &e,
                                    allow_dir, const_cast<char *>(root.c_str()));
    ASSERT_NE(s, nullptr) << errp_str(&e);
    std::string out(src.size(), '\0');
    ASSERT_EQ(raid_pread(s, out.data(), uint32_t(out.size()), 0), int64_t(out.size()));
    EXPECT_TRUE(out == src);
    raid_close(s);

    // A member outside the allowed directory is refused before it opens.
    write_file(project, "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid1\n\n"
                        "[raid_dlist]\n0=m0\n1=../src\n");
    conf.reset(conf_load(project.c_str()));
    s = raid_open_project("raid_raw", conf.get(), project.c_str(), PL_OF_RO, 0, &e, allow_dir,
                          const_cast<char *>(root.c_str()));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(e.code, -10);
    EXPECT_STREQ(errp_str(&e), "Permission denied (blocked by rule)");

    // An unknown project type.
    EXPECT_EQ(
        raid_open_project("raid_x", conf.get(), project.c_str(), PL_OF_RO, 0, &e, nullptr, nullptr),
        nullptr);
    EXPECT_STREQ(errp_str(&e), "unknown raid type [raid_x]");
}

TEST(raid_project, saved_projects_list_members_relative_to_their_directory)
{
    tmp_dir dir;
    const std::string d0 = dir.file("a.img"), d1 = dir.file("sub/b.img");
    const char *disks[] = {d0.c_str(), d1.c_str(), "raid://slot/missing", nullptr};
    errp e{};
    ASSERT_EQ(raid_save_raw_conf(dir.file("p.yxi").c_str(), "raid5_ls", 65536, disks, &e), 0)
        << errp_str(&e);
    conf_handle *conf = nullptr;
    ASSERT_EQ(raid_load_conf(dir.file("p.yxi").c_str(), "raid_raw", &conf, &e), 0);
    EXPECT_STREQ(conf_get_string(conf, "raid_dlist", "0", ""), "a.img");
    EXPECT_STREQ(conf_get_string(conf, "raid_dlist", "1", ""), "sub/b.img");
    EXPECT_STREQ(conf_get_string(conf, "raid_dlist", "2", ""), "raid://slot/missing");
    EXPECT_STREQ(conf_get_string(conf, "raid_conf", "chunk", ""), "64K");
    conf_close(conf);
    EXPECT_EQ(raid_load_conf(dir.file("p.yxi").c_str(), "raid_mdadm", &conf, &e), -2);
    EXPECT_STREQ(errp_str(&e), "Unsupported type=[raid_raw]");
}

} // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/hash/crc.h"
#include "libpart/libpart.h"

namespace
{

// The shared temporary directory, which also holds the block layer's
// client configuration.
struct part_dir : tmp_dir {
    std::string path = str();
    part_dir()
    {
        std::ofstream(path + "/yx_client.ini") << "[session/localhost]\nprot=loc\n";
        setenv("YX_ENV_CONF_DIR", path.c_str(), 1);
    }
    // A zero-filled image of the given size.
    std::string image(const std::string &name, uint64_t size) const
    {
        std::string img = path + "/" + name;
        std::ofstream{img};
        std::filesystem::resize_file(img, size);
        return img;
    }
};

std::string run(const std::string &cmd)
{
    int status = -1;
    std::string out = shell_out(cmd + " 2>/dev/null", &status);
    EXPECT_EQ(0, status) << cmd;
    return out;
}

struct vol {
    uint64_t start, count;
    std::string name;
    bool operator==(const vol &o) const { return start == o.start && count == o.count; }
};

void PrintTo(const vol &v, std::ostream *os)
{
    *os << "{" << v.start << "," << v.count << ",'" << v.name << "'}";
}

struct listing {
    int32_t rc;
    std::string kind, err;
    std::vector<vol> vols;
};

listing list_of(const std::string &path)
{
    part_list l;
    char err[LIBPART_ERR_SIZE];
    listing r;
    r.rc = libpart_get(path.c_str(), &l, err);
    r.err = err;
    if (r.rc != 0) return r;
    r.kind = l.kind_name;
    for (uint32_t i = 0; i < l.count; i++)
        r.vols.push_back({l.entries[i]->start, l.entries[i]->count, l.entries[i]->name});
    libpart_free(&l);
    EXPECT_EQ(0u, l.count);
    return r;
}

void put(const std::string &img, uint64_t at, const void *data, size_t n)
{
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(static_cast<const char *>(data), std::streamsize(n));
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> 8 * i);
}
void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> 8 * i);
}
void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// The partitions that parted lists: "n:Ss:Es:Ls:..." lines.
std::vector<vol> parted_list(const std::string &img)
{
    std::vector<vol> v;
    std::istringstream in(run("parted -s -m '" + img + "' unit s print"));
    std::string line;
    while (std::getline(in, line)) {
        unsigned n;
        unsigned long long s, e, l;
        if (sscanf(line.c_str(), "%u:%llus:%llus:%llus:", &n, &s, &e, &l) == 4)
            v.push_back({s, l, ""});
    }
    return v;
}

TEST(libpart, device_without_table_is_one_volume)
{
    part_dir t;
    std::string img = t.image("blank.img", 1 << 20);
    part_range r{};
    char err[LIBPART_ERR_SIZE];
    ASSERT_EQ(0, libpart_get_volume_range(img.c_str(), 1, &r, err)) << err;
    EXPECT_EQ(0u, r.start);
    EXPECT_EQ(1u << 20, r.length);
    EXPECT_EQ(-1, libpart_get_volume_range(img.c_str(), 2, &r, err));
    EXPECT_STREQ("vol_idx=2 valid values: 1-1", err);
    EXPECT_EQ(-1, libpart_get_volume_range(img.c_str(), 0, &r, err));
    EXPECT_STREQ("vol_idx=0 valid values: 1-1", err);
    listing l = list_of(img);
    EXPECT_EQ("volume", l.kind);
    EXPECT_EQ((std::vector<vol>{{0, 2048, ""}}), l.vols);
    EXPECT_EQ("disk or volume", l.vols.at(0).name);

    std::string tiny = t.path + "/tiny.img";
    std::ofstream(tiny) << std::string(100, 'x');
    EXPECT_EQ(-1, libpart_get_volume_range(tiny.c_str(), 1, &r, err));
    EXPECT_STREQ("invalid image file size", err);
    EXPECT_EQ(-1, libpart_get_volume_range((t.path + "/none").c_str(), 1, &r, err));
    EXPECT_STRNE("", err);
}

TEST(libpart, dos_primary_and_logical_volumes_match_sfdisk_and_open_as_windows)
{
    part_dir t;
    std::string img = t.image("d.img", 64 << 20);
    run("printf 'label: dos\\n2048,16384,83\\n18432,,5\\n20480,8192,83\\n30720,8192,83\\n' | "
        "sfdisk '" +
        img + "'");
    std::vector<vol> want;
    std::istringstream in(run("sfdisk -d '" + img + "'"));
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long s, n;
        const char *p = strstr(line.c_str(), ": start=");
        if (p && sscanf(p, ": start= %llu, size= %llu", &s, &n) == 2 &&
            !strstr(line.c_str(), "type=5"))
            want.push_back({s, n, ""});
    }
    listing l = list_of(img);
    ASSERT_EQ(0, l.rc) << l.err;
    EXPECT_EQ("MBR", l.kind);
    ASSERT_EQ(3u, want.size());
    EXPECT_EQ(want, l.vols);
    for (const vol &v : l.vols)
        EXPECT_EQ("Linux (EXT2fs/xiafs)", v.name);
    EXPECT_STREQ("HPFS, NTFS", dos_sys_ind_name(0x07));
    EXPECT_STREQ("unknown type or empty", dos_sys_ind_name(0xEF));

    for (int i = 0; i < 3; i++) {
        char mark[16];
        snprintf(mark, sizeof mark, "vol%d", i + 1);
        put(img, want[i].start * 512, mark, strlen(mark));
    }
    for (int i = 0; i < 3; i++) {
        std::string url = img + "?vol_idx=" + std::to_string(i + 1);
        char err[LIBPART_ERR_SIZE] = "";
        bd_dev *d = bd_open_errtext(url.c_str(), 0x1, err);
        ASSERT_NE(nullptr, d) << url << ": " << err;
        char got[5] = {};
        EXPECT_EQ(4, bd_pread(d, got, 4, 0));
        EXPECT_EQ("vol" + std::to_string(i + 1), std::string(got));
        EXPECT_EQ(want[i].count * 512, bd_size(d));
        bd_close(d);
    }
    part_range r;
    char err[LIBPART_ERR_SIZE];
    EXPECT_EQ(-1, libpart_get_volume_range(img.c_str(), 4, &r, err));
    EXPECT_STREQ("vol_idx=4 valid values: 1-3", err);
}

TEST(libpart, gpt_matches_sgdisk_and_renumbers_after_a_delete)
{
    part_dir t;
    std::string img = t.image("g.img", 64 << 20);
    run("sgdisk -n 1:2048:+8M -c 1:'data one' -n 2:0:+8M -t 2:8300 '" + img + "'");
    auto info = [&](int n) {
        std::string out = run("sgdisk -i " + std::to_string(n) + " '" + img + "'");
        unsigned long long first = 0, last = 0;
        sscanf(strstr(out.c_str(), "First sector:"), "First sector: %llu", &first);
        sscanf(strstr(out.c_str(), "Last sector:"), "Last sector: %llu", &last);
        size_t a = out.find("Partition name: '") + 17;
        return vol{first, last - first + 1, out.substr(a, out.find('\'', a) - a)};
    };
    vol one = info(1), two = info(2);
    listing l = list_of(img);
    ASSERT_EQ(0, l.rc) << l.err;
    EXPECT_EQ("GPT", l.kind);
    ASSERT_EQ((std::vector<vol>{one, two}), l.vols);
    EXPECT_EQ("data one", l.vols[0].name);
    EXPECT_EQ(two.name, l.vols[1].name);

    run("sgdisk -d 1 '" + img + "'");
    EXPECT_EQ((std::vector<vol>{two}), list_of(img).vols);
}

TEST(libpart, gpt_checksums_fall_back_to_the_backup_and_fail_when_both_are_bad)
{
    part_dir t;
    std::string img = t.image("g.img", 16 << 20);
    run("sgdisk -n 1:2048:+4M '" + img + "'");
    std::vector<vol> good = list_of(img).vols;
    ASSERT_EQ(1u, good.size());
    const uint8_t junk = 0x5a;
    put(img, 512 + 40, &junk, 1); // primary header field
    EXPECT_EQ(good, list_of(img).vols);
    put(img, (16 << 20) - 512 + 40, &junk, 1); // backup header
    listing l = list_of(img);
    EXPECT_EQ(-2, l.rc);
    EXPECT_EQ("GPT checksum mismatch", l.err);

    std::filesystem::resize_file(img, 0);
    std::filesystem::resize_file(img, 16 << 20);
    run("sgdisk -n 1:2048:+4M '" + img + "'");
    put(img, 1024 + 32, &junk, 1); // first LBA of entry 1 in the primary array
    EXPECT_EQ(good, list_of(img).vols);
}

TEST(libpart, gpt_with_4096_byte_blocks_is_found_at_sector_8)
{
    part_dir t;
    std::string img = t.image("g4k.img", 64 << 20);
    run("printf 'g\\nn\\n\\n\\n+8M\\nn\\n\\n\\n+8M\\nw\\n' | fdisk -b 4096 '" + img + "'");
    std::vector<vol> want;
    std::istringstream in(run("fdisk -b 4096 -l '" + img + "'"));
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long s, e, n;
        if (line.rfind(img, 0) == 0 &&
            sscanf(line.c_str() + img.size(), "%*u %llu %llu %llu", &s, &e, &n) == 3)
            want.push_back({s * 8, n * 8, ""});
    }
    ASSERT_EQ(2u, want.size());
    listing l = list_of(img);
    EXPECT_EQ("GPT", l.kind);
    EXPECT_EQ(want, l.vols);
}

TEST(libpart, apple_amiga_and_sgi_tables_hold_every_parted_partition)
{
    part_dir t;
    struct table_case {
        const char *label, *kind, *mkpart;
        size_t extra; // volumes parted does not list
    };
    const table_case cases[] = {
        {"mac", "APPLE", "mkpart p1 2048s 10239s mkpart p2 10240s 20479s", 2},
        {"amiga", "AMIGA", "mkpart p1 2048s 10239s mkpart p2 10240s 20479s", 0},
        {"dvh", "DVH", "mkpart primary 4096s 10239s mkpart primary 10240s 20479s", 0},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string img = t.image(std::string(c.label) + ".img", 32 << 20);
        run(std::string("parted -s -a none '") + img + "' mklabel " + c.label + " " + c.mkpart);
        std::vector<vol> want = parted_list(img);
        ASSERT_FALSE(want.empty());
        listing l = list_of(img);
        ASSERT_EQ(0, l.rc) << l.err;
        EXPECT_EQ(c.kind, l.kind);
        EXPECT_EQ(want.size() + c.extra, l.vols.size());
        for (const vol &w : want)
            EXPECT_NE(l.vols.end(), std::find(l.vols.begin(), l.vols.end(), w)) << w.start;
        if (c.extra) {
            EXPECT_EQ(1u, l.vols.at(0).start); // the map itself comes first
        }
    }
}

// Hand-made tables that try to loop, overflow or leave the device.
struct hostile : testing::Test {
    part_dir t;
    std::string img = t.image("h.img", 8 << 20);
    uint8_t sec[512] = {};

    void dos_entry(uint8_t *table, int i, uint8_t type, uint32_t start, uint32_t count)
    {
        uint8_t *e = table + 446 + 16 * i;
        e[4] = type;
        put_le32(e + 8, start);
        put_le32(e + 12, count);
    }
    void boot_record(uint64_t sector, std::initializer_list<std::array<uint32_t, 3>> entries)
    {
        uint8_t b[512] = {};
        int i = 0;
        for (auto &e : entries)
            dos_entry(b, i++, uint8_t(e[0]), e[1], e[2]);
        b[510] = 0x55;
        b[511] = 0xAA;
        put(img, sector * 512, b, sizeof b);
    }
    // A protective MBR and a primary GPT with its array at LBA 2, in blocks
    // of 512 << shift bytes.
    void gpt(uint32_t entries, uint32_t entry_size, uint64_t first, uint64_t last,
             uint32_t shift = 0)
    {
        boot_record(0, {{0xEE, 1, 0xFFFFFFFF}});
        const uint64_t block = 512u << shift;
        std::vector<uint8_t> arr(std::min<uint64_t>(uint64_t(entries) * entry_size, 1 << 20));
        if (arr.size() >= 128) {
            arr[0] = 1; // a type GUID
            put_le64(&arr[32], first);
            put_le64(&arr[40], last);
        }
        std::vector<uint8_t> h(block);
        memcpy(h.data(), "EFI PART", 8);
        put_le32(&h[12], 92);
        put_le64(&h[72], 2);
        put_le32(&h[80], entries);
        put_le32(&h[84], entry_size);
        put_le32(&h[88], hash_crc32(arr.data(), uint32_t(arr.size()), 0));
        put_le32(&h[16], hash_crc32(h.data(), 92, 0));
        put(img, block, h.data(), h.size());
        put(img, 2 * block, arr.data(), arr.size());
    }
};

TEST_F(hostile, extended_chains_that_loop_end_and_keep_their_volumes)
{
    log_capture logs;
    boot_record(0, {{0x83, 2048, 100}, {0x05, 4096, 4096}});
    boot_record(4096, {{0x83, 64, 64}, {0x05, 0, 100}}); // links to itself
    listing l = list_of(img);
    EXPECT_EQ((std::vector<vol>{{2048, 100, ""}, {4160, 64, ""}}), l.vols);
    EXPECT_TRUE(logs.contains("enter circular read exit\n"));

    boot_record(4096, {{0x83, 64, 64}, {0x05, 200, 100}}); // 4096 -> 4296 -> 4096
    boot_record(4296, {{0x83, 64, 64}, {0x05, 0, 100}});
    l = list_of(img);
    EXPECT_EQ(0, l.rc);
    EXPECT_GT(l.vols.size(), 100u);
    EXPECT_TRUE(logs.contains("too much nesting exit\n"));

    boot_record(4096, {{0x83, 0xFFFFFF00, 64}, {0x05, 0xFFFFFFF0, 100}}); // past the end
    EXPECT_EQ((std::vector<vol>{{2048, 100, ""}}), list_of(img).vols);
}

TEST_F(hostile, gpt_headers_with_bad_sizes_counts_or_lbas_end_cleanly)
{
    struct gpt_case {
        uint32_t entries, entry_size;
        uint64_t first, last;
        uint32_t shift;
        int32_t rc;
        size_t vols;
    };
    const gpt_case cases[] = {
        {4, 0, 64, 127, 0, -2, 0},
        {4, 100, 64, 127, 0, -2, 0},
        {0xFFFFFFFF, 128, 64, 127, 0, -2, 0},
        {4, 4096, 64, 127, 0, 0, 1},
        {4, 128, 64, 127, 3, 0, 1},
        {4, 128, 1ull << 62, (1ull << 62) + 8, 3, 0, 0},         // scaled LBAs overflow
        {4, 128, 64, UINT64_MAX, 0, 0, 0},                       // count overflows
        {4, 128, (8 << 20) / 512 - 1, (8 << 20) / 512, 0, 0, 0}, // past the end
    };
    for (const gpt_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " x " << c.entry_size << " first "
                                        << c.first << " shift " << c.shift);
        std::filesystem::resize_file(img, 0);
        std::filesystem::resize_file(img, 8 << 20);
        gpt(c.entries, c.entry_size, c.first, c.last, c.shift);
        listing l = list_of(img);
        EXPECT_EQ(c.rc, l.rc) << l.err;
        if (c.rc == 0 && c.vols) {
            EXPECT_EQ("GPT", l.kind);
            EXPECT_EQ((std::vector<vol>{{64u << c.shift, 64u << c.shift, ""}}), l.vols);
        } else if (c.rc == 0) {
            EXPECT_EQ("volume", l.kind);
        }
    }
}

TEST_F(hostile, amiga_apple_and_sgi_tables_stay_inside_the_device)
{
    auto checksum = [](uint8_t *b, uint32_t words) {
        put_be32(b + 4, words);
        put_be32(b + 8, 0);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < words; i++)
            sum += uint32_t(b[4 * i]) << 24 | b[4 * i + 1] << 16 | b[4 * i + 2] << 8 | b[4 * i + 3];
        put_be32(b + 8, uint32_t(0 - sum));
    };
    // Amiga: partition blocks 1 -> 2 -> 1.
    uint8_t b[512] = {};
    memcpy(b, "RDSK", 4);
    put_be32(b + 28, 1);
    checksum(b, 64);
    put(img, 0, b, 512);
    for (uint32_t blk : {1u, 2u}) {
        memset(b, 0, sizeof b);
        memcpy(b, "PART", 4);
        put_be32(b + 16, blk == 1 ? 2 : 1);
        put_be32(b + 140, 1);
        put_be32(b + 148, 16);
        put_be32(b + 164, 100 * blk);
        put_be32(b + 168, 100 * blk + 9);
        checksum(b, 128);
        put(img, blk * 512, b, 512);
    }
    listing l = list_of(img);
    EXPECT_EQ("AMIGA", l.kind);
    EXPECT_EQ((std::vector<vol>{{1600, 160, ""}, {3200, 160, ""}}), l.vols);

    // Apple: a map that claims a million entries.
    std::filesystem::resize_file(img, 0);
    std::filesystem::resize_file(img, 8 << 20);
    std::vector<uint8_t> map(8 << 20);
    map[0] = 0x45, map[1] = 0x52, map[2] = 0x02, map[3] = 0x00;
    for (uint32_t i = 1; i < (8 << 20) / 512; i++) {
        uint8_t *e = &map[i * 512];
        e[0] = 0x50, e[1] = 0x4D;
        put_be32(e + 4, 1000000);
        put_be32(e + 8, i);
        put_be32(e + 12, 1);
    }
    put(img, 0, map.data(), map.size());
    l = list_of(img);
    EXPECT_EQ("APPLE", l.kind);
    EXPECT_EQ((8u << 20) / 512 - 1, l.vols.size());

    // SGI: entries 8 and 10 filled; then a bad checksum.
    std::filesystem::resize_file(img, 0);
    std::filesystem::resize_file(img, 8 << 20);
    memset(b, 0, sizeof b);
    put_be32(b, 0x0BE5A941);
    put_be32(b + 312 + 12 * 8, 100);
    put_be32(b + 312 + 12 * 8 + 4, 0);
    put_be32(b + 312 + 12 * 10, 16384);
    put_be32(b + 312 + 12 * 1, 4);
    put_be32(b + 312 + 12 * 1 + 4, 0xFFFFFFF0); // past the end
    uint32_t sum = 0;
    for (int i = 0; i < 128; i++)
        sum += uint32_t(b[4 * i]) << 24 | b[4 * i + 1] << 16 | b[4 * i + 2] << 8 | b[4 * i + 3];
    put_be32(b + 20, uint32_t(0 - sum));
    put(img, 0, b, 512);
    l = list_of(img);
    EXPECT_EQ("DVH", l.kind);
    EXPECT_EQ((std::vector<vol>{{0, 100, ""}}), l.vols);
    b[300] ^= 1;
    put(img, 0, b, 512);
    EXPECT_EQ("volume", list_of(img).kind);
}

} // namespace

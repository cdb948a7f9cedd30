// The compressed block image: life of an image (new, growing, complete,
// finished, reopened, truncated, a killed writer), crafted files and stored
// blocks. Images are made by the library itself or assembled byte by byte.
#include "libyxz/image/yxz.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/tmp_files.h"
#include "libpal/memory/unique.h"
#include "libpal/os/open_flags.h"

namespace
{

constexpr uint32_t BL = 4096;
constexpr uint32_t WRITE = PL_OF_RW | PL_OF_CREAT;

// Random, text and zero pieces of 1 KiB in turn.
std::string mixed(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        switch ((i / 1024) % 3) {
        case 0: s[i] = char(rng()); break;
        case 1: s[i] = "the quick brown fox "[i % 20]; break;
        default: break;
        }
    }
    return s;
}

struct image {
    errp e{};
    yxz_file *f = nullptr;
    image(const std::string &path, uint32_t flags) { f = yxz_open(path.c_str(), flags, &e); }
    ~image() { yxz_close(f); }
    std::string read_all()
    {
        std::string out(size_t(yxz_size(f)), '\0');
        int64_t n = out.empty() ? 0 : yxz_pread(f, 0, out.data(), uint32_t(out.size()));
        EXPECT_EQ(n, int64_t(out.size())) << e.msg;
        return out;
    }
};

// Writes data as a new image in pieces of piece bytes; step in blocks.
void make(const std::string &path, const std::string &data, uint32_t step_blocks = 2,
          bool finish = true, uint32_t piece = 3 * BL)
{
    image im(path, WRITE);
    ASSERT_NE(im.f, nullptr) << im.e.msg;
    ASSERT_EQ(yxz_set_block_len(im.f, BL), 0);
    ASSERT_EQ(yxz_set_off_blksize(im.f, step_blocks * BL), 0);
    for (size_t at = 0; at < data.size(); at += piece) {
        uint32_t n = uint32_t(std::min<size_t>(piece, data.size() - at));
        ASSERT_EQ(yxz_pwrite(im.f, YXZ_CUR, data.data() + at, n), n) << im.e.msg;
    }
    if (finish) {
        ASSERT_EQ(yxz_woff_cache_write_to_file(im.f), 0) << im.e.msg;
    }
}

void put32(std::string &s, size_t at, uint32_t v)
{
    memcpy(&s[at], &v, 4);
}

void put64(std::string &s, size_t at, uint64_t v)
{
    memcpy(&s[at], &v, 8);
}

// One record: zlen, data, zero padding, zlen.
std::string record(const std::string &z, uint32_t zlen)
{
    std::string r(4, '\0');
    put32(r, 0, zlen);
    r += z;
    r.append((4 - z.size() % 4) % 4, '\0');
    r.append(4, '\0');
    put32(r, r.size() - 4, zlen);
    return r;
}

std::string lz4(const std::string &raw)
{
    std::string out(size_t(LZ4_compressBound(int(raw.size()))), '\0');
    int n = LZ4_compress_default(raw.data(), out.data(), int(raw.size()), int(out.size()));
    out.resize(size_t(n));
    return out;
}

// A header as the writer makes it.
std::string header(uint64_t file_len, uint32_t block_len = BL, uint32_t step = 2 * BL)
{
    std::string h(64, '\0');
    memcpy(&h[0], "YXZ0", 4);
    h[4] = 1;
    put32(h, 8, 1);
    put32(h, 12, block_len);
    put32(h, 16, 512);
    put64(h, 24, file_len);
    put32(h, 32, step);
    return h;
}

} // namespace

TEST(yxz_life, empty_file_is_a_new_image_written_from_its_first_block)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    write_file(p, "");
    {
        image im(p, WRITE);
        ASSERT_NE(im.f, nullptr) << im.e.msg;
        EXPECT_TRUE(yxz_is_new(im.f));
        EXPECT_EQ(yxz_size(im.f), 0);
    }
    EXPECT_EQ(read_file(p), "");
    EXPECT_FALSE(std::filesystem::exists(p + "_off"));
    std::string data = mixed(5 * BL, 1);
    {
        image im(p, WRITE);
        ASSERT_EQ(yxz_set_block_len(im.f, BL), 0);
        ASSERT_EQ(yxz_pwrite(im.f, YXZ_CUR, data.data(), uint32_t(data.size())), int64_t(data.size()));
        EXPECT_FALSE(yxz_is_new(im.f));
        EXPECT_EQ(read_file(p).substr(0, 4), "YXZ0");
    }
    image ro(p, PL_OF_RO);
    ASSERT_NE(ro.f, nullptr) << ro.e.msg;
    EXPECT_EQ(ro.read_all(), data);
    EXPECT_EQ(yxz_size_type(ro.f), uint32_t(YXZ_SIZE_GROWING));
}

TEST(yxz_life, files_that_are_no_image_fail_with_their_status)
{
    struct {
        std::string bytes;
        int32_t code;
    } cases[] = {{"Y", VERR_INVALID_FILE_HEAD},
                 {std::string(63, 'Y'), VERR_INVALID_FILE_HEAD},
                 {"XYZ0" + std::string(60, '\0'), VERR_INVALID_MAGIC}};
    tmp_dir d;
    for (auto &c : cases) {
        std::string p = d.file("x.yxz");
        write_file(p, c.bytes);
        for (uint32_t flags : {uint32_t(PL_OF_RO), WRITE}) {
            image im(p, flags);
            EXPECT_EQ(im.f, nullptr);
            EXPECT_EQ(im.e.code, c.code) << c.bytes.size();
            EXPECT_EQ(read_file(p), c.bytes);
        }
    }
}

TEST(yxz_life, short_block_completes_the_image_and_only_the_tail_takes_writes)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string data = mixed(2 * BL + 100, 2);
    image im(p, WRITE);
    ASSERT_EQ(yxz_set_block_len(im.f, BL), 0);
    ASSERT_EQ(yxz_pwrite(im.f, YXZ_CUR, data.data(), 2 * BL), 2 * BL);
    EXPECT_EQ(yxz_size_type(im.f), uint32_t(YXZ_SIZE_GROWING));
    for (uint64_t off : {uint64_t(0), uint64_t(BL), uint64_t(3 * BL)}) {
        EXPECT_EQ(yxz_pwrite(im.f, off, data.data(), BL), -1);
        EXPECT_STREQ(im.e.msg, "Only supports tail write data");
    }
    ASSERT_EQ(yxz_pwrite(im.f, 2 * BL, data.data() + 2 * BL, 100), 100);
    EXPECT_EQ(yxz_size_type(im.f), uint32_t(YXZ_SIZE_COMPLETE));
    EXPECT_EQ(yxz_pwrite(im.f, YXZ_CUR, data.data(), BL), -1);
    EXPECT_EQ(im.e.code, VERR_WRITE_PROTECT);
    EXPECT_STREQ(im.e.msg, "Write protect error.");
    EXPECT_EQ(im.read_all(), data);
    // the length is in the header at once
    image ro(p, PL_OF_RO);
    EXPECT_EQ(yxz_size(ro.f), int64_t(data.size()));
    EXPECT_EQ(ro.read_all(), data);
}

TEST(yxz_life, reads_are_cut_at_the_end_and_use_the_index)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string data = mixed(40 * BL + 123, 3);
    make(p, data, 4);
    image ro(p, PL_OF_RO);
    ASSERT_NE(ro.f, nullptr) << ro.e.msg;
    EXPECT_TRUE(yxz_has_tail_index(ro.f));
    std::mt19937 rng(9);
    std::string buf(3 * BL, '\0');
    for (int i = 0; i < 300; ++i) {
        uint64_t off = rng() % (data.size() + 10);
        uint32_t len = 1 + rng() % uint32_t(buf.size());
        int64_t n = yxz_pread(ro.f, off, buf.data(), len);
        uint64_t want = off >= data.size() ? 0 : std::min<uint64_t>(len, data.size() - off);
        ASSERT_EQ(n, int64_t(want)) << off;
        ASSERT_EQ(buf.substr(0, size_t(want)), data.substr(size_t(std::min<uint64_t>(off, data.size())), size_t(want)));
    }
    EXPECT_LE(yxz_walk_max(ro.f), 4u);
}

TEST(yxz_life, finished_image_reopened_for_writing_keeps_every_block)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string a = mixed(10 * BL, 4), b = mixed(5 * BL + 7, 5);
    make(p, a);
    {
        image im(p, WRITE | PL_OF_APPEND);
        ASSERT_NE(im.f, nullptr) << im.e.msg;
        EXPECT_FALSE(yxz_has_tail_index(im.f));
        EXPECT_TRUE(std::filesystem::exists(p + "_off"));
        EXPECT_EQ(yxz_size(im.f), int64_t(a.size()));
        ASSERT_EQ(yxz_pwrite(im.f, YXZ_CUR, b.data(), uint32_t(b.size())), int64_t(b.size())) << im.e.msg;
        ASSERT_EQ(yxz_woff_cache_write_to_file(im.f), 0);
    }
    image ro(p, PL_OF_RO);
    ASSERT_NE(ro.f, nullptr) << ro.e.msg;
    EXPECT_TRUE(yxz_has_tail_index(ro.f));
    EXPECT_EQ(ro.read_all(), a + b);
    EXPECT_FALSE(std::filesystem::exists(p + "_off"));
}

TEST(yxz_life, plain_open_leaves_the_side_file_alone)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string a = mixed(9 * BL, 6);
    make(p, a, 2, false);
    std::string side = read_file(p + "_off");
    ASSERT_EQ(side.size(), 16u + 8 * 4);
    {
        image plain(p, 0);
        ASSERT_NE(plain.f, nullptr) << plain.e.msg;
        EXPECT_EQ(plain.read_all(), a);
    }
    EXPECT_EQ(read_file(p + "_off"), side);
    // a writer without the side file rebuilds it
    std::filesystem::remove(p + "_off");
    {
        image im(p, WRITE);
        ASSERT_NE(im.f, nullptr) << im.e.msg;
    }
    EXPECT_EQ(read_file(p + "_off"), side);
    // one of another image is refused
    std::string other = side;
    other[0] ^= 1;
    write_file(p + "_off", other);
    image im(p, WRITE);
    EXPECT_EQ(im.f, nullptr);
    EXPECT_EQ(im.e.code, VERR_INVALID_FILE_HEAD);
}

TEST(yxz_life, truncating_to_zero_starts_a_new_image)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string a = mixed(6 * BL, 7), b = mixed(3 * BL + 5, 8);
    make(p, a);
    {
        image im(p, WRITE);
        EXPECT_FALSE(yxz_truncate(im.f, 5));
        EXPECT_EQ(im.e.code, VERR_NOT_IMPLEMENTED);
        ASSERT_TRUE(yxz_truncate(im.f, 0)) << im.e.msg;
        EXPECT_TRUE(yxz_is_new(im.f));
        EXPECT_EQ(yxz_size(im.f), 0);
        ASSERT_EQ(yxz_pwrite(im.f, 0, b.data(), uint32_t(b.size())), int64_t(b.size())) << im.e.msg;
    }
    image ro(p, PL_OF_RO);
    ASSERT_NE(ro.f, nullptr) << ro.e.msg;
    EXPECT_EQ(ro.read_all(), b);
}

// Writes blocks whole blocks in a child process, syncing after sync_at
// (none when negative), and kills it once every block is acknowledged.
void killed_writer(const std::string &p, const std::string &data, int blocks, int sync_at)
{
    os_unique_fd rd, wr;
    ASSERT_EQ(os_unique_pipe(rd, wr, 0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rd.reset();
        errp e{};
        yxz_file *f = yxz_open(p.c_str(), WRITE, &e);
        if (!f || yxz_set_block_len(f, BL) != 0 || yxz_set_off_blksize(f, 4 * BL) != 0) _exit(1);
        for (int i = 0; i < blocks; ++i) {
            if (yxz_pwrite(f, YXZ_CUR, data.data() + size_t(i) * BL, BL) != BL) _exit(1);
            if (i == sync_at && !yxz_sync(f)) _exit(1);
            if (write(wr.get(), "x", 1) != 1) _exit(1);
        }
        pause();
        _exit(0);
    }
    wr.reset();
    char c;
    for (int i = 0; i < blocks; ++i)
        ASSERT_EQ(read(rd.get(), &c, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(yxz_life, synced_and_acknowledged_blocks_survive_a_killed_writer)
{
    const int blocks = 21;
    for (int sync_at : {-1, 5}) {
        SCOPED_TRACE(sync_at);
        tmp_dir d;
        std::string p = d.file("a.yxz");
        std::string data = mixed(blocks * BL, 9);
        killed_writer(p, data, blocks, sync_at);
        std::string file = read_file(p), side = read_file(p + "_off");
        // the header holds the length of the sync only, yet a reader gets
        // every acknowledged block, and leaves both files as they are
        uint64_t stored = 0;
        memcpy(&stored, file.data() + 24, 8);
        EXPECT_EQ(stored, sync_at < 0 ? 0u : uint64_t(sync_at + 1) * BL);
        {
            image ro(p, PL_OF_RO);
            ASSERT_NE(ro.f, nullptr) << ro.e.msg;
            EXPECT_EQ(yxz_size(ro.f), int64_t(data.size()));
            EXPECT_EQ(yxz_size_type(ro.f), uint32_t(YXZ_SIZE_GROWING));
            EXPECT_EQ(ro.read_all(), data);
        }
        // a torn record behind the last whole one: left out by a reader,
        // cut by a writer
        std::string torn(4, '\0');
        put32(torn, 0, 100);
        torn += "partial";
        write_file(p, file + torn);
        {
            image ro(p, 0);
            ASSERT_NE(ro.f, nullptr) << ro.e.msg;
            EXPECT_EQ(ro.read_all(), data);
        }
        EXPECT_EQ(read_file(p), file + torn);
        EXPECT_EQ(read_file(p + "_off"), side);
        // more than a torn record behind them is damage: no length is
        // guessed, for a reader as for a writer
        write_file(p, file + std::string(3 * BL, 'z'));
        for (uint32_t flags : {uint32_t(PL_OF_RO), WRITE}) {
            image im(p, flags);
            EXPECT_EQ(im.f, nullptr);
            EXPECT_EQ(im.e.code, VERR_INVALID_FILE_BODY);
        }
        write_file(p, file + torn);
        std::string more = mixed(2 * BL + 3, 10);
        {
            image im(p, WRITE);
            ASSERT_NE(im.f, nullptr) << im.e.msg;
            EXPECT_EQ(yxz_size(im.f), int64_t(data.size()));
            ASSERT_EQ(yxz_pwrite(im.f, data.size(), more.data(), uint32_t(more.size())),
                      int64_t(more.size()))
                << im.e.msg;
        }
        image ro(p, PL_OF_RO);
        ASSERT_NE(ro.f, nullptr) << ro.e.msg;
        EXPECT_EQ(ro.read_all(), data + more);
    }
}

TEST(yxz_bad, damage_behind_the_last_whole_record_is_never_cut)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string data = mixed(9 * BL, 14);
    make(p, data, 4, false);
    std::string all = read_file(p);
    // the last record's trailing word, then more than one record of bytes
    std::string bad = all;
    bad[bad.size() - 1] ^= 0x40;
    bad += std::string(3 * BL, 'z');
    write_file(p, bad);
    {
        image im(p, WRITE);
        EXPECT_EQ(im.f, nullptr);
        EXPECT_EQ(im.e.code, VERR_INVALID_FILE_BODY);
    }
    EXPECT_EQ(read_file(p), bad);
    // a reader keeps to the stored length, which the records still hold
    image ro(p, PL_OF_RO);
    ASSERT_NE(ro.f, nullptr) << ro.e.msg;
    EXPECT_EQ(ro.read_all(), data);
}

TEST(yxz_bad, crafted_headers_fail_the_open)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string data = mixed(7 * BL + 9, 11);
    make(p, data);
    const std::string good = read_file(p);
    uint64_t off_cache;
    memcpy(&off_cache, &good[40], 8);
    struct {
        const char *what;
        size_t at;
        uint64_t value;
        int width;
        int32_t code;
    } cases[] = {
        {"block_len 0", 12, 0, 4, VERR_INVALID_FILE_HEAD},
        {"block_len too big", 12, YXZ_MAX_BLOCK_LEN + 1, 4, VERR_INVALID_FILE_HEAD},
        {"step below a block", 32, BL - 1, 4, VERR_INVALID_FILE_HEAD},
        {"negative file_len", 24, uint64_t(1) << 63, 8, VERR_INVALID_FILE_HEAD},
        {"file_len the records cannot hold", 24, uint64_t(1) << 40, 8, VERR_INVALID_FILE_HEAD},
        {"negative off_cache", 40, uint64_t(1) << 63, 8, VERR_INVALID_FILE_HEAD},
        {"tail words differ", good.size() - 4, 0x80000009, 4, VERR_INVALID_PARAMETER},
        {"tail without the high bit", off_cache, 8, 4, VERR_INVALID_PARAMETER},
    };
    for (auto &c : cases) {
        std::string bad = good;
        if (c.width == 4)
            put32(bad, c.at, uint32_t(c.value));
        else
            put64(bad, c.at, c.value);
        write_file(p, bad);
        image im(p, PL_OF_RO);
        EXPECT_EQ(im.f, nullptr) << c.what;
        EXPECT_EQ(im.e.code, c.code) << c.what;
    }
}

TEST(yxz_bad, crafted_records_fail_the_read)
{
    tmp_dir d;
    std::string p = d.file("a.yxz");
    std::string raw = mixed(BL, 12);
    std::string z = lz4(raw);
    struct {
        const char *what;
        std::string rec;
        int32_t code;
    } cases[] = {
        {"zlen 0", record("", 0), VERR_IO_ERROR},
        {"zlen above two blocks", record(z, 2 * BL + 1), VERR_INVALID_FILE_BODY},
        {"block unpacks short",
         record(lz4(raw.substr(0, BL / 2)), uint32_t(lz4(raw.substr(0, BL / 2)).size())),
         VERR_INVALID_FILE_BODY},
        {"not the codec's data", record(std::string(64, '\xff'), 64), VERR_IO_ERROR},
    };
    for (auto &c : cases) {
        write_file(p, header(2 * BL) + record(z, uint32_t(z.size())) + c.rec);
        image im(p, PL_OF_RO);
        ASSERT_NE(im.f, nullptr) << c.what << im.e.msg;
        std::string buf(2 * BL, 'q');
        EXPECT_EQ(yxz_pread(im.f, 0, buf.data(), BL), BL);
        EXPECT_EQ(yxz_pread(im.f, BL, buf.data(), BL), -1) << c.what;
        EXPECT_EQ(im.e.code, c.code) << c.what;
        EXPECT_EQ(yxz_pread(im.f, BL + 10, buf.data(), 10), -1) << c.what;
    }
}

TEST(yxz_bad, stored_blocks_are_checked_before_they_are_appended)
{
    tmp_dir d;
    std::string src = d.file("s.yxz"), dst = d.file("d.yxz");
    std::string data = mixed(3 * BL, 13);
    make(src, data, 2, false);
    image s(src, PL_OF_RO);
    image t(dst, WRITE);
    ASSERT_EQ(yxz_set_block_len(t.f, BL), 0);
    std::string z(2 * BL, '\0');
    uint32_t zlen = 0;
    EXPECT_EQ(yxz_preadz(s.f, 0, z.data(), 10, &zlen), -1);
    EXPECT_EQ(s.e.code, VERR_INVALID_PARAMETER);
    ASSERT_EQ(yxz_preadz(s.f, 0, z.data(), uint32_t(z.size()), &zlen), BL);
    struct {
        const char *what;
        uint32_t len, zlen;
    } bad[] = {
        {"high bit", BL, zlen | YXZ_TAIL_BIT},
        {"zlen above two blocks", BL, 2 * BL + 1},
        {"unpacks longer", BL / 2, zlen},
        {"unpacks shorter", BL, zlen - 1},
    };
    for (auto &c : bad) {
        EXPECT_EQ(yxz_pwritez(t.f, YXZ_CUR, z.data(), c.len, c.zlen), -1) << c.what;
        EXPECT_EQ(t.e.code, VERR_INVALID_FILE_BODY) << c.what;
        EXPECT_EQ(read_file(dst), "") << c.what;
    }
    for (uint64_t off = 0; off < data.size(); off += BL) {
        int64_t n = yxz_preadz(s.f, off ? YXZ_CUR : 0, z.data(), uint32_t(z.size()), &zlen);
        ASSERT_EQ(n, BL);
        ASSERT_EQ(yxz_pwritez(t.f, YXZ_CUR, z.data(), BL, zlen), BL) << t.e.msg;
    }
    EXPECT_EQ(yxz_preadz(s.f, YXZ_CUR, z.data(), uint32_t(z.size()), &zlen), 0);
    EXPECT_EQ(t.read_all(), data);
}

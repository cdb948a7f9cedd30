#include "libpal/hash/mfile_hash.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../os/posix/child_util.h"
#include "../os/vfile_peer.h"
#include "common/log_capture.h"
#include "common/machine.h"

namespace
{

// The first word of a checksum tool's output line.
std::string peer_sum(const std::string &tool, const std::string &path)
{
    std::string out = vfile_test::run(tool + " " + vfile_test::q(path));
    return out.substr(0, out.find(' '));
}

std::string file_hash(mfile_hash *h, const std::string &path, uint64_t size)
{
    char out[64] = "(none)";
    mfile_hash_file(h, path.c_str(), size, out, sizeof out);
    return out;
}

} // namespace

TEST(mfile_hash, algorithms_match_their_peers)
{
    {
        log_capture cap;
        EXPECT_EQ(mfile_hash_init("sha1", 100), nullptr);
        EXPECT_TRUE(cap.contains("invalid algo=[sha1]"));
        EXPECT_EQ(mfile_hash_init(nullptr, 100), nullptr);
    }
    vfile_test::temp_dir dir;
    const std::string check = dir.file("check");
    vfile_test::write_file(check, "123456789");
    std::mt19937 gen(7);
    std::string big(300000, '\0');
    for (auto &c : big)
        c = char(gen());
    const std::string bigf = dir.file("big");
    vfile_test::write_file(bigf, big);

    for (const char *algo : {"crc32c", "crc32c_s"}) {
        mfile_hash *h = mfile_hash_init(algo, 1 << 20);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(file_hash(h, check, 9), "e3069283") << algo;
        mfile_hash_exit(h);
    }
    mfile_hash *md5 = mfile_hash_init("md5", 1 << 20);
    mfile_hash *xxh = mfile_hash_init("xxh3", 1 << 20);
    ASSERT_TRUE(md5 && xxh);
    for (const std::string &f : {check, bigf}) {
        uint64_t size = vfile_test::read_file(f).size();
        EXPECT_EQ(file_hash(md5, f, size), peer_sum("md5sum", f));
        EXPECT_EQ(file_hash(xxh, f, size), peer_sum("xxhsum -H2", f));
        char out[64];
        for (int32_t algo : {MFILE_HASH_MD5, MFILE_HASH_XXH3, MFILE_HASH_CRC32C}) {
            ASSERT_EQ(mfile_hash_path(f.c_str(), algo, out, sizeof out), 0);
            char buf_text[64];
            mfile_hash *h = mfile_hash_init(algo == MFILE_HASH_MD5    ? "md5"
                                            : algo == MFILE_HASH_XXH3 ? "xxh3"
                                                                      : "crc32c",
                                            -1);
            mfile_hash_file(h, f.c_str(), size, buf_text, sizeof buf_text);
            EXPECT_STREQ(out, buf_text);
            mfile_hash_exit(h);
        }
    }
    char out[64];
    EXPECT_EQ(mfile_hash_path(check.c_str(), MFILE_HASH_CRC32C_S, out, sizeof out), -1);
    EXPECT_EQ(mfile_hash_path(dir.file("none").c_str(), MFILE_HASH_MD5, out, sizeof out), -1);
    EXPECT_EQ(mfile_hash_path(nullptr, MFILE_HASH_MD5, out, sizeof out), -1);

    // Only the first size bytes count; nothing for an empty file or one
    // above the limit.
    vfile_test::write_file(dir.file("head"), big.substr(0, 9));
    EXPECT_EQ(file_hash(md5, bigf, 9), peer_sum("md5sum", dir.file("head")));
    vfile_test::write_file(dir.file("empty"), "");
    EXPECT_EQ(file_hash(md5, dir.file("empty"), 0), "(none)");
    mfile_hash *small = mfile_hash_init("md5", 100);
    EXPECT_EQ(file_hash(small, bigf, big.size()), "(none)");
    mfile_hash_exit(small);
    // A file that shrank since its size was taken: the bytes that are there.
    EXPECT_EQ(file_hash(md5, check, 50), peer_sum("md5sum", check));

    int fd = open(bigf.c_str(), O_RDONLY);
    char fd_text[64] = "";
    EXPECT_EQ(mfile_hash_fd(md5, fd, big.size(), fd_text, sizeof fd_text), 0);
    close(fd);
    EXPECT_EQ(std::string(fd_text), peer_sum("md5sum", bigf));
    EXPECT_EQ(file_hash(md5, dir.file("missing"), 5), "E=-102");
    std::string bigp = bigf;
    chmod(bigp.c_str(), 0600);
    if (geteuid() == 0) {
        int rc = posix_test::in_child([&] {
            if (setresuid(65534, 65534, 65534) != 0) return 10;
            return file_hash(md5, bigp, 10) == "E=-38" ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    }
    mfile_hash_exit(md5);
    mfile_hash_exit(xxh);
    mfile_hash_exit(nullptr);
}

TEST(mfile_hash, attribute_values_and_comparison)
{
    vfile_test::temp_dir dir;
    if (!vfile_test::has_user_xattr(dir.path())) GTEST_SKIP() << "no user xattrs on this file system";
    const std::string f = dir.file("f");
    vfile_test::write_file(f, "");
    ASSERT_EQ(setxattr(f.c_str(), "user.k", "vv", 2, 0), 0);
    vfile_test::write_file(dir.file("value"), "vv");
    mfile_hash *h = mfile_hash_init("md5", 1000);
    char out[64] = "(none)";
    EXPECT_EQ(mfile_hash_xattr(h, f.c_str(), "user.k", 2, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), peer_sum("md5sum", dir.file("value")));
    strcpy(out, "(none)");
    mfile_hash_xattr(h, f.c_str(), "user.none", 2, out, sizeof out);
    EXPECT_EQ(strncmp(out, "E=", 2), 0) << out;
    strcpy(out, "(none)");
    mfile_hash_xattr(h, f.c_str(), "user.k", 0, out, sizeof out);
    EXPECT_STREQ(out, "(none)");
    mfile_hash_xattr(h, f.c_str(), "user.k", 5000, out, sizeof out); // above the limit
    EXPECT_STREQ(out, "(none)");
    mfile_hash_exit(h);

    const struct {
        const char *a, *b;
        int32_t want;
    } rows[] = {{"abc", "abc", 1}, {"abc", "abd", 0},  {"E=-102", "E=-102", -1},
                {"", "", -1},      {nullptr, "a", -1}, {"a", "E=-1", -1}};
    for (const auto &r : rows)
        EXPECT_EQ(mfile_hash_equal(r.a, r.b), r.want);
}

// Files of several pieces stream through a buffer of one piece: the digest
// equals the peers' and the buffer never holds the whole file.
TEST(mfile_hash, large_files_stream_in_pieces)
{
    vfile_test::temp_dir dir;
    const std::string f = dir.file("big");
    std::mt19937 gen(11);
    std::string data((5u << 20) + 12345, '\0');
    for (auto &c : data)
        c = char(gen());
    vfile_test::write_file(f, data);
    const struct {
        const char *name;
        int32_t algo;
        std::string peer;
    } rows[] = {
        {"md5", MFILE_HASH_MD5, peer_sum("md5sum", f)},
        {"xxh3", MFILE_HASH_XXH3, peer_sum("xxhsum -H2", f)},
        {"crc32c", MFILE_HASH_CRC32C, peer_sum("rhash --printf='%{crc32c}\\n'", f)},
        {"crc32c_s", MFILE_HASH_CRC32C, peer_sum("rhash --printf='%{crc32c}\\n'", f)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.peer.size(), r.algo == MFILE_HASH_CRC32C ? 9u : 32u) << r.peer; // with "\n"
        const std::string want = r.peer.substr(0, r.algo == MFILE_HASH_CRC32C ? 8 : 32);
        mfile_hash *h = mfile_hash_init(r.name, -1); // -1: no limit
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(file_hash(h, f, data.size()), want);
        EXPECT_LE(h->buf.capacity, 2u << 20);
        int fd = open(f.c_str(), O_RDONLY);
        char fd_text[64] = "";
        EXPECT_EQ(mfile_hash_fd(h, fd, data.size(), fd_text, sizeof fd_text), 0);
        close(fd);
        EXPECT_EQ(std::string(fd_text), want);
        EXPECT_LE(h->buf.capacity, 2u << 20);
        // A size the listing took before the file grew: only those bytes.
        vfile_test::write_file(dir.file("head"), data.substr(0, (2u << 20) + 1));
        EXPECT_EQ(file_hash(h, f, (2u << 20) + 1), file_hash(h, dir.file("head"), (2u << 20) + 1));
        char out[64];
        ASSERT_EQ(mfile_hash_path(f.c_str(), r.algo, out, sizeof out), 0);
        EXPECT_EQ(out, want);
        mfile_hash_exit(h);
    }
    // The limit is an int32 made 64-bit with its sign: 100 stays 100.
    mfile_hash *h = mfile_hash_init("md5", 100);
    EXPECT_EQ(file_hash(h, f, 101), "(none)");
    mfile_hash_exit(h);
}

TEST(mfile_hash, attribute_value_matches_getfattr)
{
    vfile_test::temp_dir dir;
    if (!vfile_test::has_user_xattr(dir.path())) GTEST_SKIP() << "no user xattrs on this file system";
    ASSERT_TRUE(installed("getfattr"));
    const std::string f = dir.file("f");
    vfile_test::write_file(f, "x");
    std::string value(3000, '\0');
    std::mt19937 gen(5);
    for (auto &c : value)
        c = char('a' + gen() % 26);
    ASSERT_EQ(setxattr(f.c_str(), "user.x", value.data(), value.size(), 0), 0);
    const std::string peer =
        vfile_test::run("getfattr --only-values -n user.x " + vfile_test::q(f) + " | md5sum");
    mfile_hash *h = mfile_hash_init("md5", -1);
    char out[64] = "(none)";
    EXPECT_EQ(mfile_hash_xattr(h, f.c_str(), "user.x", value.size(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), peer.substr(0, 32));
    // A size far beyond any value cannot make the buffer that large.
    strcpy(out, "(none)");
    EXPECT_EQ(mfile_hash_xattr(h, f.c_str(), "user.x", 3ull << 30, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), peer.substr(0, 32));
    EXPECT_LE(h->buf.capacity, 65536u + 4096u);
    mfile_hash_exit(h);
}

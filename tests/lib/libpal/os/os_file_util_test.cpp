#include "libpal/os/os_file_util.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../network/net_peer.h"
#include "libpal/memory/mem.h"

namespace
{

std::string cat(const std::string &path)
{
    char *t = os_cat(path.c_str());
    if (!t) return "(null)";
    std::string s(t);
    os_free(t);
    return s;
}

} // namespace

TEST(os_file_util, cat_reads_text_without_its_bom)
{
    net_test::temp_dir dir;
    std::ofstream(dir.file("bom"), std::ios::binary) << "\xEF\xBB\xBFhello\n";
    std::ofstream(dir.file("plain"), std::ios::binary) << "02:fc:00:00:00:01\n";
    std::ofstream(dir.file("short_bom"), std::ios::binary) << "\xEF\xBB";
    std::ofstream(dir.file("empty"), std::ios::binary) << "";
    std::ofstream(dir.file("nul"), std::ios::binary) << std::string("ab\0cd", 5);
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += std::to_string(i) + ",";
    std::ofstream(dir.file("big"), std::ios::binary) << big;

    EXPECT_EQ(cat(dir.file("bom")), "hello\n");
    EXPECT_EQ(cat(dir.file("plain")), "02:fc:00:00:00:01\n");
    EXPECT_EQ(cat(dir.file("short_bom")), "\xEF\xBB");
    EXPECT_EQ(cat(dir.file("empty")), "(null)");
    EXPECT_EQ(cat(dir.file("missing")), "(null)");
    EXPECT_EQ(cat(dir.path()), "(null)"); // a read error, not an empty text
    EXPECT_EQ(cat(dir.file("nul")), "ab"); // text: it ends at the first NUL
    EXPECT_EQ(cat(dir.file("big")), big);
    EXPECT_EQ(cat(dir.file("big")).size(), big.size());
}

#include <sys/stat.h>
#include <unistd.h>

#include "libpal/comm/verr.h"
#include "libpal/os/os_stat.h"
#include "vfile_peer.h"

TEST(os_file_util, path_types_and_directory_chains)
{
    vfile_test::temp_dir dir;
    vfile_test::write_file(dir.file("f"), "x");
    symlink("f", dir.file("l").c_str());
    mkfifo(dir.file("p").c_str(), 0600);
    struct row {
        std::string path;
        uint32_t type;
    };
    const row rows[] = {{dir.file("f"), 2},  {dir.file("l"), 2}, {dir.path(), 1},
                        {dir.file("p"), 3},  {"/dev/null", 3},   {dir.file("none"), 0},
                        {dir.file("l/x"), 0}};
    for (const row &r : rows)
        EXPECT_EQ(os_stat_type(r.path.c_str()), r.type) << r.path;

    // Both separators, existing parts and a trailing separator.
    EXPECT_EQ(os_mkdirs((dir.path() + "\\a\\b/c").c_str()), 0);
    EXPECT_EQ(os_stat_type(dir.file("a/b/c").c_str()), 1u);
    EXPECT_EQ(os_mkdirs(dir.file("a/b/c").c_str()), 0); // exists
    EXPECT_EQ(os_mkdirs(dir.file("a/d/").c_str()), 0);
    EXPECT_EQ(os_stat_type(dir.file("a/d").c_str()), 1u);
    EXPECT_EQ(os_mkdirs(dir.file("f/sub").c_str()), -1); // a file in the way
    EXPECT_EQ(os_mkdirs_parent(dir.file("m/n/leaf").c_str()), 0);
    EXPECT_EQ(os_stat_type(dir.file("m/n").c_str()), 1u);
    EXPECT_EQ(os_stat_type(dir.file("m/n/leaf").c_str()), 0u);
    EXPECT_EQ(os_mkdirs_parent("leaf"), -1);
    EXPECT_EQ(vfile_test::trim(vfile_test::run("stat -c %a " + vfile_test::q(dir.file("m")))),
              "755");

    EXPECT_EQ(os_rmdir2(dir.file("a").c_str(), nullptr, nullptr), -1); // not empty
    EXPECT_EQ(os_rmdir2(dir.file("a/d").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(os_remove2(dir.file("a/b/c").c_str(), nullptr, nullptr), 0); // an empty directory
    EXPECT_EQ(os_remove(dir.file("l").c_str()), 0);                        // the link, not its file
    EXPECT_EQ(os_stat_type(dir.file("f").c_str()), 2u);
}

TEST(os_file_util, removal_by_spec)
{
    vfile_test::temp_dir dir;
    auto spec = [](std::initializer_list<std::string> items) {
        std::string s;
        for (const auto &i : items) {
            s += i;
            s.push_back('\0');
        }
        s.push_back('\0');
        return s;
    };
    std::string f = dir.file("f");
    vfile_test::write_file(f, "x");
    EXPECT_EQ(os_remove_spec_imp(spec({f, "A", "n"}).c_str()), -1);
    EXPECT_EQ(errno, os_verr_to_errno(VERR_NOT_SUPPORTED));
    EXPECT_EQ(os_remove_spec_imp(std::string("\0\0", 2).c_str()), -1);
    EXPECT_EQ(errno, os_verr_to_errno(VERR_INVALID_PARAMETER));
    EXPECT_EQ(os_remove_spec_imp(spec({f}).c_str()), 0);
    EXPECT_NE(access(f.c_str(), F_OK), 0);
}

#include <csignal>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>

#include "libpal/string/str_size.h"
#include "posix/child_util.h"

namespace
{

std::string zz_list(std::initializer_list<std::string> items)
{
    std::string s;
    for (const auto &i : items) {
        s += i;
        s.push_back('\0');
    }
    s.push_back('\0');
    return s;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(gen());
    return s;
}

// Limits the file size in a forked child, where writing past it fails with
// EFBIG instead of a signal.
template <class F> int with_small_fsize(rlim_t limit, F fn)
{
    return posix_test::in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 100;
        return fn();
    });
}

} // namespace

TEST(os_file_util, whole_file_reads)
{
    vfile_test::temp_dir dir;
    vfile_test::write_file(dir.file("ten"), "0123456789");
    const std::string bin = random_bytes(10000, 1) + std::string("\0z", 2);
    vfile_test::write_file(dir.file("bin"), bin);
    vfile_test::write_file(dir.file("empty"), "");

    size_t len = 99;
    char *t = os_file_read_text_max(dir.file("ten").c_str(), 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, 5), std::string("0123\0", 5));
    os_free(t);
    void *b = os_file_read_max(dir.file("ten").c_str(), 4, &len);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::string(static_cast<char *>(b), len), "0123");
    os_free(b);
    b = os_file_read_all(dir.file("bin").c_str(), &len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(b), len), bin);
    os_free(b);
    b = os_file_read_all_imp(dir.file("bin").c_str(), UINT32_MAX, &len, true);
    EXPECT_EQ(len, bin.size() + 1);
    EXPECT_EQ(static_cast<char *>(b)[bin.size()], '\0');
    os_free(b);
    t = os_file_read_text(dir.file("ten").c_str());
    EXPECT_STREQ(t, "0123456789");
    os_free(t);

    // Empty: nothing in binary, an empty text in text form.
    len = 99;
    EXPECT_EQ(os_file_read_all(dir.file("empty").c_str(), &len), nullptr);
    EXPECT_EQ(len, 0u);
    t = os_file_read_text(dir.file("empty").c_str());
    EXPECT_STREQ(t, "");
    os_free(t);
    t = os_file_read_text_max(dir.file("ten").c_str(), 0);
    EXPECT_STREQ(t, "");
    os_free(t);
    EXPECT_EQ(os_file_read_all(dir.file("missing").c_str(), &len), nullptr);
    // A read error is no end of file.
    errno = 0;
    EXPECT_EQ(os_file_read_text(dir.path().c_str()), nullptr);
    EXPECT_EQ(errno, EISDIR);

    // A written byte-order mark is skipped by os_cat.
    FILE *f = fopen(dir.file("bom").c_str(), "wb");
    EXPECT_EQ(os_fwrite_bom(f), 1u);
    fputs("[s]\nk=v\n", f);
    fclose(f);
    t = os_cat(dir.file("bom").c_str());
    EXPECT_STREQ(t, "[s]\nk=v\n");
    os_free(t);
}

TEST(os_file_util, whole_file_writes_report_every_failure)
{
    vfile_test::temp_dir dir;
    EXPECT_EQ(os_file_write_str(dir.file("a/b/c.txt").c_str(), "hello"), 0);
    EXPECT_EQ(vfile_test::read_file(dir.file("a/b/c.txt")), "hello");
    EXPECT_EQ(os_file_write_str(dir.file("e.txt").c_str(), ""), -1); // nothing written
    EXPECT_TRUE(std::filesystem::exists(dir.file("e.txt")));
    const std::string bin = random_bytes(5000, 2);
    EXPECT_EQ(os_file_write_bin(dir.file("x/y.bin").c_str(), bin.data(), bin.size()), 0);
    EXPECT_EQ(vfile_test::read_file(dir.file("x/y.bin")), bin);
    EXPECT_EQ(os_file_write_bin(dir.file("z.bin").c_str(), bin.data(), 0), -1);
    EXPECT_EQ(os_file_write_str(dir.file("x/y.bin/under_a_file").c_str(), "t"), -1);
    EXPECT_EQ(vfile_test::trim(vfile_test::run("stat -c %a " + vfile_test::q(dir.file("a/b")))),
              "755");

    // A file-size limit shows only when the buffered data reaches the disk.
    std::string big = dir.file("big"), src = dir.file("x/y.bin");
    EXPECT_EQ(
        with_small_fsize(
            1000,
            [&] { return os_file_write_bin(big.c_str(), bin.data(), bin.size()) == -1 ? 0 : 1; }),
        0);
    EXPECT_EQ(with_small_fsize(1000,
                               [&] {
                                   std::string s(3000, 's');
                                   return os_file_write_str(big.c_str(), s.c_str()) == -1 ? 0 : 1;
                               }),
              0);
    EXPECT_EQ(with_small_fsize(
                  1000, [&] { return os_file_copy(src.c_str(), big.c_str()) == -1 ? 0 : 1; }),
              0);
    EXPECT_EQ(with_small_fsize(100000,
                               [&] { return os_file_copy(src.c_str(), big.c_str()) == 0 ? 0 : 1; }),
              0);
}

TEST(os_file_util, copy_refuses_the_same_file)
{
    vfile_test::temp_dir dir;
    const std::string data = random_bytes(9000, 3);
    const std::string src = dir.file("src.bin");
    vfile_test::write_file(src, data);

    // Into a directory named with a trailing separator, created when missing.
    EXPECT_EQ(os_file_copy(src.c_str(), (dir.file("out") + "/").c_str()), 0);
    int st = 0;
    vfile_test::run("cmp -s " + vfile_test::q(src) + " " + vfile_test::q(dir.file("out/src.bin")),
                    &st);
    EXPECT_EQ(st, 0);
    // An existing directory without the separator cannot be opened as a file.
    EXPECT_EQ(os_file_copy(src.c_str(), dir.file("out").c_str()), -1);
    EXPECT_EQ(os_file_copy(dir.file("missing").c_str(), dir.file("m2").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("m2")));

    // Onto itself, by every name: refused, the file intact.
    link(src.c_str(), dir.file("hard").c_str());
    symlink(src.c_str(), dir.file("soft").c_str());
    for (const std::string &dst : {src, dir.path() + "/", dir.path() + "//", dir.file("hard"),
                                   dir.file("soft"), dir.file("./src.bin")}) {
        EXPECT_EQ(os_file_copy(src.c_str(), dst.c_str()), -1) << dst;
        EXPECT_EQ(vfile_test::read_file(src), data) << dst;
    }
    // An existing longer destination is replaced whole.
    vfile_test::write_file(dir.file("long"), std::string(20000, 'L'));
    EXPECT_EQ(os_file_copy(src.c_str(), dir.file("long").c_str()), 0);
    EXPECT_EQ(vfile_test::read_file(dir.file("long")), data);
}

TEST(os_file_util, touch_and_create_empty)
{
    vfile_test::temp_dir dir;
    const std::string f = dir.file("d/t");
    EXPECT_EQ(os_file_touch_now(f.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    time_t now = time(nullptr);
    EXPECT_LE(st.st_mtime, now);
    EXPECT_GE(st.st_mtime, now - 5);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);

    vfile_test::write_file(dir.file("full"), "content");
    EXPECT_EQ(os_file_create_empty(dir.file("full").c_str()), 0);
    EXPECT_EQ(vfile_test::read_file(dir.file("full")), "");
    EXPECT_EQ(os_file_create_empty(dir.file("n/e/w").c_str()), 0);
    EXPECT_TRUE(os_is_file(dir.file("n/e/w").c_str()));
    EXPECT_TRUE(os_is_dir(dir.file("n/e").c_str()));
    EXPECT_FALSE(os_is_dir(dir.file("n/e/w").c_str()));
    char buf[8];
    EXPECT_STREQ(os_path_copy("abc", buf, sizeof buf), "abc");
}

TEST(os_file_util, batch_delete_by_spec)
{
    vfile_test::temp_dir dir;
    if (!vfile_test::has_user_xattr(dir.path())) GTEST_SKIP() << "no user xattrs on this file system";
    const std::string f = dir.file("f");
    vfile_test::write_file(f, "x");
    vfile_test::run("setfattr -n user.k -v vv " + vfile_test::q(f));
    vfile_test::run("setfattr -n user.other -v 1 " + vfile_test::q(f));

    EXPECT_EQ(os_remove_zz(zz_list({f, "X", "user.k"}).c_str(), 1), 0);
    std::string names = vfile_test::run("getfattr --absolute-names -d " + vfile_test::q(f));
    EXPECT_EQ(names.find("user.k="), std::string::npos) << names;
    EXPECT_NE(names.find("user.other="), std::string::npos) << names;
    EXPECT_TRUE(std::filesystem::exists(f));

    errno = 0;
    EXPECT_EQ(os_remove_zz(zz_list({f, "A", "x"}).c_str(), 0), -1);
    EXPECT_EQ(errno, os_verr_to_errno(VERR_NOT_SUPPORTED));
    EXPECT_EQ(os_remove_zz(std::string("\0\0", 2).c_str(), 1), -1);
    EXPECT_EQ(errno, os_verr_to_errno(VERR_INVALID_PARAMETER));
    EXPECT_EQ(os_remove_zz(zz_list({f}).c_str(), 1), 0); // one element: the path
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_EQ(os_remove_zz(zz_list({f}).c_str(), 0), -1);

    mkdir(dir.file("d").c_str(), 0755);
    EXPECT_EQ(os_remove_any(dir.file("d").c_str()), 0);
    vfile_test::write_file(dir.file("u"), "");
    EXPECT_EQ(os_unlink(dir.file("u").c_str()), 0);
    EXPECT_EQ(os_remove_path(dir.file("u").c_str(), nullptr), -1);
    EXPECT_EQ(os_remove_spec(dir.file("none").c_str(), 1), -1);
}

TEST(os_file_util, space_checks)
{
    vfile_test::temp_dir dir;
    const std::string f = dir.file("kib");
    vfile_test::write_file(f, std::string(1024, 'k'));
    EXPECT_EQ(os_file_save_space_check(f.c_str(), 1ull << 30), 0);
    EXPECT_EQ(std::filesystem::file_size(f), 1024u);
    EXPECT_EQ(vfile_test::read_file(f), std::string(1024, 'k'));
    EXPECT_EQ(os_file_save_space_check(f.c_str(), 10), 0); // already that large
    EXPECT_EQ(os_file_save_space_check(dir.file("new").c_str(), 4096), 0);
    EXPECT_EQ(std::filesystem::file_size(dir.file("new")), 0u);
    EXPECT_EQ(os_file_save_space_check(dir.file("no/dir").c_str(), 1), -1);
    std::string fs = f;
    EXPECT_EQ(
        with_small_fsize(
            4096, [&] { return os_file_save_space_check(fs.c_str(), 1 << 20) == -1 ? 0 : 1; }),
        0);
    EXPECT_EQ(std::filesystem::file_size(f), 1024u);

    // Free figures as coreutils reads them: free blocks times block size.
    auto free_text = [&] {
        std::string out = vfile_test::run("stat -f -c '%f %S' " + vfile_test::q(dir.path()));
        uint64_t blocks = 0, bsize = 0;
        sscanf(out.c_str(), "%lu %lu", &blocks, &bsize);
        return std::string(str_size_text(blocks * bsize, 0));
    };
    std::string before = free_text();
    char msg[4096];
    EXPECT_EQ(os_disk_free_check(f.c_str(), 1ull << 60, msg), 1);
    std::string after = free_text();
    std::string m = msg;
    const std::string tail =
        " need=[" + std::string(str_size_text(1ull << 60, 0)) + "] not enough space";
    ASSERT_GT(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
    std::string head = dir.path() + "/ free=[";
    EXPECT_EQ(m.substr(0, head.size()), head) << m;
    std::string figure = m.substr(head.size(), m.find(']') - head.size());
    EXPECT_TRUE(figure == before || figure == after) << figure << " " << before << " " << after;
    EXPECT_EQ(m.substr(head.size() + figure.size(), 3), "]  "); // two blanks
    EXPECT_EQ(os_disk_free_check(f.c_str(), 1, msg), 0);
}

TEST(os_file_util, sparse_probe_leaves_nothing_behind)
{
    vfile_test::temp_dir dir;
    const bool holes = vfile_test::punches_holes(dir.path());
    const std::string f = dir.file("plain");
    vfile_test::write_file(f, "abc");
    auto count = [&] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
            (void)e;
            ++n;
        }
        return n;
    };
    size_t before = count();
    EXPECT_EQ(os_sparse_probe(f.c_str()), holes ? 1 : 0);
    EXPECT_EQ(os_sparse_probe(dir.path().c_str()), holes ? 1 : 0);
    EXPECT_EQ(os_sparse_support(dir.file("not_yet").c_str()), holes);
    EXPECT_EQ(count(), before);
    // A file that already has a hole answers at once.
    vfile_test::run("truncate -s 1G " + vfile_test::q(dir.file("sp")));
    EXPECT_EQ(os_sparse_probe(dir.file("sp").c_str()), 1);
    EXPECT_EQ(os_sparse_probe("/nonexistent/dir/x"), -1);
}

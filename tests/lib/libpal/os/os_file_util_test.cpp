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
    const row rows[] = {{dir.file("f"), 2},      {dir.file("l"), 2},  {dir.path(), 1},
                        {dir.file("p"), 3},      {"/dev/null", 3},    {dir.file("none"), 0},
                        {dir.file("l/x"), 0}};
    for (const row &r : rows) EXPECT_EQ(os_stat_type(r.path.c_str()), r.type) << r.path;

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
    EXPECT_EQ(os_remove(dir.file("l").c_str()), 0);                     // the link, not its file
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

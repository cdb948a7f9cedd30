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

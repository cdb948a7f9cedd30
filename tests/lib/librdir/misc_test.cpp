// Names of batch lists joined below their base, and strict list fields.
#include "librdir/misc.h"

#include <gtest/gtest.h>

#include <string>

TEST(misc, names_stay_below_their_base)
{
    struct row {
        const char *base, *escaped;
        int32_t want;
        const char *path;
    };
    const row rows[] = {
        {"/b", "x", 0, "/b/x"},
        {"/b/", "a/c", 0, "/b/a/c"},
        {"/b", "t\\tab\\n", 0, "/b/t\tab\n"},
        {"/b", "back\\\\slash", 0, "/b/back\\slash"},
        {"/b", "..x/y..", 0, "/b/..x/y.."},
        {"/b", "../x", MFILE_REFUSED, ""},
        {"/b", "a/../../x", MFILE_REFUSED, ""},
        {"/b", "a/..", MFILE_REFUSED, ""},
        {"/b", ".\\x2e/x", MFILE_REFUSED, ""},
        {"/b", "/etc/passwd", MFILE_REFUSED, ""},
        {"", "x", MFILE_REFUSED, ""},
        {"/b", "", MFILE_BAD_NAME, ""},
        {"/b", "a\\0b", MFILE_BAD_NAME, ""},
    };
    for (const row &r : rows) {
        std::string out = "stale";
        EXPECT_EQ(misc_join_name(r.base, r.escaped, &out), r.want) << r.escaped;
        EXPECT_EQ(out, r.path) << r.escaped;
    }
    std::string out;
    EXPECT_EQ(misc_join_plain("/b", std::string(5000, 'n'), &out), MFILE_BAD_NAME);
}

TEST(misc, fields_parse_whole_and_in_range)
{
    uint64_t u = 7;
    int64_t i = 7;
    EXPECT_TRUE(misc_parse_u64("1ed", 16, UINT32_MAX, &u) && u == 0x1ed);
    EXPECT_TRUE(misc_parse_u64("18446744073709551615", 10, UINT64_MAX, &u) && u == UINT64_MAX);
    for (const char *bad : {"", "1 ", " 1", "+1", "-1", "0x10", "1g", "18446744073709551616"})
        EXPECT_FALSE(misc_parse_u64(bad, 16, UINT64_MAX, &u)) << bad;
    EXPECT_FALSE(misc_parse_u64("100000000", 16, UINT32_MAX, &u));
    EXPECT_TRUE(misc_parse_i64("-5", -10, 10, &i) && i == -5);
    for (const char *bad : {"", "-", "11", "-11", "1a", "--1"})
        EXPECT_FALSE(misc_parse_i64(bad, -10, 10, &i)) << bad;
    EXPECT_EQ(misc_split("a\t\tb", '\t').size(), 3u);
}

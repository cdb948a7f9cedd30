#include "libpal/string/str_tools.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(str_tools, trim)
{
    const struct {
        const char *in;
        const char *out;
    } rows[] = {
        {" \t ab \r\n", "ab"}, {"ab", "ab"},          {"", ""}, {" \t\r\n\v\f ", ""},
        {" a b ", "a b"},      {" \xA0 a", "\xA0 a"}, // a byte of 0x80 or above stops the trim
        {"a \xA0 ", "a \xA0"},
    };
    for (const auto &r : rows) {
        std::string s(r.in);
        EXPECT_STREQ(str_trim(s.data()), r.out) << r.in;
    }
    EXPECT_EQ(str_trim(nullptr), nullptr);
    char q[] = "xxaxbxx";
    EXPECT_STREQ(str_trim_imp(q, nullptr, 'x'), "axb");
    EXPECT_TRUE(chr_is_space('\v'));
    EXPECT_FALSE(chr_is_space('a'));
    EXPECT_FALSE(chr_is_space(0xA0));
}

TEST(str_tools, has_suffix)
{
    EXPECT_TRUE(str_has_suffix("a.img", ".img"));
    EXPECT_FALSE(str_has_suffix("a.img", ".IMG"));
    EXPECT_TRUE(str_has_suffix("a.img", ""));
    EXPECT_FALSE(str_has_suffix("img", "a.img"));
    EXPECT_TRUE(str_has_suffix("", ""));
}

TEST(str_tools, get_head_drops_line_breaks)
{
    char buf[8];
    EXPECT_EQ(str_get_head("ab\r\ncd", buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "abcd");
    str_get_head("0123456789", buf, sizeof(buf));
    EXPECT_STREQ(buf, "0123456");
    char one[1];
    EXPECT_STREQ(str_get_head("abc", one, 1), "");
}

TEST(str_tools_death, get_head_requires_arguments)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[4];
    EXPECT_DEATH(str_get_head(nullptr, buf, 4), "info!=NULL");
    EXPECT_DEATH(str_get_head("a", buf, 0), "blen>0");
}

#include "libpal/string/str_cmdline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem.h"

namespace {

std::vector<std::string> split(const char *line, int32_t *count_out = nullptr)
{
    int32_t n = -1;
    char **argv = str_cmdline_to_argv(line, &n);
    std::vector<std::string> out;
    EXPECT_NE(argv, nullptr);
    if (!argv) return out;
    for (int32_t i = 0; argv[i]; ++i)
        out.emplace_back(argv[i]);
    EXPECT_EQ(static_cast<size_t>(n), out.size() + 1);
    if (count_out) *count_out = n;
    os_free(argv);
    return out;
}

using args = std::vector<std::string>;

} // namespace

TEST(str_cmdline, splits_lines)
{
    const struct {
        const char *line;
        args want;
    } rows[] = {
        {"prog a \"b c\" d\\\"e 'f g'", {"prog", "a", "b c", "d\"e", "f g"}},
        {"", {""}},
        {" a b", {"", "a", "b"}},
        {"p  \t a\t\tb  ", {"p", "a", "b"}},
        // later arguments: backslashes before a quote char
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},      // two: one backslash, quoting toggles
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},        // three: one backslash and a literal quote
        {"p a\\b", {"p", "a\\b"}},                // a lone backslash stays
        {"p a\\\\b", {"p", "a\\\\b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},          // doubled quote inside quotes
        {"p \"a'b\" c", {"p", "ab c"}},           // either quote char closes the part
        {"p \"\" x", {"p", "", "x"}},
        {"p \"unclosed a b", {"p", "unclosed a b"}},
        // the first argument: quote chars toggle and are dropped
        {"C:\\dir\\prog x", {"C:\\dir\\prog", "x"}},
        {"\"C:\\my dir\\prog\" x", {"C:\\my dir\\prog", "x"}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"p\\\" x", {"p\\ x"}}, // a backslash does not escape in the first argument
    };
    for (const auto &r : rows)
        EXPECT_EQ(split(r.line), r.want) << r.line;
}

TEST(str_cmdline, counts_before_filling)
{
    int32_t n = 0;
    size_t size = 0;
    ASSERT_EQ(str_cmdline_parse("ab \"c d\" e", nullptr, nullptr, &n, &size), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(size, 3u + 4u + 2u);
    std::vector<char *> argv(n);
    std::vector<char> buf(size);
    ASSERT_EQ(str_cmdline_parse("ab \"c d\" e", argv.data(), buf.data(), &n, &size), 0);
    EXPECT_STREQ(argv[1], "c d");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_EQ(str_cmdline_parse(nullptr, nullptr, nullptr, &n, &size), -1);
    EXPECT_EQ(str_cmdline_to_argv(nullptr, &n), nullptr);
}

// Include and exclude rules of listings: one table of lists, paths and
// verdicts, the way the walker asks them.
#include "librdir/filter.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

struct filter_case {
    const char *inc, *exc, *path;
    bool is_dir, want;
};

const filter_case CASES[] = {
    // No lists: everything passes.
    {"", "", "/a/", true, true},
    // Exclude by glob, without case, any of an item's patterns.
    {"", "*.TXT|*.log", "/a/x.txt", false, false},
    {"", "*.TXT|*.log", "/a/x.log", false, false},
    {"", "*.TXT|*.log", "/a/x.dat", false, true},
    // An excluded directory covers what is below it, but not its parents
    // nor its siblings.
    {"", "/a/b/", "/a/b/", true, false},
    {"", "/a/b/", "/a/b/c/", true, false},
    {"", "/a/b/", "/a/", true, true},
    {"", "/a/b/", "/a/bc/", true, true},
    // Include only: the parents of an included directory are entered.
    {"/a/b/", "", "/a/", true, true},
    {"/a/b/", "", "/a/b/", true, true},
    {"/a/b/", "", "/k/", true, false},
    // Both: exclusion wins.
    {"/a/*", "*/c/", "/a/c/", true, false},
    {"/a/*", "*/c/", "/a/d/", true, true},
    // Tab-separated items, empty ones dropped.
    {"\t*.c\t\t*.h\t", "", "/s/m.h", false, true},
    {"\t*.c\t\t*.h\t", "", "/s/m.o", false, false},
};

} // namespace

TEST(filter, rule_sets_judge_paths_as_the_table_says)
{
    for (const filter_case &c : CASES) {
        rdir_rule_set set;
        rdir_rule_set_load(&set, c.inc, c.exc);
        EXPECT_EQ(filter_rule_match(&set, c.path, c.is_dir, c.is_dir ? "dir" : "file", false),
                  c.want)
            << "inc=[" << c.inc << "] exc=[" << c.exc << "] path=" << c.path;
    }
    rdir_rule_set set;
    rdir_rule_set_load(&set, "\t\t", nullptr);
    EXPECT_EQ(set.mode, 0);
}

// A walk asks for the entries of one directory after another, their
// directory part shared: every answer is the one the whole path gets.
TEST(filter, entries_sharing_a_directory_get_the_whole_paths_answers)
{
    const char *const lists[][2] = {
        {"", "*.TXT|*.log"}, {"/a/b/", ""}, {"/a/*", "*/c/"}, {"*a*b*|x*", "*/b/*\t*.log"},
        {"\t*.c\t\t*.h\t", "/ab/"},
    };
    const char *const dirs[] = {"/", "/a/", "/a/b/", "/ab/", "/a/", "/"};
    const char *const names[] = {"x.txt", "x.log", "b", "c", "m.h", "ab"};
    for (const auto &l : lists) {
        rdir_rule_set shared, fresh;
        ASSERT_EQ(rdir_rule_set_load(&shared, l[0], l[1]), 0);
        ASSERT_EQ(rdir_rule_set_load(&fresh, l[0], l[1]), 0);
        for (const char *d : dirs)
            for (const char *n : names)
                for (bool is_dir : {false, true}) {
                    const std::string path = std::string(d) + n + (is_dir ? "/" : "");
                    EXPECT_EQ(filter_rule_match(&shared, path.c_str(), is_dir, "x", false,
                                                strlen(d)),
                              filter_rule_match(&fresh, path.c_str(), is_dir, "x", false))
                        << "inc=[" << l[0] << "] exc=[" << l[1] << "] path=" << path;
                }
    }
}

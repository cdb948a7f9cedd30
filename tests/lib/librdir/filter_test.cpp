// Include and exclude rules of listings: one table of lists, paths and
// verdicts, the way the walker asks them.
#include "librdir/filter.h"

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

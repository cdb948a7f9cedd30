#include "libpal/utils/pl_getopt.h"

#include <getopt.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/alloc_fail.h"

namespace
{

// One call's observable result.
struct step {
    int ret;
    std::string optarg; // "(null)" for none
    int optind;
    int optopt; // compared after errors only: glibc keeps it from earlier scans
    int longind;
    bool operator==(const step &o) const
    {
        return ret == o.ret && optarg == o.optarg && optind == o.optind && optopt == o.optopt &&
               longind == o.longind;
    }
};

std::ostream &operator<<(std::ostream &os, const step &s)
{
    return os << "{ret=" << s.ret << " optarg=" << s.optarg << " optind=" << s.optind
              << " optopt=" << s.optopt << " longind=" << s.longind << "}";
}

struct run_result {
    std::vector<step> steps;
    std::vector<std::string> argv;
    int flag_value;
};

// argv storage that the parsers may permute.
struct argv_copy {
    explicit argv_copy(const std::vector<std::string> &args)
    {
        for (const auto &a : args)
            store.push_back(a);
        for (auto &s : store)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    std::vector<std::string> now() const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i + 1 < ptrs.size(); i++)
            out.emplace_back(ptrs[i]);
        return out;
    }
    std::vector<std::string> store;
    std::vector<char *> ptrs;
};

int g_flag; // target of the flag option of both tables

const struct option glibc_longs[] = {
    {"alpha", no_argument, nullptr, 'A'},  {"beta", required_argument, nullptr, 'B'},
    {"gamma", optional_argument, nullptr, 'G'}, {"verbose", no_argument, &g_flag, 7},
    {"verify", required_argument, nullptr, 'V'}, {"vers", no_argument, nullptr, 'S'},
    {"same1", no_argument, nullptr, 'M'},  {"same2", no_argument, nullptr, 'M'},
    {nullptr, 0, nullptr, 0}};
const pl_option pl_longs[] = {
    {"alpha", 0, nullptr, 'A'}, {"beta", 1, nullptr, 'B'},   {"gamma", 2, nullptr, 'G'},
    {"verbose", 0, &g_flag, 7}, {"verify", 1, nullptr, 'V'}, {"vers", 0, nullptr, 'S'},
    {"same1", 0, nullptr, 'M'}, {"same2", 0, nullptr, 'M'},  {nullptr, 0, nullptr, 0}};

enum kind { SHORT, LONG, LONG_ONLY };

std::string arg_text(const char *p)
{
    return p ? p : "(null)";
}

int err_optopt(int ret, int optopt)
{
    return ret == '?' || ret == ':' ? optopt : -1;
}

run_result run_glibc(const std::vector<std::string> &args, const char *opts, kind k)
{
    argv_copy a(args);
    run_result r;
    g_flag = 0;
    optind = 0; // a full new scan
    opterr = 0;
    optopt = '?';
    for (int guard = 0; guard < 64; guard++) {
        int li = -1;
        int c = k == SHORT  ? getopt(int(args.size()), a.ptrs.data(), opts)
                : k == LONG ? getopt_long(int(args.size()), a.ptrs.data(), opts, glibc_longs, &li)
                            : getopt_long_only(int(args.size()), a.ptrs.data(), opts, glibc_longs,
                                               &li);
        r.steps.push_back({c, arg_text(optarg), optind, err_optopt(c, optopt), li});
        if (c == -1) break;
    }
    r.argv = a.now();
    r.flag_value = g_flag;
    return r;
}

run_result run_pl(const std::vector<std::string> &args, const char *opts, kind k, bool global)
{
    argv_copy a(args);
    run_result r;
    g_flag = 0;
    pl_getopt_state st;
    pl_getopt_init(&st);
    st.opterr = 0;
    pl_getopt_reset();
    pl_opterr = 0;
    for (int guard = 0; guard < 64; guard++) {
        int li = -1;
        int argc = int(args.size());
        char **argv = a.ptrs.data();
        int c;
        if (global) {
            c = k == SHORT  ? pl_getopt(argc, argv, opts)
                : k == LONG ? pl_getopt_long(argc, argv, opts, pl_longs, &li)
                            : pl_getopt_long_only(argc, argv, opts, pl_longs, &li);
            r.steps.push_back({c, arg_text(pl_optarg), pl_optind, err_optopt(c, pl_optopt), li});
        } else {
            c = k == SHORT  ? pl_getopt_r(&st, argc, argv, opts)
                : k == LONG ? pl_getopt_long_r(&st, argc, argv, opts, pl_longs, &li)
                            : pl_getopt_long_only_r(&st, argc, argv, opts, pl_longs, &li);
            r.steps.push_back({c, arg_text(st.optarg), st.optind, err_optopt(c, st.optopt), li});
        }
        if (c == -1) break;
    }
    r.argv = a.now();
    r.flag_value = g_flag;
    return r;
}

// Captures what the block writes on the C library's standard error.
template <class F> std::string capture_stderr(F &&f)
{
    fflush(stderr);
    FILE *tmp = tmpfile();
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

} // namespace

TEST(pl_getopt, matches_glibc_getopt_long)
{
    struct row {
        std::vector<std::string> args;
        const char *opts;
        kind k;
        bool posix;
    } rows[] = {
        // short options, grouped, attached and separate arguments
        {{"p", "-a", "-b", "x", "file"}, "ab:", SHORT, false},
        {{"p", "-abx", "-bfoo", "--", "-a"}, "ab:", SHORT, false},
        {{"p", "-c", "-cval", "-c", "x"}, "c::", SHORT, false},
        // permutation of non-options, "--" ends the options
        {{"p", "f1", "-a", "f2", "-b", "v", "f3", "--", "-a", "f4"}, "ab:", SHORT, false},
        {{"p", "f1", "f2", "-a"}, "ab:", SHORT, false},
        // '+' and POSIXLY_CORRECT stop at the first non-option; '-' returns it as 1
        {{"p", "-a", "file", "-b", "x"}, "+ab:", SHORT, false},
        {{"p", "file", "-a"}, "ab:", SHORT, true},
        {{"p", "-a", "f1", "-b", "x", "f2"}, "-ab:", SHORT, false},
        // errors: unknown option, missing argument, with and without ':'
        {{"p", "-z", "-a", "-b"}, "ab:", SHORT, false},
        {{"p", "-z", "-b"}, ":ab:", SHORT, false},
        {{"p", "-a:"}, "ab:", SHORT, false},
        // long options
        {{"p", "--alpha", "--beta=1", "--beta", "2", "--gamma", "--gamma=3", "rest"}, "ab:", LONG,
         false},
        {{"p", "--al", "--verb", "--same", "--ve"}, "", LONG, false},
        {{"p", "--verbose", "--nope", "--alpha=x", "--beta"}, "", LONG, false},
        {{"p", "--beta"}, ":", LONG, false},
        {{"p", "f", "--beta", "v", "g", "-a", "--", "--alpha"}, "a", LONG, false},
        // -W name with "W;"
        {{"p", "-W", "alpha", "-Wbeta=5", "-W", "verify", "x", "-a"}, "aW;", LONG, false},
        {{"p", "-W", "alpha=1", "-W"}, "W;", LONG, false},
        {{"p", "-Wbeta"}, ":W;", LONG, false},
        // long-only
        {{"p", "-alpha", "-a", "-beta", "x", "-gam", "-ab", "-verb"}, "ab", LONG_ONLY, false},
        {{"p", "-zz", "--zz", "-vers"}, "z", LONG_ONLY, false},
    };
    for (const auto &r : rows) {
        std::string label;
        for (const auto &a : r.args)
            label += a + " ";
        label += std::string("| ") + r.opts + (r.posix ? " POSIXLY_CORRECT" : "");
        if (r.posix)
            setenv("POSIXLY_CORRECT", "1", 1);
        run_result want = run_glibc(r.args, r.opts, r.k);
        run_result got = run_pl(r.args, r.opts, r.k, false);
        run_result got_global = run_pl(r.args, r.opts, r.k, true);
        unsetenv("POSIXLY_CORRECT");
        EXPECT_EQ(got.steps, want.steps) << label;
        EXPECT_EQ(got.argv, want.argv) << label;
        EXPECT_EQ(got.flag_value, want.flag_value) << label;
        EXPECT_EQ(got_global.steps, want.steps) << label << " (global)";
        EXPECT_EQ(got_global.argv, want.argv) << label << " (global)";
    }
}

TEST(pl_getopt, messages)
{
    struct row {
        std::vector<std::string> args;
        const char *opts;
        kind k;
        bool posix;
        const char *want;
    } rows[] = {
        {{"prog", "-z"}, "ab", SHORT, false, "prog: invalid option -- z\n"},
        {{"prog", "-z"}, "ab", SHORT, true, "prog: illegal option -- z\n"},
        {{"prog", "-z"}, ":ab", SHORT, false, ""},
        {{"prog", "-b"}, "b:", SHORT, false, "prog: option requires an argument -- b\n"},
        {{"prog", "--nope"}, "", LONG, false, "prog: unrecognized option `--nope'\n"},
        {{"prog", "-nope"}, "", LONG_ONLY, false, "prog: unrecognized option `-nope'\n"},
        {{"prog", "--ver"}, "", LONG, false, "prog: option `--ver' is ambiguous\n"},
        {{"prog", "--alpha=1"}, "", LONG, false,
         "\t\t\t\t\t\t\t\t\t\t\t  prog: option `--alpha' doesn't allow an argument\n"},
        {{"prog", "-alpha=1"}, "", LONG_ONLY, false,
         "\t\t\t\t\t\t\t\t\t\t\t  prog: option `-alpha' doesn't allow an argument\n"},
        {{"prog", "--beta"}, "", LONG, false, "prog: option `--beta' requires an argument\n"},
        {{"prog", "-W", "ver"}, "W;", LONG, false, "prog: option `-W ver' is ambiguous\n"},
        {{"prog", "-Walpha=2"}, "W;", LONG, false,
         "\t\t\t\t\t\t\t\t\t\t\t  prog: option `-W alpha' doesn't allow an argument\n"},
    };
    for (const auto &r : rows) {
        if (r.posix)
            setenv("POSIXLY_CORRECT", "1", 1);
        std::string got = capture_stderr([&] {
            argv_copy a(r.args);
            pl_getopt_state *st = pl_getopt_new();
            ASSERT_NE(st, nullptr);
            int argc = int(r.args.size());
            while ((r.k == SHORT  ? pl_getopt_r(st, argc, a.ptrs.data(), r.opts)
                    : r.k == LONG ? pl_getopt_long_r(st, argc, a.ptrs.data(), r.opts, pl_longs,
                                                     nullptr)
                                  : pl_getopt_long_only_r(st, argc, a.ptrs.data(), r.opts,
                                                          pl_longs, nullptr)) != -1) {
            }
            pl_getopt_free(st);
        });
        unsetenv("POSIXLY_CORRECT");
        EXPECT_EQ(got, r.want) << r.args[1] << " " << r.opts;
    }
}

TEST(pl_getopt, w_with_an_unknown_word_is_left_to_the_caller)
{
    argv_copy a({"p", "-W", "nosuch", "-a"});
    pl_getopt_state st;
    pl_getopt_init(&st);
    EXPECT_EQ(pl_getopt_long_r(&st, 4, a.ptrs.data(), "aW;", pl_longs, nullptr), 'W');
    EXPECT_STREQ(st.optarg, "nosuch");
    EXPECT_EQ(st.optind, 3);
    EXPECT_EQ(pl_getopt_long_r(&st, 4, a.ptrs.data(), "aW;", pl_longs, nullptr), 'a');
    EXPECT_EQ(pl_getopt_long_r(&st, 4, a.ptrs.data(), "aW;", pl_longs, nullptr), -1);
}

TEST(pl_getopt, reset_starts_the_global_variant_again_and_states_are_independent)
{
    argv_copy a({"p", "-a", "-b", "x", "file"});
    pl_getopt_reset();
    EXPECT_EQ(pl_getopt(5, a.ptrs.data(), "ab:"), 'a');
    // a reentrant parse in between leaves the global scan alone
    argv_copy other({"q", "-b", "y"});
    pl_getopt_state st;
    pl_getopt_init(&st);
    EXPECT_EQ(st.optind, 1);
    EXPECT_EQ(st.opterr, 1);
    EXPECT_EQ(st.optopt, '?');
    EXPECT_EQ(pl_getopt_r(&st, 3, other.ptrs.data(), "b:"), 'b');
    EXPECT_STREQ(st.optarg, "y");
    EXPECT_EQ(pl_getopt(5, a.ptrs.data(), "ab:"), 'b');
    EXPECT_STREQ(pl_optarg, "x");
    EXPECT_EQ(pl_getopt(5, a.ptrs.data(), "ab:"), -1);
    EXPECT_EQ(pl_optind, 4);

    pl_getopt_reset();
    EXPECT_EQ(pl_optind, 1);
    argv_copy b({"p", "-b", "z"});
    EXPECT_EQ(pl_getopt(3, b.ptrs.data(), "ab:"), 'b');
    EXPECT_STREQ(pl_optarg, "z");
    EXPECT_EQ(pl_getopt(3, b.ptrs.data(), "ab:"), -1);
}

TEST(pl_getopt, a_new_state_comes_through_the_allocation_hooks)
{
    {
        alloc_fail counting;
        pl_getopt_state *st = pl_getopt_new();
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(alloc_fail::calls(), 1u);
        pl_getopt_free(st);
    }
    alloc_fail failing(1);
    EXPECT_EQ(pl_getopt_new(), nullptr);
}

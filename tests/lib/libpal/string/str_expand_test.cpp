#include "libpal/string/str_expand.h"

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "run_peer.h"

namespace
{

std::string take(char *s)
{
    EXPECT_NE(s, nullptr);
    if (!s) return "<null>";
    std::string r = s;
    os_free(s);
    return r;
}

class str_expand_env : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("HOME", "/home/u", 1);
        unsetenv("NOPE");
        unsetenv("X");
        unsetenv("5");
        unsetenv("HOME.x");
        setenv("A", "va", 1);
        setenv("B", "$A", 1); // values are not expanded again
    }
};

} // namespace

TEST_F(str_expand_env, dollar_forms)
{
    const struct {
        const char *in;
        const char *want;
        const char *logged; // a line that must appear, or NULL for no line
    } rows[] = {
        {"${HOME}/x", "/home/u/x", nullptr},
        {"$HOME/x", "/home/u/x", nullptr},
        {"$HOME:x", "/home/u:x", nullptr},
        {"$HOME.x", "${HOME.x}", "var=[HOME.x] get_failed"},
        {"a${NOPE}b", "a${NOPE}b", "[a${NOPE}b] var=[NOPE] get_failed"},
        {"a$NOPE/b", "a${NOPE}/b", "[a$NOPE/b] var=[NOPE] get_failed"},
        {"cost $5", "cost ${5}", "var=[5] get_failed"},
        {"a$/b", "a/b", nullptr},
        {"a$", "a", nullptr},
        {"a${X", "a${X", "[a${X] syntax error"},
        {"${", "${", "syntax error"},
        {"a${}b", "ab", nullptr},
        {"$$A", "va", nullptr},
        {"$A$B", "va$A", nullptr},
        {"x$A-y", "xva-y", nullptr},
        {"$A=1", "va=1", nullptr},
        {"$A\\n", "va\\n", nullptr},
        {"$A{B}", "${AB}", "var=[AB] get_failed"},
        {"${A}}", "va}", nullptr},
        {"$A}", "${A}}", "var=[A}] get_failed"},
        {"$A b", "${A b}", "get_failed"},
        {"", "", nullptr},
        {"plain", "plain", nullptr},
    };
    for (const auto &r : rows) {
        log_capture cap;
        EXPECT_EQ(take(str_expand_vars(r.in)), r.want) << r.in;
        if (r.logged) {
            EXPECT_TRUE(cap.contains(r.logged)) << r.in;
            for (const auto &l : cap.lines())
                EXPECT_EQ(l.level, LOG_LV_ERR) << r.in;
        } else {
            EXPECT_TRUE(cap.lines().empty()) << r.in;
        }
    }
}

TEST_F(str_expand_env, percent_forms)
{
    const struct {
        const char *in;
        const char *want;
    } rows[] = {
        {"%HOME%\\x", "/home/u\\x"},
        {"100%%", "100"},
        {"%NOPE%", "%NOPE%"},
        {"a%b", "a%b"},
        {"%A%%B%", "va$A"},
        {"%", "%"},
        {"x%A%y%", "xvay%"},
        {"", ""},
        {"%%%A%", "va"},
    };
    for (const auto &r : rows) {
        log_capture cap;
        EXPECT_EQ(take(str_expand_pct_vars(r.in)), r.want) << r.in;
        EXPECT_TRUE(cap.lines().empty()) << r.in;
    }
}

TEST_F(str_expand_env, glob_form_and_buffers)
{
    char buf[64];
    EXPECT_STREQ(str_vars_to_glob("log_${date}_${n}.txt", buf, sizeof buf), "log_?*_?*.txt");
    EXPECT_STREQ(str_vars_to_glob("$HOME/x", buf, sizeof buf), "?*/x");
    EXPECT_STREQ(str_expand_vars_buf("${HOME}/x", buf, sizeof buf), "/home/u/x");
    EXPECT_STREQ(str_expand_pct_vars_buf("%HOME%", buf, sizeof buf), "/home/u");

    // An expansion that does not fit leaves the buffer empty, with a log line.
    log_capture cap;
    char small[8];
    EXPECT_STREQ(str_expand_vars_buf("${HOME}/x", small, sizeof small), "");
    EXPECT_FALSE(cap.lines().empty());
    EXPECT_STREQ(str_expand_pct_vars_buf("%HOME%", small, 7), "");
    EXPECT_EQ(str_expand_vars(nullptr), nullptr);
}

// Literal runs and names longer than any fixed gathering buffer lose nothing.
TEST_F(str_expand_env, long_runs_and_names)
{
    std::string lit(10000, 'x');
    lit[5000] = '/';
    EXPECT_EQ(take(str_expand_vars((lit + "${A}" + lit).c_str())), lit + "va" + lit);
    EXPECT_EQ(take(str_expand_vars((lit + "$A:" + lit).c_str())), lit + "va:" + lit);
    EXPECT_EQ(take(str_expand_pct_vars((lit + "%A%" + lit).c_str())), lit + "va" + lit);

    std::string name(9000, 'N');
    log_capture cap;
    EXPECT_EQ(take(str_expand_vars(("a${" + name + "}b").c_str())), "a${" + name + "}b");
    EXPECT_EQ(take(str_expand_vars(("a$" + name + "/b").c_str())), "a${" + name + "}/b");
    EXPECT_EQ(take(str_expand_pct_vars(("a%" + name + "%b").c_str())), "a%" + name + "%b");
    EXPECT_EQ(take(str_expand_vars(("a${" + name).c_str())), "a${" + name);
    std::string big(9000, 'v');
    setenv("BIG", big.c_str(), 1);
    EXPECT_EQ(take(str_expand_vars((lit + "${BIG}").c_str())), lit + big);
}

// For texts with ${NAME} references to set variables only, the result is
// that of envsubst.
TEST_F(str_expand_env, agrees_with_envsubst)
{
    std::mt19937 rng(1234);
    const char *names[] = {"YXD_T_A", "YXD_T_BB", "YXD_T_C1", "YXD_T_EMPTY"};
    const char *values[] = {"alpha", "b b$x", "/c/{}%", ""};
    for (int i = 0; i < 4; ++i)
        setenv(names[i], values[i], 1);
    const std::string lit_chars = "abc XYZ/.:-={}%\\\t\n!#";
    for (int round = 0; round < 40; ++round) {
        std::string text;
        int parts = 1 + int(rng() % 12);
        for (int k = 0; k < parts; ++k) {
            if (rng() % 3 == 0) {
                text += std::string("${") + names[rng() % 4] + "}";
            } else {
                int n = int(rng() % 6);
                for (int j = 0; j < n; ++j)
                    text += lit_chars[rng() % lit_chars.size()];
            }
        }
        std::string want;
        ASSERT_EQ(run_peer({"envsubst"}, text, &want), 0);
        log_capture cap;
        EXPECT_EQ(take(str_expand_vars(text.c_str())), want) << text;
        EXPECT_TRUE(cap.lines().empty()) << text;
    }
}

TEST(str_expand, custom_resolver_gets_context_and_frees)
{
    int calls = 0;
    auto resolver = [](const char *name, void *ctx) -> char * {
        ++*static_cast<int *>(ctx);
        return std::string(name) == "k" ? os_strdup("V") : nullptr;
    };
    log_capture cap;
    EXPECT_EQ(take(str_expand_vars_imp("$k ${k} %k%", resolver, &calls)), "${k }V %k%");
    EXPECT_EQ(take(str_expand_pct_vars_imp("%k%-%j%", resolver, &calls)), "V-%j%");
    EXPECT_EQ(calls, 4);
}

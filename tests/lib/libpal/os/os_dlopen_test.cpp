#include "libpal/os/os_dlopen.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "common/log_capture.h"
#include "lib/libpal/string/run_peer.h"

namespace
{
// Verb lines are below the default level: raise it for the test.
struct verb_level {
    int32_t old = log2_get_level(nullptr);
    verb_level() { log2_set_level(nullptr, LOG_LV_VERB); }
    ~verb_level() { log2_set_level(nullptr, old); }
};
} // namespace

TEST(os_dlopen, loads_and_finds_symbols)
{
    void *h = os_dlopen2(YXD_DLTEST_OK);
    ASSERT_NE(h, nullptr);
    auto answer = reinterpret_cast<int (*)()>(os_dlsym(h, "yxd_dltest_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto name =
        reinterpret_cast<const char *(*)()>(os_dlopen_sym(YXD_DLTEST_OK, "yxd_dltest_name"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "plugin_ok");
    EXPECT_EQ(os_dlclose(h), 0);
}

TEST(os_dlopen, failures_log_the_loader_text)
{
    verb_level v;
    log_capture cap;
    EXPECT_EQ(os_dlopen2("/nonexistent/libnothing.so"), nullptr);
    EXPECT_TRUE(cap.contains("dll=/nonexistent/libnothing.so"));
    EXPECT_TRUE(cap.contains("os_dlopen /nonexistent/libnothing.so error: "));
    EXPECT_TRUE(cap.contains("No such file or directory"));

    // Every symbol is bound at load time: an unresolvable one fails here.
    cap.clear();
    EXPECT_EQ(os_dlopen2(YXD_DLTEST_UNRES), nullptr);
    EXPECT_TRUE(cap.contains("undefined symbol: yxd_dltest_nowhere"));
    EXPECT_EQ(os_dlopen_sym(YXD_DLTEST_UNRES, "yxd_dltest_calls_nowhere"), nullptr);

    void *h = os_dlopen(YXD_DLTEST_OK);
    ASSERT_NE(h, nullptr);
    cap.clear();
    EXPECT_EQ(os_dlsym(h, "yxd_dltest_missing"), nullptr);
    EXPECT_TRUE(cap.contains("yxd_dltest_missing"));
    // An error left pending by the failed lookup does not fail the unload.
    EXPECT_EQ(os_dlopen("/nonexistent/again.so"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);
}

TEST(os_dlopen, null_arguments_are_refused)
{
    log_capture cap;
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[name]: chk_assert failed"));
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    EXPECT_TRUE(cap.contains("expr[h && name]: chk_assert failed"));
    void *h = os_dlopen(YXD_DLTEST_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_dlsym(h, nullptr), nullptr);
    EXPECT_EQ(os_dlclose(nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[h]: chk_assert failed"));
    EXPECT_EQ(os_dlclose(h), 0);
}

TEST(os_host, hostname_and_boot_time_match_peers)
{
    std::string out;
    ASSERT_EQ(run_peer({"hostname"}, "", &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    char buf[256];
    EXPECT_EQ(os_get_hostname(buf, sizeof buf), buf);
    EXPECT_EQ(std::string(buf), out.empty() || out == "(none)" ? "none" : out);
    char small[3];
    os_get_hostname(small, sizeof small);
    EXPECT_EQ(strlen(small), 2u);

    // uptime -s prints the boot time; date turns it into epoch seconds.
    ASSERT_EQ(run_peer({"uptime", "-s"}, "", &out), 0);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    std::string secs;
    ASSERT_EQ(run_peer({"date", "-d", out, "+%s"}, "", &secs), 0);
    long long peer = atoll(secs.c_str());
    long long mine = os_boot_time();
    // Both take "now" less the uptime, each rounding its two whole seconds
    // its own way (sysinfo rounds the uptime up, uptime -s truncates a
    // fraction), so they can stand up to two seconds apart.
    EXPECT_LE(llabs(mine - peer), 2) << mine << " vs " << peer;
}

namespace
{
// 0: passed; 3: name spaces are not available here.
bool ok_or_unsupported(int st)
{
    return WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 3);
}
} // namespace

TEST(os_host, placeholder_host_name_reads_none)
{
    // A host name of its own, in a child's private name space.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWUTS) != 0) _exit(3);
            char buf[64];
            int bad = 0;
            for (const char *name : {"(none)", ""}) {
                if (sethostname(name, strlen(name)) != 0) _exit(3);
                bad += strcmp(os_get_hostname(buf, sizeof buf), "none") != 0;
            }
            sethostname("box1", 4);
            bad += strcmp(os_get_hostname(buf, sizeof buf), "box1") != 0;
            _exit(bad);
        },
        ok_or_unsupported, "");
}

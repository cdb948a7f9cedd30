#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/log_capture.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"

namespace
{

std::string self_exe()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

} // namespace

TEST(env_exe, path_dir_and_name_follow_proc_self_exe)
{
    const std::string exe = self_exe();
    ASSERT_FALSE(exe.empty());
    char buf[4096];
    ASSERT_EQ(os_exe_path(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), exe);
    ASSERT_EQ(os_exe_get_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), exe.substr(0, exe.rfind('/') + 1)); // trailing "/" kept
    ASSERT_EQ(os_exe_get_name(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), exe.substr(exe.rfind('/') + 1));
    ASSERT_EQ(os_exe_get_name_noext(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), "test_libpal");
    EXPECT_EQ(os_exe_path(buf, 4), -1); // too small: no cut path
    EXPECT_STREQ(buf, "");
}

TEST(env_exe, conf_path_prefers_a_conf_directory)
{
    // the test binary's directory belongs to the build; the "conf" folder is
    // made only when it is missing and removed again
    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
    const std::string conf_dir = std::string(dir) + "conf";
    char out[4096];
    struct stat st;
    if (stat(conf_dir.c_str(), &st) != 0) {
        EXPECT_EQ(std::string(os_conf_path(out, "yxd.ini")), std::string(dir) + "yxd.ini");
        ASSERT_EQ(mkdir(conf_dir.c_str(), 0755), 0);
        EXPECT_EQ(std::string(os_conf_path(out, "yxd.ini")), conf_dir + "/yxd.ini");
        rmdir(conf_dir.c_str());
    } else {
        EXPECT_EQ(std::string(os_conf_path(out, "yxd.ini")), conf_dir + "/yxd.ini");
    }
}

TEST(env, set_unset_fmt_and_int)
{
    EXPECT_EQ(os_setenv("YXD_T_ENV", "12abc", 1), 0);
    EXPECT_EQ(os_getenv_int("YXD_T_ENV"), 0); // strict parse: not a number
    EXPECT_EQ(os_setenv("YXD_T_ENV", "-42", 0), 0); // no overwrite
    EXPECT_STREQ(os_getenv("YXD_T_ENV"), "12abc");
    EXPECT_EQ(os_setenv_fmt("YXD_T_ENV", "%d", -42), 0);
    EXPECT_EQ(os_getenv_int("YXD_T_ENV"), -42);
    EXPECT_EQ(os_setenv_fmt("YXD_T_ENV", "%0300d", 1), 0); // does not fit 256: empty
    EXPECT_STREQ(os_getenv("YXD_T_ENV"), "");
    EXPECT_EQ(os_unsetenv("YXD_T_ENV"), 0);
    EXPECT_EQ(os_getenv("YXD_T_ENV"), nullptr);
    EXPECT_EQ(os_getenv_int("YXD_T_ENV"), 0);
}

namespace
{

struct key_targets {
    int32_t port = 1;
    char *url = nullptr;
};

} // namespace

TEST(os_opt, keys_values_and_errors)
{
    key_targets t;
    os_opt table[] = {{"debug_server_port", &t.port, OS_OPT_INT32, nullptr},
                      {"update_check_url", &t.url, OS_OPT_STR, nullptr},
                      {nullptr, nullptr, 0, nullptr}};
    log_capture cap;
    EXPECT_EQ(os_opt_kv_get(table, "DEBUG_SERVER_PORT=7000"), 0); // case does not matter
    EXPECT_EQ(os_opt_kv_get(table, "debug_server_port=7001"), 0); // the last wins
    EXPECT_EQ(t.port, 1);                                          // only when applied
    EXPECT_EQ(os_opt_kv_get(table, "update_check_url=http://h/v?a=1&b=2"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "nokv"), -1);
    EXPECT_TRUE(cap.contains("nokv syntax error Example: k=v"));
    EXPECT_EQ(os_opt_kv_get(table, "foo=1"), -1);
    EXPECT_TRUE(cap.contains("unsupported key [foo]"));
    EXPECT_EQ(os_opt_kv_get(table, "=1"), -1);
    EXPECT_EQ(os_opt_kv_get(table, (std::string(300, 'k') + "=1").c_str()), -1);

    EXPECT_EQ(os_opt_apply(table), 0);
    EXPECT_EQ(t.port, 7001);
    ASSERT_NE(t.url, nullptr);
    EXPECT_STREQ(t.url, "http://h/v?a=1&b=2"); // everything after the first "="
    EXPECT_EQ(os_opt_free(table), 0);
    EXPECT_EQ(table[0].pending, nullptr);

    // an int32 target takes str_atoi of the text
    EXPECT_EQ(os_opt_kv_set2(table, "Debug_Server_Port", "12x"), 0);
    EXPECT_EQ(t.port, 0);
    EXPECT_EQ(os_opt_kv_set2(table, "debug_server_port", " 99 "), 0);
    EXPECT_EQ(t.port, 99);
    EXPECT_EQ(os_opt_kv_set2(table, "update_check_url", "x"), 0);
    EXPECT_STREQ(t.url, "x");
    EXPECT_EQ(os_opt_kv_set2(table, "none", "x"), -1);
    os_free(t.url);
}

// A file name read as a key setting belongs to the directory it was given in.
TEST(os_opt, paths_are_made_absolute_when_read)
{
    char *file = nullptr;
    os_opt table[] = {{"of", &file, OS_OPT_PATH, nullptr}, {nullptr, nullptr, 0, nullptr}};
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const struct {
        const char *given, *want;
    } rows[] = {{"out/x.bin", "/out/x.bin"}, {"/abs/y", nullptr}, {"", nullptr}};
    for (const auto &r : rows) {
        ASSERT_EQ(os_opt_kv_get(table, (std::string("of=") + r.given).c_str()), 0) << r.given;
        ASSERT_EQ(chdir("/"), 0); // as the frame does after reading the options
        os_opt_apply(table);
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::string(file), r.want ? cwd + std::string(r.want) : std::string(r.given));
    }
    os_opt_free(table);
    os_free(file);
}

TEST(os_opt, list_prints_the_keys_and_exits_0)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int32_t a = 0, b = 0;
    os_opt table[] = {{"alpha", &a, OS_OPT_INT32, nullptr},
                      {"beta", &b, OS_OPT_INT32, nullptr},
                      {nullptr, nullptr, 0, nullptr}};
    EXPECT_EXIT(os_opt_kv_get(table, "list"), testing::ExitedWithCode(0),
                "support the following key settings\nalpha\nbeta\n");
}

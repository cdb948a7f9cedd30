#include "libpal/tframe/app_frame.h"

#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/libpal/os/posix/child_check.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/posix/os_signal.h"

// Every case runs the frame in a child process: it starts the library,
// changes the directory and may end the process.

namespace
{

std::vector<std::string> g_events;
log_capture *g_cap = nullptr;
std::string g_conf_arg;          // what opt_parse puts into -c
std::vector<std::string> g_skeys; // -s arguments opt_parse hands on
int32_t g_file_port = 0;         // what the stand-in file sets
int32_t g_check_result = 0;
bool g_dump = false;

int32_t g_port_target = 0;
os_opt g_table[] = {{"debug_server_port", &app_opts.shell_port, OS_OPT_INT32, nullptr},
                    {"yxp_server_port", &g_port_target, OS_OPT_INT32, nullptr},
                    {nullptr, nullptr, 0, nullptr}};

std::string exe_dir()
{
    char buf[4096];
    return os_exe_get_dir(buf, sizeof buf) == 0 ? buf : "";
}

time_t parse_stamp(const std::string &s)
{
    struct tm tm {};
    if (s.size() != 14 || !strptime(s.c_str(), "%Y%m%d%H%M%S", &tm)) return 0;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

void rec_pre_init()
{
    g_events.push_back("pre_init");
}

void rec_lib_init()
{
    g_events.push_back("lib_init");
    CHILD_CHECK(g_app.host_valid == 1); // pl_init has run
    char name[64];
    os_thread_name_get(name, sizeof name);
    CHILD_CHECK(strncmp(name, "main_", 5) == 0);
    const char *stamp = getenv("proc_start_time");
    CHILD_CHECK(stamp && strlen(stamp) == 14);
    const time_t peer = parse_stamp(child_check::sh("date +%Y%m%d%H%M%S"));
    CHILD_CHECK(peer != 0 && llabs(static_cast<long long>(peer - parse_stamp(stamp))) <= 2);
    CHILD_CHECK(getenv("pid") && std::string(getenv("pid")) == std::to_string(getpid()));
}

void rec_opt_parse(int32_t argc, char **argv)
{
    g_events.push_back("opt_parse");
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    CHILD_CHECK(n > 0);
    self[n] = '\0';
    CHILD_CHECK(std::string(g_app.exe_path) == self);
    CHILD_CHECK(std::string(g_app.cmdline).find("--flag") != std::string::npos);
    if (!g_conf_arg.empty()) app_opts.conf_path = os_strdup(g_conf_arg.c_str());
    for (const auto &k : g_skeys)
        os_opt_kv_get(app_opts.opt_table, k.c_str());
    app_opts.dump_conf = g_dump;
}

void rec_conf_load(const char *path)
{
    g_events.push_back(std::string("conf_load:") + path);
    char cwd[4096];
    CHILD_CHECK(getcwd(cwd, sizeof cwd) && std::string(cwd) + "/" == exe_dir());
    app_opts.shell_port = g_file_port; // the file's port
}

char *rec_dump()
{
    g_events.push_back("dump");
    return os_strdup("[a]\nx=1\n");
}

void rec_pre_start()
{
    g_events.push_back("pre_start");
}

int32_t rec_check_instance()
{
    g_events.push_back("check_instance");
    if (g_dump) _exit(9); // -p must end the process before
    return g_check_result;
}

void frame_defaults()
{
    g_app.app_name = "yxd";
    g_app.app_ver = "1.8.16.2";
    g_app.app_ver_date = "2026-8-29";
    g_app.app_desc = "YXD File RPC Service";
    g_app.app_conf_file = "frame_test_missing.ini";
    g_app.pre_init = rec_pre_init;
    g_app.lib_init = rec_lib_init;
    g_app.opt_parse = rec_opt_parse;
    g_app.conf_load = rec_conf_load;
    g_app.conf_dump_proc = rec_dump;
    g_app.pre_start = rec_pre_start;
    g_app.check_instance = rec_check_instance;
    app_opts.opt_table = g_table;
    app_opts.chdir_exe = 1;
    app_opts.quiet = 1;
    app_opts.shell_port = 6681;
    g_cap = new log_capture;
}

void run_frame()
{
    char prog[] = "frame_test";
    char flag[] = "--flag";
    char *argv[] = {prog, flag, nullptr};
    app_opt_init(2, argv);
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &e : v)
        s += e + ";";
    return s;
}

} // namespace

TEST(app_frame_child, order_of_the_steps)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            frame_defaults();
            g_file_port = 6000;
            g_skeys.assign({"DEBUG_SERVER_PORT=7000", "nokv", "foo=1"});
            run_frame();
            CHILD_CHECK(joined(g_events) ==
                        "pre_init;lib_init;opt_parse;conf_load:frame_test_missing.ini;pre_start;"
                        "check_instance;");
            CHILD_CHECK(g_cap->contains("Load default frame_test_missing.ini"));
            CHILD_CHECK(g_cap->contains("nokv syntax error Example: k=v"));
            CHILD_CHECK(g_cap->contains("unsupported key [foo]"));
            CHILD_CHECK(app_opts.shell_port == 7000); // -s beats the file
            CHILD_CHECK(g_table[0].pending == nullptr);
            CHILD_CHECK(std::string(app_opts.conf_path) == "frame_test_missing.ini");
            fprintf(stderr, "frame done\n");
            CHILD_CHECK(app_exit() == 0);
            CHILD_CHECK(app_opts.conf_path == nullptr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "frame done");
}

TEST(app_frame_child, a_given_config_file_is_loaded_or_ends_the_start)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // readable: conf_load gets the path as given
    EXPECT_EXIT(
        {
            frame_defaults();
            const std::string path = "/proc/self/status"; // readable by anyone
            g_conf_arg = path;
            run_frame();
            CHILD_CHECK(joined(g_events).find("conf_load:" + path + ";") != std::string::npos);
            CHILD_CHECK(!g_cap->contains("Load default"));
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    // unreadable: the reason and status 1, nothing loaded
    EXPECT_EXIT(
        {
            frame_defaults();
            g_conf_arg = "/nonexistent-dir/typo.ini";
            run_frame();
            _exit(0);
        },
        testing::ExitedWithCode(1), "cannot read config file \\[/nonexistent-dir/typo.ini\\]");
}

TEST(app_frame_child, dump_ends_before_the_instance_check_and_a_failed_check_ends_with_1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            frame_defaults();
            g_dump = true;
            run_frame();
            _exit(5);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            frame_defaults();
            g_check_result = -1;
            run_frame();
            _exit(5);
        },
        testing::ExitedWithCode(1), "");
}

TEST(app_frame_child, banner_unless_quiet)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            frame_defaults();
            app_opts.quiet = 0;
            run_frame();
            _exit(0);
        },
        testing::ExitedWithCode(0), "yxd-linux-i486 v1\\.8\\.16\\.2 \\(2026-8-29\\) - YXD File RPC Service");
}

TEST(app_frame_child, relative_core_directory_is_taken_from_the_executable)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (geteuid() != 0) GTEST_SKIP() << "core dumps are set up for root only";
    EXPECT_EXIT(
        {
            const std::string pattern_file =
                std::filesystem::temp_directory_path() /
                ("yxd_frame_pattern_" + std::to_string(getpid()));
            os_panic_set_core_pattern_path(pattern_file.c_str());
            frame_defaults();
            app_opts.dump_dir = os_strdup("cores");
            run_frame();
            const std::string want = exe_dir() + "cores";
            CHILD_CHECK(std::string(app_opts.dump_dir) == want);
            CHILD_CHECK(std::string(os_panic_get_dump_dir()) == want);
            std::ifstream f(pattern_file);
            std::string text;
            std::getline(f, text);
            unlink(pattern_file.c_str());
            CHILD_CHECK(text == want + "/%e-%p-%t-%c.core");
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(app_frame_child, without_an_option_parser_the_start_ends_after_the_command_line)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            frame_defaults();
            g_app.opt_parse = nullptr;
            app_opts.quiet = 0;
            run_frame();
            CHILD_CHECK(joined(g_events) == "pre_init;lib_init;");
            CHILD_CHECK(std::string(g_app.cmdline).find("--flag") != std::string::npos);
            CHILD_CHECK(app_opts.conf_path == nullptr);
            fprintf(stderr, "[no banner]\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "no banner");
}

TEST(app_frame, version_packs_one_byte_per_part)
{
    EXPECT_EQ(app_ver_pack("1.8.16.2"), 0x01081002u);
    EXPECT_EQ(app_ver_pack("1.8.16.2"), 17305602u);
    EXPECT_EQ(app_ver_pack("2.0"), 0x02000000u);
    EXPECT_EQ(app_ver_pack(""), 0u);
}

// The built-in commands, the default aliases and the shell's variables.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/log_capture.h"
#include "libpal/comm/verr.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libsh/lined.h"
#include "sh_peer.h"

using namespace sh_test;

namespace
{
std::string z(const std::string &s)
{
    return s + std::string(1, '\0');
}

// Each test starts from the default aliases.
class builtins : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        alias_clear();
        alias_init();
    }
    void TearDown() override
    {
        alias_clear();
        alias_init();
    }
};

TEST_F(builtins, help_lists_the_table)
{
    const char *names[] = {"show", "set",  "call", "pwd",  "alias",    "unalias", "unset", "echo",
                           "env",  "source", "run", "pipe_run", "exit", "quit", "help", "?"};
    std::string want;
    for (const char *n : names) {
        char line[128];
        snprintf(line, sizeof line, "%-10s\t%s\n", n, libsh_cmd_help(n));
        want += line;
    }
    want += "\nFor more information, type 'help command' for each command.\n";
    want += "e.g. help pwd\n";
    result r = run1("help");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, z(want));
    EXPECT_EQ(run1("?").out, z(want));
    EXPECT_STREQ(libsh_cmd_help("?"), "Synonym for `help'");
    EXPECT_STREQ(libsh_cmd_help("nosuch"), "get cmd help failed");
    EXPECT_EQ(run1("help pwd").out, z("pwd\nPrint working directory\n\t-h Display this help\n"));
}

struct row {
    const char *line;
    int32_t ret;
    const char *out; // NULL: not compared
};

TEST_F(builtins, table)
{
    const row rows[] = {
        {"alias", 0,
         "e=exit\ns=show\nc=call\nq=quit\na=alias\nsc=show config\nsd=show dvar\nsi=show info\n"
         "sl=show llog\nsm=show memory\n"},
        {"alias x=", 0, ""},
        {"alias x", 0, "x=\n"},
        {"alias =x", 1, "=x not found\n"},
        {"alias sd nosuch", 1, "sd=show dvar\nnosuch not found\n"},
        {"alias -h", 0, ""},
        {"unalias x", 0, ""},
        {"unalias x", 1, "x not found\n"},
        {"unalias -h", 0, ""},
        {"unalias -a", 0, ""},
        {"alias", 0, ""},
        {"unset", -1, "unsetenv: Too few arguments\n"},
        {"unset -h", 0, "unset [var ...]\nCancel environment variable\n\t-h Display this help\n"},
        {"set -h", 0, nullptr},
        {"set", -1, nullptr},
        {"set a b c", -1, nullptr},
        {"set nosuch 1", VERR_NOT_IMPLEMENTED, nullptr},
        {"show memory", 0, ""},
        {"show nosuch", VERR_NOT_IMPLEMENTED, "error: The show variable 'nosuch' does not exist\n"},
        {"show", 0, nullptr},
        {"call", -1, nullptr},
        {"call nosuch", VERR_NOT_IMPLEMENTED, "error: The call func 'nosuch' does not exist\n"},
        {"call tlog", 0, nullptr},          // ends its reply itself
        {"call null", 0, nullptr},          // ends its reply itself
        {"call thread_except", 0, nullptr}, // ends its reply itself
        {"source", 1, "source [opt] [file]...\nExec commands from file\n-h: Display this help\n"},
        {"source -h", 0,
         "source [opt] [file]...\nExec commands from file\n-h: Display this help\n"},
        {"run", 1, nullptr},
        {"run -h", 0, nullptr},
        {"echo -h", 1, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        result got = run1(r.line);
        EXPECT_EQ(got.ret, r.ret);
        if (r.out) {
            EXPECT_EQ(got.out, z(r.out));
        }
    }
}

TEST_F(builtins, set_help_and_errors)
{
    result h = run1("set");
    EXPECT_EQ(h.out.rfind("Set public options\nset log.level [verb|dbg|info|noti|warn|err|crit] -- "
                          "Set log output level\n",
                          0),
              0u);
    result e = run1("set nosuch 1");
    EXPECT_EQ(e.out.rfind("error: ", 0), 0u);
    EXPECT_NE(e.out.find("nosuch"), std::string::npos);
    result s = run1("show");
    EXPECT_NE(s.out.find("show info -- View program running global info\n"), std::string::npos);
    EXPECT_EQ(run1("call tlog").out, z("") + z(""));
    result c = run1("call");
    EXPECT_NE(c.out.find("call tlog -- Test All log level output\n"), std::string::npos);
}

TEST_F(builtins, set_log_level_changes_it_and_show_dvar_reads_it)
{
    const char *before = log2_get_level_name(nullptr);
    std::string saved = before ? before : "info";
    EXPECT_EQ(run1("set log.level err").ret, 0);
    EXPECT_STREQ(log2_get_level_name(nullptr), "err");
    EXPECT_NE(run1("show dvar").out.find("log.level=err\n"), std::string::npos);
    EXPECT_NE(run1("sd").out.find("log.level=err\n"), std::string::npos);
    {
        // the filter of the log call itself
        log_capture cap;
        log_warn("below the level");
        log_error("at the level");
        EXPECT_FALSE(cap.contains("below the level"));
        EXPECT_TRUE(cap.contains("at the level"));
    }
    result bad = run1("set log.level loud");
    EXPECT_LT(bad.ret, 0);
    EXPECT_NE(bad.out.find("invalid param [loud]"), std::string::npos);
    EXPECT_STREQ(log2_get_level_name(nullptr), "err");
    run1("set log.level " + saved);
}

TEST_F(builtins, show_info_lines)
{
    result r = run1("show info");
    EXPECT_EQ(r.ret, 0);
    ASSERT_EQ(r.out.back(), '\0');
    std::string text = r.out.substr(0, r.out.size() - 1);
    const char *keys[] = {"ver",       "ver_date", "start_time", "is_root",      "log_level",
                          "cpu_endian", "os_info", "hw_info",    "os_start_time"};
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 9u);
    for (size_t i = 0; i < 9; i++) {
        SCOPED_TRACE(lines[i]);
        ASSERT_EQ(lines[i].rfind(std::string(keys[i]) + "=", 0), 0u);
        std::string value = lines[i].substr(strlen(keys[i]) + 1);
        // Values that hold a blank come single-quoted.
        if (value.find(' ') != std::string::npos) {
            EXPECT_EQ(value.front(), '\'');
            EXPECT_EQ(value.back(), '\'');
        }
    }
    EXPECT_EQ(lines[0], "ver=1.8.16.2");
    EXPECT_EQ(lines[3], std::string("is_root=") + (geteuid() == 0 ? "1" : "0"));
    EXPECT_EQ(lines[5], "cpu_endian=little");
    EXPECT_EQ(lines[4], std::string("log_level=") + log2_get_level_name(nullptr));
}

TEST_F(builtins, pwd_is_the_working_directory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(run1("pwd").out, z(std::string(cwd) + "\n"));
}

std::atomic<int> g_hook_calls{0};
void count_hook()
{
    g_hook_calls++;
}

TEST_F(builtins, exit_and_quit)
{
    libsh_set_exit_hook(count_hook);
    g_hook_calls = 0;
    for (const char *line : {"exit -h", "help exit", "quit -h", "help quit", "e -h"}) {
        SCOPED_TRACE(line);
        capture c;
        result r = c.run(line);
        EXPECT_EQ(r.ret, 0);
        EXPECT_NE(r.out.find("Display this help"), std::string::npos);
        EXPECT_EQ(c.ctx()->exit_flag, 0u);
    }
    EXPECT_EQ(g_hook_calls.load(), 0);
    {
        capture c;
        result r = c.run("exit");
        EXPECT_EQ(r.out, z("") + z(""));
        EXPECT_EQ(c.ctx()->exit_flag, 1u);
        EXPECT_EQ(g_hook_calls.load(), 1);
    }
    {
        capture c;
        c.run("quit; echo no");
        EXPECT_EQ(c.ctx()->exit_flag, 1u);
        EXPECT_EQ(g_hook_calls.load(), 1);
    }
    libsh_set_exit_hook(nullptr);
}

TEST_F(builtins, source_runs_files)
{
    temp_dir dir;
    dir.write("a.sh", "echo one\n\n   \necho two; echo three\r\n#echo no\n");
    capture c;
    result r = c.run("source " + dir.file("a.sh"));
    EXPECT_EQ(r.ret, 0);
    // The blank lines repeat nothing.
    EXPECT_EQ(r.out, z("one\n") + z("two\n") + z("three\n") + z(""));
    // A file that sources itself stops at the nesting limit.
    dir.write("self.sh", "echo in\nsource " + dir.file("self.sh") + "\n");
    r = c.run("source " + dir.file("self.sh"));
    EXPECT_LT(r.ret, 0);
    EXPECT_NE(r.out.find("nested too deep"), std::string::npos);
    EXPECT_EQ(c.ctx()->source_depth, 0);
    // A long line is refused whole, not run in pieces.
    dir.write("long.sh", "echo " + std::string(5000, 'y') + "\necho after\n");
    r = c.run("source " + dir.file("long.sh"));
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.out.find("line too long"), std::string::npos);
    EXPECT_EQ(r.out.find("yyyy"), std::string::npos);
    r = c.run("source " + dir.file("missing.sh"));
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.out.find("open:[" + dir.file("missing.sh") + "] error:"), std::string::npos);
}

std::vector<std::string> complete(const char *line)
{
    lined_completions *l = lined_completions_new();
    libsh_complete(line, l);
    std::vector<std::string> v;
    for (size_t i = 0; i < lined_completion_count(l); i++)
        v.push_back(lined_completion_word(l, i));
    lined_completions_free(l);
    return v;
}

TEST_F(builtins, completion)
{
    EXPECT_EQ(complete("ec"), std::vector<std::string>({"echo"}));
    EXPECT_EQ(complete("U"), std::vector<std::string>({"unalias", "unset"}));
    EXPECT_EQ(complete("").size(), 16u);
    EXPECT_EQ(complete("show "), std::vector<std::string>({"info", "memory", "llog", "dvar"}));
    EXPECT_EQ(complete("show i"), std::vector<std::string>({"info"}));
    EXPECT_EQ(complete("call t"), std::vector<std::string>({"thread_except", "tlog"}));
    EXPECT_EQ(complete("set "), std::vector<std::string>({"log.level"}));
    EXPECT_EQ(complete("set log.level ").size(), 7u);
    EXPECT_EQ(complete("set log.level e"), std::vector<std::string>({"err"}));
    EXPECT_TRUE(complete("echo ").empty());
    // Words longer than the scan's buffers.
    std::string long_line(4095, 'w');
    EXPECT_TRUE(complete(long_line.c_str()).empty());
    EXPECT_TRUE(complete(("show " + long_line).c_str()).empty());
    EXPECT_TRUE(complete(("set " + long_line + " " + long_line + " x").c_str()).empty());
}
} // namespace

namespace
{
TEST(builtin_vars, llog_json_and_function_variables)
{
    log_error("marker line for the ring %d\n", 4711);
    result r = run1("show llog");
    EXPECT_NE(r.out.find("marker line for the ring 4711"), std::string::npos);
    char *json = libsh_dvar_json();
    ASSERT_NE(json, nullptr);
    EXPECT_NE(std::string(json).find("\"log.level\""), std::string::npos);
    os_free(json);
    char err[4096] = "";
    EXPECT_EQ(libsh_dvar_set("nosuch", "1", err), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(run1("call stack_over").ret, 0);
}

TEST(builtin_vars, kill_ends_the_process_at_once)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run1("call kill"), ::testing::ExitedWithCode(0), "");
}

TEST(script_items, split_outside_quotes)
{
    const char *text = "echo a;echo 'b;c';;echo \"d;'\"";
    const char *want[] = {"echo a", "echo 'b;c'", "", "echo \"d;'\""};
    char buf[64];
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(libsh_script_item(text, i, buf, sizeof buf), static_cast<int32_t>(strlen(want[i])));
        EXPECT_STREQ(buf, want[i]);
    }
    EXPECT_EQ(libsh_script_item(text, 4, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    char small[4];
    EXPECT_EQ(libsh_script_item(text, 1, small, sizeof small), -1);
}
} // namespace

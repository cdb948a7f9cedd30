// The line syntax, the comparison with bash, captured runs and pipelines.
#include "libsh/libsh.h"

#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/pl_file.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/yxfile.h"
#include "sh_peer.h"

using namespace sh_test;

namespace
{
const std::string NOT_FOUND_TAIL = "Type `help` to learn how to use prompt\n";

std::string not_found(const std::string &name)
{
    return "command not found: [" + name + "]\n" + NOT_FOUND_TAIL + std::string(1, '\0');
}

std::string zline(const std::string &s)
{
    return s + std::string(1, '\0');
}

// Every row runs in a fresh context after the rows before it in the same
// group, so that the last line carries over.
struct syntax_row {
    const char *line;
    int32_t ret;
    std::string out;
};

TEST(libsh_syntax, table)
{
    alias_set("t_one", "t_two");
    alias_set("t_two", "echo second");
    const std::vector<std::vector<syntax_row>> groups = {
        {{"echo a; echo b", 0, zline("a\n") + zline("b\n")}},
        {{"echo 'a;b'", 0, zline("a;b\n")}, {"echo \"c;d\"", 0, zline("c;d\n")}},
        // Items beginning with '#' are skipped; a '#' inside an item is text.
        {{"echo a; #echo no; echo b", 0, zline("a\n") + zline("b\n")}, {"echo x #y", 0, zline("x #y\n")}},
        // An unbalanced quote runs nothing and empties the last line.
        {{"echo ok", 0, zline("ok\n")}, {"echo 'a; echo b", -1, ""}, {"", 0, zline("")}},
        // The empty line runs the last line again.
        {{"echo again", 0, zline("again\n")}, {"   ", 0, zline("again\n")}},
        // Assignments write nothing; a blank before '=' or a second '='
        // makes a command.
        {{"T_X=1 2", 0, ""},
         {"T_X =1", VERR_NOT_IMPLEMENTED, not_found("T_X")},
         {"T_Y=1=2", VERR_NOT_IMPLEMENTED, not_found("T_Y=1=2")}},
        // One level of alias expansion.
        {{"t_one", VERR_NOT_IMPLEMENTED, not_found("t_two")}, {"t_two x", 0, zline("second x\n")}},
        // An unknown command: -12, the rest of the line does not run and
        // the last line is emptied.
        {{"nosuch; echo ok", VERR_NOT_IMPLEMENTED, not_found("nosuch")}, {"", 0, zline("")}},
        // A negative result stops the line.
        {{"unset; echo no", -1, zline("unsetenv: Too few arguments\n")}},
        {{"echo a;;echo b", 0, zline("a\n") + zline("") + zline("b\n")}},
    };
    for (const auto &group : groups) {
        capture c;
        for (const auto &row : group) {
            SCOPED_TRACE(row.line);
            result r = c.run(row.line);
            EXPECT_EQ(r.ret, row.ret);
            EXPECT_EQ(r.out, row.out);
        }
    }
    alias_del("t_one");
    alias_del("t_two");
}

TEST(libsh_syntax, assignment_goes_to_the_shell_environment_only)
{
    capture c;
    EXPECT_EQ(c.run("T_ASSIGN=1 2").out, "");
    char v[64];
    ASSERT_TRUE(env_get("T_ASSIGN", v, sizeof v));
    EXPECT_STREQ(v, "1 2");
    EXPECT_EQ(getenv("T_ASSIGN"), nullptr);
    EXPECT_NE(c.run("env").out.find("T_ASSIGN=1 2\n"), std::string::npos);
    std::ifstream f("/proc/self/environ", std::ios::binary);
    std::string environ_text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(environ_text.find("T_ASSIGN"), std::string::npos);
    EXPECT_EQ(c.run("unset T_ASSIGN").ret, 0);
    EXPECT_FALSE(env_get("T_ASSIGN", v, sizeof v));
    EXPECT_EQ(c.run("unset T_NEVER_SET").ret, 0);
}

TEST(libsh_syntax, long_lines_are_refused_whole)
{
    capture c;
    c.run("echo before");
    std::string line = "echo " + std::string(5000, 'x');
    result r = c.run(line);
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.out.find("line too long"), std::string::npos);
    EXPECT_EQ(r.out.find("xxxx"), std::string::npos);
    // An empty line after it still repeats the line before.
    EXPECT_EQ(c.run("").out, zline("before\n"));
    // Quotes left open, at any length.
    EXPECT_EQ(c.run("echo \"" + std::string(3000, 'q')).ret, -1);
}

// Lines on which this shell's splitting and bash's agree.
TEST(libsh_bash_peer, echo_lines_match_bash)
{
    const char *lines[] = {
        "echo a b c",
        "echo   a    b",
        "echo\ta\t\tb",
        "echo 'a   b'  c",
        "echo \"a  b\"   'c d'",
        "echo a;echo b",
        "echo 'x;y'; echo \"p ; q\"",
        "echo ab'cd'ef",
        "echo \"a\tb\"",
        "echo",
        "echo 'a  ' \"  b  \"",
        "echo one ;  echo two  ;echo three",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(plain(run1(line).out), bash_c(line));
    }
}

TEST(libsh_bash_peer, echo_options_and_escapes_match_bash_builtin)
{
    const char *lines[] = {
        "echo -n a b",
        "echo -e 'a\\tb'",
        "echo -E 'a\\tb'",
        "echo -neE 'x\\ty'",
        "echo -x a",
        "echo - a",
        "echo -e '\\a\\b\\f\\n\\r\\t\\v\\\\'",
        "echo -e a 'b\\c'",
        "echo -en 'q\\n'",
        "echo -e 'back\\\\slash'",
        "echo -ne x",
        "echo -e -n y",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        result r = run1(line);
        ASSERT_FALSE(r.out.empty());
        ASSERT_EQ(r.out.back(), '\0');
        // The captured output keeps every byte: only the reply mark goes.
        EXPECT_EQ(r.out.substr(0, r.out.size() - 1), bash_c(line));
    }
    result h = run1("echo -h");
    EXPECT_EQ(h.ret, 1);
    EXPECT_EQ(h.out.rfind("echo [opt] [string|var]...\n", 0), 0u);
}

// Collects what the commands print on the process's standard output.
struct std_capture {
    pipe_writer *out = pipe_writer_new();
    pipe_writer *err = pipe_writer_new();
    static int32_t wr(void *h, const void *b, uint32_t n)
    {
        return pipe_writer_write(static_cast<pipe_writer *>(h), b, n);
    }
    std_capture() { pl_std_redirect(nullptr, nullptr, out, wr, err, wr); }
    std::pair<std::string, std::string> finish()
    {
        pl_flush_std();
        pl_std_restore();
        const char *o = pipe_writer_text(out), *e = pipe_writer_text(err);
        std::pair<std::string, std::string> r{o ? o : "", e ? e : ""};
        pipe_writer_free(out);
        pipe_writer_free(err);
        return r;
    }
};

TEST(libsh_bash_peer, run_gives_output_and_status_of_the_system_shell)
{
    for (const std::string cmd : {"printf 'b\\na\\n' | sort", "false", "printf x; exit 3"}) {
        SCOPED_TRACE(cmd);
        capture c;
        std::string arg = cmd;
        char name[] = "run";
        char *argv[] = {name, arg.data(), nullptr};
        std_capture cap;
        int32_t r = libsh_exec_argv(c.ctx(), 2, argv);
        auto [out, err] = cap.finish();
        auto [bout, bst] = sh_output("bash -c " + squote(cmd));
        EXPECT_EQ(out, bout);
        EXPECT_EQ(r, bst);
    }
}

TEST(libsh_exec_cmd, captured_runs)
{
    char out[64];
    EXPECT_EQ(libsh_exec_cmd("echo a; echo b", out, sizeof out), 0);
    EXPECT_STREQ(out, "a\n");
    strcpy(out, "junk");
    EXPECT_EQ(libsh_exec_cmd("", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(libsh_exec_cmd("nosuch", out, sizeof out), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(std::string(out).rfind("command not found: [nosuch]\n", 0), 0u);
    // Larger than the buffer: its beginning, terminated, and the cut logged.
    log_capture logs;
    char small[8];
    memset(small, 'Z', sizeof small);
    EXPECT_EQ(libsh_exec_cmd("echo abcdefghijklmnop", small, sizeof small), 0);
    EXPECT_STREQ(small, "abcdefg");
    EXPECT_TRUE(logs.contains("cut to 7"));
    EXPECT_EQ(libsh_exec_cmd("echo x", nullptr, 0), 0);
}

// A wildcard is a name pattern from whoever typed the command: one longer
// than the bound is refused whole, before its directory is read, and said
// so; one at the bound expands.
TEST(libsh_exec_cmd, wildcards_longer_than_the_bound_are_refused)
{
    temp_dir dir;
    dir.write("f1", "");
    const std::string at = dir.path() + "/f" + std::string(PL_GLOB_REQUEST_MAX - 1, '*');
    capture c;
    result r = c.run_args({"echo", at});
    EXPECT_EQ(r.ret, 0);
    EXPECT_NE(r.out.find(dir.path() + "/f1"), std::string::npos) << r.out;
    log_capture logs;
    r = c.run_args({"echo", "x", at + "*"});
    EXPECT_EQ(r.ret, VERR_INVALID_PARAMETER);
    EXPECT_EQ(plain(r.out), "wildcard pattern too long (4097 bytes, at most 4096)\n");
    EXPECT_TRUE(logs.contains("cmd=[echo] wildcard pattern of 4097 bytes refused"));
}

// Stages that use the process's standard files.
int32_t t_emit(libsh_ctx *, int32_t argc, char **argv)
{
    for (int32_t i = 1; i < argc; i++)
        yxfprintf(yxf_stdout, "%s\n", argv[i]);
    return 0;
}

int32_t t_upper(libsh_ctx *, int32_t, char **)
{
    char buf[256];
    int32_t n;
    while ((n = pl_read(0, buf, sizeof buf)) > 0) {
        for (int32_t i = 0; i < n; i++)
            buf[i] = static_cast<char>(toupper(static_cast<unsigned char>(buf[i])));
        yxwrite(buf, 1, static_cast<size_t>(n), yxf_stdout);
    }
    yxfputs("warn\n", yxf_stderr);
    return 0;
}

int32_t t_fail(libsh_ctx *, int32_t, char **)
{
    return 5;
}

const libsh_cmd g_test_cmds[] = {
    {"t_emit", t_emit, nullptr, "emit its arguments"},
    {"t_upper", t_upper, nullptr, "upper-case the input"},
    {"t_fail", t_fail, nullptr, "fail"},
    {nullptr, nullptr, nullptr, nullptr},
};

class libsh_pipe : public ::testing::Test
{
  protected:
    void SetUp() override { libsh_set_app_cmds(g_test_cmds); }
    void TearDown() override { libsh_set_app_cmds(nullptr); }
};

TEST_F(libsh_pipe, stages_hand_their_output_on)
{
    capture c;
    char *out = nullptr, *err = nullptr;
    EXPECT_EQ(libsh_pipe_run(c.ctx(), "t_emit one two | t_upper | t_upper", nullptr, &out, &err, 1),
              0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "ONE\nTWO\n");
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "warn\n"); // the last stage's only
    os_free(out);
    os_free(err);
    // The input text feeds the first stage.
    EXPECT_EQ(libsh_pipe_run(c.ctx(), "t_upper", "abc", &out, &err, 0), 0);
    EXPECT_STREQ(out, "ABC");
    os_free(out);
    os_free(err);
    // A failing stage ends the pipeline with its result.
    EXPECT_EQ(libsh_pipe_run(c.ctx(), "t_emit a | t_fail | t_upper", nullptr, &out, &err, 0), 5);
    EXPECT_EQ(out, nullptr);
}

TEST_F(libsh_pipe, unknown_stage_and_syntax_error)
{
    log_capture logs;
    capture c;
    char *out = nullptr, *err = nullptr;
    EXPECT_EQ(libsh_pipe_run(c.ctx(), "echo a | nosuch", nullptr, &out, &err, 0), -1);
    EXPECT_TRUE(logs.contains("func=[nosuch] not imp!"));
    EXPECT_EQ(libsh_pipe_run(c.ctx(), "echo 'a | b", nullptr, &out, &err, 0), -1);
    EXPECT_TRUE(logs.contains("synatx error"));
    // The command form.
    result r = c.run("pipe_run \"echo a | nosuch\"");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(c.run("pipe_run").ret, 1);
    EXPECT_EQ(c.run("pipe_run -h").ret, 0);
}

TEST_F(libsh_pipe, build_cmd_quotes_the_builtin_stages)
{
    libsh_set_run_conf("/opt/my yxd/yx'd", "/etc/a b.ini");
    char buf[8192];
    ASSERT_EQ(libsh_build_cmd("show info | grep 'x y' | echo it's", buf), -1); // odd quote
    ASSERT_EQ(libsh_build_cmd("show info | grep x|wc -l", buf), 0);
    EXPECT_STREQ(buf, "'/opt/my yxd/yx'\\''d' -q -c '/etc/a b.ini' -x 'show info' |grep x |wc -l ");
    ASSERT_EQ(libsh_build_cmd("echo \"a b\"", buf), 0);
    EXPECT_STREQ(buf, "'/opt/my yxd/yx'\\''d' -q -c '/etc/a b.ini' -x 'echo \"a b\"' ");
    // The stage reaches the program as one argument, unchanged.
    auto [out, st] = sh_output(std::string("set -- ") + strstr(buf, "-x ") + "; printf '%s|' \"$@\"");
    EXPECT_EQ(out, "-x|echo \"a b\"|");
    libsh_set_run_conf("/nonexistent/yxd", nullptr);
    std::string big(9000, 'a');
    EXPECT_EQ(libsh_build_cmd(("show " + big).c_str(), buf), -1);
}

TEST(libsh_threads, parallel_lines_stay_apart)
{
    temp_dir dir;
    dir.write("f1", "");
    dir.write("f2", "");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    libsh_set_app_cmds(g_test_cmds);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &bad] {
            capture c;
            std::string n = std::to_string(t);
            for (int i = 0; i < 40; i++) {
                std::string v = std::to_string(i);
                if (c.run("alias ta" + n + "=\"echo " + n + "-" + v + "\"").ret != 0) bad++;
                if (c.run("ta" + n).out != zline(n + "-" + v + "\n")) bad++;
                if (c.run("unalias ta" + n).ret != 0) bad++;
                if (c.run("TV" + n + "=" + v).out != "") bad++;
                char val[32];
                if (!env_get(("TV" + n).c_str(), val, sizeof val) || v != val) bad++;
                if (c.run("unset TV" + n).ret != 0) bad++;
                if (c.run("echo *").out != zline("./f1 ./f2\n")) bad++;
                if (c.run("show dvar").out.find("log.level=") == std::string::npos) bad++;
                char *out = nullptr, *err = nullptr;
                if (libsh_pipe_run(c.ctx(), ("t_emit " + n + " | t_upper").c_str(), nullptr, &out,
                                   &err, 0) != 0 ||
                    !out || std::string(out) != n + "\n")
                    bad++;
                os_free(out);
                os_free(err);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    libsh_set_app_cmds(nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(bad.load(), 0);
}
} // namespace

#include "libsmctl/smctl/smctl.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libpal/comm/posix/errno_map.h"

namespace fs = std::filesystem;

namespace
{

// A stub tool: a shell script with the given body, executable.
void stub(const std::string &path, const std::string &body)
{
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

// Prints its own path, then its arguments one per line.
const char *const ECHO_ARGS = "echo \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done";

// A process that exists and is not a zombie.
bool alive(int pid)
{
    std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = st.rfind(')');
    return p != std::string::npos && p + 2 < st.size() && st[p + 2] != 'Z';
}

struct result {
    int32_t ret;
    int eno;
    std::string out;
    uint32_t len;
    errp e;
};

result call(const std::string &args, uint32_t size = 65536)
{
    result r{};
    std::string buf(size, 'x');
    r.len = size;
    errno = 0;
    r.ret = smctl_run_cmd(args.c_str(), buf.data(), &r.len, &r.e);
    r.eno = errno;
    r.out = buf.c_str();
    return r;
}

class smctl : public ::testing::Test
{
  protected:
    tmp_dir t;
    std::string exe = t.file("bin"), path_dir = t.file("path");
    void SetUp() override
    {
        fs::create_directories(exe);
        fs::create_directories(path_dir);
        smctl_set_exe_dir(exe.c_str());
        smctl_set_search_path(path_dir.c_str());
    }
    void TearDown() override
    {
        smctl_set_exe_dir(nullptr);
        smctl_set_search_path(nullptr);
        smctl_set_timeout_ms(0);
    }
};

} // namespace

// The real tool on a regular file answers what python3 gets from it with
// the same argument list.
TEST_F(smctl, real_tool_answers_as_run_directly)
{
    std::string tool = shell_out("PATH=\"$PATH:/usr/sbin:/sbin\" command -v smartctl");
    ASSERT_FALSE(tool.empty()) << "smartctl is installed by install-deps";
    tool.pop_back();
    smctl_set_exe_dir(fs::path(tool).parent_path().c_str());
    std::string img = t.file("img");
    write_file(img, std::string(1 << 20, '\0'));
    std::string want = shell_out("python3 -c 'import subprocess, sys; sys.stdout.write("
                                 "subprocess.run([sys.argv[1], \"-i\", sys.argv[2]], "
                                 "capture_output=True, text=True).stdout)' " +
                                 tool + " " + img);
    EXPECT_NE(want.find("Unable to detect device type"), std::string::npos) << want;
    result r = call("-i " + img);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.len, want.size() + 1);
}

// Shell syntax reaches the tool as literal words; nothing of it runs.
TEST_F(smctl, client_text_becomes_literal_words)
{
    stub(exe + "/smartctl", ECHO_ARGS);
    std::string p = t.file("p");
    log_capture cap;
    result r = call("-a $(touch " + p + ") \"x y\" ;z >o * `touch " + p + "` -x&-y|-z\r\n-w");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, exe + "/smartctl\n-a\n$(touch\n" + p + ")\n\"x\ny\"\nz\n>o\n*\n`touch\n" + p +
                         "`\n-x-y-z-w\n");
    EXPECT_EQ(r.len, r.out.size() + 1);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists("o"));
    EXPECT_FALSE(fs::exists(exe + "/o"));
    // The log shows 31 characters of the output without line breaks.
    std::string flat;
    for (char c : r.out)
        if (c != '\n') flat += c;
    EXPECT_TRUE(cap.contains("obuf=[" + flat.substr(0, 31) + "] olen=" + std::to_string(r.len)));
    // Only blanks: the tool alone.
    r = call(" \t ;\n");
    EXPECT_EQ(r.out, exe + "/smartctl\n");
}

TEST_F(smctl, tool_lookup_order)
{
    // The working directory and empty or relative search-path entries are
    // never looked at.
    std::string cwd = t.file("cwd");
    stub(cwd + "/smartctl", "echo cwd");
    stub(cwd + "/rel/smartctl", "echo rel");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    smctl_set_search_path(("::.:rel:" + path_dir).c_str());
    result r = call("-i x");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.eno, ENOENT);
    EXPECT_EQ(r.e.code, os_verr_get(ENOENT));
    EXPECT_NE(std::string(r.e.msg).find("No such file or directory"), std::string::npos) << r.e.msg;
    // Then: the search path, the tool folder, beside the executable; a
    // file that is not executable, or a directory, is no tool.
    stub(path_dir + "/smartctl", "echo path");
    EXPECT_EQ(call("").out, "path\n");
    stub(exe + "/tool/smartctl/smartctl", "echo folder");
    EXPECT_EQ(call("").out, "folder\n");
    fs::create_directories(exe + "/smartctl");
    EXPECT_EQ(call("").out, "folder\n");
    fs::remove(exe + "/smartctl");
    write_file(exe + "/smartctl", "#!/bin/sh\necho plain\n");
    EXPECT_EQ(call("").out, "folder\n");
    chmod((exe + "/smartctl").c_str(), 0700);
    EXPECT_EQ(call("").out, "plain\n");
    char found[4096];
    ASSERT_EQ(smctl_find_tool(found, sizeof found), 0);
    EXPECT_EQ(std::string(found), exe + "/smartctl");
    // One that cannot start gives way to the next.
    stub(exe + "/smartctl", "");
    write_file(exe + "/smartctl", "#!/nonexistent/interpreter\n");
    EXPECT_EQ(call("").out, "folder\n");
    ASSERT_EQ(chdir(old), 0);
}

// The tool runs once: output beyond the buffer comes back cut.
TEST_F(smctl, large_output_is_cut_and_runs_once)
{
    std::string count = t.file("count");
    stub(exe + "/smartctl", "echo run >> " + count + "; head -c 10000 /dev/zero | tr '\\0' a");
    result r = call("-a /dev/sda", 4096);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.eno, ERANGE);
    EXPECT_EQ(r.e.code, os_verr_get(ERANGE));
    EXPECT_EQ(r.out, std::string(4095, 'a'));
    EXPECT_EQ(r.len, 4096u);
    EXPECT_EQ(read_file(count), "run\n");
    // Exactly the buffer's room fits.
    stub(exe + "/smartctl", "head -c 100 /dev/zero | tr '\\0' b");
    r = call("", 101);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, std::string(100, 'b'));
    EXPECT_EQ(r.len, 101u);
}

TEST_F(smctl, status_and_error_output)
{
    // Output is the answer whatever the exit status (smartctl's status bits).
    stub(exe + "/smartctl", "echo health; echo warn >&2; exit 4");
    result r = call("");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "health\n");
    EXPECT_STREQ(r.e.msg, "warn");
    stub(exe + "/smartctl", "exit 0");
    r = call("");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.len, 1u);
    stub(exe + "/smartctl", "echo '  bad device  ' >&2; exit 2");
    r = call("");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.e.code, VERR_GENERAL_FAILURE);
    EXPECT_STREQ(r.e.msg, "bad device");
    stub(exe + "/smartctl", "exit 3");
    r = call("");
    EXPECT_EQ(r.ret, -1);
    EXPECT_STREQ(r.e.msg, "smartctl exit status 3");
    // An argument text longer than 4095 characters is refused, not cut.
    r = call(std::string(4096, 'a'));
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.eno, EINVAL);
}

// A tool that hangs is killed with its process group at the limit.
TEST_F(smctl, hanging_tool_is_killed)
{
    std::string pids = t.file("pids");
    stub(exe + "/smartctl", "sleep 60 & echo $! > " + pids + "; echo $$ >> " + pids +
                                "; echo partial; exec sleep 60");
    smctl_set_timeout_ms(300);
    result r = call("-a");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.eno, ETIMEDOUT);
    EXPECT_EQ(r.e.code, os_verr_get(ETIMEDOUT));
    EXPECT_EQ(r.out, "");
    std::string text = read_file(pids);
    int a = 0, b = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%d %d", &a, &b), 2) << text;
    // Killed: gone, or a zombie left to whoever adopted it.
    for (int i = 0; i < 100 && (alive(a) || alive(b)); i++)
        usleep(20000);
    EXPECT_FALSE(alive(a)) << a;
    EXPECT_FALSE(alive(b)) << b;
}

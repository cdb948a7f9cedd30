#include "libpal/os/os_misc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/comm/verr.h"
#include "libpal/env/env.h"
#include "posix/child_util.h"
#include "vfile_peer.h"

TEST(os_misc, cpu_count_matches_getconf)
{
    int32_t n = os_cpu_count();
    EXPECT_GE(n, 1);
    EXPECT_EQ(os_cpu_count(), n); // kept
    FILE *f = popen("getconf _NPROCESSORS_ONLN 2>/dev/null", "r");
    ASSERT_NE(f, nullptr);
    int online = 0;
    if (fscanf(f, "%d", &online) == 1 && online > 0) {
        EXPECT_EQ(n, online);
    }
    pclose(f);
}

TEST(os_misc, find_exe_along_path)
{
    char out[4096], real[4096];
    // A bare name: the first executable file along PATH, made canonical.
    std::string peer;
    FILE *f = popen("command -v sh", "r");
    ASSERT_NE(f, nullptr);
    char line[4096] = "";
    if (fgets(line, sizeof line, f)) peer = line;
    pclose(f);
    while (!peer.empty() && peer.back() == '\n')
        peer.pop_back();
    ASSERT_NE(realpath(peer.c_str(), real), nullptr);
    EXPECT_EQ(os_find_exe("sh", out, sizeof out), 0);
    EXPECT_STREQ(out, real);

    EXPECT_EQ(os_find_exe("no_such_prog_xyz_5", out, sizeof out), -1);
    EXPECT_STREQ(out, "no_such_prog_xyz_5");
    // A path is made canonical whether or not it exists.
    EXPECT_EQ(os_find_exe("/bin/../bin/sh", out, sizeof out), 0);
    ASSERT_NE(realpath("/bin/sh", real), nullptr);
    EXPECT_STREQ(out, real);
    EXPECT_EQ(os_find_exe("/nonexistent/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "/nonexistent/x");
    // Directories along PATH do not count.
    const char *old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", "/:/usr/bin", 1);
    EXPECT_EQ(os_find_exe("bin", out, sizeof out), -1);
    setenv("PATH", saved.c_str(), 1);
}

namespace
{

std::string color_text(int32_t color, const char *text)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    os_fputs_color(f, color, text);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace

TEST(os_misc, chdir_mt_moves_a_text_not_the_process)
{
    vfile_test::temp_dir dir;
    const std::string b = dir.path() + "/";
    mkdir(dir.file("sub").c_str(), 0755);
    vfile_test::write_file(dir.file("a.txt"), "x");
    vfile_test::write_file(dir.file("sub/b.txt"), "y");
    std::string before = os_getcwd_static();

    struct row {
        std::string from, target, want;
    } rows[] = {
        {b, "sub", b + "sub/"},
        {b, "sub/", b + "sub/"},
        {b, "a.txt", b},
        {b + "sub/", "b.txt", b + "sub/"},
        {b + "sub/", "..", b},
        {b + "sub/", "../sub/../a.txt", b},
        {b, dir.file("sub"), b + "sub/"}, // an absolute target
        {b, "/", "/"},
        {b + "sub", ".", b + "sub/"},
    };
    for (const auto &r : rows) {
        char cwd[4096];
        snprintf(cwd, sizeof cwd, "%s", r.from.c_str());
        EXPECT_EQ(os_chdir_mt(cwd, sizeof cwd, r.target.c_str()), 0) << r.from << " " << r.target;
        EXPECT_EQ(std::string(cwd), r.want) << r.from << " " << r.target;
    }
    // Nothing there, or not a file or directory: the text stays.
    mkfifo(dir.file("fifo").c_str(), 0600);
    for (const char *bad : {"missing", "fifo", "a.txt/x"}) {
        char cwd[4096];
        snprintf(cwd, sizeof cwd, "%s", b.c_str());
        errno = 0;
        EXPECT_EQ(os_chdir_mt(cwd, sizeof cwd, bad), -1) << bad;
        EXPECT_EQ(errno, os_verr_to_errno(VERR_PATH_NOT_FOUND)) << bad;
        EXPECT_EQ(std::string(cwd), b);
    }
    // A result that does not fit leaves the text as it was.
    std::vector<char> small(b.size() + 2);
    memcpy(small.data(), b.c_str(), b.size() + 1);
    EXPECT_EQ(os_chdir_mt(small.data(), small.size(), "sub"), -1);
    EXPECT_EQ(std::string(small.data()), b);
    EXPECT_EQ(std::string(os_getcwd_static()), before);
}

TEST(os_misc, chdir_exe_dir_goes_where_the_program_is)
{
    char want[4096];
    ASSERT_EQ(os_exe_get_dir(want, sizeof want), 0);
    std::string exe =
        vfile_test::trim(vfile_test::run("readlink -f /proc/" + std::to_string(getpid()) + "/exe"));
    EXPECT_EQ(std::string(want), exe.substr(0, exe.rfind('/') + 1));
    int rc = posix_test::in_child([&] {
        if (os_chdir_exe_dir() != 0) return 1;
        std::string cwd = os_getcwd_static();
        return cwd + "/" == want ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(os_misc, temp_dir_from_the_environment)
{
    struct row {
        const char *tmpdir, *tmp, *temp, *want;
    } rows[] = {
        {"", "/var/tmp/", nullptr, "/var/tmp"},
        {"/a/b", "/c", "/d", "/a/b"},
        {nullptr, nullptr, "/e/", "/e"},
        {nullptr, nullptr, nullptr, "/tmp"},
        {"", "", "", "/tmp"},
        {"/", nullptr, nullptr, "/"},
    };
    for (const auto &r : rows) {
        const char *names[] = {"TMPDIR", "TMP", "TEMP"};
        const char *vals[] = {r.tmpdir, r.tmp, r.temp};
        for (int i = 0; i < 3; ++i) {
            if (vals[i])
                setenv(names[i], vals[i], 1);
            else
                unsetenv(names[i]);
        }
        char buf[256];
        EXPECT_EQ(os_temp_dir(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, r.want);
    }
    unsetenv("TMPDIR");
    unsetenv("TMP");
    unsetenv("TEMP");
}

TEST(os_misc, cmdline_resolve_puts_the_full_program_path)
{
    char sh[4096];
    ASSERT_EQ(os_find_exe("sh", sh, sizeof sh), 0);
    struct row {
        std::string line;
        int32_t rc;
        std::string want;
    } rows[] = {
        {"sh -c 'echo hi'", 0, std::string(sh) + " -c 'echo hi'"},
        {"sh", 0, sh},
        {"\"sh\" -x", 0, std::string(sh) + " -x"},
        {"/bin/true --x", 0, "/bin/true --x"},
        {"no_such_prog_q7 a b", -1, "no_such_prog_q7 a b"},
        {"", -1, ""},
    };
    for (const auto &r : rows) {
        char out[4096];
        EXPECT_EQ(os_cmdline_resolve(r.line.c_str(), out, sizeof out), r.rc) << r.line;
        EXPECT_EQ(std::string(out), r.want) << r.line;
    }
    // A program whose path holds a blank is quoted.
    vfile_test::temp_dir dir;
    mkdir(dir.file("a b").c_str(), 0755);
    vfile_test::write_file(dir.file("a b/yxdprog"), "#!/bin/sh\n");
    chmod(dir.file("a b/yxdprog").c_str(), 0755);
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.file("a b").c_str(), 1);
    char out[4096];
    EXPECT_EQ(os_cmdline_resolve("yxdprog -v", out, sizeof out), 0);
    setenv("PATH", saved.c_str(), 1);
    std::string real = std::filesystem::canonical(dir.file("a b/yxdprog")).string();
    EXPECT_EQ(std::string(out), "\"" + real + "\" -v");
}

TEST(os_misc, colours_wrap_the_text)
{
    EXPECT_EQ(color_text(8, "boom"), "\033[01;31mboom\033[0m");
    EXPECT_EQ(color_text(0, "plain"), "plain");
    const struct {
        int32_t n;
        const char *seq;
    } codes[] = {{2, "\033[07;37m"}, {3, "\033[32m"},       {5, "\033[36m"}, {7, "\033[01;33m"},
                 {8, "\033[01;31m"}, {9, "\033[01;07;31m"}, {1, "\033[37m"}, {42, "\033[37m"}};
    for (const auto &c : codes)
        EXPECT_STREQ(os_color_code(c.n), c.seq) << c.n;

    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    std::string big(9000, 'z');
    os_fprintf_color(f, 3, "%d-%s", 7, big.c_str());
    fclose(f);
    std::string s(buf, len);
    free(buf);
    std::string want_body = ("7-" + big).substr(0, 8191); // cut to the buffer
    EXPECT_EQ(s, "\033[32m" + want_body + "\033[0m");
}

TEST(os_misc, cpu_model_from_the_processor_table)
{
    vfile_test::temp_dir dir;
    unsigned n = unsigned(os_cpu_count());
    vfile_test::write_file(dir.file("none"), "processor\t: 0\nvendor_id\t: X\n\n");
    os_cpu_set_info_path(dir.file("none").c_str());
    EXPECT_EQ(std::string(os_cpu_model()), "unkown cpu [" + std::to_string(n) + " Core]");
    // Kept: a changed file is not read again.
    vfile_test::write_file(dir.file("none"), "model name\t: Late\n");
    EXPECT_EQ(std::string(os_cpu_info()), "unkown cpu [" + std::to_string(n) + " Core]");

    vfile_test::write_file(dir.file("one"),
                           "processor\t: 0\nmodel name\t:  Test CPU @ 2.0GHz \nflags\t: a b\n"
                           "processor\t: 1\nmodel name\t: Other\n");
    os_cpu_set_info_path(dir.file("one").c_str());
    EXPECT_EQ(std::string(os_cpu_model()), "Test CPU @ 2.0GHz [" + std::to_string(n) + " Core]");
    os_cpu_set_info_path(dir.file("missing").c_str());
    EXPECT_EQ(std::string(os_cpu_model()), "unkown cpu [" + std::to_string(n) + " Core]");
    os_cpu_set_info_path(nullptr);
    EXPECT_GT(strlen(os_cpu_model()), 0u);
}

TEST(os_misc, wait_key_on_a_terminal_leaves_the_key_unread)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_name = ptsname(master);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(done[0]);
        int s = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (s < 0 || dup2(s, 0) < 0) _exit(10);
        struct termios before, after;
        tcgetattr(0, &before);
        if (!(before.c_lflag & ICANON)) _exit(11);
        os_wait_key();
        if (write(done[1], "r", 1) != 1) _exit(14);
        tcgetattr(0, &after);
        if (!(after.c_lflag & ICANON) || !(after.c_lflag & ECHO)) _exit(12);
        char c = 0;
        if (read(0, &c, 1) != 1 || c != 'k') _exit(13);
        _exit(0);
    }
    close(done[1]);
    // No key yet: the child keeps waiting.
    struct pollfd p = {done[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    ASSERT_EQ(write(master, "k\n", 2), 2);
    char r = 0;
    EXPECT_EQ(read(done[0], &r, 1), 1);
    close(done[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The remote shell service over a socket pair: the argument vectors, the
// client's messages and their limits, raw mode, start failures and the
// teardown (no descriptor or process left).
#include "libnc/nc_srv.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"
#include "common/tmp_files.h"

namespace
{

class nc_env : public ::testing::Environment
{
  public:
    void SetUp() override { os_socket_init_env(); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nc_env);

std::string frame(uint8_t t, const std::string &data)
{
    uint32_t n = (uint32_t)data.size();
    std::string f(1, (char)t);
    for (int i = 0; i < 4; i++)
        f += (char)(n >> (8 * i));
    return f + data;
}

int fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A session on one end of a socket pair, run on its own thread; the test
// is the client on the other end.
struct pair_session {
    int cli = -1;
    net_conn nc{};
    std::thread th;
    int32_t result = 99;
    std::string got; // frames received, as bytes

    pair_session(const char *shell, const char *cmd, int32_t timeout_ms = 10000,
                 const std::string &pre = "", const char *wdir = "")
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        cli = sv[1];
        nc.type = NET_SOCK_TYPE;
        nc.handle = sv[0] + 1;
        nc.timeout = timeout_ms;
        std::string p = pre;
        th = std::thread([this, shell, cmd, p, wdir] {
            libnc_srv_req req{};
            req.nc = &nc;
            req.shell = shell;
            req.cmd = cmd;
            req.wdir = wdir;
            req.pre = reinterpret_cast<const uint8_t *>(p.data());
            req.pre_len = p.size();
            result = libnc_srv_run(&req);
        });
    }
    void send(const std::string &b) { ASSERT_EQ(write(cli, b.data(), b.size()), (ssize_t)b.size()); }
    // Reads until pred holds on the frames (or 20 s pass).
    template <class P> bool wait(P pred)
    {
        for (int i = 0; i < 400 && !pred(); i++) {
            pollfd p{cli, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[65536];
                ssize_t n = read(cli, buf, sizeof buf);
                if (n <= 0) return pred();
                got.append(buf, (size_t)n);
            }
        }
        return pred();
    }
    std::string of(uint8_t type) const
    {
        std::string out;
        size_t pos = 0;
        while (got.size() - pos >= 5) {
            uint32_t n = 0;
            for (int i = 0; i < 4; i++)
                n |= (uint32_t)(uint8_t)got[pos + 1 + i] << (8 * i);
            if (got.size() - pos - 5 < n) break;
            if ((uint8_t)got[pos] == type) out += got.substr(pos + 5, n);
            pos += 5 + n;
        }
        return out;
    }
    // Ends the client side and waits for the session to finish.
    void finish()
    {
        if (cli >= 0) close(cli);
        cli = -1;
        if (th.joinable()) th.join();
        net_close(&nc);
    }
    ~pair_session() { finish(); }
};

} // namespace

TEST(nc_srv, argument_vectors)
{
    struct row {
        const char *shell;
        int32_t pty;
        const char *cmd;
        std::vector<std::string> want;
    } rows[] = {
        {"", 0, "", {"sh", "-i"}},
        {"sh", 1, "", {"sh", "-i"}},
        {"bash", 0, "", {"bash", "--noediting", "-i"}},
        {"/bin/bash", 1, "", {"/bin/bash", "-i"}},
        {"dash", 0, "", {"dash", "-i"}},
        {"cat", 0, "", {"cat"}},
        {"pwsh", 0, "", {"pwsh", "-NoLogo", "-NoProfile", "-NoExit"}},
        {"C:\\ps\\powershell.exe", 0, "dir", {"C:/ps/powershell.exe", "-NoProfile", "-Command", "dir"}},
        // The command is one argument, quotes and backslashes untouched.
        {"", 0, "printf '%s' \"a\\\\b\"", {"sh", "-c", "printf '%s' \"a\\\\b\""}},
        {"bash", 1, "echo hi", {"bash", "-c", "echo hi"}},
        {"python3", 0, "print(1)", {"python3", "-c", "print(1)"}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(nc_shell_argv(r.shell, r.pty, r.cmd), r.want) << r.shell << " " << r.cmd;
}

TEST(nc_srv, messages_raw_mode_and_resize_on_pipes)
{
    int before = fd_count();
    {
        // The first frame arrives with the request (pre), the rest later.
        // Raw mode lasts until the connection is quiet for its timeout.
        pair_session s("sh", "", 1000, frame(16, "echo one\n"));
        ASSERT_TRUE(s.wait([&] { return s.of(3).find("one\n") != std::string::npos; }));
        EXPECT_EQ(s.of(1).substr(0, 3), std::string("OK\0", 3));
        // A resize has no terminal to act on; the session goes on.
        std::string rs = std::string(1, 17) + std::string("\x08\0\0\0", 4) + std::string(8, '\x10');
        s.send(rs + std::string(1, 19) + frame(16, "echo two\n"));
        ASSERT_TRUE(s.wait([&] { return s.of(3).find("two\n") != std::string::npos; }));
        // Raw mode: bytes that are no frame go to the shell as they are.
        s.send("echo raw\n");
        ASSERT_TRUE(s.wait([&] { return s.of(3).find("raw\n") != std::string::npos; }));
        usleep(1500 * 1000);
        s.send(frame(18, "echo last"));
        ASSERT_TRUE(s.wait([&] { return s.of(2) == std::string("0\0", 2); }));
        s.finish();
        EXPECT_EQ(s.result, 0);
    }
    EXPECT_EQ(fd_count(), before);
}

TEST(nc_srv, limits_end_the_session)
{
    struct row {
        const char *name;
        std::string bytes;
    } rows[] = {
        // 4 GiB announced: the session ends at once, nothing is allocated.
        {"type 16 above 64 MiB", std::string(1, 16) + std::string("\xff\xff\xff\xff", 4)},
        {"type 18 above 64 MiB", std::string(1, 18) + std::string("\x01\x00\x00\x04", 4)},
        // A message whose rest never comes ends after the timeout.
        {"short type 16", std::string(1, 16) + std::string("\x64\0\0\0", 4) + "abc"},
        {"short resize", std::string(1, 17) + std::string("\x08\0\0", 3)},
    };
    for (const auto &r : rows) {
        pair_session s("cat", "", 300);
        ASSERT_TRUE(s.wait([&] { return !s.of(1).empty(); })) << r.name;
        s.send(r.bytes);
        s.th.join();
        EXPECT_EQ(s.result, 0) << r.name;
    }
}

TEST(nc_srv, start_failures_send_a_text)
{
    tmp_dir t;
    std::string plain = t.file("plain");
    write_file(plain, "not a program\n");
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    int before = fd_count();
    {
        pair_session s("no_such_program_here", "");
        ASSERT_TRUE(s.wait([&] { return !s.of(1).empty(); }));
        EXPECT_EQ(s.of(1), std::string("execvp [no_such_program_here] err: No such file or directory") +
                               std::string(1, '\0'));
        s.th.join();
        EXPECT_EQ(s.result, -1);
    }
    {
        // A program that cannot be executed fails in the child: its text.
        pair_session s(plain.c_str(), "");
        ASSERT_TRUE(s.wait([&] { return !s.of(1).empty(); }));
        EXPECT_EQ(s.of(1).rfind("execvp [" + plain + "]", 0), 0u) << s.of(1);
        EXPECT_NE(s.of(1).find("Permission denied"), std::string::npos) << s.of(1);
        s.th.join();
        EXPECT_EQ(s.result, -1);
    }
    EXPECT_EQ(fd_count(), before);
}

TEST(nc_srv, working_directory)
{
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    {
        pair_session s("sh", "pwd", 10000, "", "/tmp");
        // The exit status may come before the output: wait for both.
        ASSERT_TRUE(s.wait([&] { return !s.of(2).empty() && !s.of(3).empty(); }));
        EXPECT_EQ(s.of(3), "/tmp\n");
    }
    {
        pair_session s("sh", "pwd", 10000, "", "/no/such/dir/here");
        ASSERT_TRUE(s.wait([&] { return !s.of(2).empty() && !s.of(3).empty(); }));
        EXPECT_EQ(s.of(3), std::string(cwd) + "\n");
    }
}

TEST(nc_srv, disconnect_ends_background_children)
{
    pair_session s("sh", "sleep 100 & echo $!; cat");
    ASSERT_TRUE(s.wait([&] { return s.of(3).find('\n') != std::string::npos; }));
    int pid = atoi(s.of(3).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    s.finish();
    // The child was killed; it is a zombie at most until init reaps it.
    std::string st = "/proc/" + std::to_string(pid) + "/stat";
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
        FILE *f = fopen(st.c_str(), "r");
        if (!f) {
            gone = true;
            break;
        }
        char buf[512] = "";
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char *p = strrchr(buf, ')');
        gone = p && p[1] == ' ' && p[2] == 'Z';
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone);
}

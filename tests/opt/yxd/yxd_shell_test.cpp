// The debug shell of a live `yxd -d` through a python3 socket harness and
// through `yxd -e`: the login, the wire format, loopback-only listening,
// the named pipe's checks, long replies, timeouts and the stop.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/server_proc.h"
#include "yxd_daemon_site.h"

namespace fs = std::filesystem;

namespace
{

std::string peer()
{
    return yxd_run::py3() + " " + YXD_TEST_SRCDIR + "/tests/opt/yxd/shell_peer.py ";
}

// A yxd -d with the debug shell on a free port and a debug pipe of its own.
struct shell_site : daemon_site {
    int shell = free_port();
    std::string pipe = "yxd_test_pipe_" + std::to_string(getpid()) + "_" + std::to_string(shell);

    explicit shell_site(const std::string &account = "user=admin\npasswd=adminpw\n",
                        const std::string &addr = "")
        : daemon_site("", account)
    {
        std::ofstream(ini, std::ios::app)
            << "[debug]\nshell_server_port=" << shell << "\nshell_server_addr=" << addr
            << "\ndebug_pipe_name=" << pipe << "\n";
    }
    ~shell_site()
    {
        for (const char *end : {"_0", "_1"})
            unlink(("/tmp/" + pipe + end).c_str());
    }
    std::string session(const std::string &first, int nuls, const std::vector<std::string> &lines,
                        const std::string &src = "127.0.0.1") const
    {
        std::string cmd = "YXD_SRC=" + src + " " + peer() + "session " + std::to_string(shell) +
                          " " + quote(first) + " " + std::to_string(nuls);
        for (const auto &l : lines)
            cmd += " " + quote(l);
        std::string r = shell_out(cmd);
        return r.substr(0, r.size() && r.back() == '\n' ? r.size() - 1 : r.size());
    }
    // A client's settings: the same account, the debug shell's port, and
    // the pipe only when asked.
    std::string client_ini(bool use_pipe,
                           const std::string &account = "user=admin\npasswd=adminpw\n",
                           int port = 0) const
    {
        std::string path = dir + (use_pipe ? "/cli_pipe.ini" : "/cli_tcp.ini");
        std::ofstream(path) << "[yxd]\n"
                            << account << "[debug]\nshell_server_port=" << (port ? port : shell)
                            << "\n"
                            << (use_pipe ? "debug_pipe_name=" + pipe + "\n" : "");
        return path;
    }
    yxd_run::result e(const std::string &ini_path, const std::string &cmds) const
    {
        return yxd_run::run(bin, {"-q", "-c", ini_path, "-e", cmds}, dir);
    }
};

} // namespace

TEST(yxd_shell, sessions_need_a_login_and_speak_the_wire_format)
{
    shell_site s;
    ASSERT_TRUE(s.start(s.shell));
    struct {
        std::string what, first;
        int nuls;
        std::vector<std::string> lines;
        std::string src, want;
    } cases[] = {
        {"two commands",
         "login:admin:adminpw",
         2,
         {"echo a; echo b"},
         "127.0.0.1",
         "closed=0 data=b'\\x00a\\r\\n\\x00b\\r\\n\\x00'"},
        {"silent command",
         "login:admin:adminpw",
         1,
         {"unset ZZZ"},
         "127.0.0.1",
         "closed=0 data=b'\\x00\\x00'"},
        {"from 127.0.0.2",
         "login:admin:adminpw",
         1,
         {"echo x"},
         "127.0.0.2",
         "closed=0 data=b'\\x00x\\r\\n\\x00'"},
        {"over IPv6",
         "login:admin:adminpw",
         1,
         {"echo y"},
         "::1",
         "closed=0 data=b'\\x00y\\r\\n\\x00'"},
        {"no login", "none", 1, {"run touch F1"}, "127.0.0.1", "closed=1 data=b''"},
        {"wrong password",
         "login:admin:bad",
         1,
         {"run touch F2"},
         "127.0.0.1",
         "closed=1 data=b'error: login failed\\r\\n\\x00'"},
        {"HTTP first",
         "raw:GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n",
         1,
         {"run touch F3"},
         "127.0.0.1",
         "closed=1 data=b''"},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(s.session(tc.first, tc.nuls, tc.lines, tc.src), tc.want) << tc.what;
    for (const char *f : {"F1", "F2", "F3"})
        EXPECT_FALSE(fs::exists(s.dir + "/" + f)) << f;
    // help: CR LF line ends (no bare LF) and one closing NUL.
    std::string help = s.session("login:admin:adminpw", 1, {"help"});
    help.pop_back(); // the closing quote of the bytes' text
    EXPECT_EQ(help.substr(0, 20), "closed=0 data=b\"\\x00") << help;
    EXPECT_EQ(help.substr(help.size() - 8), "\\r\\n\\x00");
    size_t lf = 0, crlf = 0;
    for (size_t at = 0; (at = help.find("\\n", at)) != std::string::npos; at += 2)
        lf++;
    for (size_t at = 0; (at = help.find("\\r\\n", at)) != std::string::npos; at += 4)
        crlf++;
    EXPECT_GT(crlf, 5u);
    EXPECT_EQ(lf, crlf);
    EXPECT_EQ(help.find("\\x00", 20), help.size() - 4);
    // Listening on loopback only.
    std::string ss =
        shell_out("ss -Hltn 'sport = :" + std::to_string(s.shell) + "' | awk '{print $4}' | sort");
    EXPECT_EQ(ss,
              "127.0.0.1:" + std::to_string(s.shell) + "\n[::1]:" + std::to_string(s.shell) + "\n");
}

TEST(yxd_shell, no_configured_pair_or_a_wide_address_shuts_the_door)
{
    {
        shell_site s("");
        ASSERT_TRUE(s.start(s.shell));
        EXPECT_EQ(s.session("login::", 1, {"echo x"}),
                  "closed=1 data=b'error: login failed\\r\\n\\x00'");
        EXPECT_EQ(s.session("login:admin:adminpw", 1, {"echo x"}),
                  "closed=1 data=b'error: login failed\\r\\n\\x00'");
    }
    {
        shell_site s("user=admin\npasswd=adminpw\n", "0.0.0.0");
        ASSERT_TRUE(s.start(0));
        EXPECT_TRUE(yxd_run::wait_until(
            [&] { return s.log().find("only loopback") != std::string::npos; }, 5000));
        EXPECT_FALSE(can_connect(s.shell));
    }
}

// Guesses at the debug shell count toward the lock-out of the web console
// (login_fail_count 5 by default): after five, the right pair is refused
// at both doors from that address, and failures at the console lock the
// shell the same way. Other addresses go on.
TEST(yxd_shell, failed_logins_lock_the_address_at_both_doors)
{
    shell_site s;
    const int http = free_port();
    std::ofstream(s.ini, std::ios::app) << "http_server_port=" << http << "\n";
    ASSERT_TRUE(s.start(s.shell));
    ASSERT_TRUE(yxd_run::wait_until([&] { return can_connect(http); }, 20000));
    auto console = [&](const std::string &src, const std::string &pair) {
        return shell_out("curl -s -o /dev/null -w '%{http_code}' --max-time 20 --interface " + src +
                         " -u " + pair + " http://127.0.0.1:" + std::to_string(http) + "/");
    };
    const std::string refused = "closed=1 data=b'error: login failed\\r\\n\\x00'";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(s.session("login:admin:guess" + std::to_string(i), 1, {"run touch G"},
                            "127.0.0.3"),
                  refused)
            << i;
    std::string locked = s.session("login:admin:adminpw", 1, {"run touch G"}, "127.0.0.3");
    EXPECT_EQ(locked.rfind("closed=1 data=b'error: Login failed 5 times, Please try again in ", 0),
              0u)
        << locked;
    EXPECT_EQ(console("127.0.0.3", "admin:adminpw"), "401");
    EXPECT_FALSE(fs::exists(s.dir + "/G"));
    EXPECT_EQ(s.session("login:admin:adminpw", 1, {"echo x"}, "127.0.0.4"),
              "closed=0 data=b'\\x00x\\r\\n\\x00'");
    EXPECT_EQ(console("127.0.0.4", "admin:adminpw"), "200");
    // The other way round.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(console("127.0.0.5", "admin:guess" + std::to_string(i)), "401") << i;
    locked = s.session("login:admin:adminpw", 1, {"run touch G"}, "127.0.0.5");
    EXPECT_EQ(locked.rfind("closed=1 data=b'error: Login failed 5 times", 0), 0u) << locked;
    EXPECT_NE(s.log().find("debug shell login from 127.0.0.3 refused: Login failed 5 times"),
              std::string::npos);
}

TEST(yxd_shell, remote_commands_over_tcp_and_the_pipe)
{
    shell_site s;
    ASSERT_TRUE(s.start(s.shell));
    for (bool use_pipe : {false, true}) {
        SCOPED_TRACE(use_pipe ? "pipe" : "tcp");
        std::string ini = s.client_ini(use_pipe);
        auto r = s.e(ini, "show; env");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("show info"), std::string::npos);
        EXPECT_NE(r.out.find("PATH="), std::string::npos);
        r = s.e(ini, "show info");
        EXPECT_EQ(r.out.substr(0, 12), "ver=1.8.16.2") << r.out;
    }
    // Both FIFOs: owner-only.
    std::string st = shell_out("stat -c '%a %U %F' /tmp/" + s.pipe + "_0 /tmp/" + s.pipe + "_1");
    std::string me = shell_out("id -un");
    me.pop_back();
    EXPECT_EQ(st, "600 " + me + " fifo\n600 " + me + " fifo\n");
    // A reply of over 100 KiB (the alias list) prints whole.
    std::vector<std::string> defs;
    for (int i = 0; i < 28; i++)
        defs.push_back("alias big" + std::to_string(i) + "='echo " + std::string(3900, 'x') + "'");
    s.session("login:admin:adminpw", 28, defs);
    auto r = s.e(s.client_ini(false), "alias");
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(r.out.size(), 28u * 3900u);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    // A refused login and a silent server fail the run.
    r = s.e(s.client_ini(false, "user=admin\npasswd=nope\n"), "show");
    EXPECT_EQ(r.status, 1);
    int mute = free_port();
    server_proc silent({yxd_run::py3(),
                        std::string(YXD_TEST_SRCDIR) + "/tests/opt/yxd/shell_peer.py", "mute",
                        std::to_string(mute)},
                       s.dir + "/mute.log");
    ASSERT_TRUE(yxd_run::wait_until([&] { return can_connect(mute); }, 10000));
    setenv("YXD_SHELL_REPLY_TIMEOUT_MS", "1000", 1);
    r = s.e(s.client_ini(false, "user=admin\npasswd=adminpw\n", mute), "show");
    unsetenv("YXD_SHELL_REPLY_TIMEOUT_MS");
    EXPECT_EQ(r.status, 1);
}

TEST(yxd_shell, a_pipe_that_is_not_the_owners_alone_is_never_served)
{
    struct {
        const char *what;
        std::string prep;
    } cases[] = {
        {"mode 0666", "mkfifo -m 0666 /tmp/${P}_0"},
        {"another owner", "mkfifo -m 0600 /tmp/${P}_1 && chown nobody /tmp/${P}_1"},
        {"symlink", "mkfifo -m 0600 /tmp/${P}_x && ln -s /tmp/${P}_x /tmp/${P}_0"},
    };
    for (const auto &tc : cases) {
        shell_site s;
        shell_out("P=" + s.pipe + "; " + tc.prep);
        ASSERT_TRUE(s.start(s.shell)) << tc.what;
        EXPECT_TRUE(yxd_run::wait_until(
            [&] {
                return s.log().find("os_name_pipe_srv_open [" + s.pipe + "] error: ") !=
                       std::string::npos;
            },
            5000))
            << tc.what;
        shell_out("rm -f /tmp/" + s.pipe + "_x");
    }
}

TEST(yxd_shell, exit_from_a_session_stops_the_daemon)
{
    shell_site s;
    ASSERT_TRUE(s.start(s.shell));
    s.session("login:admin:adminpw", 0, {"exit"});
    EXPECT_EQ(s.wait_exit(5000), 0);
}

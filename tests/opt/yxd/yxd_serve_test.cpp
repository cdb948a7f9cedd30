// The built yxd started and stopped as a service: each case a child process
// on free loopback ports with a private configuration folder, ended by its
// pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/machine.h"
#include "yxd_run.h"
#include "common/loopback.h"

extern char **environ;
namespace fs = std::filesystem;

namespace
{

using yxd_run::py3;
using yxd_run::wait_until;

std::string rw_script()
{
    return std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_rw.py";
}

// A folder with a copy of yxd (it changes to its own directory), a
// configuration and a test file.
struct serve_site {
    std::string dir, bin, ini, data;
    int port = free_port();
    serve_site(const std::string &extra = "")
    {
        std::string tmpl = (fs::temp_directory_path() / "yxd_serve_XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        bin = dir + "/yxd";
        fs::copy_file(YXD_BIN, bin);
        ini = dir + "/t.ini";
        data = dir + "/data.bin";
        std::ofstream(data) << std::string(1 << 20, 'd');
        write_conf(port, extra);
    }
    ~serve_site()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void write_conf(int p, const std::string &extra)
    {
        std::ofstream(ini) << "[yxd]\nyxp_server_port=" << p
                           << "\nyxp_server_addr=127.0.0.1\nyxps_server_port=0\nuser=admin\n"
                              "passwd=adminpw\n"
                           << extra;
    }
    std::string log() const { return yxd_run::read_file(dir + "/log.txt"); }
    std::string cfg() const
    {
        return "{\"port\": " + std::to_string(port) + ", \"tls_port\": 0, \"user\": \"admin\", "
               "\"passwd\": \"adminpw\", \"file\": \"" + data + "\", \"dir\": \"" + dir + "\"}";
    }
};

// A child with its standard input on a pipe we hold.
struct child {
    pid_t pid = -1;
    int in = -1;
    std::string out_path, err_path;
    child(const std::string &prog, const std::vector<std::string> &args, const std::string &dir,
          const std::string &tag = "yxd")
    {
        std::vector<std::string> store{prog};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        out_path = dir + "/" + tag + ".out";
        err_path = dir + "/" + tag + ".err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in = p[1];
    }
    ~child()
    {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void write(const std::string &t) { (void)!::write(in, t.data(), t.size()); }
    void close_in()
    {
        close(in);
        in = -1;
    }
    // Exit status, -2 on a signal, -3 when it did not end in time.
    int wait(int limit_ms)
    {
        int st = 0;
        bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit_ms);
        if (!done) return -3;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
    std::string out() const { return yxd_run::read_file(out_path); }
};

std::vector<std::string> fg_args(const serve_site &s)
{
    return {"-q", "-c", s.ini, "-o", s.dir + "/log.txt", "-l", "dbg"};
}

} // namespace

TEST(yxd_serve, command_line_port_beats_the_file_and_a_second_instance_is_refused)
{
    serve_site s;
    int p2 = free_port();
    child a(s.bin, {"-q", "-c", s.ini, "-s", "yxp_server_port=" + std::to_string(p2), "-o",
                    s.dir + "/log.txt"},
            s.dir);
    ASSERT_TRUE(wait_until([&] { return can_connect(p2); }, 10000));
    EXPECT_FALSE(can_connect(s.port));
    a.close_in(); // the end of input stops it
    EXPECT_EQ(a.wait(10000), 0);
    EXPECT_FALSE(can_connect(p2));

    // A daemon, then a second one on the same file.
    auto first = yxd_run::run(s.bin, {"-q", "-d", "-c", s.ini, "-o", s.dir + "/log.txt"}, s.dir);
    EXPECT_EQ(first.status, 0);
    ASSERT_TRUE(wait_until([&] { return can_connect(s.port); }, 10000));
    pid_t dpid = -1;
    ASSERT_TRUE(wait_until([&] { return (dpid = yxd_run::daemon_pid_in_log(s.log())) > 0; }, 5000))
        << s.log();
    auto second = yxd_run::run(s.bin, {"-q", "-d", "-c", s.ini, "-o", s.dir + "/log2.txt"}, s.dir);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(yxd_run::read_file(s.dir + "/log2.txt")
                  .find("Can only run one instance, bind port=" + std::to_string(s.port) + " failed"),
              std::string::npos);
    // SIGTERM ends the daemon; its listener refuses from then on.
    // When an earlier test made this process a subreaper, the daemon is its
    // child and stays a zombie until reaped here.
    ASSERT_EQ(kill(dpid, SIGTERM), 0);
    EXPECT_TRUE(wait_until(
        [&] { return waitpid(dpid, nullptr, WNOHANG) == dpid || kill(dpid, 0) != 0; }, 5000));
    EXPECT_FALSE(can_connect(s.port));
    EXPECT_NE(s.log().find("yxd_stop_server(): <=="), std::string::npos);
}

TEST(yxd_serve, a_taken_port_fails_the_start_and_missing_certificates_leave_yxp)
{
    serve_site s;
    // Bound, not listening: the instance check passes, the bind fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(s.port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    child c(s.bin, fg_args(s), s.dir);
    int st = c.wait(10000);
    EXPECT_NE(st, 0);
    EXPECT_NE(st, -3);
    close(fd);

    int tls = free_port();
    s.write_conf(s.port, "");
    std::ofstream(s.ini, std::ios::app) << "yxps_server_port=" << tls
                                        << "\nyxps_crt_file=nosuch.crt\nyxps_key_file=nosuch.key\n";
    child d(s.bin, fg_args(s), s.dir);
    EXPECT_TRUE(wait_until([&] { return can_connect(s.port); }, 10000));
    EXPECT_FALSE(can_connect(tls));
    d.close_in();
    EXPECT_EQ(d.wait(10000), 0);
}

TEST(yxd_serve, signals_exit_and_end_of_input_stop_in_order)
{
    serve_site s;
    struct row {
        const char *name;
        int sig;           // 0: none
        const char *input; // written to the terminal loop
        bool close_in;
    } rows[] = {
        {"SIGTERM", SIGTERM, "", false},     {"SIGINT", SIGINT, "", false},
        {"exit", 0, "exit\n", false},        {"end of input", 0, "", true},
        {"SIGTERM during exit", SIGTERM, "exit\n", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove(s.dir + "/log.txt", ec);
        child c(s.bin, fg_args(s), s.dir);
        ASSERT_TRUE(wait_until([&] { return can_connect(s.port); }, 10000));
        // A logged-in idle client sees its connection close.
        child cli(py3(), {rw_script(), "stream", s.cfg()}, s.dir, "cli");
        ASSERT_TRUE(wait_until([&] { return cli.out().find("streaming") != std::string::npos; },
                               10000))
            << yxd_run::read_file(cli.err_path);
        child idle(py3(), {rw_script(), "idle", s.cfg()}, s.dir, "idle");
        ASSERT_TRUE(wait_until([&] { return idle.out().find("idle") != std::string::npos; }, 10000))
            << yxd_run::read_file(idle.err_path);
        if (r.input[0]) c.write(r.input);
        if (r.sig) kill(c.pid, r.sig);
        if (r.close_in) c.close_in();
        EXPECT_EQ(c.wait(5000), 0) << yxd_run::read_file(c.err_path);
        EXPECT_FALSE(can_connect(s.port));
        for (child *cl : {&cli, &idle}) {
            EXPECT_EQ(cl->wait(5000), 0);
            EXPECT_NE(cl->out().find("ended"), std::string::npos);
        }
        // The servers stop before the libraries go down, once.
        std::string log = s.log();
        auto stop = log.find("yxd_stop_server(): <==");
        auto down = log.find("app_lib_exit(): ==>");
        EXPECT_NE(stop, std::string::npos) << log;
        EXPECT_TRUE(down == std::string::npos || stop < down);
        EXPECT_EQ(log.find("yxd_stop_server(): ==>", log.find("yxd_stop_server(): ==>") + 1),
                  std::string::npos);
    }
}

TEST(yxd_serve, fifty_signal_stops_under_streaming_clients)
{
    serve_site s;
    for (int i = 0; i < 50; i++) {
        child c(s.bin, {"-q", "-c", s.ini}, s.dir);
        ASSERT_TRUE(wait_until([&] { return can_connect(s.port); }, 10000)) << i;
        std::vector<std::unique_ptr<child>> clients;
        for (int k = 0; k < 4; k++)
            clients.push_back(std::make_unique<child>(
                py3(), std::vector<std::string>{rw_script(), "stream", s.cfg()}, s.dir,
                "cli" + std::to_string(k)));
        for (auto &cl : clients)
            wait_until([&] { return cl->out().find("streaming") != std::string::npos; }, 10000);
        kill(c.pid, i % 2 ? SIGINT : SIGTERM);
        ASSERT_EQ(c.wait(10000), 0) << i << yxd_run::read_file(c.err_path);
        for (auto &cl : clients)
            EXPECT_EQ(cl->wait(10000), 0) << i;
    }
}

TEST(yxd_serve, debug_variables)
{
    serve_site s;
    // Views, the trace switch and the self-test in a script.
    auto r = yxd_run::run(s.bin, {"-q", "-c", s.ini, "-x", "show config;call tcrc32c"}, s.dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("yxp_server_port=" + std::to_string(s.port)), std::string::npos);
    EXPECT_NE(r.out.find("yxd_login_passwd="), std::string::npos);
    EXPECT_EQ(r.out.find("adminpw"), std::string::npos);
    EXPECT_NE(r.out.find("[PASS] Software CRC matches expected."), std::string::npos);
    EXPECT_EQ(r.out.find("[FAIL]"), std::string::npos);

    // smartctl beside the executable, found by the S.M.A.R.T. runner and run
    // without a shell.
    std::ofstream(s.dir + "/smartctl") << "#!/bin/sh\necho stub-smartctl \"$@\"\n";
    fs::permissions(s.dir + "/smartctl", fs::perms::owner_all);
    r = yxd_run::run(s.bin, {"-q", "-c", s.ini, "-o", s.dir + "/log.txt", "-x", "call smctl"},
                     s.dir);
    EXPECT_NE(r.out.find("stub-smartctl -v"), std::string::npos) << r.out << r.err;
    EXPECT_NE(s.log().find("os_system [" + s.dir + "/smartctl -v]"), std::string::npos);

    // st: a connected client's address and its open file; the trace switch.
    child c(s.bin, fg_args(s), s.dir);
    ASSERT_TRUE(wait_until([&] { return can_connect(s.port); }, 10000));
    child cli(py3(), {rw_script(), "stream", s.cfg()}, s.dir, "cli");
    ASSERT_TRUE(wait_until([&] { return cli.out().find("streaming") != std::string::npos; }, 10000));
    c.write("st\n");
    EXPECT_TRUE(wait_until(
        [&] {
            std::string o = c.out();
            return o.find("127.0.0.1") != std::string::npos && o.find(s.data) != std::string::npos;
        },
        5000))
        << c.out();
    c.write("set log.ftrace 1\n");
    EXPECT_TRUE(wait_until(
        [&] {
            std::string l = s.log();
            return l.find("len=65536 r_len=65536 p_len=65536 time=[") != std::string::npos &&
                   l.find("ms] eno=0 []") != std::string::npos;
        },
        5000));
    c.write("exit\n");
    EXPECT_EQ(c.wait(5000), 0);
    EXPECT_EQ(cli.wait(5000), 0);
}

// The daemon loads its virtual devices and blacklist at start-up; the
// console's block view ("sb") lists the configured devices, never the
// blacklisted ones (patterns without letter case), and stop frees them.
TEST(yxd_serve, block_view_lists_configured_devices)
{
    serve_site s;
    std::ofstream(s.dir + "/vdev.json")
        << R"({"dev": [{"name": "/dev/vdev/keep0", "type": "zero", "size": "1G",
                        "sector_bytes": "4096", "info": "kept disk"},
                       {"name": "/dev/vdev/hide0", "type": "random", "size": "1M"}]})";
    s.write_conf(s.port, "vdev_conf_file=" + s.dir + "/vdev.json\n" +
                             "lsblk_blacklist=/DEV/VDEV/HIDE*|/dev/loop*\n");
    child c(s.bin, fg_args(s), s.dir);
    ASSERT_TRUE(wait_until([&] { return can_connect(s.port); }, 10000));
    c.write("sb\n");
    // The console ends its lines with CR LF.
    auto text = [&] {
        std::string o = c.out();
        std::erase(o, '\r');
        return o;
    };
    const std::string want = "].name=[/dev/vdev/keep0]\n";
    ASSERT_TRUE(wait_until([&] { return text().find(want) != std::string::npos; }, 10000))
        << c.out();
    std::string o = text();
    size_t at = o.find(want);
    size_t open = o.rfind("dev[", at);
    ASSERT_NE(open, std::string::npos);
    std::string n = o.substr(open, at - open); // "dev[N"
    EXPECT_NE(o.find(n + "].len=[1073741824]\n" + n + "].ssize=[4096]\n" + n +
                     "].model=[kept disk]\n"),
              std::string::npos)
        << o;
    EXPECT_EQ(o.find("hide0"), std::string::npos) << o;
    EXPECT_EQ(o.find("=[/dev/loop"), std::string::npos) << o;
    c.write("exit\n");
    EXPECT_EQ(c.wait(10000), 0);
}

TEST(yxd_serve, end_to_end_from_the_example_configuration)
{
    serve_site s;
    int yxp = free_port(), yxps = free_port();
    std::string ex = s.dir + "/example";
    std::string script = std::string(YXD_TEST_SRCDIR) + "/scripts/example-conf.sh";
    auto gen = yxd_run::run("/bin/bash", {script, s.bin, ex, std::to_string(yxp), std::to_string(yxps)},
                            s.dir);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    EXPECT_NE(gen.out.find("SHA-256:"), std::string::npos) << gen.out;
    EXPECT_NE(gen.out.find("password:     kept in " + ex + "/password"), std::string::npos);
    for (const char *f : {"/yxd.ini", "/yxd.key", "/password"})
        EXPECT_EQ(fs::status(ex + f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
    // A second run reuses what is there.
    std::string key_before = yxd_run::read_file(ex + "/yxd.key");
    gen = yxd_run::run("/bin/bash", {script, s.bin, ex, "1", "2"}, s.dir);
    EXPECT_EQ(gen.status, 0);
    EXPECT_EQ(yxd_run::read_file(ex + "/yxd.key"), key_before);

    std::string pw = yxd_run::read_file(ex + "/password");
    while (!pw.empty() && pw.back() == '\n')
        pw.pop_back();
    child c(s.bin, {"-q", "-c", ex + "/yxd.ini", "-o", s.dir + "/log.txt"}, s.dir);
    ASSERT_TRUE(wait_until([&] { return can_connect(yxp) && can_connect(yxps); }, 10000));
    std::string cfg = "{\"port\": " + std::to_string(yxp) + ", \"tls_port\": " +
                      std::to_string(yxps) + ", \"user\": \"yxd\", \"passwd\": \"" + pw +
                      "\", \"cert\": \"" + ex + "/yxd.crt\", \"dir\": \"" + s.dir + "\"}";
    child cli(py3(), {rw_script(), "e2e", cfg}, s.dir, "e2e");
    EXPECT_EQ(cli.wait(600000), 0);
    EXPECT_EQ(cli.out(), "ok\n") << yxd_run::read_file(cli.err_path);

    auto sc = yxd_run::run("/bin/sh",
                           {"-c", "openssl s_client -connect 127.0.0.1:" + std::to_string(yxps) +
                                      " -tls1_2 -CAfile " + ex + "/yxd.crt </dev/null"},
                           s.dir);
    EXPECT_NE(sc.out.find("Protocol  : TLSv1.2"), std::string::npos) << sc.out;
    EXPECT_NE(sc.out.find("Verify return code: 0 (ok)"), std::string::npos) << sc.out;
    c.write("exit\n");
    EXPECT_EQ(c.wait(10000), 0);
    // The example starts at level info: the listeners, no debug lines.
    std::string log = yxd_run::read_file(s.dir + "/log.txt");
    EXPECT_NE(log.find("INFO "), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("DEBUG "), std::string::npos) << log.substr(0, 2000);
}

// A foreground instance on a terminal (a private tmux server), stopped by a
// signal during its key read: status 0, the terminal settings as before.
TEST(yxd_serve, signals_end_a_terminal_instance_and_restore_the_terminal)
{
    ASSERT_TRUE(installed("tmux"));
    serve_site s;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        std::string sock = "yxd_serve_" + std::to_string(getpid()) + "_" + std::to_string(sig);
        auto tmux = [&](const std::string &args) {
            return yxd_run::run("/bin/sh", {"-c", "tmux -L " + sock + " " + args}, s.dir);
        };
        for (const char *f : {"/before.txt", "/after.txt", "/status.txt"})
            fs::remove(s.dir + f);
        std::string cmd = "cd " + s.dir + " && stty -g > before.txt; ./yxd -q -c t.ini; echo $? > " +
                          "status.txt; stty -g > after.txt; sleep 60";
        tmux("-f /dev/null new-session -d -x 80 -y 20 -s s \"" + cmd + "\"");
        ASSERT_TRUE(wait_until([&] { return can_connect(s.port); }, 10000));
        // yxd is the pane shell's child.
        std::string pane = tmux("display -p -t s '#{pane_pid}'").out;
        pid_t shell_pid = atoi(pane.c_str());
        pid_t ypid = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                std::string c = yxd_run::read_file("/proc/" + std::to_string(shell_pid) + "/task/" +
                                                   std::to_string(shell_pid) + "/children");
                ypid = atoi(c.c_str());
                return ypid > 0;
            },
            5000));
        ASSERT_TRUE(wait_until([&] { return fs::exists(s.dir + "/before.txt"); }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // in its key read
        kill(ypid, sig);
        EXPECT_TRUE(wait_until([&] { return fs::exists(s.dir + "/after.txt") &&
                                            fs::file_size(s.dir + "/after.txt") > 0; },
                               5000));
        EXPECT_EQ(yxd_run::read_file(s.dir + "/status.txt"), "0\n");
        EXPECT_EQ(yxd_run::read_file(s.dir + "/before.txt"), yxd_run::read_file(s.dir + "/after.txt"));
        EXPECT_FALSE(can_connect(s.port));
        tmux("kill-server");
    }
}

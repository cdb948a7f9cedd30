// The one-shot modes of the built yxd, each run in a child process with -q
// and -c on a private configuration in a temporary folder, free loopback
// ports and absolute paths; peers are python3's http.server, openssl and
// the tests' python3 protocol client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/shell_out.h"
#include "common/test_regex.h"
#include "common/tmp_files.h"
#include "yxd_run.h"

extern char **environ;
namespace fs = std::filesystem;

namespace
{

using yxd_run::py3;
using yxd_run::wait_until;

// A background process with its standard input on a pipe we hold; killed
// by its pid when still running at the end.
struct bg {
    pid_t pid = -1;
    int in = -1;
    bg(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
    {
        std::vector<std::string> store = argv;
        std::vector<char *> av;
        for (auto &s : store)
            av.push_back(s.data());
        av.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in = p[1];
    }
    ~bg()
    {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The raw wait status once it ended (up to ms), else -1.
    int wait_status(int ms)
    {
        int st = 0;
        if (pid <= 0) return -1;
        if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms)) return -1;
        pid = -1;
        return st;
    }
    bool alive() const { return pid > 0 && kill(pid, 0) == 0; }
};

// A private folder with a configuration: yxp on a free port, no yxps.
struct box {
    tmp_dir d;
    std::string ini = d.file("t.ini");
    std::string log = d.file("log.txt");
    int port = free_port();
    box()
    {
        // Other users (the unprivileged runs below) may enter the folder.
        chmod(d.p.c_str(), 0755);
        write_file(ini, "[yxd]\nyxp_server_port=" + std::to_string(port) +
                            "\nyxp_server_addr=127.0.0.1\nyxps_server_port=0\n");
    }
    std::string file(const std::string &n) const { return d.file(n); }
    std::vector<std::string> args(std::vector<std::string> sets) const
    {
        std::vector<std::string> a = {"-q", "-c", ini, "-o", log, "-l", "dbg"};
        for (auto &s : sets) {
            a.push_back("-s");
            a.push_back(s);
        }
        return a;
    }
    yxd_run::result run(const std::vector<std::string> &sets,
                        const std::string &bin = YXD_BIN) const
    {
        return yxd_run::run(bin, args(sets), d.p.string());
    }
    std::string logged() const { return read_file(log); }
};

struct stat_of {
    struct stat st {
    };
    explicit stat_of(const std::string &p) { ::stat(p.c_str(), &st); }
};

// python3 -m http.server -p HTTP/1.1 on dir.
struct http_server {
    std::unique_ptr<bg> proc;
    int port = 0;
    http_server(const std::string &dir, const std::string &logs)
    {
        for (int attempt = 0; attempt < 3 && !port; attempt++) {
            int p = free_port();
            proc = std::make_unique<bg>(std::vector<std::string>{py3(), "-m", "http.server", "-p",
                                                                 "HTTP/1.1", "-b", "127.0.0.1",
                                                                 std::to_string(p), "-d", dir},
                                        logs + "/http.out", logs + "/http.err");
            if (wait_until([&] { return can_connect(p); }, 10000))
                port = p;
            else
                proc.reset();
        }
    }
    std::string url(const std::string &name) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
};

// Runs yxd as the unprivileged user 65534 where the tests run as root (root
// writes into any folder); the folder and the files given become theirs.
yxd_run::result run_unprivileged(const box &b, const std::vector<std::string> &sets,
                                 const std::vector<std::string> &owned)
{
    std::vector<std::string> args = b.args(sets);
    if (geteuid() != 0) return yxd_run::run(YXD_BIN, args, b.d.p.string());
    for (const auto &f : owned)
        if (chown(f.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << f;
    // the log goes to a file of theirs as well
    std::string log = b.file("nobody.log");
    write_file(log, "");
    if (chown(log.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << log;
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-o") args[i + 1] = log;
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", YXD_BIN});
    return yxd_run::run("/usr/bin/setpriv", args, b.d.p.string());
}

std::string unprivileged_log(const box &b)
{
    return geteuid() == 0 ? b.file("nobody.log") : b.log;
}

// The names in a folder, sorted, each followed by a blank.
std::string names_in(const std::string &dir)
{
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto &n : v)
        out += n + " ";
    return out;
}

} // namespace

TEST(yxd_modes, statuses_in_order_before_the_instance_check)
{
    box b;
    // Another process holds the configured yxp port: the modes run before
    // the instance check, a normal start ends at it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(b.port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    const std::string port = std::to_string(b.port);
    struct row {
        std::vector<std::string> sets;
        int status;
        const char *out; // NULL: not checked
    };
    const row rows[] = {
        {{"show_app_info=1"}, 0, "plat=linux\narch=i486\n"},
        {{"show_app_info=1", "ver_cmp1=2", "ver_cmp2=1"}, 0, "plat=linux\narch=i486\n"},
        {{"ver_cmp1=1.8.16.2", "ver_cmp2=1.8.2"}, 1, ""},
        {{"ver_cmp1=1.8.2", "ver_cmp2=1.8.16.2"}, 0, ""},
        {{"ver_cmp1=1.8.16.2", "ver_cmp2=1.8.16.2"}, 0, ""},
        {{"ver_cmp1=1.8.10", "ver_cmp2=1.8.9"}, 1, ""},
        {{"ver_cmp1=2", "ver_cmp2=1.99.99.99"}, 1, ""},
        {{"conf_file=" + b.ini, "conf_get_key=yxd:yxp_server_port"}, 0, nullptr},
        {{"conf_file=" + b.ini, "conf_get_key=yxd\tyxp_server_port"}, 0, nullptr},
        {{"conf_file=" + b.ini, "conf_get_key=yxd:no_such_key"}, 0, "\n"},
        {{"conf_file=" + b.file("none.ini"), "conf_get_key=yxd:yxp_server_port"}, 1, ""},
        {{"kill_all=" + b.file("no_such_program")}, 2, ""},
        {{}, 1, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.sets));
        auto res = b.run(r.sets);
        EXPECT_EQ(res.status, r.status) << res.err;
        std::string want = r.out ? r.out : "";
        if (!r.out) want = port + "\n";
        EXPECT_EQ(res.out, want);
    }
    EXPECT_NE(b.logged().find("Can only run one instance, bind port=" + port + " failed"),
              std::string::npos);

    // -p, -x and -e come before any mode.
    struct first {
        std::vector<std::string> opts;
        int status;
        const char *seen; // in stdout or stderr
    };
    for (const first &f : {first{{"-p"}, 0, "yxp_server_port="}, first{{"-x", "help"}, 0, "help pwd"},
                           first{{"-e", "help"}, 1, "No debugging interface defined"}}) {
        SCOPED_TRACE(f.opts[0]);
        std::vector<std::string> args = f.opts;
        for (const auto &a : b.args({"show_app_info=1", "ver_cmp1=2", "ver_cmp2=1"}))
            args.push_back(a);
        auto res = yxd_run::run(YXD_BIN, args, b.d.p.string());
        EXPECT_EQ(res.status, f.status) << res.err;
        EXPECT_EQ(res.out.find("plat="), std::string::npos);
        EXPECT_NE((res.out + res.err).find(f.seen), std::string::npos) << res.out << res.err;
    }
    close(fd);
}

TEST(yxd_modes, password_mode)
{
    box b;
    const std::string head =
        "; the service\n[yxd]\n# ports\nyxp_server_port=" + std::to_string(b.port) +
        "\nyxp_server_addr=127.0.0.1\nyxps_server_port=0\nyxps_key_file=" + b.file("k.key") +
        "\nyxps_crt_file=" + b.file("c.crt") + "\n";
    const std::string tail = "\n; other things\n[other]\nkey=value\n";
    write_file(b.ini, head + tail);
    chmod(b.ini.c_str(), 0644);

    auto passwd_of = [&]() {
        std::string out =
            shell_out(py3() +
                      " -c \"import configparser,sys\nc=configparser.ConfigParser("
                      "comment_prefixes=(';','#'))\nc.read(sys.argv[1],encoding='utf-8-sig')"
                      "\nprint(c['yxd']['user'], c['yxd']['passwd'], c['other']['key'])\" " +
                      b.ini);
        return out;
    };
    const std::string shape("root ([3-9a-hjkmnp-yA-HJ-NP-Y]{16}) value\n");
    std::vector<std::string> seen;
    for (int i = 0; i < 2; i++) {
        auto res = b.run({"create_user_pwd=1", "new_key_x509_file=1", "yxps_server_port=0"});
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<std::string> m;
        std::string got = passwd_of();
        ASSERT_TRUE(re_whole(got, shape, &m)) << got;
        std::string pwd = m[1];
        EXPECT_TRUE(re_find(pwd, "[0-9]"));
        EXPECT_TRUE(re_find(pwd, "[a-z]"));
        EXPECT_TRUE(re_find(pwd, "[A-Z]"));
        for (const std::string &where : {res.out, res.err, b.logged()})
            EXPECT_EQ(where.find(pwd), std::string::npos);
        EXPECT_EQ(stat_of(b.ini).st.st_mode & 07777, 0600u);
        // Only the password: no key and no certificate.
        EXPECT_FALSE(fs::exists(b.file("k.key")));
        EXPECT_FALSE(fs::exists(b.file("c.crt")));
        // The other keys and the comments stay where they were.
        EXPECT_EQ(read_file(b.ini),
                  "\xEF\xBB\xBF" + head + "user=root\npasswd=" + pwd + "\n" + tail + "\n");
        seen.push_back(pwd);
    }
    EXPECT_NE(seen[0], seen[1]);

    // A yxd on that file takes the new password.
    bg srv({YXD_BIN, "-q", "-c", b.ini, "-o", b.file("srv.log")}, b.file("srv.out"),
           b.file("srv.err"));
    ASSERT_TRUE(wait_until([&] { return can_connect(b.port); }, 10000))
        << read_file(b.file("srv.log"));
    std::string cfg = "{\"port\": " + std::to_string(b.port) +
                      ", \"tls_port\": 0, \"user\": \"root\", \"passwd\": \"" + seen[1] + "\"}";
    std::string out = shell_out(
        py3() + " " + YXD_TEST_SRCDIR + "/tests/lib/libyxd/server/yxd_rw.py login '" + cfg + "'");
    EXPECT_EQ(out, "ok\n");
    close(srv.in);
    srv.in = -1;
    EXPECT_NE(srv.wait_status(10000), -1);

    // A missing file, and a folder the process cannot write.
    box c;
    fs::remove(c.ini);
    EXPECT_EQ(c.run({"create_user_pwd=1"}).status, 1);
    box u;
    std::string before = read_file(u.ini);
    auto res = run_unprivileged(u, {"create_user_pwd=1"}, {u.ini});
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(read_file(unprivileged_log(u)).find("create_user_pwd: save [" + u.ini + "] failed"),
              std::string::npos);
    EXPECT_EQ(read_file(u.ini), before);
    EXPECT_EQ(names_in(u.d.p.string()), "nobody.log run.err run.out t.ini ");
}

TEST(yxd_modes, update_check_and_download)
{
    box b;
    fs::create_directory(b.file("srv"));
    write_file(b.file("srv/newer.ini"), "[update]\nver=1.9\n");
    write_file(b.file("srv/same.ini"), "[update]\nver=1.8.16.2\n");
    write_file(b.file("srv/older.ini"), "[update]\nver=1.8.16.1\n");
    write_file(b.file("srv/beta.ini"), "[update]\nver=1.9-beta\n");
    write_file(b.file("srv/none.ini"), "[update]\nversion=1.9\n");
    shell_out("head -c 3000000 /dev/urandom > " + b.file("srv/f.bin"));
    http_server srv(b.file("srv"), b.d.p.string());
    ASSERT_GT(srv.port, 0);
    struct row {
        const char *name;
        int status;
    };
    for (const row &r : {row{"newer.ini", 2}, row{"same.ini", 0}, row{"older.ini", 0},
                         row{"beta.ini", 1}, row{"none.ini", 1}, row{"missing.ini", 1}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(b.run({"update_check_url=" + srv.url(r.name)}).status, r.status);
    }

    // Download into a new folder.
    std::string of = b.file("new/o.bin");
    auto res = b.run({"if=" + srv.url("f.bin"), "of=" + of});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(shell_out("sha256sum < " + of), shell_out("sha256sum < " + b.file("srv/f.bin")));
    EXPECT_EQ(stat_of(of).st.st_mode & 0111, 0u);

    // A 404 and a cut body leave the target as it was, with nothing beside it.
    write_file(of, "previous");
    EXPECT_EQ(b.run({"if=" + srv.url("gone.bin"), "of=" + of}).status, 1);
    bg cut({py3(), std::string(YXD_TEST_SRCDIR) + "/tests/lib/libnet/peers.py", "respond", "--close", "--data",
            "485454502f312e3120323030204f4b0d0a436f6e74656e742d4c656e6774683a20350d0a0d0a68656c"},
           b.file("cut.out"), b.file("cut.err"));
    std::string port_line;
    ASSERT_TRUE(wait_until(
        [&] { return (port_line = read_file(b.file("cut.out"))).rfind("port ", 0) == 0; }, 10000));
    std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(port_line.substr(5))) + "/f";
    EXPECT_EQ(b.run({"if=" + url, "of=" + of}).status, 1);
    EXPECT_EQ(read_file(of), "previous");
    EXPECT_EQ(names_in(b.file("new")), "o.bin ");
}

TEST(yxd_modes, certificate_mode)
{
    box b;
    const std::string key = b.file("k.key"), crt = b.file("c.crt");
    int tls = free_port();
    write_file(b.ini, read_file(b.ini) + "yxps_key_file=" + key + "\nyxps_crt_file=" + crt + "\n");
    auto res = b.run({"new_key_x509_file=1"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(b.logged().find("Certificate creation completed"), std::string::npos);
    std::string text = shell_out("openssl x509 -noout -text -in " + crt);
    EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Subject Alternative Name"), std::string::npos);
    EXPECT_EQ(shell_out("openssl rsa -inform DER -check -noout -in " + key + " 2>&1"),
              "RSA key ok\n");
    std::string mod = shell_out("openssl rsa -inform DER -modulus -noout -in " + key);
    EXPECT_FALSE(mod.empty());
    EXPECT_EQ(mod, shell_out("openssl x509 -modulus -noout -in " + crt));
    EXPECT_EQ(stat_of(key).st.st_mode & 07777, 0600u);

    // A yxd with them passes a verifying TLS client.
    bg srv({YXD_BIN, "-q", "-c", b.ini, "-o", b.file("srv.log"), "-s",
            "yxps_server_port=" + std::to_string(tls)},
           b.file("srv.out"), b.file("srv.err"));
    ASSERT_TRUE(wait_until([&] { return can_connect(tls); }, 10000))
        << read_file(b.file("srv.log"));
    std::string v =
        shell_out("openssl s_client -connect 127.0.0.1:" + std::to_string(tls) +
                  " -tls1_2 -CAfile " + crt + " -verify_hostname localhost < /dev/null 2>&1");
    EXPECT_NE(v.find("Verify return code: 0 (ok)"), std::string::npos) << v;
    close(srv.in);
    srv.in = -1;
    EXPECT_NE(srv.wait_status(10000), -1);

    // A key path that names a folder: nothing changes.
    std::string crt_before = read_file(crt);
    fs::create_directory(b.file("keydir"));
    write_file(b.ini, read_file(b.ini) + "yxps_key_file=" + b.file("keydir") + "\n");
    res = b.run({"new_key_x509_file=1"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(crt), crt_before);
    EXPECT_TRUE(fs::is_empty(b.file("keydir")));
}

TEST(yxd_modes, merge)
{
    box b;
    const std::string nw = b.file("new.ini"), old = b.file("old.ini");
    write_file(nw,
               "; new layout\n[yxd]\n# the port\nport=1\nname=new\nkeep=yes\n[log]\nlevel=info\n");
    write_file(old, "[yxd]\nport=2\nname=old\nextra=1\n[log]\nfile=x\n");
    auto res = b.run({"new_wconf=" + nw, "old_rconf=" + old});
    ASSERT_EQ(res.status, 0) << res.err;
    std::string out =
        shell_out(py3() +
                  " -c \"import configparser,sys\nc=configparser.ConfigParser()\n"
                  "c.read(sys.argv[1],encoding='utf-8-sig')\nprint(sorted((s,k,v) for s in "
                  "c.sections() for k,v in c[s].items()))\" " +
                  nw);
    EXPECT_EQ(out, "[('log', 'level', 'info'), ('yxd', 'keep', 'yes'), ('yxd', 'name', 'old'), "
                   "('yxd', 'port', '2')]\n");
    std::string text = read_file(nw);
    EXPECT_NE(text.find("; new layout"), std::string::npos);
    EXPECT_NE(text.find("# the port"), std::string::npos);

    // No common key: the file is not written.
    write_file(old, "[other]\nport=3\n");
    stat_of before(nw);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(b.run({"new_wconf=" + nw, "old_rconf=" + old}).status, 0);
    stat_of after(nw);
    EXPECT_EQ(before.st.st_ino, after.st.st_ino);
    EXPECT_EQ(before.st.st_mtim.tv_sec, after.st.st_mtim.tv_sec);
    EXPECT_EQ(before.st.st_mtim.tv_nsec, after.st.st_mtim.tv_nsec);

    EXPECT_EQ(b.run({"new_wconf=" + b.file("none.ini"), "old_rconf=" + old}).status, 1);
    EXPECT_EQ(b.run({"new_wconf=" + nw, "old_rconf=" + b.file("none.ini")}).status, 1);

    // A folder the process cannot write.
    box u;
    const std::string unw = u.file("new.ini"), uold = u.file("old.ini");
    write_file(unw, "[yxd]\nport=1\n");
    write_file(uold, "[yxd]\nport=2\n");
    res = run_unprivileged(u, {"new_wconf=" + unw, "old_rconf=" + uold}, {unw, uold});
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(read_file(unprivileged_log(u)).find("conf_merge: copy [" + uold + "] into [" + unw),
              std::string::npos);
    EXPECT_EQ(read_file(unw), "[yxd]\nport=1\n");
}

TEST(yxd_modes, kill_all)
{
    box b;
    // Two copies of a private sleep and the system's own.
    std::string own = b.file("sleep");
    fs::copy_file(shell_out("command -v sleep").substr(0, shell_out("command -v sleep").size() - 1),
                  own);
    chmod(own.c_str(), 0755);
    bg a({own, "60"}, "/dev/null", "/dev/null");
    bg c({own, "60"}, "/dev/null", "/dev/null");
    bg sys({"sleep", "60"}, "/dev/null", "/dev/null");
    ASSERT_TRUE(a.alive() && c.alive() && sys.alive());
    auto res = b.run({"kill_all=" + own});
    EXPECT_EQ(res.status, 0) << res.err;
    for (bg *p : {&a, &c}) {
        int st = p->wait_status(5000);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    }
    EXPECT_TRUE(sys.alive());

    // A private yxd naming its own path ends the other one and itself exits 0.
    std::string bin = b.file("yxd");
    fs::copy_file(YXD_BIN, bin);
    bg srv({bin, "-q", "-c", b.ini, "-o", b.file("srv.log")}, b.file("srv.out"), b.file("srv.err"));
    ASSERT_TRUE(wait_until([&] { return can_connect(b.port); }, 10000))
        << read_file(b.file("srv.log"));
    res = b.run({"kill_all=" + bin}, bin);
    EXPECT_EQ(res.status, 0) << res.err;
    int st = srv.wait_status(5000);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

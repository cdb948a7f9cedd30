// A live server in this process, driven by python3 peers over loopback.
#include "libyxd/server/qd_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>
#include <sys/select.h>

#include "common/log_capture.h"
#include "libpal/log/log2.h"
#include "lib/libyxd/yxd_env.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpwd/libpwd.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_vfile.h"
#include "common/loopback.h"

using namespace yxd_test;

namespace
{

std::string script()
{
    return std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_attack.py";
}

struct server {
    tmp_dir d;
    int port = 0, tls_port = 0;
    std::string ini, users, login_log;
    bool started = false;

    // yxd: lines of the [yxd] section; users: the per-user file.
    server(const std::string &yxd, const std::string &user_file, bool cert = true,
           const std::string &login = "")
    {
        port = free_port();
        tls_port = free_port();
        ini = d.file("yxd.ini");
        users = d.file("users.ini");
        login_log = d.file("login.log");
        std::string crt = d.file("yxd.crt"), key = d.file("yxd.key");
        if (cert)
            run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + crt +
                " -days 2 -subj /CN=localhost");
        write_file(users, user_file);
        write_file(ini,
                   "[yxd]\nyxp_server_port=" + std::to_string(port) +
                       "\nyxp_server_addr=127.0.0.1\nyxps_server_port=" + std::to_string(tls_port) +
                       "\nyxps_server_addr=127.0.0.1\nyxps_crt_file=" + crt +
                       "\nyxps_key_file=" + key + "\nuser_conf=" + users + "\n" + yxd +
                       "[login]\nlogin_file=" + login_log + "\n" + login);
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
        libyxd_init();
        EXPECT_EQ(yxd_load_conf(ini.c_str()), 0);
        started = yxd_start_server() == 0;
        EXPECT_TRUE(started);
    }
    ~server()
    {
        stop_server_and_sessions();
        libyxd_exit();
        qd_conf_defaults(&g_qd_conf);
    }
    std::string cfg(const std::string &extra = "") const
    {
        return "{\"port\": " + std::to_string(port) +
               ", \"tls_port\": " + std::to_string(tls_port) + ", \"dir\": \"" + d.str() +
               "\", \"prefix\": \"" + LIBPWD_KEY_PREFIX + "\", \"login_log\": \"" + login_log +
               "\"" + extra + "}";
    }
    std::string attack(const std::string &scenario, const std::string &extra = "") const
    {
        return run("python3 " + script() + " " + scenario + " " + sq(cfg(extra)));
    }
};

const char *USERS = "[bob]\npasswd=bobpw\npath_allow_rule=/data/\n"
                    "[carol]\npasswd=carolpw\nshell_enable=1\n"
                    "[mallory]\npasswd=malpw\n"
                    "[nopass]\n";
const char *ADMIN = ",\"user\": \"admin\", \"passwd\": \"adminpw\"";

} // namespace

TEST(qd_server, no_account_refuses_every_login)
{
    log_capture cap;
    server s("", USERS);
    EXPECT_EQ(s.attack("no_account"), "ok");
    EXPECT_TRUE(cap.contains("create_user_pwd=1"));
    EXPECT_TRUE(cap.contains("user [nopass] skipped"));
    EXPECT_TRUE(cap.contains("error: need to be certified first"));
}

TEST(qd_server, no_file_at_all_refuses_every_login)
{
    tmp_dir d;
    qd_conf_free(&g_qd_conf);
    qd_conf_defaults(&g_qd_conf);
    libyxd_init();
    EXPECT_EQ(yxd_load_conf(d.file("nosuch.ini").c_str()), -1);
    ASSERT_NE(g_qd_conf.pwd, nullptr);
    char err[LIBPWD_ERR_SIZE], cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
    EXPECT_EQ(libpwd_check_user_pwd(g_qd_conf.pwd, "127.0.0.1", "", "", err), 1);
    EXPECT_EQ(libpwd_challenge_key(g_qd_conf.pwd, "127.0.0.1", "", cert, sizeof(cert), key,
                                   sizeof(key), err),
              1);
    libyxd_exit();
    qd_conf_defaults(&g_qd_conf);
}

TEST(qd_server, login_attacks)
{
    log_capture cap;
    int32_t level = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG_LV_VERB);
    server s("user=admin\npasswd=adminpw\nread_timeout=3\n", USERS);
    ASSERT_TRUE(s.started);
    for (const char *sc : {"prelogin_stat", "lockout_keys", "lockout_pwd_then_challenge",
                           "key_used_up", "bad_names"})
        EXPECT_EQ(s.attack(sc, ADMIN), "ok") << sc;
    EXPECT_TRUE(cap.contains("cmd=stat error: need to be certified first"));
    log2_set_level(nullptr, level);
    bool verbose_seen = false;
    for (auto &l : cap.lines()) {
        verbose_seen |= l.level == LOG_LV_VERB || l.level == LOG_LV_DBG;
        EXPECT_EQ(l.text.find("adminpw"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("bobpw"), std::string::npos) << l.text;
    }
    EXPECT_TRUE(verbose_seen);
}

TEST(qd_server, silent_clients_end_at_the_login_deadline)
{
    log_capture cap;
    server s("user=admin\npasswd=adminpw\nread_timeout=3\nidle_session_timeout=600\n", USERS);
    EXPECT_EQ(s.attack("silent", ADMIN), "ok");
    EXPECT_TRUE(cap.contains("login timeout"));
}

TEST(qd_server, session_ids_belong_to_their_user)
{
    server s("user=admin\npasswd=adminpw\n", USERS);
    EXPECT_EQ(s.attack("session_ids", ADMIN), "ok");
}

TEST(qd_server, conf_set_rights)
{
    server s("user=admin\npasswd=adminpw\n", USERS);
    std::string before = run("sha256sum " + sq(s.ini));
    EXPECT_EQ(s.attack("conf_set_no_shell", ADMIN), "ok");
    EXPECT_EQ(run("sha256sum " + sq(s.ini)), before);
    EXPECT_EQ(g_qd_conf.readonly, 0);
}

TEST(qd_server, conf_set_user_only_over_tls)
{
    server s("", USERS);
    std::string before = run("sha256sum " + sq(s.ini));
    EXPECT_EQ(s.attack("conf_set_transport"), "ok");
    std::string ini = read_file(s.ini);
    EXPECT_NE(ini.find("user=newadmin"), std::string::npos) << ini;
    EXPECT_NE(run("sha256sum " + sq(s.ini)), before);
}

TEST(qd_server, idle_session_timeout)
{
    log_capture cap;
    server s("user=admin\npasswd=adminpw\nread_timeout=3\nidle_session_timeout=5\n", USERS);
    EXPECT_EQ(s.attack("idle", ADMIN), "ok");
    EXPECT_TRUE(cap.contains("idle session timeout"));
}

TEST(qd_server, tls_with_openssl_s_client_and_without_certificate)
{
    {
        server s("user=admin\npasswd=adminpw\n", USERS);
        std::string out = run("echo | timeout 20 openssl s_client -tls1_2 -connect 127.0.0.1:" +
                              std::to_string(s.tls_port) + " 2>&1");
        EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
    }
    {
        server s("user=admin\npasswd=adminpw\n", USERS, false);
        EXPECT_EQ(yxd_server_port(true), 0);
        EXPECT_EQ(s.attack("prelogin_stat", ADMIN), "ok");
    }
}

namespace
{
// Set by the test thread, read by the server's timer thread.
std::atomic<uint64_t> g_fake_ms{0};
uint64_t fake_clock_us()
{
    return g_fake_ms * 1000;
}

const pl_clock_source fake_source = {fake_clock_us, nullptr, nullptr};
} // namespace

TEST(qd_server, max_clients_counts_detached_sessions_up_to_half_until_the_timer_frees_them)
{
    log_capture cap;
    server s("user=admin\npasswd=adminpw\nmax_clients=2\n", USERS);
    EXPECT_EQ(s.attack("max_clients", ADMIN), "ok");
    EXPECT_TRUE(cap.contains("error: too many connected, please try later [max_clients=2]"));
    for (int i = 0; i < 1000 && ctx_count() != 2u; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ctx_count(), 2u);
    EXPECT_EQ(ctx_get_census().detached, 2u);
    EXPECT_EQ(ctx_logged_in_count(2), 1u);
    // The housekeeping pass frees them once idle for more than 60 s.
    g_fake_ms = os_clock_ms();
    pl_clock_set_source(&fake_source);
    ctx_check_timer_run();
    EXPECT_EQ(ctx_count(), 2u);
    g_fake_ms += 60001 + 10000;
    ctx_check_timer_run();
    pl_clock_set_source(nullptr);
    EXPECT_EQ(ctx_count(), 0u);
    EXPECT_TRUE(cap.contains("del free ctx=0x"));
    EXPECT_EQ(s.attack("prelogin_stat", ADMIN), "ok");
}

TEST(qd_server, stop_with_twenty_sessions)
{
    for (int round = 0; round < 3; round++) {
        auto *s = new server("user=admin\npasswd=adminpw\nmax_detached_per_user=10\n", USERS);
        std::string cmd =
            "python3 " + script() + " many " + sq(s->cfg(std::string(ADMIN) + ", \"count\": 20"));
        FILE *py = popen(cmd.c_str(), "w");
        ASSERT_NE(py, nullptr);
        // twenty logins from python3 take seconds on a loaded machine
        for (int i = 0; i < 6000 && ctx_count() < 20; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ctx_count(), 20u);
        uint64_t t0 = os_clock_ms();
        yxd_stop_server();
        uint64_t took = os_clock_ms() - t0;
        EXPECT_LT(took, 10000u); // about 1.5 s; generous for loaded machines
        EXPECT_EQ(ctx_count(), 0u);
        fputs("\n", py);
        pclose(py);
        delete s;
    }
}

namespace
{

// A session logged in as user, as the login requests leave it.
struct logged_in {
    qd_ctx *ctx;
    explicit logged_in(const char *user)
    {
        ctx = qd_ctx_new();
        ctx->conf = &g_qd_conf;
        ctx->rights = qd_conf_user_rights(user);
        strcpy(ctx->user, user);
        ctx->authed = ctx->rights != nullptr;
    }
    ~logged_in() { qd_ctx_free(ctx); }
    int32_t open(const std::string &path, uint32_t oflags, std::string *canon = nullptr)
    {
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back(0);
        os_pathat at;
        errp e;
        bool ok = check_open_allowed(ctx, buf.data(), oflags, &at, &e);
        if (canon) *canon = at.canon;
        if (!ok) last = e.msg;
        return ok ? 0 : e.code;
    }
    std::string last;
};

} // namespace

TEST(qd_server, path_attacks_on_open_checks)
{
    tmp_dir t;
    const std::string T = t.str();
    std::filesystem::create_directories(T + "/data");
    std::filesystem::create_directories(T + "/database");
    std::filesystem::create_directories(T + "/out");
    std::filesystem::create_symlink("/etc", T + "/data/l");
    std::filesystem::create_symlink(T + "/out", T + "/data/l2");
    server s("user=admin\npasswd=adminpw\n",
             "[bob]\npasswd=bobpw\npath_allow_rule=" + T +
                 "/data/\n"
                 "[dan]\npasswd=danpw\npath_deny_rule=/etc/,*.key\nwrite_enable=1\n");
    logged_in bob("bob"), dan("dan"), admin("admin");
    ASSERT_TRUE(bob.ctx->authed && dan.ctx->authed && admin.ctx->authed);
    const uint32_t RO = PL_OF_RO, RW = PL_OF_RW, BDEV = PL_OF_BDEV, NOFMT = PL_OF_NAME_NO_FMT;
    for (const std::string &p :
         {T + "/database/x", T + "/DATA/x", T + "/data/l/passwd", T + "/data/l2/../x"}) {
        EXPECT_EQ(bob.open(p, RO), -10) << p;
        EXPECT_EQ(bob.last, "Permission denied (blocked by rule)");
    }
    std::string x300;
    for (int i = 0; i < 300; i++)
        x300 += "x/";
    for (int i = 0; i < 300; i++)
        x300 += "../";
    for (const std::string &p :
         {std::string("//etc/passwd"), "/" + x300 + "etc/passwd", std::string("/ETC/passwd")})
        EXPECT_EQ(dan.open(p, RO | NOFMT), -10) << p.substr(0, 40);
    // Too long to be a path: refused as such, whatever a part of it names.
    EXPECT_EQ(dan.open(std::string(5000, '/'), RO | NOFMT), -120);
    EXPECT_EQ(dan.last, "The filename or extension is too long.");
    EXPECT_EQ(dan.open("//etc/passwd", RO), -10);
    // Under NAME_NO_FMT a backslash is part of a name: this one names a file
    // of the working directory, not /etc/passwd. Formatted, it is refused.
    std::string exact;
    EXPECT_EQ(dan.open("\\\\etc\\passwd", RO | NOFMT, &exact), 0);
    EXPECT_NE(exact.find("/\\\\etc\\passwd"), std::string::npos) << exact;
    EXPECT_EQ(dan.open("\\\\etc\\passwd", RO), -10);
    EXPECT_EQ(dan.open(T + "/a.key?sector_offset=0", RO | BDEV), -10);
    EXPECT_EQ(dan.open(T + "/a.txt", RO), 0);
    // Other hosts and sessions: refused before anything connects.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), alen), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen);
    std::string P = std::to_string(ntohs(a.sin_port));
    for (const std::string &p : {"nbd://127.0.0.1:" + P + "/x", "http://127.0.0.1:" + P + "/x",
                                 std::string("///localhost/etc/hosts")}) {
        EXPECT_EQ(bob.open(p, RO | BDEV), -10) << p;
        EXPECT_EQ(dan.open(p, RO | BDEV), -10) << p;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(lfd, &fds);
    timeval tv{0, 200000};
    EXPECT_EQ(select(lfd + 1, &fds, nullptr, nullptr, &tv), 0);
    close(lfd);
    // Writes: bob has no write right; dan has; admin has until readonly.
    EXPECT_EQ(bob.open(T + "/data/new", RW), -113);
    EXPECT_EQ(dan.open(T + "/new", RW), 0);
    std::string canon;
    EXPECT_EQ(admin.open(T + "/data/l2/../y", RW, &canon), 0);
    EXPECT_EQ(canon, T + "/y");
    g_qd_conf.readonly = 1;
    EXPECT_EQ(admin.open(T + "/x", RW), -113);
    EXPECT_EQ(admin.last, "yxd config is in read-only mode");
    EXPECT_EQ(admin.open(T + "/x", RO), 0);
    g_qd_conf.readonly = 0;
}

TEST(qd_server, fifty_stops)
{
    for (int round = 0; round < 50; round++) {
        auto *s = new server("user=admin\npasswd=adminpw\n", USERS, false);
        std::string cmd = "python3 " + script() + " many " +
                          sq(s->cfg(std::string(ADMIN) + ", \"count\": 3")) + " >/dev/null";
        FILE *py = popen(cmd.c_str(), "w");
        ASSERT_NE(py, nullptr);
        for (int i = 0; i < 500 && ctx_count() < 3; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        yxd_stop_server();
        EXPECT_EQ(ctx_count(), 0u);
        fputs("\n", py);
        pclose(py);
        delete s;
    }
}

namespace
{
int open_fds_to(const std::string &path)
{
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        n += !ec && target == path;
    }
    return n;
}
} // namespace

TEST(qd_server, timer_closes_the_files_of_an_idle_detached_session)
{
    tmp_dir t;
    std::string f = t.file("kept.bin");
    write_file(f, "data");
    ASSERT_EQ(ctx_init(), 0);
    qd_ctx *ctx = ctx_alloc();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->id, 0u);
    auto *h = static_cast<vf_handle *>(os_malloc0(sizeof(vf_handle)));
    h->file = os_file_open(f.c_str(), PL_OF_RO);
    h->name = os_strdup(f.c_str());
    ASSERT_NE(h->file, nullptr);
    EXPECT_EQ(vf_list_add(ctx->files, h), 1u);
    EXPECT_EQ(open_fds_to(f), 1);
    char *dump = ctx_dump();
    EXPECT_NE(std::string(dump).find("ctx[0][0].file=[" + f + "]"), std::string::npos) << dump;
    os_free(dump);
    // The connection ends with free_on_exit off: kept with its files.
    ctx->free_on_exit = false;
    EXPECT_EQ(ctx_free_fix(ctx), -1);
    EXPECT_EQ(ctx_count(), 1u);
    EXPECT_EQ(open_fds_to(f), 1);
    g_fake_ms = os_clock_ms();
    pl_clock_set_source(&fake_source);
    g_fake_ms += 59000;
    ctx_check_timer_run();
    EXPECT_EQ(open_fds_to(f), 1);
    g_fake_ms += 60001;
    ctx_check_timer_run();
    pl_clock_set_source(nullptr);
    EXPECT_EQ(ctx_count(), 0u);
    EXPECT_EQ(open_fds_to(f), 0);
    ctx_exit();
}

// The protocol client over yxps against a live server on loopback: the
// trust setting decides whether a session starts at all, data moves as over
// yxp, and account settings travel only there.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/client/qd_client.h"

using namespace yxd_test;

namespace
{

// A self-signed certificate for localhost of a CA of its own.
std::string other_cert(const tmp_dir &d)
{
    std::string crt = d.file("other.crt"), key = d.file("other.key");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + sq(key) + " -out " + sq(crt) +
        " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "2>/dev/null");
    return crt;
}

struct trust_file {
    explicit trust_file(const std::string &f) { ssl_cli_set_trust_file(f.empty() ? nullptr : f.c_str()); }
    ~trust_file() { ssl_cli_set_trust_file(nullptr); }
};

size_t logins(const rw_server &s)
{
    std::string log = read_file(s.d.file("login.log"));
    size_t n = 0;
    for (size_t p = 0; (p = log.find("login from", p)) != std::string::npos; p++)
        n++;
    return n;
}

} // namespace

TEST(qd_client_tls, trust_setting_decides_and_data_moves)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    tmp_dir other;
    const std::string wrong_ca = other_cert(other);
    std::string f = s.d.file("data.bin");
    run("head -c 3M /dev/urandom > " + sq(f));
    const std::string data = read_file(f);
    const std::string tail = "@localhost:" + std::to_string(s.tls_port) + "/";
    struct row {
        std::string trust;
        std::string url;
        bool ok;
    } rows[] = {
        {s.crt, "yxps://admin:adminpw" + tail + "?pack=none", true},
        {s.crt, "YXPS://admin:adminpw" + tail, true},
        {wrong_ca, "yxps://admin:adminpw" + tail, false},
        {"", "yxps://admin:adminpw" + tail, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url + " trusting " + r.trust);
        trust_file t(r.trust);
        size_t before = logins(s);
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(r.url.c_str(), &e);
        if (!r.ok) {
            // The handshake fails before anything of the login is sent.
            EXPECT_EQ(cli, nullptr);
            EXPECT_NE(e.code, 0);
            usleep(100000);
            EXPECT_EQ(logins(s), before);
            continue;
        }
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        EXPECT_TRUE(cli->tls);
        EXPECT_NE(cli->lkey[0], 0); // the challenge login
        yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        std::vector<char> buf(data.size());
        ASSERT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 0), static_cast<int64_t>(buf.size()))
            << errp_str(&e);
        EXPECT_EQ(std::string(buf.data(), buf.size()), data);
        EXPECT_EQ(yxd_cli_exit(cli), 0);
        EXPECT_EQ(logins(s), before + 1);
    }
}

TEST(qd_client_tls, account_added_over_tls_then_logs_in)
{
    // No default account: an account with the shell right may add one.
    tmp_dir u;
    std::string users = u.file("users.ini");
    write_file(users, "[op]\npasswd=oppw\nshell_enable=1\n");
    rw_server s("user_conf=" + users + "\n", true, "");
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    trust_file t(s.crt);
    const std::string tls_at = "@localhost:" + std::to_string(s.tls_port) + "/";
    const std::string plain_at = "@127.0.0.1:" + std::to_string(s.port) + "/";
    int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    log_capture cap;
    errp e{};
    // Over yxp the pair never leaves the client.
    yxd_cli *cli = yxd_cli_connect_default(("yxp://op:oppw" + plain_at).c_str(), &e);
    ASSERT_NE(cli, nullptr) << errp_str(&e);
    EXPECT_EQ(yxd_cli_conf_set(cli, "user=fresh\npasswd=freshpw"), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(yxd_cli_exit(cli), 0);
    EXPECT_EQ(yxd_cli_connect_default(("yxp://fresh:freshpw" + plain_at).c_str(), &e), nullptr);

    cli = yxd_cli_connect_default(("yxps://op:oppw" + tls_at).c_str(), &e);
    ASSERT_NE(cli, nullptr) << errp_str(&e);
    const std::string lkey = cli->lkey;
    ASSERT_FALSE(lkey.empty());
    ASSERT_EQ(yxd_cli_conf_set(cli, "user=fresh\npasswd=freshpw"), 0) << errp_str(&e);
    EXPECT_EQ(yxd_cli_exit(cli), 0);
    for (const std::string &url : {"yxps://fresh:freshpw" + tls_at, "yxp://fresh:freshpw" + plain_at}) {
        cli = yxd_cli_connect_default(url.c_str(), &e);
        EXPECT_NE(cli, nullptr) << url << ": " << errp_str(&e);
        if (cli) {
            EXPECT_EQ(yxd_cli_exit(cli), 0);
        }
    }
    log2_default_level = level;
    for (const auto &l : cap.lines()) {
        for (const std::string &secret : {std::string("oppw"), std::string("freshpw"), lkey})
            EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    }
}

#include "libyxd/server/qd_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpwd/libpwd.h"
#include "libyxd/server/qd_check.h"
#include "lib/libyxd/yxd_env.h"

using namespace yxd_test;

namespace
{

struct conf_env {
    tmp_dir d;
    std::string ini, users;
    conf_env()
    {
        ini = d.file("yxd.ini");
        users = d.file("users.ini");
    }
    ~conf_env()
    {
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
    }
    int32_t load(const std::string &text)
    {
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
        write_file(ini, text);
        return yxd_load_conf(ini.c_str());
    }
    int32_t login(const char *user, const char *pwd)
    {
        char err[LIBPWD_ERR_SIZE];
        return libpwd_check_user_pwd(g_qd_conf.pwd, "127.0.0.1", user, pwd, err);
    }
};

std::string dump()
{
    char *d = yxd_conf_dump();
    std::string s = d ? d : "";
    os_free(d);
    return s;
}

} // namespace

TEST(qd_conf, settings_table)
{
    conf_env env;
    struct row {
        std::string text;
        int32_t qd_conf::*field;
        int64_t want;
    } rows[] = {
        {"[yxd]\nread_timeout=2\n", &qd_conf::read_timeout, 3000},
        {"[yxd]\nread_timeout=10\n", &qd_conf::read_timeout, 10000},
        {"[yxd]\n", &qd_conf::read_timeout, 10000},
        {"[yxd]\n", &qd_conf::idle_session_timeout, 600000},
        {"[yxd]\nread_timeout=3000000\n", &qd_conf::read_timeout, 600000},
        {"[yxd]\nidle_session_timeout=5\n", &qd_conf::idle_session_timeout, 5000},
        {"[yxd]\nidle_session_timeout=1\n", &qd_conf::idle_session_timeout, 3000},
        {"[yxd]\nidle_session_timeout=3000000\n", &qd_conf::idle_session_timeout, INT32_MAX},
        {"[login]\nlogin_fail_count=-3\n", &qd_conf::login_fail_count, 0},
        {"[login]\nlogin_fail_wait_m=0\n", &qd_conf::login_fail_wait_m, 1},
        {"[login]\nlogin_fail_wait_m=-5\n", &qd_conf::login_fail_wait_m, 1},
        {"[yxd]\n", &qd_conf::yxp_server_port, 0},
        {"[yxd]\nyxp_server_port=7001\n", &qd_conf::yxp_server_port, 7001},
        {"[debug]\nhttp_server_port=8080\n", &qd_conf::http_server_port, 8080},
        {"[yxd]\n", &qd_conf::max_open_handles, 1024},
        {"[yxd]\nmax_open_handles=50\n", &qd_conf::max_open_handles, 50},
        {"[yxd]\n", &qd_conf::max_detached_per_user, 4},
        {"[yxd]\nmax_detached_per_user=1\n", &qd_conf::max_detached_per_user, 1},
    };
    for (auto &r : rows) {
        ASSERT_EQ(env.load(r.text), 0);
        EXPECT_EQ(g_qd_conf.*r.field, r.want) << r.text;
    }
    // Settings files of older versions load with their caps on waiting
    // connections, which are read past.
    ASSERT_EQ(env.load("[yxd]\nmax_clients=8\nmax_prelogin_clients=2\nmax_prelogin_per_ip=1\n"), 0);
    EXPECT_EQ(g_qd_conf.max_clients, 8);
    ASSERT_EQ(env.load("[yxd]\nupload_max_rate=1M\ndownload_max_rate=10k\n"), 0);
    EXPECT_EQ(g_qd_conf.upload_max_rate, 1048576u);
    EXPECT_EQ(g_qd_conf.download_max_rate, 10240u);
    ASSERT_EQ(env.load("[yxd]\n"), 0);
    EXPECT_STREQ(g_qd_conf.yxps_crt_file, "yxd.crt");
    EXPECT_STREQ(g_qd_conf.dir_out_dir, "tdrv");
    EXPECT_EQ(g_qd_conf.login_file_size, 0x200000u);
}

TEST(qd_conf, missing_file_keeps_defaults_and_a_store_without_accounts)
{
    conf_env env;
    qd_conf_free(&g_qd_conf);
    qd_conf_defaults(&g_qd_conf);
    log_capture cap;
    EXPECT_EQ(yxd_load_conf(env.d.file("nosuch.ini").c_str()), -1);
    EXPECT_TRUE(cap.contains("load ["));
    EXPECT_EQ(g_qd_conf.yxp_server_port, 6688);
    EXPECT_EQ(g_qd_conf.read_timeout, 10000);
    ASSERT_NE(g_qd_conf.pwd, nullptr);
    EXPECT_EQ(libpwd_user_count(g_qd_conf.pwd), 0u);
    EXPECT_EQ(env.login("", ""), 1);
    // A file without user and passwd: no account either.
    ASSERT_EQ(env.load("[yxd]\nyxp_server_port=1\n"), 0);
    EXPECT_EQ(libpwd_user_count(g_qd_conf.pwd), 0u);
    EXPECT_EQ(env.login("", ""), 1);
    EXPECT_TRUE(cap.contains("create_user_pwd=1"));
}

TEST(qd_conf, accounts_and_rights)
{
    conf_env env;
    write_file(env.users, "[bob]\npasswd=bobpw\npath_allow_rule=/data/\nwrite_enable=yes\n"
                          "upload_max_rate=2k\n"
                          "[carol]\npasswd=carolpw\nshell_enable=1\nlsblk_enable=true\n"
                          "[mallory]\n"
                          "[eve]\npasswd=\n"
                          "[bad;name]\npasswd=x\n");
    log_capture cap;
    ASSERT_EQ(env.load("[yxd]\nuser=admin\npasswd=adminpw\nreadonly=1\nupload_max_rate=1M\n"
                       "user_conf=" +
                       env.users + "\n"),
              0);
    EXPECT_EQ(env.login("admin", "adminpw"), 0);
    EXPECT_EQ(env.login("bob", "bobpw"), 0);
    EXPECT_EQ(env.login("carol", "carolpw"), 0);
    EXPECT_EQ(env.login("mallory", ""), 1);
    EXPECT_EQ(env.login("eve", ""), 1);
    EXPECT_TRUE(cap.contains("user [mallory] skipped"));
    EXPECT_TRUE(cap.contains("user [eve] skipped"));
    EXPECT_TRUE(cap.contains("user [bad;name] skipped"));
    user_rights *a = qd_conf_user_rights("admin");
    user_rights *b = qd_conf_user_rights("bob");
    user_rights *c = qd_conf_user_rights("carol");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->write_enable, 0); // readonly
    EXPECT_EQ(a->shell_enable, 1);
    EXPECT_EQ(a->upload_max_rate, 1048576u);
    EXPECT_EQ(b->write_enable, 0); // write_enable=yes under readonly=1
    EXPECT_EQ(b->shell_enable, 0);
    EXPECT_EQ(b->upload_max_rate, 2048u);
    EXPECT_EQ(b->download_max_rate, 0u);
    EXPECT_EQ(path_rules_dir_mode(b->rules), 1);
    EXPECT_EQ(c->shell_enable, 1);
    EXPECT_EQ(c->lsblk_enable, 1);
    EXPECT_EQ(c->rules, nullptr);
    for (auto &l : cap.lines()) {
        EXPECT_EQ(l.text.find("adminpw"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("bobpw"), std::string::npos) << l.text;
    }
    // permit_root_login=0: no default account.
    ASSERT_EQ(env.load("[yxd]\nuser=admin\npasswd=adminpw\npermit_root_login=0\n"), 0);
    EXPECT_EQ(env.login("admin", "adminpw"), 1);
}

TEST(qd_conf, bad_default_user_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    conf_env env;
    write_file(env.ini, "[yxd]\nuser=ad:m/in\npasswd=x\n");
    EXPECT_EXIT(yxd_load_conf(env.ini.c_str()), testing::ExitedWithCode(1),
                "User=\\[ad:m/in\\] is invalid, Cannot use \\[:/\\]");
    write_file(env.ini, "[yxd]\nuser=admin\npasswd=se@cret\n");
    EXPECT_EXIT(yxd_load_conf(env.ini.c_str()), testing::ExitedWithCode(1),
                "passwd=\\[\\] is invalid, Cannot use \\[@\\]");
}

TEST(qd_conf, dump_and_conf_get)
{
    conf_env env;
    write_file(env.users, "[bob]\npasswd=bobpw\npath_allow_rule=/data/\npath_deny_rule=*.key\n");
    ASSERT_EQ(env.load("[yxd]\nuser=admin\npasswd=topsecret\nyxp_server_addr=a b\n"
                       "user_conf=" +
                       env.users + "\n"),
              0);
    std::string d = dump();
    EXPECT_NE(d.find("yxd_login_passwd=********\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("topsecret"), std::string::npos);
    EXPECT_EQ(d.find("bobpw"), std::string::npos);
    EXPECT_NE(d.find("yxd_login_user=admin\n"), std::string::npos);
    EXPECT_NE(d.find("yxp_server_addr='a b'\n"), std::string::npos);
    EXPECT_NE(d.find("yxps_server_addr=''\n"), std::string::npos);
    EXPECT_NE(d.find("yxd_max_clients=0\nmax_open_handles=1024\nmax_detached_per_user=4\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("[bob]\nlsblk_enable=[0]\nwrite_enable=[0]\nshell_enable=[0]\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("[bob_dir_include_rule]\n0=[/data]\n"), std::string::npos);
    EXPECT_EQ(d.find("[admin]"), std::string::npos);

    char out[128];
    uint32_t size = sizeof(out);
    ASSERT_EQ(qd_conf_get_text(out, &size), 0);
    EXPECT_STREQ(out, "allow_add_user=0\nallow_set_readonly=1");
    EXPECT_EQ(size, strlen(out));
    ASSERT_EQ(env.load("[yxd]\nreadonly=1\n"), 0);
    size = sizeof(out);
    ASSERT_EQ(qd_conf_get_text(out, &size), 0);
    EXPECT_STREQ(out, "allow_add_user=1\nallow_set_readonly=0");
    size = 5;
    EXPECT_EQ(qd_conf_get_text(out, &size), -1);
}

TEST(qd_conf, conf_set_rights_transport_and_encoding)
{
    conf_env env;
    write_file(env.users, "[bob]\npasswd=bobpw\n[carol]\npasswd=carolpw\nshell_enable=1\n");
    std::string base = "[yxd]\nuser_conf=" + env.users + "\n";
    ASSERT_EQ(env.load(base), 0);
    std::string before = run("sha256sum " + sq(env.ini));
    errp e;
    // No shell right: refused, nothing saved.
    EXPECT_EQ(qd_conf_set(qd_conf_user_rights("bob"), true, "", "readonly=1", &e), -10);
    EXPECT_STREQ(e.msg, "Permission denied (blocked by config)");
    EXPECT_EQ(g_qd_conf.readonly, 0);
    EXPECT_EQ(run("sha256sum " + sq(env.ini)), before);

    // user and passwd over yxp: refused, nothing saved.
    std::string key = "0123456789abcdef0123456789abcdef01234567";
    char eu[128], ep[128];
    ASSERT_EQ(libpwd_rc4_base64("newadmin", key.c_str(), eu, sizeof(eu)), 0);
    ASSERT_EQ(libpwd_rc4_base64("N3wpass", key.c_str(), ep, sizeof(ep)), 0);
    std::string text = std::string("user=") + eu + "\r\npasswd=" + ep + "\r\nreadonly=1";
    user_rights *carol = qd_conf_user_rights("carol");
    EXPECT_EQ(qd_conf_set(carol, false, key.c_str(), text.c_str(), &e), -10);
    EXPECT_EQ(g_qd_conf.readonly, 0);
    EXPECT_EQ(run("sha256sum " + sq(env.ini)), before);
    EXPECT_EQ(env.login("newadmin", "N3wpass"), 1);
    // Without a login key the values cannot be read.
    EXPECT_EQ(qd_conf_set(carol, true, "", text.c_str(), &e), VERR_INVALID_PARAMETER);
    // Over yxps with the key: the account is added and saved.
    chmod(env.ini.c_str(), 0644);
    ASSERT_EQ(qd_conf_set(carol, true, key.c_str(), text.c_str(), &e), 0) << e.msg;
    EXPECT_EQ(env.login("newadmin", "N3wpass"), 0);
    EXPECT_EQ(g_qd_conf.readonly, 1);
    EXPECT_STREQ(g_qd_conf.user, "newadmin");
    std::string ini = read_file(env.ini);
    EXPECT_NE(ini.find("user=newadmin"), std::string::npos) << ini;
    EXPECT_NE(ini.find("readonly=1"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(env.ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Once a default account exists, user and passwd are ignored.
    std::string t2 = std::string("user=") + eu + "\npasswd=" + ep + "\n";
    EXPECT_EQ(qd_conf_set(carol, true, key.c_str(), t2.c_str(), &e), 0);
    // Reload: the saved account logs in, LF-separated text decoded the same.
    ASSERT_EQ(yxd_load_conf(env.ini.c_str()), 0);
    EXPECT_EQ(env.login("newadmin", "N3wpass"), 0);
    // A failing save is reported.
    ASSERT_EQ(env.load(base), 0);
    std::string missing = env.d.file("gone/yxd.ini");
    char *old = g_qd_conf.conf_path;
    g_qd_conf.conf_path = os_strdup(missing.c_str());
    EXPECT_EQ(qd_conf_set(qd_conf_user_rights("carol"), true, key.c_str(), "readonly=1", &e),
              VERR_GENERAL_FAILURE);
    EXPECT_NE(std::string(e.msg).find("load conf failed"), std::string::npos);
    os_free(g_qd_conf.conf_path);
    g_qd_conf.conf_path = old;
}

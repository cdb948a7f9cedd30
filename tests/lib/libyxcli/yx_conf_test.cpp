#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/shell_out.h"
#include "common/tmp_dir.h"
#include "libconf/conf.h"
#include "libpal/comm/verr.h"
#include "libpal/utils/url.h"
#include "libyxcli/yx_conf.h"

namespace fs = std::filesystem;

namespace
{

uint32_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

yx_conf_session make_session(const char *name, const char *ip, const char *port, const char *user,
                             const char *pwd, int ssl)
{
    yx_conf_session s{};
    s.prot = YX_CONF_PROT_YXP;
    snprintf(s.name, sizeof(s.name), "%s", name);
    snprintf(s.ip, sizeof(s.ip), "%s", ip);
    snprintf(s.port, sizeof(s.port), "%s", port);
    snprintf(s.user, sizeof(s.user), "%s", user);
    snprintf(s.pwd, sizeof(s.pwd), "%s", pwd);
    snprintf(s.bs, sizeof(s.bs), "2M");
    snprintf(s.fmod, sizeof(s.fmod), "644");
    snprintf(s.dmod, sizeof(s.dmod), "755");
    s.use_ssl = uint8_t(ssl);
    return s;
}

class yx_conf : public ::testing::Test
{
  protected:
    std::unique_ptr<tmp_dir> tmp;
    fs::path dir;
    mode_t old_mask = 0;

    void SetUp() override
    {
        unsetenv("YX_ENV_CONF_DIR");
        unsetenv("YX_CACHE");
        old_mask = umask(022);
        tmp = std::make_unique<tmp_dir>();
        dir = tmp->p;
        yx_set_conf_env(dir.c_str());
    }
    void TearDown() override
    {
        umask(old_mask);
        tmp.reset();
    }
    std::string client() const { return (dir / "yx_client.ini").string(); }

    std::string expand(const std::string &text, int32_t *rc = nullptr, std::string *err = nullptr)
    {
        char out[YX_CONF_URL_SIZE];
        errp e;
        errp_reset(&e);
        int32_t r = yx_conf_expand_url(text.c_str(), out, &e);
        if (rc) *rc = r;
        if (err) *err = errp_str(&e);
        return out;
    }
};

TEST_F(yx_conf, expand_table)
{
    auto a = make_session("office", "10.0.0.5", "", "u", "p", 0);
    ASSERT_EQ(0, yx_conf_client_set_info(nullptr, &a));
    auto b = make_session("tls", "10.0.0.6", "YXPS_DEF_PORT", "u", "p", 1);
    ASSERT_EQ(0, yx_conf_client_set_info(nullptr, &b));
    auto c = make_session("tls7000", "10.0.0.6", "7000", "u", "p", 1);
    ASSERT_EQ(0, yx_conf_client_set_info(nullptr, &c));
    auto d = make_session("nouser", "10.0.0.7", "", "", "secret", 0);
    ASSERT_EQ(0, yx_conf_client_set_info(nullptr, &d));
    auto f = make_session("v6", "fe80__1", "9000", "u", "", 0);
    ASSERT_EQ(0, yx_conf_client_set_info(nullptr, &f));
    auto g = make_session("plainport", "h", "YXPS_DEF_PORT", "", "", 0);
    ASSERT_EQ(0, yx_conf_client_set_info(nullptr, &g));

    struct row {
        const char *in;
        const char *want;
    } rows[] = {
        {"///office/data/a.img", "yxp://u:p@10.0.0.5/data/a.img"},
        {"///tls/data/a.img", "yxps://u:p@10.0.0.6/data/a.img"},
        {"///tls7000/x", "yxps://u:p@10.0.0.6:7000/x"},
        {"///nouser/x", "yxp://10.0.0.7/x"},
        {"///v6/x", "yxp://u@[fe80::1]:9000/x"},
        {"///plainport/x", "yxp://h:YXPS_DEF_PORT/x"},
        {"///office/dir/f?read_timeout=30", "yxp://u:p@10.0.0.5/dir/f?read_timeout=30"},
        {"///office/d?alg=aes&vol_idx=2", "yxp://u:p@10.0.0.5/d?alg=aes&vol_idx=2"},
        {"///localhost/etc/hosts", "/etc/hosts"},
        {"///localhost/etc/hosts?anything=1", "/etc/hosts?anything=1"},
        {"  \"/plain/path\" ", "/plain/path"},
        {"yxp://h/x?proxy=1", "yxp://h/x?proxy=1"},
        {"C:\\dir\\f", "C:/dir/f"},
    };
    for (const auto &r : rows) {
        int32_t rc = -9;
        EXPECT_EQ(r.want, expand(r.in, &rc)) << r.in;
        EXPECT_EQ(0, rc) << r.in;
    }

    int32_t rc = 0;
    std::string err;
    EXPECT_EQ("", expand("///nosuch/x", &rc, &err));
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("'nosuch' does not exist", err);

    // A caller's query must not route the stored login elsewhere.
    for (const char *bad : {"///office/x?proxy=socks5://host:1080", "///office/x?read_timeout=3&proxy_url=h",
                            "///office/x?Proxy=h", "///office/x?junk"}) {
        EXPECT_EQ("", expand(bad, &rc, &err)) << bad;
        EXPECT_EQ(-2, rc) << bad;
        EXPECT_NE(std::string::npos, err.find("not allowed on a session")) << err;
    }
    EXPECT_EQ("query key [proxy] not allowed on a session",
              (expand("///office/x?proxy=socks5://h:1", &rc, &err), err));

    // In place.
    char buf[YX_CONF_URL_SIZE] = "///office/q";
    EXPECT_EQ(0, yx_conf_expand_url_inplace(buf, nullptr));
    EXPECT_STREQ("yxp://u:p@10.0.0.5/q", buf);

    // The session's own proxy goes into the query, escaped.
    auto px = make_session("px", "h", "", "", "", 0);
    snprintf(px.proxy, sizeof(px.proxy), "socks5://p:1080");
    yx_conf_client_set_info(nullptr, &px);
    std::string u = expand("///px/a");
    EXPECT_EQ(0u, u.find("yxp://h/a?proxy=")) << u;
    char v[256];
    EXPECT_STREQ("socks5://p:1080", url_query_get(u.c_str(), "proxy", "", v, sizeof(v)));
}

TEST_F(yx_conf, settings_timeouts_and_walk)
{
    EXPECT_EQ(15, yx_conf_get_int("read_timeout"));
    EXPECT_EQ(0, yx_conf_set_int("read_timeout", 40));
    EXPECT_EQ(0, yx_conf_set_int("other", 7));
    EXPECT_EQ(40, yx_conf_get_int("read_timeout"));
    EXPECT_EQ(0, yx_conf_get_int("other")); // not a timeout
    EXPECT_EQ(0, yx_conf_get_int("nosuch"));

    char url[YX_CONF_URL_SIZE] = "/x/y?read_timeout=30";
    EXPECT_EQ(0, yx_conf_add_timeouts(url));
    EXPECT_STREQ("/x/y?read_timeout=30&connect_timeout=6&write_timeout=8", url);

    // Free settings come back as stored; only the cache directory is a path.
    EXPECT_EQ(0, yx_conf_set_str("free", "a\\b//c"));
    char out[256];
    yx_conf_get_str("free", out, sizeof(out));
    EXPECT_STREQ("a\\b//c", out);
    EXPECT_EQ(0, yx_conf_set_str("cache_dir", "  /a//b\\c "));
    unsetenv("YX_CACHE");
    yx_conf_get_str("cache_dir", out, sizeof(out));
    EXPECT_STREQ("/a/b/c", out);
    setenv("YX_CACHE", "/env/cache", 1);
    yx_conf_get_str("cache_dir", out, sizeof(out));
    EXPECT_STREQ("/env/cache", out);
    yx_conf_cache_dir(out, sizeof(out));
    EXPECT_STREQ("/env/cache", out);
    unsetenv("YX_CACHE");

    auto a = make_session("office", "h", "", "u", "p", 0);
    yx_conf_client_set_info(nullptr, &a);
    for (const char *n : {"network", "_Quick_Connection"}) {
        auto s = make_session(n, "h", "", "", "", 0);
        yx_conf_client_set_info(nullptr, &s);
    }
    yx_conf_session n{};
    n.prot = YX_CONF_PROT_NET;
    snprintf(n.name, sizeof(n.name), "netone");
    yx_conf_client_set_info(nullptr, &n);
    std::vector<std::string> seen;
    EXPECT_EQ(0, yx_conf_walk_item(
                     [](void *u, const char *name, uint32_t prot) {
                         static_cast<std::vector<std::string> *>(u)->push_back(
                             std::string(name) + ":" + std::to_string(prot));
                     },
                     &seen));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{"localhost:2", "netone:3", "office:4"}), seen);
    EXPECT_EQ("net://netone/p", expand("///netone/p"));

    EXPECT_EQ(1, yx_conf_client_is_exist("office"));
    EXPECT_EQ(0, yx_conf_client_copy_move("office", "office2"));
    EXPECT_EQ(0, yx_conf_client_is_exist("office"));
    EXPECT_EQ(1, yx_conf_client_is_exist("office2"));
    EXPECT_EQ(0, yx_conf_client_delete("office2"));
    EXPECT_EQ(0, yx_conf_client_is_exist("office2"));

    yx_conf_session bad{};
    errp e;
    {
        conf_handle *h = conf_load(client().c_str());
        conf_set_string(h, "session/weird", "prot", "ftp");
        conf_set_string(h, "session/noip", "prot", "yxp");
        conf_save(h);
        conf_close(h);
    }
    EXPECT_EQ(-1, yx_conf_client_get_info("weird", &bad, &e));
    EXPECT_STREQ("Unsupported protocol [ftp]", errp_str(&e));
    EXPECT_EQ(-1, yx_conf_client_get_info("noip", &bad, &e));
    EXPECT_STREQ("Failed to get ip", errp_str(&e));
}

TEST_F(yx_conf, client_file_is_private_and_readable_by_python)
{
    // Created under umask 022, the file holds passwords: owner only.
    EXPECT_EQ(0600u, mode_of(client()));
    auto a = make_session("office", "10.0.0.5", "7000", "u", "p w", 0);
    yx_conf_client_set_info(nullptr, &a);
    EXPECT_EQ(0600u, mode_of(client()));
    yx_conf_client_copy_move("office", "office2");
    EXPECT_EQ(0600u, mode_of(client()));
    yx_conf_client_delete("localhost");
    EXPECT_EQ(0600u, mode_of(client()));
    yx_conf_set_int("read_timeout", 20);
    EXPECT_EQ(0600u, mode_of(client()));

    std::string py = "/usr/bin/python3 -c \"import configparser,sys\n"
                     "c=configparser.RawConfigParser()\n"
                     "c.read(sys.argv[1], encoding='utf-8-sig')\n"
                     "for s in c.sections():\n"
                     "  print('['+s+']', ' '.join(k+'='+v for k,v in c.items(s)))\" " +
                     client();
    std::string out = shell_out(py);
    EXPECT_NE(std::string::npos, out.find("[conf] read_timeout=20")) << out;
    EXPECT_NE(std::string::npos,
              out.find("[session/office2] prot=yxp use_ssl=0 ip=10.0.0.5 port=7000 user=u pwd=p w "
                       "bs=2M fmod=644 dmod=755 proxy="))
        << out;
    EXPECT_EQ(std::string::npos, out.find("localhost")) << out;

    // An older file left readable by others is closed at start.
    chmod(client().c_str(), 0644);
    log_capture cap;
    yx_set_conf_env(dir.c_str());
    EXPECT_EQ(0600u, mode_of(client()));
    EXPECT_TRUE(cap.contains("holds passwords"));
    // ... but one without passwords is left alone.
    yx_conf_client_delete("office2");
    chmod(client().c_str(), 0644);
    yx_conf_set_path(dir.c_str());
    EXPECT_EQ(0644u, mode_of(client()));
}

TEST_F(yx_conf, directory_choice_and_environment)
{
    EXPECT_EQ((dir / "yx_proxy.ini").string(), yx_conf_proxy_file());
    EXPECT_STREQ(yx_conf_proxy_file(), getenv("YX_PROXY_FILE"));
    // A directory without a client file is not taken.
    tmp_dir other_dir;
    const fs::path &other = other_dir.p;
    EXPECT_EQ(-1, yx_conf_try_dir(other.c_str()));
    EXPECT_EQ(client(), yx_conf_client_file());
    // YX_ENV_CONF_DIR wins over the given directory.
    setenv("YX_ENV_CONF_DIR", other.c_str(), 1);
    yx_conf_set_path(dir.c_str());
    EXPECT_EQ((other / "yx_client.ini").string(), yx_conf_client_file());
    unsetenv("YX_ENV_CONF_DIR");
    // The sibling product's marker keeps the current client file.
    std::ofstream((other / "yxdk-gui-user.ini").string()) << "";
    yx_conf_set_path(dir.c_str());
    yx_conf_set_path(other.c_str());
    EXPECT_EQ(client(), yx_conf_client_file());
    EXPECT_EQ((other / "yx_proxy.ini").string(), yx_conf_proxy_file());
}

TEST_F(yx_conf, passwords_never_logged)
{
    log2_set_level(nullptr, LOG_LV_VERB);
    log_capture cap;
    auto a = make_session("office", "h", "", "user1", "Sup3rS3cret", 0);
    yx_conf_client_set_info(nullptr, &a);
    expand("///office/x");
    expand("///office/x?proxy=1");
    yx_conf_walk_item(nullptr, nullptr);
    for (const auto &l : cap.lines())
        EXPECT_EQ(std::string::npos, l.text.find("Sup3rS3cret")) << l.text;
}

} // namespace

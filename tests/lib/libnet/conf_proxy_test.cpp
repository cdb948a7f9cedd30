#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libnet/sock_tcp.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url.h"
#include "net_env.h"

using namespace net_test;

namespace
{

std::unique_ptr<proxy_conf> make(int32_t proto, const char *host, int port, const char *user,
                                 const char *pwd)
{
    auto pc = std::make_unique<proxy_conf>();
    pc->proto = proto;
    snprintf(pc->host, sizeof(pc->host), "%s", host);
    pc->port = port;
    snprintf(pc->user, sizeof(pc->user), "%s", user);
    snprintf(pc->pwd, sizeof(pc->pwd), "%s", pwd);
    return pc;
}

unsigned mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

} // namespace

TEST(conf_proxy, save_then_load_gives_every_field_back)
{
    temp_dir d;
    std::string f = d.file("sub/yx_proxy.ini");
    mkdir(d.file("sub").c_str(), 0700);
    mode_t old = umask(0);
    auto a = make(PROXY_SOCKS5, "proxy.example", 1080, "usr", "p;w #x");
    auto b = make(PROXY_HTTP, "10.0.0.1", 3128, "", "");
    EXPECT_EQ(conf_proxy_save(f.c_str(), "one", a.get()), 0);
    umask(old);
    EXPECT_EQ(mode_of(f), 0600u);
    chmod(f.c_str(), 0644); // a wider file becomes private again on save
    EXPECT_EQ(conf_proxy_save(f.c_str(), "two", b.get()), 0);
    EXPECT_EQ(mode_of(f), 0600u);

    auto got = std::make_unique<proxy_conf>();
    char url[URL_BUF_SIZE];
    errp e{};
    ASSERT_EQ(conf_proxy_load(f.c_str(), "one", got.get(), url, &e), 0) << errp_str(&e);
    EXPECT_EQ(got->proto, PROXY_SOCKS5);
    EXPECT_STREQ(got->proto_name, "socks5");
    EXPECT_STREQ(got->host, "proxy.example");
    EXPECT_EQ(got->port, 1080);
    EXPECT_STREQ(got->user, "usr");
    EXPECT_STREQ(got->pwd, "p;w #x");
    EXPECT_STREQ(url, "socks5://usr:p;w #x@proxy.example:1080");
    ASSERT_EQ(conf_proxy_load(f.c_str(), "two", got.get(), url, &e), 0);
    EXPECT_STREQ(url, "http://10.0.0.1:3128");
    EXPECT_STREQ(got->user, "");

    // python3's configparser reads the store (the file carries a BOM).
    std::string py = run("python3 -c \"import configparser\nc=configparser.ConfigParser()\n"
                         "c.read('" +
                         f +
                         "', encoding='utf-8-sig')\n"
                         "print(c['one']['proto'], c['one']['ip'], c['one']['port'], "
                         "c['one']['user'], c['one']['pwd'], c['two']['proto'])\"");
    EXPECT_EQ(py, "socks5 proxy.example 1080 usr 703b77202378 http\n");
    EXPECT_EQ(child::slurp(f).compare(0, 3, "\xEF\xBB\xBF"), 0);

    // A password over 127 bytes does not fit the store.
    std::string long_pwd(128, 'x');
    auto c = make(PROXY_HTTP, "h", 1, "u", long_pwd.c_str());
    EXPECT_EQ(conf_proxy_save(f.c_str(), "three", c.get()), -1);
}

TEST(conf_proxy, stored_passwords_and_refusals)
{
    temp_dir d;
    std::string f = d.file("p.ini");
    write_file(f, "[hex]\nproto=http\nip=h\nport=8080\nuser=me\npwd=616263\n"
                  "[odd]\nproto=http\nip=h\nport=1\nuser=me\npwd=61626\n"
                  "[bad]\nproto=ftp\nip=h\nport=1\n"
                  "[noport]\nproto=socks4\nip=h\n"
                  "[badport]\nproto=socks4\nip=h\nport=70000\n");
    auto got = std::make_unique<proxy_conf>();
    errp e{};
    ASSERT_EQ(conf_proxy_load(f.c_str(), "hex", got.get(), nullptr, &e), 0);
    EXPECT_STREQ(got->pwd, "abc");
    struct row {
        const char *name;
        const char *text;
    } rows[] = {
        {"odd", "proxy pwd [odd] invalid"},
        {"bad", "proxy protocol [ftp] Unsupported\n"},
        {"missing", "proxy name [missing] does not exist"},
        {"badport", "proxy port [badport] invalid"},
    };
    for (const auto &r : rows) {
        errp_reset(&e);
        EXPECT_EQ(conf_proxy_load(f.c_str(), r.name, got.get(), nullptr, &e), -1) << r.name;
        EXPECT_STREQ(errp_str(&e), r.text);
    }
    EXPECT_EQ(conf_proxy_load(d.file("none.ini").c_str(), "hex", got.get(), nullptr, &e), -1);
    EXPECT_EQ(std::string(errp_str(&e)), "conf_load [" + d.file("none.ini") + "] failed");

    // The lookup by name reads YX_PROXY_FILE; an entry without port fails there.
    log_capture cap;
    setenv("YX_PROXY_FILE", f.c_str(), 1);
    EXPECT_EQ(conf_proxy_get(nullptr, "hex", got.get(), &e), 0);
    EXPECT_STREQ(got->host, "h");
    EXPECT_TRUE(cap.contains("use proxy=hex [http://me@h:8080"));
    EXPECT_FALSE(cap.contains("abc"));
    EXPECT_EQ(conf_proxy_get(nullptr, "noport", got.get(), &e), -1);
    EXPECT_STREQ(errp_str(&e), "proxy port is empty");
    EXPECT_EQ(conf_proxy_get(nullptr, "odd", got.get(), &e), -1);
    EXPECT_STREQ(errp_str(&e), "proxy pwd [odd] invalid");
    unsetenv("YX_PROXY_FILE");
    EXPECT_EQ(conf_proxy_get(nullptr, "hex", got.get(), &e), -1);
    EXPECT_STREQ(errp_str(&e), "%YX_ENV_PROXY_FILE% Is NULL");
}

TEST(conf_proxy, protocol_names)
{
    errp e{};
    EXPECT_EQ(conf_proxy_2_id("http", &e), 1);
    EXPECT_EQ(conf_proxy_2_id("socks4", &e), 2);
    EXPECT_EQ(conf_proxy_2_id("socks5", &e), 3);
    EXPECT_EQ(conf_proxy_2_id("SOCKS5", &e), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(conf_proxy_id_2_name(7), "unkown");
}

TEST(conf_proxy, store_editing)
{
    temp_dir d;
    std::string f = d.file("yx_proxy.ini");
    conf_proxy_set_store(nullptr);
    EXPECT_EQ(conf_proxy_list(), nullptr);
    conf_proxy_set_store(f.c_str());
    EXPECT_STREQ(conf_proxy_store(), f.c_str());
    auto a = make(PROXY_HTTP, "a", 1, "u", "pw");
    auto b = make(PROXY_SOCKS4, "b", 2, "", "");
    ASSERT_EQ(conf_proxy_save(f.c_str(), "first", a.get()), 0);
    ASSERT_EQ(conf_proxy_save(f.c_str(), "second", b.get()), 0);
    str_vector *v = conf_proxy_list();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->count, 2u);
    EXPECT_STREQ(v->items[0], "first");
    EXPECT_STREQ(v->items[1], "second");
    str_vector_free(v);

    char name[256];
    EXPECT_EQ(conf_proxy_name_at(2, name), 0);
    EXPECT_STREQ(name, "second");
    EXPECT_EQ(conf_proxy_name_at(3, name), 0);
    EXPECT_STREQ(name, "");
    auto got = std::make_unique<proxy_conf>();
    EXPECT_EQ(conf_proxy_load_at(1, name, got.get()), 0);
    EXPECT_STREQ(name, "first");
    EXPECT_STREQ(got->pwd, "pw");
    char url[URL_BUF_SIZE];
    EXPECT_EQ(conf_proxy_url("first", url), 0);
    EXPECT_STREQ(url, "http://u:pw@a:1");

    EXPECT_EQ(conf_proxy_rename("first", "renamed", a.get()), 0);
    v = conf_proxy_list();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->count, 2u);
    EXPECT_STREQ(v->items[0], "second");
    EXPECT_STREQ(v->items[1], "renamed");
    str_vector_free(v);
    EXPECT_EQ(conf_proxy_url("first", url), -1);
    EXPECT_EQ(conf_proxy_save(f.c_str(), "bad]name", a.get()), -1);

    // A rename whose entry cannot be stored keeps the old entry.
    auto bad = make(PROXY_HTTP, "a", 1, "line\nbreak", "pw");
    EXPECT_EQ(conf_proxy_rename("renamed", "again", bad.get()), -1);
    EXPECT_EQ(conf_proxy_url("renamed", url), 0);
    EXPECT_EQ(conf_proxy_url("again", url), -1);
    EXPECT_EQ(mode_of(f), 0600u);
    conf_proxy_set_store(nullptr);
}

TEST(conf_proxy, hand_edited_store_keeps_its_comments)
{
    temp_dir d;
    std::string f = d.file("yx_proxy.ini");
    write_file(f, "; proxies of the office\n[office]\n# the old gateway\nproto=http\nip=gw\n"
                  "port=3128\nuser=\npwd=\n");
    chmod(f.c_str(), 0644);
    auto a = make(PROXY_SOCKS5, "s5", 1080, "me", "secret");
    ASSERT_EQ(conf_proxy_save(f.c_str(), "home", a.get()), 0);
    EXPECT_EQ(mode_of(f), 0600u);
    std::string text = child::slurp(f);
    EXPECT_NE(text.find("; proxies of the office\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# the old gateway\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    auto got = std::make_unique<proxy_conf>();
    char url[URL_BUF_SIZE];
    errp e{};
    ASSERT_EQ(conf_proxy_load(f.c_str(), "office", got.get(), url, &e), 0) << errp_str(&e);
    EXPECT_STREQ(url, "http://gw:3128");
    ASSERT_EQ(conf_proxy_load(f.c_str(), "home", got.get(), url, &e), 0) << errp_str(&e);
    EXPECT_STREQ(url, "socks5://me:secret@s5:1080");

    // A store that does not load is left alone, and no file is made for
    // a name that the store cannot take.
    std::string dir = d.file("adir.ini");
    mkdir(dir.c_str(), 0700);
    EXPECT_EQ(conf_proxy_save(dir.c_str(), "x", a.get()), -1);
    std::string other = d.file("proxies.txt");
    EXPECT_EQ(conf_proxy_save(other.c_str(), "x", a.get()), -1);
    EXPECT_EQ(access(other.c_str(), F_OK), -1);
}

// The update check against python3's http.server (HTTP/1.1) serving
// update descriptions from a private folder.
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "lib/libnet/net_env.h"
#include "libnet/net_conn.h"
#include "libupdate/update.h"

using namespace net_test;

namespace
{

class update_env : public ::testing::Environment
{
  public:
    void SetUp() override { libnet_init(); }
    void TearDown() override { libnet_exit(); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new update_env);

// python3 -m http.server -p HTTP/1.1 on dir, on a free loopback port.
struct http_server {
    temp_dir logs;
    std::unique_ptr<child> proc;
    int port = 0;
    explicit http_server(const std::string &dir)
    {
        for (int attempt = 0; attempt < 3 && !port; attempt++) {
            int p = free_port();
            proc = std::make_unique<child>(
                std::vector<std::string>{python3(), "-m", "http.server", "-p", "HTTP/1.1", "-b",
                                         "127.0.0.1", std::to_string(p), "-d", dir},
                logs.path());
            if (wait_listen(p, 10000))
                port = p;
            else
                proc.reset();
        }
    }
};

// Every captured line that holds needle carries the module tag "update".
bool logged_by_update(const log_capture &cap, const std::string &needle)
{
    bool seen = false;
    for (const auto &l : cap.lines())
        if (l.text.find(needle) != std::string::npos) {
            if (l.module != "update") return false;
            seen = true;
        }
    return seen;
}

} // namespace

TEST(update, published_versions)
{
    struct row {
        const char *name;
        std::string body;
        int32_t rc;
        const char *ver; // out on success
        const char *log; // on failure
    };
    const row rows[] = {
        {"newer", "[update]\nver=1.9\n", 0, "1.9", ""},
        {"same", "; the current one\n[update]\nver = 1.8.16.2\n", 0, "1.8.16.2", ""},
        {"older", "[update]\r\nver=1.8.16.1\r\n", 0, "1.8.16.1", ""},
        {"zero", "[update]\nver=0\n", 0, "0", ""},
        {"max", "[update]\nver=65535.65535.65535.65535\n", 0, "65535.65535.65535.65535", ""},
        {"other_key", "[update]\nversion=1.9\n", 1, "", "conf_get ver failed"},
        {"empty", "[update]\nver=\n", 1, "", "conf_get ver failed"},
        {"other_section", "[main]\nver=1.9\n", 1, "", "conf_get ver failed"},
        {"beta", "[update]\nver=1.9-beta\n", 1, "", "conf_get ver failed"},
        {"part", "[update]\nver=1.65536\n", 1, "", "conf_get ver failed"},
        {"v2", "[update]\nver=v2\n", 1, "", "conf_get ver failed"},
        {"five", "[update]\nver=1.2.3.4.5\n", 1, "", "conf_get ver failed"},
        {"dots", "[update]\nver=1..2\n", 1, "", "conf_get ver failed"},
        {"long", "[update]\nver=" + std::string(40, '1') + "\n", 1, "", "conf_get ver failed"},
        {"binary",
         std::string("\x7f"
                     "ELF\0\0\x01[update]\nver=9\n",
                     20),
         1, "", "conf_load failed"},
        {"long_line", "[update]\nver=1.9\n" + std::string(5000, 'x') + "\n", 1, "",
         "conf_load failed"},
    };
    temp_dir d;
    for (const auto &r : rows)
        write_file(d.file(r.name), r.body);
    http_server srv(d.path());
    ASSERT_GT(srv.port, 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/" + r.name;
        char out[24] = "junk"; // the longest version fits
        log_capture cap;
        EXPECT_EQ(update_get_new_ver(url.c_str(), 3000, out, sizeof out), r.rc);
        EXPECT_STREQ(out, r.ver);
        if (r.rc) {
            EXPECT_TRUE(logged_by_update(cap, r.log));
        }
    }
    // A value that does not fit the caller's buffer.
    char small[8] = "junk";
    log_capture cap;
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/same";
    EXPECT_EQ(update_get_new_ver(url.c_str(), 3000, small, sizeof small), 1);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(logged_by_update(cap, "conf_get ver failed"));
}

TEST(update, a_server_that_is_gone)
{
    int port = free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ver.ini";
    char out[32] = "junk";
    log_capture cap;
    EXPECT_EQ(update_get_new_ver(url.c_str(), 3000, out, sizeof out), 1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(logged_by_update(cap, "get [" + url + "] failed"));
}

TEST(update, version_texts)
{
    for (const char *good : {"0", "1", "1.9", "1.8.16.2", "65535.0.0.65535", "00001.2"})
        EXPECT_TRUE(update_ver_is_valid(good)) << good;
    for (const char *bad : {"", ".", "1.", ".1", "1..2", "1.2.3.4.5", "65536", "1.000000",
                            "1.9-beta", "v2", " 1.9", "1.9 ", "1,9", "-1", "+1"})
        EXPECT_FALSE(update_ver_is_valid(bad)) << bad;
}

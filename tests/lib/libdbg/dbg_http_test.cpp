// The web console in this process, against curl: the lock-out of an
// address after repeated wrong passwords, on a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/loopback.h"
#include "libdbg/dbg_http.h"
#include "libdbg/dbg_login.h"
#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/pl_init.h"

namespace
{

std::atomic<uint64_t> g_skew_us{0};

uint64_t skewed_mono_us()
{
    return os_clock_us() + g_skew_us.load();
}

const pl_clock_source g_test_clock{skewed_mono_us, nullptr, nullptr};

void admin_pair(char *user, size_t usize, char *pass, size_t psize)
{
    snprintf(user, usize, "admin");
    snprintf(pass, psize, "adminpw");
}

// The status code curl gets for the page, as the given user, from the given
// source address.
std::string code(int port, const std::string &cred, const std::string &from = "127.0.0.1")
{
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --interface " + from +
                      " -u '" + cred + "' http://127.0.0.1:" + std::to_string(port) + "/";
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[64];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    return out;
}

} // namespace

TEST(dbg_http, wrong_passwords_lock_the_address_until_the_wait_has_passed)
{
    pl_init();
    os_socket_init_env();
    libnet_init();
    pl_clock_set_source(&g_test_clock);
    dbg_http_conf conf{};
    conf.login_pair = admin_pair;
    ASSERT_EQ(dbg_http_set_conf(&conf), 0);
    dbg_login_set_lockout(3, 2);
    ASSERT_EQ(debug_http_server_init("127.0.0.1", free_port()), 0);
    const int port = debug_http_server_port();
    ASSERT_GT(port, 0);

    EXPECT_EQ(code(port, "admin:adminpw"), "200");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(code(port, "admin:wrong"), "401") << i;
    // Locked: the right pair is refused without a check, another address
    // is not locked.
    EXPECT_EQ(code(port, "admin:adminpw"), "401");
    EXPECT_EQ(code(port, "admin:adminpw", "127.0.0.2"), "200");
    // Of the two minutes' wait, 100 s on the test clock (and what the
    // requests take on the real one) are not enough; 130 s are.
    g_skew_us += 100ull * 1000000;
    EXPECT_EQ(code(port, "admin:adminpw"), "401");
    g_skew_us += 30ull * 1000000;
    EXPECT_EQ(code(port, "admin:adminpw"), "200");

    EXPECT_EQ(dbg_http_server_stop(), 0);
    EXPECT_EQ(debug_http_server_port(), 0);
    dbg_login_set_lockout(0, 0);
    pl_clock_set_source(nullptr);
    libnet_exit();
}

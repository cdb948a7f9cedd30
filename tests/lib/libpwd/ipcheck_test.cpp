#include "libpwd/ipcheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/clock_scope.h"
#include "common/log_capture.h"
#include "common/test_regex.h"
#include "libpwd/libpwd.h"
#include "pwd_env.h"

using namespace pwd_test;

namespace
{

uint64_t g_now = 1000000;
uint64_t fake_clock_us()
{
    return g_now * 1000;
}

// The table's clock in ms: g_now.
struct clock_seam {
    clock_seam() : cs({fake_clock_us, nullptr, nullptr}) { g_now = 1000000; }
    clock_scope cs;
};

struct store {
    libpwd_ctx *ctx;
    store(int32_t fail_count, const std::string &log = "", int32_t wait = 5, int32_t table = 0)
    {
        libpwd_init_opts o{};
        o.user = "admin";
        o.passwd = "pw";
        o.fail_count = fail_count;
        o.fail_wait_m = wait;
        o.table_size = table;
        o.reversible = 1;
        o.login_file = log.c_str();
        o.login_file_size = 0x200000;
        ctx = libpwd_init(&o);
    }
    ~store() { libpwd_free(ctx); }
    int32_t pwd(const char *ip, const char *user, const char *p, char *err = nullptr)
    {
        char e[LIBPWD_ERR_SIZE];
        return libpwd_check_user_pwd(ctx, ip, user, p, err ? err : e);
    }
    // init2 then init3 with the given key (the right one when key is NULL).
    int32_t challenge(const char *ip, const char *user, const char *key, char *err = nullptr)
    {
        char e[LIBPWD_ERR_SIZE], cert[LIBPWD_CERT_SIZE], want[LIBPWD_KEY_SIZE];
        int32_t r = libpwd_challenge_key(ctx, ip, user, cert, sizeof(cert), want, sizeof(want),
                                         err ? err : e);
        if (r) return r;
        return libpwd_check_key(ctx, ip, user, key ? key : want, want, err ? err : e);
    }
};

} // namespace

TEST(ipcheck, five_failures_lock_every_login_path)
{
    clock_seam cs;
    store s(5, "", 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(s.pwd("10.0.0.9", "admin", "bad"), 1);
    char err[LIBPWD_ERR_SIZE];
    g_now += 30000;
    EXPECT_EQ(s.pwd("10.0.0.9", "admin", "pw", err), 2);
    EXPECT_STREQ(err, "Login failed 5 times, Please try again in 4.50 minutes");
    EXPECT_EQ(s.challenge("10.0.0.9", "admin", nullptr, err), 2);
    EXPECT_TRUE(re_whole(err, "Login failed 5 times, Please try again in "
                                 "4\\.50 minutes"));
    char cert[LIBPWD_CERT_SIZE] = "x", key[LIBPWD_KEY_SIZE];
    EXPECT_EQ(
        libpwd_challenge_key(s.ctx, "10.0.0.9", "admin", cert, sizeof(cert), key, sizeof(key), err),
        2);
    EXPECT_STREQ(cert, "");
    // Another address is not affected; the lock ends after the wait.
    EXPECT_EQ(s.pwd("10.0.0.10", "admin", "pw"), 0);
    g_now += 5 * 60000;
    EXPECT_EQ(s.pwd("10.0.0.9", "admin", "pw"), 0);
}

TEST(ipcheck, failed_keys_count_towards_the_lock)
{
    clock_seam cs;
    store s(5);
    std::string bad(40, '0');
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(s.challenge("10.0.0.1", "admin", bad.c_str()), 1);
    EXPECT_EQ(s.challenge("10.0.0.1", "admin", nullptr), 2);
    // Unknown names fail at the key and count too.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(s.challenge("10.0.0.2", "nosuch", nullptr), 1);
    EXPECT_EQ(s.pwd("10.0.0.2", "admin", "pw"), 2);
}

TEST(ipcheck, success_clears_the_count)
{
    clock_seam cs;
    store s(5);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s.pwd("10.0.0.1", "admin", "bad"), 1);
    EXPECT_EQ(s.pwd("10.0.0.1", "admin", "pw"), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s.pwd("10.0.0.1", "admin", "bad"), 1);
    EXPECT_EQ(s.pwd("10.0.0.1", "admin", "pw"), 0);
}

TEST(ipcheck, fail_count_zero_never_locks)
{
    log_capture cap;
    store s(0);
    EXPECT_TRUE(cap.contains("login_fail_count=0 stop ipcheck!"));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(s.pwd("10.0.0.1", "admin", "bad"), 1);
    EXPECT_EQ(s.pwd("10.0.0.1", "admin", "pw"), 0);
    EXPECT_EQ(ipcheck_count(libpwd_ipcheck(s.ctx)), 0u);
}

TEST(ipcheck, colon_user_is_refused_silently_and_uncounted)
{
    log_capture cap;
    store s(2);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(s.pwd("10.0.0.1", ":", ""), 1);
    EXPECT_FALSE(cap.contains("err: user does not exist"));
    EXPECT_EQ(s.pwd("10.0.0.1", "admin", "pw"), 0);
}

TEST(ipcheck, eviction_keeps_locked_entries)
{
    clock_seam cs;
    store s(2, "", 60, 3);
    ipcheck *t = libpwd_ipcheck(s.ctx);
    // 1.1.1.1 locked first; then two unlocked addresses, one per millisecond.
    EXPECT_EQ(s.pwd("1.1.1.1", "admin", "bad"), 1);
    EXPECT_EQ(s.pwd("1.1.1.1", "admin", "bad"), 1);
    g_now++;
    EXPECT_EQ(s.pwd("2.2.2.2", "admin", "bad"), 1);
    g_now++;
    EXPECT_EQ(s.pwd("3.3.3.3", "admin", "bad"), 1);
    EXPECT_EQ(ipcheck_count(t), 3u);
    // A fourth address evicts the oldest unlocked one (2.2.2.2), never the lock.
    g_now++;
    EXPECT_EQ(s.pwd("4.4.4.4", "admin", "bad"), 1);
    EXPECT_EQ(ipcheck_count(t), 3u);
    for (int i = 0; i < 10; i++) {
        g_now++;
        std::string ip = "5.5.5." + std::to_string(i);
        s.pwd(ip.c_str(), "admin", "bad");
    }
    EXPECT_EQ(s.pwd("1.1.1.1", "admin", "pw"), 2);
    // Entries of one millisecond go together.
    store s2(5, "", 60, 3);
    ipcheck *t2 = libpwd_ipcheck(s2.ctx);
    s2.pwd("1.0.0.1", "admin", "bad");
    s2.pwd("1.0.0.2", "admin", "bad");
    g_now++;
    s2.pwd("1.0.0.3", "admin", "bad");
    g_now++;
    s2.pwd("1.0.0.4", "admin", "bad");
    EXPECT_EQ(ipcheck_count(t2), 2u);
}

TEST(ipcheck, ipv6_clients_count_by_prefix)
{
    char k[80];
    ipcheck_addr_key("2001:db8:1:2:aaaa::1", k, sizeof(k));
    EXPECT_STREQ(k, "2001:db8:1:2::/64");
    ipcheck_addr_key("::ffff:10.1.2.3", k, sizeof(k));
    EXPECT_STREQ(k, "10.1.2.3");
    ipcheck_addr_key("10.1.2.3", k, sizeof(k));
    EXPECT_STREQ(k, "10.1.2.3");
    clock_seam cs;
    store s(3);
    s.pwd("2001:db8:1:2::1", "admin", "bad");
    s.pwd("2001:db8:1:2::2", "admin", "bad");
    s.pwd("2001:db8:1:2:ffff::3", "admin", "bad");
    EXPECT_EQ(s.pwd("2001:db8:1:2::99", "admin", "pw"), 2);
    EXPECT_EQ(s.pwd("2001:db8:1:3::1", "admin", "pw"), 0);
}

TEST(ipcheck, login_log_lines)
{
    tmp_dir d;
    std::string log = d.file("login.log");
    {
        store s(5, log);
        s.pwd("10.0.0.1", "admin", "pw");
        s.pwd("10.0.0.2", "admin", "bad");
        s.pwd("10.0.0.3", "ev\til\nname", "bad");
        s.challenge("10.0.0.4", std::string(5000, 'n').c_str(), nullptr);
    }
    std::string text = read_file(log);
    const std::string pre("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    std::vector<std::string> lines;
    size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
        lines.push_back(text.substr(pos, nl - pos + 1));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << text;
    auto body = [&](const std::string &l) {
        std::vector<std::string> m;
        EXPECT_TRUE(re_find(l, pre, &m)) << l;
        return l.substr(m.empty() ? 0 : m[0].size());
    };
    EXPECT_EQ(body(lines[0]), "\tinfo\tadmin\tlogin\tlogin from 10.0.0.1\n");
    EXPECT_EQ(body(lines[1]), "\twarn\tadmin\tlogin\tlogin failed form 10.0.0.2\n");
    EXPECT_EQ(body(lines[2]), "\twarn\tev\\til\\nname\tlogin\tlogin failed form 10.0.0.3\n");
    EXPECT_LT(lines[3].size(), 400u);
    EXPECT_NE(lines[3].find("login failed form 10.0.0.4"), std::string::npos);
}

TEST(ipcheck, login_log_is_capped)
{
    tmp_dir d;
    std::string log = d.file("login.log");
    libpwd_init_opts o{};
    o.user = "admin";
    o.passwd = "pw";
    o.login_file = log.c_str();
    o.login_file_size = 4096;
    libpwd_ctx *ctx = libpwd_init(&o);
    char err[LIBPWD_ERR_SIZE];
    for (int i = 0; i < 500; i++)
        libpwd_check_user_pwd(ctx, "10.0.0.1", "admin", "bad", err);
    libpwd_free(ctx);
    EXPECT_LE(read_file(log).size(), 4096u);
    EXPECT_GT(read_file(log).size(), 0u);
}

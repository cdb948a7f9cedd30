// The session pool's fair share: connections waiting to log in, logged-in
// and detached sessions, counted against the limits of the settings.
#include "libyxd/server/qd_ctx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/clock_scope.h"
#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "libyxd/server/qd_conf.h"

namespace
{

// A pool of its own, with the settings' limits, torn down at the end.
struct pool {
    qd_conf conf{};
    std::vector<int> peers; // the client ends of accepted connections
    pool(int32_t max_clients, int32_t prelogin, int32_t per_ip, int32_t detached = 4)
    {
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
        g_qd_conf.max_clients = max_clients;
        g_qd_conf.max_prelogin_clients = prelogin;
        g_qd_conf.max_prelogin_per_ip = per_ip;
        g_qd_conf.max_detached_per_user = detached;
        EXPECT_EQ(ctx_init(), 0);
    }
    ~pool()
    {
        ctx_exit();
        for (int fd : peers)
            close(fd);
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
    }
    // A connection from ip: the session, or NULL with the reason in *why.
    qd_ctx *accept(const char *ip, int32_t *why = nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        int32_t w = 0;
        qd_ctx *c = ctx_accept(ip, sv[0] + 1, &g_qd_conf, &w);
        if (why) *why = w;
        if (!c) close(sv[0]);
        if (c) c->conf = &g_qd_conf;
        peers.push_back(sv[1]);
        return c;
    }
    // Whether the client end of the last-but-n connection saw its close.
    bool peer_closed(size_t idx)
    {
        char b;
        return recv(peers[idx], &b, 1, MSG_DONTWAIT) == 0;
    }
};

int32_t login(qd_ctx *c, const char *user)
{
    strcpy(c->user, user);
    return ctx_login_admit(c);
}

} // namespace

TEST(qd_ctx, waiting_connections_have_caps_of_their_own)
{
    log_capture cap;
    pool p(0, 3, 2);
    qd_ctx *a1 = p.accept("10.0.0.1");
    qd_ctx *a2 = p.accept("10.0.0.1");
    ASSERT_TRUE(a1 && a2);
    // Over its address's cap: it takes the place of its own connection that
    // has been silent for longest.
    qd_ctx *a3 = p.accept("10.0.0.1");
    ASSERT_NE(a3, nullptr);
    EXPECT_EQ(a1->share, QD_SHARE_EVICTED);
    EXPECT_EQ(a1->nc.req_stop, 3u);
    EXPECT_TRUE(p.peer_closed(0));
    EXPECT_TRUE(cap.contains("cli_ip=[10.0.0.1] error: too many connected, please try later "
                             "[max_prelogin_per_ip=2]"));
    // Refused at once when both are in the middle of a request.
    ctx_prelogin_heard(a2);
    ctx_prelogin_heard(a3);
    int32_t why = 0;
    EXPECT_EQ(p.accept("10.0.0.1", &why), nullptr);
    EXPECT_EQ(why, CTX_REFUSED_PER_IP);
    ctx_prelogin_answered(a2);
    ctx_prelogin_answered(a3);
    qd_ctx *b1 = p.accept("10.0.0.2");
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(ctx_get_census().waiting, 3u);
    // The cap is full: a new address takes the place of the quietest
    // connection of the address that holds the most.
    qd_ctx *c1 = p.accept("10.0.0.3");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(a2->share, QD_SHARE_EVICTED);
    EXPECT_EQ(a3->share, QD_SHARE_WAITING);
    EXPECT_TRUE(p.peer_closed(1));
    EXPECT_FALSE(p.peer_closed(2));
    EXPECT_EQ(ctx_get_census().waiting, 3u);
    EXPECT_TRUE(cap.contains("cli_ip=[10.0.0.1] error: too many connected, please try later "
                             "[max_prelogin_clients=3]"));
    // An address that has as many waiting as any other pushes out only its
    // own.
    qd_ctx *c2 = p.accept("10.0.0.3");
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c1->share, QD_SHARE_EVICTED);
    for (qd_ctx *c : {a3, b1, c2})
        EXPECT_EQ(c->share, QD_SHARE_WAITING);
    // The closed one cannot log in any more; the others can, and then no
    // longer count as waiting.
    EXPECT_EQ(login(a1, "u"), -1);
    EXPECT_EQ(login(a3, "u"), 0);
    EXPECT_TRUE(a3->authed);
    EXPECT_EQ(ctx_get_census().waiting, 2u);
    EXPECT_EQ(ctx_get_census().authed, 1u);
    EXPECT_NE(p.accept("10.0.0.1"), nullptr);
    EXPECT_EQ(b1->share, QD_SHARE_WAITING);
    EXPECT_EQ(c2->share, QD_SHARE_WAITING);
}

uint64_t g_now_us = 1000000;
uint64_t test_mono_us()
{
    return g_now_us;
}

// Newcomers push out connections that are slow to log in, never one whose
// request has begun, until that one stalls.
TEST(qd_ctx, a_login_under_way_is_never_pushed_out_by_later_connections)
{
    clock_scope clock({test_mono_us, nullptr, nullptr});
    pool p(0, 2, 4);
    qd_ctx *good = p.accept("10.0.0.1");
    ASSERT_NE(good, nullptr);
    ctx_prelogin_heard(good);
    // A stream of silent connections from addresses of their own: each one
    // takes the place of the silent one before it, the oldest.
    qd_ctx *last = nullptr;
    for (int i = 2; i < 40; i++) {
        std::string ip = "10.0.1." + std::to_string(i);
        qd_ctx *c = p.accept(ip.c_str());
        ASSERT_NE(c, nullptr) << ip;
        if (last) EXPECT_EQ(last->share, QD_SHARE_EVICTED) << ip;
        EXPECT_EQ(good->share, QD_SHARE_WAITING) << ip;
        last = c;
    }
    EXPECT_EQ(good->nc.req_stop, 0u);
    EXPECT_EQ(login(good, "u"), 0);
    // A login under way that stalls counts as slow again.
    qd_ctx *slow = p.accept("10.0.0.5");
    ASSERT_NE(slow, nullptr);
    ctx_prelogin_heard(slow);
    qd_ctx *next = p.accept("10.0.0.6");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(last->share, QD_SHARE_EVICTED);
    ctx_prelogin_heard(next);
    int32_t why = 0;
    EXPECT_EQ(p.accept("10.0.0.7", &why), nullptr);
    EXPECT_EQ(why, CTX_REFUSED_PRELOGIN);
    g_now_us += (QD_PRELOGIN_STALL_MS + 1) * 1000;
    qd_ctx *seventh = p.accept("10.0.0.7");
    ASSERT_NE(seventh, nullptr);
    EXPECT_EQ(slow->share, QD_SHARE_EVICTED);
    EXPECT_EQ(next->share, QD_SHARE_WAITING);
    // Between two steps of a login (answered, the next one not yet come) the
    // connection that was quiet for longer goes first.
    ctx_prelogin_answered(next);
    g_now_us += 1000;
    ctx_prelogin_answered(seventh);
    ASSERT_NE(p.accept("10.0.0.8"), nullptr);
    EXPECT_EQ(next->share, QD_SHARE_EVICTED);
    EXPECT_EQ(seventh->share, QD_SHARE_WAITING);
}

TEST(qd_ctx, one_host_starting_several_sessions_is_not_cut_short_while_there_is_room)
{
    pool p(0, 64, 4);
    for (int i = 0; i < 31; i++)
        ASSERT_NE(p.accept("10.0.0.1"), nullptr) << i;
    // Half of the cap taken: from now on an address holds 4 at most, a new
    // one of its own taking the place of its quietest.
    ASSERT_NE(p.accept("10.0.0.2"), nullptr);
    EXPECT_NE(p.accept("10.0.0.1"), nullptr);
    EXPECT_EQ(ctx_get_census().waiting, 32u);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(p.accept("10.0.0.2"), nullptr) << i;
    EXPECT_NE(p.accept("10.0.0.2"), nullptr);
    EXPECT_EQ(ctx_get_census().waiting, 35u);
    EXPECT_NE(p.accept("10.0.0.3"), nullptr);
    EXPECT_EQ(ctx_get_census().waiting, 36u);
}

TEST(qd_ctx, max_clients_counts_logged_in_sessions_only)
{
    log_capture cap;
    pool p(2, -1, 4);
    EXPECT_EQ(qd_conf_prelogin_cap(&g_qd_conf), 1);
    qd_ctx *a = p.accept("10.0.0.1");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(login(a, "u"), 0);
    qd_ctx *b = p.accept("10.0.0.2");
    ASSERT_NE(b, nullptr);
    // A waiting connection never keeps a login out: the next one takes its
    // place, and the logins go on up to max_clients.
    qd_ctx *c = p.accept("10.0.0.3");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(b->share, QD_SHARE_EVICTED);
    EXPECT_EQ(login(c, "u"), 0);
    EXPECT_EQ(ctx_logged_in_count(2), 2u);
    int32_t why = 0;
    EXPECT_EQ(p.accept("10.0.0.4", &why), nullptr);
    EXPECT_EQ(why, CTX_REFUSED_MAX_CLIENTS);
    // A login that finds max_clients reached is refused with the same line.
    g_qd_conf.max_clients = 3;
    g_qd_conf.max_prelogin_clients = 2;
    qd_ctx *e = p.accept("10.0.0.5");
    qd_ctx *f = p.accept("10.0.0.6");
    ASSERT_TRUE(e && f);
    EXPECT_EQ(login(e, "u"), 0);
    cap.clear();
    EXPECT_EQ(login(f, "u"), -1);
    EXPECT_FALSE(f->authed);
    EXPECT_TRUE(cap.contains(
        "cli_ip=[10.0.0.6] error: too many connected, please try later [max_clients=3]"));
}

TEST(qd_ctx, detached_sessions_per_account_and_toward_max_clients)
{
    log_capture cap;
    pool p(4, -1, 4, 2);
    auto detach = [&](const char *user) {
        qd_ctx *c = p.accept("10.0.0.1");
        EXPECT_NE(c, nullptr);
        if (!c) return (qd_ctx *)nullptr;
        EXPECT_EQ(login(c, user), 0);
        c->free_on_exit = false;
        EXPECT_EQ(ctx_free_fix(c), -1);
        EXPECT_EQ(c->share, QD_SHARE_DETACHED);
        return c;
    };
    uint64_t first = detach("bob")->id;
    uint64_t second = detach("bob")->id;
    detach("carol");
    EXPECT_EQ(ctx_get_census().detached, 3u);
    // Detached sessions count up to half of max_clients.
    EXPECT_EQ(ctx_logged_in_count(4), 2u);
    // One over bob's cap ends bob's oldest; carol's stays.
    qd_ctx *third = detach("bob");
    EXPECT_EQ(ctx_get_census().detached, 3u);
    EXPECT_TRUE(cap.contains("user=[bob] [max_detached_per_user=2]"));
    EXPECT_FALSE(ctx_is_valid(third, first));
    EXPECT_TRUE(ctx_is_valid(third, second));
    char *dump = ctx_dump();
    std::string d = dump;
    os_free(dump);
    size_t at = d.find(".ip=[10.0.0.1] authed=1 user=[carol] handles=0 detached left=");
    ASSERT_NE(at, std::string::npos) << d;
    int left = atoi(d.c_str() + d.find("left=", at) + 5);
    EXPECT_TRUE(left > 0 && left <= 60) << d;
    // Logins go on whatever the detached sessions.
    for (int i = 0; i < 2; i++) {
        qd_ctx *c = p.accept("10.0.0.2");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(login(c, "dan"), 0);
    }
    EXPECT_EQ(ctx_logged_in_count(4), 4u);
    d = dump = ctx_dump();
    os_free(dump);
    EXPECT_NE(d.find(".ip=[10.0.0.2] authed=1 user=[dan] handles=0\n"), std::string::npos) << d;
}

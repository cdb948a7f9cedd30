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
#include "libyxd/server/qd_prelogin.h"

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

uint64_t g_now_us = 1000000;
uint64_t test_mono_us()
{
    return g_now_us;
}

void advance_ms(uint64_t ms)
{
    g_now_us += ms * 1000;
}

// What a client sends at the start of a login: the whole init request, or
// only part of its head.
const char WHOLE_INIT[] = "YX\x01\x01\x02\x00\x00\x04";
const char HALF_HEAD[] = "YX\x01\x01\x02\x00";

bool pushed_out(const qd_ctx *c)
{
    return c->share == QD_SHARE_EVICTED && ctx_prelogin_evicted(c);
}

} // namespace

// When a newcomer needs a place, the waiting connection that has gone
// longest without progress gives way, be it silent or stalled in its first
// request; connections that made progress within their grace are not
// pushed out but at the hard limit, and the trim brings the surplus back
// under the cap once its grace is over.
TEST(qd_ctx, the_connection_longest_without_progress_gives_way)
{
    log_capture cap;
    clock_scope clock({test_mono_us, nullptr, nullptr});
    pool p(0, 2, 4); // no max_clients: at most twice the cap wait
    qd_ctx *answered = p.accept("10.0.0.1");
    advance_ms(10);
    qd_ctx *half = p.accept("10.0.0.2");
    ASSERT_TRUE(answered && half);
    ASSERT_EQ(write(p.peers[1], HALF_HEAD, 6), 6);
    advance_ms(10);
    // At the cap, but both are within their grace: taken beyond it.
    qd_ctx *third = p.accept("10.0.0.3");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(ctx_get_census().waiting, 3u);
    advance_ms(QD_PRELOGIN_GRACE_MS);
    ctx_prelogin_answered(answered);
    // Part of a request is no progress: the stalled one goes first.
    qd_ctx *fourth = p.accept("10.0.0.4");
    ASSERT_NE(fourth, nullptr);
    EXPECT_TRUE(pushed_out(half));
    EXPECT_STREQ(half->refusal, "too many connected, please try later [max_prelogin_clients=2]");
    EXPECT_TRUE(cap.contains("cli_ip=[10.0.0.2] error: too many connected, please try later "
                             "[max_prelogin_clients=2]"));
    EXPECT_EQ(ctx_get_census().waiting, 3u);
    // A whole request in the socket is progress, even before its thread
    // takes it.
    advance_ms(20);
    ASSERT_EQ(write(p.peers[2], WHOLE_INIT, 8), 8);
    qd_ctx *fifth = p.accept("10.0.0.5");
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(third->share, QD_SHARE_WAITING);
    EXPECT_EQ(ctx_get_census().waiting, 4u);
    // At the hard limit the longest without progress gives way whatever
    // its age; a request being answered is left alone.
    ctx_prelogin_heard(fourth);
    advance_ms(5);
    qd_ctx *sixth = p.accept("10.0.0.6");
    ASSERT_NE(sixth, nullptr);
    EXPECT_TRUE(pushed_out(answered));
    for (qd_ctx *c : {third, fourth, fifth, sixth})
        EXPECT_EQ(c->share, QD_SHARE_WAITING);
    // Once their grace is over, those beyond the cap are trimmed, the
    // longest without progress first. (The third's thread takes its
    // request, which then no longer counts as news.)
    ctx_prelogin_trim();
    EXPECT_EQ(ctx_get_census().waiting, 4u);
    char req[8];
    ASSERT_EQ(recv(static_cast<int>(third->nc.handle - 1), req, sizeof req, 0), 8);
    advance_ms(QD_PRELOGIN_GRACE_MS);
    ctx_prelogin_answered(fourth);
    ctx_prelogin_trim();
    EXPECT_EQ(ctx_get_census().waiting, 2u);
    EXPECT_TRUE(pushed_out(third));
    EXPECT_TRUE(pushed_out(fifth));
    EXPECT_EQ(fourth->share, QD_SHARE_WAITING);
    EXPECT_EQ(sixth->share, QD_SHARE_WAITING);
    // The one pushed out cannot log in any more; the others can.
    EXPECT_EQ(login(half, "u"), -1);
    EXPECT_EQ(login(fourth, "u"), 0);
    EXPECT_EQ(ctx_get_census().waiting, 1u);
}

// An address that lost a waiting connection without progress and connects
// again at once takes no place and pushes out no one: it is on probation
// until its first step, then judged like any newcomer that brings one. A
// whole first request or a pause makes it a newcomer like any other.
TEST(qd_ctx, an_address_that_reconnects_at_once_earns_nothing)
{
    log_capture cap;
    clock_scope clock({test_mono_us, nullptr, nullptr});
    pool p(0, 2, 4);
    qd_ctx *x1 = p.accept("10.0.1.1");
    qd_ctx *x2 = p.accept("10.0.1.2");
    ASSERT_TRUE(x1 && x2);
    advance_ms(QD_PRELOGIN_GRACE_MS);
    qd_ctx *good = p.accept("10.0.0.9");
    ASSERT_NE(good, nullptr);
    EXPECT_TRUE(pushed_out(x1));
    // Back at once: on probation, outside the count, nobody pushed out.
    qd_ctx *back = p.accept("10.0.1.1");
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(ctx_on_probation(back));
    EXPECT_EQ(back->share, QD_SHARE_PROBATION);
    EXPECT_STREQ(back->refusal, "too many connected, please try later [max_prelogin_clients=2]");
    EXPECT_EQ(ctx_get_census().waiting, 2u);
    EXPECT_EQ(x2->share, QD_SHARE_WAITING);
    EXPECT_EQ(good->share, QD_SHARE_WAITING);
    // Its probation over without a step: a loss again, and the next one is
    // on probation too.
    EXPECT_EQ(ctx_free_fix(back), 0);
    advance_ms(100);
    back = p.accept("10.0.1.1");
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(ctx_on_probation(back));
    // Its first step came: it takes a place like a newcomer, the longest
    // without progress giving way.
    EXPECT_EQ(ctx_prelogin_promote(back), 0);
    EXPECT_FALSE(ctx_on_probation(back));
    EXPECT_EQ(back->share, QD_SHARE_WAITING);
    EXPECT_TRUE(pushed_out(x2));
    EXPECT_EQ(good->share, QD_SHARE_WAITING);
    // A whole first request is no staller coming back.
    int32_t why = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[1], WHOLE_INIT, 8), 8);
    p.peers.push_back(sv[1]);
    qd_ctx *prompt = ctx_accept("10.0.1.2", sv[0] + 1, &g_qd_conf, &why);
    if (!prompt) close(sv[0]);
    ASSERT_NE(prompt, nullptr) << why;
    EXPECT_FALSE(ctx_on_probation(prompt));
    EXPECT_EQ(ctx_get_census().waiting, 3u); // all prompt: beyond the cap
    // After a pause an address is a newcomer like any other: once the loss
    // of 10.0.1.2 is old, its next connection pushes out the longest without
    // progress again.
    advance_ms(QD_PRELOGIN_RECONNECT_MS);
    qd_ctx *later = p.accept("10.0.1.2");
    ASSERT_NE(later, nullptr);
    EXPECT_FALSE(ctx_on_probation(later));
    EXPECT_TRUE(pushed_out(good));
    EXPECT_EQ(back->share, QD_SHARE_WAITING);
}

// A connection that failed a login makes no progress, however promptly it
// is answered: it is the first to give way. At the hard limit a TLS
// handshake that began or moved a moment ago is the last to give way;
// once it has stood still for that moment it is judged like any other.
TEST(qd_ctx, failed_logins_give_way_first_and_young_handshakes_last)
{
    log_capture cap;
    clock_scope clock({test_mono_us, nullptr, nullptr});
    pool p(0, 2, 4); // no max_clients: at most twice the cap wait
    qd_ctx *prompt = p.accept("10.0.2.1");
    qd_ctx *failing = p.accept("10.0.2.2");
    ASSERT_TRUE(prompt && failing);
    advance_ms(10);
    ctx_prelogin_heard(failing);
    ctx_prelogin_failed(failing);
    ctx_prelogin_answered(failing);
    qd_ctx *next = p.accept("10.0.2.3");
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(pushed_out(failing));
    EXPECT_EQ(prompt->share, QD_SHARE_WAITING);
    EXPECT_EQ(ctx_get_census().waiting, 2u);

    qd_ctx *tls = p.accept("10.0.2.4");
    ASSERT_NE(tls, nullptr);
    ctx_prelogin_tls(tls);
    advance_ms(10);
    qd_ctx *plain = p.accept("10.0.2.5");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(ctx_get_census().waiting, 4u);
    // At the hard limit: the oldest plain ones give way, the handshake stays.
    advance_ms(10);
    ASSERT_NE(p.accept("10.0.2.6"), nullptr);
    EXPECT_TRUE(pushed_out(prompt));
    advance_ms(QD_PRELOGIN_HANDSHAKE_MS);
    ctx_prelogin_handshake_moved(tls);
    ASSERT_NE(p.accept("10.0.2.7"), nullptr);
    EXPECT_TRUE(pushed_out(next));
    EXPECT_EQ(tls->share, QD_SHARE_WAITING);
    // Standing still, it is the longest without progress.
    advance_ms(QD_PRELOGIN_HANDSHAKE_MS);
    ASSERT_NE(p.accept("10.0.2.8"), nullptr);
    EXPECT_TRUE(pushed_out(tls));
    EXPECT_EQ(plain->share, QD_SHARE_WAITING);
}

// A stop forgets every count, those on probation too.
TEST(qd_ctx, a_stop_resets_every_count)
{
    clock_scope clock({test_mono_us, nullptr, nullptr});
    pool p(0, 1, 4);
    ASSERT_NE(p.accept("10.0.3.1"), nullptr);
    advance_ms(QD_PRELOGIN_GRACE_MS);
    ASSERT_NE(p.accept("10.0.3.2"), nullptr);
    qd_ctx *back = p.accept("10.0.3.1");
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(ctx_on_probation(back));
    EXPECT_EQ(ctx_get_census().probation, 1u);
    ctx_exit();
    ASSERT_EQ(ctx_init(), 0);
    ctx_census c = ctx_get_census();
    EXPECT_EQ(c.waiting + c.authed + c.detached + c.probation, 0u);
}

// Clients of one host logging in at once are not cut short while
// max_clients leaves room: beyond the caps they are taken as long as they
// are prompt.
TEST(qd_ctx, one_host_starting_several_sessions_is_not_cut_short_while_there_is_room)
{
    clock_scope clock({test_mono_us, nullptr, nullptr});
    pool p(32, -1, 4);
    EXPECT_EQ(qd_conf_prelogin_cap(&g_qd_conf), 8);
    std::vector<qd_ctx *> all;
    for (int i = 0; i < 30; i++) {
        qd_ctx *c = p.accept("10.0.0.1");
        ASSERT_NE(c, nullptr) << i;
        all.push_back(c);
        advance_ms(20);
    }
    EXPECT_EQ(ctx_get_census().waiting, 30u);
    for (qd_ctx *c : all)
        EXPECT_EQ(c->share, QD_SHARE_WAITING);
    for (qd_ctx *c : all)
        ASSERT_EQ(login(c, "u"), 0);
    EXPECT_EQ(ctx_logged_in_count(32), 30u);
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

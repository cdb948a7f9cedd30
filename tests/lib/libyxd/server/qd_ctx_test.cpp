// The session pool: logged-in and detached sessions, counted against the
// limits of the settings.
#include "libyxd/server/qd_ctx.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_safe.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_prelogin.h"

namespace
{

// A pool of its own, with the settings' limits, torn down at the end.
struct pool {
    pool(int32_t max_clients, int32_t detached = 4)
    {
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
        g_qd_conf.max_clients = max_clients;
        g_qd_conf.max_detached_per_user = detached;
        EXPECT_EQ(ctx_init(), 0);
    }
    ~pool()
    {
        ctx_exit();
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
    }
    // A session of a client of ip that brought its first request.
    qd_ctx *accept(const char *ip)
    {
        qd_ctx *c = ctx_alloc();
        if (!c) return nullptr;
        str_safecopy(c->ip, sizeof(c->ip), ip);
        c->conf = &g_qd_conf;
        return c;
    }
};

int32_t login(qd_ctx *c, const char *user)
{
    strcpy(c->user, user);
    return ctx_login_admit(c);
}

} // namespace

TEST(qd_ctx, max_clients_counts_logged_in_sessions_only)
{
    log_capture cap;
    pool p(2);
    // Sessions not logged in count for nothing: logins go on up to
    // max_clients whatever waits.
    qd_ctx *a = p.accept("10.0.0.1");
    qd_ctx *b = p.accept("10.0.0.2");
    qd_ctx *c = p.accept("10.0.0.3");
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(login(a, "u"), 0);
    EXPECT_EQ(login(c, "u"), 0);
    EXPECT_EQ(ctx_logged_in_count(2), 2u);
    // A login that finds max_clients reached is refused, and told why.
    g_qd_conf.max_clients = 3;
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

// A logged-in session whose client closed its connection, its thread not
// yet there to end it, holds no place; one that will stay detached holds a
// detached one's (up to half of max_clients all such together); one whose
// client is there holds its own.
TEST(qd_ctx, max_clients_leaves_out_sessions_whose_client_left)
{
    log_capture cap;
    pool p(4);
    struct row {
        int gone, detaching, there; // logged-in sessions whose client left, and stayed
        bool admitted;
    } rows[] = {{0, 0, 4, false}, {1, 0, 3, true}, {4, 0, 0, true},
                {0, 1, 3, false}, {0, 3, 1, true}, {1, 2, 1, true}};
    for (const auto &r : rows) {
        std::vector<qd_ctx *> in;
        std::vector<int> peers;
        for (int i = 0; i < r.gone + r.detaching + r.there; i++) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            qd_ctx *c = p.accept("10.0.0.1");
            ASSERT_NE(c, nullptr);
            c->nc.type = NET_SOCK_TYPE;
            c->nc.handle = (os_socket)(sv[0] + 1);
            ASSERT_EQ(login(c, "u"), 0);
            c->free_on_exit = i < r.gone || i >= r.gone + r.detaching;
            in.push_back(c);
            if (i < r.gone + r.detaching)
                close(sv[1]);
            else
                peers.push_back(sv[1]);
        }
        qd_ctx *next = p.accept("10.0.0.2");
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(login(next, "u") == 0, r.admitted)
            << r.gone << " left, " << r.detaching << " left detached, " << r.there << " there";
        in.push_back(next);
        for (qd_ctx *c : in) {
            c->free_on_exit = true;
            EXPECT_EQ(ctx_free_fix(c), 0);
        }
        for (int fd : peers)
            close(fd);
    }
}

// An account's oldest detached session is the one whose client asked the
// server last the longest ago, whatever order the sessions' threads saw
// their clients' closes in (a loaded machine sees a later one first).
TEST(qd_ctx, the_oldest_detached_session_is_its_clients_oldest)
{
    log_capture cap;
    pool p(8, 2);
    auto logged_in = [&](uint64_t last_request_ms) {
        qd_ctx *c = p.accept("10.0.0.1");
        EXPECT_NE(c, nullptr);
        if (!c) return c;
        EXPECT_EQ(login(c, "bob"), 0);
        c->last_active = last_request_ms;
        c->free_on_exit = false;
        return c;
    };
    qd_ctx *first = logged_in(1000), *second = logged_in(2000), *third = logged_in(3000);
    const uint64_t first_id = first->id, second_id = second->id;
    EXPECT_EQ(ctx_free_fix(second), -1); // seen closed first
    EXPECT_EQ(ctx_free_fix(first), -1);
    EXPECT_EQ(ctx_free_fix(third), -1);
    EXPECT_FALSE(ctx_is_valid(third, first_id));
    EXPECT_TRUE(ctx_is_valid(third, second_id));
}

TEST(qd_ctx, detached_sessions_per_account_and_toward_max_clients)
{
    log_capture cap;
    pool p(4, 2);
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

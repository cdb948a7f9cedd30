#include "libpal/network/poller.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/pl_init.h"
#include "net_peer.h"

namespace
{

inline int fd_of(os_socket h)
{
    return static_cast<int>(h - 1);
}

struct pair_sock {
    os_socket s[2] = {0, 0};
    pair_sock() { EXPECT_TRUE(os_socket_pair(0x101, s)); }
    ~pair_sock()
    {
        for (os_socket h : s)
            if (h) os_socket_exit(h);
    }
    os_poller_object obj() const { return {OS_POLLER_OBJECT_SOCK, s[0]}; }
    void poke() { EXPECT_EQ(os_socket_send(s[1], "!", 1), 1); }
};

struct seen_event {
    int fd;
    uint32_t events;
    void *arg;
};

std::vector<seen_event> *g_seen;

int32_t record(os_poller *, os_poller_object *obj, uint32_t events, void *arg)
{
    EXPECT_EQ(obj->type, OS_POLLER_OBJECT_SOCK);
    g_seen->push_back({fd_of(obj->sock), events, arg});
    return 0;
}

// Guards a wait that must return at once: kills the poller after a long
// grace time, which turns a hang into a failed expectation.
class watchdog
{
  public:
    explicit watchdog(os_poller *p)
        : t_([this, p] {
              std::unique_lock<std::mutex> g(mu_);
              if (!cv_.wait_for(g, std::chrono::seconds(30), [this] { return done_; })) {
                  fired_ = true;
                  os_poller_kill(p);
              }
          })
    {
    }
    ~watchdog() { stop(); }
    bool stop()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (t_.joinable()) t_.join();
        return fired_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, fired_ = false;
    std::thread t_;
};

} // namespace

class poller : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        os_socket_init_env();
        p_ = os_poller_init(&priv_);
        ASSERT_NE(p_, nullptr);
        g_seen = &seen_;
    }
    void TearDown() override
    {
        if (p_) os_poller_exit(p_);
        g_seen = nullptr;
    }
    int priv_ = 0;
    os_poller *p_ = nullptr;
    std::vector<seen_event> seen_;
};

TEST_F(poller, front_end_facts)
{
    EXPECT_EQ(os_poller_priv(p_), &priv_);
    EXPECT_EQ(os_poller_type(p_), OS_POLLER_TYPE_SELECT);
    EXPECT_FALSE(os_poller_support(p_, 0x10));
    EXPECT_TRUE(os_poller_support(p_, 0x21));
    EXPECT_TRUE(os_poller_support(p_, 0x23));
    os_poller_attach(p_); // nothing to attach

    log_capture cap;
    pair_sock ps;
    os_poller_object proc = {OS_POLLER_OBJECT_PROC, ps.s[0]};
    EXPECT_FALSE(os_poller_insert(p_, &proc, OS_POLLER_READ, nullptr));
    EXPECT_TRUE(cap.contains("expr[object->type != OS_POLLER_OBJECT_PROC]: chk_assert failed"));
    EXPECT_FALSE(os_poller_insert(p_, nullptr, OS_POLLER_READ, nullptr));
    EXPECT_FALSE(os_poller_insert(nullptr, &proc, OS_POLLER_READ, nullptr));
    EXPECT_EQ(os_poller_wait(p_, nullptr, 0), -1);
    EXPECT_EQ(os_poller_wait(nullptr, record, 0), -1);
    EXPECT_TRUE(cap.contains("expr[poller && poller->wait && func]: chk_assert failed"));
    os_poller_object zero = {OS_POLLER_OBJECT_SOCK, 0};
    EXPECT_FALSE(os_poller_insert(p_, &zero, OS_POLLER_READ, nullptr));
    os_poller_kill(nullptr);
    os_poller_spak(nullptr);
    os_poller_exit(nullptr);
    EXPECT_EQ(os_poller_priv(nullptr), nullptr);

    // a socket never inserted: removed without complaint
    os_poller_object o = ps.obj();
    EXPECT_TRUE(os_poller_remove(p_, &o));
    EXPECT_EQ(os_poller_wait(p_, record, 0), 0); // timeout 0: at once
    EXPECT_EQ(os_poller_wait(p_, record, 30), 0);
}

TEST_F(poller, spak_and_kill_from_another_thread)
{
    {
        watchdog w(p_);
        std::thread t([this] {
            os_sleep_ms(50);
            os_poller_spak(p_);
        });
        EXPECT_EQ(os_poller_wait(p_, record, -1), 0);
        t.join();
        EXPECT_FALSE(w.stop());
    }
    {
        watchdog w(p_);
        std::thread t([this] {
            os_sleep_ms(50);
            os_poller_kill(p_);
        });
        EXPECT_EQ(os_poller_wait(p_, record, -1), -1);
        t.join();
        EXPECT_FALSE(w.stop());
    }
    // the kill is spent: the next wait waits again
    EXPECT_EQ(os_poller_wait(p_, record, 30), 0);
    {
        watchdog w(p_);
        os_poller_spak(p_);
        os_poller_spak(p_);
        EXPECT_EQ(os_poller_wait(p_, record, -1), 0);
        EXPECT_EQ(os_poller_wait(p_, record, -1), 0);
        EXPECT_FALSE(w.stop());
    }
    EXPECT_TRUE(seen_.empty());
}

TEST_F(poller, kill_is_not_lost_when_the_wake_pair_is_full)
{
    // fill the wake pair until a byte no longer fits
    for (int i = 0; i < 100000; ++i)
        os_poller_spak(p_);
    os_poller_kill(p_);
    watchdog w(p_);
    int32_t r = 0;
    for (int i = 0; i < 2000000 && r == 0; ++i)
        r = os_poller_wait(p_, record, -1);
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(w.stop());
}

TEST_F(poller, one_shot_is_delivered_once_and_removed_first)
{
    pair_sock ps;
    static os_poller_object s_obj;
    static int s_arg1 = 1, s_arg2 = 2;
    s_obj = ps.obj();
    ASSERT_TRUE(os_poller_insert(p_, &s_obj, OS_POLLER_READ | OS_POLLER_ONESHOT, &s_arg1));
    ps.poke();
    // The object is gone when its callback runs, so what the callback
    // inserts stays in the poller.
    auto cb = [](os_poller *p, os_poller_object *obj, uint32_t events, void *a) -> int32_t {
        g_seen->push_back({fd_of(obj->sock), events, a});
        EXPECT_TRUE(os_poller_insert(p, &s_obj, OS_POLLER_READ | OS_POLLER_ONESHOT, &s_arg2));
        return 0;
    };
    EXPECT_EQ(os_poller_wait(p_, cb, 2000), 1);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].events, OS_POLLER_READ); // 0x20 is never passed on
    EXPECT_EQ(seen_[0].arg, &s_arg1);
    EXPECT_EQ(seen_[0].fd, fd_of(ps.s[0]));
    seen_.clear();
    EXPECT_EQ(os_poller_wait(p_, record, 2000), 1); // the re-inserted one
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].arg, &s_arg2);
    seen_.clear();
    EXPECT_EQ(os_poller_wait(p_, record, 50), 0); // still readable, no longer watched
    EXPECT_TRUE(seen_.empty());
}

TEST_F(poller, events_in_descriptor_order_with_pending_errors)
{
    std::vector<std::unique_ptr<pair_sock>> socks;
    for (int i = 0; i < 6; ++i)
        socks.push_back(std::make_unique<pair_sock>());
    std::vector<int> order = {3, 0, 5, 1, 4, 2};
    for (int i : order) {
        os_poller_object o = socks[i]->obj();
        ASSERT_TRUE(os_poller_insert(p_, &o, OS_POLLER_READ, socks[i].get()));
        socks[i]->poke();
    }
    EXPECT_EQ(os_poller_wait(p_, record, 2000), 6);
    ASSERT_EQ(seen_.size(), 6u);
    for (size_t i = 1; i < seen_.size(); ++i)
        EXPECT_LT(seen_[i - 1].fd, seen_[i].fd);
    for (const auto &e : seen_) {
        EXPECT_EQ(e.events, OS_POLLER_READ);
        EXPECT_EQ(fd_of(static_cast<pair_sock *>(e.arg)->s[0]), e.fd);
    }

    // a refused connect is reported with 0x200
    os_socket l = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr a, got;
    os_ipaddr_set(&a, "127.0.0.1", 0, 0);
    ASSERT_TRUE(os_socket_bind(l, &a));
    os_socket_local(l, &got);
    os_socket_exit(l);
    os_socket c = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_poller_object oc = {OS_POLLER_OBJECT_SOCK, c};
    ASSERT_TRUE(os_poller_insert(p_, &oc, OS_POLLER_WRITE, nullptr));
    for (auto &s : socks) {
        os_poller_object o = s->obj();
        os_poller_remove(p_, &o);
    }
    if (os_socket_connect(c, &got) == 0) {
        seen_.clear();
        for (int i = 0; i < 50 && seen_.empty(); ++i)
            os_poller_wait(p_, record, 200);
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].fd, fd_of(c));
        EXPECT_TRUE(seen_[0].events & OS_POLLER_ERROR);
    }
    os_poller_remove(p_, &oc);
    os_socket_exit(c);
}

TEST_F(poller, same_socket_twice_and_modify)
{
    pair_sock ps;
    os_poller_object o = ps.obj();
    int a1 = 1, a2 = 2;
    ASSERT_TRUE(os_poller_insert(p_, &o, OS_POLLER_READ, &a1));
    ASSERT_TRUE(os_poller_insert(p_, &o, OS_POLLER_WRITE, &a2));
    ps.poke();
    EXPECT_EQ(os_poller_wait(p_, record, 2000), 1);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].arg, &a2);                                 // the second call's argument
    EXPECT_EQ(seen_[0].events, OS_POLLER_READ | OS_POLLER_WRITE); // both kinds watched
    seen_.clear();
    ASSERT_TRUE(os_poller_modify(p_, &o, OS_POLLER_WRITE, &a1)); // read interest cleared
    EXPECT_EQ(os_poller_wait(p_, record, 2000), 1);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].events, OS_POLLER_WRITE);
    EXPECT_EQ(seen_[0].arg, &a1);
    seen_.clear();
    ASSERT_TRUE(os_poller_modify(p_, &o, 0, &a1));
    EXPECT_EQ(os_poller_wait(p_, record, 30), 0);
    EXPECT_TRUE(seen_.empty());
    EXPECT_TRUE(os_poller_remove(p_, &o));
}

TEST_F(poller, table_holds_1024_entries_with_its_own_wake_socket)
{
    if (!net_test::raise_nofile(1200)) GTEST_SKIP() << "descriptor limit below 1200";
    pair_sock ps;
    std::vector<int> fds;
    for (int i = 0; i < 1023; ++i) {
        int fd = dup(fd_of(ps.s[0]));
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        os_poller_object o = {OS_POLLER_OBJECT_SOCK, os_socket(fd) + 1};
        ASSERT_TRUE(os_poller_insert(p_, &o, OS_POLLER_READ, nullptr)) << i;
    }
    log_capture cap;
    os_poller_object extra = ps.obj();
    EXPECT_FALSE(os_poller_insert(p_, &extra, OS_POLLER_READ, nullptr)); // full
    EXPECT_FALSE(os_poller_modify(p_, &extra, OS_POLLER_READ, nullptr));
    EXPECT_TRUE(cap.lines().empty());
    os_poller_object again = {OS_POLLER_OBJECT_SOCK, os_socket(fds[10]) + 1};
    EXPECT_TRUE(os_poller_insert(p_, &again, OS_POLLER_WRITE, nullptr)); // present already
    EXPECT_TRUE(os_poller_remove(p_, &again));
    EXPECT_TRUE(os_poller_insert(p_, &extra, OS_POLLER_READ, nullptr)); // room again

    // 1023 ready objects: the first 512 in one pass, the rest later
    ps.poke();
    EXPECT_EQ(os_poller_wait(p_, record, 2000), 512);
    EXPECT_TRUE(cap.contains("eventn < pl_arrayn(poller_events)"));
    ASSERT_EQ(seen_.size(), 512u);
    for (size_t i = 1; i < seen_.size(); ++i)
        EXPECT_LT(seen_[i - 1].fd, seen_[i].fd);
    for (int fd : fds)
        close(fd);
}

TEST_F(poller, remove_from_another_thread_waits_for_a_running_callback)
{
    struct ctx {
        std::atomic<bool> entered{false}, finished{false};
    };
    pair_sock ps;
    auto *c = new ctx;
    os_poller_object o = ps.obj();
    ASSERT_TRUE(os_poller_insert(p_, &o, OS_POLLER_READ, c));
    ps.poke();
    auto cb = [](os_poller *, os_poller_object *, uint32_t, void *arg) -> int32_t {
        auto *x = static_cast<ctx *>(arg);
        x->entered = true;
        os_sleep_ms(100); // the remover runs meanwhile
        x->finished = true;
        return 0;
    };
    std::thread waiter([&] { EXPECT_EQ(os_poller_wait(p_, cb, 5000), 1); });
    while (!c->entered)
        os_sleep_ms(1);
    EXPECT_TRUE(os_poller_remove(p_, &o));
    EXPECT_TRUE(c->finished.load());
    delete c; // safe now: no pass can deliver it any more
    waiter.join();
    EXPECT_EQ(os_poller_wait(p_, record, 30), 0);
    EXPECT_TRUE(seen_.empty());

    // a callback removes its own object (and another one) without blocking
    pair_sock ps2;
    os_poller_object o2 = ps2.obj();
    static os_poller_object s_objs[2];
    s_objs[0] = o;
    s_objs[1] = o2;
    ASSERT_TRUE(os_poller_insert(p_, &o, OS_POLLER_READ, nullptr));
    ASSERT_TRUE(os_poller_insert(p_, &o2, OS_POLLER_READ, nullptr));
    ps2.poke();
    static int s_calls;
    s_calls = 0;
    auto self_remove = [](os_poller *p, os_poller_object *, uint32_t, void *) -> int32_t {
        ++s_calls;
        os_poller_remove(p, &s_objs[0]);
        os_poller_remove(p, &s_objs[1]);
        return 0;
    };
    EXPECT_EQ(os_poller_wait(p_, self_remove, 2000), 1); // the second was removed by the first
    EXPECT_EQ(s_calls, 1);
}

namespace
{

constexpr uint64_t k_alive = 0x600DF00D600DF00Dull;

struct stress_arg {
    uint64_t magic = k_alive;
    int fd = -1;
};

std::atomic<uint64_t> g_delivered{0};
std::atomic<uint64_t> g_bad{0};

int32_t stress_cb(os_poller *, os_poller_object *obj, uint32_t events, void *arg)
{
    auto *a = static_cast<stress_arg *>(arg);
    if (a->magic != k_alive || a->fd != fd_of(obj->sock)) g_bad++;
    std::this_thread::yield(); // a remover runs meanwhile; it must wait for us
    if (a->magic != k_alive) g_bad++;
    g_delivered++;
    return 0;
}

} // namespace

TEST_F(poller, stress_insert_and_remove_while_waiting)
{
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop)
            os_poller_wait(p_, stress_cb, 100);
    });
    const int threads = 4, rounds = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            std::mt19937 rng(uint32_t(t + 1));
            for (int i = 0; i < rounds; ++i) {
                os_socket s[2];
                ASSERT_TRUE(os_socket_pair(0x101, s));
                os_socket_send(s[1], "r", 1); // stays readable
                auto *a = new stress_arg;
                a->fd = fd_of(s[0]);
                os_poller_object o = {OS_POLLER_OBJECT_SOCK, s[0]};
                uint32_t ev = OS_POLLER_READ | ((rng() & 1) ? uint32_t(OS_POLLER_ONESHOT) : 0u);
                ASSERT_TRUE(os_poller_insert(p_, &o, ev, a));
                os_poller_spak(p_);
                if (rng() & 1) std::this_thread::yield();
                ASSERT_TRUE(os_poller_remove(p_, &o));
                a->magic = 0; // freed right after the remove
                delete a;
                os_socket_exit(s[0]);
                os_socket_exit(s[1]);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    stop = true;
    os_poller_spak(p_);
    waiter.join();
    EXPECT_EQ(g_bad.load(), 0u);
    EXPECT_GT(g_delivered.load(), 0u);
}

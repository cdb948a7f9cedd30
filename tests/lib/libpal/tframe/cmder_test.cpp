#include "libpal/tframe/cmder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "lib/libpal/os/thread_test_util.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/sync.h"

using namespace thread_test;

namespace {

// What the procedures of a test cmder saw.
struct record {
    std::mutex mu;
    std::vector<uint64_t> timer_ms;
    std::vector<std::pair<int32_t, std::string>> msgs; // id, payload bytes
    std::vector<void *> msg_payload_ptrs;
    std::atomic<int> msg_freed{0};
    std::atomic<int> inits{0};
    std::atomic<int> exits{0};
    std::atomic<int> cmds{0};
    std::atomic<int> funcs{0};
};

void on_timer(cmder_ctx *ctx)
{
    auto *r = static_cast<record *>(ctx->user_data);
    std::lock_guard<std::mutex> g(r->mu);
    r->timer_ms.push_back(os_clock_ms());
}

void on_msg(int32_t id, void *payload, cmder_ctx *ctx, void *user)
{
    auto *r = static_cast<record *>(ctx->user_data);
    // user carries the payload length in these tests
    size_t len = reinterpret_cast<uintptr_t>(user);
    std::lock_guard<std::mutex> g(r->mu);
    r->msgs.emplace_back(id, payload ? std::string(static_cast<char *>(payload), len) : "");
    r->msg_payload_ptrs.push_back(payload);
}

void on_msg_free(void *user_data, void *)
{
    static_cast<record *>(user_data)->msg_freed++;
}

void on_init(cmder_ctx *ctx)
{
    static_cast<record *>(ctx->user_data)->inits++;
}

void on_exit(cmder_ctx *ctx)
{
    static_cast<record *>(ctx->user_data)->exits++;
}

int32_t on_cmd(int32_t cmd, void *arg, cmder_ctx *ctx)
{
    auto *r = static_cast<record *>(ctx->user_data);
    r->cmds++;
    if (cmd == 99) // asks for a re-init
        ctx->reinit_req = 1;
    if (cmd == 100) // asks the thread to stop
        ctx->exit_req = 1;
    return cmd == 7 ? 7 : cmd + (arg ? 1000 : 0);
}

cmder_param make_param(record *r, const char *name = "cmder_t")
{
    cmder_param p{};
    p.user_data = r;
    p.name = name;
    p.init_proc = on_init;
    p.exit_proc = on_exit;
    p.cmd_proc = on_cmd;
    p.msg_proc = on_msg;
    p.msg_free = on_msg_free;
    return p;
}

// A posted function that holds the cmder's thread until released.
struct blocker {
    std::atomic<int> entered{0};
    std::atomic<int> release{0};
    std::atomic<int> tid{0};
    static void run(void *arg)
    {
        auto *b = static_cast<blocker *>(arg);
        b->tid = os_gettid();
        b->entered = 1;
        while (!b->release.load())
            os_sleep_ms(1);
    }
};

void count_func(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

} // namespace

TEST(cmder, timer_runs_at_start_then_every_interval)
{
    // 0 takes the default of a second; a short interval of its own keeps the
    // wait for its second run short.
    for (int32_t interval : {0, 300}) {
        SCOPED_TRACE(interval);
        record r;
        cmder_param p{};
        p.user_data = &r;
        p.name = "timer_t";
        p.timer_interval_ms = interval;
        p.timer_proc = on_timer;
        cmder *c = cmder_init(&p);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(cmder_wait_ready(c, 20000), 0);
        {
            std::lock_guard<std::mutex> g(r.mu);
            EXPECT_EQ(r.timer_ms.size(), 1u); // the first run comes before ready
        }
        size_t want = interval == 0 ? 3 : 2;
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> g(r.mu);
            return r.timer_ms.size() >= want;
        }));
        cmder_exit(c);
    }
}

TEST(cmder, messages_in_order_with_their_own_copies)
{
    record r;
    cmder_param p = make_param(&r);
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    char buf[8];
    for (int32_t id = 1; id <= 3; id++) {
        snprintf(buf, sizeof buf, "m%d", id);
        ASSERT_EQ(cmder_post_msg(c, id, buf, 2, reinterpret_cast<void *>(2), 0), 0);
        memset(buf, 'x', sizeof buf); // the cmder has its own copy
    }
    ASSERT_EQ(cmder_post_msg3(c, 4, "abc", reinterpret_cast<void *>(4), 0), 0);
    ASSERT_EQ(cmder_post_msg3(c, 5, nullptr, nullptr, 0), 0);
    ASSERT_EQ(cmder_post_str2(c, "s", reinterpret_cast<void *>(2)), 0);
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    EXPECT_EQ(cmder_pending(c), 0);
    cmder_exit(c);

    std::vector<std::pair<int32_t, std::string>> want = {
        {1, "m1"}, {2, "m2"}, {3, "m3"}, {4, std::string("abc\0", 4)}, {5, ""}, {0, std::string("s\0", 2)}};
    EXPECT_EQ(r.msgs, want);
    EXPECT_EQ(r.msg_payload_ptrs[4], nullptr); // no payload for NULL text
    EXPECT_EQ(r.msg_freed.load(), 6);
    EXPECT_EQ(r.inits.load(), 1);
    EXPECT_EQ(r.exits.load(), 1);
}

TEST(cmder, missing_procedures_are_logged)
{
    log_capture cap;
    cmder_param p{};
    p.name = "bare_t";
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    // a payload without terminator is printed no further than its length
    char raw[3] = {'x', 'y', 'z'};
    ASSERT_EQ(cmder_post_msg(c, 1, raw, 2, nullptr, 0), 0);
    EXPECT_EQ(cmder_exec_wait2(c, 42, nullptr, -1, nullptr), -4);
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    cmder_exit(c);
    EXPECT_TRUE(cap.contains("get cmd=[xy] msg_proc=NULL"));
    EXPECT_TRUE(cap.contains("get cmd=[42] cmd_proc=NULL"));
}

TEST(cmder, commands_and_functions)
{
    record r;
    cmder_param p = make_param(&r);
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cmder_exec_wait2(c, 7, nullptr, 1000, nullptr), 7);
    EXPECT_EQ(cmder_exec_wait(c, 5, &r, -1), 1005);

    std::atomic<int> n{0};
    EXPECT_EQ(cmder_post_func(c, "auto", count_func, &n), 0);
    cmder_item *h = cmder_post_func_wait(c, "waited", count_func, &n);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_for([&] { return n.load() == 2; }));
    EXPECT_EQ(cmder_wait_close_func(h, 1000), 0);

    // re-init request from a command
    EXPECT_EQ(cmder_exec_wait(c, 99, nullptr, -1), 99);
    EXPECT_EQ(cmder_exec_wait(c, 1, nullptr, -1), 1);
    EXPECT_EQ(r.inits.load(), 2);
    cmder_exit(c);
    EXPECT_EQ(r.exits.load(), 1);
}

TEST(cmder, queued_work_withdrawn_or_cancelled_never_runs)
{
    record r;
    cmder_param p = make_param(&r);
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    blocker b;
    ASSERT_EQ(cmder_post_func(c, "block", blocker::run, &b), 0);
    ASSERT_TRUE(wait_for([&] { return b.entered.load() != 0; }));

    std::atomic<int> n{0};
    cmder_item *h = cmder_post_func_wait(c, "cancelled", count_func, &n);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cmder_wait_close_func(h, 0), 0); // still queued: cancelled
    // a command still queued when its time is up is withdrawn
    EXPECT_EQ(cmder_exec_wait2(c, 3, nullptr, 20, nullptr), -1);
    b.release = 1;
    EXPECT_EQ(cmder_exec_wait(c, 4, nullptr, -1), 4);
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    EXPECT_EQ(n.load(), 0);
    EXPECT_EQ(r.cmds.load(), 1); // only command 4 ran
    cmder_exit(c);
}

TEST(cmder, wait_close_on_a_running_function)
{
    record r;
    cmder_param p = make_param(&r);
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    blocker b;
    cmder_item *h = cmder_post_func_wait(c, "long", blocker::run, &b);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_for([&] { return b.entered.load() != 0; }));
    {
        log_capture cap;
        EXPECT_EQ(cmder_wait_close_func(h, 5), -1); // still the thread's
        EXPECT_TRUE(cap.contains("wait_close timeout"));
    }
    b.release = 1;
    EXPECT_EQ(cmder_wait_close_func(h, 20000), 0);
    cmder_exit(c);
}

TEST(cmder, wait_idle_abort_and_timeout)
{
    record r;
    cmder_param p = make_param(&r);
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    blocker b;
    ASSERT_EQ(cmder_post_func(c, "block", blocker::run, &b), 0);
    EXPECT_EQ(cmder_wait_idle(c, 0, nullptr), -2);
    int32_t abort_flag = 1;
    EXPECT_EQ(cmder_wait_idle(c, -1, &abort_flag), -4);
    b.release = 1;
    EXPECT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    cmder_exit(c);
}

TEST(cmder, procedure_exit_request_ends_the_thread)
{
    record r;
    cmder_param p = make_param(&r);
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cmder_exec_wait(c, 100, nullptr, -1), 100);
    ASSERT_TRUE(wait_for([&] { return r.exits.load() == 1; }));
    log_capture cap;
    EXPECT_EQ(cmder_post_str(c, "late"), -3);
    EXPECT_EQ(cmder_exec_wait(c, 1, nullptr, -1), -3);
    cmder_exit(c);
    EXPECT_EQ(r.exits.load(), 1);
}

namespace {

void init_asks_exit(cmder_ctx *ctx)
{
    static_cast<record *>(ctx->user_data)->inits++;
    ctx->exit_req = 1;
}

} // namespace

TEST(cmder, init_exit_request_skips_exit_proc)
{
    record r;
    cmder_param p = make_param(&r);
    p.init_proc = init_asks_exit;
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    log_capture cap;
    EXPECT_EQ(cmder_post_str(c, "x"), -3);
    EXPECT_TRUE(cap.contains("status!=CMDER_READY_STATUS error!"));
    cmder_exit(c);
    EXPECT_EQ(r.inits.load(), 1);
    EXPECT_EQ(r.exits.load(), 0);
}

TEST(cmder, exit_drains_what_is_left)
{
    // The thread is held in a function; messages, a command, functions and
    // a waiting poster are queued behind it; cmder_exit begins and refuses
    // posts; then the function ends and everything left is drained.
    record r;
    cmder_param p = make_param(&r);
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    blocker b;
    ASSERT_EQ(cmder_post_func(c, "block", blocker::run, &b), 0);
    ASSERT_TRUE(wait_for([&] { return b.entered.load() != 0; }));

    for (int i = 0; i < 5; i++)
        ASSERT_EQ(cmder_post_msg3(c, i, "left", nullptr, 0), 0);
    std::atomic<int> n{0};
    ASSERT_EQ(cmder_post_func(c, "auto_left", count_func, &n), 0);
    cmder_item *h = cmder_post_func_wait(c, "waited_left", count_func, &n);
    ASSERT_NE(h, nullptr);
    std::atomic<int32_t> poster_result{1};
    std::thread poster([&] { poster_result = cmder_exec_wait2(c, 5, nullptr, -1, nullptr); });
    ASSERT_TRUE(wait_for([&] { return cmder_pending(c) == 9; }));

    std::thread stopper([&] { cmder_exit(c); });
    // posts are refused once the stop has begun
    int accepted = 0; // posts that came before the stop began
    ASSERT_TRUE(wait_for([&] {
        int32_t ret = cmder_post_str(c, "refused");
        accepted += ret == 0;
        return ret == -3;
    }));
    EXPECT_EQ(cmder_exec_wait(c, 6, nullptr, -1), -3);
    EXPECT_EQ(cmder_post_func_wait(c, "refused", count_func, &n), nullptr);
    b.release = 1;
    poster.join();
    stopper.join();

    EXPECT_EQ(poster_result.load(), -3);
    EXPECT_EQ(r.msg_freed.load(), 5 + accepted);
    EXPECT_TRUE(r.msgs.empty());
    EXPECT_EQ(r.cmds.load(), 0);
    EXPECT_EQ(n.load(), 0);
    EXPECT_EQ(cmder_wait_close_func(h, 0), 0); // cancelled by the drain, released here
}

namespace {

std::atomic<int> g_stop{0};
pcond *g_ev;

void spin_func(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    volatile uint64_t x = 0;
    while (!g_stop.load(std::memory_order_relaxed))
        x = x + 1;
}

void log_func(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    while (!g_stop.load(std::memory_order_relaxed))
        log_error("busy %d", 2);
}

void event_func(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    pcond_wait(g_ev, -1);
}

} // namespace

TEST(cmder, exit_under_load_leaves_a_stuck_thread_its_object)
{
    log2_set_stderr(nullptr, 0);
    g_ev = pcond_new();
    ASSERT_NE(g_ev, nullptr);
    struct kase {
        const char *name;
        cmder_func_proc proc;
    } cases[] = {{"spin", spin_func}, {"logger", log_func}, {"ev_wait", event_func}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        g_stop = 0;
        pcond_reset(g_ev);
        record r;
        cmder_param p = make_param(&r, k.name);
        cmder *c = cmder_init(&p);
        ASSERT_NE(c, nullptr);
        std::atomic<int> tid{0};
        ASSERT_EQ(cmder_post_func(c, "stuck", k.proc, &tid), 0);
        ASSERT_EQ(cmder_post_msg3(c, 1, "behind", nullptr, 0), 0);
        ASSERT_TRUE(wait_for([&] { return tid.load() != 0; }));
        // a poster waiting for a command behind the stuck one gives up with
        // the owner instead of hanging
        std::atomic<int32_t> poster_result{1};
        std::thread poster([&] { poster_result = cmder_exec_wait2(c, 9, nullptr, -1, nullptr); });
        ASSERT_TRUE(wait_for([&] { return cmder_pending(c) == 3; }));
        {
            log_capture cap;
            EXPECT_EQ(cmder_exit(c), 0);
            EXPECT_TRUE(cap.contains("os_thread_wait_kill_exit ret=-2"));
            EXPECT_TRUE(cap.contains("still runs after a cancel request"));
        }
        poster.join();
        EXPECT_EQ(poster_result.load(), -3);
        EXPECT_GE(log_error("caller still logs"), 0);
        EXPECT_EQ(pcond_signal(g_ev), 0);
        g_stop = 1;
        // the thread ends on its own and releases the cmder (the leak
        // checker sees it otherwise); its queued message is handed to msg_free
        ASSERT_TRUE(wait_task_gone(tid));
        EXPECT_EQ(r.msg_freed.load(), 1);
        EXPECT_EQ(r.cmds.load(), 0);
    }
    pcond_free(g_ev);
    log2_set_stderr(nullptr, 1);
}

TEST(cmder, bounded_queue_refuses_when_full)
{
    record r;
    cmder_param p = make_param(&r);
    p.queue_max = 2;
    cmder *c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    blocker b;
    ASSERT_EQ(cmder_post_func(c, "block", blocker::run, &b), 0);
    ASSERT_TRUE(wait_for([&] { return b.entered.load() != 0; }));
    ASSERT_EQ(cmder_post_str(c, "1"), 0);
    ASSERT_EQ(cmder_post_str(c, "2"), 0);
    EXPECT_EQ(cmder_post_msg3(c, 3, "3", nullptr, 10), -2);
    EXPECT_EQ(cmder_post_func(c, "f", count_func, nullptr), -1);
    b.release = 1;
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    EXPECT_EQ(r.msgs.size(), 2u);
    EXPECT_EQ(r.msg_freed.load(), 2);
    cmder_exit(c);
}

TEST(cmder, stress_create_and_stop_with_work_in_flight)
{
    std::atomic<int> n{0};
    for (int i = 0; i < 1000; i++) {
        record r;
        cmder_param p = make_param(&r, "stress");
        cmder *c = cmder_init(&p);
        ASSERT_NE(c, nullptr);
        std::atomic<int> posted{0};
        std::thread poster([&] {
            for (int k = 0; k < 4; k++) {
                posted += cmder_post_str(c, "m") == 0;
                cmder_post_func(c, "f", count_func, &n);
                cmder_exec_wait2(c, k, nullptr, k == 3 ? 0 : -1, nullptr);
            }
        });
        posted += cmder_post_msg3(c, 1, "x", nullptr, 0) == 0;
        if (i % 2)
            cmder_exec_wait(c, 1, nullptr, -1);
        poster.join();
        cmder_exit(c); // the function and messages may still be queued
        ASSERT_EQ(r.msg_freed.load(), posted.load());
    }
}

#include "libpal/tframe/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/test_regex.h"
#include "lib/libpal/os/thread_test_util.h"
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/os/os_misc.h"

using namespace thread_test;

namespace {

// Which worker ran which task, by the worker's name without its suffix.
struct seen {
    std::mutex mu;
    std::vector<std::string> worker_of_task;
    std::atomic<int> ran{0};
    std::atomic<int> held{0}; // tasks waiting at their gate
};

struct task_arg {
    seen *s;
    int index;
    std::atomic<int> *gate; // when set, the task waits for it to become non-zero
};

std::string worker_name()
{
    // "<prefix>_<i>_<xxxx>_<tid>" -> "<prefix>_<i>"
    std::string l = label();
    std::vector<std::string> m;
    if (re_whole(l, "(.*)_[0-9a-f]{4}_[0-9]+", &m))
        return m[1];
    return l;
}

void note_task(void *arg)
{
    auto *a = static_cast<task_arg *>(arg);
    if (a->gate)
        a->s->held++;
    if (a->gate)
        while (!a->gate->load())
            os_sleep_ms(1);
    std::lock_guard<std::mutex> g(a->s->mu);
    a->s->worker_of_task[a->index] = worker_name();
    a->s->ran++;
}

} // namespace

TEST(thread_pool, count_zero_means_one_worker_per_processor)
{
    thread_pool_param p{0, "cpu_pool", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    int32_t n = os_cpu_count();
    EXPECT_EQ(p.count, n);
    EXPECT_EQ(thread_pool_count(pool), n);
    seen s;
    s.worker_of_task.resize(n);
    std::vector<task_arg> args(n);
    for (int i = 0; i < n; i++) {
        args[i] = {&s, i, nullptr};
        ASSERT_EQ(thead_ctx_create(pool, note_task, &args[i]), 0);
    }
    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
    std::set<std::string> names(s.worker_of_task.begin(), s.worker_of_task.end());
    std::set<std::string> want;
    for (int i = 0; i < n; i++)
        want.insert("cpu_pool_" + std::to_string(i));
    EXPECT_EQ(names, want);
    thread_ctx_exit(pool);
}

TEST(thread_pool, round_robin_starts_at_worker_one)
{
    thread_pool_param p{3, "rr", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    seen s;
    s.worker_of_task.resize(6);
    std::vector<task_arg> args(6);
    for (int i = 0; i < 6; i++) {
        args[i] = {&s, i, nullptr};
        ASSERT_EQ(thead_ctx_create(pool, note_task, &args[i]), 0);
    }
    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
    std::vector<std::string> want = {"rr_1", "rr_2", "rr_0", "rr_1", "rr_2", "rr_0"};
    EXPECT_EQ(s.worker_of_task, want);
    thread_ctx_exit(pool);
}

TEST(thread_pool, wait_idle_and_null_procedure)
{
    thread_pool_param p{2, "idle", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), 0); // nothing queued yet
    std::atomic<int> gate{0};
    seen s;
    s.worker_of_task.resize(4);
    std::vector<task_arg> args(4);
    for (int i = 0; i < 4; i++) {
        args[i] = {&s, i, &gate};
        ASSERT_EQ(thead_ctx_create(pool, note_task, &args[i]), 0);
    }
    EXPECT_EQ(thread_pool_pending(pool), 4);
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), -2);
    EXPECT_EQ(thread_pool_wait_idle(pool, 30), -2);
    gate = 1;
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), 0);
    EXPECT_EQ(s.ran.load(), 4);

    // a task without procedure is counted, then freed unrun
    ASSERT_EQ(thead_ctx_create(pool, nullptr, &gate), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    EXPECT_EQ(thread_pool_pending(pool), 0);
    thread_ctx_exit(pool);
}

TEST(thread_pool, exit_drops_queued_tasks_unrun)
{
    // the verbose lines are on before the worker starts logging
    int32_t old_level = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG_LV_VERB);
    log2_set_stderr(nullptr, 0);
    thread_pool_param p{1, "drop", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> gate{0};
    seen s;
    s.worker_of_task.resize(6);
    std::vector<task_arg> args(6);
    for (int i = 0; i < 6; i++) {
        args[i] = {&s, i, i == 0 ? &gate : nullptr};
        ASSERT_EQ(thead_ctx_create(pool, note_task, &args[i]), 0);
    }
    ASSERT_TRUE(wait_for([&] { return s.held.load() == 1; }));
    // the worker is held in task 0; the stop clears its flag ("[drop_0]"
    // is logged just before) and then waits for it
    {
        log_capture cap;
        std::thread stopper([&] { thread_ctx_exit(pool); });
        ASSERT_TRUE(wait_for([&] { return cap.contains("[drop_0]"); }));
        gate = 1;
        stopper.join();
    }
    log2_set_level(nullptr, old_level);
    log2_set_stderr(nullptr, 1);
    EXPECT_EQ(s.ran.load(), 1);
}

TEST(thread_pool, exit_of_an_idle_pool_ends_every_worker)
{
    // (how long this takes is measured by the pool benchmark)
    thread_pool_param p{16, "many", nullptr};
    int before = task_count();
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(task_count(), before + 16);
    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
    thread_ctx_exit(pool);
    // a worker's kernel thread may outlive its hand-over by a moment
    EXPECT_TRUE(wait_for([&] { return task_count() == before; })) << task_count();
}

TEST(thread_pool, worker_that_cannot_start)
{
    int before = task_count();
    log_capture cap;
    os_thread_test_fail_start(3); // the third worker is refused
    thread_pool_param p{4, "fail", nullptr};
    EXPECT_EQ(thread_pool_init(&p), nullptr);
    os_thread_test_fail_start(0);
    EXPECT_TRUE(cap.contains("worker [fail_2] cannot start"));
    // the two started workers are gone
    EXPECT_TRUE(wait_for([&] { return task_count() == before; })) << task_count();
}

namespace {

std::atomic<int> g_pool_stop{0};

void spin_task(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    volatile uint64_t x = 0;
    while (!g_pool_stop.load(std::memory_order_relaxed))
        x = x + 1;
}

} // namespace

TEST(thread_pool, exit_with_a_task_that_never_stops)
{
    log2_set_stderr(nullptr, 0);
    g_pool_stop = 0;
    thread_pool_param p{2, "stuck", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> tid{0};
    ASSERT_EQ(thead_ctx_create(pool, spin_task, &tid), 0);
    std::atomic<int> later{0};
    ASSERT_EQ(thead_ctx_create(pool, spin_task, &later), 0); // other worker: stuck too
    std::atomic<int> never{0};
    ASSERT_EQ(thead_ctx_create(pool, spin_task, &never), 0); // queued behind
    ASSERT_TRUE(wait_for([&] { return tid.load() != 0 && later.load() != 0; }));
    {
        log_capture cap;
        thread_ctx_exit(pool);
        EXPECT_TRUE(cap.contains("worker [stuck_1] still runs"));
        EXPECT_TRUE(cap.contains("worker [stuck_0] still runs"));
    }
    EXPECT_GE(log_error("caller still logs"), 0);
    g_pool_stop = 1;
    ASSERT_TRUE(wait_task_gone(tid));
    ASSERT_TRUE(wait_task_gone(later));
    EXPECT_EQ(never.load(), 0);
    log2_set_stderr(nullptr, 1);
}

TEST(thread_pool, stress_create_and_stop_with_tasks_in_flight)
{
    std::atomic<int> n{0};
    auto inc = [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); };
    for (int i = 0; i < 1000; i++) {
        thread_pool_param p{1 + i % 4, "st", nullptr};
        thread_pool *pool = thread_pool_init(&p);
        ASSERT_NE(pool, nullptr);
        for (int k = 0; k < 8; k++)
            ASSERT_EQ(thead_ctx_create(pool, inc, &n), 0);
        if (i % 2)
            thread_pool_wait_idle(pool, -1);
        thread_ctx_exit(pool);
    }
    EXPECT_GT(n.load(), 0);
}

TEST(thread_pool, bad_parameters)
{
    EXPECT_EQ(thread_pool_init(nullptr), nullptr);
    thread_pool_param p{-1, "neg", nullptr};
    EXPECT_EQ(thread_pool_init(&p), nullptr);
    thread_ctx_exit(nullptr);
}

#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/sanitizer.h"
#include "common/test_regex.h"
#include "lib/libpal/os/thread_test_util.h"
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/sync.h"

using namespace thread_test;

namespace {

struct probe {
    std::atomic<int> tid{0};
    std::atomic<int> release{0};
    std::atomic<size_t> stack{0};
    std::atomic<int> done{0}; // the procedure's last step
    std::string label;
    std::string comm;
};

void *record(void *arg)
{
    auto *p = static_cast<probe *>(arg);
    p->label = thread_test::label();
    p->comm = task_comm(os_gettid());
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        size_t sz = 0;
        pthread_attr_getstacksize(&a, &sz);
        p->stack = sz;
        pthread_attr_destroy(&a);
    }
    p->tid = os_gettid();
    while (!p->release.load())
        os_sleep_ms(1);
    p->done.store(1, std::memory_order_release);
    return reinterpret_cast<void *>(0x1234);
}

size_t stack_of_new_thread(uint32_t asked)
{
    probe p;
    p.release = 1;
    os_thread *t = os_thread_init("stk", record, &p, asked);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_free(t);
    return p.stack;
}

} // namespace

TEST(os_thread, name_label_and_kernel_name)
{
    probe p;
    p.release = 1;
    os_thread *t = os_thread_init("hash_cal", record, &p, 0);
    ASSERT_NE(t, nullptr);
    void *res = nullptr;
    ASSERT_EQ(os_thread_wait(t, -1, &res), 0);
    os_thread_free(t);
    EXPECT_EQ(res, reinterpret_cast<void *>(0x1234));
    std::vector<std::string> m;
    ASSERT_TRUE(re_whole(p.label, "(hash_cal_[0-9a-f]{4})_([0-9]+)", &m)) << p.label;
    EXPECT_EQ(m[2], std::to_string(p.tid.load()));
    EXPECT_EQ(p.comm, m[1]);
}

TEST(os_thread, oversized_name_still_starts)
{
    probe p;
    p.release = 1;
    os_thread *t = os_thread_init(std::string(300, 'n').c_str(), record, &p, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_free(t);
    EXPECT_EQ(p.label.rfind("_", 0), 0u) << p.label;
}

TEST(os_thread, wait_with_timeout_and_twice)
{
    probe p;
    os_thread *t = os_thread_init("waiter", record, &p, 0);
    ASSERT_NE(t, nullptr);
    void *res = reinterpret_cast<void *>(1);
    EXPECT_EQ(os_thread_wait(t, 0, &res), -2);
    EXPECT_EQ(os_thread_wait(t, 20, &res), -2);
    p.release = 1;
    ASSERT_TRUE(wait_for([&] { return p.tid.load() != 0; }));
    ASSERT_TRUE(wait_task_gone(p.tid));
    // finished: timeout 0 joins at once
    EXPECT_EQ(os_thread_wait(t, 0, &res), 0);
    EXPECT_EQ(res, reinterpret_cast<void *>(0x1234));
    res = reinterpret_cast<void *>(1);
    EXPECT_EQ(os_thread_wait(t, 0, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(os_thread_cancel(t), -1); // joined: nothing left to cancel
    os_thread_free(t);
}

TEST(os_thread, free_on_running_thread_hands_the_handle_over)
{
    // The handle is released by whichever of owner and thread comes second;
    // the leak checker at process exit sees a handle that nobody released.
    for (int finish_first = 0; finish_first < 2; finish_first++) {
        probe p;
        os_thread *t = os_thread_init("detach", record, &p, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(wait_for([&] { return p.tid.load() != 0; }));
        int tid = p.tid;
        if (finish_first) {
            p.release = 1;
            ASSERT_TRUE(wait_task_gone(tid));
            os_thread_free(t);
        } else {
            os_thread_free(t);
            p.release = 1;
            ASSERT_TRUE(wait_task_gone(tid));
        }
        ASSERT_TRUE(wait_for([&] { return p.done.load(std::memory_order_acquire) != 0; }));
    }
}

TEST(os_thread, stack_size_from_the_environment)
{
#if YXD_TEST_TSAN
    GTEST_SKIP() << "the thread sanitizer sizes thread stacks itself";
#endif
    // Growing sizes: the C library reuses a cached stack that is larger
    // than asked for, and reports its real size.
    unsetenv("YX_THREAD_STACK_SIZE");
    EXPECT_EQ(stack_of_new_thread(0), 262144u);
    setenv("YX_THREAD_STACK_SIZE", "nonsense", 1);
    EXPECT_EQ(stack_of_new_thread(0), 262144u);
    setenv("YX_THREAD_STACK_SIZE", "1M", 1);
    EXPECT_EQ(stack_of_new_thread(524288), 524288u); // an explicit size wins
    EXPECT_EQ(stack_of_new_thread(0), 1048576u);
    unsetenv("YX_THREAD_STACK_SIZE");
}

TEST(os_thread, start_failure_seam)
{
    log_capture cap;
    probe p;
    p.release = 1;
    os_thread_test_fail_start(1);
    EXPECT_EQ(os_thread_init("refused", record, &p, 0), nullptr);
    EXPECT_TRUE(cap.contains("pthread_create name:refused error: "));
    os_thread *t = os_thread_init("accepted", record, &p, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_free(t);
}

// ---- stopping threads that do not stop on their own

namespace {

std::atomic<int> g_stop{0};
std::atomic<int> g_done{0}; // set by the procedures below as their last step

void *spin(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    volatile uint64_t x = 0;
    while (!g_stop.load(std::memory_order_relaxed))
        x = x + 1;
    g_done.store(1, std::memory_order_release);
    return nullptr;
}

void *log_loop(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    while (!g_stop.load(std::memory_order_relaxed))
        log_error("busy logging %d", 1);
    g_done.store(1, std::memory_order_release);
    return nullptr;
}

pcond *g_shared_ev;

void *event_wait(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    pcond_wait(g_shared_ev, -1);
    g_done.store(1, std::memory_order_release);
    return nullptr;
}

void *marked_sleep(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(os_gettid());
    os_thread_cancel_enable(); // this wait holds no lock
    for (;;)
        os_sleep_ms(1000);
    return nullptr;
}

} // namespace

TEST(os_thread, wait_kill_exit_never_kills_inside_a_lock)
{
    // Every case: -2 after the limit; the thread is left running with its
    // own memory, an error is logged; afterwards the caller can still log
    // and use the shared event; released, the thread ends on its own.
    log2_set_stderr(nullptr, 0);
    g_shared_ev = pcond_new();
    ASSERT_NE(g_shared_ev, nullptr);
    struct kase {
        const char *name;
        os_thread_proc proc;
    } cases[] = {{"spin", spin}, {"logger", log_loop}, {"ev_wait", event_wait}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        g_stop = 0;
        g_done = 0;
        pcond_reset(g_shared_ev);
        std::atomic<int> tid{0};
        os_thread *t = os_thread_init(k.name, k.proc, &tid, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(wait_for([&] { return tid.load() != 0; }));
        {
            log_capture cap;
            EXPECT_EQ(os_thread_wait_kill_exit(t, 100, nullptr), -2);
            EXPECT_TRUE(cap.contains("still runs after a cancel request"));
        }
        EXPECT_TRUE(task_alive(tid));
        EXPECT_GE(log_error("caller still logs"), 0);
        g_stop = 1;
        EXPECT_EQ(pcond_signal(g_shared_ev), 0);
        ASSERT_TRUE(wait_task_gone(tid));
        ASSERT_TRUE(wait_for([] { return g_done.load(std::memory_order_acquire) != 0; }));
    }
    pcond_free(g_shared_ev);
    log2_set_stderr(nullptr, 1);
}

TEST(os_thread, cancel_in_a_marked_wait_runs_the_end_steps)
{
    std::atomic<int> tid{0};
    os_thread *t = os_thread_init("marked", marked_sleep, &tid, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_for([&] { return tid.load() != 0; }));
    log_capture cap;
    EXPECT_EQ(os_thread_wait_kill_exit(t, 50, nullptr), -2);
    // ended within the second wait: nothing logged about a thread left running
    EXPECT_FALSE(cap.contains("still runs"));
    EXPECT_TRUE(wait_task_gone(tid));
}

namespace {

void *exits_early(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(1);
    os_thread_exit(reinterpret_cast<void *>(0x77));
}

} // namespace

TEST(os_thread, exit_from_the_procedure)
{
    std::atomic<int> ran{0};
    os_thread *t = os_thread_init("early", exits_early, &ran, 0);
    ASSERT_NE(t, nullptr);
    void *res = nullptr;
    ASSERT_EQ(os_thread_wait(t, -1, &res), 0);
    EXPECT_EQ(res, reinterpret_cast<void *>(0x77));
    os_thread_free(t);
}

TEST(os_thread, null_arguments)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(os_thread_init(nullptr, record, nullptr, 0), "name!=NULL");
    EXPECT_DEATH(os_thread_init("x", nullptr, nullptr, 0), "proc!=NULL");
    EXPECT_EQ(os_thread_wait(nullptr, 0, nullptr), -1);
    os_thread_free(nullptr);
}

namespace {

std::atomic<int> released_states{0};
pthread_key_t state_key;

// As a library releases a thread's state at its end (the TLS library's
// error records): slowly, so that a wait that does not join misses it.
void release_state_slowly(void *)
{
    os_sleep_ms(100);
    released_states.fetch_add(1);
}

void *keep_state(void *)
{
    pthread_setspecific(state_key, reinterpret_cast<void *>(1));
    return nullptr;
}

} // namespace

// Once os_thread_spares_exit returns, the spares it ended have released
// their thread-local state: one left waiting, and one whose procedure had
// just returned; with no limit and with one.
TEST(os_thread, spares_ended_have_released_their_thread_state)
{
    ASSERT_EQ(os_thread_spares_exit(-1), 0);
    ASSERT_EQ(pthread_key_create(&state_key, release_state_slowly), 0);
    struct {
        bool let_wait;
        int32_t limit_ms;
    } cases[] = {{true, -1}, {false, -1}, {true, 5000}, {false, 5000}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "waiting " << c.let_wait << " limit " << c.limit_ms);
        os_thread *t = os_thread_init_spare("state", keep_state, nullptr, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
        os_thread_free(t);
        if (c.let_wait)
            ASSERT_TRUE(wait_for([] { return os_thread_spares_waiting() == 1; }));
        EXPECT_EQ(os_thread_spares_exit(c.limit_ms), 0);
        EXPECT_EQ(released_states.load(), ++n);
        EXPECT_EQ(os_thread_spares_waiting(), 0u);
    }
    pthread_key_delete(state_key);
}

// Procedures started as spares run one after the other on one thread, each
// under its own name, each with a handle of its own that is waited for or
// given up as a thread's; a stack of another size takes a thread of its
// own; os_thread_spares_exit ends those waiting at once, and one whose
// procedure runs across it as the procedure returns, after its limit ran
// out. (Last in the file: the larger stack it leaves in the C library's
// cache would be reused by the stack size test.)
TEST(os_thread, spare_threads_run_procedures_one_after_another)
{
    ASSERT_EQ(os_thread_spares_exit(-1), 0);
    // A stack four times the size asked below, left in the C library's
    // cache: the first spare may get it, and is reused all the same.
    stack_of_new_thread(4 * OS_THREAD_STACK_DEFAULT);
    const int threads_before = task_count();
    probe a, b, c, other, across;
    a.release = c.release = other.release = 1;
    os_thread *t = os_thread_init_spare("spare_a", record, &a, 0);
    ASSERT_NE(t, nullptr);
    void *res = nullptr;
    ASSERT_EQ(os_thread_wait(t, -1, &res), 0);
    EXPECT_EQ(res, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(os_thread_wait(t, 0, &res), 0); // a second wait: done, no result
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(os_thread_cancel(t), -1);
    os_thread_free(t);
    ASSERT_TRUE(wait_for([] { return os_thread_spares_waiting() == 1; }));

    // Given up before its end, and after.
    t = os_thread_init_spare("spare_b", record, &b, 0);
    ASSERT_NE(t, nullptr);
    os_thread_free(t);
    b.release = 1;
    ASSERT_TRUE(wait_for([&] { return b.done.load(std::memory_order_acquire) != 0; }));
    ASSERT_TRUE(wait_for([] { return os_thread_spares_waiting() == 1; }));
    t = os_thread_init_spare("spare_c", record, &c, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_for([&] { return c.done.load(std::memory_order_acquire) != 0; }));
    ASSERT_TRUE(wait_for([] { return os_thread_spares_waiting() == 1; }));
    os_thread_free(t);
    EXPECT_EQ(b.tid.load(), a.tid.load());
    EXPECT_EQ(c.tid.load(), a.tid.load());
    EXPECT_TRUE(re_whole(b.label, "spare_b_[0-9a-f]{4}_[0-9]+")) << b.label;
    EXPECT_EQ(c.comm.rfind("spare_c_", 0), 0u) << c.comm;
    // The C library may hand a thread a larger cached stack than asked for.
    EXPECT_GE(c.stack.load(), size_t(OS_THREAD_STACK_DEFAULT));

    t = os_thread_init_spare("spare_big", record, &other, 2 * OS_THREAD_STACK_DEFAULT);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_free(t);
    EXPECT_NE(other.tid.load(), a.tid.load());
    EXPECT_GE(other.stack.load(), size_t(2 * OS_THREAD_STACK_DEFAULT));
    ASSERT_TRUE(wait_for([] { return os_thread_spares_waiting() == 2; }));

    t = os_thread_init_spare("spare_x", record, &across, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_for([&] { return across.tid.load() != 0; }));
    EXPECT_EQ(os_thread_spares_exit(100), -2);
    EXPECT_EQ(os_thread_spares_waiting(), 0u);
    EXPECT_TRUE(wait_task_gone(other.tid));
    EXPECT_TRUE(task_alive(across.tid));
    across.release = 1;
    EXPECT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_free(t);
    EXPECT_TRUE(wait_task_gone(across.tid));
    EXPECT_EQ(os_thread_spares_waiting(), 0u);
    EXPECT_TRUE(wait_for([&] { return task_count() == threads_before; })) << task_count();
}

// Command-server threads.
//
// Lifetime. The object is shared by the owner, the server thread and every
// caller inside a cmder call, each holding a reference; the last to let go
// frees it. cmder_exit raises `stopping` first, so that new posts are
// refused, then stops the thread cooperatively (stop flag and the wake-up
// value -1). The server thread, as the queue's only consumer, empties the
// queue at its end: commands are completed with -3 and their posters woken,
// functions are cancelled, messages go to msg_free. A poster counts itself in
// `pushers` before it tests the status, and the thread waits for that count
// to drop to 0 after it has set the stopped status, so no item slips in
// behind the final drain. A thread that does not stop keeps the object (and
// its drain) to itself and releases it when it ends.
//
// Items. Every item begins with its kind and an atomic state; one
// compare-exchange on the state decides between the thread (queued ->
// running) and a poster or the drain (queued -> withdrawn, cancelled or
// done). Command items and functions that a caller waits for are shared
// blocks with two references, so an item is never freed while the other side
// may still look at it, and only the consumer unlinks items from the queue.
#include "libpal/tframe/cmder.h"

#include <cstring>
#include <memory>
#include <new>

#include "libpal/basic/atomic_field.h"
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/queue.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"

namespace {

enum : int32_t { KIND_CMD = 1, KIND_FUNC = 2, KIND_MSG = 3 };
enum : int32_t { ST_QUEUED = 0, ST_RUNNING = 2, ST_DONE = 3, ST_CANCELLED = 4, ST_WITHDRAWN = 5 };

void *const WAKE_UP = reinterpret_cast<void *>(-1);

struct item_hdr {
    int32_t kind;
    std::atomic<int32_t> state{ST_QUEUED};
};

struct cmd_item {
    item_hdr hdr{KIND_CMD};
    std::atomic<int32_t> refs{2}; // poster and thread
    std::atomic<int32_t> abandoned{0};
    int32_t cmd = 0;
    void *user = nullptr;
    void *arg = nullptr;
    int32_t result = 0;
    pcond *done = nullptr;
};

struct msg_item {
    item_hdr hdr{KIND_MSG};
    int32_t id = 0;
    uint32_t len = 0;
    void *payload = nullptr; // NULL, or the copy behind this header
    void *user = nullptr;
};

} // namespace

struct cmder_item {
    item_hdr hdr{KIND_FUNC};
    std::atomic<int32_t> refs{1}; // thread, and the waiting poster unless auto-free
    bool auto_free = false;
    cmder_func_proc proc = nullptr;
    void *arg = nullptr;
    char *name = nullptr; // the copy behind this header
};

struct cmder {
    std::atomic<int32_t> status{CMDER_STARTING_STATUS};
    std::atomic<int32_t> pending{0};
    uint64_t last_timer_ms = 0;
    queue_ctx *queue = nullptr;
    os_thread *thread = nullptr;
    cmder_param param{};
    cmder_ctx ctx{};

    std::atomic<int32_t> refs{0};
    std::atomic<int32_t> stopping{0}; // cmder_exit has begun
    std::atomic<int32_t> stop_req{0}; // the owner asks the thread to leave its loop
    std::atomic<int32_t> orphaned{0}; // the owner gave up waiting for the thread
    std::atomic<int32_t> pushers{0};  // posters between their status test and the push end
};

namespace {

void cmd_release(cmd_item *it)
{
    if (it->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (it->done)
        pcond_free(it->done);
    it->~cmd_item();
    os_free(it);
}

void func_release(cmder_item *it)
{
    if (it->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    it->~cmder_item();
    os_free(it);
}

void msg_free_item(msg_item *it)
{
    it->~msg_item();
    os_free(it);
}

void cmder_destroy(cmder *c)
{
    if (c->queue)
        queue_close(c->queue); // empty: the thread drained it (a stray wake-up at most)
    c->~cmder();
    os_free_align(c);
}

void cmder_release(cmder *c)
{
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        cmder_destroy(c);
}

// Holds a reference for the length of a cmder call.
struct cmder_hold {
    cmder *c;
    explicit cmder_hold(cmder *cm) : c(cm) { c->refs.fetch_add(1, std::memory_order_relaxed); }
    ~cmder_hold() { cmder_release(c); }
    cmder_hold(const cmder_hold &) = delete;
    cmder_hold &operator=(const cmder_hold &) = delete;
};

bool refusing(cmder *c)
{
    return c->stopping.load() != 0 || c->status.load() == CMDER_STOPPED_STATUS;
}

// Enters the push section: 0, or -3 when the cmder takes no more items.
int32_t push_enter(cmder *c)
{
    if (cmder_init_check(c) != 0)
        return -3;
    c->pushers.fetch_add(1, std::memory_order_seq_cst);
    if (refusing(c)) {
        c->pushers.fetch_sub(1, std::memory_order_seq_cst);
        return -3;
    }
    return 0;
}

void push_leave(cmder *c)
{
    c->pushers.fetch_sub(1, std::memory_order_seq_cst);
}

// An item left in the queue when the thread ends (or met at close).
void drop_item(cmder *c, void *p)
{
    if (p == WAKE_UP || p == nullptr)
        return;
    auto *h = static_cast<item_hdr *>(p);
    switch (h->kind) {
    case KIND_MSG: {
        auto *m = static_cast<msg_item *>(p);
        if (c->param.msg_free)
            c->param.msg_free(c->param.user_data, m->user);
        msg_free_item(m);
        break;
    }
    case KIND_FUNC: {
        auto *f = static_cast<cmder_item *>(p);
        int32_t expect = ST_QUEUED;
        f->hdr.state.compare_exchange_strong(expect, ST_CANCELLED);
        log_verb("del [%s] func\n", f->name);
        func_release(f);
        break;
    }
    case KIND_CMD: {
        auto *k = static_cast<cmd_item *>(p);
        int32_t expect = ST_QUEUED;
        k->result = -3;
        if (k->hdr.state.compare_exchange_strong(expect, ST_DONE))
            pcond_signal(k->done);
        cmd_release(k);
        break;
    }
    default:
        log_error("node->type=%d error\n", h->kind);
        return;
    }
    c->pending.fetch_sub(1);
}

void queue_drop_cb(void *user_data, void *item)
{
    drop_item(static_cast<cmder *>(user_data), item);
}

// Runs one procedure with a fresh context; the requests it makes are
// collected into *exit_req and *reinit_req.
struct srv_state {
    bool exit_req = false;
    bool reinit_req = false;
};

void ctx_prepare(cmder *c, void *user)
{
    c->ctx = cmder_ctx{};
    c->ctx.user_data = c->param.user_data;
    c->ctx.user = user;
}

void ctx_collect(cmder *c, srv_state &s)
{
    if (c->ctx.exit_req)
        s.exit_req = true;
    if (c->ctx.reinit_req)
        s.reinit_req = true;
}

void call_proc(cmder *c, cmder_proc proc, srv_state &s)
{
    ctx_prepare(c, nullptr);
    proc(&c->ctx);
    ctx_collect(c, s);
}

void timer_check(cmder *c, srv_state &s, bool first)
{
    if (!c->param.timer_proc)
        return;
    uint64_t now = os_clock_ms();
    if (!first && now - c->last_timer_ms < static_cast<uint64_t>(c->param.timer_interval_ms))
        return;
    c->last_timer_ms = now;
    call_proc(c, c->param.timer_proc, s);
}

// How long the next pop may wait: the interval, cut to the next timer run.
int32_t pop_wait_ms(cmder *c)
{
    auto interval = static_cast<uint64_t>(c->param.timer_interval_ms);
    if (!c->param.timer_proc)
        return static_cast<int32_t>(interval);
    uint64_t since = os_clock_ms() - c->last_timer_ms;
    return since >= interval ? 0 : static_cast<int32_t>(interval - since);
}

void serve_msg(cmder *c, msg_item *m, srv_state &s)
{
    if (c->param.msg_proc) {
        ctx_prepare(c, m->user);
        c->param.msg_proc(m->id, m->payload, &c->ctx, m->user);
        ctx_collect(c, s);
    } else {
        int n = m->payload ? static_cast<int>(m->len) : 0;
        const char *text = m->payload ? static_cast<const char *>(m->payload) : "";
        log_error("get cmd=[%.*s] msg_proc=NULL\n", n, text);
    }
    if (c->param.msg_free)
        c->param.msg_free(c->param.user_data, m->user);
    msg_free_item(m);
}

void serve_func(cmder_item *f)
{
    int32_t expect = ST_QUEUED;
    if (!f->hdr.state.compare_exchange_strong(expect, ST_RUNNING)) {
        log_verb("del [%s] func\n", f->name);
        func_release(f);
        return;
    }
    f->proc(f->arg);
    f->hdr.state.store(ST_DONE, std::memory_order_release);
    func_release(f);
}

void serve_cmd(cmder *c, cmd_item *k, srv_state &s)
{
    int32_t expect = ST_QUEUED;
    if (!k->hdr.state.compare_exchange_strong(expect, ST_RUNNING)) {
        cmd_release(k); // withdrawn by its poster
        return;
    }
    int32_t result;
    if (c->param.cmd_proc) {
        ctx_prepare(c, k->user);
        c->ctx.abandoned = &k->abandoned;
        result = c->param.cmd_proc(k->cmd, k->arg, &c->ctx);
        ctx_collect(c, s);
    } else {
        log_error("get cmd=[%d] cmd_proc=NULL\n", k->cmd);
        result = -4;
    }
    k->result = result;
    k->hdr.state.store(ST_DONE, std::memory_order_release);
    pcond_signal(k->done);
    cmd_release(k);
}

void serve(cmder *c, void *p, srv_state &s)
{
    auto *h = static_cast<item_hdr *>(p);
    switch (h->kind) {
    case KIND_MSG:
        serve_msg(c, static_cast<msg_item *>(p), s);
        break;
    case KIND_FUNC:
        serve_func(static_cast<cmder_item *>(p));
        break;
    case KIND_CMD:
        serve_cmd(c, static_cast<cmd_item *>(p), s);
        break;
    default:
        log_error("node->type=%d error\n", h->kind);
        return;
    }
    c->pending.fetch_sub(1);
}

// The thread's last steps, also on cancellation: stopped status, the final
// drain once no poster is inside its push, and the thread's reference.
struct srv_end {
    cmder *c;
    ~srv_end()
    {
        c->status.store(CMDER_STOPPED_STATUS, std::memory_order_seq_cst);
        for (;;) {
            queue_clear(c->queue);
            if (c->pushers.load(std::memory_order_seq_cst) == 0 && queue_empty(c->queue))
                break;
            os_sleep_ms(1);
        }
        if (c->orphaned.load())
            log_error("cmder thread ended after its owner had left\n");
        cmder_release(c);
    }
};

void *cmd_srv_thread(void *arg)
{
    auto *c = static_cast<cmder *>(arg);
    srv_end end{c};
    srv_state s;

    c->status.store(CMDER_STARTING_STATUS);
    if (c->param.init_proc) {
        call_proc(c, c->param.init_proc, s);
        if (s.exit_req)
            return nullptr;
    }
    timer_check(c, s, true);
    c->status.store(CMDER_READY_STATUS);

    while (!s.exit_req && !c->stop_req.load()) {
        void *p = queue_pop_wait(c->queue, pop_wait_ms(c));
        if (p == WAKE_UP)
            continue;
        if (p)
            serve(c, p, s);
        timer_check(c, s, false);
        if (s.reinit_req) {
            s.reinit_req = false;
            if (!c->param.init_proc) {
                log_error("need_reinit but ctx->init_proc=NULL\n");
                break;
            }
            c->status.store(CMDER_STARTING_STATUS);
            log_verb("call init_proc\n");
            call_proc(c, c->param.init_proc, s);
            s.reinit_req = false;
            c->status.store(CMDER_READY_STATUS);
        }
    }
    if (c->param.exit_proc)
        call_proc(c, c->param.exit_proc, s);
    return nullptr;
}

} // namespace

cmder *cmder_init(const cmder_param *p)
{
    PL_CHK_ASSERT(p != NULL, nullptr);
    void *mem = os_malloc_align0(sizeof(cmder), alignof(cmder));
    if (!mem)
        return nullptr;
    auto *c = new (mem) cmder;
    std::unique_ptr<cmder, pl_closer<cmder_destroy>> owner(c); // until the thread runs
    c->param = *p;
    queue_param qp{};
    qp.max_count = p->queue_max;
    qp.user_data = c;
    qp.free_cb = queue_drop_cb;
    c->queue = queue_create(&qp);
    if (!c->queue) {
        log_error("queue_create failed\n");
        return nullptr;
    }
    if (c->param.timer_interval_ms <= 0) {
        c->param.timer_interval_ms = 1000;
        log_verb("timer_interval_ms=%u\n", 1000u);
    }
    c->refs.store(2); // owner and thread
    c->thread = os_thread_init2(p->name, cmd_srv_thread, c, 0, p->attr);
    if (!c->thread)
        return nullptr;
    return owner.release();
}

int32_t cmder_init_check(cmder *c)
{
    PL_CHK_ASSERT(c != NULL, -1);
    // up to 1 s, polled every millisecond so that a post right after the
    // start does not lose a long poll interval
    uint64_t start = os_clock_ms();
    for (;;) {
        int32_t st = c->status.load();
        if (st == CMDER_READY_STATUS)
            return 0;
        if (c->stopping.load())
            return -1;
        if (st == CMDER_STOPPED_STATUS || os_clock_ms() - start >= 1000)
            break;
        os_sleep_ms(1);
    }
    log_error("status=%u status!=CMDER_READY_STATUS error!\n",
              static_cast<unsigned>(c->status.load()));
    return -1;
}

int32_t cmder_post_msg(cmder *c, int32_t id, const void *payload, uint32_t len, void *user,
                       int32_t timeout_ms)
{
    PL_CHK_ASSERT(c != NULL, -3);
    cmder_hold hold(c);
    if (push_enter(c) != 0)
        return -3;
    size_t extra = payload ? len : 0;
    void *mem = os_malloc0(sizeof(msg_item) + extra);
    if (!mem) {
        push_leave(c);
        return -4;
    }
    auto *m = new (mem) msg_item;
    m->id = id;
    m->user = user;
    if (payload) {
        m->payload = static_cast<char *>(mem) + sizeof(msg_item);
        m->len = len;
        memcpy(m->payload, payload, len);
    }
    c->pending.fetch_add(1);
    if (queue_push_wait(c->queue, m, timeout_ms) != 0) {
        c->pending.fetch_sub(1);
        push_leave(c);
        msg_free_item(m);
        return -2;
    }
    push_leave(c);
    return 0;
}

int32_t cmder_post_msg3(cmder *c, int32_t id, const char *text, void *user, int32_t timeout_ms)
{
    uint32_t len = text ? static_cast<uint32_t>(strlen(text) + 1) : 0;
    return cmder_post_msg(c, id, text, len, user, timeout_ms);
}

int32_t cmder_post_str(cmder *c, const char *text)
{
    return cmder_post_msg3(c, 0, text, nullptr, 0);
}

int32_t cmder_post_str2(cmder *c, const char *text, void *user)
{
    return cmder_post_msg3(c, 0, text, user, 0);
}

cmder_item *cmder_post_func_imp(cmder *c, const char *name, bool auto_free, cmder_func_proc proc,
                                void *arg)
{
    PL_CHK_ASSERT(c != NULL, nullptr);
    PL_CHK_ASSERT(proc != NULL, nullptr);
    cmder_hold hold(c);
    if (push_enter(c) != 0)
        return nullptr;
    if (!name)
        name = "";
    size_t nlen = strlen(name) + 1;
    void *mem = os_malloc0(sizeof(cmder_item) + nlen);
    if (!mem) {
        push_leave(c);
        return nullptr;
    }
    auto *f = new (mem) cmder_item;
    f->name = static_cast<char *>(mem) + sizeof(cmder_item);
    memcpy(f->name, name, nlen);
    f->auto_free = auto_free;
    f->proc = proc;
    f->arg = arg;
    f->refs.store(auto_free ? 1 : 2);
    c->pending.fetch_add(1);
    if (queue_push(c->queue, f) != 0) {
        c->pending.fetch_sub(1);
        push_leave(c);
        log_error("rqueue_push failed\n");
        f->~cmder_item();
        os_free(f);
        return nullptr;
    }
    push_leave(c);
    return f;
}

int32_t cmder_post_func(cmder *c, const char *name, cmder_func_proc proc, void *arg)
{
    return cmder_post_func_imp(c, name, true, proc, arg) ? 0 : -1;
}

cmder_item *cmder_post_func_wait(cmder *c, const char *name, cmder_func_proc proc, void *arg)
{
    return cmder_post_func_imp(c, name, false, proc, arg);
}

int32_t cmder_wait_close_func(cmder_item *h, int32_t count)
{
    PL_CHK_ASSERT(h != NULL, -1);
    PL_CHK_ASSERT(!h->auto_free, -1);
    int32_t st = ST_QUEUED;
    if (h->hdr.state.compare_exchange_strong(st, ST_CANCELLED)) {
        func_release(h); // the thread drops it when it meets it
        return 0;
    }
    for (int32_t i = 0; st == ST_RUNNING && i < count; i++) {
        os_sleep_ms(1);
        st = h->hdr.state.load(std::memory_order_acquire);
    }
    if (st == ST_RUNNING) {
        log_error("h=0x%p wait_close timeout\n", static_cast<void *>(h));
        log_error("close failed\n");
        return -1;
    }
    func_release(h);
    return 0;
}

int32_t cmder_exec_wait2(cmder *c, int32_t cmd, void *arg, int32_t timeout_ms, void *user)
{
    PL_CHK_ASSERT(c != NULL, -3);
    if (timeout_ms < -1)
        timeout_ms = 0;
    cmder_hold hold(c);
    if (push_enter(c) != 0)
        return -3;
    void *mem = os_malloc0(sizeof(cmd_item));
    if (!mem) {
        push_leave(c);
        return -4;
    }
    auto *k = new (mem) cmd_item;
    k->cmd = cmd;
    k->arg = arg;
    k->user = user;
    k->done = pcond_new();
    if (!k->done) {
        push_leave(c);
        k->refs.store(1);
        cmd_release(k);
        return -4;
    }
    c->pending.fetch_add(1);
    if (queue_push_wait(c->queue, k, timeout_ms) != 0) {
        c->pending.fetch_sub(1);
        push_leave(c);
        k->refs.store(1);
        cmd_release(k);
        return -2;
    }
    push_leave(c);

    // Waits in slices, so that a poster also notices an owner that has
    // given up on a thread that does not stop.
    uint64_t start = os_clock_ms();
    bool timed_out = false;
    int32_t result;
    for (;;) {
        int32_t st = k->hdr.state.load(std::memory_order_acquire);
        if (st == ST_DONE) {
            if (timed_out)
                log_debug("wait exit status break\n");
            result = k->result;
            break;
        }
        bool orphaned = c->orphaned.load() != 0;
        if (!timed_out && (orphaned || (timeout_ms != -1 &&
                                        os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms)))) {
            timed_out = true;
            k->abandoned.store(1); // cmd_proc can see that its poster gave up
        }
        if (timed_out && st == ST_QUEUED) {
            log_debug("wait init status\n");
            if (k->hdr.state.compare_exchange_strong(st, ST_WITHDRAWN)) {
                log_debug("wait init del ok\n");
                result = orphaned ? -3 : -1; // the thread drops it unrun
                break;
            }
            continue;
        }
        if (orphaned) {
            result = -3; // running on a thread its owner has left to itself
            break;
        }
        int32_t slice = 100;
        if (!timed_out && timeout_ms != -1) {
            uint64_t left = static_cast<uint64_t>(timeout_ms) - (os_clock_ms() - start);
            if (left < static_cast<uint64_t>(slice))
                slice = static_cast<int32_t>(left);
        }
        if (timed_out)
            log_verb("wait run status\n");
        pcond_wait(k->done, slice);
    }
    cmd_release(k);
    return result;
}

int32_t cmder_exec_wait(cmder *c, int32_t cmd, void *arg, int32_t timeout_ms)
{
    return cmder_exec_wait2(c, cmd, arg, timeout_ms, nullptr);
}

int32_t cmder_wait_idle(cmder *c, int32_t timeout_ms, const int32_t *abort_flag)
{
    PL_CHK_ASSERT(c != NULL, -1);
    cmder_hold hold(c);
    uint64_t start = os_clock_ms();
    for (;;) {
        if (c->pending.load() == 0)
            return 0;
        if (abort_flag && pl_atomic_load(*abort_flag, std::memory_order_relaxed) != 0)
            return -4;
        if (timeout_ms != -1 && os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms))
            return -2;
        os_sleep_ms(1);
    }
}

int32_t cmder_wait_ready(cmder *c, int32_t count)
{
    PL_CHK_ASSERT(c != NULL, -1);
    cmder_hold hold(c);
    for (int32_t i = 0;; i++) {
        if (c->status.load() == CMDER_READY_STATUS)
            return 0;
        if (i >= count)
            return -1;
        os_sleep_ms(1);
    }
}

int32_t cmder_pending(cmder *c)
{
    PL_CHK_ASSERT(c != NULL, -1);
    return c->pending.load();
}

int32_t cmder_exit(cmder *c)
{
    if (!c)
        return 0;
    // The stop request first: a poster that is refused can rely on the
    // thread serving nothing more after its current item.
    c->stop_req.store(1, std::memory_order_seq_cst);
    c->stopping.store(1, std::memory_order_seq_cst);
    if (c->thread) {
        c->pushers.fetch_add(1, std::memory_order_seq_cst);
        if (c->status.load() != CMDER_STOPPED_STATUS)
            queue_push(c->queue, WAKE_UP);
        c->pushers.fetch_sub(1, std::memory_order_seq_cst);
        int32_t ret = os_thread_wait_kill_exit(c->thread, 2000, nullptr);
        c->thread = nullptr;
        if (ret != 0) {
            log_error("os_thread_wait_kill_exit ret=%d\n", ret);
            c->orphaned.store(1);
        }
    }
    cmder_release(c);
    return 0;
}

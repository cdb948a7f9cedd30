// Read leases of server file handles (see qd_lease.h).
//
// A handle's lease (qd_read_lease) and a session's connection as a break
// may end it (qd_lease_conn) each move between the states of one enum,
// only by the moves of the table beside it (set_state checks each one).
// The signal handler hands each break's notice to the lease thread through
// a pipe; a handle that closes while it holds its lease hands its drain
// over the same way. The lease thread runs every drain, a break's and a
// closing handle's alike, in one loop (lease_thread): each pass judges the
// drains by the rules of qd_lease_policy.h (judge_drains) and then gives
// up those that ended, in the order the kernel walks them (end_drains).
// The lock order is written at g_reg_mu.
#include "libyxd/server/qd_lease.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/log/log2.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

// A move of a state machine: one row of its table.
template <typename State>
struct state_move {
    State from, to;
};

template <typename State, size_t N>
bool move_allowed(const state_move<State> (&moves)[N], State from, State to)
{
    for (const state_move<State> &m : moves)
        if (m.from == from && m.to == to) return true;
    return false;
}

} // namespace

struct qd_lease_conn {
    enum class state : uint8_t {
        open,   // the session's connection as it is
        reset,  // a drain passed its limit with bytes unread: the connection ended,
                // what its socket had not sent dropped
        closed, // the session's connection closed or moved: the duplicate is gone
    };
    std::mutex mu; // lock order: at g_reg_mu
    state st = state::open;
    int fd = -1;                  // the duplicate of the session's socket (open or reset)
    std::atomic<int32_t> refs{1}; // the session and each lease that holds it
};

namespace
{

using conn_state = qd_lease_conn::state;

// Every move of a connection's state.
constexpr state_move<conn_state> CONN_MOVES[] = {
    {conn_state::open, conn_state::reset},   // end_conn
    {conn_state::open, conn_state::closed},  // qd_lease_conn_end
    {conn_state::reset, conn_state::closed}, // qd_lease_conn_end
};

// Moves the connection's state (under its lock).
void set_conn_state(qd_lease_conn *c, conn_state to)
{
    PL_ASSERT(move_allowed(CONN_MOVES, c->st, to));
    c->st = to;
}

void conn_put(qd_lease_conn *c)
{
    if (c && c->refs.fetch_sub(1) == 1) delete c;
}

qd_lease_conn *conn_get(qd_lease_conn *c)
{
    if (c) c->refs.fetch_add(1);
    return c;
}

} // namespace

struct qd_read_lease {
    enum class state : uint8_t {
        none,     // not held: asked for at the next reply (when its file may be leased)
        held,     // held: replies without a copy may start
        breaking, // a drain is under way (a break's, or its handle's close): no new
                  // reply without a copy
        unfit,    // for good: leases cannot be had on its descriptor
        slow,     // for good: a drain of its waited long for its client
                  // (qd_lease_drain_slow), whose session qd_lease_begin tells so
    };
    std::mutex mu;              // lock order: at g_reg_mu
    std::condition_variable cv; // notified as listed is cleared (qd_lease_free waits)
    state st = state::none;
    // The lease thread's pin, not a state: set as the lease goes to
    // breaking and joins the thread's list of drains. The lease stays in
    // breaking until its drain ends; the pin is cleared once every drain
    // that ended in that pass did (end_drains). The handle's close waits
    // while it is set.
    bool listed = false;
    int fd = -1;
    // What replies under it left (data, not state):
    int32_t sending = 0;           // replies without a copy going out now (a drain waits for them)
    bool unread = false;           // bytes were sent under this holding that may not have been
                                   // read yet (cleared when it is given up)
    net_sock_ends ends{};          // the connection they went to
    qd_lease_conn *conn = nullptr; // the same, as a drain may end it (a reference)
    std::string account;           // whose session sent under it
    // What the holding was granted with:
    int64_t size = 0; // the file's length while the lease holds
    dev_t dev = 0;    // the file (a break is the whole file's: every
    ino_t ino = 0;    // read lease of it breaks at once)
    uint64_t seq = 0; // the order it was granted in (the kernel's order too)
    // A closing handle's drain, handed to the lease thread (g_closing).
    qd_read_lease *next_closing = nullptr;
    uint64_t closing_us = 0; // when its handle began to close
};

namespace
{

using lease_state = qd_read_lease::state;

// Every move of a lease's state. A lease that cannot be had now (its file
// broke or changed lately, or the kernel refused it) stays in none; unfit
// and slow are for good: the handle never asks again.
constexpr state_move<lease_state> LEASE_MOVES[] = {
    // take: the kernel granted it
    {lease_state::none, lease_state::held},
    // take: leases cannot be had on its descriptor
    {lease_state::none, lease_state::unfit},
    // start_breaks, recheck_all: a break began (its signal, a look after
    // lost notices, the sweep); qd_lease_free: its handle closes
    {lease_state::held, lease_state::breaking},
    // end_drain: the bytes sent under it were read, or its limit passed
    // (a break's drain, or its closing handle's)
    {lease_state::breaking, lease_state::none},
    // end_drain: the same, for a break whose reader was slow
    // (qd_lease_drain_slow)
    {lease_state::breaking, lease_state::slow},
};

// Moves the lease's state (under its lock).
void set_state(qd_read_lease *l, lease_state to)
{
    PL_ASSERT(move_allowed(LEASE_MOVES, l->st, to));
    l->st = to;
}

// The leases by descriptor. A handle leaves it before its descriptor is
// closed, so a number the kernel hands out again never finds the old lease.
//
// Lock order: g_reg_mu, then a lease's mu, then under that g_past_mu or a
// connection's mu (one at a time, never both). Each of these may also be
// taken first, with none of the earlier ones held. g_closing_mu is taken
// with no other lock held and takes none. No lock is held while waiting
// for another thread (a condition's wait lets its lease's mu go).
std::mutex g_reg_mu;
std::unordered_map<int, qd_read_lease *> g_reg;

using clk = std::chrono::steady_clock;

uint64_t now_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clk::now().time_since_epoch())
            .count());
}

uint64_t now_us()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clk::now().time_since_epoch())
            .count());
}

// The same clock in a signal handler (clock_gettime is async-signal-safe).
uint64_t handler_now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::atomic<uint64_t> g_taken{0}, g_refused{0}, g_breaks{0}, g_slow{0}, g_worst_us{0};
std::atomic<uint64_t> g_late{0}, g_lost{0}, g_rechecked{0}, g_lookups{0};
std::atomic<uint64_t> g_seq{0}, g_held_back{0}, g_held{0}, g_resets{0};

// The drain limit passed with bytes sent under the lease perhaps unread
// (under its lock): its connection ends, with what its socket has not sent
// dropped (a disconnect purges the send queue and resets the peer), so that
// no byte of the file leaves after the lease goes. Bytes the peer's socket
// on this host already received stay there.
void end_conn(qd_read_lease *l)
{
    qd_lease_conn *c = l->conn;
    if (!c || !l->unread) return;
    std::lock_guard<std::mutex> g(c->mu);
    if (c->st != conn_state::open) return;
    set_conn_state(c, conn_state::reset);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    linger none{1, 0};
    (void)setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
    if (connect(c->fd, &unspec, sizeof unspec) != 0) {
        log_debug("fd=%d connection not ended: %s", c->fd, strerror(errno));
        (void)shutdown(c->fd, SHUT_RDWR);
    }
    g_resets++;
}

// What breaks left on files and accounts (qd_lease_policy.h), under g_past_mu.
// Records that hold nothing back any more are dropped now and then.
std::mutex g_past_mu;
std::map<std::pair<dev_t, ino_t>, qd_lease_strikes> g_files;
std::map<std::string, qd_lease_strikes, std::less<>> g_accounts;
constexpr size_t PAST_PRUNE_AT = 4096;

template <typename Map>
void prune(Map *m, uint64_t now)
{
    if (m->size() < PAST_PRUNE_AT) return;
    for (auto it = m->begin(); it != m->end();)
        it = qd_lease_strikes_spent(it->second, now) ? m->erase(it) : std::next(it);
}

// A break given up the lease (of the file, by the account's reader, slow or not).
void note_break(const qd_read_lease *l, bool slow)
{
    const uint64_t now = now_ms();
    std::lock_guard<std::mutex> g(g_past_mu);
    prune(&g_files, now);
    try {
        qd_lease_strike(&g_files[{l->dev, l->ino}], now, QD_LEASE_RETRY_AFTER_BREAK_MS);
        if (slow) {
            prune(&g_accounts, now);
            qd_lease_strike(&g_accounts[l->account], now, QD_LEASE_RETRY_AFTER_BREAK_MS);
        }
    } catch (...) {
        // Without memory the file is leased again as before.
    }
}

// Whether the account's reader was slow lately.
bool account_slow(std::string_view account)
{
    std::lock_guard<std::mutex> g(g_past_mu);
    if (g_accounts.empty()) return false;
    auto it = g_accounts.find(account);
    return it != g_accounts.end() && qd_lease_reader_slow(it->second, now_ms());
}

// Whether the file of st may be leased now (its breaks and its last change).
bool file_may_take(const struct stat &st)
{
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    auto ms_of = [](const timespec &t) {
        return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    // Every change of its bytes or length moves the modification time.
    const int64_t changed = ms_of(st.st_mtim);
    const int64_t now_real = ms_of(real);
    const uint64_t unchanged = now_real > changed ? static_cast<uint64_t>(now_real - changed) : 0;
    std::lock_guard<std::mutex> g(g_past_mu);
    auto it = g_files.find({st.st_dev, st.st_ino});
    return qd_lease_file_may_take(it == g_files.end() ? qd_lease_strikes{} : it->second, now_ms(),
                                  unchanged);
}

// A refusal (the file is open for writing): the file is asked again later.
void note_refused(const struct stat &st)
{
    std::lock_guard<std::mutex> g(g_past_mu);
    try {
        qd_lease_refused(&g_files[{st.st_dev, st.st_ino}], now_ms());
    } catch (...) {
    }
}

// The signal handler's way to the lease thread: one notice per break, and
// one per closing handle that handed its drain over.
struct wake_notice {
    int32_t fd; // the descriptor the signal named, or a mark below
    uint32_t pad;
    uint64_t us; // when the signal came
};
constexpr int32_t NOTICE_LOST = -1;    // notices were lost (a SIGIO, a full pipe)
constexpr int32_t NOTICE_CLOSING = -2; // a closing handle handed its drain over (g_closing)
int g_wake[2] = {-1, -1};
// When notices were first lost since the lease thread last looked (0:
// none): a SIGIO, or a notice the full wake pipe did not take.
std::atomic<uint64_t> g_lost_us{0};
bool g_started = false;
// The lease thread's id: the signals of a lease go to it alone (F_SETOWN_EX),
// so that no other thread has a wait cut short by one.
std::atomic<pid_t> g_thread_tid{0};

// Leases whose handles close while they hold them, for the lease thread to
// drain (a list through next_closing).
std::mutex g_closing_mu;
qd_read_lease *g_closing = nullptr;

void note_lost(uint64_t us)
{
    uint64_t none = 0;
    g_lost_us.compare_exchange_strong(none, us);
}

void wake(const wake_notice &n)
{
    if (write(g_wake[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) return;
    // A full pipe: the lease thread looks at every lease once it has read
    // it. Marked first, then woken again, so that it either reads this
    // notice or finds the mark after draining what fills the pipe.
    note_lost(n.us);
    wake_notice mark{NOTICE_LOST, 0, n.us};
    ssize_t w = write(g_wake[1], &mark, sizeof mark);
    (void)w;
}

void on_signal(int, siginfo_t *si, void *)
{
    const int saved = errno;
    wake({si ? si->si_fd : NOTICE_LOST, 0, handler_now_us()});
    errno = saved;
}

// SIGIO: the kernel could not queue a notice (the pending-signal limit).
void on_lost(int, siginfo_t *, void *)
{
    const int saved = errno;
    const uint64_t us = handler_now_us();
    note_lost(us);
    wake({NOTICE_LOST, 0, us});
    errno = saved;
}

// Hands a closing handle's lease (listed, in breaking) to the lease thread.
void hand_over(qd_read_lease *l)
{
    {
        std::lock_guard<std::mutex> g(g_closing_mu);
        l->next_closing = g_closing;
        g_closing = l;
    }
    // A full pipe wakes the thread all the same, and it takes every drain
    // handed over at each wake.
    wake_notice n{NOTICE_CLOSING, 0, l->closing_us};
    ssize_t w = write(g_wake[1], &n, sizeof n);
    (void)w;
}

// Gives the lease up at the end of its drain (under its lock), to none or,
// its reader slow, to slow.
void give_up(qd_read_lease *l, lease_state to)
{
    g_held--;
    if (fcntl(l->fd, F_SETLEASE, F_UNLCK) != 0 && errno != EAGAIN)
        log_debug("fd=%d lease not given up: %s", l->fd, strerror(errno));
    set_state(l, to);
    l->unread = false;
}

int32_t count_lookup(const net_sock_ends &ends, net_sock_stream *st)
{
    g_lookups.fetch_add(1, std::memory_order_relaxed);
    return net_sock_stream_of(&ends, st);
}

// A drain on the lease thread's list: a break's, or a closing handle's.
struct drain {
    qd_read_lease *l = nullptr;
    qd_drain_item item;   // its start and target; the rest is the lease's, taken each pass
    bool closing = false; // its handle closes: its end is no break (nothing counted,
                          // nothing held against its file or its reader)
    bool waited = false;  // a pass found its client had not read all yet
    qd_drain_verdict verdict = qd_drain_verdict::wait; // the last pass's
};

// Whether the lease, held, shows a break under way (under its lock): the
// kernel reports a lease under break as the type it goes to. A signal of a
// lease given up before (its descriptor's number may have been taken
// again since) finds none.
bool break_shown(const qd_read_lease *l)
{
    return l->st == lease_state::held && fcntl(l->fd, F_GETLEASE) != F_RDLCK;
}

// Marks the lease under break and adds its drain to work (under the
// registry's lock and its own).
void begin_break(qd_read_lease *l, uint64_t since_us, std::vector<drain> *work)
{
    set_state(l, lease_state::breaking);
    l->listed = true;
    drain d;
    d.l = l;
    d.item.since_us = since_us;
    work->push_back(d);
}

// Whether the files of leases show a break under way, each asked of the
// kernel once: it answers in time that grows with the leases of the file,
// and a break is the whole file's.
struct break_looks {
    std::map<std::pair<dev_t, ino_t>, bool> shown;
    bool of(const qd_read_lease *l)
    {
        auto got = shown.try_emplace({l->dev, l->ino}, false);
        if (got.second) got.first->second = break_shown(l);
        return got.first->second;
    }
};

// Breaks' signals named fds: the leases they hold stop replies without a
// copy. Added to work (listed) unless the signal is stale. A break is the
// whole file's: the kernel marks every read lease of the file at once and
// then queues their signals one by one, so every lease of a file found
// under break begins its own now too, its limit counted from the file's
// first signal, not from a signal that stood in the queue behind
// thousands.
void start_breaks(const wake_notice *got, size_t count, std::vector<drain> *work)
{
    break_looks looks;
    std::map<std::pair<dev_t, ino_t>, uint64_t> files; // a file under break: its first signal
    std::lock_guard<std::mutex> g(g_reg_mu);
    for (size_t i = 0; i < count; i++) {
        if (got[i].fd < 0) continue;
        auto it = g_reg.find(got[i].fd);
        if (it == g_reg.end()) continue;
        qd_read_lease *l = it->second;
        std::lock_guard<std::mutex> lg(l->mu);
        if (l->st != lease_state::held || !looks.of(l)) continue;
        begin_break(l, got[i].us, work);
        try {
            auto f = files.try_emplace({l->dev, l->ino}, got[i].us).first;
            f->second = std::min(f->second, got[i].us);
        } catch (...) {
            // Without memory the file's other leases wait for their own signals.
        }
    }
    if (files.empty()) return;
    for (auto &e : g_reg) {
        qd_read_lease *l = e.second;
        std::lock_guard<std::mutex> lg(l->mu);
        if (l->st != lease_state::held) continue;
        auto f = files.find({l->dev, l->ino});
        if (f != files.end()) begin_break(l, f->second, work);
    }
}

// Notices were lost since lost_us: every lease held is looked at, and each
// one under break is ended as a break is, its limit counted from then.
void recheck_all(uint64_t lost_us, std::vector<drain> *work, bool lost)
{
    if (lost) g_lost++;
    size_t found = 0;
    break_looks looks;
    std::lock_guard<std::mutex> g(g_reg_mu);
    for (auto &e : g_reg) {
        qd_read_lease *l = e.second;
        std::lock_guard<std::mutex> lg(l->mu);
        if (l->st != lease_state::held || !looks.of(l)) continue;
        begin_break(l, lost_us, work);
        found++;
    }
    g_rechecked += found;
    if (found)
        log_info("%zu read leases under break found %s", found,
                 lost ? "after lost notices" : "by the sweep (notices that never came)");
}

// The drains closing handles handed over join work. True when there were any.
bool take_closing(std::vector<drain> *work)
{
    qd_read_lease *list;
    {
        std::lock_guard<std::mutex> g(g_closing_mu);
        list = g_closing;
        g_closing = nullptr;
    }
    const bool any = list != nullptr;
    while (list) {
        drain d;
        d.l = list;
        d.item.since_us = list->closing_us;
        d.closing = true;
        list = list->next_closing;
        work->push_back(d);
    }
    return any;
}

// Every notice queued, then the mark of lost ones (set before the
// handler's last wake: see wake()). True when notices were read.
bool read_notices(std::vector<drain> *work)
{
    wake_notice got[256];
    bool added = false;
    for (;;) {
        ssize_t n = read(g_wake[0], got, sizeof got);
        if (n <= 0) break;
        const size_t count = static_cast<size_t>(n) / sizeof got[0];
        start_breaks(got, count, work);
        added = true;
        if (count < sizeof got / sizeof got[0]) break;
    }
    return added;
}

// The leases of a file go in the order they were granted: the kernel then
// finds each at the head of the file's list, and the writer waiting for
// them wakes once per lease it waits on.
void order_work(std::vector<drain> *work)
{
    std::sort(work->begin(), work->end(),
              [](const drain &a, const drain &b) { return a.l->seq < b.l->seq; });
}

// The first half of a pass: judges every drain (qd_drain_pass, which asks
// the socket table once per connection), and ends the connections of those
// past their limit first, a few calls before any lease goes.
void judge_drains(std::vector<drain> *work)
{
    std::vector<qd_drain_item> items;
    items.reserve(work->size());
    for (drain &d : *work) {
        std::lock_guard<std::mutex> g(d.l->mu);
        d.item.sending = d.l->sending;
        d.item.unread = d.l->unread;
        d.item.ends = d.l->ends;
        items.push_back(d.item);
    }
    std::vector<qd_drain_verdict> verdicts;
    qd_drain_pass(items, now_us(), count_lookup, &verdicts);
    for (size_t i = 0; i < work->size(); i++) {
        drain &d = (*work)[i];
        d.item.target = items[i].target;
        d.verdict = verdicts[i];
        if (d.verdict == qd_drain_verdict::wait) d.waited = true;
        if (d.verdict != qd_drain_verdict::late) continue;
        std::lock_guard<std::mutex> g(d.l->mu);
        end_conn(d.l);
    }
}

// A drain ends (under the lease's lock) and gives its lease up. A break's
// is counted first (the writer may go on as soon as the lease goes), noted
// against its file, and against its reader when qd_lease_drain_slow finds
// it slow: the lease then goes to slow. A closing handle's only gives the
// lease up. True when it was a break that passed its limit.
bool end_drain(const drain &d)
{
    qd_read_lease *l = d.l;
    if (d.closing) {
        give_up(l, lease_state::none);
        return false;
    }
    const bool late = d.verdict == qd_drain_verdict::late;
    if (late) g_late++;
    g_breaks++;
    const uint64_t now = now_us();
    const uint64_t took = now > d.item.since_us ? now - d.item.since_us : 0;
    uint64_t worst = g_worst_us.load();
    while (took > worst && !g_worst_us.compare_exchange_weak(worst, took)) {
    }
    const bool slow = qd_lease_drain_slow(late, d.waited, took);
    if (slow) g_slow++;
    note_break(l, slow);
    give_up(l, slow ? lease_state::slow : lease_state::none);
    return late;
}

// The second half of a pass: ends the drains judged done and keeps the
// rest for the next pass. A writer waits on the first lease of its file's
// list (the one granted first) and is woken each time that one goes: the
// first lease of each file in this pass goes last, so that the writer
// wakes once, not once per lease. The leases are let go (their handles may
// close then) only once every lease of the pass went: a handle's close
// makes the kernel walk its file's list of leases, which is long until
// they went, and it would hold that list from the leases still to go.
void end_drains(std::vector<drain> *work)
{
    size_t late = 0, kept = 0;
    const uint64_t giving_us = now_us();
    std::vector<qd_read_lease *> done;
    done.reserve(work->size());
    std::vector<drain> heads;
    std::set<std::pair<dev_t, ino_t>> files;
    for (size_t i = 0; i < work->size(); i++) {
        const drain d = (*work)[i];
        if (d.verdict == qd_drain_verdict::wait) {
            (*work)[kept++] = d;
            continue;
        }
        std::lock_guard<std::mutex> g(d.l->mu);
        try {
            if (files.insert({d.l->dev, d.l->ino}).second) {
                heads.push_back(d);
                continue;
            }
        } catch (...) {
            // Without memory it goes in its turn.
        }
        late += end_drain(d) ? 1 : 0;
        done.push_back(d.l);
    }
    for (const drain &d : heads) {
        std::lock_guard<std::mutex> g(d.l->mu);
        late += end_drain(d) ? 1 : 0;
        done.push_back(d.l);
    }
    work->resize(kept);
    for (qd_read_lease *l : done) {
        std::lock_guard<std::mutex> g(l->mu);
        l->listed = false;
        l->cv.notify_all();
    }
    if (late) {
        log_warn("%zu read leases given up with bytes sent under them unread after %u ms (in %.1f ms)",
                 late, QD_LEASE_DRAIN_MAX_MS, double(now_us() - giving_us) / 1e3);
    }
}

// How often the leases held are looked at for a break whose notice never
// came (ms).
constexpr uint32_t SWEEP_MS = 250;
// How often a drain under way looks at its stream again (ms).
constexpr uint32_t DRAIN_LOOK_MS = 1;

// How long the loop waits for notices (ms, for poll): forever without
// drains under way; else until the first limit, and at most DRAIN_LOOK_MS.
int wait_ms(const std::vector<drain> &work)
{
    if (work.empty()) return -1;
    const uint64_t now = now_us();
    uint64_t first = UINT64_MAX;
    for (const drain &d : work) {
        const uint64_t end = d.item.since_us + QD_LEASE_DRAIN_MAX_MS * 1000ull;
        first = std::min(first, end > now ? end - now : 0);
    }
    return first < DRAIN_LOOK_MS * 1000ull ? 0 : static_cast<int>(DRAIN_LOOK_MS);
}

// The one loop of every drain: takes the breaks the notices name and the
// drains closing handles hand over, looks for breaks whose notices were
// lost or never came, and makes one pass over the drains under way.
void lease_thread()
{
    pthread_setname_np(pthread_self(), "read_lease");
    g_thread_tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::vector<drain> work;
    uint64_t last_sweep_us = now_us();
    for (;;) {
        pollfd p{g_wake[0], POLLIN, 0};
        int ms = wait_ms(work);
        if (g_held.load() > 0 && (ms < 0 || ms > static_cast<int>(SWEEP_MS)))
            ms = static_cast<int>(SWEEP_MS);
        (void)poll(&p, 1, ms);
        bool added = read_notices(&work);
        added = take_closing(&work) || added;
        const uint64_t lost = g_lost_us.exchange(0);
        if (lost) recheck_all(lost, &work, true);
        // A sweep now and then while leases are held finds a break whose
        // notice never came by any way (a signal merged on its way).
        const uint64_t now = now_us();
        bool swept = false;
        if (g_held.load() > 0 && now - last_sweep_us >= SWEEP_MS * 1000ull) {
            recheck_all(now, &work, false);
            last_sweep_us = now;
            swept = true;
        }
        if (added || lost || swept) order_work(&work);
        if (work.empty()) continue;
        judge_drains(&work);
        end_drains(&work);
    }
}

// Whether the signal is a real-time one that no other part of the process
// handles or ignores: its disposition is still the default one.
bool signal_unused(int sig)
{
    struct sigaction was {};
    return sig >= SIGRTMIN && sig <= SIGRTMAX && sigaction(sig, nullptr, &was) == 0 &&
           was.sa_handler == SIG_DFL;
}

// The signal handlers and the lease thread, once. False when they cannot be
// had (no leases then).
bool start_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Another part's handler would take the notices of breaks, or this
        // module's would take its signals: no leases then.
        if (!signal_unused(qd_lease_signal())) {
            log_error("signal %d is another part's, not the read leases' own: no read leases",
                      qd_lease_signal());
            return;
        }
        // Notices are whole records: a full pipe takes none of a record.
        if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
        // Room for as many notices as the pipe may hold (a full pipe makes
        // the thread look at every lease, which costs more).
        (void)fcntl(g_wake[1], F_SETPIPE_SZ, 1 << 20);
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        if (sigaction(qd_lease_signal(), &sa, nullptr) != 0) return;
        struct sigaction io {};
        io.sa_sigaction = on_lost;
        sigemptyset(&io.sa_mask);
        io.sa_flags = SA_SIGINFO | SA_RESTART;
        if (sigaction(SIGIO, &io, nullptr) != 0) return;
        try {
            std::thread(lease_thread).detach();
        } catch (...) {
            return;
        }
        for (int i = 0; i < 1000 && g_thread_tid.load() == 0; i++)
            usleep(1000);
        g_started = g_thread_tid.load() != 0;
    });
    return g_started;
}

// Whether the kernel's socket table answers (a drain needs it).
bool diag_works(const net_sock_ends &ends)
{
    static std::atomic<int> works{-1};
    int w = works.load();
    if (w < 0) {
        net_sock_stream st;
        w = net_sock_stream_of(&ends, &st) == 0 && st.own && st.acked > 0 ? 1 : 0;
        if (!w) log_info("no socket table to look at (NETLINK_SOCK_DIAG): replies are copied");
        works = w;
    }
    return w == 1;
}

// Asks for the lease (under its lock, in none), unless its file broke or
// changed lately. True when held.
bool take(qd_read_lease *l)
{
    struct stat before;
    if (fstat(l->fd, &before) != 0) {
        set_state(l, lease_state::unfit);
        return false;
    }
    if (!file_may_take(before)) {
        g_held_back++;
        return false;
    }
    if (fcntl(l->fd, F_SETSIG, qd_lease_signal()) != 0 || fcntl(l->fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno == EAGAIN) {
            g_refused++;
            note_refused(before);
        } else {
            // Not the owner without CAP_LEASE, leases disabled, a file
            // system without them: this handle goes without.
            log_debug("fd=%d no read lease: %s", l->fd, strerror(errno));
            set_state(l, lease_state::unfit);
        }
        return false;
    }
    // Granting it made this process the owner of its signals.
    f_owner_ex owner{F_OWNER_TID, g_thread_tid.load()};
    (void)fcntl(l->fd, F_SETOWN_EX, &owner);
    struct stat st;
    if (fstat(l->fd, &st) != 0) {
        (void)fcntl(l->fd, F_SETLEASE, F_UNLCK);
        set_state(l, lease_state::unfit);
        return false;
    }
    l->size = st.st_size;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->seq = ++g_seq;
    set_state(l, lease_state::held);
    g_taken++;
    g_held++;
    return true;
}

} // namespace

bool qd_lease_init()
{
    return start_once();
}

int qd_lease_signal()
{
    return SIGRTMIN + 5;
}

qd_lease_conn *qd_lease_conn_new(int sock_fd)
{
    const int fd = sock_fd >= 0 ? fcntl(sock_fd, F_DUPFD_CLOEXEC, 3) : -1;
    if (fd < 0) return nullptr;
    auto *c = new (std::nothrow) qd_lease_conn;
    if (!c) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    return c;
}

void qd_lease_conn_end(qd_lease_conn *c)
{
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(c->mu);
        set_conn_state(c, conn_state::closed);
        if (c->fd >= 0) close(c->fd);
        c->fd = -1;
    }
    conn_put(c);
}

bool qd_lease_begin(vf_handle *h, const net_sock_ends &ends, qd_lease_conn *conn,
                    const char *account, int64_t *size, bool *slow)
{
    *slow = false;
    if (!h || !h->file || !ends.known) return false;
    const std::string_view who = account ? account : "";
    if (account_slow(who)) {
        *slow = true;
        return false;
    }
    qd_read_lease *l = h->lease;
    if (!l) {
        const int fd = os_file_fd(h->file);
        if (fd < 0 || !start_once() || !diag_works(ends)) return false;
        l = new (std::nothrow) qd_read_lease;
        if (!l) return false;
        l->fd = fd;
        {
            std::lock_guard<std::mutex> g(g_reg_mu);
            try {
                g_reg[fd] = l;
            } catch (...) {
                delete l;
                return false;
            }
        }
        h->lease = l;
    }
    std::lock_guard<std::mutex> g(l->mu);
    *slow = l->st == lease_state::slow;
    if (l->st == lease_state::none && !take(l)) return false;
    if (l->st != lease_state::held) return false;
    if (l->account != who) l->account.assign(who);
    if (l->conn != conn) {
        conn_put(l->conn);
        l->conn = conn_get(conn);
    }
    l->sending++;
    l->unread = true;
    l->ends = ends;
    *size = l->size;
    return true;
}

void qd_lease_sent(vf_handle *h)
{
    qd_read_lease *l = h ? h->lease : nullptr;
    if (!l) return;
    std::lock_guard<std::mutex> g(l->mu);
    l->sending--;
}

uint64_t qd_lease_mark(vf_handle *h)
{
    qd_read_lease *l = h ? h->lease : nullptr;
    if (!l) return 0;
    std::lock_guard<std::mutex> g(l->mu);
    return l->st == lease_state::held ? l->seq : 0;
}

bool qd_lease_held_since(vf_handle *h, uint64_t mark)
{
    qd_read_lease *l = h ? h->lease : nullptr;
    if (!l || mark == 0) return false;
    std::lock_guard<std::mutex> g(l->mu);
    return l->st == lease_state::held && l->seq == mark;
}

void qd_lease_free(vf_handle *h)
{
    qd_read_lease *l = h ? h->lease : nullptr;
    if (!l) return;
    h->lease = nullptr;
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        auto it = g_reg.find(l->fd);
        if (it != g_reg.end() && it->second == l) g_reg.erase(it);
    }
    std::unique_lock<std::mutex> lk(l->mu);
    // A break under way ends it as it ends the file's other leases, in
    // their order.
    l->cv.wait(lk, [l] { return !l->listed; });
    // The last replies may still be on their way: the file stays as they
    // read it until they arrived (or the drain limit passed). The lease
    // thread drains it as it drains a break.
    if (l->st == lease_state::held) {
        set_state(l, lease_state::breaking);
        l->listed = true;
        l->closing_us = now_us();
        lk.unlock();
        hand_over(l);
        lk.lock();
        l->cv.wait(lk, [l] { return !l->listed; });
    }
    conn_put(l->conn);
    l->conn = nullptr;
    lk.unlock();
    delete l;
}

void qd_lease_forget_past()
{
    std::lock_guard<std::mutex> g(g_past_mu);
    g_files.clear();
    g_accounts.clear();
}

int qd_lease_set_wake_room(int bytes)
{
    if (!start_once()) return -1;
    (void)fcntl(g_wake[1], F_SETPIPE_SZ, bytes);
    return fcntl(g_wake[1], F_GETPIPE_SZ);
}

qd_lease_figures qd_lease_get_figures()
{
    return {g_taken.load(), g_refused.load(), g_breaks.load(),    g_slow.load(),
            g_worst_us.load(), g_late.load(),  g_lost.load(),      g_rechecked.load(),
            g_lookups.load(),  g_held_back.load(), g_held.load(),    g_resets.load()};
}

// Read leases of server file handles (see qd_lease.h).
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
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_vfile.h"

struct qd_lease_conn {
    std::mutex mu;
    int fd = -1;                // the duplicate; -1 once the session's connection ended
    bool ended = false;         // a break ended it
    std::atomic<int32_t> refs{1}; // the session and each lease that holds it
};

namespace
{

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
        breaking, // a break is under way: no new reply without a copy
    };
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    state st = state::none;
    bool unfit = false;   // leases cannot be had on this descriptor
    bool slow = false;    // a drain was slow: no more replies without a copy
    int32_t sending = 0;  // replies without a copy going out now
    bool unread = false;  // bytes sent under the lease may not have been read yet
    bool waited = false;  // the break under way waited for the client
    net_sock_ends ends{}; // the connection they went to
    qd_drain_target target; // where the drain under way waits the stream to be read to
    int64_t size = 0;     // the file's length while the lease holds
    dev_t dev = 0;        // the file (a break is the whole file's: every
    ino_t ino = 0;        // read lease of it breaks at once)
    uint64_t seq = 0;     // the order it was granted in (the kernel's order too)
    std::string account;  // whose session sent under it
    qd_lease_conn *conn = nullptr; // the connection it went to (a reference)
    int32_t busy = 0; // the lease thread works on it (under the registry's lock to start)
};

namespace
{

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
    if (c->fd < 0 || c->ended) return;
    c->ended = true;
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
    return it != g_accounts.end() && now_ms() < it->second.not_before_ms;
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
        qd_lease_strikes &f = g_files[{st.st_dev, st.st_ino}];
        f.not_before_ms = std::max(f.not_before_ms, now_ms() + QD_LEASE_RETRY_MS);
    } catch (...) {
    }
}

// The leases by descriptor. A handle leaves it before its descriptor is
// closed, so a number the kernel hands out again never finds the old lease.
std::mutex g_reg_mu;
std::unordered_map<int, qd_read_lease *> g_reg;

// The signal handler's way to the lease thread: one notice per break.
struct wake_notice {
    int32_t fd; // -1: notices were lost (a SIGIO)
    uint32_t pad;
    uint64_t us; // when the signal came
};
int g_wake[2] = {-1, -1};
// When notices were first lost since the lease thread last looked (0:
// none): a SIGIO, or a notice the full wake pipe did not take.
std::atomic<uint64_t> g_lost_us{0};
bool g_started = false;
// The lease thread's id: the signals of a lease go to it alone (F_SETOWN_EX),
// so that no other thread has a wait cut short by one.
std::atomic<pid_t> g_thread_tid{0};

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
    wake_notice mark{-1, 0, n.us};
    ssize_t w = write(g_wake[1], &mark, sizeof mark);
    (void)w;
}

void on_signal(int, siginfo_t *si, void *)
{
    const int saved = errno;
    wake({si ? si->si_fd : -1, 0, handler_now_us()});
    errno = saved;
}

// SIGIO: the kernel could not queue a notice (the pending-signal limit).
void on_lost(int, siginfo_t *, void *)
{
    const int saved = errno;
    const uint64_t us = handler_now_us();
    note_lost(us);
    wake({-1, 0, us});
    errno = saved;
}

// Gives the lease up (under its lock). Counts the break that led here.
void give_up(qd_read_lease *l)
{
    if (l->st == qd_read_lease::state::none) return;
    g_held--;
    if (fcntl(l->fd, F_SETLEASE, F_UNLCK) != 0 && errno != EAGAIN)
        log_debug("fd=%d lease not given up: %s", l->fd, strerror(errno));
    l->st = qd_read_lease::state::none;
    l->unread = false;
    l->target = qd_drain_target{};
}

int32_t count_lookup(const net_sock_ends &ends, net_sock_stream *st)
{
    g_lookups.fetch_add(1, std::memory_order_relaxed);
    return net_sock_stream_of(&ends, st);
}

// The facts of a lease under break for a pass (under its lock).
qd_drain_item item_of(const qd_read_lease *l, uint64_t since_us)
{
    qd_drain_item it;
    it.since_us = since_us;
    it.sending = l->sending;
    it.unread = l->unread;
    it.ends = l->ends;
    it.target = l->target;
    return it;
}

// A break ends (under the lease's lock): its reader was slow when it had to
// be waited for longer than QD_LEASE_SLOW_MS, or for the whole limit (a
// break that waited for no client is not the client's doing, however long
// the leases of a storm took).
void note_drain(qd_read_lease *l, uint64_t since_us, bool late)
{
    const uint64_t now = now_us();
    const uint64_t took = now > since_us ? now - since_us : 0;
    uint64_t worst = g_worst_us.load();
    while (took > worst && !g_worst_us.compare_exchange_weak(worst, took)) {
    }
    const bool slow = late || (l->waited && took > QD_LEASE_SLOW_MS * 1000ull);
    l->waited = false;
    if (slow) {
        l->slow = true;
        g_slow++;
    }
    note_break(l, slow);
}

struct breaking_lease {
    qd_read_lease *l;
    uint64_t since_us;
};

// Whether the lease, held, shows a break under way (under its lock): the
// kernel reports a lease under break as the type it goes to. A signal of a
// lease given up before (its descriptor's number may have been taken
// again since) finds none.
bool break_shown(const qd_read_lease *l)
{
    return l->st == qd_read_lease::state::held && fcntl(l->fd, F_GETLEASE) != F_RDLCK;
}

// Marks the lease under break and adds it to work (under the registry's
// lock and its own).
void begin_break(qd_read_lease *l, uint64_t since_us, std::vector<breaking_lease> *work)
{
    l->st = qd_read_lease::state::breaking;
    l->busy++;
    work->push_back({l, since_us});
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
// copy. Added to work (busy) unless the signal is stale. A break is the
// whole file's: the kernel marks every read lease of the file at once and
// then queues their signals one by one, so every lease of a file found
// under break begins its own now too, its limit counted from the file's
// first signal, not from a signal that stood in the queue behind
// thousands.
void start_breaks(const wake_notice *got, size_t count, std::vector<breaking_lease> *work)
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
        if (l->st != qd_read_lease::state::held || !looks.of(l)) continue;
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
        if (l->st != qd_read_lease::state::held) continue;
        auto f = files.find({l->dev, l->ino});
        if (f != files.end()) begin_break(l, f->second, work);
    }
}

// Notices were lost since lost_us: every lease held is looked at, and each
// one under break is ended as a break is, its limit counted from then.
void recheck_all(uint64_t lost_us, std::vector<breaking_lease> *work, bool lost)
{
    if (lost) g_lost++;
    size_t found = 0;
    break_looks looks;
    std::lock_guard<std::mutex> g(g_reg_mu);
    for (auto &e : g_reg) {
        qd_read_lease *l = e.second;
        std::lock_guard<std::mutex> lg(l->mu);
        if (l->st != qd_read_lease::state::held || !looks.of(l)) continue;
        begin_break(l, lost_us, work);
        found++;
    }
    g_rechecked += found;
    if (found)
        log_info("%zu read leases under break found %s", found,
                 lost ? "after lost notices" : "by the sweep (notices that never came)");
}

// The leases of a file go in the order they were granted: the kernel then
// finds each at the head of the file's list, and the writer waiting for
// them wakes once per lease it waits on.
void order_work(std::vector<breaking_lease> *work)
{
    std::sort(work->begin(), work->end(), [](const breaking_lease &a, const breaking_lease &b) {
        return a.l->seq < b.l->seq;
    });
}

// One pass over the leases under break: gives up those whose bytes were
// read or whose limit passed, asking the socket table once per connection.
void finish_breaks(std::vector<breaking_lease> *work)
{
    if (work->empty()) return;
    std::vector<qd_drain_item> items;
    items.reserve(work->size());
    for (const breaking_lease &b : *work) {
        std::lock_guard<std::mutex> g(b.l->mu);
        items.push_back(item_of(b.l, b.since_us));
    }
    std::vector<qd_drain_verdict> verdicts;
    qd_drain_pass(items, now_us(), count_lookup, &verdicts);
    // The connections of leases past their limit end first (a few calls),
    // then the leases go in their order.
    for (size_t i = 0; i < work->size(); i++) {
        if (verdicts[i] != qd_drain_verdict::late) continue;
        std::lock_guard<std::mutex> g((*work)[i].l->mu);
        if ((*work)[i].l->st == qd_read_lease::state::breaking) end_conn((*work)[i].l);
    }
    size_t late = 0, kept = 0;
    const uint64_t giving_us = now_us();
    // Gives one up (under its lock), unless its handle closed it meanwhile.
    // (Counted first: the writer may go on as soon as it is given up.)
    // Their handles are let go only once every lease of the pass went: a
    // handle's close makes the kernel walk its file's list of leases, which
    // is long until they went, and it would hold that list from the leases
    // still to go.
    std::vector<qd_read_lease *> done;
    done.reserve(work->size());
    auto go = [&late, &done](qd_read_lease *l, uint64_t since_us, qd_drain_verdict v) {
        if (l->st == qd_read_lease::state::breaking) {
            if (v == qd_drain_verdict::late) {
                late++;
                g_late++;
            }
            g_breaks++;
            note_drain(l, since_us, v == qd_drain_verdict::late);
            give_up(l);
        }
        done.push_back(l);
    };
    // A writer waits on the first lease of its file's list (the one granted
    // first) and is woken each time that one goes: the first lease of each
    // file in this pass goes last, so that the writer wakes once, not once
    // per lease.
    struct head {
        breaking_lease b;
        qd_drain_verdict v;
    };
    std::vector<head> heads;
    std::set<std::pair<dev_t, ino_t>> files;
    for (size_t i = 0; i < work->size(); i++) {
        breaking_lease b = (*work)[i];
        std::lock_guard<std::mutex> g(b.l->mu);
        if (b.l->st == qd_read_lease::state::breaking && verdicts[i] == qd_drain_verdict::wait) {
            b.l->target = items[i].target;
            b.l->waited = true;
            (*work)[kept++] = b;
            continue;
        }
        if (b.l->st == qd_read_lease::state::breaking) {
            try {
                if (files.insert({b.l->dev, b.l->ino}).second) {
                    heads.push_back({b, verdicts[i]});
                    continue;
                }
            } catch (...) {
                // Without memory it goes in its turn.
            }
        }
        go(b.l, b.since_us, verdicts[i]);
    }
    for (const head &h : heads) {
        std::lock_guard<std::mutex> g(h.b.l->mu);
        go(h.b.l, h.b.since_us, h.v);
    }
    for (qd_read_lease *l : done) {
        std::lock_guard<std::mutex> g(l->mu);
        l->busy--;
        l->cv.notify_all();
    }
    work->resize(kept);
    if (late) {
        log_warn("%zu read leases given up with bytes sent under them unread after %u ms (in %.1f ms)",
                 late, QD_LEASE_DRAIN_MAX_MS, double(now_us() - giving_us) / 1e3);
    }
}

// How often the leases held are looked at for a break whose notice never
// came (ms).
constexpr uint32_t SWEEP_MS = 250;

// How long the loop waits for notices (ms, for poll): forever without
// breaks under way; else until the first limit, and at most 1 ms, so
// that the streams are looked at again.
int wait_ms(const std::vector<breaking_lease> &work)
{
    if (work.empty()) return -1;
    const uint64_t now = now_us();
    uint64_t first = UINT64_MAX;
    for (const breaking_lease &b : work) {
        const uint64_t end = b.since_us + QD_LEASE_DRAIN_MAX_MS * 1000ull;
        first = std::min(first, end > now ? end - now : 0);
    }
    return first < 1000 ? 0 : 1;
}

void lease_thread()
{
    pthread_setname_np(pthread_self(), "read_lease");
    g_thread_tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::vector<breaking_lease> work;
    uint64_t last_sweep_us = now_us();
    for (;;) {
        pollfd p{g_wake[0], POLLIN, 0};
        int ms = wait_ms(work);
        if (g_held.load() > 0 && (ms < 0 || ms > static_cast<int>(SWEEP_MS)))
            ms = static_cast<int>(SWEEP_MS);
        (void)poll(&p, 1, ms);
        // Every notice queued, then the mark of lost ones (set before the
        // handler's last wake: see wake()).
        wake_notice got[256];
        bool added = false;
        for (;;) {
            ssize_t n = read(g_wake[0], got, sizeof got);
            if (n <= 0) break;
            const size_t count = static_cast<size_t>(n) / sizeof got[0];
            start_breaks(got, count, &work);
            added = true;
            if (count < sizeof got / sizeof got[0]) break;
        }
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
        finish_breaks(&work);
    }
}

// The signal handlers and the lease thread, once. False when they cannot be
// had (no leases then).
bool start_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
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

// Asks for the lease (under its lock), unless its file broke or changed
// lately. True when held.
bool take(qd_read_lease *l)
{
    struct stat before;
    if (fstat(l->fd, &before) != 0) {
        l->unfit = true;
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
            l->unfit = true;
        }
        return false;
    }
    // Granting it made this process the owner of its signals.
    f_owner_ex owner{F_OWNER_TID, g_thread_tid.load()};
    (void)fcntl(l->fd, F_SETOWN_EX, &owner);
    struct stat st;
    if (fstat(l->fd, &st) != 0) {
        (void)fcntl(l->fd, F_SETLEASE, F_UNLCK);
        l->unfit = true;
        return false;
    }
    l->size = st.st_size;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->seq = ++g_seq;
    l->st = qd_read_lease::state::held;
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
    *slow = l->slow;
    if (l->unfit || l->slow || l->st == qd_read_lease::state::breaking) return false;
    if (l->st == qd_read_lease::state::none && !take(l)) return false;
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
    l->cv.notify_all();
}

uint64_t qd_lease_mark(vf_handle *h)
{
    qd_read_lease *l = h ? h->lease : nullptr;
    if (!l) return 0;
    std::lock_guard<std::mutex> g(l->mu);
    return l->st == qd_read_lease::state::held ? l->seq : 0;
}

bool qd_lease_held_since(vf_handle *h, uint64_t mark)
{
    qd_read_lease *l = h ? h->lease : nullptr;
    if (!l || mark == 0) return false;
    std::lock_guard<std::mutex> g(l->mu);
    return l->st == qd_read_lease::state::held && l->seq == mark;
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
    l->cv.wait(lk, [l] { return l->busy == 0; });
    // The last replies may still be on their way: the file stays as they
    // read it until they arrived (or the drain limit passed).
    const uint64_t since = now_us();
    if (l->st != qd_read_lease::state::none) {
        l->st = qd_read_lease::state::breaking;
        for (;;) {
            std::vector<qd_drain_item> one{item_of(l, since)};
            std::vector<qd_drain_verdict> v;
            lk.unlock();
            qd_drain_pass(one, now_us(), count_lookup, &v);
            lk.lock();
            l->target = one[0].target;
            if (v[0] == qd_drain_verdict::late) end_conn(l);
            if (v[0] != qd_drain_verdict::wait) break;
            lk.unlock();
            usleep(1000);
            lk.lock();
        }
        give_up(l);
    }
    l->cv.wait(lk, [l] { return l->busy == 0; });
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

// Read leases of server file handles (see qd_lease.h).
#include "libyxd/server/qd_lease.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/log/log2.h"
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_vfile.h"

struct qd_read_lease {
    enum class state : uint8_t {
        none,     // not held: asked for at the next reply from retry_ms on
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
    net_sock_ends ends{}; // the connection they went to
    // A drain waits until the client has read the connection's stream up to
    // where it stood once no reply under the lease was going out: the
    // acknowledged count of the local socket, the read count of the peer's,
    // that the stream then reaches.
    bool target_known = false;
    uint64_t acked_at = 0, read_at = 0;
    int64_t size = 0;     // the file's length while the lease holds
    uint64_t retry_ms = 0;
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

std::atomic<uint64_t> g_taken{0}, g_refused{0}, g_breaks{0}, g_slow{0}, g_worst_us{0};

// The leases by descriptor. A handle leaves it before its descriptor is
// closed, so a number the kernel hands out again never finds the old lease.
std::mutex g_reg_mu;
std::unordered_map<int, qd_read_lease *> g_reg;

// The signal handler's way to the lease thread: descriptors, one int each.
int g_wake[2] = {-1, -1};
bool g_started = false;
// The lease thread's id: the signals of a lease go to it alone (F_SETOWN_EX),
// so that no other thread has a wait cut short by one.
std::atomic<pid_t> g_thread_tid{0};

void on_signal(int, siginfo_t *si, void *)
{
    const int saved = errno;
    const int fd = si ? si->si_fd : -1;
    // A full pipe drops it: the kernel ends the break by itself in time.
    ssize_t w = write(g_wake[1], &fd, sizeof fd);
    (void)w;
    errno = saved;
}

// Gives the lease up (under its lock). Counts the break that led here.
void give_up(qd_read_lease *l, uint64_t retry_after_ms)
{
    if (l->st == qd_read_lease::state::none) return;
    if (fcntl(l->fd, F_SETLEASE, F_UNLCK) != 0 && errno != EAGAIN)
        log_debug("fd=%d lease not given up: %s", l->fd, strerror(errno));
    l->st = qd_read_lease::state::none;
    l->unread = false;
    l->retry_ms = now_ms() + retry_after_ms;
}

// Whether the client has read the bytes sent under the lease: nothing is
// left on the connection's way, or its program has read (on loopback, the
// peer's socket tells), or else its host acknowledged, past where the
// stream stood once no reply under the lease was going out. A connection
// no longer in the table holds nothing. Under the lease's lock.
bool stream_read(qd_read_lease *l)
{
    net_sock_stream st;
    if (net_sock_stream_of(&l->ends, &st) != 0) return false;
    if (!l->target_known) {
        // What is not acknowledged yet is still to be received (a byte
        // received but not yet acknowledged counts twice: the wait then
        // ends when nothing is left, below).
        l->acked_at = st.acked + st.unacked;
        l->read_at = st.received + st.unacked;
        l->target_known = true;
    }
    // Nothing left on the way or unread.
    if (st.unacked == 0 && st.unread == 0) return true;
    if (st.peer) return st.read >= l->read_at;
    return !st.own || st.acked >= l->acked_at;
}

// Whether the bytes sent under the lease were read (or may be taken as read:
// the drain limit passed). Under the lease's lock.
bool drained(qd_read_lease *l, uint64_t since_us)
{
    const bool late = now_us() - since_us > QD_LEASE_DRAIN_MAX_MS * 1000ull;
    if (l->sending > 0 && !late) return false;
    if (!l->unread || (l->sending == 0 && stream_read(l))) {
        l->unread = false;
        l->target_known = false;
        return true;
    }
    if (!late) return false;
    log_warn("fd=%d read lease given up with bytes sent under it unread after %u ms", l->fd,
             QD_LEASE_DRAIN_MAX_MS);
    l->target_known = false;
    return true;
}

void note_drain(qd_read_lease *l, uint64_t since_us)
{
    const uint64_t took = now_us() - since_us;
    uint64_t worst = g_worst_us.load();
    while (took > worst && !g_worst_us.compare_exchange_weak(worst, took)) {
    }
    if (took > QD_LEASE_SLOW_MS * 1000ull) {
        l->slow = true;
        g_slow++;
    }
}

struct breaking_lease {
    qd_read_lease *l;
    uint64_t since_us;
};

// A break's signal named fd: the lease it holds stops replies without a
// copy. Added to work (busy) unless the signal is stale.
void start_break(int fd, uint64_t since_us, std::vector<breaking_lease> *work)
{
    qd_read_lease *l;
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        auto it = g_reg.find(fd);
        if (it == g_reg.end()) return;
        l = it->second;
        std::lock_guard<std::mutex> lg(l->mu);
        // A signal of a lease given up before (the descriptor's number may
        // have been taken again since): the kernel reports a lease under
        // break as the type it goes to.
        if (l->st != qd_read_lease::state::held || fcntl(fd, F_GETLEASE) == F_RDLCK) return;
        l->st = qd_read_lease::state::breaking;
        l->busy++;
    }
    work->push_back({l, since_us});
}

// Gives up the leases of work whose bytes were read; true when none is left.
bool finish_breaks(std::vector<breaking_lease> *work)
{
    for (size_t i = 0; i < work->size();) {
        breaking_lease b = (*work)[i];
        std::lock_guard<std::mutex> g(b.l->mu);
        if (b.l->st != qd_read_lease::state::breaking) {
            // Its handle closed it meanwhile.
        } else if (drained(b.l, b.since_us)) {
            give_up(b.l, QD_LEASE_RETRY_AFTER_BREAK_MS);
            g_breaks++;
            note_drain(b.l, b.since_us);
        } else {
            i++;
            continue;
        }
        b.l->busy--;
        b.l->cv.notify_all();
        (*work)[i] = work->back();
        work->pop_back();
    }
    return work->empty();
}

void lease_thread()
{
    pthread_setname_np(pthread_self(), "read_lease");
    g_thread_tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::vector<breaking_lease> work;
    for (;;) {
        pollfd p{g_wake[0], POLLIN, 0};
        // While a drain is under way its queues are looked at every 200 µs.
        int r = poll(&p, 1, work.empty() ? -1 : 0);
        if (r == 0 && !work.empty()) usleep(200);
        if (r > 0) {
            int fds[64];
            ssize_t n = read(g_wake[0], fds, sizeof fds);
            const uint64_t since = now_us();
            for (ssize_t i = 0; i + 1 <= n / static_cast<ssize_t>(sizeof(int)); i++)
                start_break(fds[i], since, &work);
        }
        finish_breaks(&work);
    }
}

// The signal handler and the lease thread, once. False when they cannot be
// had (no leases then).
bool start_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(g_wake, O_CLOEXEC) != 0) return;
        (void)fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        if (sigaction(qd_lease_signal(), &sa, nullptr) != 0) return;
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

// Asks for the lease (under its lock). True when held.
bool take(qd_read_lease *l)
{
    if (fcntl(l->fd, F_SETSIG, qd_lease_signal()) != 0 || fcntl(l->fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno == EAGAIN) {
            g_refused++;
            l->retry_ms = now_ms() + QD_LEASE_RETRY_MS;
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
    l->st = qd_read_lease::state::held;
    g_taken++;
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

bool qd_lease_begin(vf_handle *h, const net_sock_ends &ends, int64_t *size, bool *slow)
{
    *slow = false;
    if (!h || !h->file || !ends.known) return false;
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
    if (l->st == qd_read_lease::state::none && (now_ms() < l->retry_ms || !take(l))) return false;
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
    // The last replies may still be on their way: the file stays as they
    // read it until they arrived.
    const uint64_t since = now_us();
    if (l->st != qd_read_lease::state::none) {
        l->st = qd_read_lease::state::breaking;
        while (!drained(l, since)) {
            lk.unlock();
            usleep(200);
            lk.lock();
        }
        give_up(l, 0);
    }
    l->cv.wait(lk, [l] { return l->busy == 0; });
    lk.unlock();
    delete l;
}

qd_lease_figures qd_lease_get_figures()
{
    return {g_taken.load(), g_refused.load(), g_breaks.load(), g_slow.load(), g_worst_us.load()};
}

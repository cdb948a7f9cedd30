// The poller: a front end over backend slots, and the backend (type 5) on
// poll(), which takes descriptors of any value.
//
// One mutex guards the object table, the wake pair and the delivery state.
// A wait pass copies the table into a poll() array, polls without the lock,
// then gathers and delivers under the lock, dropping it only around each
// callback; every gathered event is checked against the table again right
// before it is delivered, so a removed object is never delivered.
#include "libpal/network/poller.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

#define pl_arrayn(a) (sizeof(a) / sizeof((a)[0]))

namespace
{

constexpr uint32_t POLLER_LIST_MAX = 1024;
constexpr uint32_t POLLER_EVENTS_MAX = 512;

struct poller_entry {
    int32_t fd;
    void *arg;
    uint32_t events; // as given at insert or modify
    uint8_t watch;   // read (0x01) and write (0x02) interest
};

struct poller_event {
    int32_t fd;
    uint32_t events;
};

} // namespace

struct os_poller {
    void *priv;
    uint16_t type;
    uint16_t support;
    void (*exit)(os_poller *poller);
    void (*kill)(os_poller *poller);
    void (*spak)(os_poller *poller);
    int32_t (*wait)(os_poller *poller, os_poller_proc func, int32_t timeout_ms);
    bool (*insert)(os_poller *poller, const os_poller_object *object, uint32_t events, void *arg);
    bool (*remove)(os_poller *poller, const os_poller_object *object);
    bool (*modify)(os_poller *poller, const os_poller_object *object, uint32_t events, void *arg);
    void (*attach)(os_poller *poller);
    os_socket pair[2]; // [0] send end, [1] receive end
    int32_t max_fd;    // highest descriptor ever inserted
    poller_entry *list;
    uint32_t list_len;

    std::mutex mu;
    std::condition_variable delivered; // signalled after each callback
    bool delivering;
    int32_t deliver_fd;
    std::thread::id deliver_thread;
    uint32_t kills_lost; // kills whose byte could not be sent
};

// ---- front end --------------------------------------------------------------

os_poller *os_poller_init(void *priv)
{
    os_poller *poller = os_poller_select_init();
    if (!poller) return nullptr;
    poller->priv = priv;
    return poller;
}

void *os_poller_priv(os_poller *poller)
{
    PL_CHK_ASSERT(poller, nullptr);
    return poller->priv;
}

uint16_t os_poller_type(os_poller *poller)
{
    PL_CHK_ASSERT(poller, 0);
    return poller->type;
}

bool os_poller_support(os_poller *poller, uint32_t mask)
{
    PL_CHK_ASSERT(poller, false);
    return (mask & ~uint32_t(poller->support)) == 0;
}

bool os_poller_insert(os_poller *poller, const os_poller_object *object, uint32_t events, void *arg)
{
    PL_CHK_ASSERT(poller && poller->insert && object, false);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, false);
    return poller->insert(poller, object, events, arg);
}

bool os_poller_remove(os_poller *poller, const os_poller_object *object)
{
    PL_CHK_ASSERT(poller && poller->remove && object, false);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, false);
    return poller->remove(poller, object);
}

bool os_poller_modify(os_poller *poller, const os_poller_object *object, uint32_t events, void *arg)
{
    PL_CHK_ASSERT(poller && poller->modify && object, false);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, false);
    return poller->modify(poller, object, events, arg);
}

int32_t os_poller_wait(os_poller *poller, os_poller_proc func, int32_t timeout_ms)
{
    PL_CHK_ASSERT(poller && poller->wait && func, -1);
    return poller->wait(poller, func, timeout_ms);
}

void os_poller_kill(os_poller *poller)
{
    PL_CHK_ASSERT_VOID(poller);
    if (poller->kill) poller->kill(poller);
}

void os_poller_spak(os_poller *poller)
{
    PL_CHK_ASSERT_VOID(poller);
    if (poller->spak) poller->spak(poller);
}

void os_poller_exit(os_poller *poller)
{
    PL_CHK_ASSERT_VOID(poller);
    os_poller_kill(poller);
    if (poller->exit) poller->exit(poller);
}

void os_poller_attach(os_poller *poller)
{
    PL_CHK_ASSERT_VOID(poller);
    if (poller->attach) poller->attach(poller);
}

// ---- backend: the object table (callers hold the mutex) ---------------------

static uint32_t list_lower_bound(const os_poller *poller, int32_t fd)
{
    uint32_t lo = 0, hi = poller->list_len;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (poller->list[mid].fd < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static poller_entry *list_find(os_poller *poller, int32_t fd)
{
    if (!poller->list) return nullptr;
    uint32_t i = list_lower_bound(poller, fd);
    return i < poller->list_len && poller->list[i].fd == fd ? &poller->list[i] : nullptr;
}

// Inserts or updates the entry of fd; NULL when the table is full or cannot
// be allocated.
static poller_entry *os_poller_select_list_set(os_poller *poller, int32_t fd, uint32_t events,
                                               void *arg)
{
    PL_ASSERT(poller);
    if (!poller->list) {
        poller->list =
            static_cast<poller_entry *>(os_calloc(POLLER_LIST_MAX, sizeof(poller_entry)));
        PL_CHK_ASSERT(poller->list, nullptr);
    }
    uint32_t i = list_lower_bound(poller, fd);
    poller_entry *e = &poller->list[i];
    if (i < poller->list_len && e->fd == fd) {
        e->arg = arg;
        e->events = events;
        return e;
    }
    if (poller->list_len >= POLLER_LIST_MAX) return nullptr;
    memmove(e + 1, e, (poller->list_len - i) * sizeof(*e));
    e->fd = fd;
    e->arg = arg;
    e->events = events;
    e->watch = 0;
    ++poller->list_len;
    return e;
}

static void list_remove(os_poller *poller, int32_t fd)
{
    if (!poller->list) return;
    uint32_t i = list_lower_bound(poller, fd);
    if (i >= poller->list_len || poller->list[i].fd != fd) return;
    memmove(&poller->list[i], &poller->list[i + 1],
            (poller->list_len - i - 1) * sizeof(poller_entry));
    --poller->list_len;
}

static bool insert_locked(os_poller *poller, const os_poller_object *object, uint32_t events,
                          void *arg)
{
    PL_CHK_ASSERT(object->sock > 0, false);
    int32_t fd = static_cast<int32_t>(object->sock - 1);
    if (!list_find(poller, fd) && poller->list_len >= POLLER_LIST_MAX) return false;
    poller_entry *e = os_poller_select_list_set(poller, fd, events, arg);
    if (!e) return false;
    if (fd > poller->max_fd) poller->max_fd = fd;
    e->watch |= static_cast<uint8_t>(events & (OS_POLLER_READ | OS_POLLER_WRITE));
    return true;
}

// ---- backend: the wake pair (callers hold the mutex) ---------------------------

static bool pair_open(os_poller *poller)
{
    if (!os_socket_pair(OS_SOCKET_TCP, poller->pair)) {
        poller->pair[0] = poller->pair[1] = 0;
        log_error_eno("os_socket_pair error: ");
        return false;
    }
    os_poller_object obj = {OS_POLLER_OBJECT_SOCK, poller->pair[1]};
    if (!insert_locked(poller, &obj, OS_POLLER_READ, nullptr)) {
        log_error_eno("os_poller_select_insert error: ");
        return false;
    }
    return true;
}

static void pair_close(os_poller *poller)
{
    if (poller->pair[1]) list_remove(poller, static_cast<int32_t>(poller->pair[1] - 1));
    for (os_socket &s : poller->pair) {
        if (s) os_socket_exit(s);
        s = 0;
    }
}

static bool os_poller_reset_pair(os_poller *poller)
{
    pair_close(poller);
    return pair_open(poller);
}

static void wake_send(os_poller *poller, char byte)
{
    std::lock_guard<std::mutex> g(poller->mu);
    bool sent = poller->pair[0] && os_socket_send(poller->pair[0], &byte, 1) == 1;
    if (!sent && byte == 'k') ++poller->kills_lost;
}

// ---- backend: slots -------------------------------------------------------------

os_poller *os_poller_select_init()
{
    void *mem = os_malloc0(sizeof(os_poller));
    os_poller *poller = static_cast<os_poller *>(mem);
    PL_CHK_ASSERT(poller, nullptr);
    poller = new (mem) os_poller();
    poller->type = OS_POLLER_TYPE_SELECT;
    poller->support = OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT;
    poller->exit = os_poller_select_exit;
    poller->kill = os_poller_select_kill;
    poller->spak = os_poller_select_spak;
    poller->wait = os_poller_select_wait;
    poller->insert = os_poller_select_insert;
    poller->remove = os_poller_select_remove;
    poller->modify = os_poller_select_modify;
    bool ok;
    {
        std::lock_guard<std::mutex> g(poller->mu);
        ok = pair_open(poller);
    }
    if (!ok) {
        os_poller_select_exit(poller);
        return nullptr;
    }
    return poller;
}

void os_poller_select_exit(os_poller *poller)
{
    PL_CHK_ASSERT_VOID(poller);
    {
        std::lock_guard<std::mutex> g(poller->mu);
        pair_close(poller);
        os_free(poller->list);
        poller->list = nullptr;
        poller->list_len = 0;
    }
    poller->~os_poller();
    os_free(poller);
}

void os_poller_select_kill(os_poller *poller)
{
    PL_CHK_ASSERT_VOID(poller);
    wake_send(poller, 'k');
}

void os_poller_select_spak(os_poller *poller)
{
    PL_CHK_ASSERT_VOID(poller);
    wake_send(poller, 'p');
}

bool os_poller_select_insert(os_poller *poller, const os_poller_object *object, uint32_t events,
                             void *arg)
{
    PL_CHK_ASSERT(poller && object, false);
    std::lock_guard<std::mutex> g(poller->mu);
    return insert_locked(poller, object, events, arg);
}

bool os_poller_select_remove(os_poller *poller, const os_poller_object *object)
{
    PL_CHK_ASSERT(poller && object, false);
    int32_t fd = static_cast<int32_t>(object->sock - 1);
    std::unique_lock<std::mutex> g(poller->mu);
    list_remove(poller, fd);
    // A callback running for it on another thread may still use its argument.
    auto self = std::this_thread::get_id();
    poller->delivered.wait(g, [&] {
        return !poller->delivering || poller->deliver_fd != fd || poller->deliver_thread == self;
    });
    return true;
}

bool os_poller_select_modify(os_poller *poller, const os_poller_object *object, uint32_t events,
                             void *arg)
{
    PL_CHK_ASSERT(poller && object, false);
    PL_CHK_ASSERT(object->sock > 0, false);
    int32_t fd = static_cast<int32_t>(object->sock - 1);
    std::lock_guard<std::mutex> g(poller->mu);
    poller_entry *e = os_poller_select_list_set(poller, fd, events, arg);
    if (!e) return false;
    e->watch = static_cast<uint8_t>(events & (OS_POLLER_READ | OS_POLLER_WRITE));
    return true;
}

// What select() would report for an entry: hang-up and errors make a socket
// readable; errors (and a hang-up, which a write would report) writable.
static uint32_t ready_bits(uint8_t watch, short revents)
{
    uint32_t ev = 0;
    if ((watch & OS_POLLER_READ) && (revents & (POLLIN | POLLHUP | POLLERR))) ev |= OS_POLLER_READ;
    if ((watch & OS_POLLER_WRITE) && (revents & (POLLOUT | POLLERR | POLLHUP)))
        ev |= OS_POLLER_WRITE;
    return ev;
}

static int32_t pending_error(int32_t fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
    return err;
}

int32_t os_poller_select_wait(os_poller *poller, os_poller_proc func, int32_t timeout_ms)
{
    PL_CHK_ASSERT(poller && func, -1);
    struct pollfd pfds[POLLER_LIST_MAX];
    int32_t snap_fd[POLLER_LIST_MAX]; // the table's descriptors, ascending
    poller_event poller_events[POLLER_EVENTS_MAX];
    const uint64_t deadline = os_clock_ms() + (timeout_ms > 0 ? uint64_t(timeout_ms) : 0);
    const auto self = std::this_thread::get_id();

    for (;;) {
        std::unique_lock<std::mutex> g(poller->mu);
        if (poller->kills_lost) {
            --poller->kills_lost;
            return -1;
        }
        uint64_t now = os_clock_ms();
        if (timeout_ms >= 0 && now >= deadline) return 0;
        uint32_t n = poller->list_len;
        for (uint32_t i = 0; i < n; ++i) {
            const poller_entry &e = poller->list[i];
            pfds[i].fd = e.watch ? e.fd : -1; // nothing asked: not polled
            pfds[i].events = static_cast<short>(((e.watch & OS_POLLER_READ) ? POLLIN : 0) |
                                                ((e.watch & OS_POLLER_WRITE) ? POLLOUT : 0));
            pfds[i].revents = 0;
            snap_fd[i] = e.fd;
        }
        g.unlock();

        int ms = timeout_ms < 0 ? -1 : static_cast<int>(deadline - now);
        int r = poll(pfds, n, ms);
        if (r == 0) return 0;
        if (r < 0) return errno == EINTR ? 0 : -1;

        g.lock();
        const int32_t wake_fd = poller->pair[1] ? static_cast<int32_t>(poller->pair[1] - 1) : -1;
        uint32_t eventn = 0, j = 0;
        int32_t result = 0;
        bool woken = false, full_logged = false;
        for (uint32_t i = 0; i < poller->list_len; ++i) {
            const poller_entry &e = poller->list[i];
            while (j < n && snap_fd[j] < e.fd)
                ++j;
            short revents = j < n && snap_fd[j] == e.fd ? pfds[j].revents : 0;
            if (e.fd == wake_fd) {
                if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char byte = 0;
                int32_t got = os_socket_recv(poller->pair[1], &byte, 1);
                if (got != 1) {
                    log_error_eno("recv ret=%d error: ", got);
                    if (os_poller_reset_pair(poller)) return 0;
                    result = -1;
                    break;
                }
                if (byte == 'k') {
                    result = -1;
                    break;
                }
                woken = true;
                continue;
            }
            if ((revents & POLLNVAL) && fcntl(e.fd, F_GETFD) < 0) {
                errno = EBADF; // a closed descriptor left in the table
                result = -1;
                break;
            }
            uint32_t ev = ready_bits(e.watch, revents);
            if (pending_error(e.fd) != 0) ev |= OS_POLLER_ERROR;
            if (!ev) continue;
            if (eventn >= pl_arrayn(poller_events)) {
                // the rest stay ready and come with the next pass
                if (!full_logged) {
                    log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,
                                "expr[%s]: chk_assert failed\n",
                                "eventn < pl_arrayn(poller_events)");
                    pl_dump_stack();
                    full_logged = true;
                }
                break;
            }
            poller_events[eventn++] = {e.fd, ev};
        }

        // Delivery: each event is checked against the table as it is now.
        int32_t delivered = 0;
        for (uint32_t i = 0; i < eventn; ++i) {
            poller_entry *e = list_find(poller, poller_events[i].fd);
            if (!e) continue;
            uint32_t ev = poller_events[i].events &
                          (OS_POLLER_ERROR | (e->watch & (OS_POLLER_READ | OS_POLLER_WRITE)));
            if (!ev) continue;
            void *arg = e->arg;
            int32_t fd = e->fd;
            if (e->events & OS_POLLER_ONESHOT) list_remove(poller, fd);
            poller->delivering = true;
            poller->deliver_fd = fd;
            poller->deliver_thread = self;
            g.unlock();
            os_poller_object obj = {OS_POLLER_OBJECT_SOCK, static_cast<os_socket>(fd) + 1};
            func(poller, &obj, ev, arg);
            g.lock();
            poller->delivering = false;
            poller->delivered.notify_all();
            ++delivered;
        }
        if (result < 0) return -1;
        if (eventn > 0) return delivered;
        if (woken) return 0;
    }
}

// Process-wide registry of thread names.
//
// The lock and the state are static and live as long as the process, so
// that threads still running at or after the close (detached, cancelled, or
// caught by a signal-driven stop) find a closed registry, never a freed one.
// The map is only touched under the lock; nothing that can log or allocate
// runs under it. Each thread also keeps its own label in thread-local
// storage, which serves os_thread_name_get without any lock, and hands it
// to the log.
#include "libpal/basic/thread_name.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/utils/pl_map.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_safe.h"

namespace {

enum : int32_t { ST_NONE = 0, ST_FAILED = 1, ST_RUNNING = 2 };

constexpr size_t NAME_MAX_LEN = 256;         // registered name with its NUL
constexpr size_t LABEL_MAX = NAME_MAX_LEN + 24; // and "_<tid>"

// The state is read by every lookup: kept off the lock's cache line, which
// each registration writes.
alignas(64) std::mutex reg_lock;
alignas(64) std::atomic<int32_t> reg_state{ST_NONE};
std::once_flag reg_once;
int32_t reg_init_result = 0;
pl_map *reg_map = nullptr; // guarded by reg_lock

struct name_tls {
    int32_t tid;      // 0 until first asked for
    bool registered;
    uint32_t len;
    char label[LABEL_MAX];
};
thread_local name_tls t_name{};

void after_fork_child()
{
    // the only thread of the child has a new id and no entry
    t_name.tid = 0;
    t_name.registered = false;
}

int32_t self_tid()
{
    name_tls &t = t_name;
    if (__builtin_expect(t.tid == 0, 0)) {
        static const bool hooked = (pthread_atfork(nullptr, nullptr, after_fork_child), true);
        (void)hooked;
        t.tid = os_gettid();
    }
    return t.tid;
}

size_t put_uint(char *p, uint64_t v)
{
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++)
        p[i] = tmp[n - 1 - i];
    return n;
}

void start_once()
{
    if (reg_state.load() != ST_NONE) // closed before it was ever started
        return;
    pl_map_param param{};
    param.flags = PL_MAP_VAL_OWN; // values: heap names handed over, released by the map
    pl_map *m = pl_map_new(&param);
    if (!m) {
        reg_state.store(ST_FAILED);
        reg_init_result = -1;
        log_error("pl_map_new filed\n");
        return;
    }
    {
        std::lock_guard<std::mutex> g(reg_lock);
        if (reg_state.load() == ST_NONE) {
            reg_map = m;
            m = nullptr;
            reg_state.store(ST_RUNNING, std::memory_order_release);
        }
    }
    if (m)
        pl_map_free(m);
}

// Suffix of a registration: CRC-16 of the realtime clock, its 8-byte
// seconds then its 4-byte nanoseconds, little-endian.
uint32_t name_suffix()
{
    os_timespec ts;
    os_clock_realtime(&ts);
    uint8_t bytes[12];
    auto sec = static_cast<uint64_t>(ts.tv_sec);
    auto nsec = static_cast<uint32_t>(ts.tv_nsec);
    for (int i = 0; i < 8; i++)
        bytes[i] = static_cast<uint8_t>(sec >> (8 * i));
    for (int i = 0; i < 4; i++)
        bytes[8 + i] = static_cast<uint8_t>(nsec >> (8 * i));
    return hash_crc16(bytes, sizeof bytes, 0) & 0xffffu;
}

void *tid_key(int32_t tid)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(tid));
}

} // namespace

int32_t os_thread_name_init()
{
    std::call_once(reg_once, start_once);
    return reg_init_result;
}

int32_t os_thread_name_set(const char *name)
{
    int32_t tid = self_tid();
    os_thread_name_init();
    if (reg_state.load(std::memory_order_acquire) != ST_RUNNING)
        return -1;

    char reg_name[NAME_MAX_LEN];
    str_sprintf_s(reg_name, sizeof reg_name, "%s_%04x", name ? name : "", name_suffix());
    // The process's main thread keeps its name: the kernel shows a main
    // thread's name as the process name.
    if (tid != os_getpid())
        pthread_setname_np(pthread_self(), reg_name);

    char *copy = os_strdup(reg_name);
    if (!copy) {
        log_error("thread name [%s]: no memory\n", reg_name);
        return -1;
    }
    int32_t ret = -1;
    {
        std::lock_guard<std::mutex> g(reg_lock);
        if (reg_state.load() == ST_RUNNING && reg_map) {
            ret = pl_map_set(reg_map, tid_key(tid), copy);
            if (ret == 0)
                copy = nullptr; // the map owns it now
        }
    }
    if (copy) {
        os_free(copy);
        if (reg_state.load() == ST_RUNNING)
            log_error("thread name [%s]: map insert failed\n", reg_name);
        return -1;
    }

    name_tls &t = t_name;
    size_t n = strlen(reg_name);
    memcpy(t.label, reg_name, n);
    t.label[n++] = '_';
    n += put_uint(t.label + n, static_cast<uint64_t>(tid));
    t.label[n] = '\0';
    t.len = static_cast<uint32_t>(n);
    t.registered = true;
    log2_thread_label_set(t.label);
    if (reg_state.load() != ST_RUNNING) // closed meanwhile
        log2_thread_label_set(nullptr);
    return 0;
}

char *os_thread_name_get(char *buf, uint32_t len)
{
    if (!buf || len == 0)
        return buf;
    name_tls &t = t_name;
    if (t.registered && reg_state.load(std::memory_order_acquire) == ST_RUNNING) {
        size_t n = t.len < len - 1 ? t.len : len - 1;
        memcpy(buf, t.label, n);
        buf[n] = '\0';
        return buf;
    }
    char tmp[24];
    size_t n = put_uint(tmp, static_cast<uint64_t>(static_cast<uint32_t>(self_tid())));
    if (n > len - 1)
        n = len - 1;
    memcpy(buf, tmp, n);
    buf[n] = '\0';
    return buf;
}

int32_t os_thread_name_del()
{
    name_tls &t = t_name;
    if (t.registered) {
        int32_t tid = self_tid();
        std::lock_guard<std::mutex> g(reg_lock);
        if (reg_state.load() == ST_RUNNING && reg_map)
            pl_map_del(reg_map, tid_key(tid));
    }
    if (t.registered) {
        t.registered = false;
        log2_thread_label_set(nullptr);
    }
    return 0;
}

void os_thread_name_exit()
{
    pl_map *m = nullptr;
    {
        std::lock_guard<std::mutex> g(reg_lock);
        int32_t st = reg_state.load();
        if (st == ST_RUNNING || st == ST_NONE) {
            m = reg_map;
            reg_map = nullptr;
            reg_state.store(ST_FAILED, std::memory_order_release);
        }
    }
    if (!m)
        return;
    pl_map_free(m);
    // every thread's log label goes back to its bare id
    log2_thread_labels_reset();
}

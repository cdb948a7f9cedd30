// Block queue.
//
// A block is an lbuf payload laid out as [link word][uint32 length][data]:
// the queue is intrusive and links blocks through their first word. Writers
// reserve their bytes against the limit before queuing, so the limit holds
// with any number of writers; reads give the bytes back and wake a writer
// that waits for room.
#include "libpal/memory/qbuf.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "libpal/basic/clock.h"
#include "libpal/basic/queue.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

constexpr size_t kLinkSize = sizeof(void *);
constexpr size_t kHdrSize = kLinkSize + sizeof(uint32_t);

inline uint32_t blk_len(const void *blk)
{
    uint32_t len;
    memcpy(&len, static_cast<const char *>(blk) + kLinkSize, sizeof len);
    return len;
}

inline const char *blk_data(const void *blk)
{
    return static_cast<const char *>(blk) + kHdrSize;
}

} // namespace

struct qbuf {
    queue_ctx *q = nullptr;
    lbuf *blocks = nullptr;
    void *held = nullptr;
    uint32_t max_bytes = 0;
    std::atomic<uint32_t> bytes{0};
    std::atomic<uint32_t> eof{0};
    pcond *room = nullptr;
    std::atomic<int32_t> writers_waiting{0};
};

namespace {

void wake_writer(qbuf *h)
{
    if (h->max_bytes != 0 && h->writers_waiting.load(std::memory_order_seq_cst) > 0)
        pcond_signal(h->room);
}

// Reserves len bytes against max_bytes: 0, -1 (never fits, or no room with
// timeout 0, or a failed wait), -2 (deadline passed).
int32_t reserve(qbuf *h, uint32_t len, int32_t timeout_ms)
{
    if (len > h->max_bytes)
        return -1;
    uint64_t deadline = timeout_ms > 0 ? os_clock_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    uint32_t cur = h->bytes.load(std::memory_order_seq_cst);
    for (;;) {
        while (static_cast<uint64_t>(cur) + len <= h->max_bytes) {
            if (h->bytes.compare_exchange_weak(cur, cur + len, std::memory_order_seq_cst)) {
                if (cur + len < h->max_bytes)
                    wake_writer(h); // room is left for another waiting writer
                return 0;
            }
        }
        if (timeout_ms == 0)
            return -1;
        int32_t left = -1;
        if (timeout_ms > 0) {
            uint64_t now = os_clock_ms();
            if (now >= deadline)
                return -2;
            left = static_cast<int32_t>(deadline - now);
        }
        h->writers_waiting.fetch_add(1, std::memory_order_seq_cst);
        cur = h->bytes.load(std::memory_order_seq_cst);
        if (static_cast<uint64_t>(cur) + len > h->max_bytes) {
            int32_t w = pcond_wait(h->room, left);
            if (w == -1) {
                h->writers_waiting.fetch_sub(1, std::memory_order_seq_cst);
                return -1;
            }
            cur = h->bytes.load(std::memory_order_seq_cst);
        }
        h->writers_waiting.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void give_back(qbuf *h, uint32_t len)
{
    h->bytes.fetch_sub(len, std::memory_order_seq_cst);
    wake_writer(h);
}

} // namespace

qbuf *qbuf_init(uint32_t max_bytes)
{
    void *mem = os_malloc(sizeof(qbuf));
    if (mem == nullptr)
        return nullptr;
    auto *h = new (mem) qbuf;
    h->max_bytes = max_bytes;
    queue_param qp{};
    qp.not_alloc_node = 1;
    h->q = queue_create(&qp);
    lbuf_param lp{};
    h->blocks = lbuf_init(&lp);
    h->room = pcond_new();
    if (h->q == nullptr || h->blocks == nullptr || h->room == nullptr) {
        if (h->q != nullptr)
            queue_close(h->q);
        lbuf_exit(h->blocks);
        if (h->room != nullptr)
            pcond_free(h->room);
        h->~qbuf();
        os_free(mem);
        return nullptr;
    }
    return h;
}

int32_t qbuf_exit(qbuf *h)
{
    if (h == nullptr)
        return 0;
    queue_close(h->q);
    lbuf_exit(h->blocks);
    pcond_free(h->room);
    h->~qbuf();
    os_free(h);
    return 0;
}

int32_t qbuf_clear(qbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    h->eof.store(0, std::memory_order_seq_cst);
    queue_clear(h->q);
    h->held = nullptr;
    lbuf_clear(h->blocks);
    h->bytes.store(0, std::memory_order_seq_cst);
    wake_writer(h);
    return 0;
}

void qbuf_set_eof(qbuf *h)
{
    h->eof.store(1, std::memory_order_seq_cst);
}

bool qbuf_is_eof(qbuf *h)
{
    return h->eof.load(std::memory_order_seq_cst) != 0;
}

bool qbuf_is_end(qbuf *h)
{
    // eof first: every block queued before the flag is then counted.
    if (h->eof.load(std::memory_order_seq_cst) == 0)
        return false;
    return h->held == nullptr && queue_empty(h->q);
}

int64_t qbuf_held_len(qbuf *h)
{
    return h->held ? int64_t(blk_len(h->held)) : -1;
}

uint32_t qbuf_bytes(qbuf *h)
{
    return h->bytes.load(std::memory_order_relaxed);
}

bool qbuf_is_empty(qbuf *h)
{
    return queue_empty(h->q);
}

int32_t qbuf_write_timeout(qbuf *h, const void *data, uint32_t len, int32_t timeout_ms)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    if (data == nullptr && len != 0)
        return -1;
    if (static_cast<uint64_t>(len) + kHdrSize > UINT32_MAX)
        return -1;
    if (h->max_bytes != 0) {
        int32_t rc = reserve(h, len, timeout_ms);
        if (rc != 0)
            return rc;
    } else {
        h->bytes.fetch_add(len, std::memory_order_seq_cst);
    }
    auto *blk = static_cast<char *>(lbuf_malloc(h->blocks, static_cast<uint32_t>(len + kHdrSize)));
    if (blk == nullptr) {
        give_back(h, len);
        return -1;
    }
    memset(blk, 0, kLinkSize);
    memcpy(blk + kLinkSize, &len, sizeof len);
    if (len != 0)
        memcpy(blk + kHdrSize, data, len);
    int32_t rc = queue_push_wait(h->q, blk, timeout_ms);
    if (rc < 0) {
        lbuf_free_item(h->blocks, blk);
        give_back(h, len);
        return rc;
    }
    return 0;
}

int32_t qbuf_write(qbuf *h, const void *data, uint32_t len)
{
    return qbuf_write_timeout(h, data, len, 0);
}

int32_t qbuf_read_imp(qbuf *h, void *dest, uint32_t len, int32_t mode, int32_t timeout_ms,
                      qbuf_item_fn item, uint8_t *stop)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    if (mode < QBUF_MODE_RAW || mode > QBUF_MODE_MULTI || dest == nullptr)
        return -1;
    if (len > INT32_MAX)
        len = INT32_MAX; // the result is an int32 count
    auto *pos = static_cast<char *>(dest);
    uint32_t sum = 0;
    bool first = true;
    bool popped = false;
    for (;;) {
        void *blk = h->held;
        if (blk != nullptr) {
            h->held = nullptr;
        } else {
            blk = queue_pop_wait(h->q, popped ? 0 : timeout_ms);
            if (blk == nullptr)
                break;
            popped = true;
        }
        uint32_t blen = blk_len(blk);
        const char *data = blk_data(blk);
        uint64_t need = blen + (mode == QBUF_MODE_RAW ? sizeof(uint32_t) : 0);
        if (mode != QBUF_MODE_EACH && len < need) {
            h->held = blk;
            if (first)
                log_error("len=%u blen=%u len must >= blen", len, static_cast<uint32_t>(need));
            break;
        }
        bool want_stop = false;
        switch (mode) {
        case QBUF_MODE_RAW:
            memcpy(pos, &blen, sizeof blen);
            memcpy(pos + sizeof blen, data, blen);
            break;
        case QBUF_MODE_EACH:
            reinterpret_cast<qbuf_each_fn>(dest)(data, blen);
            break;
        default:
            memcpy(pos, data, blen);
            if (item != nullptr)
                want_stop = item(data, blen);
            break;
        }
        lbuf_free_item(h->blocks, blk);
        give_back(h, blen);
        if (mode == QBUF_MODE_EACH)
            continue;
        pos += need;
        sum += static_cast<uint32_t>(need);
        len -= static_cast<uint32_t>(need);
        if (mode == QBUF_MODE_ONE)
            break;
        first = false;
        if (mode == QBUF_MODE_MULTI && want_stop) {
            if (stop != nullptr)
                *stop = 1;
            break;
        }
    }
    return static_cast<int32_t>(sum);
}

int32_t qbuf_read(qbuf *h, void *buf, uint32_t len)
{
    return qbuf_read_imp(h, buf, len, QBUF_MODE_ONE, 0, nullptr, nullptr);
}

int32_t qbuf_read_wait(qbuf *h, void *buf, uint32_t len, int32_t timeout_ms)
{
    return qbuf_read_imp(h, buf, len, QBUF_MODE_ONE, timeout_ms, nullptr, nullptr);
}

int32_t qbuf_read_raw(qbuf *h, void *buf, uint32_t len)
{
    return qbuf_read_imp(h, buf, len, QBUF_MODE_RAW, 0, nullptr, nullptr);
}

int32_t qbuf_mread(qbuf *h, void *buf, uint32_t len)
{
    return qbuf_read_imp(h, buf, len, QBUF_MODE_MULTI, 0, nullptr, nullptr);
}

int32_t qbuf_mread_wait2(qbuf *h, void *buf, uint32_t len, int32_t timeout_ms)
{
    return qbuf_read_imp(h, buf, len, QBUF_MODE_MULTI, timeout_ms, nullptr, nullptr);
}

int32_t qbuf_mread_list(qbuf *h, void *buf, uint32_t len, qbuf_item_fn item, uint8_t *stop,
                        int32_t timeout_ms)
{
    return qbuf_read_imp(h, buf, len, QBUF_MODE_MULTI, timeout_ms, item, stop);
}

int32_t qbuf_read_each(qbuf *h, qbuf_each_fn fn)
{
    return qbuf_read_imp(h, reinterpret_cast<void *>(fn), 0, QBUF_MODE_EACH, 0, nullptr, nullptr);
}

// Item pool.
#include "libpal/memory/lbuf.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "libpal/basic/clock.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

// Block header in front of every payload, padded so that payloads keep the
// alignment of malloc's blocks.
struct alignas(alignof(std::max_align_t)) lbuf_hdr {
    list_node node;
    uint32_t length;
};

inline lbuf_hdr *hdr_of(const void *payload)
{
    return reinterpret_cast<lbuf_hdr *>(const_cast<char *>(static_cast<const char *>(payload)) -
                                        sizeof(lbuf_hdr));
}

inline void *payload_of(lbuf_hdr *h)
{
    return reinterpret_cast<char *>(h) + sizeof(lbuf_hdr);
}

inline lbuf_hdr *hdr_of_node(list_node *n)
{
    return reinterpret_cast<lbuf_hdr *>(reinterpret_cast<char *>(n) - offsetof(lbuf_hdr, node));
}

int32_t self_tid()
{
    thread_local int32_t tid = 0;
    if (tid == 0)
        tid = os_gettid();
    return tid;
}

} // namespace

struct lbuf {
    list_head head;
    char *name = nullptr;
    void *user = nullptr;
    uint32_t item_size = 0;
    lbuf_cb init = nullptr;
    lbuf_cb free = nullptr;
    std::atomic<uint64_t> count{0};
    os_mutex *lock = nullptr;
    std::atomic<int32_t> held{0}; // thread id of the lbuf_lock holder, 0 for none
};

namespace {

// Locks unless the calling thread holds the pool; returns whether it locked.
bool lock_unless_held(lbuf *b)
{
    if (b->held.load(std::memory_order_acquire) == self_tid())
        return false;
    os_mutex_lock(b->lock);
    return true;
}

void *alloc_block(lbuf *b, uint32_t size, bool zero)
{
    size_t total = sizeof(lbuf_hdr) + static_cast<size_t>(size);
    auto *h = static_cast<lbuf_hdr *>(zero ? os_malloc0(total) : os_malloc(total));
    if (h == nullptr)
        return nullptr;
    h->length = size;
    void *p = payload_of(h);
    if (b->init != nullptr)
        b->init(p, b->user);
    bool locked = lock_unless_held(b);
    list_add_tail(&b->head, &h->node);
    // Changed only under the mutex (or by its holder): no atomic add needed.
    b->count.store(b->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (locked)
        os_mutex_unlock(b->lock);
    return p;
}

} // namespace

lbuf *lbuf_init(const lbuf_param *param)
{
    void *mem = os_malloc(sizeof(lbuf));
    if (mem == nullptr)
        return nullptr;
    auto *b = new (mem) lbuf;
    list_head_init(&b->head);
    if (param != nullptr) {
        b->user = param->user;
        b->item_size = param->item_size;
        b->init = param->init;
        b->free = param->free;
        if (param->name != nullptr)
            b->name = os_strdup(param->name);
    }
    b->lock = mutex_malloc();
    if (b->lock == nullptr || (param != nullptr && param->name != nullptr && b->name == nullptr)) {
        os_mutex_free(b->lock);
        os_free(b->name);
        b->~lbuf();
        os_free(mem);
        return nullptr;
    }
    return b;
}

void lbuf_clear(lbuf *b)
{
    if (b == nullptr)
        return;
    // Detach the whole list first, so the callbacks run on a private list.
    list_head local;
    bool locked = lock_unless_held(b);
    if (list_empty(&b->head)) {
        list_head_init(&local);
    } else {
        list_replace(&b->head, &local);
        list_head_init(&b->head);
    }
    b->count.store(0, std::memory_order_relaxed);
    if (locked)
        os_mutex_unlock(b->lock);

    for (list_node *n = local.next; n != &local;) {
        list_node *next = n->next;
        lbuf_hdr *h = hdr_of_node(n);
        if (b->free != nullptr)
            b->free(payload_of(h), b->user);
        os_free(h);
        n = next;
    }
}

void lbuf_exit(lbuf *b)
{
    if (b == nullptr)
        return;
    lbuf_clear(b);
    os_mutex_free(b->lock);
    os_free(b->name);
    b->~lbuf();
    os_free(b);
}

void *lbuf_malloc(lbuf *b, uint32_t size)
{
    return alloc_block(b, size, false);
}

void *lbuf_malloc0(lbuf *b, uint32_t size)
{
    return alloc_block(b, size, true);
}

void *lbuf_slab_malloc(lbuf *B)
{
    PL_CHK_ASSERT(B->item_size != 0, nullptr);
    return alloc_block(B, B->item_size, false);
}

void *lbuf_slab_malloc0(lbuf *B)
{
    PL_CHK_ASSERT(B->item_size != 0, nullptr);
    return alloc_block(B, B->item_size, true);
}

char *lbuf_strndup(lbuf *b, const char *s, uint32_t n)
{
    if (s == nullptr)
        return nullptr;
    auto k = static_cast<uint32_t>(os_strnlen(s, n));
    if (k == UINT32_MAX)
        return nullptr;
    auto *p = static_cast<char *>(alloc_block(b, k + 1, false));
    if (p == nullptr)
        return nullptr;
    memcpy(p, s, k);
    p[k] = '\0';
    return p;
}

char *lbuf_strdup(lbuf *b, const char *s)
{
    if (s == nullptr)
        return nullptr;
    size_t len = strlen(s);
    if (len >= UINT32_MAX)
        return nullptr;
    auto *p = static_cast<char *>(alloc_block(b, static_cast<uint32_t>(len + 1), false));
    if (p != nullptr)
        memcpy(p, s, len + 1);
    return p;
}

namespace {

void *pool_alloc(void *ctx, size_t size)
{
    if (size > UINT32_MAX)
        return nullptr;
    return alloc_block(static_cast<lbuf *>(ctx), static_cast<uint32_t>(size), false);
}

} // namespace

int32_t lbuf_vasprintf(lbuf *b, char **out, const char *fmt, va_list ap)
{
    *out = nullptr;
    return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void *>(&pool_alloc), b);
}

char *lbuf_asprintf(lbuf *b, const char *fmt, ...)
{
    char *out = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int32_t n = lbuf_vasprintf(b, &out, fmt, ap);
    va_end(ap);
    return n < 0 ? nullptr : out;
}

void lbuf_free_item(lbuf *b, void *payload)
{
    if (payload == nullptr)
        return;
    if (b->free != nullptr)
        b->free(payload, b->user);
    lbuf_hdr *h = hdr_of(payload);
    bool locked = lock_unless_held(b);
    list_del(&h->node);
    b->count.store(b->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (locked)
        os_mutex_unlock(b->lock);
    os_free(h);
}

void *lbuf_realloc(lbuf *b, void *payload, uint32_t size)
{
    if (payload == nullptr)
        return lbuf_malloc(b, size);
    if (size == 0) {
        lbuf_free_item(b, payload);
        return nullptr;
    }
    lbuf_hdr *old = hdr_of(payload);
    if (size <= old->length)
        return payload;
    auto *h = static_cast<lbuf_hdr *>(os_malloc(sizeof(lbuf_hdr) + static_cast<size_t>(size)));
    if (h == nullptr)
        return nullptr;
    h->length = size;
    memcpy(payload_of(h), payload, old->length);
    bool locked = lock_unless_held(b);
    list_replace(&old->node, &h->node);
    if (locked)
        os_mutex_unlock(b->lock);
    os_free(old);
    return payload_of(h);
}

uint64_t lbuf_count(lbuf *b)
{
    return b->count.load(std::memory_order_relaxed);
}

int32_t lbuf_has_item(lbuf *b, const void *p)
{
    if (b == nullptr || p == nullptr)
        return 0;
    int32_t found = 0;
    bool locked = lock_unless_held(b);
    for (list_node *n = b->head.next; n != &b->head; n = n->next) {
        if (payload_of(hdr_of_node(n)) == p) {
            found = 1;
            break;
        }
    }
    if (locked)
        os_mutex_unlock(b->lock);
    return found;
}

void lbuf_lock(lbuf *b)
{
    os_mutex_lock(b->lock);
    b->held.store(self_tid(), std::memory_order_release);
}

void lbuf_unlock(lbuf *b)
{
    b->held.store(0, std::memory_order_release);
    os_mutex_unlock(b->lock);
}

void lbuf_iter_init(lbuf *b, lbuf_iter *iter)
{
    iter->head = &b->head;
    iter->cur = b->head.next;
}

void *lbuf_iter_next(lbuf_iter *iter)
{
    PL_ASSERT(iter != NULL);
    if (iter->cur == iter->head)
        return nullptr;
    list_node *n = iter->cur;
    iter->cur = n->next;
    return payload_of(hdr_of_node(n));
}

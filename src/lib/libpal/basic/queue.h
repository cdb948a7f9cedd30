// Bounded blocking queue of pointers: many producers, one consumer.
#pragma once

#include <cstdint>

using queue_free_fn = void (*)(void *user_data, void *item);

struct queue_param {
    void *user_data;        // first argument of free_cb
    int32_t max_count;      // capacity; 0 = unbounded
    uint8_t not_alloc_node; // non-zero: intrusive, every item begins with a link word
    queue_free_fn free_cb;  // items dropped by queue_del / queue_clear; may be NULL
};

struct queue_ctx;

// A new empty queue, or NULL.
queue_ctx *queue_create(const queue_param *p);

// Appends item, waiting up to timeout_ms (-1: no limit) for room in a bounded
// queue. 0; -2 when the deadline passed with the queue still full; -1 when
// the storage for more items could not be allocated. The item stays the
// caller's on failure.
int32_t queue_push_wait(queue_ctx *q, void *item, int32_t timeout_ms);
int32_t queue_push(queue_ctx *q, void *item);

// Removes the oldest item, waiting up to timeout_ms (-1: no limit) for one;
// NULL when none arrived. Only one thread may pop.
void *queue_pop_wait(queue_ctx *q, int32_t timeout_ms);
void *queue_pop(queue_ctx *q);

// Momentary answers, read without the mutex.
int32_t queue_size(queue_ctx *q);
bool queue_isfull(queue_ctx *q);
bool queue_empty(queue_ctx *q);

// Removes item (non-intrusive queues only) and hands it to the free callback;
// -1 when it is not queued. Safe while the consumer pops: an item is either
// popped or freed here, never both.
int32_t queue_del(queue_ctx *q, void *item);
// Drops every queued item (free callback for non-intrusive queues); 0. The
// callbacks run under the queue's mutex: they must not call queue_del or
// queue_clear of the same queue.
int32_t queue_clear(queue_ctx *q);
// queue_clear, then frees the queue; 0.
int32_t queue_close(queue_ctx *q);

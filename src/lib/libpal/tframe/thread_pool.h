// A fixed set of named workers, each with a queue of its own, fed
// round-robin with tasks, and an idle event to wait for the end of a batch.
#pragma once

#include <cstdint>

#include "libpal/os/os_thread.h"

struct thread_pool_param {
    int32_t count;              // 0: os_cpu_count(), written back here
    const char *prefix;         // workers are "<prefix>_0" ... "<prefix>_<count-1>"
    const os_thread_attr *attr; // handed to os_thread_init2
};

using thread_pool_task_proc = void (*)(void *arg);

struct thread_pool;

// NULL when memory runs out or a worker cannot start (nothing is left
// running then).
thread_pool *thread_pool_init(thread_pool_param *p);
// Queues a task for the next worker in turn; 0, or -1. Tasks of one pool are
// queued from one thread.
int32_t thead_ctx_create(thread_pool *pool, thread_pool_task_proc proc, void *arg);
// 0 once no task is pending in the pool; -2 after timeout_ms (-1: no limit).
int32_t thread_pool_wait_idle(thread_pool *pool, int32_t timeout_ms);
int32_t thread_pool_pending(thread_pool *pool);
int32_t thread_pool_count(thread_pool *pool);
// Stops the workers and frees the pool; queued tasks are dropped unrun.
void thread_ctx_exit(thread_pool *pool);

// Test allocation hooks: count the allocation calls made through the
// platform's hook table and make chosen ones fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "libpal/memory/mem.h"

class alloc_fail
{
  public:
    // Calls are numbered from 1 after construction. With fail_at 0 nothing
    // fails; otherwise call fail_at fails, and every later one too unless
    // only_once is set.
    explicit alloc_fail(uint64_t fail_at = 0, bool only_once = false)
    {
        saved_ = pl_mem_hooks;
        calls_ = 0;
        failed_ = 0;
        fail_at_ = fail_at;
        once_ = only_once;
        pl_malloc_init(hook_malloc, hook_realloc, hook_free);
    }
    ~alloc_fail() { pl_mem_hooks = saved_; }
    alloc_fail(const alloc_fail &) = delete;
    alloc_fail &operator=(const alloc_fail &) = delete;

    // Allocation calls (malloc and realloc) seen so far.
    static uint64_t calls() { return calls_; }
    static uint64_t failed() { return failed_; }

  private:
    static bool fail_now()
    {
        uint64_t n = ++calls_;
        bool f = fail_at_ != 0 && (once_ ? n == fail_at_ : n >= fail_at_);
        if (f) ++failed_;
        return f;
    }
    static void *hook_malloc(size_t size) { return fail_now() ? nullptr : malloc(size); }
    static void *hook_realloc(void *p, size_t size)
    {
        return fail_now() ? nullptr : realloc(p, size);
    }
    static void hook_free(void *p) { free(p); }

    pl_mem_hooks_t saved_;
    static inline std::atomic<uint64_t> calls_{0};
    static inline std::atomic<uint64_t> failed_{0};
    static inline uint64_t fail_at_ = 0;
    static inline bool once_ = false;
};

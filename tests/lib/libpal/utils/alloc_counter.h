// Counting allocation hook for ownership tests: installs itself through
// pl_malloc_init for its lifetime, counts blocks taken and released, and can
// fail the n-th allocation from now.
#pragma once

#include <atomic>
#include <cstdlib>

#include "libpal/memory/mem.h"

class alloc_counter {
  public:
    alloc_counter() : saved_(pl_mem_hooks)
    {
        mallocs_ = 0;
        frees_ = 0;
        fail_in_ = -1;
        pl_malloc_init(do_malloc, do_realloc, do_free);
    }
    ~alloc_counter() { pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free); }
    alloc_counter(const alloc_counter &) = delete;
    alloc_counter &operator=(const alloc_counter &) = delete;

    // Blocks taken and not yet released since construction.
    long live() const { return mallocs_.load() - frees_.load(); }
    // The n-th allocation from now (1 = the next) fails; 0 turns it off.
    void fail_nth(int n) { fail_in_ = n > 0 ? n : -1; }

  private:
    static bool should_fail()
    {
        int v = fail_in_.load();
        if (v < 0)
            return false;
        if (fail_in_.fetch_sub(1) == 1) {
            fail_in_ = -1;
            return true;
        }
        return false;
    }
    static void *do_malloc(size_t n)
    {
        if (should_fail())
            return nullptr;
        void *p = malloc(n);
        if (p != nullptr)
            mallocs_++;
        return p;
    }
    static void *do_realloc(void *p, size_t n)
    {
        if (should_fail())
            return nullptr;
        void *q = realloc(p, n);
        if (q != nullptr && p == nullptr)
            mallocs_++;
        return q;
    }
    static void do_free(void *p)
    {
        if (p != nullptr)
            frees_++;
        free(p);
    }

    pl_mem_hooks_t saved_;
    static inline std::atomic<long> mallocs_{0};
    static inline std::atomic<long> frees_{0};
    static inline std::atomic<int> fail_in_{-1};
};

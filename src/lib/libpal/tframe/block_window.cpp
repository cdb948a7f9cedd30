// Bounded block window.
#include "libpal/tframe/block_window.h"

#include <algorithm>
#include <chrono>

#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"

uint64_t block_window_deadline(int32_t timeout_ms)
{
    return timeout_ms < 0 ? 0 : os_clock_ms() + uint64_t(timeout_ms);
}

bool block_window_past(uint64_t deadline)
{
    return deadline && os_clock_ms() >= deadline;
}

block_window::~block_window()
{
    os_free(store_);
    os_free(blocks_);
    os_free(free_);
}

bool block_window::init(mode_t mode, uint32_t nblocks, uint32_t block_size, uint32_t lanes,
                        void *owner)
{
    if (nblocks == 0 || block_size == 0 || lanes > MAX_LANES || (mode == RING && lanes == 0))
        return false;
    store_ = static_cast<uint8_t *>(os_malloc(size_t(nblocks) * block_size));
    blocks_ = static_cast<bw_block *>(os_calloc(nblocks, sizeof(bw_block)));
    free_ = static_cast<uint32_t *>(os_calloc(nblocks, sizeof(uint32_t)));
    if (!store_ || !blocks_ || !free_) {
        os_free(store_);
        os_free(blocks_);
        os_free(free_);
        store_ = nullptr;
        blocks_ = nullptr;
        free_ = nullptr;
        return false;
    }
    mode_ = mode;
    nblocks_ = nblocks;
    lanes_ = lanes;
    for (uint32_t i = 0; i < nblocks; ++i) {
        blocks_[i] = bw_block{store_ + size_t(i) * block_size, 0, 0, i, owner};
        free_[i] = nblocks - 1 - i;
    }
    nfree_ = nblocks;
    return true;
}

bool block_window::wait(std::unique_lock<std::mutex> &lk, std::condition_variable &cv,
                        uint64_t deadline)
{
    if (!deadline) {
        cv.wait(lk);
        return true;
    }
    const uint64_t now = os_clock_ms();
    if (now >= deadline) return false;
    cv.wait_for(lk, std::chrono::milliseconds(deadline - now));
    return true;
}

uint64_t block_window::min_rpos() const
{
    uint64_t m = wpos_;
    for (uint32_t i = 0; i < lanes_; ++i)
        m = std::min(m, rpos_[i]);
    return m;
}

uint64_t block_window::pending_locked() const
{
    return mode_ == POOL ? in_flight_ : wpos_ - min_rpos();
}

bw_block *block_window::acquire(uint64_t deadline)
{
    std::unique_lock<std::mutex> lk(mu_);
    if (mode_ == POOL) {
        while (nfree_ == 0)
            if (!wait(lk, freed_, deadline) && nfree_ == 0) return nullptr;
        in_flight_++;
        return &blocks_[free_[--nfree_]];
    }
    while (wpos_ - min_rpos() >= nblocks_)
        if (!wait(lk, freed_, deadline) && wpos_ - min_rpos() >= nblocks_) return nullptr;
    return &blocks_[wpos_ % nblocks_];
}

bw_block *block_window::try_acquire()
{
    std::lock_guard<std::mutex> g(mu_);
    if (mode_ == POOL) {
        if (nfree_ == 0) return nullptr;
        in_flight_++;
        return &blocks_[free_[--nfree_]];
    }
    if (wpos_ - min_rpos() >= nblocks_) return nullptr;
    return &blocks_[wpos_ % nblocks_];
}

void block_window::unacquire(bw_block *b)
{
    if (mode_ == POOL) release(b);
}

void block_window::commit(bw_block *b, uint32_t len, uint32_t idx)
{
    b->len = len;
    b->idx = idx;
    if (mode_ == POOL) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        wpos_++;
    }
    filled_.notify_all();
}

bw_block *block_window::next(uint32_t lane)
{
    std::unique_lock<std::mutex> lk(mu_);
    filled_.wait(lk, [&] { return stop_ || rpos_[lane] < wpos_; });
    if (rpos_[lane] >= wpos_) return nullptr;
    return &blocks_[rpos_[lane] % nblocks_];
}

void block_window::done(uint32_t lane)
{
    // Notified under the lock: the reader may free the window as soon as it
    // sees nothing pending.
    std::lock_guard<std::mutex> g(mu_);
    rpos_[lane]++;
    freed_.notify_all();
}

void block_window::release(bw_block *b)
{
    std::lock_guard<std::mutex> g(mu_);
    free_[nfree_++] = b->slot;
    in_flight_--;
    freed_.notify_all();
}

uint64_t block_window::pending()
{
    std::lock_guard<std::mutex> g(mu_);
    return pending_locked();
}

bool block_window::wait_idle(uint64_t deadline)
{
    std::unique_lock<std::mutex> lk(mu_);
    while (pending_locked() != 0)
        if (!wait(lk, freed_, deadline) && pending_locked() != 0) return false;
    return true;
}

void block_window::stop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    filled_.notify_all();
}

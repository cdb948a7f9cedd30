// A bounded window of equal block buffers between the thread that reads a
// range and the code that digests or counts its blocks, for the engines that
// run next to the data for remote clients: however long a range a client
// asks for, memory stays at the window's few blocks and the reader waits
// for a free one.
//
// Ring mode: blocks are handed on in order to one or more consumer lanes,
// each of which sees every block in order; a slot is free again once every
// lane is past it. Pool mode: each block goes to a task of its own and comes
// back to a free list when the task releases it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct bw_block {
    uint8_t *data;
    uint32_t len;  // bytes filled
    uint32_t idx;  // index of the block within its range
    uint32_t slot; // index in the window
    void *owner;   // the engine, for pool tasks
};

class block_window
{
  public:
    enum mode_t { RING, POOL };
    static constexpr uint32_t MAX_LANES = 4;

    block_window() = default;
    ~block_window();
    block_window(const block_window &) = delete;
    block_window &operator=(const block_window &) = delete;

    // false without memory (the window is then empty).
    bool init(mode_t mode, uint32_t nblocks, uint32_t block_size, uint32_t lanes, void *owner);
    bool ready() const { return nblocks_ != 0; }
    uint32_t size() const { return nblocks_; }

    // Reader: the next block to fill; NULL once the deadline (os_clock_ms,
    // 0: none) has passed without a free one.
    bw_block *acquire(uint64_t deadline);
    // The same without waiting: NULL while the window is full.
    bw_block *try_acquire();
    // Gives back a block that was acquired but is not handed on.
    void unacquire(bw_block *b);
    // Ring: hands a filled block on to the lanes. Pool: only records len and
    // idx; the caller then queues the task that ends with release().
    void commit(bw_block *b, uint32_t len, uint32_t idx);

    // Ring lane: the next block in order, waiting for it; NULL once stopped
    // with nothing left. done() releases it.
    bw_block *next(uint32_t lane);
    void done(uint32_t lane);
    // Pool task: the block is finished with. After this call the task must
    // not touch the window's owner: it may be gone.
    void release(bw_block *b);

    // Blocks handed on and not yet done.
    uint64_t pending();
    // Waits until nothing is pending; false when the deadline passed first.
    bool wait_idle(uint64_t deadline);
    // Ring: lets the lanes end once nothing is pending.
    void stop();

  private:
    bool wait(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, uint64_t deadline);
    uint64_t pending_locked() const;
    uint64_t min_rpos() const;

    mode_t mode_ = RING;
    uint8_t *store_ = nullptr;
    bw_block *blocks_ = nullptr;
    uint32_t nblocks_ = 0;
    std::mutex mu_;
    std::condition_variable filled_; // lanes wait for blocks
    std::condition_variable freed_;  // the reader and the idle waits wait for room
    // Ring.
    uint64_t wpos_ = 0;
    uint64_t rpos_[MAX_LANES] = {};
    uint32_t lanes_ = 0;
    bool stop_ = false;
    // Pool.
    uint32_t *free_ = nullptr;
    uint32_t nfree_ = 0;
    uint32_t in_flight_ = 0;
};

// Deadline of a time-out in ms from now (negative: none, 0).
uint64_t block_window_deadline(int32_t timeout_ms);
bool block_window_past(uint64_t deadline);

// The reading side of a range job shared by the byte-count and the hashing
// engines: the caller's thread reads [offset, offset + length) block after
// block into a block_window and hands each block on (to a pool task, or to
// the window's own threads), or processes it itself.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/tframe/block_window.h"
#include "libpal/tframe/thread_pool.h"

struct block_range_job {
    block_window *win;   // NULL: every block on the caller's thread (single)
    thread_pool *pool;   // pool mode: each block becomes a task(block)
    thread_pool_task_proc task;
    bool caller_helps;   // while the window is full the caller's thread
                         // processes the next block itself (in single)
    uint8_t **single;    // the caller's own block, allocated on demand
    uint32_t block_size;
    uint64_t deadline;   // of block_window_deadline
    errp *e;
    bool handed = false; // out: at least one block was taken on
};

// Runs the range: read(buf, len, off) is a positioned read (bytes, 0 at the
// end, negative on error with errno set); a short read is not the end of the
// file, only 0 bytes are. read_error(errno) fills the record after a failed
// read; process(data, len, idx) takes a block on the caller's thread. A
// range that runs past the end of the file stops there. 0, -1 with the
// record filled, or VERR_TIMEOUT (record not filled) when the deadline passed.
template <class Read, class ReadError, class Process>
int32_t block_range_run(block_range_job &j, uint64_t offset, uint32_t length, Read read,
                        ReadError read_error, Process process)
{
    block_window *win = j.win;
    uint32_t done = 0, idx = 0;
    int32_t rc = 0;
    while (done < length) {
        const uint32_t want = std::min(j.block_size, length - done);
        bw_block *b = win && j.caller_helps ? win->try_acquire() : nullptr;
        if (win && j.caller_helps && !b && !*j.single)
            *j.single = static_cast<uint8_t *>(os_malloc(j.block_size));
        if (win && !b && (!j.caller_helps || !*j.single) && !(b = win->acquire(j.deadline))) {
            rc = VERR_TIMEOUT;
            break;
        }
        uint8_t *data = b ? b->data : *j.single;
        uint32_t got = 0;
        int32_t n = 0;
        while (got < want) {
            n = read(data + got, want - got, offset + done + got);
            if (n <= 0) break;
            got += std::min<uint32_t>(uint32_t(n), want - got);
        }
        if (n < 0 || got == 0) {
            const int eno = errno;
            if (b) win->unacquire(b);
            if (n < 0) {
                read_error(eno);
                rc = -1;
            } else if (done == 0) {
                ERRP_SET(j.e, VERR_EOF, "%s", verr2str(VERR_EOF));
                rc = -1;
            }
            break;
        }
        if (b) {
            win->commit(b, got, idx);
            if (j.pool && thead_ctx_create(j.pool, j.task, b) < 0) {
                win->unacquire(b);
                ERRP_SET(j.e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
                rc = -1;
                break;
            }
        } else {
            process(data, got, idx);
        }
        j.handed = true;
        done += got;
        idx++;
        if (got < want) break; // the end of the file
        if (done < length && block_window_past(j.deadline)) {
            rc = VERR_TIMEOUT;
            break;
        }
    }
    if (rc == 0 && win && !win->wait_idle(j.deadline)) rc = VERR_TIMEOUT;
    return rc;
}

// Named threads with a handle that can be waited for with a time limit,
// cancelled, or given up.
//
// Threads started here run with cancellation disabled: a cancel request
// takes effect only inside waits that are marked for it (see
// os_thread_cancel_enable), so that no thread is ended while it holds a
// lock. Owners stop their threads cooperatively first (flags and wake-ups)
// and cancel only as the last step.
#pragma once

#include <cstdint>

struct os_thread;

// Thread procedure: one pointer argument, a pointer-sized result.
using os_thread_proc = void *(*)(void *arg);

// Attribute pair handed through to the start record; not interpreted here.
struct os_thread_attr {
    void *w[2];
};

// Default stack when neither the caller nor YX_THREAD_STACK_SIZE gives one.
constexpr uint32_t OS_THREAD_STACK_DEFAULT = 0x40000;
// After a cancel request, how long os_thread_wait_kill_exit waits again.
constexpr int32_t OS_THREAD_CANCEL_WAIT_MS = 200;

// Starts a joinable thread named name (registered as "<name>_xxxx" for its
// whole life). stack_size 0: YX_THREAD_STACK_SIZE, else 256 KiB. NULL on
// failure. A NULL name or procedure stops the process.
os_thread *os_thread_init2(const char *name, os_thread_proc proc, void *arg, uint32_t stack_size,
                           const os_thread_attr *attr_pair);
os_thread *os_thread_init(const char *name, os_thread_proc proc, void *arg, uint32_t stack_size);

// As os_thread_init, but the procedure may run on a spare thread: one that
// ran an earlier procedure started this way, with the same stack size, and
// now waits OS_THREAD_SPARE_MS for the next. For work that comes and goes
// many times a second, so that it costs no thread start each time. The
// handle is one procedure's: os_thread_wait returns once that procedure has
// returned (there is no join), os_thread_free gives it up, and
// os_thread_cancel refuses (-1), since the thread may run another's next.
// The thread's name is registered for the procedure's run only; what it
// leaves in its thread-local variables stays for the next.
os_thread *os_thread_init_spare(const char *name, os_thread_proc proc, void *arg,
                                uint32_t stack_size);
// How long a spare thread waits for its next procedure before it ends.
constexpr int32_t OS_THREAD_SPARE_MS = 2000;
// How many spare threads wait at most; one more ends at once.
constexpr uint32_t OS_THREAD_SPARES_MAX = 64;
// Ends the spare threads there are now: those waiting at once, one running a
// procedure as the procedure returns; and waits up to timeout_ms (-1: no
// limit) for all of them to be gone, joined, their thread-local state
// released. 0, or -2 when the time ran out first: the rest end on their own.
// Threads started after it are not ended.
int32_t os_thread_spares_exit(int32_t timeout_ms);
// Spare threads waiting now.
uint32_t os_thread_spares_waiting();

// Waits until the thread has finished (polling every 1 ms; timeout_ms -1:
// no limit), then joins it. 0 with the result stored when result is given;
// -2 when the time ran out first; -1 when the join failed (the thread is
// then detached). A second wait after a successful one gives 0 and NULL.
int32_t os_thread_wait(os_thread *t, int32_t timeout_ms, void **result);
// Asks the system to cancel the thread; 0, or -1.
int32_t os_thread_cancel(os_thread *t);
// Gives the handle up without waiting: detaches the thread unless it was
// joined, and releases the handle now, or when the thread ends.
void os_thread_free(os_thread *t);
// os_thread_wait; when it times out, a cancel request and a second wait of
// OS_THREAD_CANCEL_WAIT_MS (a thread that still runs is logged and left
// running); in every case os_thread_free. Returns the first wait's result.
int32_t os_thread_wait_kill_exit(os_thread *t, int32_t timeout_ms, void **result);
// Ends the calling thread; the end steps of its start still run.
[[noreturn]] void os_thread_exit(void *result);

// Marks a blocking wait as one where a cancel request may end the calling
// thread: returns the previous state for os_thread_cancel_restore. Only
// waits that hold no lock, or release it through a cleanup handler (or a
// destructor), may be marked.
int32_t os_thread_cancel_enable();
void os_thread_cancel_restore(int32_t old_state);

// Test seam: the calling thread's n-th next start fails as if the system
// had refused the thread (EAGAIN); 0 turns it off.
void os_thread_test_fail_start(int32_t n);

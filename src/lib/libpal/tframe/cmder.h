// Command-server threads: one named thread serving a queue of messages,
// posted functions and synchronous commands in order, with a periodic timer
// procedure between items.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/os/os_thread.h"

// Handed to every procedure, cleared before each call.
struct cmder_ctx {
    int32_t exit_req;                        // [0] set to 1: the thread leaves its loop
    const std::atomic<int32_t> *abandoned;   // [1] cmd_proc only: non-zero once the poster gave up
    int32_t reinit_req;                      // [2] set non-zero: init_proc runs again
    void *user_data;                         // [3] the cmder's user_data
    void *user;                              // [4] the served item's user value
};

using cmder_proc = void (*)(cmder_ctx *ctx);
using cmder_cmd_proc = int32_t (*)(int32_t cmd, void *arg, cmder_ctx *ctx);
using cmder_msg_proc = void (*)(int32_t id, void *payload, cmder_ctx *ctx, void *user);
using cmder_msg_free_proc = void (*)(void *user_data, void *user);
using cmder_func_proc = void (*)(void *arg);

// Filled by the owner (zero it first); every procedure may be NULL.
struct cmder_param {
    void *user_data;
    int32_t queue_max;          // 0: unbounded
    int32_t timer_interval_ms;  // 0: 1000; also the longest wait for work
    const char *name;           // thread name
    cmder_proc init_proc;       // first on the thread, and on a re-init request
    cmder_proc exit_proc;       // when the thread leaves its loop
    cmder_proc timer_proc;      // periodic
    cmder_cmd_proc cmd_proc;    // synchronous commands
    cmder_msg_proc msg_proc;    // messages
    cmder_msg_free_proc msg_free; // a message's user value, served or dropped
    const os_thread_attr *attr; // handed to os_thread_init2
};

enum : int32_t {
    CMDER_STARTING_STATUS = 0,
    CMDER_READY_STATUS = 1,
    CMDER_STOPPED_STATUS = 2,
};

struct cmder;
struct cmder_item; // a posted function

cmder *cmder_init(const cmder_param *p);
// Waits up to 1 s for the ready status; 0, or -1.
int32_t cmder_init_check(cmder *c);

// A message with a copy of len payload bytes. 0; -3 not ready or stopping;
// -4 no memory; -2 the push failed.
int32_t cmder_post_msg(cmder *c, int32_t id, const void *payload, uint32_t len, void *user,
                       int32_t timeout_ms);
// The text with its terminator as payload (none for NULL).
int32_t cmder_post_msg3(cmder *c, int32_t id, const char *text, void *user, int32_t timeout_ms);
int32_t cmder_post_str(cmder *c, const char *text);
int32_t cmder_post_str2(cmder *c, const char *text, void *user);

// A function to run on the cmder's thread. With auto_free the item frees
// itself once it has run (or was dropped); otherwise the caller ends it with
// cmder_wait_close_func. NULL when not ready, no memory or the push failed.
cmder_item *cmder_post_func_imp(cmder *c, const char *name, bool auto_free, cmder_func_proc proc,
                                void *arg);
int32_t cmder_post_func(cmder *c, const char *name, cmder_func_proc proc, void *arg);
cmder_item *cmder_post_func_wait(cmder *c, const char *name, cmder_func_proc proc, void *arg);
// Ends a function posted with cmder_post_func_wait: a function still queued
// is cancelled and never runs; a running one is waited for, count times
// 1 ms. 0 when the item is released; -1 when it still runs (the item then
// stays valid and the call may be repeated).
int32_t cmder_wait_close_func(cmder_item *h, int32_t count);

// Runs cmd through cmd_proc on the cmder's thread and returns its result;
// -4 without cmd_proc or no memory; -3 when not ready, stopping, or the
// command was dropped unrun at stop; -1 when it was still queued after
// timeout_ms and has been withdrawn; -2 when the push failed. A command
// that has started is waited for until it ends.
int32_t cmder_exec_wait2(cmder *c, int32_t cmd, void *arg, int32_t timeout_ms, void *user);
int32_t cmder_exec_wait(cmder *c, int32_t cmd, void *arg, int32_t timeout_ms);

// 0 once nothing is pending; -2 after timeout_ms; -4 as soon as *abort_flag
// is non-zero.
int32_t cmder_wait_idle(cmder *c, int32_t timeout_ms, const int32_t *abort_flag);
int32_t cmder_wait_ready(cmder *c, int32_t count);
int32_t cmder_pending(cmder *c);

// Stops the thread and frees the cmder. Posts are refused from the start of
// the call; items still queued are completed (-3 for commands), cancelled
// (functions) or handed to msg_free (messages). 0.
int32_t cmder_exit(cmder *c);

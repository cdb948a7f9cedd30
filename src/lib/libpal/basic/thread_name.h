// Process-wide registry of thread names: thread id -> "<name>_<4 hex digits>".
//
// Each thread registers and removes only its own entry. The label of a
// registered thread is "<registered name>_<tid>", else the bare tid; the log
// puts it into every line.
#pragma once

#include <cstdint>

// Starts the registry once (also done by the first os_thread_name_set).
// 0, or -1 when this first start failed; a failed start is not retried.
int32_t os_thread_name_init();
// Registers the calling thread as name + "_" + a 4-digit hex suffix that
// changes from one registration to the next, and gives threads other than
// the process's main thread that name in the kernel too. 0, or -1 when the
// registry is not running.
int32_t os_thread_name_set(const char *name);
// The calling thread's label into buf (cut to len - 1 characters); buf.
char *os_thread_name_get(char *buf, uint32_t len);
// Removes the calling thread's entry; 0.
int32_t os_thread_name_del();
// Closes the registry: afterwards set fails and every label is the bare
// tid. Safe to call more than once and while other threads still run.
void os_thread_name_exit();

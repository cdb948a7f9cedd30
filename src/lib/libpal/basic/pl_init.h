// Start and stop of the platform library.
#pragma once

#include <cstdint>

// Starts the platform library once: the descriptors inherited at process
// start are noted, then pl_os_init, os_socket_init_env, mem_init,
// pl_file_init, yxfile_init and pl_sysinfo_init run in that order. Logs
// "==>" on every call; a second call does nothing else. 0.
int32_t pl_init();
// Stops it once: pl_os_exit, os_thread_name_exit, the global log shutdown,
// yxfile_exit, pl_file_exit. A later call does nothing. 0.
int32_t pl_exit();

// The operating-system steps of the start: resource limits and mask 022,
// both random generators seeded from the system's secure source, the
// working-directory mutex, the signal handlers. 0.
int32_t pl_os_init();
// Stops the signal thread and frees the working-directory mutex. 0.
int32_t pl_os_exit();
// Fills the host facts of g_app, marking them valid last.
void pl_sysinfo_init();

// The process-wide socket environment: SIGPIPE is ignored, so that a write
// to a closed socket or pipe fails with EPIPE instead of ending the process.
// Always true.
bool os_socket_init_env();

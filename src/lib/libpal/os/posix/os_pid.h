// Waiting for children, wait statuses, and process utilities over /proc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_vector.h"

// Polls waitpid without blocking every 10 ms until the child changes state.
// 0 with *result = os_waitpid_status_2_eno(0, status); -2 when timeout_ms
// (-1: no limit) has passed, -1 when waitpid fails.
int32_t os_waitpid(int32_t pid, int32_t timeout_ms, int32_t *result);
// A raw wait status as a result: the exit code (0-255); the signal that
// ended the child ("[%s] pid=%d killed by the %d signal" logged when pid is
// above 0); the stop signal ("[%s] pid=%d stop by the %d signal"); -1 for
// anything else ("[%s] pid=%d wait_ret status=0x%x"). name NULL means "".
int32_t os_waitpid_status_2_eno(int32_t pid, int32_t status, const char *name);

int32_t os_process_id();
// SIGKILL; true on success. Ids below 1 are refused (they name groups).
bool os_kill9(int32_t pid);
// Ends the process and all its descendants found through /proc: they are
// stopped, sent SIGTERM and continued, and those still alive after a grace
// period get SIGKILL. True when none of them is left alive; false for an
// id below 1, a process that does not exist, or one that could not be
// ended.
bool os_kill_tree(int32_t pid);
// 0 halt, 1 poweroff, 2 reboot, through os_shell_run; true when it
// returned 0; false for another argument.
bool os_halt(int32_t how);
// Test seam: the runner of os_halt's commands (NULL restores os_shell_run).
using os_halt_runner = int32_t (*)(const char *command);
void os_halt_set_runner(os_halt_runner fn);

// True when "/proc/%u/" is a directory.
bool os_pid_exists(int32_t pid);
// The link "/proc/%u/exe" into (buf, size), cut at size - 1; 0, or -1 with
// buf "".
int32_t os_pid_exe_path(int32_t pid, char *buf, size_t size);
// The process's arguments joined by single blanks, empty ones skipped; one
// with a blank, tab, or quote char goes in double quotes with '\' before
// each '\' and '"' in it. Cut to the buffer. 0, or -1 when unreadable.
int32_t os_pid_cmdline(int32_t pid, char *buf, size_t size);
// The ids of the processes running the executable (a path, or a name
// looked up along PATH), compared by device and inode. An empty vector when
// there are none; NULL when the executable is not found or /proc cannot be
// listed. The caller frees the vector (pl_u32_vector_free).
pl_u32_vector *os_pid_find_by_exe(const char *exe);

// Raises the resource limit: soft and hard to unlimited, else the soft
// limit to the hard one. 0, or -1 (logged).
int32_t os_ulimit(int32_t resource);

// Forks; 0 in the parent (-1 when fork fails); the child reports
// "execl failed" on its standard error and exits with status 1.
int32_t os_fork_stub();

// Process descriptors, through the system calls themselves: the C
// library's wrappers and their header came late and, in some point
// releases, without C++ linkage. Each returns what the system call does
// (-1 with errno; ENOSYS on a kernel without them).
// A descriptor of the process pid, close-on-exec.
int os_pidfd_open(int32_t pid, uint32_t flags = 0);
// Sends sig to the process that pidfd names (no siginfo).
int32_t os_pidfd_send_signal(int pidfd, int sig);

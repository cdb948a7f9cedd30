// Plain shell runs, detached children and environment lists.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

// Runs "/bin/sh -c command" with the process's standard descriptors (and
// no other) and waits for it: the raw wait status, or -1 when it could not
// be started (logged "system [%s] error: ").
int32_t os_system1(const char *command);
// os_system1; a negative result as it is, else the status mapped by
// os_waitpid_status_2_eno.
int32_t os_system_eno(const char *command);
int32_t os_shell_run(const char *command);
// Formats into 8192 bytes and runs the text; a text that does not fit is
// not run: -1 with status -2.
int32_t os_shell_run_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Starts "/bin/sh -c command" with env merged over the current environment.
// Without wait: 0 once the child runs; the child is registered as detached
// and reaped later by os_reap_children (and by the next os_system3). With
// wait: the exit code (0-255), or -1 when a signal ended the child. -1 with
// the record filled: "build envp failed", "fork failed", "waitpid failed".
int32_t os_system3(const char *command, char *const *env, void *unused, int32_t wait, errp *err);

// A new NULL-terminated array: every entry of the current environment whose
// name the list does not set, in order, then the list's entries (an entry
// repeated in the list counts once, its last form; entries that are not
// "name=value" with a name are left out). The texts are shared; the caller
// frees only the array (os_free). NULL when out of memory.
char **os_envp_build(char *const *list);
// The same over a given base environment.
char **os_envp_build_from(char *const *base, char *const *list);

// The detached children: a fixed table that only os_system3 fills. Add
// returns false when the table is full. Reap waits (without blocking) for
// each registered child and forgets those that ended or are gone; it takes
// no lock. 0, or -1 when a wait failed for another reason.
bool os_detached_add(int32_t pid);
int32_t os_detached_reap();
// Number of registered children (for tests).
int32_t os_detached_count();

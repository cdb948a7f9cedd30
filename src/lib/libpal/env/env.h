// The running executable and the process environment.
#pragma once

#include <cstdint>

// ---- the executable ----

// The absolute path of the running executable: the target of
// "/proc/self/exe", else os_exe_get_path. 0, or -1 (buf "") when it cannot
// be found or does not fit.
int32_t os_exe_path(char *buf, uint32_t size);
// The path from the first word of "/proc/self/cmdline": a word beginning
// with "/" as it is, else resolved against the working directory with its
// directory part made canonical. 0, or -1 (logged).
int32_t os_exe_get_path(char *buf, uint32_t size);
// The executable's directory with its trailing "/". 0, or -1 (logged
// "os_exe_get_path error:").
int32_t os_exe_get_dir(char *buf, uint32_t size);

// ---- the environment ----

// The value of the variable, or NULL when it is unset.
const char *os_getenv(const char *name);
// A new heap copy (os_free) of the value, or NULL when it is unset.
char *os_getenv_dup(const char *name);
// The variable read as a size with unit suffixes ("256k", "1M"); 0 when it
// is unset or not a size.
uint64_t os_getenv_size(const char *name);

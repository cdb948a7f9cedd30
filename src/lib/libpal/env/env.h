// The process environment.
#pragma once

#include <cstdint>

// The value of the variable, or NULL when it is unset.
const char *os_getenv(const char *name);
// A new heap copy (os_free) of the value, or NULL when it is unset.
char *os_getenv_dup(const char *name);
// The variable read as a size with unit suffixes ("256k", "1M"); 0 when it
// is unset or not a size.
uint64_t os_getenv_size(const char *name);

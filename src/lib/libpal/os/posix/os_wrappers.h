// Thin wrappers of operating-system calls that the library uses.
#pragma once

#include <cstddef>
#include <cstdint>

// getcwd: buf, or NULL with errno.
char *os_getcwd(char *buf, size_t size);
// chdir: 0, or -1 with errno.
int32_t os_chdir(const char *path);

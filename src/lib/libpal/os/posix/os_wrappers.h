// Thin wrappers of operating-system calls that the library uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// getcwd: buf, or NULL with errno.
char *os_getcwd(char *buf, size_t size);
// chdir: 0, or -1 with errno.
int32_t os_chdir(const char *path);
// fopen: the stream, or NULL with errno. os_fopen2 is the same call, the
// entry point of the capture-file writer.
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fopen2(const char *path, const char *mode);

// Thin wrappers of operating-system calls that the library uses, and the
// resource limits of the platform start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// access: 0, or -1 with errno.
int32_t os_access(const char *path, int32_t mode);
// getcwd: buf, or NULL with errno.
char *os_getcwd(char *buf, size_t size);
// chdir: 0, or -1 with errno.
int32_t os_chdir(const char *path);
// fopen: the stream, or NULL with errno. os_fopen2 is the same call, the
// entry point of the capture-file writer.
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fopen2(const char *path, const char *mode);

// The directory of the named pipes: "/tmp".
const char *os_tmp_dir();
// 0 and -1, whatever the argument: operations with nothing to do here.
int32_t os_stub_ok(void *arg);
int32_t os_stub_fail(void *arg);

// Raises the limits of open files, file size and file locks as far as
// allowed (os_ulimit) and sets the file-creation mask 022. 0.
int32_t os_default_ulimits();

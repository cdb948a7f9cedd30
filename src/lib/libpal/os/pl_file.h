// The descriptor layer: small integer numbers for os_file objects, with 0,
// 1 and 2 bound to the standard input, output and error from start-up,
// every call routed through a replaceable operation table, and the
// redirection of the three standard files.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

struct os_file_stat;

// Eight slots in this fixed order. A file of a non-default table is that
// table's own object; handle gives the os_file behind it. The slots behave
// as the os_file calls of the same names: -1 (NULL) with the cause in errno,
// counts short only where a system call's would be. open is required; a
// missing close closes nothing, a missing handle means the object is the
// os_file itself, and a call through another missing slot fails with -1.
struct pl_file_ops {
    // A file opened with PL_OF_* flags, or NULL.
    os_file *(*open)(const char *name, uint32_t flags);
    // Releases the file: 0, or -1 (the file is released all the same).
    int32_t (*close)(os_file *file);
    os_file *(*handle)(os_file *file);
    int64_t (*seek)(os_file *file, int64_t off, int32_t whence);
    int32_t (*read)(os_file *file, void *buf, uint32_t len);
    int32_t (*write)(os_file *file, const void *buf, uint32_t len);
    int32_t (*pread)(os_file *file, void *buf, uint32_t len, int64_t off);
    int32_t (*pwrit)(os_file *file, const void *buf, uint32_t len, int64_t off);
};

// The standard files, opened once by pl_file_init.
extern os_file *g_pl_stdin;
extern os_file *g_pl_stdout;
extern os_file *g_pl_stderr;

// Opens the standard files through the current table (the process stops
// when one fails) and binds them to 0, 1 and 2. 0.
int32_t pl_file_init();
// Closes every file in the table, the standard files included. 0.
int32_t pl_file_exit();
// NULL goes back to the default table (closing what the other table
// opened); returns the table now current.
const pl_file_ops *pl_file_set_ops(const pl_file_ops *ops);

// ---- descriptors ----

// os_oflags (open_flags.h); the lowest free descriptor, or -1.
int32_t pl_open(const char *name, uint32_t oflags);
// 0 without closing for an empty slot or a standard file; -1 out of range.
int32_t pl_close(int32_t fd);
// NULL with status -4 for an empty or unknown descriptor.
os_file *pl_fd_get(int32_t fd);
int32_t pl_fd_find(const os_file *file);
// True when fd is 0, 1 or 2 and holds the standard file of that number.
bool pl_fd_is_std(int32_t fd, const os_file *file);
int32_t pl_read(int32_t fd, void *buf, uint32_t len);
int32_t pl_write(int32_t fd, const void *buf, uint32_t len);
int32_t pl_pread(int32_t fd, void *buf, uint32_t len, int64_t off);
int32_t pl_pwrite(int32_t fd, const void *buf, uint32_t len, int64_t off);
int64_t pl_lseek(int32_t fd, int64_t off, int32_t whence);
// Moves the file of old_fd to new_fd (closing what new_fd held unless it
// is a standard file); old_fd is free afterwards. Equal numbers leave a
// valid descriptor as it is. new_fd, or -1.
int32_t pl_dup2(int32_t old_fd, int32_t new_fd);

// ---- standard stream redirection ----

// Swaps the handle and read (write) function behind descriptors 0, 1 and
// 2; a NULL function leaves that descriptor alone. Buffered standard output
// and error are flushed first. One redirection is active at a time: another
// thread waits here until it is restored; the same thread may nest. True.
bool pl_std_redirect(void *in_handle, os_file_read_fn in_read, void *out_handle,
                     os_file_writ_fn out_write, void *err_handle, os_file_writ_fn err_write);
// Puts back what the matching pl_std_redirect saved (flushing first); false
// when no redirection of this thread is active.
bool pl_std_restore();

// ---- path operations ----

int32_t pl_access(const char *path, int32_t mode);
int32_t pl_unlink(const char *path);
int32_t pl_remove(const char *path);
int32_t pl_rename(const char *from, const char *to);
int32_t pl_link(const char *existing, const char *path);
int32_t pl_symlink(const char *target, const char *path);
int32_t pl_mkdir(const char *path, uint32_t mode);
int32_t pl_rmdir(const char *path);
// Not implemented: log "no imp!" and return -1.
int32_t pl_stat(const char *path, os_file_stat *st);
int32_t pl_lstat(const char *path, os_file_stat *st);

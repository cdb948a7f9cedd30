// Path-level file helpers: whole files read and written in one call.
#pragma once

#include <cstdint>
#include <cstdio>

// The file as text, without a leading UTF-8 byte-order mark; a heap text
// (os_free), NULL when the file cannot be opened or is empty. Reading is
// meant for text: the result ends at the first NUL byte.
char *os_cat(const char *path);
// Skips a UTF-8 byte-order mark at the start of the stream, else rewinds
// to offset 0. The seek result.
int os_fskip_bom(FILE *f);

// os_file_type code (os_stat.h) of stat following links: 0 when stat fails.
uint32_t os_stat_type(const char *path);

// 0 when the path is already a directory; else mkdir, then chown when both
// uid and gid are not -1.
int32_t os_mkdir_owner(const char *path, uint32_t mode, uint32_t uid, uint32_t gid);
int32_t os_mkdir2(const char *path, uint32_t mode);
int32_t os_mkdir(const char *path);
// Every missing directory of the path ('/' or '\' separate); the result of
// the last one (0 when it exists).
int32_t os_mkdirs(const char *path);
// os_mkdirs of the part before the last separator; -1 without one.
int32_t os_mkdirs_parent(const char *path);
int32_t os_rmdir(const char *path);
int32_t os_rmdir2(const char *path, void *arg1, void *arg2);

// 0, or -1 with errno.
int32_t os_remove(const char *path);
int32_t os_remove2(const char *path, void *arg1, void *arg2);
// A double-NUL spec: one element removes the path, type "X" the attribute
// named by the third element. Other types: status -37; a spec that does not
// split: status -2.
int32_t os_remove_spec_imp(const char *spec);

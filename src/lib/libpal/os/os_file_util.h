// Path-level file helpers: whole files read and written in one call, path
// tests, directory chains, removal (also by double-NUL spec), space and
// sparse checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- reading whole files ----

// Reads up to max bytes (UINT32_MAX: no limit) in 4096-byte blocks; with
// text a NUL is appended. The bytes as a heap block (os_free), their count
// (NUL included) in *len when len is given; NULL when the file cannot be
// opened or read, or when nothing was read and no NUL added.
void *os_file_read_all_imp(const char *path, uint32_t max, size_t *len, bool text);
void *os_file_read_all(const char *path, size_t *len);
char *os_file_read_text(const char *path);
void *os_file_read_max(const char *path, uint32_t max, size_t *len);
char *os_file_read_text_max(const char *path, uint32_t max);
// The file as text, without a leading UTF-8 byte-order mark; a heap text
// (os_free), NULL when the file cannot be opened or read or is empty. Reading is
// meant for text: the result ends at the first NUL byte.
char *os_cat(const char *path);
// Skips a UTF-8 byte-order mark at the start of the stream, else rewinds
// to offset 0. The seek result.
int os_fskip_bom(FILE *f);
// Writes EF BB BF; the number of items written (1).
size_t os_fwrite_bom(FILE *f);

// ---- writing whole files ----

// Creates the parent directories, then writes the text (without its NUL)
// as the whole file. 0, or -1 when the text is empty or the write or the
// close fails. Files are created 0644 under the file-creation mask.
int32_t os_file_write_str(const char *path, const char *text);
// The same for len bytes (len 0 gives -1).
int32_t os_file_write_bin(const char *path, const void *buf, size_t len);
// Copies src to dst; a dst ending with a separator receives src's file name.
// The parent directories of dst are created. 0, or -1 when either cannot be
// opened, when both name the same file (left untouched), or when a read,
// write or the close fails.
int32_t os_file_copy(const char *src, const char *dst);
// Creates the file unless it is a regular file, then sets its access and
// change times to the current second. 0 or -1.
int32_t os_file_touch_now(const char *path);
// Creates the parent directories, then creates or empties the file
// (mode 0644). 0 or -1.
int32_t os_file_create_empty(const char *path);

// ---- path tests ----

// os_file_type code (os_stat.h) of stat following links: 0 when stat fails.
uint32_t os_stat_type(const char *path);
bool os_is_file(const char *path);
bool os_is_dir(const char *path);
// str_safecopy(dst, size, src); returns dst.
char *os_path_copy(const char *src, char *dst, size_t size);

// ---- directories ----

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

// ---- removal: 0, or -1 with errno ----

int32_t os_unlink(const char *path);
int32_t os_remove(const char *path);
int32_t os_remove_path(const char *path, void *arg);
int32_t os_remove2(const char *path, void *arg1, void *arg2);
// remove, and rmdir when that fails.
int32_t os_remove_any(const char *path);
// A double-NUL spec: one element removes the path, type "X" the attribute
// named by the third element. Other types: status -37; a spec that does not
// split: status -2.
int32_t os_remove_spec_imp(const char *spec);
// With the low byte of plain set the name is a plain path.
int32_t os_remove_spec(const char *spec, uint32_t plain);
// The server's batch delete: a spec of one element is removed by
// os_remove_spec with plain, a longer one without; an empty one gives
// status -2.
int32_t os_remove_zz(const char *spec, uint32_t plain);

// ---- space and sparse checks ----

// Proves that the file (created 0644 when missing) may grow to size: it is
// extended and cut back to its length. 0, or -1.
int32_t os_file_save_space_check(const char *path, uint64_t size);
// 0 when the volume of the path's directory has at least size free bytes;
// 1 with msg (4096 bytes) "<dir> free=[<free>]  need=[<size>] not enough
// space" when it has not; -1 when its figures cannot be had.
int32_t os_disk_free_check(const char *path, uint64_t size, char *msg);
// 1 when files on the path's file system keep holes, 0 when not, -1 when
// the test could not be made. A scratch file is created exclusively beside
// the path (inside it when it is a directory) and removed.
int32_t os_sparse_probe(const char *path);
bool os_sparse_support(const char *path);

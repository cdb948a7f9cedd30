// File status, attributes and creation: the status record with its type
// codes, path attribute wrappers, applying a received status, recreating
// files, directories and links, unique names, mode texts, links and the
// working-directory helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

struct stat;

// os_file_type codes and marks.
enum : uint32_t {
    OS_FT_NONE = 0,
    OS_FT_DIR = 1,
    OS_FT_FILE = 2,
    OS_FT_CHAR = 3, // FIFO, character device and socket
    OS_FT_BLOCK = 5,
    OS_FT_MARK_LINK = 0x100,
    OS_FT_LINK = 0x102,
    OS_FT_MARK_JUNCTION = 0x200,
    OS_FT_MARK_WATTR = 0x800, // mode holds Windows attribute bits
};

// The system's file-status record. Converted records are zero-filled first,
// reserved words and padding included.
struct os_file_stat {
    uint32_t type;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    os_ftime atime;
    os_ftime mtime;
    os_ftime ctime;
    uint32_t nlink;
    uint32_t reserved;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    uint8_t reserved2[8];
    int64_t blksize;
    uint64_t blocks;
};

// The metadata applied to a file or used to recreate one.
struct os_file_setstat {
    const char *link_target;
    uint32_t type; // os_file_type with the marks 0x100, 0x200 and 0x800
    uint32_t mode;
    uint32_t alt_mode; // applied instead of mode when type carries 0x800
    uint32_t uid;
    uint32_t gid;
    int64_t atime; // seconds; 0: not given
    int64_t mtime;
    int64_t ctime;
    uint64_t extra;
};

// ---- status ----
int32_t os_stat(const char *path, os_file_stat *st);
int32_t os_lstat(const char *path, os_file_stat *st);
void os_file_stat_from_os(const struct stat *os, os_file_stat *st);
void os_file_stat_to_os(const os_file_stat *st, struct stat *os);
uint32_t os_mode_to_type(uint32_t mode);
bool os_file_is_empty(const char *path);
bool os_same_file(const char *a, const char *b);
// "drwxr-xr-x" style, 10 characters (size at least 11). Returns buf.
char *os_mode_str(uint32_t mode, char *buf, size_t size);
// 9 letters of Windows attributes (size at least 10). Returns buf.
char *os_wattr_str(uint32_t attr, char *buf, size_t size);
char *os_stat_mode_str(const os_file_stat *st, char *buf, size_t size);

// ---- path attribute wrappers: 0, or -1 with errno ----
int32_t os_chmod(const char *path, uint32_t mode);
// Never follows a final link: on a link it fails (EOPNOTSUPP).
int32_t os_lchmod(const char *path, uint32_t mode);
int32_t os_chown(const char *path, uint32_t uid, uint32_t gid);
int32_t os_lchown(const char *path, uint32_t uid, uint32_t gid);
uint32_t os_umask(uint32_t mask);
int32_t os_truncate(const char *path, int64_t len);
// atime and mtime; a time with seconds 0 is left as it is; ctime is not set.
int32_t os_utime_imp(const char *path, const os_file_times *t, bool follow);
int32_t os_utime(const char *path, const os_file_times *t);
int32_t os_lutime(const char *path, const os_file_times *t);
// overwrite 0: an existing new path fails with EEXIST.
int32_t os_rename2(const char *from, const char *to, uint32_t overwrite);
int32_t os_rename(const char *from, const char *to);
int32_t os_set_attrib(const char *path, uint32_t attr);

// ---- applying a received status: times, owner, then mode (without the
// set-id bits when the owner could not be set); 0 when all applied ----
int32_t os_set_file_fstat(os_file *f, const os_file_setstat *rec);
int32_t os_set_file_lstat(const char *path, const os_file_setstat *rec);
// The same for the entry name of the directory dir, never following a link.
int32_t os_set_file_lstat_at(int dir, const char *name, const os_file_setstat *rec);

// ---- creation ----
int32_t os_create_file_or_dir(const char *path, const os_file_setstat *rec);
int32_t os_create_from_spec(const char *spec, const os_file_setstat *rec);
// os_create_file_or_dir for the entry name of the directory dir (a
// descriptor; O_PATH will do), every step relative to dir and none through a
// link standing there; the parents of a directory are not made.
int32_t os_create_file_or_dir_at(int dir, const char *name, const os_file_setstat *rec);
// Makes an entry at a free temporary name of the directory dir (make:
// called with dir, the name and user; 0, or -1 with errno, EEXIST when the
// name is taken, and another is tried) and only then renames it over name
// in one step: whatever stood at name stays when the entry cannot be made
// or moved there (the temporary name is then removed). With dirs an empty
// directory at name gives its place too (one that holds anything stays:
// EISDIR, ENOTEMPTY or EEXIST, as the rename answers); without, a directory
// there fails the rename. An entry that already is the file at name (two
// names of one file) leaves name as it is. 0, or -1 with errno.
using os_replace_proc = int32_t (*)(int dir, const char *tmp, void *user);
int32_t os_replace_at(int dir, const char *name, bool dirs, os_replace_proc make, void *user);
int32_t os_touch(const char *path);
int32_t os_mknod(const char *path, uint32_t mode, uint64_t dev);
int32_t os_mkfifo(const char *path, uint32_t mode);
int32_t os_symlink(const char *target, const char *path);
int32_t os_link(const char *existing, const char *path);
// A new file "<prefix>_<16 letters and digits>", mode 0600; NULL when none
// could be made. The name goes to out when given.
os_file *os_file_create_unique(const char *prefix, char *out, size_t size);
// A new empty file of 15 random letters and digits (and the extension) in
// dir, mode 0600; its path to out when given. 0 or -1.
int32_t os_file_create_temp(const char *dir, const char *ext, char *out, size_t size);

// ---- links, working directory, command line ----
int32_t os_readlink_imp(const char *path, char *buf, size_t size);
int32_t os_readlink(const char *path, char *buf, size_t size);
// The link target as a path: a relative target is taken from the link's
// own directory. 0, or -1 (out untouched).
int32_t os_readlink_abs(const char *path, char *out, size_t size);
// rel resolved against base without links and without the working
// directory. Returns out.
char *realpath_mt(const char *base, const char *rel, char *out, size_t size);
// The canonical path of path as seen from dir; changes the process's
// working directory for a moment under the working-directory mutex.
char *os_realpath_in(const char *path, const char *dir, char *out, size_t size);
void os_cwd_mutex_init();
void os_cwd_mutex_exit();
// The arguments joined into one command line (str_argv_join) in out.
// Returns out ("" when the line cannot be built or does not fit).
char *os_cmdline_join(int32_t argc, char *const *argv, char *out, size_t size);

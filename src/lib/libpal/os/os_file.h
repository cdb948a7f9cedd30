// The virtual file object: one handle type for every file, device and
// pseudo-device opened by name, driven through its driver's operation table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "libpal/os/open_flags.h"

struct errp;
struct os_file_stat;

// A driver's operation table: 24 pointer-sized slots in this fixed order,
// shared by all files of the driver. Handles are the driver's own;
// descriptor-based drivers use the descriptor plus one.
//
// Every slot fails the way a system call does: -1, false or NULL with the
// cause in errno, which the callers read (os_file_vperror); a driver logs
// nothing for an ordinary failure. Counts are short only where a system
// call's would be (the end of a file, a pipe or device that had less), and
// a read gives 0 at the end. A slot the driver lacks is NULL; a call through
// a missing slot fails with an assertion, except where a slot says otherwise.
using os_file_read_fn = int32_t (*)(void *h, void *buf, uint32_t len);
using os_file_writ_fn = int32_t (*)(void *h, const void *buf, uint32_t len);

struct os_file_ops {
    // The driver's name; "/dev/<name>" selects a device driver.
    const char *name;
    // Opens a prepared name with PL_OF_* flags: the handle, or NULL. The
    // other openers fall back to it when they are missing, so it is required.
    void *(*init)(const char *name, uint32_t flags);
    // Opens with Windows-style access, share, disposition and attributes.
    void *(*wopen)(const char *name, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t attributes);
    // Opens with open(2) flags and mode.
    void *(*oopen)(const char *name, int32_t os_flags, uint32_t mode);
    // Opens an item of a double-NUL spec (type "X": an extended attribute).
    void *(*zopen)(const char *path, const char *type, const char *arg, uint32_t flags);
    // Releases the handle, even when it reports a failure (false). Required.
    bool (*exit)(void *h);
    // At the file position, which moves by the count.
    os_file_read_fn read;
    os_file_writ_fn writ;
    // At off; the file position stays.
    int32_t (*pread)(void *h, void *buf, uint32_t len, int64_t off);
    int32_t (*pwrit)(void *h, const void *buf, uint32_t len, int64_t off);
    // Vectored forms of the four above: count entries, the total moved.
    int32_t (*readv)(void *h, const struct iovec *list, int32_t count);
    int32_t (*writv)(void *h, const struct iovec *list, int32_t count);
    int32_t (*preadv)(void *h, const struct iovec *list, int32_t count, int64_t off);
    int32_t (*pwritv)(void *h, const struct iovec *list, int32_t count, int64_t off);
    // Flushes to stable storage. Optional at close of a sparse file.
    bool (*sync)(void *h);
    // Sets the length. Optional at close of a sparse file.
    bool (*truncate)(void *h, int64_t len);
    // whence 0 start, 1 current, 2 end: the new position.
    int64_t (*seek)(void *h, int64_t off, int32_t whence);
    // The position; optional (a sparse file's written end then is not
    // followed through read-position writes).
    int64_t (*offset)(void *h);
    // The length in bytes; optional where only the size calls need it.
    int64_t (*size)(void *h);
    // The OS_FILE_* controls below: false for a command the driver does
    // not serve.
    bool (*ioctl)(void *h, int32_t cmd, void *arg, uint32_t arg_len);
    void *reserved[4]; // NULL
};
static_assert(sizeof(os_file_ops) == 24 * sizeof(void *), "24 slots");

struct os_file {
    void *handle;
    const os_file_ops *ops;
    char *name;            // prepared name; for a double-NUL spec the whole spec
    uint64_t logical_size; // sparse mode: the largest end offset written
    uint8_t delete_on_close;
    uint8_t sparse;
    uint8_t zz_name;      // name is a double-NUL spec
    os_file_ops *own_ops; // private table after a redirect of read/writ
    char *model;          // device model, looked up once
    // Delete-on-close of an entry of a directory (os_file_set_close_del_at):
    // descriptor + 1 of the directory (0: none) and the entry's name there
    // (os_malloc); the close removes that entry, never a name looked up anew.
    int32_t at_dir;
    char *at_name;
};

// A resolver claims names for a driver of its own: resolve returns the
// table that serves the prepared name, or NULL when the name is not its own.
struct os_file_resolver {
    const char *name;
    const os_file_ops *(*resolve)(const char *name);
};

// Control commands of the ioctl slot.
enum : int32_t {
    OS_FILE_GET_INFO = 0,
    OS_FILE_GET_ERR_CLASS = 1,
    OS_FILE_FSTAT = 2,
    OS_FILE_GET_SPARSE_RANGES = 3,
    OS_FILE_SPARSE_SUPPORT = 4,
    OS_FILE_ZERO_RANGE = 5,
    OS_FILE_SET_TIMES = 6,
    OS_FILE_LOCK = 7,
    OS_FILE_READ_TIMEOUT = 8,
    OS_FILE_WRITE_TIMEOUT = 9,
    OS_FILE_SET_NAME = 10,
    OS_FILE_IOCTL11 = 11,
    OS_FILE_CHMOD = 12,
    OS_FILE_CHOWN = 13,
};

constexpr size_t OS_FILE_MODEL_SIZE = 128;

struct os_file_info {
    uint32_t type; // os_file_type code
    uint64_t size;
    uint64_t offset;
    uint32_t sector_size;
    char model[OS_FILE_MODEL_SIZE];
};

struct os_file_range {
    const void *data; // the caller's bytes of the range; drivers may ignore it
    uint64_t offset;
    uint64_t length;
};

// A time stamp; seconds 0 counts as not given where a time is applied.
struct os_ftime {
    int64_t sec;
    uint32_t nsec;
};

struct os_file_times {
    os_ftime atime;
    os_ftime mtime;
    os_ftime ctime;
};

// Lock types: exactly 3 unlocks; low nibble 1 shared, anything else
// exclusive; 0x10 fails at once instead of waiting.
enum : uint32_t {
    OS_FILE_LOCK_SH = 1,
    OS_FILE_LOCK_EX = 2,
    OS_FILE_LOCK_UN = 3,
    OS_FILE_LOCK_NB = 0x10,
};

struct os_file_lock_range {
    uint32_t type;
    uint64_t offset;
    uint64_t length; // 0: to the end of the file, however far it grows
};

struct os_file_set_name_arg {
    const char *name;
    uint8_t flag;
};

struct os_file_owner {
    uint32_t uid;
    uint32_t gid;
};

// The three words os_file_swap_io saves.
struct os_file_io_save {
    void *handle;
    os_file_read_fn read;
    os_file_writ_fn writ;
};

// ---- opening and closing ----
// New file, or NULL with errno set.
os_file *os_file_open(const char *name, uint32_t flags);
// os_file_open; a failure also fills e with the status of errno and its text.
os_file *os_file_open2s(const char *name, uint32_t flags, uint32_t mode, errp *e);
// Windows-style open; NULL on failure (EEXIST for a create-new of an
// existing path).
os_file *os_file_wopen(const char *name, uint32_t access, uint32_t share, void *security,
                       uint32_t disposition, uint32_t attributes);
// POSIX-style open with portable flags (open_flags.h) and a creation mode.
os_file *os_file_open_oflags(const char *name, uint32_t oflags, uint32_t mode);
// The three opens for the entry name of the directory dir (a descriptor;
// an O_PATH one will do), always on the local file driver: the entry is
// opened with O_NOFOLLOW, so a link standing there fails the open (ELOOP)
// rather than leading elsewhere. shown is the name the file keeps
// (os_file_name). With NAME_ZZ_END name is a double-NUL spec whose first
// element is the entry (type "X": one of its extended attributes, the
// handle holding its own duplicate of dir).
os_file *os_file_open_at(int dir, const char *name, uint32_t flags, const char *shown);
os_file *os_file_wopen_at(int dir, const char *name, uint32_t access, uint32_t share,
                          uint32_t disposition, uint32_t attributes, const char *shown);
os_file *os_file_open_oflags_at(int dir, const char *name, uint32_t oflags, uint32_t mode,
                                const char *shown);
// Whether a prepared name (os_file_name_prepare) is opened by the local
// file driver: a file system path, not a device of a driver of its own.
bool os_file_is_local_name(const char *prepared);
// A file object around a handle the driver ops already opened; the name is
// kept as given. NULL (the handle closed) when memory runs out.
os_file *os_file_attach(const os_file_ops *ops, void *handle, const char *name);
// Closes and releases the file; true when the driver closed it cleanly.
bool os_file_close(os_file *ctx);
int32_t os_file_close_cb(os_file *ctx);

// The name as the drivers see it, in out (size bytes, at least 4096): a
// leading "file://" removed; unless NAME_NO_FMT normalised, backslashes made
// slashes. Under NAME_NO_FMT the rest stays byte for byte. Returns out, or
// NULL (out empty, errno ENAMETOOLONG) for a name that does not fit: a name
// is never cut.
char *os_file_name_prepare(const char *name, uint32_t flags, char *out, size_t size);

// ---- front ends: one call of the driver's slot ----
int32_t os_file_read(os_file *ctx, void *buf, uint32_t len);
int32_t os_file_write(os_file *ctx, const void *buf, uint32_t len);
int32_t os_file_pread(os_file *ctx, void *buf, uint32_t len, int64_t off);
int32_t os_file_pwrit(os_file *ctx, const void *buf, uint32_t len, int64_t off);
int32_t os_file_readv(os_file *ctx, const struct iovec *list, int32_t count);
int32_t os_file_writv(os_file *ctx, const struct iovec *list, int32_t count);
int32_t os_file_preadv(os_file *ctx, const struct iovec *list, int32_t count, int64_t off);
int32_t os_file_pwritv(os_file *ctx, const struct iovec *list, int32_t count, int64_t off);
bool os_file_fsync(os_file *ctx);
bool os_file_ftruncate(os_file *ctx, int64_t len);
int64_t os_file_seek(os_file *ctx, int64_t off, int32_t whence);
int64_t os_file_offset(os_file *ctx);
int64_t os_file_size(os_file *ctx);
bool os_file_ioctl(os_file *ctx, int32_t cmd, void *arg, uint32_t arg_len);

// ---- control wrappers ----
bool os_file_get_info(os_file *ctx, os_file_info *info);
int32_t os_file_get_info_cb(os_file *ctx, os_file_info *info);
int32_t os_file_sector_size(os_file *ctx);
bool os_file_fstat(os_file *ctx, os_file_stat *st);
bool os_file_get_sparse_ranges(os_file *ctx, void *ranges);
bool os_file_sparse_support(os_file *ctx);
bool os_file_zero_range(os_file *ctx, const void *data, int64_t off, int64_t len);
bool os_file_set_times(os_file *ctx, const os_file_times *times);
bool os_file_lock(os_file *ctx, uint32_t type, int64_t off, int64_t len);
// Time-outs are clamped to 2000..600000 ms with a warning; -1 (no limit)
// passes as it is.
bool os_file_read_write_timeout(os_file *ctx, int32_t is_read, int32_t ms);
bool os_file_read_timeout(os_file *ctx, int32_t ms);
bool os_file_write_timeout(os_file *ctx, int32_t ms);
bool os_file_set_name(os_file *ctx, const char *name, uint32_t flag);
bool os_file_ioctl11(os_file *ctx, void *arg);
bool os_file_chmod(os_file *ctx, uint32_t mode);
bool os_file_chown(os_file *ctx, uint32_t uid, uint32_t gid);

// ---- accessors and small operations ----
// Handle minus one: the OS descriptor of a descriptor-based file.
int32_t os_file_fd(os_file *ctx);
void *os_file_handle(os_file *ctx);
const char *os_file_name(os_file *ctx);
bool os_file_set_close_del(os_file *ctx, uint32_t flag);
// The same for the entry name of the directory dir (taken over, also when
// it fails): the close removes that entry (for a double-NUL spec, its
// attribute) relative to dir, never a name looked up anew. flag 0 clears
// the mark and drops dir. False (mark cleared) without memory.
bool os_file_set_close_del_at(os_file *ctx, uint32_t flag, int dir, const char *name);
int32_t os_file_fsync_cb(os_file *ctx);
// Redirects this one file: stores the current handle, read and writ into
// save (when given), then sets the handle and, where not NULL, the read and
// writ functions. Other files of the driver are not affected. True.
bool os_file_swap_io(os_file *ctx, void *handle, os_file_read_fn read, os_file_writ_fn writ,
                     os_file_io_save *save);

// Registers a resolver in the first of 4 free entries; 0, or -1 when full.
int32_t os_file_add_resolver(const os_file_resolver *resolver);

// 0 no error, 1 I/O error, 2 device missing, 3 other; source 1 reads code as
// a Windows error code, anything else as a POSIX errno.
uint32_t os_err_class(int32_t source, int32_t code);
int32_t os_last_verr();
int32_t os_file_last_vperror(os_file *ctx, errp *e);
// 0 one element, 1 "S", 2 "A", 3 "X"; -1 otherwise.
int32_t os_file_zz_type(const char *spec);

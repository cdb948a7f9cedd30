// Server file handles: the files, devices and directories a session opened.
//
// A handle is a block device of the block layer (kind 1), an operating-system
// file (kind 2) or a directory (kind 3). Clients name a handle by its number
// in the session's own list ("fd": the list index + 1, never 0, for files
// and devices; directories count from QD_DIR_FD_BASE + 1); a number is
// looked up in the session's list before any handle memory is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/os/os_pathat.h"

struct bd_dev;
struct os_file;
struct os_dir;
struct os_dirent;
struct os_file_info;
struct os_file_stat;
struct os_file_times;
struct os_file_setstat;
struct qd_ctx;

constexpr uint32_t VF_MAGIC = 0x55aa55aa;

enum : int32_t {
    VF_KIND_BDEV = 1,
    VF_KIND_FILE = 2,
    VF_KIND_DIR = 3,
};

// Whether a kind-2 handle's plain read replies may go from its file as they
// go out (qd_read.cpp): a readable local regular file on a file system that
// holds its size in bytes, opened without O_DIRECT. None of that changes
// while the file is open, so it is learned once; only another writer's cut
// under a sliced reply changes the answer.
enum vf_from_file : int8_t {
    VF_FROM_FILE_UNKNOWN = 0,   // not learned yet
    VF_FROM_FILE_FIT = 1,       // such a file, opened for reading and writing
    VF_FROM_FILE_READ_ONLY = 2, // such a file, opened read-only: a read lease may be had
    VF_FROM_FILE_UNFIT = -1,    // read whole into the reply: no such file
    // Another writer cut the file under a sliced reply on its way: its later
    // replies are read whole first, so that it costs the client one ended
    // session at most.
    VF_FROM_FILE_CUT = -2,
};

// A kind-2 handle's read lease (qd_lease.h).
struct qd_read_lease;

struct vf_handle {
    os_file *file; // kind 2
    os_dir *dir;   // kind 3
    char *name;    // display name (os_malloc): URL passwords and secret keys masked
    uint32_t magic;
    int32_t kind;
    bd_dev *bd; // kind 1
    errp err;   // the last failed operation
    // Kind 3: an entry read but not yet sent (it did not fit its batch;
    // os_malloc, freed with the handle), and the status of a failed read,
    // which every later batch answers again.
    os_dirent *held;
    int32_t dir_status;
    // The account count of the handle budget this handle is charged to,
    // or NULL (handles made outside a session's open).
    void *charge;
    // Kind 2: whether its plain read replies go from the file, learned at
    // its first large read (zeroed: VF_FROM_FILE_UNKNOWN).
    vf_from_file from_file;
    // Kind 2: its read lease, made at its first reply that may go without a
    // copy; freed (qd_lease_free) before the descriptor is closed.
    qd_read_lease *lease;
    // Kind 1: the directories a device's paths open through (see
    // vf_open_at), os_malloc, closed after the device.
    int32_t *fds;
    uint32_t fd_count;
};

// A session's handles of one kind.
struct vf_list;

// Starts the block layer behind device opens, once. 0, or -1.
int32_t vf_init();
int32_t vf_exit();
// Whether vf_init has run (device opens create kind 1).
bool vf_bdev_enabled();

// ---- opening: the new handle goes into the session's list ----
// Handles with their list number in *fd (may be NULL). On failure NULL with
// the cause in e; nothing is added to the session.
vf_handle *vf_open(qd_ctx *ctx, const char *name, uint32_t flags, errp *e, uint32_t *fd = nullptr);
vf_handle *vf_open2(qd_ctx *ctx, const char *name, uint32_t flags, uint32_t mode, errp *e,
                    uint32_t *fd = nullptr);
vf_handle *vf_wopen(qd_ctx *ctx, const char *name, uint32_t access, uint32_t share, void *security,
                    uint32_t disposition, uint32_t attributes, errp *e, uint32_t *fd = nullptr);
vf_handle *vf_opendir(qd_ctx *ctx, const char *path, const char *filter, uint32_t flags, errp *e,
                      uint32_t *fd = nullptr);

// ---- opening a path the rules judged ----
// at is what the check handed back for the client's path (check_open_allowed
// and its kin). A local file or directory is opened relative to at's
// directory and never through a link standing at its name (ELOOP), so the
// handle holds the object the rules judged. The handle shows at.canon.
// Names that are no local files (a driver's device, another host or
// session) open by at.canon as the name forms do.
// vf_open_at: zz the elements after the path of a NAME_ZZ_END name (empty
// for a plain one). A device (BDEV) opens name, the client's text, whose
// local path the block layer then reaches through at's directory (held by
// the handle), as it reaches every further path the device names (members,
// bases, caches), each judged by the session's rules.
vf_handle *vf_open_at(qd_ctx *ctx, os_pathat &at, const char *name,
                      const std::vector<std::string> &zz, uint32_t flags, errp *e,
                      uint32_t *fd = nullptr);
vf_handle *vf_open2_at(qd_ctx *ctx, const os_pathat &at, uint32_t flags, uint32_t mode, errp *e,
                       uint32_t *fd = nullptr);
vf_handle *vf_wopen_at(qd_ctx *ctx, const os_pathat &at, uint32_t access, uint32_t share,
                       uint32_t disposition, uint32_t attributes, errp *e, uint32_t *fd = nullptr);
vf_handle *vf_opendir_at(qd_ctx *ctx, const os_pathat &at, const char *filter, uint32_t flags,
                         errp *e, uint32_t *fd = nullptr);

// ---- closing ----
// Closes a handle that is in no list. 0, or -1 when the object's close
// failed (the handle is freed all the same) or the handle is invalid.
int32_t vf_close(vf_handle *h);
int32_t vf_closedir(vf_handle *h);
// Closes the session's handle of number fd and removes it from the list;
// name (4096 bytes, may be NULL) receives its display name. 0; -1 for a
// number that is not open in this session (e: -4 "Invalid handle."); -2
// when the object's close failed (e: its cause; the handle is gone all the
// same).
int32_t qd_close_file(qd_ctx *ctx, uint32_t fd, char *name, errp *e = nullptr);
int32_t qd_close_dir(qd_ctx *ctx, uint32_t fd, char *name, errp *e = nullptr);

// ---- handle lookup ----
// The session's open file (kinds 1, 2) or directory of a received "fd";
// NULL for 0, a value with high bits, or a number not open in this session.
vf_handle *vf_file_of(qd_ctx *ctx, int64_t fd);
vf_handle *vf_dir_of(qd_ctx *ctx, int64_t fd);

// ---- operations: invalid handles give -1 ----
int32_t vf_read(vf_handle *h, void *buf, uint32_t len);
int32_t vf_pread(vf_handle *h, void *buf, uint32_t len, int64_t offset);
int32_t vf_write(vf_handle *h, const void *buf, uint32_t len);
int32_t vf_pwrite(vf_handle *h, const void *buf, uint32_t len, int64_t offset);
int32_t vf_ftruncate(vf_handle *h, uint64_t size);
// The new offset, or -1 (a refused device seek included).
int64_t vf_seek(vf_handle *h, int64_t offset, int32_t whence);
int32_t vf_fsync(vf_handle *h);
int32_t vf_flock(vf_handle *h, uint32_t type, int64_t offset, int64_t len);
int32_t vf_finfo(vf_handle *h, os_file_info *info);
// The size, or all ones.
uint64_t vf_size(vf_handle *h);
int32_t vf_fstat(vf_handle *h, os_file_stat *st);
int32_t vf_futime(vf_handle *h, const os_file_times *times);
int32_t vf_set_file_fstat(vf_handle *h, const os_file_setstat *rec);
const char *vf_get_fh_path(vf_handle *h);
int32_t vf_set_read_timeout(vf_handle *h, int32_t ms);
int32_t vf_set_write_timeout(vf_handle *h, int32_t ms);

// ---- support ----
bool vf_is_invalid_handle(const vf_handle *h);
// The handle's error into e; -4 "Invalid handle." for an invalid handle.
int32_t vf_vperror(const vf_handle *h, errp *e);
// Records errno as the failure of func on a file handle (a read made on
// its descriptor outside these calls).
void vf_fail_errno(vf_handle *h, const char *func);
// The display name; "" for an invalid handle.
const char *vf_get_name(const vf_handle *h);
os_file *vf_get_os_handle(vf_handle *h);
os_dir *vf_get_dir_handle(vf_handle *h);
os_file *vf_get_os_handle2(qd_ctx *ctx, vf_handle *h);
os_dir *vf_get_dir_handle2(qd_ctx *ctx, vf_handle *h);
int32_t vf_check_handle(const vf_handle *h);
int32_t vf_unsupported();
// The display form of a name: a URL's password and the values of its secret
// query keys masked. A new text (os_free), or NULL without memory.
char *vf_display_name(const char *name);

// ---- the handle budget ----
// Open handles of all sessions together at most total, of the sessions of
// one account together at most per_account (0: no limit), so that what
// logged-in sessions hold stays below the process's descriptor limit with
// room for logins, and one account leaves room for the others. An open
// past either is answered "Too many open files". Set at the server's start.
void vf_set_handle_budget(int64_t total, int64_t per_account);
// Handles open in all sessions together.
int64_t vf_handles_open();

// ---- the lists ----
// Numbers of a list run from base + 1; the session's directories start at
// QD_DIR_FD_BASE, so that no directory shares its number with a file.
vf_list *vf_list_new(uint32_t base = 0);
constexpr uint32_t QD_DIR_FD_BASE = 0x40000000;
// Closes every handle of the list and frees it.
void vf_list_free(vf_list *l);
// Takes the handle; its number (index + 1), or 0.
uint32_t vf_list_add(vf_list *l, vf_handle *h);
size_t vf_list_count(const vf_list *l);
// The handle of a number, or NULL.
vf_handle *vf_list_get(const vf_list *l, uint32_t num);
// Closes one handle. 0, or -1 for a number that is not open.
int32_t vf_list_close(vf_list *l, uint32_t num);
// The display name of the i-th open handle (in order), or NULL.
const char *vf_list_name_at(const vf_list *l, size_t i);
// Closes every directory, then every file of the session.
void vf_close_all(qd_ctx *ctx);

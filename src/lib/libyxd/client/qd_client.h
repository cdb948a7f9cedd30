// The protocol client: one session per server connection, its login,
// requests and replies, the resume of a broken connection, and the calls on
// remote files and the ioctl and ioctl2 sub-commands built on it.
//
// Objects are told apart by their first word: 0 session, 1 file handle,
// 2 directory context. A session and its objects are used by one thread at a
// time; yxd_cli_req_stop may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_stat.h"
#include "libpack/codec/zcomp.h"
#include "libpack/msg/blobmsg.h"
#include "libpal/comm/verr.h"
#include "libyxd/proto/yxd_proto.h"

// Results of the internal request functions.
enum : uint32_t {
    CLI_OK = 0,
    CLI_NET_ERROR = 1,
    CLI_DATA_ERROR = 2, // bad magic, a reply that fails the parse or its checks
    CLI_TIMEOUT = 3,    // nothing arrived in time; every call of a dead session
    CLI_SRV_ERROR = 4,  // the server's errno and text are kept
    CLI_NO_MEMORY = 5,
    CLI_USER_STOP = 6, // the stop request or the abort check ended the I/O
    CLI_UNPACK_ERROR = 7,
    CLI_LEN_ERROR = 8, // short head or body
    CLI_BAD_LIST = 9,  // a double-NUL path list without its end
    CLI_NEED_NEWER = 10,
};

enum : uint32_t {
    YXD_CLI_KIND_SESSION = 0,
    YXD_CLI_KIND_HANDLE = 1,
    YXD_CLI_KIND_DIR = 2,
};

struct yxd_cli_handle;
struct yxd_cli_dir;

struct yxd_cli {
    uint32_t kind; // 0
    net_conn nc;
    uint8_t srv_ver_byte;
    char lkey[41];
    char url[8192];
    char log_file[4096];
    char *host;
    uint32_t port;
    int32_t read_timeout;    // ms
    int32_t write_timeout;   // ms
    int32_t connect_timeout; // ms, kept for the reconnect of a resume
    errp *err;
    char *user;
    char *password;
    uint32_t os_type;
    int32_t srv_errno;
    char srv_errno_str[4096];
    blob_buf req;
    uint8_t *reply;
    size_t reply_cap;
    size_t reply_len; // padded length of the last reply
    uint32_t block_size;
    zcomp unpacker;
    char ver[32];
    uint8_t allow_shell;
    uint8_t f182, f153, f164, f185, f1816;
    uint8_t windows;
    uint8_t fixing;
    uint8_t dead;
    uint8_t resume;
    uint8_t tls; // the scheme was yxps: the peer is a verified TLS server
    uint32_t last_code;
    uint64_t cmd_send_count;
    uint64_t srv_ctx_id;
    uint32_t fault;
    std::vector<yxd_cli_handle *> handles;
    std::vector<yxd_cli_dir *> dirs;
};

struct yxd_cli_handle {
    uint32_t kind; // 1
    yxd_cli *session;
    char *path;
    uint32_t mode;
    uint64_t fd;
    uint64_t offset;
    uint8_t read_timeout_pending;
    uint8_t write_timeout_pending;
};

// A remote directory being listed: entry lines fetched a buffer at a time.
struct yxd_cli_dir {
    uint32_t kind; // 2
    yxd_cli *session;
    uint64_t fd;
    char *buf;         // buf_size bytes of listing text and one for its NUL
    uint32_t buf_size; // the session's block size when the buffer was made
    int32_t cursor;    // next line; -1: refill
    int32_t filled;
    os_dirent entry; // the entry handed out last
    uint64_t count;  // entries handed out (set by a seek)
};

// ---- library ----
// Once per process; also installs the client as the block layer's
// remote-device driver.
int32_t yxd_cli_init();
void yxd_cli_block_install();
void yxd_cli_lib_exit();

// ---- sessions ----
// url: yxp://user:password@host[:port]/?query or yxps://... Query keys
// connect_timeout, read_timeout, write_timeout (s) and pack (codec name).
// The session, or NULL with the cause in errp (required).
yxd_cli *yxd_cli_connect3_imp(const char *url, net_abort_check *abort, bool login, char *scratch,
                              errp *e);
yxd_cli *yxd_cli_connect3(const char *url, net_abort_check *abort, bool login, errp *e);
yxd_cli *yxd_cli_connect(const char *url, net_abort_check *abort, errp *e);
yxd_cli *yxd_cli_connect_default(const char *url, errp *e);
yxd_cli *yxd_cli_connect_nologin(const char *url, errp *e);
// Closes every handle, logs out and frees the session: the send's result.
int32_t yxd_cli_exit(yxd_cli *cli);
// Frees the session without a word to the server; 0.
int32_t yxd_cli_exit_nologout(yxd_cli *cli);
int32_t yxd_cli_reconnect(yxd_cli *cli);

// Test seam: how the connect and the reconnect of a resume open a session's
// connection (net_open3 unless replaced; opts holds the connect timeout and
// socket buffer size). Returns the previous opener, NULL for net_open3.
struct sock_tcp_opts;
using yxd_cli_opener = int32_t (*)(net_conn *nc, const char *url, sock_tcp_opts *opts, errp *e);
yxd_cli_opener yxd_cli_set_opener(yxd_cli_opener fn);

// ---- errors (object: session, handle or directory context) ----
const char *yxd_cli_last_error_str(const void *obj);
int32_t yxd_cli_last_errno(const void *obj);
int32_t yxd_cli_set_last_errno(void *obj, int32_t code);
int32_t yxd_cli_copy_last_error(const void *obj, errp *e);
// The session of any object, and the object's server handle in *fd.
yxd_cli *cli_get_ctx(const void *obj, uint64_t *fd);
const char *client_status_name(uint32_t status);
// Fills the session's error record from a status; the status.
uint32_t yxd_cli_set_last_error(yxd_cli *cli, uint32_t status);

// ---- settings and facts ----
int32_t yxd_cli_enable_resume(yxd_cli *cli);
int32_t yxd_cli_disable_resume(yxd_cli *cli);
int32_t yxd_cli_req_stop(yxd_cli *cli);
int32_t yxd_cli_set_fault(yxd_cli *cli, uint32_t state);
void yxd_cli_clear_abort_check(yxd_cli *cli);
int32_t yxd_cli_get_os_type(yxd_cli *cli, uint32_t *out);
bool yxd_cli_is_windows_srv(const yxd_cli *cli);
bool yxd_cli_feature_182(const void *obj);
bool yxd_cli_allow_shell(const void *obj);
int32_t yxd_cli_get_pack_id(const void *obj);
// True when the session's server is at least ver (a refused gate fills the
// record with VERR_NOT_IMPLEMENTED and the upgrade text).
bool yxd_cli_ver_gate(yxd_cli *cli, const char *ver);

// ---- requests (internal) ----
// Starts a request in the session's buffer; NULL without memory.
blob_buf *cli_req_begin(yxd_cli *cli);
uint32_t cli_send_request(yxd_cli *cli, uint8_t code);
uint32_t client_recv_response(yxd_cli *cli);
uint32_t client_recv_response_imp(yxd_cli *cli);
// Lax parse of the last reply: errno and errno_str first, then the
// policy's fields, all required when errno is 0. CLI_OK, CLI_SRV_ERROR
// (srv_errno and srv_errno_str set) or CLI_DATA_ERROR.
uint32_t cli_reply_parse(yxd_cli *cli, const blobmsg_policy *pol, int32_t count, blob_attr **tb);
// Send, receive, parse.
uint32_t cli_exchange(yxd_cli *cli, uint8_t code, const blobmsg_policy *pol, int32_t count,
                      blob_attr **tb);
uint32_t cli_login(yxd_cli *cli, const char *user, const char *password);
uint32_t cli_init1(yxd_cli *cli, const char *user, const char *password);
uint32_t cli_init3(yxd_cli *cli, const char *user, const char *password);
int32_t yxd_cli_measure_ping(void *cli);

// ---- ioctl and ioctl2 ----
// len -1: data is a text sent with its NUL. The send alone, no reply awaited.
uint32_t cli_file_ioctl_send(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len);
// len -1: data is a text sent with its NUL.
uint32_t cli_file_ioctl(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len);
// The answer (cut to size) copied to out when given; its length in *olen.
uint32_t cli_ioctl2_copy(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len,
                         void *out, int32_t size, int32_t *olen);
int32_t yxd_cli_ioctl2(void *obj, int32_t cmd, const void *data, int32_t len, void *out,
                       int32_t size, int32_t *olen);
// As yxd_cli_ioctl2, the answer left in the session's reply buffer: *out
// points at it (cut to size) until the session's next request.
uint32_t cli_ioctl2_alloc(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len,
                          const void **out, int32_t size, int32_t *olen);
int32_t yxd_cli_ioctl2_alloc(void *obj, int32_t cmd, const void *data, int32_t len,
                             const void **out, int32_t size, int32_t *olen);
// As yxd_cli_ioctl2, the answer read as text: terminated inside out
// (size - 1 bytes at most), so it can be parsed and logged.
uint32_t cli_ioctl2_text(yxd_cli *cli, uint64_t fd, int32_t cmd, const char *data, char *out,
                         int32_t size);

// ---- server information ----
int32_t yxd_cli_info(yxd_cli *cli, char *out, size_t size);
int32_t yxd_cli_lsblk(yxd_cli *cli, char *out, size_t size);
// The server's log file path, kept from the connect; NULL before 1.8.2.
const char *yxd_cli_log_path(yxd_cli *cli);

// ---- directories and file status ----
// pattern NULL: every entry. A flag needs a server of 1.8.5 or newer.
yxd_cli_dir *yxd_cli_opendir(yxd_cli *cli, const char *path, const char *pattern, int32_t flag);
yxd_cli_dir *yxd_cli_opendir_simple(yxd_cli *cli, const char *path);
// The next entry (valid until the next call), or NULL: at the end with
// error code 0, else on failure.
os_dirent *yxd_cli_readdir(yxd_cli_dir *d);
int32_t yxd_cli_closedir(yxd_cli_dir *d);
// The listing's position: the lines read so far, "." and ".." included
// although they are not handed out, or the position of the last seek and
// the lines read since. A listing without a pattern resumes after the last
// entry handed out when a new listing of the same directory seeks to it.
// (With a pattern the server also counts the entries the pattern passes
// over, which the client never sees.)
uint64_t yxd_cli_dir_count(const yxd_cli_dir *d);
// Moves the server's listing to pos (a count above) and refills from there.
int32_t yxd_cli_seekdir(yxd_cli_dir *d, uint64_t pos);
// One entry line (long layout) of the path.
int32_t yxd_cli_file_ldirent(yxd_cli *cli, const char *path, uint32_t flags, os_dirent *out);
// Parses one entry line (tabs between fields, no line end) in place into
// out: every field present, numbers whole, name and link target unescaped.
bool cli_parse_dirent(os_dirent *out, bool long_form, char *line);
int32_t yxd_cli_stat(yxd_cli *cli, const char *path, os_file_stat *out);
int32_t yxd_cli_lstat(yxd_cli *cli, const char *path, os_file_stat *out);
int32_t yxd_cli_fstat(yxd_cli_handle *h, os_file_stat *out);

// The volume that holds a path.
struct yxd_cli_statfs_info {
    uint32_t flags;
    uint32_t name_len;
    uint32_t reserved;
    uint64_t avail_bytes;
    uint64_t free_bytes;
    uint64_t total_bytes;
    char fs_name[16];
    char vol_name[256];
};
int32_t yxd_cli_statfs(yxd_cli *cli, const char *path, yxd_cli_statfs_info *out);
// Closes a directory context: closedir on the server with logout, then
// frees it (removed from the session's list with unlink).
int32_t yxd_cli_close_dir_imp(yxd_cli_dir *d, bool unlink, bool logout);

// ---- files ----
// The record the information call fills.
struct yxd_cli_file_info {
    uint32_t type;
    uint64_t size;
    uint64_t offset;
    uint32_t sector_size;
    char name[128];
};

// mode 0x80000: path is a list of NUL-ended names ending with an empty one.
yxd_cli_handle *yxd_cli_open(yxd_cli *cli, const char *path, uint32_t mode);
yxd_cli_handle *yxd_cli_open2(yxd_cli *cli, const char *path, int32_t flag, uint32_t mode);
yxd_cli_handle *yxd_cli_wopen(yxd_cli *cli, const char *path, uint32_t desire_access,
                              uint32_t share_mode, const void *sec_attrib, uint32_t creat_disp,
                              uint32_t flag_attrib, uint32_t temp_handle);
// Closes with the set-stat record applied by the server; the handle is
// freed whatever the answer.
int32_t yxd_cli_close_stat(yxd_cli_handle *h, const os_file_setstat *r);
// Frees a handle's memory alone: no request, no change to the session's list.
void cli_free_handle(yxd_cli_handle *h);
// The lock record of control type 7.
struct yxd_cli_lock {
    uint32_t type;
    uint64_t offset;
    uint64_t len;
};
int32_t yxd_cli_futime(yxd_cli_handle *h, const os_file_times *t);
int32_t yxd_cli_flock(yxd_cli_handle *h, uint32_t type, uint64_t offset, uint64_t len);
// Pattern writes: the set-up (nothing sent before 1.6.2), then writes of
// len bytes at offset; the bytes written, or -1.
int32_t yxd_cli_pwritex_init(yxd_cli_handle *h, uint32_t fill, uint32_t chunk);
int64_t yxd_cli_pwritex(yxd_cli_handle *h, uint32_t fill, uint32_t len, int64_t offset);
// Internal request functions of the control call.
uint32_t cli_fstat(yxd_cli *cli, uint64_t fd, os_file_stat *out);
int32_t yxd_cli_close(yxd_cli_handle *h);
int64_t yxd_cli_seek(yxd_cli_handle *h, int64_t offset, int32_t whence);
int32_t yxd_cli_fsync(yxd_cli_handle *h);
int32_t yxd_cli_ftruncate(yxd_cli_handle *h, int64_t len);
int32_t yxd_cli_finfo(yxd_cli_handle *h, yxd_cli_file_info *info);
int64_t yxd_cli_get_size(yxd_cli_handle *h);
int64_t yxd_cli_get_dev_offset(yxd_cli_handle *h);
// The handle-level control call: command 0 fills a yxd_cli_file_info; other
// commands go to the server as ioctl sub-commands with (data, len).
int32_t yxd_cli_ioctl(void *obj, int32_t cmd, void *data, int32_t len);
const char *yxd_cli_handle_path(const yxd_cli_handle *h);
// offset -1: at the handle's position. Bytes moved, or -1.
int64_t yxd_cli_read(yxd_cli_handle *h, void *buf, size_t len, int64_t offset);
int64_t yxd_cli_write(yxd_cli_handle *h, const void *buf, size_t len, int64_t offset);
// One exchange of len plain bytes; the reply's data, still packed by the
// session's codec, lands in buf (cap bytes) and its length in *packed_len.
// The plain length, or -1 (status 7 when the packed data exceeds cap).
int64_t yxd_cli_read_raw(yxd_cli_handle *h, void *buf, size_t cap, size_t len, uint32_t *packed_len,
                         int64_t offset);
int64_t yxd_cli_write_raw(yxd_cli_handle *h, const void *packed, size_t plain_len,
                          size_t packed_len, int64_t offset);
int32_t yxd_cli_set_fd_read_timeout(yxd_cli_handle *h, int32_t ms);
int32_t yxd_cli_set_fd_write_timeout(yxd_cli_handle *h, int32_t ms);

// ---- path and handle commands (object: session or handle) ----
int32_t yxd_cli_mkdir(void *obj, const char *path);
int32_t yxd_cli_mkdirs(void *obj, const char *path);
int32_t yxd_cli_remove(void *obj, const char *path);
int32_t yxd_cli_rmdir(void *obj, const char *path);
int32_t yxd_cli_remove2(void *obj, const char *path, uint8_t flag);
int32_t yxd_cli_rmdir2(void *obj, const char *path, uint8_t flag);
int32_t yxd_cli_access(void *obj, const char *path, uint32_t mode);
int32_t yxd_cli_mkdir2(void *obj, const char *path, uint32_t mode);
int32_t yxd_cli_mknod(void *obj, const char *path, uint32_t mode, uint64_t dev);
int32_t yxd_cli_mkfifo(void *obj, const char *path, uint32_t mode);
// new_name becomes a hard link of existing.
int32_t yxd_cli_link(void *obj, const char *existing, const char *new_name);
// link becomes a symbolic link to target.
int32_t yxd_cli_symlink(void *obj, const char *target, const char *link);
int32_t yxd_cli_set_attrib(void *obj, const char *path, uint32_t attrib);
int32_t yxd_cli_rename(void *obj, const char *old_path, const char *new_path, uint8_t flag);
int32_t yxd_cli_truncate(void *obj, const char *path, int64_t len);
int32_t yxd_cli_utime(void *obj, const char *path, const os_file_times *t);
int32_t yxd_cli_lutime(void *obj, const char *path, const os_file_times *t);
int32_t yxd_cli_chmod(void *obj, const char *path, uint32_t mode);
int32_t yxd_cli_lchmod(void *obj, const char *path, uint32_t mode);
int32_t yxd_cli_chown(void *obj, const char *path, uint32_t uid, uint32_t gid);
int32_t yxd_cli_lchown(void *obj, const char *path, uint32_t uid, uint32_t gid);
int32_t yxd_cli_set_name(yxd_cli_handle *h, const char *name, uint8_t flag);
int32_t yxd_cli_fchmod(yxd_cli_handle *h, uint32_t mode);
int32_t yxd_cli_fchown(yxd_cli_handle *h, uint32_t uid, uint32_t gid);
int32_t yxd_cli_fclose_del(yxd_cli_handle *h, uint8_t flag);
int32_t yxd_cli_set_file_fstat(yxd_cli_handle *h, const os_file_setstat *r);
// The server closes the handle before it applies the record.
int32_t yxd_cli_set_file_lstat(yxd_cli_handle *h, const os_file_setstat *r);
int32_t yxd_cli_set_file_stat(void *obj, const char *path, const os_file_setstat *r);
int32_t yxd_cli_create_file_stat(void *obj, const char *path, const os_file_setstat *r);
// list: a double-NUL path list.
int32_t yxd_cli_create_file_stat2(void *obj, const char *list, const os_file_setstat *r);
int32_t yxd_cli_update(void *obj, bool force);

// ---- answer-carrying commands ----
// Text answers are terminated inside out; the calls named "answer length"
// give the bytes copied, else 0; -1 on failure.
int32_t yxd_cli_conf_get(void *obj, char *out, int32_t size); // answer length
// "user" and "passwd" go out enciphered under the login key, only on a
// yxps session that logged in by challenge and only both non-empty; any
// other text holding them fails here, VERR_INVALID_PARAMETER in the record.
int32_t yxd_cli_conf_set(void *obj, const char *text);
int32_t yxd_cli_var_get(void *obj, const char *name, const char *value, char *out, int32_t size);
int32_t yxd_cli_statvfs(void *obj, const char *path, uint64_t out[11]);
int32_t yxd_cli_readlink(void *obj, const char *path, char *out, int32_t size); // answer length
int32_t yxd_cli_llsxattr(void *obj, const char *path, char *out, int32_t size); // answer length
int32_t yxd_cli_lgetxattr(void *obj, const char *path, const char *name, void *out,
                          int32_t size); // answer length
int32_t yxd_cli_lrmxattr(void *obj, const char *path, const char *name);
int32_t yxd_cli_lsetxattr(void *obj, const char *path, const char *name, const void *value,
                          size_t len, int32_t flags);
int32_t yxd_cli_cdir_mt(void *obj, char *dir, int32_t size, const char *name);
int32_t yxd_cli_realpath_mt(void *obj, const char *base, const char *path, char *out, int32_t size);
int32_t yxd_cli_umask(void *obj, uint32_t mask, uint32_t *out);
int32_t yxd_cli_get_crc32(void *obj, const char *path, uint32_t *out);
int32_t yxd_cli_smart_scan(void *obj, char *out, int32_t size);
int32_t yxd_cli_smart_info(void *obj, const char *dev, char *out, int32_t size);
int32_t yxd_cli_smart_test(void *obj, const char *dev, const char *kind, char *out, int32_t size);
int32_t yxd_cli_smart_abort(void *obj, const char *dev, char *out, int32_t size);
int32_t yxd_cli_run_shell_cmd(void *obj, const char *cmd, char *out, int32_t size);
int32_t yxd_cli_hash_init(yxd_cli_handle *h, uint32_t algos, uint32_t block_size, uint8_t flag,
                          const char *state);
int32_t yxd_cli_hash_cal(yxd_cli_handle *h, int64_t offset, uint32_t len, char *out, int32_t size);
int32_t yxd_cli_hash_get(yxd_cli_handle *h, uint32_t index, char *out, int32_t size);
// No buffer: 0 without a request.
int32_t yxd_cli_hash_get2(yxd_cli_handle *h, char *out, int32_t size);
// Servers before 1.6.3 are not asked: 1023.
int32_t yxd_cli_get_caps(yxd_cli_handle *h, uint64_t *out);
int32_t yxd_cli_bcount_init(yxd_cli_handle *h, int32_t unused, uint32_t read_size, uint8_t flag,
                            const char *state);
int32_t yxd_cli_bcount_cal(yxd_cli_handle *h, int64_t offset, uint32_t len, char *out,
                           int32_t size);
int32_t yxd_cli_chain_read(yxd_cli_handle *h, const void *req, int32_t len, void *out,
                           int32_t size);
int32_t yxd_cli_chain_write(yxd_cli_handle *h, const void *req, int32_t len, void *out,
                            int32_t size);
int32_t yxd_cli_vss_mount(void *obj, const char *text, char out[4096]);
int32_t yxd_cli_ioctl2_10112(void *obj);
// *out 1 exactly when the server's "allow_set_readonly" is "1".
int32_t yxd_cli_allow_set_readonly(void *obj, int32_t *out);

// ---- services ----
struct yxd_cli_rdir_opts {
    uint32_t flags; // bit 0x10 needs 1.8.8
    int32_t read_timeout;
    int32_t hash_limit;
    const char *hash_name;
    const char *fil, *fel, *dil, *del, *more;
};
int32_t yxd_cli_rdir_open(yxd_cli *cli, const char *path, const yxd_cli_rdir_opts *o);
int32_t yxd_cli_rdir_close(yxd_cli *cli);
int32_t yxd_cli_rdir_enum_dir(yxd_cli *cli, const char *path);
int32_t yxd_cli_rdir_read_dlist(yxd_cli *cli, char *out, int32_t size); // answer length

struct yxd_cli_mfile_opts {
    int32_t max_msg;
    int32_t reply_timeout;
    int32_t remove;
    uint32_t uid, gid, file_mode, dir_mode;
};
int32_t yxd_cli_mfile_open(yxd_cli *cli, const yxd_cli_mfile_opts *o);
int32_t yxd_cli_mfile_close(yxd_cli *cli);
int32_t yxd_cli_mfile_get_list_ret(yxd_cli *cli, char *out, int32_t size, const char *text);
int32_t yxd_cli_mfile_add_list(yxd_cli *cli, int32_t cmd, const char *base, const char *list);
int32_t yxd_cli_mfile_read_file_list(yxd_cli *cli, const char *base, const char *list);
int32_t yxd_cli_mfile_create_dir_list(yxd_cli *cli, const char *base, const char *list);
int32_t yxd_cli_mfile_write_file_list(yxd_cli *cli, const char *base, const char *list);
int32_t yxd_cli_mfile_del_file_list(yxd_cli *cli, const char *base, const char *list);
int32_t yxd_cli_mfile_init_sync_list(yxd_cli *cli, const char *base, const char *list);
int32_t yxd_cli_mfile_create_hardlink_list(yxd_cli *cli, const char *base, const char *list);
int32_t yxd_cli_mfile_del_dir_files(yxd_cli *cli, const char *dir);

// Hands the session's connection to a remote shell: the connection, or
// NULL. The caller then closes with yxd_cli_exit_nologout.
net_conn *yxd_cli_shell_loop(void *obj, const char *user, const char *second, const char *shell,
                             const char *cwd, int32_t tty, const char *cmd);
int32_t yxd_cli_link_ctx_item(yxd_cli *cli, yxd_cli *other, const char *item);

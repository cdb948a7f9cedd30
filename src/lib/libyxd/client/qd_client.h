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
#include "libpack/codec/zcomp.h"
#include "libpack/msg/blobmsg.h"
#include "libpal/comm/verr.h"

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

// Request codes the client sends.
enum : uint8_t {
    YXD_REQ_INIT = 1,
    YXD_REQ_EXIT = 2,
    YXD_REQ_INFO = 4,
    YXD_REQ_IOCTL2 = 8,
    YXD_REQ_OPEN = 10,
    YXD_REQ_CLOSE = 11,
    YXD_REQ_READ = 12,
    YXD_REQ_WRITE = 13,
    YXD_REQ_FSYNC = 14,
    YXD_REQ_SEEK = 15,
    YXD_REQ_FTRUNCATE = 16,
    YXD_REQ_FINFO = 19,
    YXD_REQ_IOCTL = 20,
    YXD_REQ_PREAD = 29,
    YXD_REQ_PWRITE = 30,
    YXD_REQ_INIT2 = 90,
    YXD_REQ_INIT3 = 91,
};

// Sub-commands of the ioctl request the client sends itself.
enum : int32_t {
    YXD_CLI_IOCTL_PACK = 10001,
    YXD_CLI_IOCTL_PING = 10002,
    YXD_CLI_IOCTL_GCONF = 10003,
};

// Sub-commands of the ioctl2 request that link server sessions.
enum : int32_t {
    YXD_CLI_IOCTL2_SET_FREE_ON_EXIT = 101,
    YXD_CLI_IOCTL2_GET_CTX_ID = 102,
    YXD_CLI_IOCTL2_GET_LAST_CMD_IDX = 103,
    YXD_CLI_IOCTL2_ATTACH_CTX = 104,
    YXD_CLI_IOCTL2_ATTACH_CTX_REPLY = 105,
    YXD_CLI_IOCTL2_CTX_RUN_STATUS = 106,
    YXD_CLI_IOCTL2_CTX_REQ_STOP = 107,
};

struct yxd_cli_handle;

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
    std::vector<void *> dirs;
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

// ---- library ----
int32_t yxd_cli_init();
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
// record with -12 and the upgrade text).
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
// len -1: data is a text sent with its NUL.
uint32_t cli_file_ioctl(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len);
// The answer (cut to size) copied to out when given; its length in *olen.
uint32_t cli_ioctl2_copy(yxd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len,
                         void *out, int32_t size, int32_t *olen);
int32_t yxd_cli_ioctl2(void *obj, int32_t cmd, const void *data, int32_t len, void *out,
                       int32_t size, int32_t *olen);
// As yxd_cli_ioctl2, the answer read as text: terminated inside out
// (size - 1 bytes at most), so it can be parsed and logged.
uint32_t cli_ioctl2_text(yxd_cli *cli, uint64_t fd, int32_t cmd, const char *data, char *out,
                         int32_t size);

// ---- server information ----
int32_t yxd_cli_info(yxd_cli *cli, char *out, size_t size);

// ---- files ----
// The record the information call fills.
struct yxd_cli_file_info {
    uint32_t type;
    uint64_t size;
    uint64_t offset;
    uint32_t sector_size;
    char name[128];
};

yxd_cli_handle *yxd_cli_open(yxd_cli *cli, const char *path, uint32_t mode);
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

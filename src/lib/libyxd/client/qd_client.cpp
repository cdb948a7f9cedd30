// The client session: connect by URL, login, server facts, codec and
// timeouts, the round-trip block size, request and reply frames, the status
// to error-record mapping, the resume of a broken connection, and close.
#include "libyxd/client/qd_client.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libnet/net_probe.h"
#include "libnet/sock_tcp.h"
#include "libpack/msg/yx_frame.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/basic/clock.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tools.h"
#include "libpal/utils/speed_meter.h"
#include "libpal/utils/url.h"
#include "libpwd/libpwd.h"

namespace
{

bool g_cli_inited = false;

const char *const UPGRADE_TEXT = "not supported, please upgrade yxd to the latest version";

// Frees an owned text after overwriting it.
void wipe_free(char *&s)
{
    if (!s) return;
    str_wipe(s);
    os_free(s);
    s = nullptr;
}

void free_session(yxd_cli *cli)
{
    if (cli->nc.handle) net_close(&cli->nc);
    zcomp_close(&cli->unpacker);
    blob_buffer_release(&cli->req);
    os_free(cli->reply);
    wipe_free(cli->user);
    wipe_free(cli->password);
    os_free(cli->host);
    // The URL holds the password; lkey logs in by itself.
    str_wipe(cli->url);
    str_wipe(cli->lkey);
    cli->~yxd_cli();
    os_free(cli);
}

// A session until the connect hands it out.
using session_owner = std::unique_ptr<yxd_cli, pl_closer<free_session>>;

// The text of one "key=[value]" line of the information text.
void info_value(const char *info, const char *key, char *out, size_t size)
{
    out[0] = 0;
    if (str_get_key_val_unescape(info, "\n", '=', STR_KV_QUOTED, key, out, size) < 0) out[0] = 0;
}

uint32_t status_of_io(yxd_cli *cli)
{
    // I/O that the stop request or the abort check ended is a user stop.
    if (cli->nc.req_stop || (cli->nc.abort && cli->nc.abort->cancelled) ||
        cli->nc.err.code == NET_ERR_STOPPED)
        return CLI_USER_STOP;
    return CLI_NET_ERROR;
}

} // namespace

int32_t yxd_cli_init()
{
    log_verb("==>");
    if (g_cli_inited) return 0;
    zcomp_init();
    yxd_cli_block_install();
    g_cli_inited = true;
    return 0;
}

void yxd_cli_lib_exit()
{
    if (!g_cli_inited) return;
    g_cli_inited = false;
    libnet_exit();
}

const char *client_status_name(uint32_t status)
{
    static const char *const names[] = {
        "ok",           "net error",       "net data error",    "timeout error", "yxd srv error",
        "memory error", "user stop error", "unpack data error", "data len error"};
    return status < sizeof names / sizeof names[0] ? names[status] : "unkown error";
}

uint32_t yxd_cli_set_last_error(yxd_cli *cli, uint32_t status)
{
    errp *e = cli->err;
    switch (status) {
    case CLI_OK:
        errp_reset(e);
        break;
    case CLI_NET_ERROR: {
        int32_t eno = errno;
        if (eno == 0) {
            ERRP_SET(e, VERR_NET_IO_ERROR, "read data net error");
        } else {
            char buf[256];
            ERRP_SET(e, os_verr_get(eno), "%s", os_errno_str(eno, buf, sizeof buf));
        }
        break;
    }
    case CLI_DATA_ERROR:
    case CLI_LEN_ERROR:
        ERRP_SET(e, VERR_NET_PROTOCOL_ERROR, "read data content error");
        break;
    case CLI_TIMEOUT:
        ERRP_SET(e, VERR_TIMEOUT, "read data timeout");
        break;
    case CLI_SRV_ERROR:
        ERRP_SET(e, cli->srv_errno, "%s", cli->srv_errno_str);
        break;
    case CLI_NO_MEMORY:
        ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed");
        break;
    case CLI_USER_STOP:
        ERRP_SET(e, NET_ERR_STOPPED, "%s", verr2str(NET_ERR_STOPPED));
        break;
    case CLI_NEED_NEWER:
        ERRP_SET(e, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        break;
    default:
        ERRP_SET(e, VERR_GENERAL_FAILURE, "unkown error=%d", static_cast<int32_t>(status));
        break;
    }
    e->func = "yxd_cli_set_last_error";
    return status;
}

yxd_cli *cli_get_ctx(const void *obj, uint64_t *fd)
{
    if (!obj) return nullptr;
    uint32_t kind = *static_cast<const uint32_t *>(obj);
    if (kind == YXD_CLI_KIND_SESSION)
        return const_cast<yxd_cli *>(static_cast<const yxd_cli *>(obj));
    if (kind == YXD_CLI_KIND_HANDLE) {
        auto *h = static_cast<const yxd_cli_handle *>(obj);
        if (fd) *fd = h->fd;
        return h->session;
    }
    if (kind == YXD_CLI_KIND_DIR) {
        auto *d = static_cast<const yxd_cli_dir *>(obj);
        if (fd) *fd = d->fd;
        return d->session;
    }
    log_error("invalid handle=%p", obj);
    return nullptr;
}

const char *yxd_cli_last_error_str(const void *obj)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    return cli ? errp_str(cli->err) : "invalid handle";
}

int32_t yxd_cli_last_errno(const void *obj)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    return cli ? cli->err->code : VERR_GENERAL_FAILURE;
}

int32_t yxd_cli_set_last_errno(void *obj, int32_t code)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    if (!cli) return -1;
    errp_reset(cli->err);
    cli->err->code = code;
    return 0;
}

int32_t yxd_cli_copy_last_error(const void *obj, errp *e)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    if (!cli) return -1;
    errp_copy_from(e, cli->err);
    return 0;
}

bool yxd_cli_ver_gate(yxd_cli *cli, const char *ver)
{
    if (str_ver_cmp(cli->ver, ver) >= 0) return true;
    ERRP_SET(cli->err, VERR_NOT_IMPLEMENTED, "%s", UPGRADE_TEXT);
    return false;
}

// ---- frames ----

blob_buf *cli_req_begin(yxd_cli *cli)
{
    return blob_buffer_reset(&cli->req, BLOBMSG_TYPE_TABLE) < 0 ? nullptr : &cli->req;
}

uint32_t cli_send_request(yxd_cli *cli, uint8_t code)
{
    if (cli->dead) return CLI_TIMEOUT;
    if (!cli->fixing) {
        cli->cmd_send_count++;
        cli->last_code = code;
        if (cli->fault == 2) return CLI_OK;
    }
    size_t len = blob_buffer_len(&cli->req);
    if (len < 4) {
        log_debug("reqest need len >= 4 [len=%d]", static_cast<int32_t>(len));
        return CLI_OK;
    }
    // A closed connection has no socket: the receive reports it.
    if (!cli->nc.handle) return CLI_OK;
    // The head goes in the buffer's headroom: head and body leave in one write.
    auto *root = reinterpret_cast<uint8_t *>(blob_buffer_root(&cli->req));
    uint8_t *p = root - YX_FRAME_ROOT_WORD;
    yx_frame_put_prefix(p, YX_FRAME_REQUEST_VERSION, uint8_t(code));
    int32_t w = net_write(&cli->nc, p, len + YX_FRAME_ROOT_WORD);
    if (w != static_cast<int32_t>(len + YX_FRAME_ROOT_WORD))
        log_verb("net_write data len=%d error", static_cast<int32_t>(len + YX_FRAME_ROOT_WORD));
    // A broken connection shows at the receive that follows.
    return CLI_OK;
}

uint32_t client_recv_response_imp(yxd_cli *cli)
{
    if (!cli->fixing && cli->fault) return CLI_NET_ERROR;
    if (!cli->nc.handle) {
        errno = ENOTCONN;
        return CLI_NET_ERROR;
    }
    uint8_t head[YX_FRAME_HEAD_SIZE];
    errno = 0;
    int32_t r = net_read(&cli->nc, head, sizeof head);
    if (r < 0) return status_of_io(cli);
    if (r == 0) return cli->nc.req_stop ? CLI_USER_STOP : CLI_TIMEOUT;
    if (r != int32_t(sizeof head)) {
        log_verb("net_read head len=%d need=%d", r, int32_t(sizeof head));
        return status_of_io(cli) == CLI_USER_STOP ? CLI_USER_STOP : CLI_LEN_ERROR;
    }
    if (!yx_frame_magic_ok(head)) {
        log_verb("magic error %02x %02x", head[0], head[1]);
        return CLI_DATA_ERROR;
    }
    if (!cli->srv_ver_byte) cli->srv_ver_byte = head[YX_FRAME_VERSION];
    size_t l = yx_frame_root_len(head + YX_FRAME_ROOT_WORD);
    size_t padded = l == 0 ? 8 : (l + 3) & ~size_t{3};
    if (padded < 4) padded = 4;
    if (cli->reply_cap < padded + 4) {
        // The old buffer goes either way: too small, or memory runs out.
        auto *p = static_cast<uint8_t *>(os_malloc(padded + 4));
        os_free(cli->reply);
        cli->reply = p;
        cli->reply_cap = p ? padded + 4 : 0;
        if (!p) {
            log_error("malloc [%d] erorr", static_cast<int32_t>(padded + 4));
            return CLI_NO_MEMORY;
        }
    }
    cli->reply_len = 0;
    if (padded > 4) {
        r = net_read(&cli->nc, cli->reply + 4, padded - 4);
        if (r < 0) return status_of_io(cli);
        if (static_cast<size_t>(r) != padded - 4) {
            log_debug("net_read len=%d need=%d", r, static_cast<int32_t>(padded - 4));
            return status_of_io(cli) == CLI_USER_STOP ? CLI_USER_STOP : CLI_LEN_ERROR;
        }
    }
    memcpy(cli->reply, head + YX_FRAME_ROOT_WORD, 4);
    cli->reply_len = padded;
    return CLI_OK;
}

namespace
{

// Sends the ioctl2 sub-command of the session links with the text of id.
uint32_t link_cmd(yxd_cli *cli, int32_t cmd, uint64_t id, char *out, int32_t size)
{
    char text[32];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(id));
    return cli_ioctl2_text(cli, 0, cmd, text, out, size);
}

bool parse_u64(const char *s, uint64_t *v)
{
    if (!*s) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s, &end, 10);
    if (errno || *end || *s == '-') return false;
    *v = x;
    return true;
}

uint32_t fix_steps(yxd_cli *cli, uint8_t code, const std::string &kept)
{
    char ans[4096];
    uint32_t st = link_cmd(cli, YXD_IOCTL2_CTX_REQ_STOP, cli->srv_ctx_id, ans, sizeof ans);
    if (st) {
        log_debug("YXD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s", cli->host,
                  static_cast<int32_t>(st), client_status_name(st));
        return st;
    }
    // The server's session thread gets a second to see the stop; through the
    // clock source, so that a test's clock passes it at once.
    pl_clock_sleep_us(1000000);
    st = link_cmd(cli, YXD_IOCTL2_CTX_RUN_STATUS, cli->srv_ctx_id, ans, sizeof ans);
    if (st) {
        log_debug("YXD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed", cli->host,
                  static_cast<int32_t>(st));
        return st;
    }
    log_debug("run status=[%s]", ans);
    if (atoi(ans) == 1) {
        log_debug("ctx thread now is runing");
        return CLI_NET_ERROR;
    }
    st = link_cmd(cli, YXD_IOCTL2_GET_LAST_CMD_IDX, cli->srv_ctx_id, ans, sizeof ans);
    uint64_t idx = 0;
    if (!st && !parse_u64(ans, &idx)) st = CLI_DATA_ERROR;
    if (st) {
        log_debug("YXD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed", cli->host,
                  static_cast<int32_t>(st));
        return st;
    }
    if (idx == cli->cmd_send_count) {
        log_debug("YXD_IOCTL2_ATTACH_CTX_REPLY");
        st = link_cmd(cli, YXD_IOCTL2_ATTACH_CTX_REPLY, cli->srv_ctx_id, ans, sizeof ans);
        if (st) {
            log_debug("YXD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed", cli->host,
                      static_cast<int32_t>(st));
            return st;
        }
        return client_recv_response_imp(cli);
    }
    if (idx + 1 == cli->cmd_send_count) {
        log_debug("YXD_IOCTL2_ATTACH_CTX");
        st = link_cmd(cli, YXD_IOCTL2_ATTACH_CTX, cli->srv_ctx_id, ans, sizeof ans);
        if (st) {
            log_debug("YXD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed", cli->host,
                      static_cast<int32_t>(st));
            return st;
        }
        // The kept request goes out again as it was, head and body in one write.
        std::string frame = std::string("YX\x01", 3) + static_cast<char>(code) + kept;
        int32_t w = net_write(&cli->nc, frame.data(), frame.size());
        str_wipe(frame.data());
        if (w != static_cast<int32_t>(frame.size())) return CLI_NET_ERROR;
        return client_recv_response_imp(cli);
    }
    log_error("cmd_send_count=%llu srv_last_idx=%llu [%s]",
              static_cast<unsigned long long>(cli->cmd_send_count),
              static_cast<unsigned long long>(idx), cli->host);
    return CLI_NET_ERROR;
}

// Reconnects and gets the reply of the interrupted request.
uint32_t client_fix_last_error(yxd_cli *cli)
{
    log_debug("==>");
    uint8_t code = static_cast<uint8_t>(cli->last_code);
    size_t len = blob_buffer_len(&cli->req);
    std::string kept(reinterpret_cast<const char *>(blob_buffer_root(&cli->req)), len);
    cli->fixing = 1;
    uint32_t st = CLI_NET_ERROR;
    bool connected = false;
    for (int32_t attempt = 0; attempt < 3; attempt++) {
        if (yxd_cli_reconnect(cli) == 0) {
            connected = true;
            break;
        }
        log_debug("yxd_cli_reconnect eno=%d erorr: %s", cli->err->code, errp_str(cli->err));
        if (cli->err->code != VERR_TIMEOUT) break;
    }
    if (connected) {
        log_debug("yxd_cli_reconnect ok");
        st = fix_steps(cli, code, kept);
    }
    cli->fixing = 0;
    str_wipe(kept.data());
    if (st) return st;
    cli->fault = 0;
    std::string reply(reinterpret_cast<const char *>(cli->reply), cli->reply_len);
    char ans[64];
    st = cli_ioctl2_text(cli, 0, YXD_IOCTL2_GET_LAST_CMD_IDX, "0", ans, sizeof ans);
    uint64_t idx = 0;
    if (!st && !parse_u64(ans, &idx)) st = CLI_DATA_ERROR;
    if (st) {
        log_error("YXD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed", cli->host,
                  static_cast<int32_t>(st));
        return st;
    }
    cli->cmd_send_count = idx + 1;
    memcpy(cli->reply, reply.data(), reply.size());
    cli->reply_len = reply.size();
    log_debug("last_cmd_len=%d cmd_send_count=%llu fix ok", static_cast<int32_t>(len),
              static_cast<unsigned long long>(cli->cmd_send_count));
    return CLI_OK;
}

} // namespace

uint32_t client_recv_response(yxd_cli *cli)
{
    if (cli->dead) {
        log_verb("have_fix_error_fail return");
        return CLI_TIMEOUT;
    }
    uint32_t st = client_recv_response_imp(cli);
    if (st == CLI_OK || st == CLI_NO_MEMORY) return st;
    log_verb("ret=%d error:[%s]", static_cast<int32_t>(st), client_status_name(st));
    // A stop is never resumed: the caller asked for the call to end.
    if (st == CLI_USER_STOP) return st;
    if (cli->resume && !cli->fixing) {
        log_verb("start fix..");
        st = client_fix_last_error(cli);
        if (st == CLI_OK) return st;
        log_verb("ret=%d fix failed need reopen...", static_cast<int32_t>(st));
        cli->dead = 1;
        return CLI_TIMEOUT;
    }
    if (cli->fixing)
        log_verb("now_fix_last_error return");
    else
        log_verb("!net_error_reconnect return");
    return st;
}

uint32_t cli_reply_parse(yxd_cli *cli, const blobmsg_policy *pol, int32_t count, blob_attr **tb)
{
    if (cli->reply_len < 4) return CLI_DATA_ERROR;
    size_t l = yx_frame_root_len(cli->reply);
    size_t len = l >= 4 ? l - 4 : 0;
    if (len > cli->reply_len - 4) len = cli->reply_len - 4;
    if (blobmsg_parse_lax(pol, count, tb, cli->reply + 4, len) < 0) return CLI_DATA_ERROR;
    if (!tb[0] || !tb[1] || blobmsg_type(tb[0]) != BLOBMSG_TYPE_INT32 ||
        blobmsg_type(tb[1]) != BLOBMSG_TYPE_STRING) {
        log_verb("ba[%d]=NULL error", tb[0] ? 1 : 0);
        return CLI_DATA_ERROR;
    }
    int32_t eno = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
    if (eno != 0) {
        cli->srv_errno = eno;
        snprintf(cli->srv_errno_str, sizeof cli->srv_errno_str, "%s", blobmsg_get_string(tb[1]));
        return CLI_SRV_ERROR;
    }
    for (int32_t i = 2; i < count; i++) {
        if (!tb[i] || (pol[i].type && blobmsg_type(tb[i]) != pol[i].type)) {
            log_error("ba[%d]=NULL error", i);
            return CLI_DATA_ERROR;
        }
    }
    cli->srv_errno = 0;
    return CLI_OK;
}

uint32_t cli_exchange(yxd_cli *cli, uint8_t code, const blobmsg_policy *pol, int32_t count,
                      blob_attr **tb)
{
    uint32_t st = cli_send_request(cli, code);
    if (st) return st;
    st = client_recv_response(cli);
    if (st) return st;
    st = cli_reply_parse(cli, pol, count, tb);
    if (st == CLI_DATA_ERROR) log_error("parse data error");
    return st;
}

// ---- login ----

uint32_t cli_init1(yxd_cli *cli, const char *user, const char *password)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b) return CLI_NO_MEMORY;
    char sha[64] = "";
    if (password && *password) {
        if (!pwd_sha_text(password, sha, sizeof sha)) return CLI_NO_MEMORY;
    }
    if (blobmsg_add_string(b, "user", user) < 0 || blobmsg_add_string(b, "passwd", sha) < 0) {
        str_wipe(sha);
        return CLI_NO_MEMORY;
    }
    str_wipe(sha);
    static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                         {"errno_str", BLOBMSG_TYPE_STRING},
                                         {"os_type", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[3] = {};
    uint32_t st = cli_send_request(cli, YXD_REQ_INIT);
    if (!st) st = client_recv_response(cli);
    // The request held the password's digest.
    str_wipe(static_cast<char *>(cli->req.buf) + 4);
    memset(cli->req.buf, 0, cli->req.buflen);
    if (st) {
        log_verb("client_recv_response ret=%d error: %s", static_cast<int32_t>(st),
                 client_status_name(st));
        return st;
    }
    st = cli_reply_parse(cli, pol, 2, tb);
    if (st == CLI_DATA_ERROR) log_verb("blobmsg_parse ret=%d", -1);
    if (st) return st;
    blobmsg_parse_lax(pol, 3, tb, cli->reply + 4, cli->reply_len - 4);
    if (tb[2] && blobmsg_type(tb[2]) == BLOBMSG_TYPE_INT32) cli->os_type = blobmsg_get_u32(tb[2]);
    return CLI_OK;
}

uint32_t cli_init3(yxd_cli *cli, const char *user, const char *password)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b) return CLI_NO_MEMORY;
    if (blobmsg_add_string(b, "user", user) < 0 || blobmsg_add_u32(b, "ver", 1) < 0)
        return CLI_NO_MEMORY;
    static const blobmsg_policy pol2[] = {{"errno", BLOBMSG_TYPE_INT32},
                                          {"errno_str", BLOBMSG_TYPE_STRING},
                                          {"ver", BLOBMSG_TYPE_INT32},
                                          {"cert", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[4] = {};
    uint32_t st = cli_send_request(cli, YXD_REQ_INIT2);
    if (!st) st = client_recv_response(cli);
    if (st) {
        log_verb("client_recv_response ret=%d error: %s", static_cast<int32_t>(st),
                 client_status_name(st));
        return st;
    }
    st = cli_reply_parse(cli, pol2, 4, tb);
    if (st == CLI_DATA_ERROR) log_verb("blobmsg_parse ret=%d", -1);
    if (st) return st;
    char cert[257];
    snprintf(cert, sizeof cert, "%s", blobmsg_get_string(tb[3]));
    if (!libpwd_build_key(user, password ? password : "", cert, cli->lkey, sizeof cli->lkey))
        return CLI_NO_MEMORY;
    str_wipe(cert);
    b = cli_req_begin(cli);
    if (!b || blobmsg_add_string(b, "lkey", cli->lkey) < 0) return CLI_NO_MEMORY;
    st = cli_send_request(cli, YXD_REQ_INIT3);
    if (!st) st = client_recv_response(cli);
    memset(cli->req.buf, 0, cli->req.buflen);
    if (st) {
        log_verb("client_recv_response ret=%d error: %s", static_cast<int32_t>(st),
                 client_status_name(st));
        return st;
    }
    st = cli_reply_parse(cli, pol2, 2, tb);
    if (st == CLI_DATA_ERROR) log_verb("blobmsg_parse ret=%d", -1);
    return st;
}

uint32_t cli_login(yxd_cli *cli, const char *user, const char *password)
{
    uint32_t st = cli_init1(cli, ":", "");
    if (st != CLI_SRV_ERROR || cli->srv_errno != YXD_LOGIN_REFUSED) return st;
    if (cli->srv_ver_byte == 1) {
        // The plain login sends a digest the server takes in place of the
        // password: only to a TLS peer whose certificate was verified.
        if (!cli->tls) {
            cli->srv_errno = VERR_NOT_IMPLEMENTED;
            snprintf(cli->srv_errno_str, sizeof cli->srv_errno_str, "%s", UPGRADE_TEXT);
            return CLI_SRV_ERROR;
        }
        return cli_init1(cli, user ? user : "", password ? password : "");
    }
    return cli_init3(cli, user ? user : "", password ? password : "");
}

int32_t yxd_cli_measure_ping(void *p)
{
    auto *cli = static_cast<yxd_cli *>(p);
    uint32_t st = cli_file_ioctl(cli, 0, YXD_IOCTL_PING, nullptr, 0);
    if (st == CLI_OK) return 0;
    if (st == CLI_SRV_ERROR && strstr(cli->srv_errno_str, "unsupported")) return 0;
    yxd_cli_set_last_error(cli, st);
    return -1;
}

// ---- connect ----

namespace
{

std::atomic<yxd_cli_opener> g_opener{nullptr};

int32_t open_conn(net_conn *nc, const char *url, sock_tcp_opts *opts, errp *e)
{
    yxd_cli_opener fn = g_opener.load(std::memory_order_acquire);
    return fn ? fn(nc, url, opts, e) : net_open3(nc, url, opts, e);
}

// Server facts, codec, timeouts and block size after the login.
bool connect_setup(yxd_cli *cli, const char *pack)
{
    char info[4096];
    if (yxd_cli_info(cli, info, sizeof info) < 0) return false;
    char val[64];
    info_value(info, "ver", cli->ver, sizeof cli->ver);
    info_value(info, "log_file", cli->log_file, sizeof cli->log_file);
    info_value(info, "plat", val, sizeof val);
    cli->windows = strcmp(val, "windows") == 0;
    cli->allow_shell = 0;
    if (str_ver_cmp(cli->ver, "1.8.7") >= 0) {
        info_value(info, "allow_shell", val, sizeof val);
        cli->allow_shell = strcmp(val, "1") == 0;
    }
    cli->f153 = str_ver_cmp(cli->ver, "1.5.3") >= 0;
    cli->f164 = str_ver_cmp(cli->ver, "1.6.4") >= 0;
    cli->f182 = str_ver_cmp(cli->ver, "1.8.2") >= 0;
    cli->f185 = str_ver_cmp(cli->ver, "1.8.5") >= 0;
    cli->f1816 = str_ver_cmp(cli->ver, "1.8.16") >= 0;

    uint32_t st = cli_file_ioctl(cli, 0, YXD_IOCTL_PACK, pack, -1);
    if (st) {
        yxd_cli_set_last_error(cli, st);
        return false;
    }
    if (cli->f1816) {
        char conf[256] = "";
        str_set_key_val_fmt(conf, sizeof conf, "read_timeout", "%d", cli->read_timeout / 1000 - 1);
        str_set_key_val_fmt(conf, sizeof conf, "write_timeout", "%d",
                            cli->write_timeout / 1000 - 1);
        st = cli_file_ioctl(cli, 0, YXD_IOCTL_GCONF, conf, -1);
        if (st) {
            yxd_cli_set_last_error(cli, st);
            return false;
        }
    }
    double rtt = 0;
    int32_t bs = net_measure_rtt_bs(yxd_cli_measure_ping, cli, &rtt);
    if (bs < 0) return false;
    cli->block_size = static_cast<uint32_t>(bs);
    log_verb("net_measure_rtt_bs=%d rtt_ms=%0.2f", bs, rtt);
    return true;
}

char *dup_text(const char *s)
{
    return os_strdup(s ? s : "");
}

} // namespace

yxd_cli *yxd_cli_connect3_imp(const char *url, net_abort_check *abort, bool login, char *scratch,
                              errp *e)
{
    PL_CHK_ASSERT(e != nullptr, nullptr);
    pl_url u{};
    if (!url || url_parse(&u, scratch, URL_BUF_SIZE, url) < 0) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s", "");
        return nullptr;
    }
    bool tls = strcasecmp(u.proto, "yxps") == 0;
    // The scheme in any case; the connection layer knows it in lower case.
    if (tls || strcasecmp(u.proto, "yxp") == 0) u.proto = tls ? "yxps" : "yxp";
    uint32_t port = u.port ? u.port : (tls ? 6686 : 6688);
    int32_t ct =
        var_int_check(url_query_get_int(url, "connect_timeout", 6), "conn_timeout", 1, 600, 6);
    int32_t rt =
        var_int_check(url_query_get_int(url, "read_timeout", 15), "read_timeout", 2, 600, 15);
    int32_t wt =
        var_int_check(url_query_get_int(url, "write_timeout", 8), "write_timeout", 2, 600, 8);
    void *mem = os_malloc0(sizeof(yxd_cli));
    if (!mem) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", "");
        return nullptr;
    }
    session_owner cli(new (mem) yxd_cli{});
    cli->kind = YXD_CLI_KIND_SESSION;
    cli->err = e;
    cli->tls = tls;
    cli->read_timeout = rt * 1000;
    cli->write_timeout = wt * 1000;
    cli->connect_timeout = ct * 1000;
    cli->nc.timeout = cli->read_timeout;
    cli->nc.abort = abort;
    cli->port = port;
    u.port = static_cast<uint16_t>(port);
    url_fmt(&u, cli->url, sizeof cli->url);
    char safe[URL_BUF_SIZE];
    sock_tcp_opts opts{};
    opts.connect_timeout = cli->connect_timeout;
    opts.buf_size = 0x200000;
    opts.abort = abort;
    if (open_conn(&cli->nc, cli->url, &opts, e) < 0) {
        log_verb("connect ip=%s port=%d failed", u.host, static_cast<int32_t>(port));
        return nullptr;
    }
    // net_open3 may take the timeout from the URL; the session's stands.
    cli->nc.timeout = cli->read_timeout;
    char pack[ZCOMP_NAME_SIZE] = "lz4";
    if (url_query_get_imp(url, "pack", "lz4", pack, sizeof pack) < 0 || !pack[0]) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "pack=[%s] invalid", pack);
        return nullptr;
    }
    cli->host = dup_text(u.host);
    cli->user = dup_text(u.user);
    cli->password = dup_text(u.passwd);
    if (!cli->host || !cli->user || !cli->password) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", "");
        return nullptr;
    }
    str_wipe(scratch);
    if (login) {
        uint32_t st = cli_login(cli.get(), cli->user, cli->password);
        if (st) {
            log_verb("cli_init ret=%d", static_cast<int32_t>(st));
            yxd_cli_set_last_error(cli.get(), st);
            return nullptr;
        }
    }
    if (!connect_setup(cli.get(), pack)) return nullptr;
    memcpy(cli->unpacker.name, pack, sizeof pack);
    if (zcomp_open_ex(&cli->unpacker) < 0) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "codec [%s] not found", pack);
        return nullptr;
    }
    log_verb("ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s] url=[%s]",
             cli->host, static_cast<int32_t>(port), cli->read_timeout, cli->write_timeout,
             static_cast<int32_t>(cli->block_size), pack, url_log_fmt(cli->url, safe));
    errp_reset(e);
    return cli.release();
}

yxd_cli *yxd_cli_connect3(const char *url, net_abort_check *abort, bool login, errp *e)
{
    PL_CHK_ASSERT(e != nullptr, nullptr);
    auto *scratch = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    if (!scratch) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", "");
        return nullptr;
    }
    yxd_cli *cli = yxd_cli_connect3_imp(url, abort, login, scratch, e);
    memset(scratch, 0, URL_BUF_SIZE);
    os_free(scratch);
    return cli;
}

yxd_cli *yxd_cli_connect(const char *url, net_abort_check *abort, errp *e)
{
    return yxd_cli_connect3(url, abort, true, e);
}

yxd_cli *yxd_cli_connect_default(const char *url, errp *e)
{
    return yxd_cli_connect3(url, nullptr, true, e);
}

yxd_cli *yxd_cli_connect_nologin(const char *url, errp *e)
{
    return yxd_cli_connect3(url, nullptr, false, e);
}

yxd_cli_opener yxd_cli_set_opener(yxd_cli_opener fn)
{
    return g_opener.exchange(fn, std::memory_order_acq_rel);
}

int32_t yxd_cli_reconnect(yxd_cli *cli)
{
    net_close(&cli->nc);
    net_clear_flags(&cli->nc);
    cli->srv_ver_byte = 0;
    // The session's socket buffers and connect timeout hold for the new
    // connection too.
    sock_tcp_opts opts{};
    opts.connect_timeout = cli->connect_timeout;
    opts.buf_size = 0x200000;
    if (open_conn(&cli->nc, cli->url, &opts, cli->err) < 0) return -1;
    cli->nc.timeout = cli->read_timeout;
    uint32_t st = cli_login(cli, cli->user, cli->password);
    if (st) {
        yxd_cli_set_last_error(cli, st);
        return -1;
    }
    return 0;
}

namespace
{

int32_t exit_imp(yxd_cli *cli, bool logout)
{
    log_verb("==>");
    bool open = cli->nc.handle != 0;
    for (yxd_cli_handle *h : cli->handles) {
        if (logout && open && !cli->dead) {
            blob_buf *b = cli_req_begin(cli);
            if (b && blobmsg_add_u64(b, "fd", h->fd) == 0) {
                static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                                     {"errno_str", BLOBMSG_TYPE_STRING}};
                blob_attr *tb[2];
                yxd_cli_set_last_error(cli, cli_exchange(cli, YXD_REQ_CLOSE, pol, 2, tb));
            }
        }
        cli_free_handle(h);
    }
    cli->handles.clear();
    for (yxd_cli_dir *d : cli->dirs)
        yxd_cli_close_dir_imp(d, false, logout && open && !cli->dead);
    cli->dirs.clear();
    int32_t r = 0;
    if (logout && open && !cli->dead) {
        if (cli_req_begin(cli)) {
            size_t len = blob_buffer_len(&cli->req);
            auto *root = reinterpret_cast<uint8_t *>(blob_buffer_root(&cli->req));
            uint8_t *p = root - YX_FRAME_ROOT_WORD;
            yx_frame_put_prefix(p, YX_FRAME_REQUEST_VERSION, YXD_REQ_EXIT);
            r = net_write(&cli->nc, p, len + YX_FRAME_ROOT_WORD) ==
                        static_cast<int32_t>(len + YX_FRAME_ROOT_WORD)
                    ? 0
                    : -1;
        }
    }
    free_session(cli);
    log_verb("<==");
    return r;
}

} // namespace

int32_t yxd_cli_exit(yxd_cli *cli)
{
    if (!cli) return -1;
    return exit_imp(cli, true);
}

int32_t yxd_cli_exit_nologout(yxd_cli *cli)
{
    if (!cli) return -1;
    exit_imp(cli, false);
    return 0;
}

// ---- settings ----

int32_t yxd_cli_enable_resume(yxd_cli *cli)
{
    char ans[64];
    uint32_t st = cli_ioctl2_text(cli, 0, YXD_IOCTL2_SET_FREE_ON_EXIT, "0", ans, sizeof ans);
    if (!st) st = cli_ioctl2_text(cli, 0, YXD_IOCTL2_GET_CTX_ID, nullptr, ans, sizeof ans);
    uint64_t id = 0;
    if (!st && !parse_u64(ans, &id)) st = CLI_DATA_ERROR;
    if (st) {
        yxd_cli_set_last_error(cli, st);
        return -1;
    }
    cli->srv_ctx_id = id;
    cli->resume = 1;
    return 0;
}

int32_t yxd_cli_disable_resume(yxd_cli *cli)
{
    cli->resume = 0;
    return 0;
}

int32_t yxd_cli_req_stop(yxd_cli *cli)
{
    net_set_req_stop(&cli->nc);
    return 0;
}

int32_t yxd_cli_set_fault(yxd_cli *cli, uint32_t state)
{
    cli->fault = state;
    return 0;
}

void yxd_cli_clear_abort_check(yxd_cli *cli)
{
    cli->nc.abort = nullptr;
}

int32_t yxd_cli_get_os_type(yxd_cli *cli, uint32_t *out)
{
    *out = cli->os_type;
    return 0;
}

bool yxd_cli_is_windows_srv(const yxd_cli *cli)
{
    return cli->windows;
}

bool yxd_cli_feature_182(const void *obj)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    return cli && cli->f182;
}

bool yxd_cli_allow_shell(const void *obj)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    return cli && cli->allow_shell;
}

int32_t yxd_cli_get_pack_id(const void *obj)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    return cli ? cli->unpacker.id : -1;
}

// The client's file handles: open, close, position, size and the handle
// control call.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_num.h"
#include "libpal/utils/url.h"
#include "libyxd/client/qd_client.h"

namespace
{

const blobmsg_policy ERRNO_POL[] = {{"errno", BLOBMSG_TYPE_INT32},
                                    {"errno_str", BLOBMSG_TYPE_STRING}};

// A request of only the handle's "fd".
uint32_t fd_request(yxd_cli *cli, uint8_t code, uint64_t fd)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0) return CLI_NO_MEMORY;
    blob_attr *tb[2];
    return cli_exchange(cli, code, ERRNO_POL, 2, tb);
}

void forget_handle(yxd_cli_handle *h)
{
    auto &v = h->session->handles;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == h) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    cli_free_handle(h);
}

uint32_t cli_futime(yxd_cli *cli, uint64_t fd, const os_file_times *t)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0 ||
        blobmsg_add_u64(b, "time_access", static_cast<uint64_t>(t->atime.sec)) < 0 ||
        blobmsg_add_u64(b, "time_write", static_cast<uint64_t>(t->mtime.sec)) < 0 ||
        blobmsg_add_u64(b, "time_create", static_cast<uint64_t>(t->ctime.sec)) < 0)
        return CLI_NO_MEMORY;
    if (cli->f153 && (blobmsg_add_u32(b, "time_access_ns", t->atime.nsec) < 0 ||
                      blobmsg_add_u32(b, "time_write_ns", t->mtime.nsec) < 0 ||
                      blobmsg_add_u32(b, "time_create_ns", t->ctime.nsec) < 0))
        return CLI_NO_MEMORY;
    blob_attr *tb[2];
    return cli_exchange(cli, cli->f153 ? YXD_REQ_FUTIME2 : YXD_REQ_FUTIME, ERRNO_POL, 2, tb);
}

uint32_t cli_flock(yxd_cli *cli, uint64_t fd, const yxd_cli_lock *l)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0 || blobmsg_add_u32(b, "type", l->type) < 0 ||
        blobmsg_add_u64(b, "offset", l->offset) < 0 || blobmsg_add_u64(b, "len", l->len) < 0)
        return CLI_NO_MEMORY;
    blob_attr *tb[2];
    return cli_exchange(cli, YXD_REQ_FLOCK, ERRNO_POL, 2, tb);
}

uint32_t cli_finfo(yxd_cli *cli, uint64_t fd, yxd_cli_file_info *info)
{
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", fd) < 0) return CLI_NO_MEMORY;
    static const blobmsg_policy pol[] = {
        {"errno", BLOBMSG_TYPE_INT32},  {"errno_str", BLOBMSG_TYPE_STRING},
        {"type", BLOBMSG_TYPE_INT32},   {"len", BLOBMSG_TYPE_INT64},
        {"offset", BLOBMSG_TYPE_INT64}, {"sector_bytes", BLOBMSG_TYPE_INT32},
        {"info", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[7];
    uint32_t st = cli_exchange(cli, YXD_REQ_FINFO, pol, 7, tb);
    if (st) return st;
    info->type = blobmsg_get_u32(tb[2]);
    info->size = blobmsg_get_u64(tb[3]);
    info->offset = blobmsg_get_u64(tb[4]);
    info->sector_size = blobmsg_get_u32(tb[5]);
    const char *name = blobmsg_get_string(tb[6]);
    size_t n = strnlen(name, blobmsg_data_len(tb[6]));
    if (n >= sizeof info->name) n = sizeof info->name - 1;
    memcpy(info->name, name, n);
    info->name[n] = 0;
    return CLI_OK;
}

} // namespace

namespace
{

yxd_cli_handle *new_handle(yxd_cli *cli, const char *path, uint32_t mode)
{
    auto *h = static_cast<yxd_cli_handle *>(os_malloc0(sizeof(yxd_cli_handle)));
    if (!h) return nullptr;
    h->kind = YXD_CLI_KIND_HANDLE;
    h->session = cli;
    h->mode = mode;
    h->path = os_strdup(path);
    if (!h->path) {
        os_free(h);
        return nullptr;
    }
    h->read_timeout_pending = h->write_timeout_pending = cli->windows;
    return h;
}

const blobmsg_policy OPEN_POL[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};

// Sends the open request built in the session's buffer; the handle takes
// "fd". The status goes into the record; the handle, registered, or NULL.
yxd_cli_handle *handle_done(yxd_cli *cli, yxd_cli_handle *h, uint8_t code, bool built)
{
    uint32_t st = CLI_NO_MEMORY;
    if (built) {
        blob_attr *tb[3];
        st = cli_exchange(cli, code, OPEN_POL, 3, tb);
        if (st == CLI_OK) h->fd = blobmsg_get_u64(tb[2]);
    }
    if (yxd_cli_set_last_error(cli, st)) {
        cli_free_handle(h);
        return nullptr;
    }
    cli->handles.push_back(h);
    return h;
}

} // namespace

void cli_free_handle(yxd_cli_handle *h)
{
    os_free(h->path);
    os_free(h);
}

namespace
{

// The names of an open as the log shows them: each may be a URL with
// credentials, which the log leaves out; a list's names are tab-separated.
std::string names_for_log(const char *path, bool list)
{
    std::unique_ptr<char[]> shown(new char[URL_BUF_SIZE]);
    std::string text;
    for (const char *n = path; *n; n += strlen(n) + 1) {
        if (!text.empty()) text += '\t';
        text += url_log_fmt(n, shown.get());
        if (!list) break;
    }
    return text;
}

} // namespace

yxd_cli_handle *yxd_cli_open(yxd_cli *cli, const char *path, uint32_t mode)
{
    if (!cli || !path) return nullptr;
    if ((mode & 0x10000) && !yxd_cli_ver_gate(cli, "1.6.7")) return nullptr;
    if ((mode & 0x100000) && !yxd_cli_ver_gate(cli, "1.8.2")) return nullptr;
    // A name list (NUL-ended names ending with an empty one) travels as
    // its tab escape.
    char zz[4096];
    const char *sent = path;
    if (mode & 0x80000) {
        if (str_zz_end(path, sizeof zz) < 0) {
            yxd_cli_set_last_error(cli, CLI_BAD_LIST);
            return nullptr;
        }
        str_escape_tab_zz_buf(path, sizeof zz, zz, sizeof zz);
        if (strlen(zz) >= sizeof zz - 1) {
            ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "name list too long");
            return nullptr;
        }
        sent = zz;
    }
    yxd_cli_handle *h = new_handle(cli, sent, mode);
    if (!h) return nullptr;
    if (log2_enabled(LOG_LV_VERB))
        log_verb("%s mode=%d", names_for_log(path, mode & 0x80000).c_str(),
                 static_cast<int32_t>(mode));
    blob_buf *b = cli_req_begin(cli);
    bool built = b && blobmsg_add_string(b, "path", sent) == 0 &&
                 blobmsg_add_u64(
                     b, "mode",
                     static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(mode)))) == 0;
    return handle_done(cli, h, YXD_REQ_OPEN, built);
}

yxd_cli_handle *yxd_cli_open2(yxd_cli *cli, const char *path, int32_t flag, uint32_t mode)
{
    if (!cli || !path) return nullptr;
    yxd_cli_handle *h = new_handle(cli, path, mode);
    if (!h) return nullptr;
    blob_buf *b = cli_req_begin(cli);
    bool built = b && blobmsg_add_string(b, "path", path) == 0 &&
                 blobmsg_add_u32(b, "flag", static_cast<uint32_t>(flag)) == 0 &&
                 blobmsg_add_u32(b, "mode", mode) == 0;
    return handle_done(cli, h, YXD_REQ_OPEN2, built);
}

yxd_cli_handle *yxd_cli_wopen(yxd_cli *cli, const char *path, uint32_t desire_access,
                              uint32_t share_mode, const void *sec_attrib, uint32_t creat_disp,
                              uint32_t flag_attrib, uint32_t temp_handle)
{
    (void)sec_attrib; // never sent
    if (!cli || !path) return nullptr;
    yxd_cli_handle *h = new_handle(cli, path, 0);
    if (!h) return nullptr;
    blob_buf *b = cli_req_begin(cli);
    bool built = b && blobmsg_add_string(b, "path", path) == 0 &&
                 blobmsg_add_u32(b, "desire_access", desire_access) == 0 &&
                 blobmsg_add_u32(b, "share_mode", share_mode) == 0 &&
                 blobmsg_add_string(b, "sec_attrib", "") == 0 &&
                 blobmsg_add_u32(b, "creat_disp", creat_disp) == 0 &&
                 blobmsg_add_u32(b, "flag_attrib", flag_attrib) == 0 &&
                 blobmsg_add_u64(b, "temp_handle", temp_handle) == 0;
    return handle_done(cli, h, YXD_REQ_WOPEN, built);
}

int32_t yxd_cli_close(yxd_cli_handle *h)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    uint32_t st = CLI_OK;
    if (cli->nc.handle) st = fd_request(cli, YXD_REQ_CLOSE, h->fd);
    yxd_cli_set_last_error(cli, st);
    forget_handle(h);
    return st ? -1 : 0;
}

int64_t yxd_cli_seek(yxd_cli_handle *h, int64_t offset, int32_t whence)
{
    yxd_cli *cli = h->session;
    log_verb("offset=%llu mode=%d", static_cast<unsigned long long>(offset), whence);
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_u64(b, "fd", h->fd) == 0 &&
        blobmsg_add_u64(b, "offset", static_cast<uint64_t>(offset)) == 0 &&
        blobmsg_add_u64(b, "mode", static_cast<uint64_t>(static_cast<int64_t>(whence))) == 0) {
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"offset", BLOBMSG_TYPE_INT64}};
        blob_attr *tb[3];
        st = cli_exchange(cli, YXD_REQ_SEEK, pol, 3, tb);
        if (st == CLI_OK) h->offset = blobmsg_get_u64(tb[2]);
    }
    if (yxd_cli_set_last_error(cli, st)) return -1;
    return static_cast<int64_t>(h->offset);
}

int32_t yxd_cli_fsync(yxd_cli_handle *h)
{
    return yxd_cli_set_last_error(h->session, fd_request(h->session, YXD_REQ_FSYNC, h->fd)) ? -1
                                                                                            : 0;
}

int32_t yxd_cli_ftruncate(yxd_cli_handle *h, int64_t len)
{
    yxd_cli *cli = h->session;
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_u64(b, "fd", h->fd) == 0 &&
        blobmsg_add_u64(b, "len", static_cast<uint64_t>(len)) == 0) {
        blob_attr *tb[2];
        st = cli_exchange(cli, YXD_REQ_FTRUNCATE, ERRNO_POL, 2, tb);
    }
    if (yxd_cli_set_last_error(cli, st)) return -1;
    return yxd_cli_seek(h, 0, SEEK_CUR) < 0 ? -1 : 0;
}

int32_t yxd_cli_close_stat(yxd_cli_handle *h, const os_file_setstat *r)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE || !r) return -1;
    yxd_cli *cli = h->session;
    int32_t ret = 0;
    // The server closes the file and applies the record to its path.
    if (cli->nc.handle) ret = yxd_cli_set_file_lstat(h, r);
    forget_handle(h);
    return ret;
}

int32_t yxd_cli_finfo(yxd_cli_handle *h, yxd_cli_file_info *info)
{
    return yxd_cli_ioctl(h, 0, info, sizeof *info);
}

int64_t yxd_cli_get_size(yxd_cli_handle *h)
{
    yxd_cli_file_info info{};
    if (yxd_cli_finfo(h, &info) < 0) return -1;
    return static_cast<int64_t>(info.size);
}

int64_t yxd_cli_get_dev_offset(yxd_cli_handle *h)
{
    yxd_cli_file_info info{};
    if (yxd_cli_finfo(h, &info) < 0) return -1;
    return static_cast<int64_t>(info.offset);
}

int32_t yxd_cli_ioctl(void *obj, int32_t cmd, void *data, int32_t len)
{
    uint64_t fd = 0;
    yxd_cli *cli = cli_get_ctx(obj, &fd);
    if (!cli) return -1;
    uint32_t st;
    if (cmd == 0) {
        if (!data || len < static_cast<int32_t>(sizeof(yxd_cli_file_info))) {
            ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "info record of %d bytes", len);
            return -1;
        }
        st = cli_finfo(cli, fd, static_cast<yxd_cli_file_info *>(data));
    } else if (cmd == 1) {
        if (!data || len < static_cast<int32_t>(sizeof(uint32_t))) return -1;
        uint32_t c = os_err_class(static_cast<int32_t>(cli->os_type), cli->srv_errno);
        memcpy(data, &c, sizeof c);
        return 0;
    } else if (cmd == 2 || cmd == 6 || cmd == 7) {
        size_t need = cmd == 2   ? sizeof(os_file_stat)
                      : cmd == 6 ? sizeof(os_file_times)
                                 : sizeof(yxd_cli_lock);
        if (!data || len < static_cast<int32_t>(need)) {
            ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "record of %d bytes", len);
            return -1;
        }
        st = cmd == 2   ? cli_fstat(cli, fd, static_cast<os_file_stat *>(data))
             : cmd == 6 ? cli_futime(cli, fd, static_cast<const os_file_times *>(data))
                        : cli_flock(cli, fd, static_cast<const yxd_cli_lock *>(data));
    } else {
        st = cli_file_ioctl(cli, fd, cmd, data, len);
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

const char *yxd_cli_handle_path(const yxd_cli_handle *h)
{
    return h->path;
}

namespace
{

int32_t set_fd_timeout(yxd_cli_handle *h, int32_t cmd, int32_t ms, const char *what)
{
    char text[16];
    snprintf(text, sizeof text, "%d", ms);
    if (yxd_cli_ioctl(h, cmd, text, -1) == 0) return 0;
    log_warn("warn: %s %s", what, yxd_cli_last_error_str(h));
    return -1;
}

} // namespace

int32_t yxd_cli_set_fd_read_timeout(yxd_cli_handle *h, int32_t ms)
{
    return set_fd_timeout(h, YXD_IOCTL_SET_READ_TIMEOUT, ms, "set_read_timeout");
}

int32_t yxd_cli_set_fd_write_timeout(yxd_cli_handle *h, int32_t ms)
{
    return set_fd_timeout(h, YXD_IOCTL_SET_WRITE_TIMEOUT, ms, "set_write_timeout");
}

int32_t yxd_cli_futime(yxd_cli_handle *h, const os_file_times *t)
{
    return yxd_cli_ioctl(h, 6, const_cast<os_file_times *>(t), sizeof *t);
}

int32_t yxd_cli_flock(yxd_cli_handle *h, uint32_t type, uint64_t offset, uint64_t len)
{
    yxd_cli_lock l{type, offset, len};
    return yxd_cli_ioctl(h, 7, &l, sizeof l);
}

// ---- pattern writes ----

int32_t yxd_cli_pwritex_init(yxd_cli_handle *h, uint32_t fill, uint32_t chunk)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    if (str_ver_cmp(cli->ver, "1.6.2") < 0) return 0;
    char text[64];
    snprintf(text, sizeof text, "%llx\t%u\t%u", static_cast<unsigned long long>(h->fd), fill,
             chunk);
    return yxd_cli_ioctl2(h, YXD_IOCTL2_PWRITEX_INIT, text, -1, nullptr, 0, nullptr);
}

int64_t yxd_cli_pwritex(yxd_cli_handle *h, uint32_t fill, uint32_t len, int64_t offset)
{
    if (!h || h->kind != YXD_CLI_KIND_HANDLE) return -1;
    yxd_cli *cli = h->session;
    if (!yxd_cli_ver_gate(cli, "1.5.2")) return -1;
    if (h->write_timeout_pending) {
        yxd_cli_set_fd_write_timeout(h, cli->write_timeout);
        h->write_timeout_pending = 0;
    }
    uint32_t st;
    int64_t n = -1;
    if (str_ver_cmp(cli->ver, "1.6.2") < 0) {
        blob_buf *b = cli_req_begin(cli);
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"len", BLOBMSG_TYPE_INT32}};
        blob_attr *tb[3];
        st = CLI_NO_MEMORY;
        if (b && blobmsg_add_u64(b, "fd", h->fd) == 0 && blobmsg_add_u32(b, "mode", fill) == 0 &&
            blobmsg_add_u32(b, "len", len) == 0 &&
            blobmsg_add_u64(b, "offset", static_cast<uint64_t>(offset)) == 0)
            st = cli_exchange(cli, YXD_REQ_PWRITX, pol, 3, tb);
        if (!st) n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    } else {
        char arg[64], ans[512];
        snprintf(arg, sizeof arg, "%lld\t%u", static_cast<long long>(offset), len);
        st = cli_ioctl2_text(cli, h->fd, YXD_IOCTL2_PWRITEX_EXEC, arg, ans, sizeof ans);
        if (!st) {
            char *end = nullptr;
            errno = 0;
            long long v = strtoll(ans, &end, 10);
            if (errno || end == ans || *end) st = CLI_DATA_ERROR;
            n = v;
        }
    }
    // A count the server cannot have written is refused.
    if (!st && (n < 0 || n > static_cast<int64_t>(len))) {
        log_error("reply len=%lld outside 0..%u", static_cast<long long>(n), len);
        st = CLI_DATA_ERROR;
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : n;
}

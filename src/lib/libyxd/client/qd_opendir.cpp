// The client's directory listing: open, entry lines a buffer at a time,
// seek, close, and the single entry line of one path.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_escape.h"
#include "libyxd/client/qd_client.h"

namespace
{

// A whole unsigned decimal that fits max.
bool whole_u64(const char *s, uint64_t max, uint64_t *v)
{
    const char *end = s + strlen(s);
    auto r = std::from_chars(s, end, *v);
    return s != end && r.ec == std::errc() && r.ptr == end && *v <= max;
}

void forget_dir(yxd_cli_dir *d)
{
    auto &v = d->session->dirs;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == d) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

void cli_free_dir_ctx(yxd_cli_dir *d)
{
    PL_CHK_ASSERT(d != nullptr, );
    os_free(d->buf);
    os_free(d);
}

// Transport and framing failures leave the connection out of step with the
// server; a server errno or a local shortage do not.
bool breaks_connection(uint32_t st)
{
    return st == CLI_NET_ERROR || st == CLI_DATA_ERROR || st == CLI_TIMEOUT ||
           st == CLI_UNPACK_ERROR || st == CLI_LEN_ERROR;
}

uint32_t cli_readdir(yxd_cli_dir *d)
{
    yxd_cli *cli = d->session;
    blob_buf *b = cli_req_begin(cli);
    if (!b || blobmsg_add_u64(b, "fd", d->fd) < 0 || blobmsg_add_u32(b, "len", d->buf_size) < 0)
        return CLI_NO_MEMORY;
    static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                         {"errno_str", BLOBMSG_TYPE_STRING},
                                         {"len", BLOBMSG_TYPE_INT32},
                                         {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[4];
    uint32_t st = cli_send_request(cli, cli->f153 ? YXD_REQ_READDIR2 : YXD_REQ_READDIR);
    if (!st) st = client_recv_response(cli);
    if (st) {
        log_debug("client_recv_response ret=%d", static_cast<int32_t>(st));
        return st;
    }
    st = cli_reply_parse(cli, pol, 4, tb);
    if (st == CLI_DATA_ERROR) log_error("parse data error");
    if (st == CLI_SRV_ERROR) log_verb("ctx->last_error=%d", cli->srv_errno);
    if (st) return st;
    size_t packed = blobmsg_data_len(tb[3]);
    int32_t n = packed == 0 ? 0
                            : zcomp_decompress(&cli->unpacker, blobmsg_data(tb[3]), packed, d->buf,
                                               d->buf_size);
    if (n < 0) {
        log_debug("qdcomp_unpack pack_len=%d buf_len=%d ret=%d", static_cast<int32_t>(packed),
                  static_cast<int32_t>(d->buf_size), n);
        return CLI_UNPACK_ERROR;
    }
    // The text is ours to terminate, whatever the server sent.
    d->buf[n] = 0;
    d->filled = n;
    return CLI_OK;
}

// A fresh buffer from the server; the cursor at its start.
uint32_t refill(yxd_cli_dir *d)
{
    uint32_t st = cli_readdir(d);
    yxd_cli *cli = d->session;
    // Out of step with the server: later requests go through a resume, or
    // fail.
    if (breaks_connection(st) && cli->nc.handle) net_close(&cli->nc);
    if (!st) d->cursor = 0;
    return st;
}

// The next line of the buffer into the entry; CLI_OK with *end at the end.
uint32_t next_line(yxd_cli_dir *d, bool *end)
{
    char *text = d->buf + d->cursor;
    char *nl = strchr(text, '\n');
    if (!nl) {
        log_error("error: info=[%.256s]", text);
        return CLI_DATA_ERROR;
    }
    if (nl == text) {
        *end = true;
        return CLI_OK;
    }
    *nl = 0;
    if (!cli_parse_dirent(&d->entry, d->session->f153, text)) {
        log_error("error: info=[%.256s]", text);
        *nl = '\n';
        return CLI_DATA_ERROR;
    }
    d->cursor = nl[1] ? static_cast<int32_t>(nl + 1 - d->buf) : -1;
    d->count++;
    return CLI_OK;
}

} // namespace

bool cli_parse_dirent(os_dirent *out, bool long_form, char *line)
{
    const size_t nums = long_form ? 17 : 8;
    char *f[19];
    size_t count = 0;
    for (char *p = line;;) {
        if (count == nums + 2) return false; // more fields than the layout
        f[count++] = p;
        char *tab = strchr(p, '\t');
        if (!tab) break;
        *tab = 0;
        p = tab + 1;
    }
    if (count != nums + 2) return false;
    uint64_t v[17];
    // Layout order: type, mode, uid, gid (32-bit), three times, size, then in
    // the long form three nanoseconds (32-bit) and six 64-bit values.
    for (size_t i = 0; i < nums; i++) {
        bool narrow = i < 4 || (i >= 8 && i < 11);
        if (!whole_u64(f[i], narrow ? UINT32_MAX : UINT64_MAX, &v[i])) return false;
    }
    os_dirent e{};
    os_file_stat &st = e.stat;
    st.type = static_cast<uint32_t>(v[0]);
    st.mode = static_cast<uint32_t>(v[1]);
    st.uid = static_cast<uint32_t>(v[2]);
    st.gid = static_cast<uint32_t>(v[3]);
    st.atime.sec = static_cast<int64_t>(v[4]);
    st.mtime.sec = static_cast<int64_t>(v[5]);
    st.ctime.sec = static_cast<int64_t>(v[6]);
    st.size = v[7];
    if (long_form) {
        st.atime.nsec = static_cast<uint32_t>(v[8]);
        st.mtime.nsec = static_cast<uint32_t>(v[9]);
        st.ctime.nsec = static_cast<uint32_t>(v[10]);
        st.nlink = static_cast<uint32_t>(v[11]);
        st.dev = v[12];
        st.rdev = v[13];
        st.ino = v[14];
        st.blksize = static_cast<int64_t>(v[15]);
        st.blocks = v[16];
    }
    // Name and link target travel tab-escaped.
    snprintf(e.name, sizeof e.name, "%s", str_unescape_cstr_inplace(f[nums], nullptr));
    snprintf(e.link, sizeof e.link, "%s", str_unescape_cstr_inplace(f[nums + 1], nullptr));
    *out = e;
    return true;
}

yxd_cli_dir *yxd_cli_opendir(yxd_cli *cli, const char *path, const char *pattern, int32_t flag)
{
    if (!cli || !path) return nullptr;
    if (flag && !cli->f185) {
        yxd_cli_set_last_error(cli, CLI_NEED_NEWER);
        return nullptr;
    }
    auto *d = static_cast<yxd_cli_dir *>(os_malloc0(sizeof(yxd_cli_dir)));
    if (!d) return nullptr;
    d->kind = YXD_CLI_KIND_DIR;
    d->session = cli;
    d->cursor = -1;
    uint32_t st = CLI_NO_MEMORY;
    blob_buf *b = cli_req_begin(cli);
    if (b && blobmsg_add_string(b, "path", path) == 0 &&
        blobmsg_add_string(b, "pattern", pattern ? pattern : "") == 0 &&
        (!cli->f185 || blobmsg_add_u32(b, "flag", static_cast<uint32_t>(flag)) == 0)) {
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"fd", BLOBMSG_TYPE_INT64}};
        blob_attr *tb[3];
        st = cli_exchange(cli, cli->f185 ? YXD_REQ_OPENDIR2 : YXD_REQ_OPENDIR, pol, 3, tb);
        if (st == CLI_DATA_ERROR) log_error("[%s] error: parse data", path);
        if (st == CLI_OK) d->fd = blobmsg_get_u64(tb[2]);
    }
    if (yxd_cli_set_last_error(cli, st)) {
        cli_free_dir_ctx(d);
        return nullptr;
    }
    cli->dirs.push_back(d);
    return d;
}

yxd_cli_dir *yxd_cli_opendir_simple(yxd_cli *cli, const char *path)
{
    return yxd_cli_opendir(cli, path, nullptr, 0);
}

os_dirent *yxd_cli_readdir(yxd_cli_dir *d)
{
    if (!d || d->kind != YXD_CLI_KIND_DIR) return nullptr;
    yxd_cli *cli = d->session;
    if (!d->buf) {
        d->buf_size = cli->block_size;
        d->buf = static_cast<char *>(os_malloc(size_t{d->buf_size} + 1));
        if (!d->buf) {
            yxd_cli_set_last_error(cli, CLI_NO_MEMORY);
            return nullptr;
        }
    }
    // The directory itself and its parent are not entries of it, but they
    // are positions of the listing: the count keeps them, so that it is
    // the position yxd_cli_seekdir takes back to the next entry.
    for (;;) {
        uint32_t st = d->cursor < 0 ? refill(d) : CLI_OK;
        bool end = false;
        if (!st) st = next_line(d, &end);
        if (st || end) {
            yxd_cli_set_last_error(cli, st);
            return nullptr;
        }
        const char *n = d->entry.name;
        if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0) break;
    }
    yxd_cli_set_last_error(cli, CLI_OK);
    return &d->entry;
}

int32_t yxd_cli_close_dir_imp(yxd_cli_dir *d, bool unlink, bool logout)
{
    PL_CHK_ASSERT(d != nullptr, -1);
    yxd_cli *cli = d->session;
    uint32_t st = CLI_OK;
    if (logout && cli->nc.handle && !cli->dead) {
        blob_buf *b = cli_req_begin(cli);
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING}};
        blob_attr *tb[2];
        st = b && blobmsg_add_u64(b, "fd", d->fd) == 0
                 ? cli_exchange(cli, YXD_REQ_CLOSEDIR, pol, 2, tb)
                 : CLI_NO_MEMORY;
        yxd_cli_set_last_error(cli, st);
    }
    if (unlink) forget_dir(d);
    cli_free_dir_ctx(d);
    return st ? -1 : 0;
}

int32_t yxd_cli_closedir(yxd_cli_dir *d)
{
    if (!d || d->kind != YXD_CLI_KIND_DIR) return -1;
    return yxd_cli_close_dir_imp(d, true, true);
}

uint64_t yxd_cli_dir_count(const yxd_cli_dir *d)
{
    return d ? d->count : 0;
}

int32_t yxd_cli_seekdir(yxd_cli_dir *d, uint64_t pos)
{
    if (!d || d->kind != YXD_CLI_KIND_DIR) return -1;
    char text[32];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(pos));
    if (yxd_cli_ioctl2(d, YXD_IOCTL2_SEEKDIR, text, -1, nullptr, 0, nullptr) < 0) return -1;
    d->count = pos;
    d->cursor = -1;
    return 0;
}

int32_t yxd_cli_file_ldirent(yxd_cli *cli, const char *path, uint32_t flags, os_dirent *out)
{
    if (!cli || !path || !out) return -1;
    char esc[8192];
    if (!str_escape_tab_buf(path, esc, sizeof esc)) {
        ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "path too long");
        return -1;
    }
    char *text = static_cast<char *>(os_malloc(sizeof esc + 16));
    char *ans = static_cast<char *>(os_malloc(0x80000));
    uint32_t st = CLI_NO_MEMORY;
    if (text && ans) {
        snprintf(text, sizeof esc + 16, "%s\t%x", esc, flags);
        st = cli_ioctl2_text(cli, 0, YXD_IOCTL2_FILE_LDIRENT, text, ans, 0x80000);
        if (st == CLI_OK) {
            // One line, with or without its line end.
            size_t n = strlen(ans);
            if (n && ans[n - 1] == '\n') ans[n - 1] = 0;
            if (!cli_parse_dirent(out, true, ans)) st = CLI_DATA_ERROR;
        }
    }
    os_free(text);
    os_free(ans);
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

// The NBD client: handshake and option replies, then one request at a time
// with simple replies. Each request carries its own handle; the reply must
// echo it behind the right magic. Anything out of step (a foreign handle, a
// bad magic, a short transfer, a timeout) closes the connection, and the
// handle then answers "nbd client not connected". Requests longer than the
// server's maximum go out in pieces.
#include "libnbd/nbd_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libnbd/nbd_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/utils/url.h"

namespace
{

constexpr uint64_t NBD_MAGIC = 0x4e42444d41474943ull;      // "NBDMAGIC"
constexpr uint64_t NBD_OPTS_MAGIC = 0x49484156454f5054ull; // "IHAVEOPT"
constexpr uint64_t NBD_OLDSTYLE_MAGIC = 0x00420281861253ull;
constexpr uint64_t NBD_REP_MAGIC = 0x3e889045565a9ull;
constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t NBD_REPLY_MAGIC = 0x67446698;

constexpr uint32_t NBD_OPT_LIST = 3;
constexpr uint32_t NBD_OPT_INFO = 6;
constexpr uint32_t NBD_OPT_GO = 7;
constexpr uint32_t NBD_REP_ACK = 1;
constexpr uint32_t NBD_REP_SERVER = 2;
constexpr uint32_t NBD_REP_INFO = 3;
constexpr uint32_t NBD_REP_FLAG_ERROR = 0x80000000u;
constexpr uint16_t NBD_INFO_EXPORT = 0;
constexpr uint16_t NBD_INFO_BLOCK_SIZE = 3;

constexpr uint16_t NBD_CMD_READ = 0;
constexpr uint16_t NBD_CMD_WRITE = 1;
constexpr uint16_t NBD_CMD_DISC = 2;
constexpr uint16_t NBD_CMD_FLUSH = 3;
constexpr uint16_t NBD_CMD_TRIM = 4;
constexpr uint16_t NBD_CMD_WRITE_ZEROES = 6;

constexpr uint16_t NBD_FLAG_FIXED_NEWSTYLE = 0x1;
constexpr uint16_t NBD_FLAG_NO_ZEROES = 0x2;

// The messages by byte offset; every integer is big-endian.
enum : uint32_t {
    // request: magic u32, command flags u16, type u16, handle u64, offset
    // u64, length u32
    REQ_MAGIC = 0,
    REQ_FLAGS = 4,
    REQ_TYPE = 6,
    REQ_HANDLE = 8,
    REQ_OFFSET = 16,
    REQ_LENGTH = 24,
    REQ_SIZE = 28,
    // simple reply: magic u32, error u32, handle u64
    REP_MAGIC = 0,
    REP_ERROR = 4,
    REP_HANDLE = 8,
    REP_SIZE = 16,
    // option request, behind the client flags (u32) on a connection's
    // first: magic u64, option u32, data length u32, data
    CLIENT_FLAGS_SIZE = 4,
    OPT_MAGIC = 0,
    OPT_OPTION = 8,
    OPT_LENGTH = 12,
    OPT_DATA = 16,
    // option reply header: magic u64, option u32, reply type u32, data length u32
    OREP_MAGIC = 0,
    OREP_OPTION = 8,
    OREP_TYPE = 12,
    OREP_LENGTH = 16,
    OREP_SIZE = 20,
    // greeting: "NBDMAGIC", then IHAVEOPT and handshake flags u16, or the
    // oldstyle magic, export size u64 and flags u16
    GREET_MAGIC_SIZE = 8,
    HS_FLAGS_SIZE = 2,
    OLD_SIZE = 0,
    OLD_FLAGS = 8,
    OLD_INFO_SIZE = 10,
    // NBD_REP_INFO data: info type u16, then for NBD_INFO_EXPORT size u64
    // and transmission flags u16, for NBD_INFO_BLOCK_SIZE minimum, preferred
    // and maximum u32
    INFO_TYPE = 0,
    INFO_EXPORT_SIZE = 2,
    INFO_EXPORT_FLAGS = 10,
    INFO_EXPORT_LEN = 12,
    INFO_BS_MIN = 2,
    INFO_BS_PREF = 6,
    INFO_BS_MAX = 10,
    INFO_BS_LEN = 14,
    // NBD_OPT_GO / NBD_OPT_INFO data: name length u32, name, request count
    // u16, the requests u16 each; NBD_REP_SERVER data: name length u32, name
    NAME_LEN = 0,
    NAME = 4,
    INFO_REQ_COUNT_SIZE = 2,
    INFO_REQ_SIZE = 2,
};

constexpr uint32_t NBD_IO_SIZE = 65536;
constexpr uint32_t NBD_MAX_NAME = 4096;
constexpr uint32_t NBD_DEFAULT_MAX = 32u << 20; // advised when the server states none
constexpr uint32_t NBD_MAX_OPTION_DATA = 65536; // longer option replies are refused
constexpr uint32_t NBD_MAX_REPLIES = 1024;      // option replies before the ACK
static_assert(NBD_MAX_OPTION_DATA <= NBD_IO_SIZE, "option data is read into the I/O buffer");

struct opt_reply {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t len;
};

} // namespace

// ---- the connection ----

int32_t nbdcli_read_full(net_conn *nc, void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < n) {
        int32_t r = net_read(nc, p + got, n - got);
        if (r <= 0) return got ? int32_t(got) : r;
        got += size_t(r);
        // A socket read is already full-length: short means its wait ended.
        if (nc->type == NET_SOCK_TYPE && got < n) return int32_t(got);
    }
    return int32_t(n);
}

int32_t nbdcli_write_full(net_conn *nc, const void *buf, size_t n)
{
    auto *p = static_cast<const uint8_t *>(buf);
    size_t put = 0;
    while (put < n) {
        int32_t r = net_write(nc, p + put, n - put);
        if (r <= 0) return r;
        put += size_t(r);
    }
    return int32_t(n);
}

int32_t nbdcli_skip(net_conn *nc, size_t n)
{
    uint8_t scrap[256];
    while (n) {
        size_t piece = n < sizeof(scrap) ? n : sizeof(scrap);
        if (nbdcli_read_full(nc, scrap, piece) != int32_t(piece)) return -1;
        n -= piece;
    }
    return 0;
}

namespace
{

// Ends the connection: nothing more can be read in step with the server.
void drop(nbdcli *c)
{
    if (c->conn_open) net_close(&c->conn);
    c->conn_open = 0;
    c->connected = 0;
}

int32_t fail(nbdcli *c, errp *e, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int32_t fail(nbdcli *c, errp *e, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log_debug("%s\n", text);
    if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "%s", text);
    (void)c;
    return -1;
}

} // namespace

int32_t nbdcli_send_cmd(nbdcli *c, uint16_t type, uint64_t offset, uint32_t length,
                        uint64_t *handle)
{
    uint8_t h[REQ_SIZE];
    mem_put_be32(h, REQ_MAGIC, NBD_REQUEST_MAGIC);
    mem_put_be16(h, REQ_FLAGS, 0);
    mem_put_be16(h, REQ_TYPE, type);
    const uint64_t id = ++c->next_handle;
    mem_put_be64(h, REQ_HANDLE, id);
    mem_put_be64(h, REQ_OFFSET, offset);
    mem_put_be32(h, REQ_LENGTH, length);
    if (handle) *handle = id;
    return nbdcli_write_full(&c->conn, h, sizeof(h)) == int32_t(sizeof(h)) ? 0 : -1;
}

// The simple reply to the request with this handle: 0 with the server's
// error in *error, or -1 when it is missing or out of step.
int32_t nbdcli_recv_reply(nbdcli *c, uint64_t handle, uint32_t *error)
{
    uint8_t r[REP_SIZE];
    if (nbdcli_read_full(&c->conn, r, sizeof(r)) != int32_t(sizeof(r))) return -1;
    if (mem_get_be32(r, REP_MAGIC) != NBD_REPLY_MAGIC) {
        log_warn("nbd reply magic 0x%x\n", mem_get_be32(r, REP_MAGIC));
        return -1;
    }
    if (mem_get_be64(r, REP_HANDLE) != handle) {
        log_warn("nbd reply handle %llu, expected %llu\n",
                 (unsigned long long)mem_get_be64(r, REP_HANDLE), (unsigned long long)handle);
        return -1;
    }
    *error = mem_get_be32(r, REP_ERROR);
    return 0;
}

int32_t nbdcli_send_option(nbdcli *c, uint32_t option, const void *data, uint32_t length,
                           uint32_t client_flags)
{
    const size_t head = (client_flags != UINT32_MAX ? size_t(CLIENT_FLAGS_SIZE) : 0) + OPT_DATA;
    if (head + length > c->io_size) return -1;
    uint8_t *p = c->io_buf;
    if (client_flags != UINT32_MAX) {
        mem_put_be32(p, 0, client_flags);
        p += CLIENT_FLAGS_SIZE;
    }
    mem_put_be64(p, OPT_MAGIC, NBD_OPTS_MAGIC);
    mem_put_be32(p, OPT_OPTION, option);
    mem_put_be32(p, OPT_LENGTH, length);
    if (length) memcpy(p + OPT_DATA, data, length);
    const size_t n = head + length;
    return nbdcli_write_full(&c->conn, c->io_buf, n) == int32_t(n) ? 0 : -1;
}

namespace
{

int32_t recv_option_reply(nbdcli *c, opt_reply *r)
{
    uint8_t h[OREP_SIZE];
    if (nbdcli_read_full(&c->conn, h, sizeof(h)) != int32_t(sizeof(h))) return -1;
    r->magic = mem_get_be64(h, OREP_MAGIC);
    r->option = mem_get_be32(h, OREP_OPTION);
    r->type = mem_get_be32(h, OREP_TYPE);
    r->len = mem_get_be32(h, OREP_LENGTH);
    return r->magic == NBD_REP_MAGIC ? 0 : -1;
}

// Reads the server's greeting; *oldstyle for a server of the old handshake,
// *hs_flags the handshake flags of a newstyle one.
int32_t nbdcli_handshake(nbdcli *c, bool *oldstyle, uint16_t *hs_flags)
{
    uint8_t b[GREET_MAGIC_SIZE + OLD_INFO_SIZE];
    int32_t r = nbdcli_read_full(&c->conn, b, GREET_MAGIC_SIZE);
    if (r != GREET_MAGIC_SIZE) {
        log_debug("Failed to read server passwd, ret=%d\n", r);
        return -1;
    }
    if (mem_get_be64(b) != NBD_MAGIC) {
        log_debug("Bad server passwd: [%.8s]\n", reinterpret_cast<const char *>(b));
        return -1;
    }
    if (nbdcli_read_full(&c->conn, b, GREET_MAGIC_SIZE) != GREET_MAGIC_SIZE) return -1;
    const uint64_t magic = mem_get_be64(b);
    *oldstyle = false;
    if (magic == NBD_OLDSTYLE_MAGIC) {
        if (nbdcli_read_full(&c->conn, b, OLD_INFO_SIZE) != OLD_INFO_SIZE) return -1;
        *oldstyle = true;
        c->size = mem_get_be64(b, OLD_SIZE);
        c->flags = mem_get_be16(b, OLD_FLAGS);
        log_debug("Oldstyle: size=%lli flags=0x%x\n", (long long)c->size, c->flags);
        return 0;
    }
    if (magic != NBD_OPTS_MAGIC) {
        log_debug("Bad server magic: 0x%llx\n", (unsigned long long)magic);
        return -1;
    }
    if (nbdcli_read_full(&c->conn, b, HS_FLAGS_SIZE) != HS_FLAGS_SIZE) return -1;
    *hs_flags = mem_get_be16(b);
    return 0;
}

// The error message of an error reply (read whole, up to NBD_MAX_OPTION_DATA).
std::string read_error_text(nbdcli *c, uint32_t len)
{
    std::string text(len, '\0');
    if (len && nbdcli_read_full(&c->conn, text.data(), len) != int32_t(len)) return "";
    for (char &ch : text) // the server's text goes to the log as one plain line
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return text;
}

// Newstyle greeting and the client flags: the flags to send, or -1.
int32_t start_newstyle(nbdcli *c)
{
    bool oldstyle = false;
    uint16_t hs = 0;
    if (nbdcli_handshake(c, &oldstyle, &hs) != 0) return -1;
    if (oldstyle) {
        log_debug("oldstyle server: no option negotiation\n");
        return -1;
    }
    if (!(hs & NBD_FLAG_FIXED_NEWSTYLE)) {
        log_debug("server without fixed newstyle: flags=0x%x\n", hs);
        return -1;
    }
    return hs & (NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
}

// The data of NBD_OPT_GO or NBD_OPT_INFO: the name and the information
// requests; its length.
uint32_t info_request(uint8_t *data, const char *name, uint32_t nlen, const uint16_t *requests,
                      uint16_t count)
{
    mem_put_be32(data, NAME_LEN, nlen);
    memcpy(data + NAME, name, nlen);
    uint32_t at = NAME + nlen;
    mem_put_be16(data, at, count);
    at += INFO_REQ_COUNT_SIZE;
    for (uint16_t i = 0; i < count; i++, at += INFO_REQ_SIZE)
        mem_put_be16(data, at, requests[i]);
    return at;
}

int32_t go(nbdcli *c)
{
    const int32_t client_flags = start_newstyle(c);
    if (client_flags < 0) return -1;
    const uint32_t nlen = uint32_t(strlen(c->export_name));
    if (nlen > NBD_MAX_NAME) return -1;
    const uint16_t requests[] = {NBD_INFO_EXPORT, NBD_INFO_BLOCK_SIZE};
    uint8_t data[NAME + NBD_MAX_NAME + INFO_REQ_COUNT_SIZE + sizeof(requests)];
    const uint32_t len = info_request(data, c->export_name, nlen, requests, 2);
    if (nbdcli_send_option(c, NBD_OPT_GO, data, len, uint32_t(client_flags)) != 0) {
        log_debug("send client_flags + NBD_OPT_GO failed\n");
        return -1;
    }
    log_debug("send client_flags + NBD_OPT_GO success\n");

    bool have_export = false;
    for (uint32_t n = 0; n < NBD_MAX_REPLIES; n++) {
        opt_reply r;
        if (recv_option_reply(c, &r) != 0 || r.option != NBD_OPT_GO) {
            log_debug("Failed to read reply header\n");
            return -1;
        }
        if (r.len > NBD_MAX_OPTION_DATA) {
            log_debug("option reply too long: type=0x%x datasize=%u\n", r.type, r.len);
            return -1;
        }
        if (r.type & NBD_REP_FLAG_ERROR) {
            std::string msg = read_error_text(c, r.len);
            log_error("Server error reply: type=0x%x datasize=%u [%s]\n", r.type, r.len,
                      msg.c_str());
            return -1;
        }
        if (r.type == NBD_REP_ACK) {
            log_verb("Got NBD_REP_ACK\n");
            if (nbdcli_skip(&c->conn, r.len) != 0) return -1;
            if (!have_export) {
                log_debug("no export information before the ACK\n");
                return -1;
            }
            return 0;
        }
        if (r.type != NBD_REP_INFO || r.len < 2) {
            if (r.type != NBD_REP_INFO)
                log_debug("Unknown reply type=0x%x datasize=%u\n", r.type, r.len);
            if (nbdcli_skip(&c->conn, r.len) != 0) return -1;
            continue;
        }
        uint8_t *info = c->io_buf; // r.len is at most its size
        if (nbdcli_read_full(&c->conn, info, r.len) != int32_t(r.len)) return -1;
        const uint16_t type = mem_get_be16(info, INFO_TYPE);
        if (type == NBD_INFO_EXPORT && r.len >= INFO_EXPORT_LEN) {
            c->size = mem_get_be64(info, INFO_EXPORT_SIZE);
            c->flags = mem_get_be16(info, INFO_EXPORT_FLAGS);
            have_export = true;
            log_debug("Export: size=%lli flags=0x%x\n", (long long)c->size, c->flags);
            if (c->flags & NBD_FLAG_READ_ONLY) {
                c->read_only = 1;
                log_debug("Export is read-only\n");
            }
        } else if (type == NBD_INFO_BLOCK_SIZE && r.len >= INFO_BS_LEN) {
            c->min_block = mem_get_be32(info, INFO_BS_MIN);
            c->pref_block = mem_get_be32(info, INFO_BS_PREF);
            c->max_block = mem_get_be32(info, INFO_BS_MAX);
            log_debug("Block size: min=%u pref=%u max=%u\n", c->min_block, c->pref_block,
                      c->max_block);
        } else if (type != NBD_INFO_EXPORT && type != NBD_INFO_BLOCK_SIZE) {
            log_debug("Unknown info type=0x%x datasize=%u\n", type, r.len);
        } else {
            // A known record cut short: the server does not speak the protocol.
            log_debug("short info type=0x%x datasize=%u\n", type, r.len);
            return -1;
        }
    }
    return -1;
}

} // namespace

nbdcli *nbdcli_new(const char *host, int32_t port, const char *name, uint32_t flags)
{
    auto *c = static_cast<nbdcli *>(os_malloc0(sizeof(nbdcli)));
    if (!c) return nullptr;
    c->host = os_strdup(host && *host ? host : "127.0.0.1");
    c->port = port > 0 ? port : 10809;
    c->export_name = os_strdup(name ? name : "");
    c->read_only = (flags & 0x1) ? 1 : 0;
    c->io_size = NBD_IO_SIZE;
    c->io_buf = static_cast<uint8_t *>(os_malloc(NBD_IO_SIZE));
    if (!c->host || !c->export_name || !c->io_buf) {
        nbdcli_close(c);
        return nullptr;
    }
    return c;
}

int32_t nbdcli_negotiate(nbdcli *c, errp *e)
{
    if (!c || !c->conn_open) return -1;
    if (go(c) != 0) {
        if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "NBD negotiation failed");
        log_debug("NBD negotiation failed\n");
        drop(c);
        return -1;
    }
    c->connected = 1;
    return 0;
}

nbdcli *nbdcli_connect(const char *url, uint32_t flags, errp *e)
{
    if (!url) return nullptr;
    std::string buf(URL_BUF_SIZE, '\0');
    pl_url u;
    if (url_parse(&u, buf.data(), uint32_t(buf.size()), url) != 0) {
        if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "invalid nbd url");
        return nullptr;
    }
    const char *path = u.path ? u.path : "";
    if (path[0] == '/' && path[1] && path[2] == ':')
        path++; // "/C:..."
    else if (path[0] == '/')
        path++;
    nbdcli_ptr c(nbdcli_new(u.host, u.port, path, flags));
    if (!c) {
        if (e) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    std::string target = url;
    if (!u.host || !*u.host || !u.port)
        target = "nbd://" + std::string(c->host) + ":" + std::to_string(c->port);
    errp ce;
    errp_reset(&ce);
    if (net_open3(&c->conn, target.c_str(), nullptr, &ce) != 0) {
        log_debug("Failed to connect to %s:%d\n", c->host, c->port);
        if (e) *e = ce;
        return nullptr;
    }
    c->conn_open = 1;
    if (nbdcli_negotiate(c.get(), e) != 0) {
        char shown[URL_BUF_SIZE];
        log_debug("Connected to %s:%d  url=[%s] export=[%s] failed\n", c->host, c->port,
                  url_log_fmt(url, shown), c->export_name);
        return nullptr;
    }
    log_debug("Connected to %s:%d export=[%s] size=%lli\n", c->host, c->port, c->export_name,
              (long long)c->size);
    return c.release();
}

uint32_t nbdcli_max_request(const nbdcli *c)
{
    uint32_t max = c->max_block ? c->max_block : NBD_DEFAULT_MAX;
    if (max > (1u << 30)) max = 1u << 30;
    const uint32_t min = c->min_block;
    if (min > 1 && min <= max) max -= max % min;
    return max ? max : NBD_DEFAULT_MAX;
}

namespace
{

int32_t not_connected(nbdcli *c, errp *e)
{
    return fail(c, e, "nbd client not connected");
}

} // namespace

int32_t nbdcli_read(nbdcli *c, void *buf, size_t len, uint64_t offset, errp *e)
{
    if (!c || !c->connected) return not_connected(c, e);
    if (len > INT32_MAX) return fail(c, e, "nbd read too long: %zu", len);
    auto *out = static_cast<uint8_t *>(buf);
    const uint32_t max = nbdcli_max_request(c);
    size_t done = 0;
    while (done < len) {
        const uint32_t piece = uint32_t(len - done < max ? len - done : max);
        uint64_t handle;
        if (nbdcli_send_cmd(c, NBD_CMD_READ, offset + done, piece, &handle) != 0) {
            drop(c);
            return fail(c, e, "send NBD_CMD_READ failed");
        }
        uint32_t err = 0;
        if (nbdcli_recv_reply(c, handle, &err) != 0) {
            drop(c);
            return fail(c, e, "recv NBD reply failed");
        }
        if (err) return fail(c, e, "nbdcli_recv_reply eno=%u", err);
        int32_t got = nbdcli_read_full(&c->conn, out + done, piece);
        if (got != int32_t(piece)) {
            drop(c);
            log_debug("read data: expected=%zu got=%d\n", size_t(piece), got);
            return fail(c, e, "read data: expected=%zu got=%d", size_t(piece), got);
        }
        done += piece;
    }
    return int32_t(len);
}

int32_t nbdcli_write(nbdcli *c, const void *buf, size_t len, uint64_t offset, errp *e)
{
    if (!c || !c->connected) return not_connected(c, e);
    if (c->read_only) return fail(c, e, "nbd export is read-only");
    if (len > INT32_MAX) return fail(c, e, "nbd write too long: %zu", len);
    const auto *in = static_cast<const uint8_t *>(buf);
    const uint32_t max = nbdcli_max_request(c);
    size_t done = 0;
    while (done < len) {
        const uint32_t piece = uint32_t(len - done < max ? len - done : max);
        uint64_t handle;
        if (nbdcli_send_cmd(c, NBD_CMD_WRITE, offset + done, piece, &handle) != 0) {
            drop(c);
            return fail(c, e, "send NBD_CMD_WRITE failed");
        }
        int32_t put = nbdcli_write_full(&c->conn, in + done, piece);
        if (put != int32_t(piece)) {
            drop(c);
            return fail(c, e, "write data: expected=%zu got=%d", size_t(piece), put);
        }
        uint32_t err = 0;
        if (nbdcli_recv_reply(c, handle, &err) != 0) {
            drop(c);
            return fail(c, e, "recv NBD reply failed");
        }
        if (err) return fail(c, e, "nbd server write error: %u", err);
        done += piece;
    }
    return int32_t(len);
}

namespace
{

// A request without payload and its reply: 0, or -1.
int32_t simple_cmd(nbdcli *c, uint16_t type, uint64_t offset, uint32_t len)
{
    if (!c || !c->connected) return -1;
    uint64_t handle;
    uint32_t err = 0;
    if (nbdcli_send_cmd(c, type, offset, len, &handle) != 0 ||
        nbdcli_recv_reply(c, handle, &err) != 0) {
        drop(c);
        return -1;
    }
    return err ? -1 : 0;
}

} // namespace

int32_t nbdcli_flush(nbdcli *c)
{
    if (c && c->connected && !(c->flags & NBD_FLAG_SEND_FLUSH)) return 0;
    return simple_cmd(c, NBD_CMD_FLUSH, 0, 0);
}

int32_t nbdcli_trim(nbdcli *c, uint64_t offset, uint32_t len)
{
    if (!c || !(c->flags & NBD_FLAG_SEND_TRIM) || c->read_only) return -1;
    return simple_cmd(c, NBD_CMD_TRIM, offset, len);
}

int32_t nbdcli_write_zeroes(nbdcli *c, uint64_t offset, uint32_t len)
{
    if (!c || !(c->flags & NBD_FLAG_SEND_WRITE_ZEROES) || c->read_only) return -1;
    return simple_cmd(c, NBD_CMD_WRITE_ZEROES, offset, len);
}

int32_t nbdcli_disconnect(nbdcli *c)
{
    if (!c || !c->connected) return -1;
    nbdcli_send_cmd(c, NBD_CMD_DISC, 0, 0, nullptr);
    c->connected = 0;
    return 0;
}

int32_t nbdcli_close(nbdcli *c)
{
    if (!c) return -1;
    if (c->connected) nbdcli_disconnect(c);
    drop(c);
    os_free(c->host);
    os_free(c->export_name);
    os_free(c->io_buf);
    os_free(c);
    return 0;
}

uint64_t nbdcli_size(const nbdcli *c)
{
    return c ? c->size : 0;
}

int32_t nbdcli_is_read_only(const nbdcli *c)
{
    return c ? c->read_only : 1;
}

uint32_t nbdcli_block_size(const nbdcli *)
{
    return 512;
}

// ---- listing ----

namespace
{

// A plain connection to host:port with the greeting read: 0 or -1.
int32_t nbdcli_open(nbdcli *c, errp *e)
{
    std::string target = "nbd://" + std::string(c->host) + ":" + std::to_string(c->port);
    errp ce;
    errp_reset(&ce);
    if (net_open3(&c->conn, target.c_str(), nullptr, &ce) != 0) {
        log_debug("connect %s failed: %s\n", target.c_str(), ce.msg);
        if (e) *e = ce;
        return -1;
    }
    c->conn_open = 1;
    return 0;
}

// Size and read-only flag of one export through NBD_OPT_INFO: 0 or -1.
int32_t query_export(const char *host, int32_t port, const std::string &name, uint64_t *size,
                     int32_t *ro)
{
    if (name.size() > 504) {
        log_debug("export name too long: %u\n", unsigned(name.size()));
        return -1;
    }
    nbdcli_ptr c(nbdcli_new(host, port, name.c_str(), 0));
    if (!c) return -1;
    int32_t rc = -1;
    int32_t flags = -1;
    if (nbdcli_open(c.get(), nullptr) == 0 && (flags = start_newstyle(c.get())) >= 0) {
        const uint16_t requests[] = {NBD_INFO_EXPORT};
        uint8_t data[NAME + NBD_MAX_NAME + INFO_REQ_COUNT_SIZE + sizeof(requests)];
        const uint32_t len = info_request(data, name.data(), uint32_t(name.size()), requests, 1);
        bool have = false;
        if (nbdcli_send_option(c.get(), NBD_OPT_INFO, data, len, uint32_t(flags)) == 0) {
            for (uint32_t n = 0; n < NBD_MAX_REPLIES; n++) {
                opt_reply r;
                if (recv_option_reply(c.get(), &r) != 0 || r.len > NBD_MAX_OPTION_DATA) break;
                if (r.type & NBD_REP_FLAG_ERROR) {
                    log_debug("server rejected NBD_OPT_INFO for '%s': %s\n", name.c_str(),
                              read_error_text(c.get(), r.len).c_str());
                    break;
                }
                if (r.type == NBD_REP_ACK) {
                    rc = have ? 0 : -1;
                    break;
                }
                uint8_t *info = c->io_buf;
                if (nbdcli_read_full(&c->conn, info, r.len) != int32_t(r.len)) break;
                if (r.type == NBD_REP_INFO && r.len >= INFO_EXPORT_LEN &&
                    mem_get_be16(info, INFO_TYPE) == NBD_INFO_EXPORT) {
                    *size = mem_get_be64(info, INFO_EXPORT_SIZE);
                    *ro = (mem_get_be16(info, INFO_EXPORT_FLAGS) & NBD_FLAG_READ_ONLY) ? 1 : 0;
                    have = true;
                }
            }
        }
    }
    return rc;
}

} // namespace

int32_t nbdcli_list(const char *host, int32_t port, char *out, size_t size, errp *e)
{
    nbdcli_ptr c(nbdcli_new(host, port, "", 0));
    if (!c) return -1;
    if (out && size) out[0] = '\0';
    if (nbdcli_open(c.get(), e) != 0) return -1;
    std::vector<std::string> names;
    const char *err = nullptr;
    int32_t flags = start_newstyle(c.get());
    if (flags < 0)
        err = "NBD negotiation failed";
    else if (nbdcli_send_option(c.get(), NBD_OPT_LIST, nullptr, 0, uint32_t(flags)) != 0)
        err = "send NBD_OPT_LIST failed";
    for (uint32_t n = 0; !err; n++) {
        opt_reply r;
        if (n >= NBD_MAX_REPLIES || recv_option_reply(c.get(), &r) != 0 ||
            r.len > NBD_MAX_OPTION_DATA) {
            err = "read NBD_OPT_LIST reply header failed";
            break;
        }
        if (r.type & NBD_REP_FLAG_ERROR) {
            log_debug("server rejected NBD_OPT_LIST: %s\n",
                      read_error_text(c.get(), r.len).c_str());
            err = "server rejected NBD_OPT_LIST";
            break;
        }
        if (r.type == NBD_REP_ACK) break;
        uint8_t *data = c->io_buf;
        if (nbdcli_read_full(&c->conn, data, r.len) != int32_t(r.len)) {
            err = "read export name failed";
            break;
        }
        if (r.type == NBD_REP_SERVER && r.len >= NAME &&
            mem_get_be32(data, NAME_LEN) <= r.len - NAME)
            names.emplace_back(reinterpret_cast<const char *>(data + NAME),
                               mem_get_be32(data, NAME_LEN));
    }
    // The listing's connection ends before each export is asked on one of its own.
    c.reset();
    if (err) {
        if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "%s", err);
        return -1;
    }
    std::string text;
    for (const std::string &name : names) {
        uint64_t bytes = 0;
        int32_t ro = 0;
        char line[NBD_MAX_NAME + 64];
        if (query_export(host, port, name, &bytes, &ro) == 0)
            snprintf(line, sizeof(line), "%s\t%lli\t %d\n", name.c_str(), (long long)bytes, ro);
        else
            snprintf(line, sizeof(line), "%s\t?\t?\n", name.c_str());
        text += line;
    }
    if (out && size) snprintf(out, size, "%s", text.c_str());
    return 0;
}

// HTTP download: the request, the response reader, and the memory and file
// sinks.
#include "libnet/http_get.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/speed_meter.h"
#include "libpal/utils/url.h"

namespace
{

constexpr size_t LINE_SIZE = 32768;  // a status or header line
constexpr size_t PIECE = 32768;      // one body read
constexpr int32_t MAX_HEADERS = 256; // header lines of one response

// One line up to its LF, every CR dropped: its length, or -1 when the
// connection fails, ends or stays silent before the LF, or the line holds a
// NUL or does not fit.
int32_t read_line(net_conn *nc, char *buf, size_t size)
{
    size_t n = 0;
    bool overflow = false;
    for (;;) {
        int32_t got = 0;
        int32_t c = net_getc(nc, &got);
        if (c < 0 || !got) return -1;
        if (c == '\n') break;
        if (c == '\r') continue;
        if (c == '\0') return -1;
        if (n + 1 < size)
            buf[n++] = static_cast<char>(c);
        else
            overflow = true;
    }
    buf[n] = '\0';
    return overflow ? -1 : static_cast<int32_t>(n);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The value of a header line named name (any case), or NULL.
const char *header_value(const char *line, const char *name)
{
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    return line + n + 1;
}

// Every byte of the text is printable and not a blank.
bool is_plain_token(const char *s)
{
    for (; *s; s++) {
        auto c = static_cast<unsigned char>(*s);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// "GET <path> HTTP/1.1" with a Host field that repeats the URL's authority:
// the port only when it is not the scheme's, an IPv6 literal in brackets.
int32_t build_request(const char *url, std::string *req)
{
    char work[URL_BUF_SIZE];
    pl_url u;
    char shown[URL_BUF_SIZE];
    if (url_parse(&u, work, sizeof work, url) < 0) {
        log_error("url [%s] syntax error\n", url_log_fmt(url, shown));
        return -1;
    }
    if (strcmp(u.proto, "http") != 0 && strcmp(u.proto, "https") != 0) {
        log_error("url [%s]: only http and https can be downloaded\n", url_log_fmt(url, shown));
        return -1;
    }
    if (!u.host[0] || !is_plain_token(u.host) || !is_plain_token(u.path)) {
        log_error("url [%s]: control characters or blanks in host or path\n",
                  url_log_fmt(url, shown));
        return HTTP_ERR_BAD_URL;
    }
    std::string host = strchr(u.host, ':') ? std::string("[") + u.host + "]" : u.host;
    const uint16_t scheme_port = strcmp(u.proto, "https") == 0 ? 443 : 80;
    if (u.port && u.port != scheme_port) host.append(":").append(std::to_string(u.port));
    *req = std::string("GET ") + u.path + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n";
    return 0;
}

// Opens the connection with the caller's timeout as its connect timeout.
int32_t http_open(net_conn *nc, const char *url, int32_t timeout_ms)
{
    char work[URL_BUF_SIZE];
    if (str_safecopy(work, sizeof work, url) != 0) return -1;
    if (url_set_query_int_always(work, "connect_timeout", timeout_ms / 1000) < 0) return -1;
    auto e = std::make_unique<errp>();
    errp_reset(e.get());
    if (net_open3(nc, work, nullptr, e.get()) < 0) {
        char shown[URL_BUF_SIZE];
        log_error("open [%s] failed: %s\n", url_log_fmt(url, shown), errp_str(e.get()));
        return -1;
    }
    return 0;
}

// The whole exchange: request, response into the sink. The body length,
// or -1 (HTTP_ERR_BAD_URL for a URL that cannot be sent).
int64_t http_fetch(const char *url, uint64_t max_len, int32_t timeout_ms,
                   const int32_t *show_progress, const http_body_sink *sink)
{
    std::string req;
    int32_t r = build_request(url, &req);
    if (r < 0) return r;
    auto nc = std::make_unique<net_conn>();
    memset(nc.get(), 0, sizeof(net_conn));
    if (http_open(nc.get(), url, timeout_ms) < 0) return -1;
    int64_t len = -1;
    if (net_write(nc.get(), req.data(), req.size()) != static_cast<int32_t>(req.size())) {
        char shown[URL_BUF_SIZE];
        log_error("send request to [%s] failed\n", url_log_fmt(url, shown));
    } else {
        len = http_read_response(nc.get(), max_len, timeout_ms, show_progress, sink);
    }
    net_close(nc.get());
    return len;
}

// ---- memory sink ----

struct mem_sink {
    char *data = nullptr;
    size_t len = 0;
};

int32_t mem_begin(void *ctx, uint64_t length)
{
    auto *m = static_cast<mem_sink *>(ctx);
    // room for the NUL of the text form
    m->data = static_cast<char *>(os_malloc(static_cast<size_t>(length) + 1));
    if (!m->data) {
        log_error("no memory for %llu bytes\n", static_cast<unsigned long long>(length));
        return -1;
    }
    return 0;
}

int32_t mem_put(void *ctx, const void *data, size_t len)
{
    auto *m = static_cast<mem_sink *>(ctx);
    memcpy(m->data + m->len, data, len);
    m->len += len;
    return 0;
}

// ---- file sink ----

struct file_sink {
    std::string path;
    std::string tmp;
    int fd = -1;
    ~file_sink() { discard(); }
    void discard()
    {
        if (fd >= 0) close(fd);
        fd = -1;
        if (!tmp.empty()) unlink(tmp.c_str());
        tmp.clear();
    }
};

// A new file beside the target, made exclusively, 0644 under the mask.
int32_t file_begin(void *ctx, uint64_t)
{
    auto *f = static_cast<file_sink *>(ctx);
    if (strchr(f->path.c_str(), '/') && os_mkdirs_parent(f->path.c_str()) < 0) {
        log_error_eno("mkdir for [%s] failed: ", f->path.c_str());
        return -1;
    }
    std::string dir = ".", base = f->path;
    size_t slash = f->path.rfind('/');
    if (slash != std::string::npos) {
        dir = slash ? f->path.substr(0, slash) : "/";
        base = f->path.substr(slash + 1);
    }
    for (int attempt = 0; attempt < 16; attempt++) {
        char tag[9];
        if (str_random_text(tag, sizeof tag, nullptr, STR_RAND_DIGIT | STR_RAND_LOWER) < 0)
            return -1;
        std::string name = dir + "/." + base + "." + tag + ".part";
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            f->fd = fd;
            f->tmp = name;
            return 0;
        }
        if (errno != EEXIST) break;
    }
    log_error_eno("create a file beside [%s] failed: ", f->path.c_str());
    return -1;
}

int32_t file_put(void *ctx, const void *data, size_t len)
{
    auto *f = static_cast<file_sink *>(ctx);
    auto *p = static_cast<const char *>(data);
    while (len) {
        ssize_t n = write(f->fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log_error_eno("write [%s] failed: ", f->tmp.c_str());
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Synced, closed and renamed over the target; the directory synced.
int32_t file_commit(file_sink *f)
{
    if (fsync(f->fd) != 0) {
        log_error_eno("fsync [%s] failed: ", f->tmp.c_str());
        return -1;
    }
    int fd = f->fd;
    f->fd = -1;
    if (close(fd) != 0) {
        log_error_eno("close [%s] failed: ", f->tmp.c_str());
        return -1;
    }
    if (rename(f->tmp.c_str(), f->path.c_str()) != 0) {
        log_error_eno("rename [%s] to [%s] failed: ", f->tmp.c_str(), f->path.c_str());
        return -1;
    }
    f->tmp.clear();
    size_t slash = f->path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash ? f->path.substr(0, slash) : "/";
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

} // namespace

int32_t http_request_text(const char *url, char *out, size_t size)
{
    PL_CHK_ASSERT(url && out && size, -1);
    out[0] = '\0';
    std::string req;
    int32_t r = build_request(url, &req);
    if (r < 0) return r;
    return str_safecopy(out, size, req.c_str()) == 0 ? 0 : -1;
}

int32_t http_parse_length(const char *value, uint64_t *out)
{
    PL_CHK_ASSERT(value && out, -1);
    const char *p = value;
    while (is_blank(*p))
        p++;
    if (*p < '0' || *p > '9') return -1;
    uint64_t n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return -1;
        n = n * 10 + d;
    }
    while (is_blank(*p))
        p++;
    if (*p) return -1;
    *out = n;
    return 0;
}

int64_t http_read_response(net_conn *nc, uint64_t max_len, int32_t timeout_ms,
                           const int32_t *show_progress, const http_body_sink *sink)
{
    PL_CHK_ASSERT(nc && sink && sink->begin && sink->put, -1);
    std::unique_ptr<char[]> line(new (std::nothrow) char[LINE_SIZE]);
    if (!line) return -1;

    if (read_line(nc, line.get(), LINE_SIZE) < 0) {
        log_error("net_gets failed\n");
        return -1;
    }
    if (strcmp(line.get(), "HTTP/1.1 200 OK") != 0) {
        log_error("%s\n", line.get());
        return -1;
    }

    bool have_len = false, bad_len = false;
    uint64_t len = 0;
    for (int32_t count = 0;; count++) {
        if (count == MAX_HEADERS) {
            log_error("more than %d header lines\n", MAX_HEADERS);
            return -1;
        }
        int32_t n = read_line(nc, line.get(), LINE_SIZE);
        if (n < 0) {
            log_error("read header failed\n");
            return -1;
        }
        if (n == 0) break;
        const char *v = header_value(line.get(), "Content-Length");
        if (!v) continue;
        uint64_t got = 0;
        if (http_parse_length(v, &got) < 0 || (have_len && got != len))
            bad_len = true;
        else
            len = got;
        have_len = true;
    }
    if (!have_len || bad_len) {
        log_error("Don't know file length\n");
        return -1;
    }
    if (len > max_len) {
        log_error("file length %llu is above the limit %llu\n",
                  static_cast<unsigned long long>(len), static_cast<unsigned long long>(max_len));
        return -1;
    }
    if (sink->begin(sink->ctx, len) != 0) return -1;

    speed_meter *meter = nullptr;
    if (show_progress && *show_progress) {
        speed_param sp{SPEED_MODE_BAR, len, nullptr};
        meter = speed_new(&sp);
    }
    std::unique_ptr<char[]> piece(new (std::nothrow) char[PIECE]);
    uint64_t left = piece ? len : 0;
    bool failed = !piece;
    uint64_t start = os_clock_ms();
    while (left && !failed) {
        size_t want = left < PIECE ? static_cast<size_t>(left) : PIECE;
        int32_t r = net_read(nc, piece.get(), want);
        if (r < 0) {
            log_error("net_read error=%d\n", r);
            failed = true;
        } else if (r == 0) {
            if (timeout_ms <= 0 || os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms)) {
                log_error("no data for %d ms, %llu bytes missing\n", timeout_ms,
                          static_cast<unsigned long long>(left));
                failed = true;
            }
        } else if (static_cast<size_t>(r) > want || sink->put(sink->ctx, piece.get(), r) != 0) {
            failed = true;
        } else {
            left -= static_cast<uint64_t>(r);
            if (meter) speed_update(meter, static_cast<uint64_t>(r));
        }
    }
    if (meter) speed_free(meter);
    return failed ? -1 : static_cast<int64_t>(len);
}

void *http_bcat(const char *url, size_t *out_len, int32_t timeout_ms, const int32_t *show_progress)
{
    PL_CHK_ASSERT(url, nullptr);
    if (out_len) *out_len = 0;
    mem_sink m;
    http_body_sink sink{mem_begin, mem_put, &m};
    int64_t len = http_fetch(url, HTTP_MEM_MAX, timeout_ms, show_progress, &sink);
    if (len < 0) {
        os_free(m.data);
        return nullptr;
    }
    m.data[m.len] = '\0';
    if (out_len) *out_len = m.len;
    return m.data;
}

char *http_get_to_memory(const char *url, int32_t timeout_ms, const int32_t *show_progress)
{
    return static_cast<char *>(http_bcat(url, nullptr, timeout_ms, show_progress));
}

int32_t http_get_to_file(const char *url, const char *path, int32_t timeout_ms,
                         const int32_t *show_progress)
{
    PL_CHK_ASSERT(url && path && *path, -1);
    file_sink f;
    f.path = path;
    http_body_sink sink{file_begin, file_put, &f};
    int64_t len =
        http_fetch(url, static_cast<uint64_t>(INT64_MAX), timeout_ms, show_progress, &sink);
    if (len == HTTP_ERR_BAD_URL) return HTTP_ERR_BAD_URL;
    if (len < 0 || f.fd < 0 || file_commit(&f) != 0) {
        f.discard();
        return -1;
    }
    return 0;
}

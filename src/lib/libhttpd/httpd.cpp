// The server's content tree, the request connection and the request reader.
//
// A connection reads through a 4096-byte buffer; each refill waits for the
// first byte at most HTTPD_REFILL_WAIT_MS and never past the request's
// deadline (HTTPD_DEADLINE_MS from accept), so a client that trickles bytes
// is cut off at the deadline. Lines end at LF (CR is dropped) or at a byte of
// 0x80 or above. Nothing is cut silently: an over-long request target gets
// 414, an over-long header line or head 431, and the page is never called.
// Dispatch splits the cleaned path at its last "/", walks the directories by
// exact name and takes the first entry of the directory that matches.
#include "libhttpd/httpd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"

namespace
{

struct httpd_entry {
    char *name;
    int32_t index;
    httpd_preload_proc preload;
    httpd_page_proc proc;
    httpd_entry *next;
};

struct httpd_dir {
    char *name;
    httpd_dir *child;
    httpd_dir *next;
    httpd_entry *entries;
};

void dir_free(httpd_dir *d)
{
    while (d) {
        dir_free(d->child);
        for (httpd_entry *e = d->entries; e;) {
            httpd_entry *n = e->next;
            os_free(e->name);
            os_free(e);
            e = n;
        }
        httpd_dir *n = d->next;
        os_free(d->name);
        os_free(d);
        d = n;
    }
}

httpd_dir *dir_child(httpd_dir *d, const char *name, size_t len, bool create)
{
    for (httpd_dir *c = d->child; c; c = c->next)
        if (strlen(c->name) == len && memcmp(c->name, name, len) == 0) return c;
    if (!create) return nullptr;
    os_unique<httpd_dir> c(static_cast<httpd_dir *>(os_malloc0(sizeof(httpd_dir))));
    os_unique_str copy(static_cast<char *>(os_malloc0(len + 1)));
    if (!c || !copy) return nullptr;
    memcpy(copy.get(), name, len);
    c->name = copy.release();
    c->next = d->child;
    d->child = c.get();
    return c.release();
}

// Walks dir ("/a/b", "" or "/" for the root) from root.
httpd_dir *dir_find(httpd_dir *root, const char *dir, bool create)
{
    httpd_dir *d = root;
    const char *p = dir;
    while (d && *p) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        d = dir_child(d, p, len, create);
        p += len;
    }
    return d;
}

} // namespace

struct httpd_server {
    int64_t start_time;
    int32_t last_error;
    httpd_dir *root;
};

httpd_server *httpd_server_new()
{
    os_unique<httpd_server> s(static_cast<httpd_server *>(os_malloc0(sizeof(httpd_server))));
    os_unique<httpd_dir> root(static_cast<httpd_dir *>(os_malloc0(sizeof(httpd_dir))));
    os_unique_str name(os_strdup(""));
    if (!s || !root || !name) return nullptr;
    root->name = name.release();
    s->root = root.release();
    s->start_time = pl_clock_real_sec();
    return s.release();
}

void httpd_server_free(httpd_server *srv)
{
    if (!srv) return;
    dir_free(srv->root);
    os_free(srv);
}

int32_t httpd_add_page(httpd_server *srv, const char *dir, const char *name, int32_t index,
                       httpd_preload_proc preload, httpd_page_proc proc)
{
    PL_CHK_ASSERT(srv && dir && name && proc, -1);
    httpd_dir *d = dir_find(srv->root, dir, true);
    if (!d) return -1;
    os_unique<httpd_entry> e(static_cast<httpd_entry *>(os_malloc0(sizeof(httpd_entry))));
    os_unique_str copy(os_strdup(name));
    if (!e || !copy) return -1;
    e->name = copy.release();
    e->index = index;
    e->preload = preload;
    e->proc = proc;
    e->next = d->entries;
    d->entries = e.release();
    return 0;
}

// ---- connections ----

httpd_conn *httpd_conn_open(httpd_server *srv, const net_conn *nc)
{
    PL_CHK_ASSERT(srv && nc, nullptr);
    auto *c = static_cast<httpd_conn *>(os_malloc0(sizeof(httpd_conn)));
    if (!c) {
        srv->last_error = -3;
        return nullptr;
    }
    c->nc = *nc;
    c->content_length = -1;
    c->deadline_ms = os_clock_ms() + HTTPD_DEADLINE_MS;
    return c;
}

httpd_conn *httpdAccpetConnection(httpd_server *srv, os_socket sock)
{
    net_conn nc{};
    nc.type = NET_SOCK_TYPE;
    nc.handle = sock;
    nc.timeout = HTTPD_REFILL_WAIT_MS;
    return httpd_conn_open(srv, &nc);
}

static void vars_free(httpd_conn *c)
{
    for (httpd_var *v = c->vars; v;) {
        httpd_var *n = v->next;
        for (httpd_var *w = v; w;) {
            httpd_var *wn = w->next_value;
            os_free(w->name);
            os_free(w->value);
            os_free(w);
            w = wn;
        }
        v = n;
    }
    c->vars = nullptr;
}

int32_t httpd_conn_close(httpd_conn *c)
{
    return c ? net_close(&c->nc) : 0;
}

void httpd_conn_free(httpd_conn *c)
{
    if (!c) return;
    vars_free(c);
    httpd_conn_close(c);
    memset(c->auth_pass, 0, sizeof c->auth_pass);
    os_free(c);
}

// ---- variables ----

static httpd_var *var_new(const char *name, const char *value)
{
    os_unique<httpd_var> v(static_cast<httpd_var *>(os_malloc0(sizeof(httpd_var))));
    os_unique_str n(os_strdup(name)), val(os_strdup(value ? value : ""));
    if (!v || !n || !val) return nullptr;
    v->name = n.release();
    v->value = val.release();
    return v.release();
}

httpd_var *httpd_var_get(httpd_conn *c, const char *name)
{
    if (!c || !name) return nullptr;
    for (httpd_var *v = c->vars; v; v = v->next)
        if (strcmp(v->name, name) == 0) return v;
    return nullptr;
}

static int32_t var_add(httpd_conn *c, const char *name, const char *value, bool from_request)
{
    PL_CHK_ASSERT(c && name, -1);
    httpd_var *v = var_new(name, value);
    if (!v) return -1;
    v->from_request = from_request;
    httpd_var *same = httpd_var_get(c, name);
    if (same) {
        while (same->next_value)
            same = same->next_value;
        same->next_value = v;
    } else {
        v->next = c->vars;
        c->vars = v;
    }
    return 0;
}

int32_t httpd_var_add(httpd_conn *c, const char *name, const char *value)
{
    return var_add(c, name, value, false);
}

int32_t httpd_var_set(httpd_conn *c, const char *name, const char *value)
{
    PL_CHK_ASSERT(c && name, -1);
    httpd_var *v = httpd_var_get(c, name);
    if (!v) return var_add(c, name, value, false);
    char *nv = os_strdup(value ? value : "");
    if (!nv) return -1;
    os_free(v->value);
    v->value = nv;
    v->from_request = false;
    return 0;
}

int32_t httpd_url_decode(const char *src, size_t len, char *dst, size_t size)
{
    PL_CHK_ASSERT(src && dst && size, -1);
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        char ch = src[i];
        if (ch == '+') {
            ch = ' ';
        } else if (ch == '%' && i + 2 < len && str_hex_nibble(src[i + 1]) < 16 &&
                   str_hex_nibble(src[i + 2]) < 16) {
            ch = static_cast<char>(str_hex_nibble(src[i + 1]) << 4 | str_hex_nibble(src[i + 2]));
            i += 2;
        }
        if (o + 1 >= size) {
            dst[o] = 0;
            return -1;
        }
        dst[o++] = ch;
    }
    dst[o] = 0;
    return 0;
}

static int32_t parse_query(httpd_conn *c)
{
    const char *p = c->query;
    char name[HTTPD_PATH_MAX], value[HTTPD_PATH_MAX];
    while (*p) {
        const char *end = strchr(p, '&');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', len));
        size_t nlen = eq ? static_cast<size_t>(eq - p) : len;
        memcpy(name, p, nlen);
        name[nlen] = 0;
        value[0] = 0;
        if (eq) httpd_url_decode(eq + 1, len - nlen - 1, value, sizeof value);
        if (len && var_add(c, name, value, true) < 0) return -1;
        p += len;
        if (*p == '&') p++;
    }
    return 0;
}

// ---- reading ----

// Fills the read buffer: its count, 0 at the end of input or the deadline.
static int32_t refill(httpd_conn *c)
{
    uint64_t now = os_clock_ms();
    if (now >= c->deadline_ms) return 0;
    uint64_t left = c->deadline_ms - now;
    c->nc.timeout = static_cast<int32_t>(std::min<uint64_t>(left, HTTPD_REFILL_WAIT_MS));
    int32_t r = c->nc.type == NET_SOCK_TYPE ? net_read_min(&c->nc, c->rbuf, 1, 4096)
                                            : net_read_some(&c->nc, c->rbuf, 4096, 0);
    c->rpos = 0;
    c->rcount = r > 0 ? static_cast<size_t>(r) : 0;
    return r > 0 ? r : 0;
}

static int32_t getc_(httpd_conn *c)
{
    if (c->rpos >= c->rcount && refill(c) <= 0) return -1;
    return c->rbuf[c->rpos++];
}

// 1 with a whole line, 0 when the input (or the deadline) ended before
// its end, -1 when the line does not fit.
static int32_t readline(httpd_conn *c, char *buf, size_t size, size_t *head_left)
{
    size_t n = 0;
    int32_t ch = 0;
    buf[0] = 0;
    while ((ch = getc_(c)) >= 0) {
        if (*head_left == 0) return -1;
        (*head_left)--;
        if (ch == '\n' || ch >= 0x80) {
            buf[n] = 0;
            return 1;
        }
        if (ch == '\r') continue;
        if (n + 1 >= size) return -1;
        buf[n++] = static_cast<char>(ch);
    }
    return 0;
}

int64_t httpd_read_body(httpd_conn *c, void *buf, size_t len)
{
    PL_CHK_ASSERT(c && (buf || !len), -1);
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        if (c->rpos >= c->rcount && refill(c) <= 0) return -1;
        size_t n = c->rcount - c->rpos;
        if (n > len - got) n = len - got;
        memcpy(p + got, c->rbuf + c->rpos, n);
        c->rpos += n;
        got += n;
    }
    return static_cast<int64_t>(got);
}

// "//" to "/", "/./" to "/", "/x/../" to "/", never above the root.
static void clean_path(char *p)
{
    char *w;
    while ((w = strstr(p, "//")))
        memmove(w, w + 1, strlen(w + 1) + 1);
    while ((w = strstr(p, "/./")))
        memmove(w, w + 2, strlen(w + 2) + 1);
    while ((w = strstr(p, "/../"))) {
        char *seg = w;
        while (seg > p && *--seg != '/') {
        }
        memmove(seg, w + 3, strlen(w + 3) + 1);
    }
}

static void send_limit(httpd_conn *c, const char *status)
{
    httpd_set_response(c, status);
    httpd_send_text(c, status);
}

static bool header_is(const char *line, const char *name)
{
    return strncasecmp(line, name, strlen(name)) == 0;
}

static const char *header_value(const char *line)
{
    const char *v = strchr(line, ':');
    v = v ? v + 1 : line + strlen(line);
    while (*v == ' ')
        v++;
    return v;
}

// Copies value into dst: false when it does not fit.
static bool copy_value(char *dst, size_t size, const char *value)
{
    size_t len = strlen(value);
    if (len >= size) return false;
    memcpy(dst, value, len + 1);
    return true;
}

static void read_auth(httpd_conn *c, const char *value)
{
    if (strncasecmp(value, "Basic ", 6) != 0) return;
    char dec[HTTPD_AUTH_MAX + 1] = {};
    // Decodes into a bounded buffer: longer credentials are cut.
    std::string text(value + 6);
    size_t keep = (HTTPD_AUTH_MAX / 3) * 4 + 4;
    if (text.size() > keep) text.resize(keep);
    uint8_t tmp[(HTTPD_AUTH_MAX / 3) * 3 + 6];
    int64_t n = str_base64_decode(text.c_str(), tmp, sizeof tmp);
    if (n <= 0) return;
    if (n > HTTPD_AUTH_MAX) n = HTTPD_AUTH_MAX;
    memcpy(dec, tmp, static_cast<size_t>(n));
    memset(tmp, 0, sizeof tmp);
    c->auth_len = static_cast<int32_t>(n);
    const char *colon = static_cast<const char *>(memchr(dec, ':', static_cast<size_t>(n)));
    size_t ulen = colon ? static_cast<size_t>(colon - dec) : static_cast<size_t>(n);
    memcpy(c->auth_user, dec, ulen < sizeof c->auth_user ? ulen : sizeof c->auth_user - 1);
    if (colon) {
        size_t plen = static_cast<size_t>(n) - ulen - 1;
        memcpy(c->auth_pass, colon + 1,
               plen < sizeof c->auth_pass ? plen : sizeof c->auth_pass - 1);
    }
    memset(dec, 0, sizeof dec);
}

int32_t httpdReadRequest(httpd_server *srv, httpd_conn *c)
{
    PL_CHK_ASSERT(srv && c, -1);
    (void)srv;
    snprintf(c->header_lines, sizeof c->header_lines, "Server: ZOLVA Http Server\r\n");
    snprintf(c->content_type, sizeof c->content_type, "text/html\r\n");
    snprintf(c->status, sizeof c->status, "200 Output Follows\r\n");
    c->headers_sent = false;
    size_t head_left = HTTPD_HEAD_MAX;
    std::string line(HTTPD_LINE_MAX, '\0');
    int32_t r = readline(c, line.data(), line.size(), &head_left);
    if (r < 0) {
        send_limit(c, "414 Request-URI Too Long\r\n");
        return HTTPD_ERR_LIMIT;
    }
    if (r == 0) return 0;
    const char *p = line.c_str();
    size_t mlen = 0;
    while (isalpha(static_cast<unsigned char>(p[mlen])))
        mlen++;
    std::string method(p, mlen);
    if (strcasecmp(method.c_str(), "GET") == 0) {
        c->method = HTTPD_GET;
    } else if (strcasecmp(method.c_str(), "POST") == 0) {
        c->method = HTTPD_POST;
    } else {
        log_verb("r->request.method [%s] invalid\n", method.c_str());
        static const char text[] = "\n<B>ERROR : Method Not Implemented</B>\n\n";
        net_write(&c->nc, text, sizeof text - 1);
        net_write(&c->nc, method.data(), method.size());
        log_debug("Invalid method received\n");
        return HTTPD_ERR_METHOD;
    }
    p += mlen;
    while (*p == ' ')
        p++;
    const char *end = strchr(p, ' ');
    size_t plen = end ? static_cast<size_t>(end - p) : strlen(p);
    if (plen >= sizeof c->path) {
        send_limit(c, "414 Request-URI Too Long\r\n");
        return HTTPD_ERR_LIMIT;
    }
    memcpy(c->path, p, plen);
    c->path[plen] = 0;
    c->version = end && strncmp(end + 1, "HTTP/1.0", 8) == 0 ? 1 : 2;
    bool conflict = false;
    while ((r = readline(c, line.data(), line.size(), &head_left)) > 0 && line[0]) {
        const char *l = line.c_str();
        bool fits = true;
        if (header_is(l, "Authorization: ")) {
            read_auth(c, header_value(l));
        } else if (header_is(l, "Host:")) {
            fits = copy_value(c->host, sizeof c->host, header_value(l));
        } else if (header_is(l, "Origin:")) {
            fits = copy_value(c->origin, sizeof c->origin, header_value(l));
        } else if (header_is(l, "Content-Type:")) {
            fits = copy_value(c->content_type_in, sizeof c->content_type_in, header_value(l));
        } else if (header_is(l, "Content-Length:")) {
            const char *v = header_value(l);
            char *e = nullptr;
            errno = 0;
            long long n = strtoll(v, &e, 10);
            int64_t len = (e == v || *e || n < 0 || errno == ERANGE ||
                           !isdigit(static_cast<unsigned char>(*v)))
                              ? -2 // present but not a length: refused by its page
                              : n;
            // Two lengths that differ leave the body's end open to whoever
            // reads the request next: the request is refused whole.
            if (c->content_length != -1 && c->content_length != len) conflict = true;
            c->content_length = len;
        } else if (header_is(l, "Accept-Encoding:")) {
            c->gzip = strncasecmp(header_value(l), "gzip", 4) == 0;
        }
        if (!fits) {
            r = -1;
            break;
        }
    }
    memset(line.data(), 0, line.size());
    if (r == 0) {
        // The client left, or the deadline passed, before the head was whole.
        log_debug("request head from %s incomplete\n", c->client_addr);
        return HTTPD_ERR_INCOMPLETE;
    }
    if (r < 0) {
        send_limit(c, "431 Request Header Fields Too Large\r\n");
        return HTTPD_ERR_LIMIT;
    }
    if (conflict) {
        log_debug("request from %s: Content-Length given twice with other values\n",
                  c->client_addr);
        send_limit(c, "400 Bad Request\r\n");
        return HTTPD_ERR_BAD_HEAD;
    }
    // The query is cut off first, so that cleaning never touches its values.
    char *q = strchr(c->path, '?');
    if (q) {
        *q = 0;
        memcpy(c->query, q + 1, strlen(q + 1) + 1);
        if (parse_query(c) < 0) return -1;
    }
    clean_path(c->path);
    return 0;
}

void httpdProcessRequest(httpd_server *srv, httpd_conn *c)
{
    PL_CHK_ASSERT_VOID(srv && c);
    c->byte_total = 0;
    const char *slash = strrchr(c->path, '/');
    if (!slash) {
        log_debug("Invalid request path '%s'\n", c->path);
        return;
    }
    std::string dir(c->path, static_cast<size_t>(slash - c->path));
    const char *name = slash + 1;
    httpd_dir *d = dir_find(srv->root, dir.c_str(), false);
    httpd_entry *e = nullptr;
    if (d) {
        for (e = d->entries; e; e = e->next)
            if ((e->index && !*name) || strcmp(e->name, name) == 0) break;
    }
    if (!e) {
        httpd_send_404(srv, c);
        return;
    }
    if (e->preload && e->preload(srv, c) < 0) return;
    e->proc(srv, c);
}

const char *httpd_method_name(int32_t method)
{
    return method == HTTPD_GET ? "GET" : method == HTTPD_POST ? "POST" : "INVALID";
}

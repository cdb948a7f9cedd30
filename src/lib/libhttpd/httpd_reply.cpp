// Replies: the fixed header block (once per connection), bodies, page
// templates with HTML-escaped placeholders, the 401 challenge and the 404
// page.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libhttpd/httpd.h"
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"

static void set_text(char *dst, size_t size, const char *text)
{
    snprintf(dst, size, "%s", text ? text : "");
}

void httpd_set_response(httpd_conn *c, const char *status)
{
    set_text(c->status, sizeof c->status, status);
}

void httpd_set_content_type(httpd_conn *c, const char *type)
{
    set_text(c->content_type, sizeof c->content_type, type);
}

void httpd_add_header(httpd_conn *c, const char *line)
{
    size_t used = strlen(c->header_lines);
    size_t room = sizeof c->header_lines - used;
    size_t len = strlen(line);
    bool nl = len && line[len - 1] == '\n';
    if (room <= 1) return;
    if (len + (nl ? 0 : 2) >= room) return; // a header is never cut in two
    memcpy(c->header_lines + used, line, len);
    used += len;
    if (!nl) {
        memcpy(c->header_lines + used, "\r\n", 2);
        used += 2;
    }
    c->header_lines[used] = 0;
}

static void http_date(int64_t sec, char *buf, size_t size)
{
    time_t t = static_cast<time_t>(sec);
    tm g{};
    gmtime_r(&t, &g);
    strftime(buf, size, "%a, %d %b %Y %T GMT", &g);
}

int32_t httpd_write_header(httpd_conn *c, int64_t content_length, int64_t mtime)
{
    if (c->headers_sent) return 0;
    c->headers_sent = true;
    char date[64], mod[64];
    http_date(pl_clock_real_sec(), date, sizeof date);
    std::string h = "HTTP/1.1 ";
    h += c->status;
    h += c->header_lines;
    h += "Date: ";
    h += date;
    h += "\r\nConnection: close\r\nContent-Type: ";
    h += c->content_type;
    h += "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n";
    if (content_length > 0) {
        http_date(mtime, mod, sizeof mod);
        char buf[160];
        snprintf(buf, sizeof buf, "Content-Length: %lld\r\nLast-Modified: %s\r\n",
                 static_cast<long long>(content_length), mod);
        h += buf;
    }
    h += "\r\n";
    if (h.size() > HTTPD_HEADER_BLOCK) h.resize(HTTPD_HEADER_BLOCK);
    return net_write(&c->nc, h.data(), h.size()) == static_cast<int32_t>(h.size()) ? 0 : -1;
}

int32_t httpd_send_headers(httpd_conn *c)
{
    return httpd_write_header(c, 0, 0);
}

int32_t httpd_write(httpd_conn *c, const void *bytes, size_t len)
{
    c->byte_total += static_cast<int64_t>(len);
    if (httpd_write_header(c, 0, 0) < 0) return -1;
    if (!len) return 0;
    return net_write(&c->nc, bytes, len) == static_cast<int32_t>(len) ? 0 : -1;
}

int32_t httpd_send_text(httpd_conn *c, const char *text)
{
    return httpd_write(c, text, strlen(text));
}

bool httpd_html_escape(const char *text, char *dst, size_t size)
{
    size_t o = strlen(dst);
    for (const char *p = text; *p; p++) {
        const char *rep = nullptr;
        switch (*p) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = "&quot;";
            break;
        case '\'':
            rep = "&#39;";
            break;
        default:
            break;
        }
        size_t n = rep ? strlen(rep) : 1;
        if (o + n >= size) {
            dst[o] = 0;
            return false;
        }
        if (rep)
            memcpy(dst + o, rep, n);
        else
            dst[o] = *p;
        o += n;
    }
    dst[o] = 0;
    return true;
}

int32_t httpd_send_page(httpd_conn *c, const char *tmpl)
{
    std::string out;
    std::string val;
    for (const char *p = tmpl; *p;) {
        if (*p != '$') {
            out += *p++;
            continue;
        }
        size_t n = 0;
        while (n < 80 && (isalnum(static_cast<unsigned char>(p[1 + n])) || p[1 + n] == '_'))
            n++;
        std::string name(p + 1, n);
        httpd_var *v = n ? httpd_var_get(c, name.c_str()) : nullptr;
        if (!v || v->from_request) {
            out += *p++; // "$" and the name follow as plain text
            continue;
        }
        val.assign(strlen(v->value) * 6 + 1, '\0');
        httpd_html_escape(v->value, val.data(), val.size());
        out += val.c_str();
        p += 1 + n;
    }
    return httpd_write(c, out.data(), out.size());
}

void httpd_auth_challenge(httpd_conn *c, const char *realm)
{
    httpd_set_response(c, "401 Please Authenticate\r\n");
    char line[256];
    snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
    httpd_add_header(c, line);
    httpd_send_text(c, "\n");
}

void httpd_send_404(httpd_server *srv, httpd_conn *c)
{
    (void)srv;
    log_debug("File does not exist: %s\n", c->path);
    httpd_set_response(c, "404 Not Found\n");
    httpd_send_text(c, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                       "<BODY><H1>The request URL was not found!</H1>\n"
                       "</BODY></HTML>\n");
}

// A small HTTP/1.x server for the debug web console: one request per
// connection, read with fixed limits and one deadline from accept, pages
// found in a tree of directories, a fixed reply header block, and the
// connection closed after the reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_conn.h"

struct httpd_server;
struct httpd_conn;

using httpd_page_proc = void (*)(httpd_server *srv, httpd_conn *c);
// Runs before a page; a negative result ends the request.
using httpd_preload_proc = int32_t (*)(httpd_server *srv, httpd_conn *c);

enum : int32_t {
    HTTPD_GET = 1,
    HTTPD_POST = 2,
};

enum : int32_t {
    HTTPD_PATH_MAX = 1024,       // path and query, terminator included
    HTTPD_LINE_MAX = 8192,       // a header line, terminator included
    HTTPD_HEAD_MAX = 65536,      // the whole request head
    HTTPD_AUTH_MAX = 99,         // decoded Basic credentials kept
    HTTPD_HEADER_BLOCK = 4096,   // the reply's header block
    HTTPD_DEADLINE_MS = 5000,    // head and body must arrive within this of accept
    HTTPD_REFILL_WAIT_MS = 2000, // one receive waits at most this long
};

// Results of httpdReadRequest besides 0.
enum : int32_t {
    HTTPD_ERR_METHOD = -1,     // a refused method; its text was written back
    HTTPD_ERR_LIMIT = -2,      // an over-long line or head; 414 or 431 was sent
    HTTPD_ERR_INCOMPLETE = -3, // the input or the deadline ended within the head
    HTTPD_ERR_BAD_HEAD = -4,   // a head that says two things (Content-Length twice,
                               // with other values); 400 was sent
};

// A name/value pair of a request: query items and values the pages set.
struct httpd_var {
    char *name;
    char *value;
    httpd_var *next_value; // the next value of the same name
    httpd_var *next;
    bool from_request; // came from the query: never filled into a page template
};

struct httpd_conn {
    net_conn nc;          // the accepted socket, or any connection handed over
    char client_addr[80]; // peer address without the port (set by the acceptor)
    int32_t method;       // HTTPD_GET, HTTPD_POST or 0
    int32_t auth_len;     // decoded Basic credentials length, 0 without
    int32_t version;      // 1 for "HTTP/1.0", 2 for anything else
    int32_t gzip;         // Accept-Encoding starts with "gzip"
    char path[HTTPD_PATH_MAX];
    char query[HTTPD_PATH_MAX];
    char host[HTTPD_PATH_MAX];
    char origin[HTTPD_PATH_MAX]; // "" when the request had no Origin
    char content_type_in[256];   // the request's Content-Type
    int64_t content_length;      // -1 when the request had none, -2 when not a number
    char auth_user[128];
    char auth_pass[128];
    bool headers_sent;
    char header_lines[1024]; // starts as "Server: ZOLVA Http Server\r\n"
    char status[1024];       // starts as "200 Output Follows\r\n"
    char content_type[1024]; // starts as "text/html\r\n"
    int64_t byte_total;      // body bytes sent
    httpd_var *vars;
    uint64_t deadline_ms; // os_clock_ms() by which the request must have arrived
    uint8_t rbuf[4097];
    size_t rpos;
    size_t rcount;
};

httpd_server *httpd_server_new();
void httpd_server_free(httpd_server *srv);

// Registers a page procedure at dir ("/" or "/a/b") under name; the index
// flag makes it serve the empty name too. Missing directories are created.
// Later entries are found first. 0 or -1.
int32_t httpd_add_page(httpd_server *srv, const char *dir, const char *name, int32_t index,
                       httpd_preload_proc preload, httpd_page_proc proc);

// A connection for an accepted socket (owned by the connection from now
// on), with the request deadline counted from now; NULL when out of memory.
httpd_conn *httpdAccpetConnection(httpd_server *srv, os_socket sock);
// The same over a connection the caller prepared (its object is copied;
// the connection owns its handle from now on).
httpd_conn *httpd_conn_open(httpd_server *srv, const net_conn *nc);
void httpd_conn_free(httpd_conn *c);
int32_t httpd_conn_close(httpd_conn *c);

// Reads the request head: 0 (also when nothing came: the path is then
// empty), HTTPD_ERR_METHOD, HTTPD_ERR_LIMIT, HTTPD_ERR_INCOMPLETE or
// HTTPD_ERR_BAD_HEAD.
int32_t httpdReadRequest(httpd_server *srv, httpd_conn *c);
// Finds the page for the path and runs it; 404 when there is none.
void httpdProcessRequest(httpd_server *srv, httpd_conn *c);
// Reads exactly len body bytes within the request deadline: len, or -1.
int64_t httpd_read_body(httpd_conn *c, void *buf, size_t len);

int32_t httpd_var_add(httpd_conn *c, const char *name, const char *value);
// Replaces the first value of that name, or adds it; a page's own value.
int32_t httpd_var_set(httpd_conn *c, const char *name, const char *value);
httpd_var *httpd_var_get(httpd_conn *c, const char *name);
// Decodes "+" and "%XX" of src into dst (always terminated): 0, or -1 when
// it did not fit.
int32_t httpd_url_decode(const char *src, size_t len, char *dst, size_t size);

// The template with each "$name" that a page set replaced by its value,
// HTML-escaped; every other "$name" stays as it stands.
int32_t httpd_send_page(httpd_conn *c, const char *tmpl);
int32_t httpd_send_text(httpd_conn *c, const char *text);
int32_t httpd_write(httpd_conn *c, const void *bytes, size_t len);
// Status and content type texts carry their own line end ("200 OK\r\n").
void httpd_set_response(httpd_conn *c, const char *status);
void httpd_set_content_type(httpd_conn *c, const char *type);
// Appends a header line (a line end is added when missing); cut to fit.
void httpd_add_header(httpd_conn *c, const char *line);
int32_t httpd_send_headers(httpd_conn *c);
// The header block, once per connection; a length above 0 adds
// Content-Length and Last-Modified (mtime, seconds since 1970).
int32_t httpd_write_header(httpd_conn *c, int64_t content_length, int64_t mtime);
void httpd_auth_challenge(httpd_conn *c, const char *realm);
void httpd_send_404(httpd_server *srv, httpd_conn *c);
const char *httpd_method_name(int32_t method);
// Appends text to dst (at most size bytes, terminated) with & < > " '
// escaped; false when it did not fit whole (dst holds what fitted).
bool httpd_html_escape(const char *text, char *dst, size_t size);

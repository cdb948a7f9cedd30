// A plain HTTP/1.1 GET of one whole resource over the connection layer
// ("http" and "https" URLs; proxies as for every connection opened by URL):
// into memory, or streamed into a file that replaces its target only once
// the whole body has arrived.
//
// The response must start with exactly "HTTP/1.1 200 OK" and carry a
// Content-Length; there is no chunked transfer. The URL's query holds
// connection options ("read_timeout", "proxy", ...) and is not sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct net_conn;

// The largest body the memory forms accept: a longer Content-Length is
// refused before any body byte is read.
constexpr uint64_t HTTP_MEM_MAX = uint64_t(16) << 20;

// The status of a URL that cannot be sent as given (a control character or
// a blank in its host or path): nothing is sent.
constexpr int32_t HTTP_ERR_BAD_URL = VERR_INVALID_PARAMETER;

// timeout_ms: the connect timeout (whole seconds of it) and the limit on
// waiting for body data that does not come; the read timeout of each wait
// is the URL's "read_timeout" (seconds, default 15). show_progress: when it
// points to a non-zero value, a progress bar runs on standard error.

// The body in a new buffer (os_free) and its length in *out_len, or NULL
// (*out_len 0); the reason is logged.
void *http_bcat(const char *url, size_t *out_len, int32_t timeout_ms, const int32_t *show_progress);
// The body with a NUL behind it, or NULL.
char *http_get_to_memory(const char *url, int32_t timeout_ms, const int32_t *show_progress);
// Streams the body into a new file beside path (parents made) and renames
// it over path once complete; the new file is 0644 under the file-creation
// mask. 0; -1 with path untouched and nothing left behind; HTTP_ERR_BAD_URL.
int32_t http_get_to_file(const char *url, const char *path, int32_t timeout_ms,
                         const int32_t *show_progress);

// ---- the response reader behind them ----

// Where a body goes. begin learns the length before any body byte is read;
// a non-zero result of either call stops the transfer.
struct http_body_sink {
    int32_t (*begin)(void *ctx, uint64_t length);
    int32_t (*put)(void *ctx, const void *data, size_t len);
    void *ctx;
};

// Reads the status line, the header lines and exactly Content-Length body
// bytes from nc. A length above max_len is refused. After a read that gives
// nothing, waiting goes on until timeout_ms have passed since the body
// began. The body length, or -1 (logged).
int64_t http_read_response(net_conn *nc, uint64_t max_len, int32_t timeout_ms,
                           const int32_t *show_progress, const http_body_sink *sink);

// The request of a URL into (out, size): 0; HTTP_ERR_BAD_URL; -1 for a URL
// that does not parse, another scheme, or a request that does not fit.
int32_t http_request_text(const char *url, char *out, size_t size);

// The Content-Length value (the text after the colon): blanks and tabs,
// decimal digits, blanks and tabs. 0 with *out, or -1.
int32_t http_parse_length(const char *value, uint64_t *out);

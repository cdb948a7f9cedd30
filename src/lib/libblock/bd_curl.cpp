// The "curl" driver: files on web and FTP servers as read-only devices.
//
// The open learns the size (a HEAD request, else a GET of the range "0-0"
// that ends after the headers) and keeps one easy handle per device, so that
// the connection stays open between reads. Every read asks for its range and
// then trusts only the final response of the transfer: a 206 whose
// Content-Range begins at the offset is the data; a 200 means the server
// ignores ranges, so the body is skipped up to the offset, the transfer ends
// as soon as the buffer is full, and later reads stop asking for ranges.
//
// What the server sees is only what it needs: the user-info part leaves the
// URL for the library's credential options (sent to the first host only),
// the query keeps none of the block layer's or this driver's keys (the disk
// key, passwords, cookie, proxy), redirects never leave https, and the
// cookie is bound to the first host. Trust comes from "curl-ca-bundle.crt"
// next to the executable, else the system store; SCP and SFTP need the
// known-hosts file "curl-known-hosts" there and are refused without it.
#include "libblock/bd_curl.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libnet/sock_tcp.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_codec.h"
#include "libpal/utils/url.h"

namespace
{

enum : int32_t {
    SCHEME_HTTP = 1,
    SCHEME_HTTPS = 2,
    SCHEME_FTP = 4,
    SCHEME_FTPS = 8,
    SCHEME_SCP = 16,
    SCHEME_SFTP = 32,
};

struct scheme_row {
    const char *prefix;
    int32_t bit;
    const char *name;
};
const scheme_row g_schemes[] = {
    {"ftp://", SCHEME_FTP, "ftp"},     {"ftps://", SCHEME_FTPS, "ftps"},
    {"http://", SCHEME_HTTP, "http"},  {"https://", SCHEME_HTTPS, "https"},
    {"scp://", SCHEME_SCP, "scp"},     {"sftp://", SCHEME_SFTP, "sftp"},
};

// Query keys that never travel to the server: the block layer's and this
// driver's own, and every key whose value is a secret.
const char *const g_own_keys[] = {
    "alg",         "key",          "flags",     "sector_size", "sector_offset", "vol_idx",
    "connect_timeout", "read_timeout", "write_timeout", "proxy_url", "proxy", "username",
    "password",    "cookie",       "ftpport",   "debug",       "wcache",
};

constexpr const char *CA_BUNDLE = "curl-ca-bundle.crt";
constexpr const char *KNOWN_HOSTS = "curl-known-hosts";
constexpr size_t HEADER_MAX = 511;

std::once_flag g_global_once;
bool g_global_started = false;
std::mutex g_seam_mu;
std::string g_trust_dir;
bool g_trust_dir_on = false;

// What the headers of the last response of a transfer said; a status line
// starts a new response, so the answers of redirects are forgotten.
struct response {
    long code = 0;
    int64_t content_length = -1;
    int64_t range_start = -1;
    int64_t range_total = -1;
    bool chunked = false;
    void reset() { *this = response{}; }
};

struct curl_state {
    CURL *h = nullptr;
    proxy_conf proxy{};
    int32_t connect_timeout = 6;
    int32_t read_timeout = 15;
    std::string cookie, user, password, ftpport;
    int32_t debug = 0;
    // The read under way: its destination, the bytes still to skip, and
    // how the transfer went.
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint32_t got = 0;
    uint64_t skip = 0;
    uint64_t offset = 0;
    bool asked_range = false;
    bool body_seen = false;
    bool ended_by_us = false; // the write function stopped a transfer on purpose
    bool bad_answer = false;
    int32_t scheme = 0;
    bool secure = false;
    bool ftp_auth_tls = false; // ftps on a port other than 990: AUTH TLS on ftp
    bool range_ok = true;
    uint64_t size = 0;
    response resp;
    std::string url; // the URL the server sees
    std::string host;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~curl_state()
    {
        if (h) curl_easy_cleanup(h);
        wipe(cookie);
        wipe(user);
        wipe(password);
        explicit_bzero(&proxy, sizeof(proxy));
    }
    static void wipe(std::string &s)
    {
        if (!s.empty()) explicit_bzero(s.data(), s.size());
    }
};

std::string trust_dir()
{
    {
        std::lock_guard<std::mutex> g(g_seam_mu);
        if (g_trust_dir_on) return g_trust_dir;
    }
    return bd_exe_dir();
}

std::string trust_file(const char *name)
{
    std::string dir = trust_dir();
    if (dir.empty()) return "";
    std::string path = dir + "/" + name;
    return os_is_file(path.c_str()) ? path : "";
}

bool is_http(const curl_state *s)
{
    return s->scheme == SCHEME_HTTP || s->scheme == SCHEME_HTTPS;
}

bool own_key(const std::string &key)
{
    for (const char *k : g_own_keys)
        if (strcasecmp(k, key.c_str()) == 0) return true;
    return url_is_secret_key(key.c_str(), key.size());
}

// A query key with its percent escapes (and '+') decoded.
std::string decode_key(const std::string &key)
{
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c == '%' && i + 2 < key.size() && isxdigit((unsigned char)key[i + 1]) &&
            isxdigit((unsigned char)key[i + 2])) {
            out += char(std::stoi(key.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c == '+' ? ' ' : c;
        }
    }
    return out;
}

// The query items that may reach the server, as written.
std::string server_query(const std::string &query)
{
    std::string out;
    size_t at = 0;
    while (at < query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(at, end - at);
        at = end + 1;
        if (item.empty() || own_key(decode_key(item.substr(0, item.find('='))))) continue;
        if (!out.empty()) out += '&';
        out += item;
    }
    return out;
}

// The URL without user-info, query and fragment; the query part apart.
void split_url(const char *text, std::string &base, std::string &query)
{
    std::string t = text;
    size_t q = t.find_first_of("?#");
    if (q != std::string::npos && t[q] == '?') {
        size_t hash = t.find('#', q);
        query = t.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    }
    base = t.substr(0, q);
    size_t auth = base.find("://");
    if (auth == std::string::npos) return;
    auth += 3;
    size_t end = base.find('/', auth);
    size_t at = base.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= auth) base.erase(auth, at + 1 - auth);
}

size_t discard_body(char *, size_t size, size_t n, void *)
{
    return size * n;
}

// Each header line of every response; a status line starts a new response.
size_t header_line(char *data, size_t size, size_t n, void *user)
{
    auto *s = static_cast<curl_state *>(user);
    size_t total = size * n;
    char line[HEADER_MAX + 1];
    size_t len = total < HEADER_MAX ? total : HEADER_MAX;
    memcpy(line, data, len);
    line[len] = '\0';
    while (len && (line[len - 1] == '\r' || line[len - 1] == '\n'))
        line[--len] = '\0';
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    auto value = [&](const char *name) -> const char * {
        size_t nl = strlen(name);
        if (strncasecmp(p, name, nl) != 0) return nullptr;
        const char *v = p + nl;
        while (*v == ' ' || *v == '\t')
            ++v;
        return v;
    };
    if (strncmp(p, "HTTP/", 5) == 0) {
        s->resp.reset();
        const char *sp = strchr(p, ' ');
        if (sp) s->resp.code = strtol(sp + 1, nullptr, 10);
    } else if (const char *v = value("Content-Length:")) {
        char *end = nullptr;
        errno = 0;
        long long cl = strtoll(v, &end, 10);
        if (end != v && errno == 0 && cl >= 0) s->resp.content_length = cl;
    } else if (const char *v = value("Content-Range:")) {
        // "bytes a-b/total" or "bytes */total"
        if (strncasecmp(v, "bytes", 5) == 0) v += 5;
        while (*v == ' ')
            ++v;
        char *end = nullptr;
        if (*v != '*') {
            long long a = strtoll(v, &end, 10);
            if (end != v && a >= 0) s->resp.range_start = a;
        }
        const char *slash = strchr(v, '/');
        if (slash && slash[1] != '*') {
            long long t = strtoll(slash + 1, &end, 10);
            if (end != slash + 1 && t >= 0) s->resp.range_total = t;
        }
    } else if (const char *v = value("Transfer-Encoding:")) {
        if (strcasestr(v, "chunked")) s->resp.chunked = true;
    }
    return total;
}

// The body of a read: checked once against the response it belongs to,
// then skipped up to the offset and copied until the buffer is full; a full
// buffer ends the transfer.
size_t read_body(char *data, size_t size, size_t n, void *user)
{
    auto *s = static_cast<curl_state *>(user);
    size_t total = size * n;
    if (!s->body_seen) {
        s->body_seen = true;
        if (is_http(s)) {
            long code = 0;
            curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
            if (code == 206) {
                if (!s->asked_range || s->resp.range_start != int64_t(s->offset)) {
                    s->bad_answer = true;
                    return 0;
                }
            } else if (code == 200) {
                // The whole file from its start: the server ignores ranges.
                if (s->asked_range) {
                    s->range_ok = false;
                    log_debug("server ignores ranges; reads skip to their offset\n");
                }
                s->skip = s->offset;
            } else {
                s->bad_answer = true;
                return 0;
            }
        }
    }
    size_t used = 0;
    if (s->skip) {
        size_t drop = s->skip < total ? size_t(s->skip) : total;
        s->skip -= drop;
        used = drop;
    }
    size_t room = s->len - s->got;
    size_t take = total - used < room ? total - used : room;
    memcpy(s->buf + s->got, data + used, take);
    s->got += uint32_t(take);
    used += take;
    if (s->got == s->len && used < total) {
        s->ended_by_us = true;
        return used; // a short count ends the transfer
    }
    return total;
}

// Logs the library's own remarks (never the headers or data, which carry
// credentials and cookies).
int debug_text(CURL *, curl_infotype type, char *data, size_t size, void *)
{
    if (type == CURLINFO_TEXT)
        log_debug("curl: %.*s", int(size > 1000 ? 1000 : size), data);
    return 0;
}

// The cookie text "a=1; b=2" bound to the first host: the cookie engine
// sends it to that host only, never to a redirect target elsewhere.
void set_cookie(CURL *h, const curl_state *s)
{
    size_t at = 0;
    const std::string &c = s->cookie;
    while (at < c.size()) {
        size_t end = c.find(';', at);
        if (end == std::string::npos) end = c.size();
        std::string item = c.substr(at, end - at);
        at = end + 1;
        size_t b = item.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        item.erase(0, b);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.pop_back();
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string line = s->host + "\tFALSE\t/\tFALSE\t0\t" + item.substr(0, eq) + "\t" +
                           item.substr(eq + 1);
        curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
        curl_state::wipe(line);
        curl_state::wipe(item);
    }
}

const char *redirect_protocols(int32_t scheme)
{
    switch (scheme) {
    case SCHEME_HTTP: return "http,https";
    case SCHEME_HTTPS: return "https";
    default: return "";
    }
}

const char *scheme_name(int32_t scheme)
{
    for (const scheme_row &r : g_schemes)
        if (r.bit == scheme) return r.name;
    return "";
}

// The options of every easy handle of the device.
int32_t set_options(bd_dev *dev, curl_state *s, CURL *h)
{
    curl_easy_setopt(h, CURLOPT_URL, s->url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s->errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, s->ftp_auth_tls ? "ftp" : scheme_name(s->scheme));
    const char *redir = redirect_protocols(s->scheme);
    if (redir[0]) {
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redir);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
        curl_easy_setopt(h, CURLOPT_AUTOREFERER, 1L);
    }
    if (s->secure) {
        std::string ca = trust_file(CA_BUNDLE);
        if (!ca.empty()) {
            CURLcode rc = curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
            log_debug("CURLOPT_CAINFO path=[%s] ret=%d\n", ca.c_str(), int(rc));
        }
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (s->scheme == SCHEME_FTPS) curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    }
    if (s->scheme == SCHEME_SCP || s->scheme == SCHEME_SFTP) {
        std::string kh = trust_file(KNOWN_HOSTS);
        if (kh.empty()) {
            BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s needs the known-hosts file %s",
                       scheme_name(s->scheme), KNOWN_HOSTS);
            return -1;
        }
        curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, kh.c_str());
    }
    if (!s->cookie.empty()) set_cookie(h, s);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(s->connect_timeout));
    // A stall ends a transfer; a long one that moves goes on.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(s->read_timeout));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, s);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, s);
    curl_easy_setopt(h, CURLOPT_PRIVATE, s);
    if (!s->user.empty()) curl_easy_setopt(h, CURLOPT_USERNAME, s->user.c_str());
    if (!s->password.empty()) curl_easy_setopt(h, CURLOPT_PASSWORD, s->password.c_str());
    if (!s->ftpport.empty() && (s->scheme == SCHEME_FTP || s->scheme == SCHEME_FTPS))
        curl_easy_setopt(h, CURLOPT_FTPPORT, s->ftpport.c_str());
    if (s->proxy.host[0]) {
        std::string p = std::string(s->proxy.host) + ":" + std::to_string(s->proxy.port);
        curl_easy_setopt(h, CURLOPT_PROXY, p.c_str());
        long type = s->proxy.proto == PROXY_SOCKS4   ? long(CURLPROXY_SOCKS4)
                    : s->proxy.proto == PROXY_SOCKS5 ? long(CURLPROXY_SOCKS5)
                                                     : long(CURLPROXY_HTTP);
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, type);
        if (s->proxy.user[0]) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, s->proxy.user);
        if (s->proxy.pwd[0]) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, s->proxy.pwd);
        if (s->secure) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        // The proxy choice is ours (the environment's proxy never carries
        // loopback): the library must not pick one of its own.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (s->debug) {
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_text);
    }
    return 0;
}

const char *curl_text(const curl_state *s, CURLcode rc)
{
    return s->errbuf[0] ? s->errbuf : curl_easy_strerror(rc);
}

struct probe_result {
    int64_t content_length = -1;
    int64_t range_total = -1;
    long code = 0;
    bool chunked = false;
};

size_t probe_body(char *, size_t, size_t, void *user)
{
    // The headers are all a probe wants: the first body byte ends it.
    static_cast<curl_state *>(user)->ended_by_us = true;
    return 0;
}

// A HEAD request, or a GET of the range "0-0" that ends after the headers.
int32_t curl_probe_request_len(bd_dev *dev, curl_state *s, CURL *h, bool head, const char *range,
                               probe_result *out)
{
    s->resp.reset();
    s->errbuf[0] = '\0';
    s->ended_by_us = false;
    curl_easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_RANGE, range);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, head ? discard_body : probe_body);
    if (!head && is_http(s)) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s->ended_by_us)) {
        log_debug("probe error: %s\n", curl_text(s, rc));
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", curl_text(s, rc));
        return -1;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out->code);
    out->content_length = s->resp.content_length;
    out->range_total = s->resp.range_total;
    out->chunked = s->resp.chunked;
    return 0;
}

CURL *new_handle(bd_dev *dev, curl_state *s)
{
    CURL *h = curl_easy_init();
    if (!h) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (set_options(dev, s, h) != 0) {
        curl_easy_cleanup(h);
        return nullptr;
    }
    return h;
}

int32_t curl_probe(const char *url, uint32_t, void *)
{
    return bd_curl_scheme(url) > 0 ? 0 : 1;
}

// A query value into out; false (with the error set) when it is there but
// does not decode.
bool query_text(bd_dev *dev, const char *url, const char *key, std::string &out, size_t max)
{
    std::string buf(max + 1, '\0');
    if (url_query_get_imp(url, key, "", buf.data(), buf.size()) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid value of query key [%s]", key);
        curl_state::wipe(buf);
        return false;
    }
    out.assign(buf.c_str());
    curl_state::wipe(buf);
    return true;
}

bool query_seconds(bd_dev *dev, const char *url, const char *key, int32_t def, int32_t *out)
{
    int32_t v = 0;
    if (url_query_get_int_chk(url, key, def, &v) != 0 || v < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid value of query key [%s]", key);
        return false;
    }
    *out = v == 0 ? def : v;
    return true;
}

bool read_query(bd_dev *dev, curl_state *s, const char *url)
{
    std::string proxy_url64, proxy_name;
    if (!query_text(dev, url, "proxy_url", proxy_url64, URL_BUF_SIZE)) return false;
    if (!query_text(dev, url, "proxy", proxy_name, 255)) return false;
    std::string proxy_url;
    if (!proxy_url64.empty()) {
        proxy_url.assign(proxy_url64.size() + 1, '\0');
        int64_t n = str_base64_decode(proxy_url64.c_str(), proxy_url.data(), proxy_url.size() - 1);
        if (n < 0) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid value of query key [%s]", "proxy_url");
            return false;
        }
        proxy_url.resize(size_t(n));
    }
    int32_t rc = conf_proxy_get2(proxy_url.empty() ? nullptr : proxy_url.c_str(),
                                 proxy_name.empty() ? nullptr : proxy_name.c_str(),
                                 s->host.c_str(), &s->proxy, &dev->err);
    curl_state::wipe(proxy_url);
    curl_state::wipe(proxy_url64);
    if (rc < 0) return false;
    if (rc > 0) explicit_bzero(&s->proxy, sizeof(s->proxy));
    if (!query_seconds(dev, url, "connect_timeout", 6, &s->connect_timeout)) return false;
    if (!query_seconds(dev, url, "read_timeout", 15, &s->read_timeout)) return false;
    std::string user, password;
    if (!query_text(dev, url, "username", user, 4096)) return false;
    if (!query_text(dev, url, "password", password, 4096)) return false;
    if (!user.empty()) s->user.swap(user);
    if (!password.empty()) s->password.swap(password);
    curl_state::wipe(user);
    curl_state::wipe(password);
    if (!query_text(dev, url, "cookie", s->cookie, 8192)) return false;
    if (!query_text(dev, url, "ftpport", s->ftpport, 255)) return false;
    if (url_query_get_int_chk(url, "debug", 0, &s->debug) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid value of query key [%s]", "debug");
        return false;
    }
    return true;
}

void *curl_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if ((args->flags & 7) != PL_OF_RO) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    std::call_once(g_global_once, [] {
        g_global_started = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    });
    if (!g_global_started) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "curl_global_init failed");
        return nullptr;
    }
    auto s = std::make_unique<curl_state>();
    s->scheme = bd_curl_scheme(url);
    s->secure = s->scheme & (SCHEME_HTTPS | SCHEME_FTPS | SCHEME_SCP | SCHEME_SFTP);
    {
        std::string work(URL_BUF_SIZE, '\0');
        pl_url u{};
        if (url_parse(&u, work.data(), uint32_t(work.size()), url) != 0) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid URL");
            return nullptr;
        }
        if (u.user && u.user[0]) s->user = u.user;
        if (u.passwd && u.passwd[0]) s->password = u.passwd;
        s->host = u.host ? u.host : "";
        // Port 990 speaks TLS from the first byte; elsewhere an FTPS server
        // is an FTP server that switches to TLS on AUTH TLS, before the
        // login, and the data connections are protected too.
        s->ftp_auth_tls = s->scheme == SCHEME_FTPS && u.port != 990;
        curl_state::wipe(work);
    }
    std::string base, query;
    split_url(url, base, query);
    if (!query.empty() && !read_query(dev, s.get(), url)) return nullptr;
    s->url = s->ftp_auth_tls ? "ftp" + base.substr(4) : base;
    if (is_http(s.get())) {
        std::string q = server_query(query);
        if (!q.empty()) s->url += "?" + q;
    }

    // The size, from a handle that is then dropped.
    CURL *h = new_handle(dev, s.get());
    if (!h) return nullptr;
    s->h = h;
    probe_result head, range;
    bool head_ok = curl_probe_request_len(dev, s.get(), h, true, nullptr, &head) == 0 &&
                   head.content_length >= 0;
    if (head_ok) {
        s->size = uint64_t(head.content_length);
        log_debug("content_length=%lld\n", (long long)head.content_length);
    } else {
        bool head_ran = dev->err.code == 0;
        errp_reset(&dev->err);
        curl_easy_reset(h);
        if (set_options(dev, s.get(), h) != 0) return nullptr;
        if (curl_probe_request_len(dev, s.get(), h, false, "0-0", &range) == 0) {
            log_debug("response_code=%ld chunked=%d len=%lld\n", range.code, int(range.chunked),
                      (long long)range.content_length);
            s->range_ok = range.code == 206 || range.range_total >= 0;
            if (range.range_total >= 0)
                s->size = uint64_t(range.range_total);
            else if (!s->range_ok && range.content_length >= 0 && !range.chunked)
                s->size = uint64_t(range.content_length);
            else
                s->size = 0;
        } else if (!head_ran) {
            // The library's reason stays in the text.
            std::string why = errp_str(&dev->err);
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "Unknown file size: %s", why.c_str());
            return nullptr;
        } else {
            errp_reset(&dev->err);
            s->size = 0;
        }
    }
    log_debug("head_ok=%d range_ok=%d fsize=%lld\n", int(head_ok), int(s->range_ok),
              (long long)s->size);
    curl_easy_cleanup(h);
    s->h = new_handle(dev, s.get());
    if (!s->h) return nullptr;
    // The device type stays unset: reads go to the driver as asked (one
    // transfer each, never cut into sectors), and a file whose size is
    // unknown is not cut at 0.
    dev->size = s->size;
    return s.release();
}

int32_t curl_close(void *state)
{
    delete static_cast<curl_state *>(state);
    return 0;
}

int32_t url_read_file(bd_dev *dev, curl_state *s, uint64_t offset, void *buf, uint32_t len)
{
    if (s->size) {
        if (offset >= s->size) return 0;
        if (s->size - offset < len) len = uint32_t(s->size - offset);
    }
    if (len == 0) return 0;
    s->buf = static_cast<uint8_t *>(buf);
    s->len = len;
    s->got = 0;
    s->offset = offset;
    s->body_seen = false;
    s->ended_by_us = false;
    s->bad_answer = false;
    s->errbuf[0] = '\0';
    s->resp.reset();
    s->asked_range = s->range_ok;
    std::string range;
    if (s->range_ok) {
        range = std::to_string(offset) + "-" + std::to_string(offset + len - 1);
        s->skip = 0;
    } else {
        s->skip = offset;
    }
    curl_easy_setopt(s->h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    CURLcode rc = curl_easy_perform(s->h);
    s->buf = nullptr;
    if (s->bad_answer) {
        long code = 0;
        curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE,
                   "unexpected answer to a range request (status %ld, start %lld, asked %llu)",
                   code, (long long)s->resp.range_start, (unsigned long long)offset);
        return -1;
    }
    if (rc == CURLE_WRITE_ERROR && s->ended_by_us) return int32_t(s->got);
    if (rc != CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
        // A range past the end of a file of unknown size.
        if (code == 416 && s->size == 0) return 0;
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", curl_text(s, rc));
        return -1;
    }
    return int32_t(s->got);
}

int32_t curl_read(bd_dev *dev, void *state, uint64_t offset, void *buf, uint32_t len)
{
    return url_read_file(dev, static_cast<curl_state *>(state), offset, buf, len);
}

int32_t curl_write(bd_dev *dev, void *, uint64_t, const void *, uint32_t)
{
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "bdrv_curl_write");
    return -1;
}

uint64_t curl_size(bd_dev *, void *state)
{
    return static_cast<curl_state *>(state)->size;
}

int32_t curl_ioctl(bd_dev *dev, void *, int32_t code, void *arg, uint32_t)
{
    if (code == BD_IOCTL_GET_DRV_INFO && arg) {
        static_cast<os_file_info *>(arg)->type = BD_TYPE_BDEV;
        return 0;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

bd_driver g_curl = {
    .id = BD_DRV_CURL,
    .name = "curl",
    .bdrv_probe = curl_probe,
    .bdrv_open = curl_open,
    .bdrv_close = curl_close,
    .bdrv_read = curl_read,
    .bdrv_write = curl_write,
    .bdrv_size = curl_size,
    .bdrv_ioctl = curl_ioctl,
};

} // namespace

int32_t bd_curl_scheme(const char *url)
{
    if (!url) return -1;
    for (const scheme_row &r : g_schemes)
        if (strncasecmp(url, r.prefix, strlen(r.prefix)) == 0) return r.bit;
    return -1;
}

bd_driver *bd_curl_init()
{
    return &g_curl;
}

void bd_curl_exit()
{
    if (g_global_started) curl_global_cleanup();
    g_global_started = false;
}

void bd_curl_test_trust_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(g_seam_mu);
    g_trust_dir_on = dir != nullptr;
    g_trust_dir = dir ? dir : "";
}

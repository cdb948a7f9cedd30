// URLs: parsing, printing back, query keys, scheme classes and log forms.
//
// Work buffers are URL_BUF_SIZE bytes and live on the heap: these calls run
// on small thread stacks and nest (log form inside a rewrite inside a parse).
#include "libpal/utils/url.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/basic/pl_cmp.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tools.h"
#include "libpal/utils/path.h"

namespace
{

const char EMPTY[] = "";

// A heap buffer released on scope exit; p is NULL when memory ran out.
struct heap_buf {
    char *p;
    explicit heap_buf(size_t n) : p(static_cast<char *>(os_malloc(n)))
    {
        if (p) p[0] = '\0';
    }
    ~heap_buf() { os_free(p); }
    heap_buf(const heap_buf &) = delete;
    heap_buf &operator=(const heap_buf &) = delete;
};

// A growing text; ok turns false for good when memory runs out.
struct builder {
    str_buf *b = str_buf_new();
    bool ok = b != nullptr;
    ~builder() { str_buf_free(b); }
    builder() = default;
    builder(const builder &) = delete;
    builder &operator=(const builder &) = delete;
    void cat(const char *s, size_t n)
    {
        if (ok && n && str_buf_append(b, s, n) != 0) ok = false;
    }
    void cat(const char *s) { cat(s, strlen(s)); }
    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        if (ok && str_buf_vprintf(b, fmt, ap) < 0) ok = false;
        va_end(ap);
    }
    const char *text() const { return ok ? b->data : ""; }
};

// A text parsed into a record with a heap work buffer.
struct parsed_url {
    pl_url u{};
    heap_buf work{URL_BUF_SIZE};
    int32_t rc = -1;
    explicit parsed_url(const char *text)
    {
        if (work.p && text) rc = url_parse(&u, work.p, URL_BUF_SIZE, text);
    }
    bool ok() const { return rc == 0; }
};

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hex_val(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Places the fields one after the other in the record's buffer.
struct field_writer {
    char *buf;
    size_t size;
    size_t used = 0;
    bool ok = true;

    char *reserve(size_t n)
    {
        if (!ok || n + 1 > size - used) {
            ok = false;
            return nullptr;
        }
        char *p = buf + used;
        used += n + 1;
        p[n] = '\0';
        return p;
    }
    const char *put(const char *s, size_t n)
    {
        char *p = reserve(n);
        if (!p) return EMPTY;
        memcpy(p, s, n);
        return p;
    }
    const char *put(const char *s) { return put(s, strlen(s)); }
    // Percent escapes decoded; a malformed one and "%00" stay as written.
    const char *put_decoded(const char *s, size_t n)
    {
        char *p = reserve(n);
        if (!p) return EMPTY;
        size_t o = 0;
        for (size_t i = 0; i < n; ++i) {
            int hi, lo;
            if (s[i] == '%' && i + 2 < n && (hi = hex_val(s[i + 1])) >= 0 &&
                (lo = hex_val(s[i + 2])) >= 0 && (hi | lo) != 0) {
                p[o++] = char(hi * 16 + lo);
                i += 2;
            } else {
                p[o++] = s[i];
            }
        }
        p[o] = '\0';
        used -= n - o; // give back what decoding saved
        return p;
    }
};

void clear_fields(pl_url *url)
{
    url->proto = url->user = url->passwd = url->host = url->path = url->query = url->hash = EMPTY;
    url->port = 0;
}

bool has_prefix(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The authority forms: user information, host, port, then path, query and
// fragment. False for a text that cannot be a URL.
bool parse_authority(pl_url *url, field_writer &w, const char *s)
{
    // The authority ends at the first '/', '?' or '#'; user information is
    // split off at its last '@'.
    const char *auth_end = s + strcspn(s, "/?#");
    const char *at = nullptr;
    for (const char *p = s; p < auth_end; ++p)
        if (*p == '@') at = p;
    if (at) {
        const char *colon = static_cast<const char *>(memchr(s, ':', size_t(at - s)));
        url->user = w.put_decoded(s, size_t((colon ? colon : at) - s));
        url->passwd = colon ? w.put_decoded(colon + 1, size_t(at - colon - 1)) : w.put(EMPTY, 0);
        s = at + 1;
    } else {
        url->user = url->passwd = w.put(EMPTY, 0);
    }

    if (*s == '[') {
        const char *close =
            static_cast<const char *>(memchr(s + 1, ']', size_t(auth_end - (s + 1))));
        const char *host_end = close ? close : auth_end;
        url->host = w.put(s + 1, size_t(host_end - (s + 1)));
        s = close ? close + 1 : auth_end;
    } else {
        const char *p = s;
        while (p < auth_end && *p != ':' && *p != '&' && !is_space(*p))
            ++p;
        url->host = w.put(s, size_t(p - s));
        s = p;
    }

    if (*s == ':') {
        const char *d = s + 1;
        uint32_t port = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*d)) && digits <= 5) {
            port = port * 10 + uint32_t(*d - '0');
            ++d;
            ++digits;
        }
        if (digits < 1 || digits > 5 || port > 65535 || d != auth_end) {
            log_debug("url port is not 1 to 5 digits up to 65535");
            return false;
        }
        url->port = uint16_t(port);
        s = d;
    } else {
        while (s < auth_end && is_space(*s))
            ++s;
        if (s != auth_end) {
            log_debug("url host is followed by text of its own");
            return false;
        }
    }

    const char *path_end = s + strcspn(s, "?#");
    url->path = path_end > s ? w.put(s, size_t(path_end - s)) : w.put("/", 1);
    const char *q = strchr(path_end, '?');
    if (q) {
        while (*q == '?' || is_space(*q))
            ++q;
        const char *hash = strchr(q, '#');
        url->query = w.put(q, hash ? size_t(hash - q) : strlen(q));
        url->hash = hash ? w.put(hash + 1) : w.put(EMPTY, 0);
    } else {
        url->query = url->hash = w.put(EMPTY, 0);
    }
    return true;
}

// True when the key (trimmed, without case) is one whose value is a secret.
bool secret_key(const char *k, size_t n)
{
    static const char *const keys[] = {"alg", "key",    "password", "passwd",
                                       "pwd", "cookie", "proxy",    "proxy_url"};
    while (n && is_space(*k)) {
        ++k;
        --n;
    }
    while (n && is_space(k[n - 1]))
        --n;
    for (const char *s : keys)
        if (strlen(s) == n && strncasecmp(s, k, n) == 0) return true;
    return false;
}

// Appends a '&'-separated list with the values of secret keys (or, with
// all, of every key) replaced by "_".
void append_masked(builder &out, const char *list, bool all)
{
    const char *p = list;
    for (;;) {
        size_t n = strcspn(p, "&");
        const char *eq = static_cast<const char *>(memchr(p, '=', n));
        if (n == 0) {
        } else if (eq && (all || secret_key(p, size_t(eq - p)))) {
            out.cat(p, size_t(eq - p));
            out.cat("=_");
        } else if (!eq && all) {
            out.cat("_");
        } else {
            out.cat(p, n);
        }
        if (!p[n]) break;
        out.cat("&");
        p += n + 1;
    }
}

// The forms without an authority.
bool plain_proto(const char *proto)
{
    return !strcmp(proto, "file") || !strcmp(proto, "epath") || !strcmp(proto, "dpath");
}

// A host that the parser would not read back as it stands goes in brackets.
bool host_needs_brackets(const char *host)
{
    return host[0] == '[' || strpbrk(host, ":& \t\n\v\f\r");
}

// Appends the percent-escaped text (all but letters, digits and "-._~").
void cat_escaped(builder &out, const char *text)
{
    size_t need = str_escape_uri_imp(nullptr, text, strlen(text), STR_ESC_URI_COMP);
    heap_buf tmp(need);
    if (!tmp.p) {
        out.ok = false;
        return;
    }
    str_escape_uri_imp(tmp.p, text, strlen(text), STR_ESC_URI_COMP);
    out.cat(tmp.p);
}

void cat_authority(builder &out, const pl_url *url)
{
    if (url->user[0] || url->passwd[0]) {
        cat_escaped(out, url->user);
        if (url->passwd[0]) {
            out.cat(":");
            cat_escaped(out, url->passwd);
        }
        out.cat("@");
    }
    if (host_needs_brackets(url->host))
        out.printf("[%s]", url->host);
    else
        out.cat(url->host);
    if (url->port) out.printf(":%d", url->port);
}

} // namespace

// ---- parsing ----

char *url_normalize(char *text)
{
    if (!text) return text;
    str_trim(text);
    str_unquote(text);
    for (char *p = text; *p; ++p)
        if (*p == '\\') *p = '/';
    return str_trim(text);
}

int32_t url_parser_imp(pl_url *url, const char *text)
{
    if (!url) return -1;
    clear_fields(url);
    if (!url->buf || !url->buf_size || !text) {
        errno = EINVAL;
        return -1;
    }
    size_t tlen = strnlen(text, URL_BUF_SIZE);
    if (tlen >= URL_BUF_SIZE) {
        log_debug("url longer than %zu chars", URL_BUF_SIZE - 1);
        errno = ENAMETOOLONG;
        return -1;
    }
    heap_buf copy(tlen + 1);
    if (!copy.p) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(copy.p, text, tlen + 1);
    const char *s = url_normalize(copy.p);

    field_writer w{url->buf, url->buf_size};
    bool authority = true;
    const char *sep;
    if (has_prefix(s, "///")) {
        url->proto = w.put("name");
        s += 3;
    } else if (has_prefix(s, "//?/")) {
        url->proto = w.put("epath");
        s += 4;
        authority = false;
    } else if (has_prefix(s, "//./")) {
        url->proto = w.put("dpath");
        s += 4;
        authority = false;
    } else if (has_prefix(s, "//")) {
        url->proto = w.put("unc");
        s += 2;
    } else if ((sep = strstr(s, "://"))) {
        url->proto = w.put(s, size_t(sep - s));
        s = sep + 3;
    } else {
        url->proto = w.put("file");
        authority = false;
    }

    bool ok;
    if (authority) {
        ok = parse_authority(url, w, s);
    } else {
        const char *q = strchr(s, '?');
        url->path = w.put(s, q ? size_t(q - s) : strlen(s));
        url->query = q ? w.put(q + 1) : EMPTY;
        ok = true;
    }
    if (!ok || !w.ok) {
        if (ok) log_debug("url fields need more than %u bytes", url->buf_size);
        clear_fields(url);
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int32_t url_parse(pl_url *url, char *buf, uint32_t buf_size, const char *text)
{
    PL_CHK_ASSERT(url != nullptr, -1);
    *url = pl_url{};
    clear_fields(url);
    PL_CHK_ASSERT(text != nullptr, -1);
    url->buf = buf;
    url->buf_size = buf_size;
    if (buf && buf_size) memset(buf, 0, buf_size);
    return url_parser_imp(url, text);
}

int32_t url_get_proto(const char *text, char *buf, size_t len)
{
    if (buf && len) buf[0] = '\0';
    parsed_url p(text);
    if (!p.ok()) return -1;
    return str_safecopy(buf, len, p.u.proto) == 0 ? 0 : -1;
}

char *url_get_proto_desc(const char *text, char *buf, size_t len)
{
    parsed_url p(text);
    str_sprintf_s(buf, len, "%s://...", p.ok() ? p.u.proto : "file");
    return buf;
}

int32_t url_proto_type(const char *text)
{
    static const struct {
        const char *name;
        int32_t type;
    } rows[] = {
        {"file", URL_PROTO_FILE},   {"tcp", URL_PROTO_TCP},    {"udp", URL_PROTO_UDP},
        {"http", URL_PROTO_HTTP},   {"https", URL_PROTO_HTTP}, {"ftp", URL_PROTO_FTP},
        {"ftps", URL_PROTO_FTP},    {"nbd", URL_PROTO_NBD},    {"epath", URL_PROTO_EPATH},
        {"dpath", URL_PROTO_DPATH}, {"unc", URL_PROTO_UNC},    {"name", URL_PROTO_NAME},
        {"dev", URL_PROTO_DEV},     {"net", URL_PROTO_DEV},    {"yxp", URL_PROTO_YXP},
        {"yxps", URL_PROTO_YXP},
    };
    parsed_url p(text);
    if (!p.ok()) return URL_PROTO_UNKNOWN;
    for (const auto &r : rows)
        if (strcasecmp(r.name, p.u.proto) == 0) return r.type;
    return URL_PROTO_UNKNOWN;
}

int32_t url_get_host(const char *text, char *buf)
{
    PL_CHK_ASSERT(buf != nullptr, -1);
    buf[0] = '\0';
    parsed_url p(text);
    if (!p.ok() || !p.u.host[0]) return -1;
    return str_safecopy(buf, PATH_BUF_SIZE, p.u.host) == 0 ? 0 : -1;
}

namespace
{

// The local form of a parsed path into (buf, len); false when it does not fit.
bool local_path(const pl_url *u, char *buf, size_t len)
{
    buf[0] = '\0';
    if (!u->path[0]) return true;
    const char *proto = u->proto;
    int32_t n;
    if (!strcmp(proto, "file") && u->host[0])
        n = str_sprintf_s(buf, len, "//%s%s", u->host, u->path);
    else if (!strcmp(proto, "epath"))
        n = str_sprintf_s(buf, len, "//?/%s", u->path);
    else if (!strcmp(proto, "dpath"))
        n = str_sprintf_s(buf, len, "//./%s", u->path);
    else if (!strcmp(proto, "unc"))
        n = str_sprintf_s(buf, len, "//%s%s", u->host, u->path);
    else
        n = str_sprintf_s(buf, len, "%s", u->path);
    return n >= 0 && size_t(n) < len;
}

} // namespace

int32_t url_get_path(const char *text, char *buf, size_t len)
{
    PL_CHK_ASSERT(buf != nullptr && len > 0, -1);
    buf[0] = '\0';
    parsed_url p(text);
    if (!p.ok() || !local_path(&p.u, buf, len)) return -1;
    return 0;
}

const char *url_get_path_name(const char *text, char *buf, size_t len)
{
    url_get_path(text, buf, len);
    return path_basename(buf);
}

int32_t url_strip_query(const char *text, char *out, size_t len)
{
    PL_CHK_ASSERT(out != nullptr && len > 0, -1);
    out[0] = '\0';
    parsed_url p(text);
    if (!p.ok()) return -1;
    url_fmt_imp(&p.u, out, len, nullptr, false);
    return out[0] || !text[0] ? 0 : -1;
}

int32_t url_split_root_path(const char *text, char *root, size_t root_len, char *path,
                            size_t path_len)
{
    PL_CHK_ASSERT(root && root_len && path && path_len, -1);
    root[0] = path[0] = '\0';
    parsed_url p(text);
    if (!p.ok()) return -1;
    const char *proto = p.u.proto;
    if (!strcmp(proto, "file")) {
        str_safecopy(root, root_len, "/");
        return local_path(&p.u, path, path_len) ? 0 : -1;
    }
    if (!strcmp(proto, "unc") || !strcmp(proto, "epath") || !strcmp(proto, "dpath")) {
        str_safecopy(root, root_len, "/");
        url_fmt(&p.u, path, path_len);
        return path[0] ? 0 : -1;
    }
    if (str_safecopy(path, path_len, p.u.path) != 0) return -1;
    pl_url r = p.u;
    r.path = EMPTY;
    url_fmt(&r, root, root_len);
    return root[0] ? 0 : -1;
}

char *url_fmt(const pl_url *url, char *buf, size_t len)
{
    return url_fmt_imp(url, buf, len, nullptr, true);
}

char *url_fmt_imp(const pl_url *url, char *buf, size_t len, int32_t *generic, bool with_query)
{
    PL_CHK_ASSERT(buf != nullptr && len > 0, buf);
    buf[0] = '\0';
    if (generic) *generic = 0;
    if (!url || !url->proto) return buf;
    const char *proto = url->proto;
    bool auth = url->user[0] || url->passwd[0] || url->host[0] || url->port;
    bool hash = with_query && url->hash[0];

    // The short forms are used only when they read back as the same record.
    builder out;
    bool printed = false;
    if (plain_proto(proto) && !auth && !hash) {
        if (!strcmp(proto, "file")) {
            // A plain path reads back as one when it has no "//" head and
            // no "://" anywhere, query included.
            bool query = with_query && url->query[0];
            if (!has_prefix(url->path, "//") && !strstr(url->path, "://") &&
                !(query && strstr(url->query, "://"))) {
                out.cat(url->path);
                printed = true;
            }
        } else {
            out.cat(!strcmp(proto, "epath") ? "//?/" : "//./");
            out.cat(url->path);
            printed = true;
        }
    } else if (!strcmp(proto, "unc") && auth) {
        out.cat("//");
        cat_authority(out, url);
        out.cat(url->path);
        const char *t = out.text();
        printed = !has_prefix(t, "///") && !has_prefix(t, "//./") && !has_prefix(t, "//?/");
        if (!printed) str_buf_clear(out.b);
    } else if (!strcmp(proto, "name")) {
        out.cat("///");
        cat_authority(out, url);
        out.cat(url->path);
        printed = true;
    }
    if (!printed) {
        out.printf("%s://", proto);
        cat_authority(out, url);
        out.cat(url->path);
        if (generic) *generic = 1;
    }
    if (with_query && (url->query[0] || hash)) {
        out.cat("?");
        out.cat(url->query);
    }
    if (hash) {
        out.cat("#");
        out.cat(url->hash);
    }
    if (out.ok) str_safecopy(buf, len, out.text());
    return buf;
}

void url_dump(const pl_url *url)
{
    if (!url || !url->proto) return;
    if (url->proto[0]) printf("protocol=%s\n", url->proto);
    if (url->user[0]) printf("user=%s\n", url->user);
    if (url->passwd[0]) printf("passwd=_\n");
    if (url->host[0]) printf("host=%s\n", url->host);
    if (url->port) printf("port=%d\n", url->port);
    if (url->path[0]) printf("path=%s\n", url->path);
    if (url->query[0]) {
        builder masked;
        append_masked(masked, url->query, false);
        printf("query=%s\n", masked.text());
    }
    if (url->hash[0]) {
        builder masked;
        append_masked(masked, url->hash, false);
        printf("hash=%s\n", masked.text());
    }
}

uint16_t url_default_port(const pl_url *url)
{
    if (!url || !url->proto) return 0;
    if (url->port) return url->port;
    if (!strcasecmp(url->proto, "http")) return 80;
    if (!strcasecmp(url->proto, "https")) return 443;
    return 0;
}

bool url_is_net_proto(const pl_url *url)
{
    return url && url->proto && str_in_list(url->proto, "tcp|tcps|http|https|yxp|yxps|nbd", '|');
}

bool url_is_tls_proto(const pl_url *url)
{
    return url && url->proto && str_in_list(url->proto, "tcps|https|yxps", '|');
}

bool str_is_url(const char *text)
{
    if (!text) return false;
    char *copy = os_strdup(text);
    if (!copy) return false;
    bool plain = !strstr(url_normalize(copy), "://");
    os_free(copy);
    return plain;
}

bool str_is_url_or_abs_path(const char *text)
{
    if (!text) return false;
    char *copy = os_strdup(text);
    if (!copy) return false;
    const char *t = url_normalize(copy);
    bool r = strstr(t, "://") || t[0] == '/' || (t[0] && t[1] == ':');
    os_free(copy);
    return r;
}

bool path_is_vol_prefix(const char *text)
{
    return text && isdigit(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// ---- query keys ----

namespace
{

const char *query_of(const char *url)
{
    const char *q = strchr(url, '?');
    return q ? q + 1 : url;
}

// The value of key decoded into (out, len): 1 found, 0 absent, -1 present
// but too long or not decodable (out "").
int32_t lookup(const char *url, const char *key, char *out, size_t len)
{
    if (!url || !key) return 0;
    const char *list = query_of(url);
    if (str_get_key_val_unescape(list, "&", '=', STR_KV_URL, key, out, len) == 0) return 1;
    if (str_get_key_val(list, "&", '=', key, nullptr, 0) != 0) return 0;
    if (len) out[0] = '\0';
    return -1;
}

// A value text big enough for any value of url.
size_t value_room(const char *url, const char *def)
{
    return (url ? strlen(url) : 0) + (def ? strlen(def) : 0) + 1;
}

} // namespace

int32_t url_query_get_imp(const char *url, const char *key, const char *def, char *out, size_t len)
{
    PL_CHK_ASSERT(out != nullptr && len > 0, -1);
    out[0] = '\0';
    int32_t found = lookup(url, key, out, len);
    if (found > 0) return 0;
    if (found < 0) return -1;
    return str_safecopy(out, len, def ? def : "") == 0 ? 0 : -1;
}

char *url_query_get(const char *url, const char *key, const char *def, char *buf, size_t len)
{
    url_query_get_imp(url, key, def, buf, len);
    return buf;
}

char *url_query_get_dup(const char *url, const char *key, const char *def)
{
    size_t n = value_room(url, def);
    heap_buf v(n);
    if (!v.p) return nullptr;
    url_query_get_imp(url, key, def, v.p, n);
    return os_strdup(v.p);
}

namespace
{

// The value text of a numeric key: 1 with v filled, 0 absent or empty, -2
// too long.
int32_t number_text(const char *url, const char *key, char *v, size_t len)
{
    int32_t found = lookup(url, key, v, len);
    if (found < 0) {
        log_error("value of [%s] is too long for a number", key ? key : "");
        errno = ERANGE;
        return -2;
    }
    return found > 0 && v[0] ? 1 : 0;
}

// The number parsers log the texts they reject, and a value may be a
// secret: only texts shaped like a number reach them.
bool whole_number_shape(const char *v)
{
    const char *p = v + (v[0] == '-' || v[0] == '+');
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p)))
        ++p;
    return !*p;
}

bool size_shape(const char *v)
{
    if (!isdigit(static_cast<unsigned char>(v[0]))) return false;
    for (const char *p = v; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.') return false;
    return true;
}

void log_not_number(const char *key)
{
    log_warn("value of [%s] is not a number", key ? key : "");
}

// 1 with *n set, 0 absent or empty, -1 malformed or out of range, -2 too
// long.
template <typename T, typename F> int32_t get_whole(const char *url, const char *key, T *n, F parse)
{
    char v[64];
    int32_t r = number_text(url, key, v, sizeof v);
    if (r <= 0) return r;
    if (!whole_number_shape(v)) {
        log_not_number(key);
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    T x = parse(v);
    if (errno) return -1;
    *n = x;
    return 1;
}

int32_t get_size(const char *url, const char *key, uint64_t *n)
{
    char v[64];
    int32_t r = number_text(url, key, v, sizeof v);
    if (r <= 0) return r;
    if (!size_shape(v)) {
        log_not_number(key);
        errno = EINVAL;
        return -1;
    }
    uint64_t x = str_size_parse(v);
    if (x == 0) {
        // The parser gives 0 for a text it rejects as for a zero size: a
        // zero size stays a size with a digit put in front.
        char probe[sizeof v + 1];
        snprintf(probe, sizeof probe, "1%s", v);
        if (str_size_parse(probe) == 0) {
            errno = EINVAL;
            return -1;
        }
    }
    *n = x;
    return 1;
}

} // namespace

int32_t url_query_get_int(const char *url, const char *key, int32_t def)
{
    int32_t n = def;
    int32_t r = get_whole(url, key, &n, str_atoi);
    return r == -2 ? def : r < 0 ? 0 : n;
}

int64_t url_query_get_ll(const char *url, const char *key, int64_t def)
{
    int64_t n = def;
    int32_t r = get_whole(url, key, &n, str_atoll);
    return r == -2 ? def : r < 0 ? 0 : n;
}

uint64_t url_query_get_size(const char *url, const char *key, uint64_t def)
{
    uint64_t n = def;
    int32_t r = get_size(url, key, &n);
    return r == -2 ? def : r < 0 ? 0 : n;
}

int32_t url_query_get_chk(const char *url, const char *key, const char *def, char *out, size_t len)
{
    return url_query_get_imp(url, key, def, out, len);
}

int32_t url_query_get_int_chk(const char *url, const char *key, int32_t def, int32_t *out)
{
    PL_CHK_ASSERT(out != nullptr, -1);
    int32_t n = def;
    int32_t r = get_whole(url, key, &n, str_atoi);
    if (r < 0) return -1;
    *out = n;
    return 0;
}

int32_t url_query_get_ll_chk(const char *url, const char *key, int64_t def, int64_t *out)
{
    PL_CHK_ASSERT(out != nullptr, -1);
    int64_t n = def;
    int32_t r = get_whole(url, key, &n, str_atoll);
    if (r < 0) return -1;
    *out = n;
    return 0;
}

int32_t url_query_get_size_chk(const char *url, const char *key, uint64_t def, uint64_t *out)
{
    PL_CHK_ASSERT(out != nullptr, -1);
    uint64_t n = def;
    int32_t r = get_size(url, key, &n);
    if (r < 0) return -1;
    *out = n;
    return 0;
}

bool url_query_has(const char *url, const char *key)
{
    if (!url || !key) return false;
    return str_get_key_val(query_of(url), "&", '=', key, nullptr, 0) == 0;
}

bool url_has_query(const char *text)
{
    parsed_url p(text);
    return p.ok() && p.u.query[0];
}

bool url_parse_has_query(const char *text, pl_url *url, char *buf)
{
    if (!text || !url || !buf) return false;
    return url_parse(url, buf, URL_BUF_SIZE, text) == 0 && url->query[0];
}

str_map *url_query_to_map(const char *text)
{
    parsed_url p(text);
    if (!p.ok() || !p.u.query[0]) return nullptr;
    return str_get_key_val_map(p.u.query, "&", "=", STR_KV_URL);
}

// ---- query rewrites ----

const char *url_query_mode_name(int32_t mode)
{
    static const pl_id_item rows[] = {
        {URL_QUERY_SET_ALWAYS, "set_always"},
        {URL_QUERY_SET_NOT_EXIST, "set_not_exist"},
        {URL_QUERY_SET_EXIST, "set_exist"},
        {URL_QUERY_DEL_EXIST, "del_exist"},
    };
    return pl_id_name(mode, rows, sizeof rows / sizeof rows[0]);
}

namespace
{

// Rewrites the query of url (URL_BUF_SIZE bytes) with an item of key and the
// ready value; an error text, or NULL on success.
const char *rewrite_query(char *url, const char *key, const char *val, int32_t mode)
{
    size_t ulen = strnlen(url, URL_BUF_SIZE);
    if (ulen >= URL_BUF_SIZE) return "url too long";
    char *q = strchr(url, '?');
    if (q && q[1]) {
        size_t room = URL_BUF_SIZE - size_t(q + 1 - url);
        heap_buf list(room);
        if (!list.p) return "memory allocation failed";
        memcpy(list.p, q + 1, ulen - size_t(q + 1 - url) + 1);
        if (str_set_key_val(list.p, room, "&", mode, key, val) != 0)
            return errno == ERANGE ? "url too long" : "memory allocation failed";
        if (list.p[0])
            memcpy(q + 1, list.p, strlen(list.p) + 1);
        else
            *q = '\0';
        return nullptr;
    }
    size_t base = q ? size_t(q - url) : ulen;
    if (mode == URL_QUERY_SET_EXIST || mode == URL_QUERY_DEL_EXIST) {
        url[base] = '\0';
        return nullptr;
    }
    size_t klen = strlen(key), vlen = strlen(val);
    if (base + 1 + klen + 1 + vlen + 1 > URL_BUF_SIZE) return "url too long";
    char *p = url + base;
    *p++ = '?';
    memcpy(p, key, klen);
    p += klen;
    *p++ = '=';
    memcpy(p, val, vlen + 1);
    return nullptr;
}

} // namespace

int32_t url_set_query(char *url, const char *key, const char *val, bool escape, int32_t mode)
{
    PL_CHK_ASSERT(url != nullptr, -1);
    char bad[128] = "";
    const char *msg = nullptr;
    char *escaped = nullptr;
    const char *v = val;
    if (!key || !val) {
        msg = "key or val cannot be null";
    } else if (!key[0]) {
        msg = "key cannot be empty";
    } else if (!str_is_safe_query_key(key)) {
        snprintf(bad, sizeof bad, "key cannot contain [%s]", ";/\\\"'?:@# &=");
        msg = bad;
    } else if (escape) {
        escaped = str_escape_url_args_dup(val);
        if (!escaped) msg = "memory allocation failed";
        v = escaped;
    } else if (strchr(val, '&')) {
        snprintf(bad, sizeof bad, "escape_val cannot contain [%s]", "&");
        msg = bad;
    }
    if (!msg && mode != URL_QUERY_DEL_EXIST && !v[0]) msg = "val cannot be empty";
    if (!msg && (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST)) msg = "invalid mode";
    if (!msg) {
        // Rebuilt on a copy, so that a failure leaves url as it was.
        heap_buf copy(URL_BUF_SIZE);
        if (!copy.p) {
            msg = "memory allocation failed";
        } else {
            str_safecopy_trunc(copy.p, URL_BUF_SIZE, url);
            msg = rewrite_query(copy.p, key, v, mode);
            if (!msg) memcpy(url, copy.p, strlen(copy.p) + 1);
        }
    }
    os_free(escaped);
    if (!msg) return 0;

    heap_buf shown(URL_BUF_SIZE);
    if (shown.p) url_log_fmt(url, shown.p);
    const char *shown_val = !val ? "(null)" : key && secret_key(key, strlen(key)) ? "_" : val;
    log_error("url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n",
              shown.p ? shown.p : "", key ? key : "(null)", shown_val, int32_t(escape),
              url_query_mode_name(mode), msg);
    return -1;
}

int32_t url_set_query_esc(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, true, URL_QUERY_SET_ALWAYS);
}

int32_t url_set_query_esc_mode(char *url, const char *key, const char *val, int32_t mode)
{
    return url_set_query(url, key, val, true, mode);
}

int32_t url_set_query_raw(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, false, URL_QUERY_SET_ALWAYS);
}

int32_t url_del_query(char *url, const char *key)
{
    return url_set_query_esc_mode(url, key, "", URL_QUERY_DEL_EXIST);
}

int32_t url_set_query_int(char *url, const char *key, int32_t val, int32_t mode)
{
    char v[32];
    snprintf(v, sizeof v, "%d", val);
    return url_set_query(url, key, v, true, mode);
}

int32_t url_set_query_ll(char *url, const char *key, int64_t val, int32_t mode)
{
    char v[64];
    snprintf(v, sizeof v, "%lli", static_cast<long long>(val));
    return url_set_query(url, key, v, true, mode);
}

int32_t url_set_query_int_always(char *url, const char *key, int32_t val)
{
    return url_set_query_int(url, key, val, URL_QUERY_SET_ALWAYS);
}

int32_t url_set_query_ll_always(char *url, const char *key, int64_t val)
{
    return url_set_query_ll(url, key, val, URL_QUERY_SET_ALWAYS);
}

namespace
{

int32_t set_kv(char *url, const char *kv, bool escape)
{
    heap_buf key(URL_BUF_SIZE), val(URL_BUF_SIZE);
    if (!key.p || !val.p || !kv) return -1;
    if (str_get_key_and_val(kv, "=", key.p, URL_BUF_SIZE, val.p, URL_BUF_SIZE) != 0) {
        log_error("key=value text without '=' or too long\n");
        return -1;
    }
    return url_set_query(url, key.p, val.p, escape, URL_QUERY_SET_ALWAYS);
}

int32_t set_base64(char *url, const char *key, const char *text, bool urlsafe)
{
    if (!text) return url_set_query_esc(url, key, text);
    heap_buf enc(URL_BUF_SIZE);
    if (!enc.p) return -1;
    int64_t n = urlsafe ? str_base64url_encode(text, strlen(text), enc.p, URL_BUF_SIZE)
                        : str_base64_encode(text, strlen(text), enc.p, URL_BUF_SIZE);
    if (n < 0) return -1;
    return url_set_query_esc(url, key, enc.p);
}

} // namespace

int32_t url_set_query_kv_esc(char *url, const char *kv)
{
    return set_kv(url, kv, true);
}

int32_t url_set_query_kv_raw(char *url, const char *kv)
{
    return set_kv(url, kv, false);
}

int32_t url_set_query_base64(char *url, const char *key, const char *text)
{
    return set_base64(url, key, text, false);
}

int32_t url_set_query_base64url(char *url, const char *key, const char *text)
{
    return set_base64(url, key, text, true);
}

int32_t url_add_query_str(char *url, const char *kv)
{
    PL_CHK_ASSERT(url != nullptr && kv != nullptr, -1);
    size_t ulen = strnlen(url, URL_BUF_SIZE);
    if (ulen + 1 + strlen(kv) + 1 > URL_BUF_SIZE) {
        log_error("url too long to add a query item\n");
        return -1;
    }
    url[ulen] = strchr(url, '?') ? '&' : '?';
    memcpy(url + ulen + 1, kv, strlen(kv) + 1);
    return 0;
}

// ---- composition and log forms ----

int32_t url_split_name_path(const char *text, char *name, size_t name_len, char *path,
                            size_t path_len, bool keep_slash)
{
    PL_CHK_ASSERT(name && name_len && path && path_len, -1);
    name[0] = path[0] = '\0';
    if (!text) return -1;
    char *copy = os_strdup(text);
    if (!copy) return -1;
    const char *t = url_normalize(copy);
    int32_t rc = 0;
    if (has_prefix(t, "///")) {
        const char *n = t + 3;
        const char *slash = strchr(n, '/');
        size_t nlen = slash ? size_t(slash - n) : strlen(n);
        const char *rest = slash ? (keep_slash ? slash : slash + 1) : (keep_slash ? "/" : "");
        if (str_safecopy_imp(name, name_len, n, ptrdiff_t(nlen), STR_MODE_ERROR) != 0 ||
            str_safecopy(path, path_len, rest) != 0)
            rc = -1;
    } else if (str_safecopy(path, path_len, t) != 0) {
        rc = -1;
    }
    if (rc) name[0] = path[0] = '\0';
    os_free(copy);
    return rc;
}

int32_t url_add_path(char *url, const char *path)
{
    PL_CHK_ASSERT(url != nullptr && path != nullptr, -1);
    size_t ulen = strnlen(url, URL_BUF_SIZE);
    char *q = strchr(url, '?');
    bool slash = q && path[0] != '/' && path[0] != '\\';
    size_t plen = strlen(path);
    if (ulen + (slash ? 1 : 0) + plen + 1 > URL_BUF_SIZE) {
        log_error("url too long to add a path\n");
        return -1;
    }
    if (!q) {
        memcpy(url + ulen, path, plen + 1);
        return 0;
    }
    size_t at = size_t(q - url);
    size_t tail = ulen - at;
    size_t ins = (slash ? 1 : 0) + plen;
    memmove(url + at + ins, url + at, tail + 1);
    if (slash) url[at++] = '/';
    memcpy(url + at, path, plen);
    return 0;
}

char *url_mem_fmt(char *buf, const void *addr, size_t size)
{
    PL_CHK_ASSERT(buf != nullptr, buf);
    snprintf(buf, URL_BUF_SIZE, "mem://%p_%zu", addr, size);
    return buf;
}

int32_t url_mem_scan(const char *text, void **addr, size_t *size)
{
    if (!text || !addr || !size) return -1;
    void *a = nullptr;
    size_t n = 0;
    if (sscanf(text, "mem://%p_%zu", &a, &n) != 2) return -1;
    *addr = a;
    *size = n;
    return 0;
}

char *url_safe_hide_fmt(const char *text, char *out)
{
    // clang-format off
    PL_ASSERT(out!=NULL);
    // clang-format on
    out[0] = '\0';
    if (!text) return out;
    parsed_url p(text);
    if (!p.ok()) {
        str_safecopy(out, URL_BUF_SIZE, "url parser error");
        return out;
    }
    const pl_url &u = p.u;
    builder b;
    if (!strcmp(u.proto, "file"))
        ;
    else if (!strcmp(u.proto, "unc"))
        b.cat("//");
    else if (!strcmp(u.proto, "name"))
        b.cat("///");
    else
        b.printf("%s://", u.proto);
    if (u.user[0]) b.cat(u.passwd[0] ? "user:pwd@" : "user@");
    if (u.host[0]) b.cat("host");
    if (u.port) b.cat(":port");
    b.cat(u.path);
    if (u.query[0]) {
        b.cat("?");
        append_masked(b, u.query, true);
    }
    if (u.hash[0]) b.cat("#hash");
    str_safecopy_trunc(out, URL_BUF_SIZE, b.text());
    return out;
}

char *url_log_fmt(const char *text, char *out)
{
    // clang-format off
    PL_ASSERT(out!=NULL);
    // clang-format on
    out[0] = '\0';
    if (!text) return out;
    parsed_url p(text);
    if (!p.ok()) {
        str_safecopy(out, URL_BUF_SIZE, "url parser error");
        return out;
    }
    const pl_url &u = p.u;
    builder b;
    if (!strcmp(u.proto, "name"))
        b.cat("///");
    else if (strcmp(u.proto, "file") != 0)
        b.printf("%s://", u.proto);
    if (u.user[0]) {
        cat_escaped(b, u.user);
        b.cat("@");
    }
    b.cat(u.host);
    if (u.port) b.printf(":%d", u.port);
    b.cat(u.path);
    if (u.query[0]) {
        b.cat("?");
        append_masked(b, u.query, false);
    }
    if (u.hash[0]) {
        b.cat("#");
        append_masked(b, u.hash, false);
    }
    str_safecopy_trunc(out, URL_BUF_SIZE, b.text());
    return out;
}

bool url_is_secret_key(const char *key, size_t len)
{
    return key && secret_key(key, len);
}

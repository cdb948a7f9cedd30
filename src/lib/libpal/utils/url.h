// URLs: parsing into a record, printing back, query keys, scheme classes,
// session names ('///name/path'), memory URLs and forms safe for logs.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_map;

// Size of URL work buffers and of the URL buffers that the rewriters edit.
constexpr size_t URL_BUF_SIZE = 8192;

// A parsed URL. The texts point into the caller's work buffer (or to a
// constant ""), so the record lives as long as that buffer.
struct pl_url {
    const char *proto;  // scheme as written, or "file", "name", "epath", "dpath", "unc"
    const char *user;   // percent-decoded
    const char *passwd; // percent-decoded
    const char *host;   // host, or the session name of '///name/path'
    uint16_t port;      // 0 when none was given
    const char *path;   // "/" at least in the forms with an authority
    const char *query;  // after '?', without it
    const char *hash;   // after '#' (only after a query), without it
    char *buf;
    uint32_t buf_size;
};

// Query rewrite modes.
enum : int32_t {
    URL_QUERY_SET_ALWAYS = 1,
    URL_QUERY_SET_NOT_EXIST = 2,
    URL_QUERY_SET_EXIST = 3,
    URL_QUERY_DEL_EXIST = 4,
};

// Scheme classes of url_proto_type.
enum : int32_t {
    URL_PROTO_UNKNOWN = 0,
    URL_PROTO_FILE = 1,
    URL_PROTO_TCP = 2,
    URL_PROTO_UDP = 3,
    URL_PROTO_HTTP = 20,
    URL_PROTO_FTP = 21,
    URL_PROTO_NBD = 24,
    URL_PROTO_EPATH = 100,
    URL_PROTO_DPATH = 101,
    URL_PROTO_UNC = 102,
    URL_PROTO_NAME = 103,
    URL_PROTO_DEV = 104,
    URL_PROTO_YXP = 110,
};

// ---- parsing and reading parts ----
// Fills the record from text, using (buf, buf_size) for its texts. 0, or -1
// when the text cannot be a URL: a text of URL_BUF_SIZE chars or more, a
// port that is not 1 to 5 digits up to 65535 followed by '/', '?', '#' or the
// end, a host followed by anything else, or fields that do not fit buf.
int32_t url_parse(pl_url *url, char *buf, uint32_t buf_size, const char *text);
// The parser behind url_parse; the record's buf and buf_size must be set.
int32_t url_parser_imp(pl_url *url, const char *text);
// Trims, removes enclosing quotes, makes '\' '/', trims again; returns text.
char *url_normalize(char *text);
int32_t url_get_proto(const char *text, char *buf, size_t len);
// proto + "://...", or "file://..." when the text does not parse.
char *url_get_proto_desc(const char *text, char *buf, size_t len);
int32_t url_proto_type(const char *text);
// The host into buf (4096 bytes); -1 when the text does not parse or has no host.
int32_t url_get_host(const char *text, char *buf);
// The local form of the path ('//?/' + path for "epath", and so on).
int32_t url_get_path(const char *text, char *buf, size_t len);
const char *url_get_path_name(const char *text, char *buf, size_t len);
// The URL printed back without query and hash.
int32_t url_strip_query(const char *text, char *out, size_t len);
int32_t url_split_root_path(const char *text, char *root, size_t root_len, char *path,
                            size_t path_len);
char *url_fmt(const pl_url *url, char *buf, size_t len);
// Prints the record back; user and password percent-escaped, a host that
// holds ':' in brackets. *generic is set to 1 for the "scheme://" form.
char *url_fmt_imp(const pl_url *url, char *buf, size_t len, int32_t *generic, bool with_query);
// The fields on standard output, the password and secret query values masked.
void url_dump(const pl_url *url);
uint16_t url_default_port(const pl_url *url);
bool url_is_net_proto(const pl_url *url);
bool url_is_tls_proto(const pl_url *url);
// True when the text is a plain path (holds no "://" once normalised).
bool str_is_url(const char *text);
bool str_is_url_or_abs_path(const char *text);
// A digit and ':' first.
bool path_is_vol_prefix(const char *text);

// ---- query keys ----
// The value of key in the query of url (the text after its first '?', or the
// whole text), decoded; def when the key is absent or url is NULL. Items
// without '=' are skipped. 0, or -1 with out "" when the value does not fit
// (len) or does not decode.
int32_t url_query_get_imp(const char *url, const char *key, const char *def, char *out, size_t len);
char *url_query_get(const char *url, const char *key, const char *def, char *buf, size_t len);
char *url_query_get_dup(const char *url, const char *key, const char *def);
// Unchecked: a value that is not a number gives 0, one too long gives def.
int32_t url_query_get_int(const char *url, const char *key, int32_t def);
int64_t url_query_get_ll(const char *url, const char *key, int64_t def);
uint64_t url_query_get_size(const char *url, const char *key, uint64_t def);
// Checked getters: *out gets the value (def when absent or empty); -1 with
// *out untouched for a value that is not a whole number (a size with unit
// suffixes for _size) or is too long.
int32_t url_query_get_chk(const char *url, const char *key, const char *def, char *out, size_t len);
int32_t url_query_get_int_chk(const char *url, const char *key, int32_t def, int32_t *out);
int32_t url_query_get_ll_chk(const char *url, const char *key, int64_t def, int64_t *out);
int32_t url_query_get_size_chk(const char *url, const char *key, uint64_t def, uint64_t *out);
bool url_query_has(const char *url, const char *key);
bool url_has_query(const char *text);
// The same on the caller's record and work buffer (URL_BUF_SIZE bytes).
bool url_parse_has_query(const char *text, pl_url *url, char *buf);
// A new map of the query items (values decoded), or NULL without a query.
str_map *url_query_to_map(const char *text);

// ---- query rewrites; url is a buffer of URL_BUF_SIZE bytes ----
// Sets, adds or removes key by mode. 0, or -1 with a logged error and url
// unchanged, also when the result would not fit.
int32_t url_set_query(char *url, const char *key, const char *val, bool escape, int32_t mode);
int32_t url_set_query_esc(char *url, const char *key, const char *val);
int32_t url_set_query_esc_mode(char *url, const char *key, const char *val, int32_t mode);
int32_t url_set_query_raw(char *url, const char *key, const char *val);
int32_t url_del_query(char *url, const char *key);
int32_t url_set_query_int(char *url, const char *key, int32_t val, int32_t mode);
int32_t url_set_query_ll(char *url, const char *key, int64_t val, int32_t mode);
int32_t url_set_query_int_always(char *url, const char *key, int32_t val);
int32_t url_set_query_ll_always(char *url, const char *key, int64_t val);
int32_t url_set_query_kv_esc(char *url, const char *kv);
int32_t url_set_query_kv_raw(char *url, const char *kv);
int32_t url_set_query_base64(char *url, const char *key, const char *text);
int32_t url_set_query_base64url(char *url, const char *key, const char *text);
// Appends "?" + kv, or "&" + kv when url has a '?'; -1 (unchanged) when it
// would not fit.
int32_t url_add_query_str(char *url, const char *kv);
const char *url_query_mode_name(int32_t mode);

// ---- composition, session names and log forms ----
// '///name/rest' gives name and '/rest' (or 'rest' without keep_slash);
// another text gives "" and the whole text. 0, or -1 when a part does not
// fit (outputs "").
int32_t url_split_name_path(const char *text, char *name, size_t name_len, char *path,
                            size_t path_len, bool keep_slash);
// Inserts path before the query of url; -1 (unchanged) when it would not fit.
int32_t url_add_path(char *url, const char *path);
char *url_mem_fmt(char *buf, const void *addr, size_t size);
int32_t url_mem_scan(const char *text, void **addr, size_t *size);
// The shape of the URL with placeholders: "user:pwd@", "host", ":port", the
// path, and the query keys with "_" values. out holds URL_BUF_SIZE bytes.
char *url_safe_hide_fmt(const char *text, char *out);
// The URL for logs: without its password and with the values of secret
// query keys (url_is_secret_key) replaced by "_". out holds URL_BUF_SIZE bytes.
char *url_log_fmt(const char *text, char *out);
// Query keys whose values never reach a log: alg, key, password, passwd,
// pwd, cookie, proxy, proxy_url (trimmed, without case).
bool url_is_secret_key(const char *key, size_t len);

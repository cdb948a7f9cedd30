// The debug web console. Requests run on the HTTP listener's threads (at
// most 16 at once, each read within 5 s of accept). Every page but the icon
// checks Basic credentials against the user and password copied from the
// settings for this request, in constant time, with failed attempts counted
// per address toward the lock-out it shares with the debug shell
// (dbg_login.h). The page carries a token of 128 random bits
// made at each start; the JSON endpoints refuse a request without it, and
// the two that change state (/cmd, /update) take only a form POST whose
// Origin, when present, is this console's. Every JSON reply is escaped so
// that no text of a log line, an output or a name can become markup.
#include "libdbg/dbg_http.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "libbsv/bsv_pipe.h"
#include "libdbg/dbg_login.h"
#include "libhttpd/httpd.h"
#include "libhttpd/httpd_listen.h"
#include "libpal/log/log2.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_buf.h"
#include "libpal/value/value2.h"
#include "libpwd/ipcheck.h"
#include "libsh/libsh.h"

extern const uint8_t dbg_http_icon[];
extern const size_t dbg_http_icon_size;
extern const char dbg_http_page[];

namespace
{

constexpr const char *REALM = "zolva";
constexpr size_t BODY_MAX = 16 * 1024;     // a POST body
constexpr size_t NAME_MAX_LEN = 63;        // /update name and value
constexpr size_t OUTPUT_MAX = 1024 * 1024; // command output sent back
constexpr int LOG_RECORDS_MAX = 200;       // records per /log reply
constexpr size_t LOG_TEXT = 1472;          // a rendered record

struct console {
    std::mutex lock; // the fields below, and the log reader
    dbg_http_conf conf{};
    std::string title = "YXD Web Debug Tool";
    std::string prompt = "yxd>";
    std::string page;
    char token[33] = "";
    httpd_server *srv = nullptr;
    httpd_listener *listener = nullptr;
    bsv_log_reader *log = nullptr;
    dbg_http_runner runner = nullptr;
};

console g_con;

// ---- text helpers ----

bool ct_equal(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned diff = static_cast<unsigned>(la ^ lb);
    for (size_t i = 0; i < n; i++) {
        unsigned ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
        unsigned cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        diff |= ca ^ cb;
    }
    return diff == 0;
}

// Length of the UTF-8 sequence at p (at most left bytes), 0 when invalid.
size_t utf8_len(const uint8_t *p, size_t left)
{
    size_t n = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
    if (n == 0 || n > left || p[0] >= 0xf8) return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return n;
}

// The inside of a JSON string; at most max_in bytes of text, a longer text
// ends in a visible mark (never in the middle of an escape or a character).
void json_append(std::string &out, const char *text, size_t len, size_t max_in = SIZE_MAX)
{
    auto *p = reinterpret_cast<const uint8_t *>(text);
    size_t i = 0;
    char u[8];
    for (; i < len && i < max_in; i++) {
        uint8_t c = p[i];
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '<':
            out += "\\u003c";
            continue;
        case '>':
            out += "\\u003e";
            continue;
        case '&':
            out += "\\u0026";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t n = utf8_len(p + i, len - i)) {
            out.append(text + i, n);
            i += n - 1;
        } else {
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        }
    }
    if (i < len) out += " [... output cut]";
}

// "<", ">" and "&" of a JSON text (where they can only stand inside
// strings) as escapes.
std::string json_markup_safe(const char *json)
{
    std::string out;
    for (const char *p = json; *p; p++) {
        if (*p == '<')
            out += "\\u003c";
        else if (*p == '>')
            out += "\\u003e";
        else if (*p == '&')
            out += "\\u0026";
        else
            out += *p;
    }
    return out;
}

void send_json(httpd_conn *c, const std::string &json, const char *status = nullptr)
{
    if (status) httpd_set_response(c, status);
    httpd_set_content_type(c, "application/json\r\n");
    httpd_add_header(c, "X-Content-Type-Options: nosniff\r\n");
    httpd_write(c, json.data(), json.size());
}

void send_result(httpd_conn *c, bool ok, const char *msg, const char *status = nullptr)
{
    std::string j =
        ok ? "{ \"success\" : true, \"msg\" : \"" : "{ \"success\" : false, \"msg\" : \"";
    json_append(j, msg, strlen(msg));
    j += "\" }";
    send_json(c, j, status);
}

// ---- access ----

// 0 allowed; 1 refused with the challenge sent.
int32_t is_need_auth(httpd_conn *c)
{
    char user[128] = "", pass[128] = "", why[IPCHECK_ERR_SIZE] = "";
    dbg_login_pair_proc pair;
    {
        std::lock_guard<std::mutex> g(g_con.lock);
        pair = g_con.conf.login_pair;
    }
    std::shared_ptr<ipcheck> fails = dbg_login_lockout();
    if (fails && ipcheck_check(fails.get(), c->client_addr, why, sizeof why) != 0) {
        log_debug("authentication error: %s\n", why);
        httpd_auth_challenge(c, REALM);
        return 1;
    }
    if (pair) pair(user, sizeof user, pass, sizeof pass);
    // Both compared in full, so that the time taken tells neither one.
    bool user_ok = ct_equal(c->auth_user, user), pass_ok = ct_equal(c->auth_pass, pass);
    bool ok = user[0] && pass[0] && user_ok && pass_ok;
    memset(pass, 0, sizeof pass);
    if (ok) return 0;
    if (fails && c->auth_len > 0) ipcheck_login_failed(fails.get(), c->client_addr, c->auth_user);
    log_debug("Status page requested, forcing authentication\n");
    httpd_auth_challenge(c, REALM);
    return 1;
}

// The token of a query or a form, compared in constant time.
bool token_ok(const char *given)
{
    std::lock_guard<std::mutex> g(g_con.lock);
    return given && g_con.token[0] && ct_equal(given, g_con.token);
}

using form = std::map<std::string, std::string>;

bool parse_form(const char *text, size_t len, form &out)
{
    std::string buf;
    size_t i = 0;
    while (i <= len) {
        size_t end = i;
        while (end < len && text[end] != '&')
            end++;
        std::string item(text + i, end - i);
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        std::string raw = eq == std::string::npos ? "" : item.substr(eq + 1);
        buf.assign(raw.size() + 1, '\0');
        if (httpd_url_decode(raw.c_str(), raw.size(), buf.data(), buf.size()) < 0) return false;
        char *nd = static_cast<char *>(os_malloc0(name.size() + 1));
        if (!nd) return false;
        httpd_url_decode(name.c_str(), name.size(), nd, name.size() + 1);
        if (*nd && !out.count(nd)) out[nd] = buf.c_str();
        os_free(nd);
        i = end + 1;
    }
    return true;
}

// The checks of a state-changing request: POST, form body within limits,
// same origin, token. False when refused (the reply has been sent).
bool read_post(httpd_conn *c, form &f)
{
    if (c->method != HTTPD_POST) {
        httpd_add_header(c, "Allow: POST\r\n");
        send_result(c, false, "use POST", "405 Method Not Allowed\r\n");
        return false;
    }
    if (c->origin[0]) {
        std::string own = std::string("http://") + c->host;
        if (!c->host[0] || own != c->origin) {
            log_warn("console request from origin [%s] refused\n", c->origin);
            send_result(c, false, "foreign origin", "403 Forbidden\r\n");
            return false;
        }
    }
    if (strncasecmp(c->content_type_in, "application/x-www-form-urlencoded", 33) != 0) {
        send_result(c, false, "form body expected", "415 Unsupported Media Type\r\n");
        return false;
    }
    if (c->content_length < 0) {
        send_result(c, false, "Content-Length required", "411 Length Required\r\n");
        return false;
    }
    if (static_cast<uint64_t>(c->content_length) > BODY_MAX) {
        send_result(c, false, "request body too large", "413 Payload Too Large\r\n");
        return false;
    }
    std::string body(static_cast<size_t>(c->content_length), '\0');
    if (httpd_read_body(c, body.data(), body.size()) != c->content_length) {
        log_debug("console request body incomplete\n");
        return false;
    }
    if (!parse_form(body.data(), body.size(), f)) {
        send_result(c, false, "bad form body", "400 Bad Request\r\n");
        return false;
    }
    auto t = f.find("token");
    if (!token_ok(t == f.end() ? nullptr : t->second.c_str())) {
        send_result(c, false, "token missing or wrong", "403 Forbidden\r\n");
        return false;
    }
    return true;
}

bool query_token_ok(httpd_conn *c)
{
    httpd_var *v = httpd_var_get(c, "token");
    if (token_ok(v ? v->value : nullptr)) return true;
    send_result(c, false, "token missing or wrong", "403 Forbidden\r\n");
    return false;
}

// ---- the shell ----

int32_t shell_run(const char *line, char **out)
{
    *out = nullptr;
    str_buf *b = str_buf_new();
    if (!b) return -1;
    int32_t r = libsh_exec_capture(line, b);
    // The end-of-reply marks between the commands of a ";" list go.
    std::string text;
    for (size_t i = 0; i < b->len; i++)
        if (b->data[i]) text += b->data[i];
    str_buf_free(b);
    if (!text.empty()) *out = os_strdup(text.c_str());
    return r;
}

// ---- pages ----

void log_query(httpd_conn *c)
{
    log_verb("[%s]\n", c->query);
}

void http_callback_status(httpd_server *, httpd_conn *c)
{
    log_query(c);
    if (is_need_auth(c)) return;
    std::string page, title, prompt, token;
    {
        std::lock_guard<std::mutex> g(g_con.lock);
        page = g_con.page;
        title = g_con.title;
        prompt = g_con.prompt;
        token = g_con.token;
    }
    httpd_var_set(c, "title", title.c_str());
    httpd_var_set(c, "sh_psa", prompt.c_str());
    httpd_var_set(c, "token_value", token.c_str());
    httpd_send_page(c, page.c_str());
}

void http_callback_cmd(httpd_server *, httpd_conn *c)
{
    log_query(c);
    if (is_need_auth(c)) return;
    form f;
    if (!read_post(c, f)) return;
    const std::string &line = f["command"];
    if (line.size() >= LIBSH_LINE_SIZE) {
        send_result(c, false, "command too long", "400 Bad Request\r\n");
        return;
    }
    log_debug("ucmd=[%s]\n", line.c_str());
    dbg_http_runner run;
    {
        std::lock_guard<std::mutex> g(g_con.lock);
        run = g_con.runner ? g_con.runner : shell_run;
    }
    char *out = nullptr;
    int32_t r = run(line.c_str(), &out);
    log_verb("ret=[%d]\n", r);
    std::string j = "[{\"resp\":\"";
    if (out) json_append(j, out, strlen(out), OUTPUT_MAX);
    j += "\"}]";
    os_free(out);
    send_json(c, j);
}

void http_callback_log(httpd_server *, httpd_conn *c)
{
    log_query(c);
    if (is_need_auth(c) || !query_token_ok(c)) return;
    std::string j = "[";
    char text[LOG_TEXT];
    {
        std::lock_guard<std::mutex> g(g_con.lock);
        // Each record taken is sent: the reply grows to hold it whole.
        for (int n = 0; g_con.log && n < LOG_RECORDS_MAX; n++) {
            int32_t level = 0;
            int32_t len = bsv_read_log(g_con.log, &level, text, sizeof text);
            if (len <= 0) break;
            j += "{\"log\":\"";
            json_append(j, text, strnlen(text, sizeof text));
            j += "\",\"level\":\"";
            j += log_level_prefix_name(level);
            j += "\"},";
        }
    }
    if (j.back() == ',') j.pop_back();
    j += "]";
    send_json(c, j);
}

void http_callback_config(httpd_server *, httpd_conn *c)
{
    log_query(c);
    if (is_need_auth(c) || !query_token_ok(c)) return;
    char *json = libsh_dvar_json();
    send_json(c, json ? json_markup_safe(json) : std::string("[]"));
    os_free(json);
}

void http_callback_update(httpd_server *, httpd_conn *c)
{
    log_query(c);
    if (is_need_auth(c)) return;
    form f;
    if (!read_post(c, f)) return;
    const std::string &name = f["name"], &value = f["value"];
    if (name.size() > NAME_MAX_LEN || value.size() > NAME_MAX_LEN) {
        send_result(c, false, "name or value too long", "400 Bad Request\r\n");
        return;
    }
    std::string err(DVAR_ERR_SIZE, '\0');
    if (libsh_dvar_set(name.c_str(), value.c_str(), err.data()) < 0) {
        if (!err[0]) snprintf(err.data(), err.size(), "set failed");
        log_warn("%s conf_set failed: %s\n", name.c_str(), err.c_str());
        send_result(c, false, err.c_str());
        return;
    }
    send_result(c, true, "ok");
}

void http_callback_metrics(httpd_server *, httpd_conn *c)
{
    log_query(c);
    if (is_need_auth(c)) return;
    httpd_send_text(c, "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
}

void http_callback_favicon(httpd_server *, httpd_conn *c)
{
    httpd_set_content_type(c, "image/png\r\n");
    httpd_write(c, dbg_http_icon, dbg_http_icon_size);
}

void dbg_http_register_pages(httpd_server *srv)
{
    httpd_add_page(srv, "/", "", 1, nullptr, http_callback_status);
    httpd_add_page(srv, "/", "cmd", 0, nullptr, http_callback_cmd);
    httpd_add_page(srv, "/", "log", 0, nullptr, http_callback_log);
    httpd_add_page(srv, "/", "config", 0, nullptr, http_callback_config);
    httpd_add_page(srv, "/", "update", 0, nullptr, http_callback_update);
    httpd_add_page(srv, "/", "metrics", 0, nullptr, http_callback_metrics);
    httpd_add_page(srv, "/", "favicon.ico", 0, nullptr, http_callback_favicon);
}

std::string read_page_file()
{
    FILE *f = fopen("debug.html", "rb");
    if (!f) return {};
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    log_debug("load debug.html ok\n");
    return s;
}

} // namespace

int32_t dbg_http_set_conf(const dbg_http_conf *conf)
{
    std::lock_guard<std::mutex> g(g_con.lock);
    g_con.conf = *conf;
    if (conf->title && conf->title[0]) g_con.title = conf->title;
    if (conf->prompt) g_con.prompt = conf->prompt;
    g_con.conf.title = nullptr;
    g_con.conf.prompt = nullptr;
    return 0;
}

void dbg_http_set_runner(dbg_http_runner runner)
{
    std::lock_guard<std::mutex> g(g_con.lock);
    g_con.runner = runner;
}

namespace
{

// What a started console holds, released once no request runs (the
// caller holds the console's lock): the pages, the log reader and the
// token.
void release_console()
{
    httpd_server_free(g_con.srv);
    g_con.srv = nullptr;
    if (g_con.log) bsv_close_log(g_con.log);
    g_con.log = nullptr;
    memset(g_con.token, 0, sizeof g_con.token);
}

} // namespace

int32_t debug_http_server_init(const char *addrs, int32_t port)
{
    if (port == 0) return 0;
    std::unique_lock<std::mutex> g(g_con.lock);
    if (g_con.listener) return -1;
    std::string page = read_page_file();
    g_con.page = page.empty() ? dbg_http_page : page;
    uint8_t raw[16];
    if (pl_rand_bytes(raw, sizeof raw) < 0) {
        log_error("no random source for the console token\n");
        return -1;
    }
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(g_con.token + 2 * i, 3, "%02x", raw[i]);
    memset(raw, 0, sizeof raw);
    g_con.log = bsv_open_log();
    if (!g_con.log) log_debug("bsv_open_log failed\n");
    g_con.srv = httpd_server_new();
    errp e{};
    // Loopback only unless an address is configured: the console runs
    // shell lines for whoever has the pair.
    std::string list = addrs && addrs[0] ? addrs : DBG_LOOPBACK_ADDRS;
    if (g_con.srv) {
        dbg_http_register_pages(g_con.srv);
        g.unlock();
        httpd_listener *l = httpd_listen_open(g_con.srv, list.c_str(), port, &e);
        g.lock();
        g_con.listener = l;
    } else {
        log_error("Could not create web server: out of memory\n");
    }
    if (g_con.listener) {
        log_info("web console on [%s] port %d\n", list.c_str(), httpd_listen_port(g_con.listener));
        if (!dbg_addrs_loopback(list.c_str()))
            log_warn("web console on [%s] is reachable from the network: anyone who can reach "
                     "it may try the console's user and passwd\n",
                     list.c_str());
        return 0;
    }
    log_error("web console: bind [%s]:%d failed: %s\n", list.c_str(), port, e.msg);
    release_console();
    return -1;
}

int32_t debug_http_server_port()
{
    std::lock_guard<std::mutex> g(g_con.lock);
    return g_con.listener ? httpd_listen_port(g_con.listener) : 0;
}

int32_t dbg_http_server_stop()
{
    httpd_listener *l;
    {
        std::lock_guard<std::mutex> g(g_con.lock);
        l = g_con.listener;
        g_con.listener = nullptr;
    }
    if (!l) return 0;
    if (httpd_listen_close(l) < 0) {
        // Requests still run: they keep the server and the reader.
        return 0;
    }
    std::lock_guard<std::mutex> g(g_con.lock);
    release_console();
    return 0;
}

httpd_server *dbg_http_pages_new(const char *token)
{
    httpd_server *srv = httpd_server_new();
    if (!srv) return nullptr;
    dbg_http_register_pages(srv);
    std::lock_guard<std::mutex> g(g_con.lock);
    if (g_con.page.empty()) g_con.page = dbg_http_page;
    snprintf(g_con.token, sizeof g_con.token, "%s", token ? token : "");
    return srv;
}

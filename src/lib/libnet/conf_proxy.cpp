// Proxy lookup (URL, store entry, environment) and the proxy store file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "libconf/conf_ptr.h"
#include "libpal/log/log2.h"
#include "libnet/sock_tcp.h"
#include "libpal/env/env.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url.h"

constexpr size_t PROXY_PWD_HEX_SIZE = 256;

int32_t conf_proxy_2_id(const char *proto, errp *e)
{
    if (proto) {
        if (strcmp(proto, "http") == 0) return PROXY_HTTP;
        if (strcmp(proto, "socks4") == 0) return PROXY_SOCKS4;
        if (strcmp(proto, "socks5") == 0) return PROXY_SOCKS5;
    }
    if (e)
        ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n",
                 proto ? proto : "");
    return -1;
}

const char *conf_proxy_id_2_name(int32_t id)
{
    switch (id) {
    case PROXY_HTTP:
        return "http";
    case PROXY_SOCKS4:
        return "socks4";
    case PROXY_SOCKS5:
        return "socks5";
    default:
        return "unkown";
    }
}

static void wipe(proxy_conf *pc)
{
    volatile char *p = pc->pwd;
    for (size_t i = 0; i < sizeof(pc->pwd); i++)
        p[i] = 0;
}

// Copies a field whole or refuses it: a credential is never cut.
static bool put(char *dst, size_t size, const char *src, const char *field, const char *name,
                errp *e)
{
    size_t n = strlen(src);
    if (n >= size) {
        if (e) {
            if (name)
                ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy %s [%s] too long", field, name);
            else
                ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy %s too long", field);
        }
        return false;
    }
    memcpy(dst, src, n + 1);
    return true;
}

static int32_t fill_from_url(const pl_url &u, proxy_conf *pc, errp *e)
{
    pc->proto = conf_proxy_2_id(u.proto, e);
    if (pc->proto < 0) return -1;
    str_safecopy(pc->proto_name, sizeof(pc->proto_name), u.proto);
    if (!put(pc->host, sizeof(pc->host), u.host, "ip", nullptr, e) ||
        !put(pc->user, sizeof(pc->user), u.user, "user", nullptr, e) ||
        !put(pc->pwd, sizeof(pc->pwd), u.passwd, "password", nullptr, e))
        return -1;
    pc->port = u.port;
    return 0;
}

// scheme://host:port, for logs.
static std::string shown_proxy(const pl_url &u)
{
    bool v6 = strchr(u.host, ':') != nullptr;
    return std::string(u.proto) + "://" + (v6 ? "[" : "") + u.host + (v6 ? "]" : "") + ":" +
           std::to_string(u.port);
}

// ---- environment bypass ----

static std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

static std::string strip_brackets(std::string s)
{
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
    return s;
}

static bool is_loopback(const std::string &host)
{
    if (host == "localhost" || host == "localhost.") return true;
    os_ipaddr a;
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, host.c_str(), 0)) return false;
    if (os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV4) return os_ipaddr_ipv4(&a)->addr[0] == 127;
    if (os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6) {
        os_ipv4 v4;
        if (os_ipaddr_ipv6_to_ipv4(os_ipaddr_ipv6(&a), &v4)) return v4.addr[0] == 127;
        return os_ipv6_is_loopback(os_ipaddr_ipv6(&a));
    }
    return false;
}

static bool same_address(const std::string &a, const std::string &b)
{
    os_ipaddr x, y;
    os_ipaddr_clear(&x);
    os_ipaddr_clear(&y);
    return os_ipaddr_ip_cstr_set(&x, a.c_str(), 0) && os_ipaddr_ip_cstr_set(&y, b.c_str(), 0) &&
           os_ipaddr_ip_is_equal(&x, &y);
}

// One no_proxy entry: "*", a host name (also matching its subdomains), a
// domain suffix with a leading '.' or "*.", or an address.
static bool no_proxy_match(const std::string &host, std::string entry)
{
    if (entry == "*") return true;
    if (entry.compare(0, 2, "*.") == 0) entry.erase(0, 1);
    entry = strip_brackets(entry);
    // A trailing ":port" on a name or an IPv4 address.
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(':') == colon) entry.erase(colon);
    if (entry.empty()) return false;
    if (same_address(host, entry)) return true;
    if (entry[0] == '.') {
        std::string bare = entry.substr(1);
        return host == bare || (host.size() > entry.size() &&
                                host.compare(host.size() - entry.size(), entry.size(), entry) == 0);
    }
    if (host == entry) return true;
    return host.size() > entry.size() + 1 &&
           host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
           host[host.size() - entry.size() - 1] == '.';
}

bool conf_proxy_env_bypass(const char *target)
{
    if (!target || !*target) return false;
    std::string host = lower(strip_brackets(target));
    if (is_loopback(host)) return true;
    const char *np = os_getenv("no_proxy");
    if (!np) np = os_getenv("NO_PROXY");
    if (!np) return false;
    std::string list = lower(np);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(pos, end - pos);
        size_t b = item.find_first_not_of(" \t");
        size_t l = item.find_last_not_of(" \t");
        if (b != std::string::npos && no_proxy_match(host, item.substr(b, l - b + 1))) return true;
        pos = end + 1;
    }
    return false;
}

// ---- lookup ----

int32_t conf_proxy_get2(const char *proxy_url, const char *name, const char *target_host,
                        proxy_conf *out, errp *e)
{
    PL_CHK_ASSERT(out, -1);
    std::unique_ptr<proxy_conf> pc(new (std::nothrow) proxy_conf());
    if (!pc) {
        if (e) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    int32_t rc = -1;
    do {
        char work[URL_BUF_SIZE];
        char shown[URL_BUF_SIZE];
        pl_url u;
        if (proxy_url && *proxy_url) {
            if (url_parse(&u, work, sizeof(work), proxy_url) < 0) {
                if (e)
                    ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy url [%s] invalid",
                             url_log_fmt(proxy_url, shown));
                break;
            }
            if (fill_from_url(u, pc.get(), e) < 0) break;
        } else if (name && *name) {
            const char *file = os_getenv("YX_PROXY_FILE");
            if (!file || !*file) {
                if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "%%YX_ENV_PROXY_FILE%% Is NULL");
                break;
            }
            char url[URL_BUF_SIZE];
            if (conf_proxy_load(file, name, pc.get(), url, e) < 0) break;
            log_debug("use proxy=%s [%s]\n", name, url_log_fmt(url, shown));
            memset(url, 0, sizeof(url));
        } else {
            const char *env = os_getenv("http_proxy");
            if (!env || !*env) {
                rc = 1;
                break;
            }
            if (target_host && conf_proxy_env_bypass(target_host)) {
                log_debug("no http_proxy for [%s]", target_host);
                rc = 1;
                break;
            }
            if (url_parse(&u, work, sizeof(work), env) < 0) {
                if (e)
                    ERRP_SET(e, VERR_INVALID_PARAMETER, "env url [%s] invalid",
                             url_log_fmt(env, shown));
                break;
            }
            log_debug("use http_proxy=%s\n", shown_proxy(u).c_str());
            if (fill_from_url(u, pc.get(), e) < 0) break;
        }
        if (!pc->host[0]) {
            if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy ip is empty");
            break;
        }
        if (pc->port <= 0) {
            if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy port is empty");
            break;
        }
        memcpy(out, pc.get(), sizeof(*out));
        rc = 0;
    } while (0);
    wipe(pc.get());
    return rc;
}

int32_t conf_proxy_get(const char *proxy_url, const char *name, proxy_conf *out, errp *e)
{
    return conf_proxy_get2(proxy_url, name, nullptr, out, e);
}

// ---- the store ----

namespace
{

// The store for reading, or NULL.
conf_ptr store_load(const char *file)
{
    return conf_ptr(file && *file ? conf_load(file) : nullptr);
}

// The store for writing: it holds recoverable passwords, so a missing file
// is created owner-only, and an existing one that others may read loses
// those bits before anything is written (the saved file takes its mode).
conf_ptr store_open_private(const char *file)
{
    bool made = false;
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        made = true;
        bool ok = fchmod(fd, 0600) == 0;
        close(fd);
        if (!ok) {
            unlink(file);
            return nullptr;
        }
    } else if (errno != EEXIST) {
        return nullptr;
    } else {
        struct stat st;
        if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        if ((st.st_mode & 077) && chmod(file, st.st_mode & 07700) != 0) {
            log_error("chmod [%s] error: %s\n", file, os_strerror_last());
            return nullptr;
        }
    }
    conf_ptr h(conf_load(file));
    if (!h && made) unlink(file);
    return h;
}

bool name_ok(const char *name)
{
    return name && *name && !strpbrk(name, "[]\r\n");
}

// Puts the entry into the open store and saves it.
int32_t store_put(conf_handle *h, const char *file, const char *name, const proxy_conf *conf)
{
    char hex[PROXY_PWD_HEX_SIZE];
    size_t plen = strnlen(conf->pwd, sizeof(conf->pwd));
    if (plen >= sizeof(conf->pwd) || str_bin_encode_hex(conf->pwd, plen, hex, sizeof(hex)) < 0) {
        log_error("encode data failed\n");
        return -1;
    }
    std::string host(conf->host, strnlen(conf->host, sizeof(conf->host)));
    std::string user(conf->user, strnlen(conf->user, sizeof(conf->user)));
    bool ok = conf_set_string(h, name, "proto", conf_proxy_id_2_name(conf->proto)) == 0 &&
              conf_set_string(h, name, "ip", host.c_str()) == 0 &&
              conf_set_int(h, name, "port", conf->port) == 0 &&
              conf_set_string(h, name, "user", user.c_str()) == 0 &&
              conf_set_string(h, name, "pwd", hex) == 0;
    memset(hex, 0, sizeof(hex));
    if (!ok) {
        log_error("proxy [%s] cannot be stored in [%s]\n", name, file);
        return -1;
    }
    if (conf_save(h) < 0) {
        log_error("save [%s] error: %s", file, os_strerror_last());
        return -1;
    }
    return 0;
}

} // namespace

int32_t conf_proxy_load(const char *file, const char *name, proxy_conf *out, char *url_out, errp *e)
{
    PL_CHK_ASSERT(out, -1);
    conf_ptr h = store_load(file);
    if (!h) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "conf_load [%s] failed", file ? file : "");
        return -1;
    }
    if (!name || !conf_has_section(h.get(), name)) {
        if (e)
            ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", name ? name : "");
        return -1;
    }
    // Missing keys read as empty.
    auto get = [&](const char *key) -> const char * {
        const char *v = conf_get_string(h.get(), name, key, "");
        return v ? v : "";
    };
    const char *proto = get("proto");
    int32_t id = conf_proxy_2_id(strlen(proto) < sizeof(out->proto_name) ? proto : "", e);
    if (id < 0) return -1;
    const char *port = get("port");
    char *end = nullptr;
    errno = 0;
    long pn = *port ? strtol(port, &end, 10) : 0;
    if (*port && (errno || !end || *end || pn < 0 || pn > 0xffff)) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy port [%s] invalid", name);
        return -1;
    }
    std::unique_ptr<proxy_conf> pc(new (std::nothrow) proxy_conf());
    if (!pc) return -1;
    pc->proto = id;
    str_safecopy(pc->proto_name, sizeof(pc->proto_name), proto);
    pc->port = static_cast<int32_t>(pn);
    const char *pwd = get("pwd");
    bool ok = put(pc->host, sizeof(pc->host), get("ip"), "ip", name, e) &&
              put(pc->user, sizeof(pc->user), get("user"), "user", name, e);
    if (ok && (strlen(pwd) >= PROXY_PWD_HEX_SIZE ||
               str_hex_decode_bin(pwd, true, pc->pwd, sizeof(pc->pwd)) < 0)) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", name);
        ok = false;
    }
    if (ok && url_out) {
        if (pc->user[0] && pc->pwd[0])
            str_sprintf_s2(url_out, URL_BUF_SIZE, "%s://%s:%s@%s:%d", pc->proto_name, pc->user,
                           pc->pwd, pc->host, pc->port);
        else
            str_sprintf_s2(url_out, URL_BUF_SIZE, "%s://%s:%d", pc->proto_name, pc->host, pc->port);
    }
    if (ok) memcpy(out, pc.get(), sizeof(*out));
    wipe(pc.get());
    return ok ? 0 : -1;
}

int32_t conf_proxy_save(const char *file, const char *name, const proxy_conf *conf)
{
    PL_CHK_ASSERT(file && conf, -1);
    if (!name_ok(name)) {
        log_error("proxy name invalid\n");
        return -1;
    }
    conf_ptr h = store_open_private(file);
    if (!h) {
        log_error("conf_create_load %s failed\n", file);
        return -1;
    }
    return store_put(h.get(), file, name, conf);
}

// ---- store editing ----

static std::mutex g_store_mu;
static std::string g_store;

void conf_proxy_set_store(const char *file)
{
    std::lock_guard<std::mutex> g(g_store_mu);
    g_store = file ? file : "";
}

static std::string store_path()
{
    std::lock_guard<std::mutex> g(g_store_mu);
    return g_store;
}

const char *conf_proxy_store()
{
    static thread_local std::string copy;
    copy = store_path();
    return copy.empty() ? nullptr : copy.c_str();
}

// The section names of the store; a store file that does not exist yet
// has none.
static str_vector *store_names()
{
    std::string file = store_path();
    if (file.empty()) return nullptr;
    struct stat st;
    if (stat(file.c_str(), &st) != 0 && errno == ENOENT)
        return str_vector_new(STR_VEC_OWN | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE);
    conf_ptr h = store_load(file.c_str());
    return h ? conf_get_sections(h.get()) : nullptr;
}

str_vector *conf_proxy_list()
{
    return store_names();
}

int32_t conf_proxy_name_at(int32_t n, char *name)
{
    PL_CHK_ASSERT(name, -1);
    name[0] = '\0';
    str_vector *v = store_names();
    if (!v) return -1;
    if (n >= 1 && static_cast<uint32_t>(n) <= v->count)
        str_safecopy(name, 256, v->items[n - 1]);
    str_vector_free(v);
    return 0;
}

int32_t conf_proxy_load_at(int32_t n, char *name, proxy_conf *out)
{
    if (conf_proxy_name_at(n, name) < 0 || !name[0]) return -1;
    std::string file = store_path();
    return conf_proxy_load(file.c_str(), name, out, nullptr, nullptr);
}

int32_t conf_proxy_url(const char *name, char *url_out)
{
    PL_CHK_ASSERT(name && url_out, -1);
    std::string file = store_path();
    if (file.empty()) return -1;
    std::unique_ptr<proxy_conf> pc(new (std::nothrow) proxy_conf());
    if (!pc) return -1;
    int32_t r = conf_proxy_load(file.c_str(), name, pc.get(), url_out, nullptr);
    wipe(pc.get());
    return r;
}

// The old section goes and the new one comes in one save, so that a failed
// save loses neither.
int32_t conf_proxy_rename(const char *old_name, const char *new_name, const proxy_conf *conf)
{
    PL_CHK_ASSERT(old_name && new_name && conf, -1);
    std::string file = store_path();
    if (file.empty()) return -1;
    if (!name_ok(new_name)) {
        log_error("proxy name invalid\n");
        return -1;
    }
    conf_ptr h = store_open_private(file.c_str());
    if (!h) {
        log_error("conf_create_load %s failed\n", file.c_str());
        return -1;
    }
    if (strcmp(old_name, new_name) != 0 && conf_has_section(h.get(), old_name))
        conf_del_section(h.get(), old_name);
    return store_put(h.get(), file.c_str(), new_name, conf);
}

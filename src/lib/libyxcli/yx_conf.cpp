// The client's configuration files: where they live, the "conf" settings,
// the sessions (a server URL with its stored login) and the expansion of
// "///name/path" into a full URL. A file that holds a password is kept
// owner-only, and a caller's path may add only block-layer query keys to a
// session URL.
#include "libyxcli/yx_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libconf/conf.h"
#include "libpal/comm/verr.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"
#include "libpal/log/log2.h"

namespace
{

constexpr const char *CLIENT_NAME = "yx_client.ini";
constexpr const char *PROXY_NAME = "yx_proxy.ini";
constexpr const char *GUI_NAME = "yxdk-gui-user.ini";
constexpr const char *MISSING = "error_val!!!";

std::mutex g_mu;
char g_client[PATH_BUF_SIZE];
char g_proxy[PATH_BUF_SIZE];

struct timeout_row {
    const char *name;
    int32_t def;
};
constexpr timeout_row TIMEOUTS[] = {
    {"connect_timeout", 6},
    {"read_timeout", 15},
    {"write_timeout", 8},
};

// Query keys of the block layer: the only ones a session URL takes from a
// caller's path, since everything else (a proxy, for one) would decide where
// the stored login goes.
constexpr const char *SESSION_QUERY_KEYS[] = {
    "alg",         "key",     "flags",           "sector_size",  "sector_offset",
    "vol_idx",     "connect_timeout", "read_timeout", "write_timeout",
};

std::string client_path()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_client;
}

void wipe(void *p, size_t n)
{
    explicit_bzero(p, n);
}

std::string section_of(const char *name)
{
    return std::string("session/") + (name ? name : "");
}

// Creates the client file owner-only when it is missing; an existing file
// keeps its mode (saves keep the target's mode too).
void create_private(const std::string &path)
{
    if (path.empty()) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

conf_handle *open_ro(const std::string &path)
{
    if (path.empty()) return nullptr;
    return conf_load(path.c_str());
}

conf_handle *open_create(const std::string &path)
{
    if (path.empty()) return nullptr;
    create_private(path);
    return conf_create_load(path.c_str());
}

// True when some session of the file holds a password.
bool holds_password(conf_handle *h)
{
    bool found = false;
    str_vector *secs = conf_get_sections_match(h, "session/*");
    if (!secs) return false;
    for (uint32_t i = 0; i < secs->count && !found; ++i) {
        const char *pwd = conf_get_string(h, secs->items[i], "pwd", "");
        found = pwd && pwd[0];
    }
    str_vector_free(secs);
    return found;
}

// A client file that holds passwords must not be readable by others.
void protect_existing(const std::string &path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 077) == 0) return;
    conf_handle *h = open_ro(path);
    if (!h) return;
    bool pwd = holds_password(h);
    conf_close(h);
    if (!pwd) return;
    if (chmod(path.c_str(), 0600) == 0)
        log_warn("[%s] holds passwords and was readable by others: mode set to 0600\n",
                 path.c_str());
    else
        log_warn("[%s] holds passwords and is readable by others; chmod failed: %s\n",
                 path.c_str(), os_strerror_last());
}

const timeout_row *timeout_find(const char *name)
{
    if (!name) return nullptr;
    for (const auto &r : TIMEOUTS)
        if (strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

bool session_key_allowed(const char *key, size_t len)
{
    while (len && (*key == ' ' || *key == '\t')) ++key, --len;
    while (len && (key[len - 1] == ' ' || key[len - 1] == '\t')) --len;
    for (const char *k : SESSION_QUERY_KEYS)
        if (strlen(k) == len && memcmp(k, key, len) == 0) return true;
    return false;
}

// 0 when every item of the query names a block-layer key; else -2 with the
// first other key in e.
int32_t check_session_query(const char *query, errp *e)
{
    const char *p = query;
    while (*p) {
        const char *end = strchr(p, '&');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n) {
            const char *eq = static_cast<const char *>(memchr(p, '=', n));
            size_t klen = eq ? size_t(eq - p) : n;
            if (!session_key_allowed(p, klen)) {
                std::string key(p, klen > 256 ? 256 : klen);
                ERRP_SET(e, VERR_INVALID_PARAMETER, "query key [%s] not allowed on a session",
                         key.c_str());
                return -2;
            }
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

void copy_field(char *dst, size_t size, const char *src)
{
    str_safecopy_trunc(dst, size, src ? src : "");
}

} // namespace

const char *yx_conf_client_file()
{
    return g_client;
}

const char *yx_conf_proxy_file()
{
    return g_proxy;
}

int32_t yx_conf_try_dir(const char *dir)
{
    if (!dir || !dir[0]) return -1;
    char path[PATH_BUF_SIZE];
    path_join(path, sizeof(path), dir, CLIENT_NAME);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    yx_set_conf_env(dir);
    return 0;
}

void yx_set_conf_env(const char *dir)
{
    char client[PATH_BUF_SIZE], proxy[PATH_BUF_SIZE];
    path_join(client, sizeof(client), dir ? dir : "", CLIENT_NAME);
    path_join(proxy, sizeof(proxy), dir ? dir : "", PROXY_NAME);
    {
        std::lock_guard<std::mutex> g(g_mu);
        str_safecopy(g_client, sizeof(g_client), client);
        str_safecopy(g_proxy, sizeof(g_proxy), proxy);
    }
    setenv("YX_PROXY_FILE", proxy, 1);
    char cache[PATH_BUF_SIZE];
    yx_conf_get_str("cache_dir", cache, sizeof(cache));
    if (cache[0]) setenv("YX_CACHE", cache, 1);
    if (os_file_is_empty(client)) {
        conf_handle *h = open_create(client);
        if (h) {
            conf_set_string(h, "session/localhost", "prot", "loc");
            conf_save(h);
            conf_close(h);
        }
    } else {
        protect_existing(client);
    }
    log_verb("conf_session_file=[%s]\n", client);
    log_verb("conf_proxy_file=[%s]\n", proxy);
    log_verb("conf_wcache_dir=[%s]\n", cache);
}

int32_t yx_conf_init()
{
    if (!client_path().empty()) return 0;
    const char *env = os_getenv("YX_ENV_CONF_DIR");
    if (env && env[0] && yx_conf_try_dir(env) == 0) return 0;
    char cwd[PATH_BUF_SIZE];
    if (getcwd(cwd, sizeof(cwd)) && yx_conf_try_dir(cwd) == 0) return 0;
    char exe[PATH_BUF_SIZE];
    if (os_exe_get_dir(exe, sizeof(exe)) != 0) exe[0] = '\0';
    if (yx_conf_try_dir(exe) == 0) return 0;
    yx_set_conf_env(exe);
    return 0;
}

int32_t yx_conf_set_path(const char *dir)
{
    const char *eff = dir ? dir : "";
    const char *env = os_getenv("YX_ENV_CONF_DIR");
    if (env && env[0]) {
        eff = env;
        log_debug("use env_conf_dir=[%s]\n", env);
    }
    log_verb("path=[%s] epath=[%s]\n", dir ? dir : "", eff);
    char gui[PATH_BUF_SIZE], client[PATH_BUF_SIZE], proxy[PATH_BUF_SIZE];
    path_join(gui, sizeof(gui), eff, GUI_NAME);
    path_join(client, sizeof(client), eff, CLIENT_NAME);
    path_join(proxy, sizeof(proxy), eff, PROXY_NAME);
    struct stat st;
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (stat(gui, &st) != 0) str_safecopy(g_client, sizeof(g_client), client);
        str_safecopy(g_proxy, sizeof(g_proxy), proxy);
    }
    setenv("YX_PROXY_FILE", proxy, 1);
    char cache[PATH_BUF_SIZE];
    yx_conf_get_str("cache_dir", cache, sizeof(cache));
    setenv("YX_CACHE", cache, 1);
    std::string cur = client_path();
    protect_existing(cur);
    log_verb("conf_client=[%s] conf_proxy=[%s]\n", cur.c_str(), proxy);
    return 0;
}

int32_t yx_conf_cache_dir(char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, -1);
    const char *env = os_getenv("YX_CACHE");
    if (env && env[0]) {
        str_safecopy(out, size, env);
        return 0;
    }
    char exe[PATH_BUF_SIZE];
    if (os_exe_get_dir(exe, sizeof(exe)) != 0) exe[0] = '\0';
    size_t n = strlen(exe);
    bool sep = n && (exe[n - 1] == '/' || exe[n - 1] == '\\');
    str_sprintf_s(out, size, "%s%svar\\cache\\", exe, sep ? "" : "/");
    return 0;
}

int32_t yx_conf_get_str(const char *name, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, -1);
    out[0] = '\0';
    if (!name) return 0;
    bool is_path = strcmp(name, "cache_dir") == 0;
    const char *env = is_path ? os_getenv("YX_CACHE") : nullptr;
    // A value (a directory for cache_dir) is given whole or not at all.
    if (env && env[0]) return str_safecopy(out, size, env) == 0 ? 0 : -1;
    conf_handle *h = open_ro(client_path());
    if (h) {
        int32_t r = str_safecopy(out, size, conf_get_string(h, "conf", name, ""));
        conf_close(h);
        if (r != 0) return -1;
    }
    if (is_path) path_to_unix(out);
    return 0;
}

int32_t yx_conf_set_str(const char *name, const char *value)
{
    if (!name) return -1;
    if (!value) value = "";
    if (strcmp(name, "cache_dir") == 0) setenv("YX_CACHE", value, 1);
    std::string path = client_path();
    conf_handle *h = open_create(path);
    if (!h) {
        log_error("conf_create_load [%s] fail\n", path.c_str());
        return -1;
    }
    int32_t rc = conf_set_string(h, "conf", name, value);
    conf_save(h);
    conf_close(h);
    return rc == 0 ? 0 : -1;
}

int32_t yx_conf_get_int(const char *name)
{
    const timeout_row *row = timeout_find(name);
    if (!row) return 0;
    conf_handle *h = open_ro(client_path());
    if (!h) return row->def;
    int32_t v = conf_get_int(h, "conf", name, row->def);
    conf_close(h);
    return v;
}

int32_t yx_conf_set_int(const char *name, int32_t value)
{
    char text[32];
    snprintf(text, sizeof(text), "%d", value);
    return yx_conf_set_str(name, text);
}

int32_t yx_conf_add_timeouts(char *url)
{
    PL_CHK_ASSERT(url != nullptr, -1);
    int32_t vals[3];
    conf_handle *h = open_ro(client_path());
    for (size_t i = 0; i < 3; ++i)
        vals[i] = h ? conf_get_int(h, "conf", TIMEOUTS[i].name, TIMEOUTS[i].def) : TIMEOUTS[i].def;
    if (h) conf_close(h);
    for (size_t i = 0; i < 3; ++i)
        url_set_query_int(url, TIMEOUTS[i].name, vals[i], URL_QUERY_SET_NOT_EXIST);
    return 0;
}

int32_t yx_conf_client_get_info(const char *name, yx_conf_session *out, errp *e)
{
    PL_CHK_ASSERT(out != nullptr, -1);
    errp local;
    if (!e) e = &local;
    memset(out, 0, sizeof(*out));
    std::string path = client_path();
    conf_handle *h = open_ro(path);
    if (!h) {
        ERRP_SET(e, VERR_GENERAL_FAILURE, "conf_load [%s] failed", path.c_str());
        return -1;
    }
    copy_field(out->name, sizeof(out->name), name);
    std::string sec = section_of(name);
    const char *prot = conf_get_string(h, sec.c_str(), "prot", MISSING);
    int32_t rc = 0;
    if (!prot || strcmp(prot, MISSING) == 0) {
        ERRP_SET(e, VERR_GENERAL_FAILURE, "'%s' does not exist", name ? name : "");
        rc = -1;
    } else if (strcmp(prot, "yxp") == 0) {
        out->prot = YX_CONF_PROT_YXP;
        const char *ip = conf_get_string(h, sec.c_str(), "ip", MISSING);
        if (!ip || strcmp(ip, MISSING) == 0) {
            ERRP_SET(e, VERR_GENERAL_FAILURE, "Failed to get ip");
            rc = -1;
        } else {
            copy_field(out->ip, sizeof(out->ip), ip);
            out->use_ssl = conf_get_int(h, sec.c_str(), "use_ssl", 0) != 0;
            copy_field(out->port, sizeof(out->port), conf_get_string(h, sec.c_str(), "port", ""));
            copy_field(out->user, sizeof(out->user), conf_get_string(h, sec.c_str(), "user", ""));
            copy_field(out->pwd, sizeof(out->pwd), conf_get_string(h, sec.c_str(), "pwd", ""));
            copy_field(out->bs, sizeof(out->bs), conf_get_string(h, sec.c_str(), "bs", "2M"));
            copy_field(out->fmod, sizeof(out->fmod), conf_get_string(h, sec.c_str(), "fmod", "644"));
            copy_field(out->dmod, sizeof(out->dmod), conf_get_string(h, sec.c_str(), "dmod", "755"));
            copy_field(out->proxy, sizeof(out->proxy),
                       conf_get_string(h, sec.c_str(), "proxy", ""));
        }
    } else if (strcmp(prot, "net") == 0) {
        out->prot = YX_CONF_PROT_NET;
    } else if (strcmp(prot, "loc") == 0) {
        out->prot = YX_CONF_PROT_LOC;
    } else {
        ERRP_SET(e, VERR_GENERAL_FAILURE, "Unsupported protocol [%s]", prot);
        rc = -1;
    }
    conf_close(h);
    return rc;
}

int32_t yx_conf_client_set_info(const char *, const yx_conf_session *s)
{
    PL_CHK_ASSERT(s != nullptr, -1);
    std::string path = client_path();
    conf_handle *h = open_create(path);
    if (!h) {
        log_error("conf_load [%s] failed\n", path.c_str());
        return -1;
    }
    std::string sec = section_of(s->name);
    const char *c = sec.c_str();
    if (s->prot == YX_CONF_PROT_YXP) {
        conf_set_string(h, c, "prot", "yxp");
        conf_set_int(h, c, "use_ssl", s->use_ssl);
        conf_set_string(h, c, "ip", s->ip);
        conf_set_string(h, c, "port", s->port);
        conf_set_string(h, c, "user", s->user);
        conf_set_string(h, c, "pwd", s->pwd);
        conf_set_string(h, c, "bs", s->bs);
        conf_set_string(h, c, "fmod", s->fmod);
        conf_set_string(h, c, "dmod", s->dmod);
        conf_set_string(h, c, "proxy", s->proxy);
    } else if (s->prot == YX_CONF_PROT_NET) {
        conf_set_string(h, c, "prot", "net");
    } else {
        log_error("cc->prot=%d error\n", s->prot);
    }
    conf_save(h);
    conf_close(h);
    return 0;
}

int32_t yx_conf_client_is_exist(const char *name)
{
    std::string path = client_path();
    conf_handle *h = open_create(path);
    if (!h) {
        log_error("conf_load [%s] failed\n", path.c_str());
        return -1;
    }
    int32_t r = conf_has_section(h, section_of(name).c_str()) ? 1 : 0;
    conf_close(h);
    return r;
}

int32_t yx_conf_client_delete(const char *name)
{
    conf_handle *h = open_ro(client_path());
    if (!h) return -1;
    conf_del_section(h, section_of(name).c_str());
    conf_save(h);
    conf_close(h);
    return 0;
}

int32_t yx_conf_client_copy_move(const char *old_name, const char *new_name)
{
    std::string path = client_path();
    conf_handle *h = open_create(path);
    if (!h) {
        log_error("conf_load [%s] failed\n", path.c_str());
        return -1;
    }
    conf_rename_section(h, section_of(old_name).c_str(), section_of(new_name).c_str());
    conf_save(h);
    conf_close(h);
    return 0;
}

int32_t yx_conf_walk_item(yx_conf_walk_proc proc, void *user)
{
    std::string path = client_path();
    conf_handle *h = open_create(path);
    if (!h) {
        log_error("conf_load [%s] failed\n", path.c_str());
        return -1;
    }
    str_vector *secs = conf_get_sections_match(h, "session/*");
    conf_close(h);
    if (!secs) return 0;
    for (uint32_t i = 0; i < secs->count; ++i) {
        const char *name = secs->items[i] + strlen("session/");
        if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0) continue;
        yx_conf_session s;
        errp e;
        errp_reset(&e);
        if (yx_conf_client_get_info(name, &s, &e) == 0 && e.code == 0 && proc)
            proc(user, name, s.prot);
        wipe(&s, sizeof(s));
    }
    str_vector_free(secs);
    return 0;
}

void yx_conf_session_to_url(const yx_conf_session *s, char *out, size_t size)
{
    PL_CHK_ASSERT_VOID(s && out && size);
    char *url = static_cast<char *>(os_malloc(YX_CONF_URL_SIZE));
    if (!url) return;
    url[0] = '\0';
    if (s->prot == YX_CONF_PROT_YXP) {
        str_safecat(url, YX_CONF_URL_SIZE, s->use_ssl ? "yxps://" : "yxp://");
        if (s->user[0]) {
            str_safecat(url, YX_CONF_URL_SIZE, s->user);
            if (s->pwd[0]) {
                str_safecat(url, YX_CONF_URL_SIZE, ":");
                str_safecat(url, YX_CONF_URL_SIZE, s->pwd);
            }
            str_safecat(url, YX_CONF_URL_SIZE, "@");
        }
        char host[sizeof(s->ip)];
        str_safecopy(host, sizeof(host), s->ip);
        for (char *p = host; *p; ++p)
            if (*p == '_') *p = ':';
        if (strchr(host, ':'))
            strcat_printf(url, YX_CONF_URL_SIZE, "[%s]", host);
        else
            str_safecat(url, YX_CONF_URL_SIZE, host);
        const char *def = s->use_ssl ? "YXPS_DEF_PORT" : "YXP_DEF_PORT";
        if (s->port[0] && strcmp(s->port, def) != 0) strcat_printf(url, YX_CONF_URL_SIZE, ":%s", s->port);
        if (s->proxy[0]) url_set_query_esc(url, "proxy", s->proxy);
        str_safecopy(out, size, url); // whole, or empty: never another server's

    } else if (s->prot == YX_CONF_PROT_NET) {
        snprintf(url, YX_CONF_URL_SIZE, "net://%s", s->name);
        str_safecopy(out, size, url);
    } else if (s->prot == YX_CONF_PROT_LOC) {
        str_safecopy_trunc(out, size, "loc://");
    }
    wipe(url, YX_CONF_URL_SIZE);
    os_free(url);
}

int32_t yx_conf_session_url(const char *name, char *out, errp *e)
{
    yx_conf_session s;
    int32_t rc = yx_conf_client_get_info(name, &s, e);
    if (rc == 0 && out) yx_conf_session_to_url(&s, out, YX_CONF_URL_SIZE);
    wipe(&s, sizeof(s));
    return rc;
}

int32_t yx_conf_session_url_opt(const char *name, char *out, errp *e)
{
    if (out) out[0] = '\0';
    if (!name || !name[0]) return 0;
    return yx_conf_session_url(name, out, e);
}

int32_t yx_conf_expand_url(const char *text, char *out, errp *e)
{
    PL_CHK_ASSERT(out != nullptr, -1);
    errp local;
    if (!e) e = &local;
    out[0] = '\0';
    // A name is expanded whole or refused, never cut to another one.
    if (text && strnlen(text, YX_CONF_URL_SIZE) >= YX_CONF_URL_SIZE) {
        ERRP_SET(e, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return -1;
    }
    // Work buffers: the copy, the name, the path and the session URL (which
    // holds the stored password until it is handed out).
    char *work = static_cast<char *>(os_malloc(4 * YX_CONF_URL_SIZE));
    if (!work) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    char *copy = work, *name = work + YX_CONF_URL_SIZE, *path = name + YX_CONF_URL_SIZE,
         *url = path + YX_CONF_URL_SIZE;
    int32_t rc = 0;
    str_safecopy(copy, YX_CONF_URL_SIZE, text ? text : ""); // fits: checked above
    url_normalize(copy);
    if (strncmp(copy, "///", 3) == 0) {
        if (url_split_name_path(copy, name, YX_CONF_URL_SIZE, path, YX_CONF_URL_SIZE, true) != 0) {
            ERRP_SET(e, VERR_INVALID_PARAMETER, "session path too long");
            rc = -1;
        } else if (yx_conf_session_url_opt(name, url, e) != 0) {
            rc = -1;
        } else {
            if (strcmp(url, "loc://") == 0) url[0] = '\0';
            char *q = strchr(path, '?');
            if (q) {
                *q++ = '\0';
                if (url[0] && check_session_query(q, e) != 0)
                    rc = -2;
                else if (q[0] && url_add_query_str(url, q) != 0) {
                    ERRP_SET(e, VERR_INVALID_PARAMETER, "session url too long");
                    rc = -1;
                }
            }
            if (rc == 0 && url_add_path(url, path) != 0) {
                ERRP_SET(e, VERR_INVALID_PARAMETER, "session url too long");
                rc = -1;
            }
            if (rc == 0) str_safecopy(out, YX_CONF_URL_SIZE, url);
        }
    } else {
        str_safecopy(out, YX_CONF_URL_SIZE, copy);
    }
    wipe(work, 4 * YX_CONF_URL_SIZE);
    os_free(work);
    if (rc != 0) {
        out[0] = '\0';
        return rc;
    }
    url_normalize(out);
    return 0;
}

int32_t yx_conf_expand_url_inplace(char *text, errp *e)
{
    PL_CHK_ASSERT(text != nullptr, -1);
    char *out = static_cast<char *>(os_malloc(YX_CONF_URL_SIZE));
    if (!out) return -1;
    int32_t rc = yx_conf_expand_url(text, out, e);
    if (rc == 0) str_safecopy(text, YX_CONF_URL_SIZE, out);
    wipe(out, YX_CONF_URL_SIZE);
    os_free(out);
    return rc;
}

// The server's settings: yxd.ini and the user file are read into a qd_conf,
// checked, and applied as a whole (the account store and each user's
// rights); the text forms read and change them at run time, with passwords
// never shown and the file kept owner-only once it holds one.
#include "libyxd/server/qd_conf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libconf/conf_ptr.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "libpal/log/log2.h"
#include "libpwd/libpwd.h"
#include "libyxd/block/lsblk.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/block/vdev.h"
#include "yxd_version.h"

qd_conf g_qd_conf;

namespace
{

std::mutex g_conf_mu;

const char *PWD_MASK = "********";

void set_text(char *&field, const char *val)
{
    char *old = field;
    field = os_strdup(val ? val : "");
    if (old) {
        str_wipe(old);
        os_free(old);
    }
}

void free_text(char *&field)
{
    if (field) {
        str_wipe(field);
        os_free(field);
    }
    field = nullptr;
}

const char *txt(const char *s)
{
    return s ? s : "";
}

uint32_t rate_of(const char *text, uint32_t def)
{
    if (!text || text == CONF_NOT_EXIST_VAL || strcmp(text, CONF_NOT_EXIST_VAL) == 0) return def;
    uint64_t v = str_size_parse(text);
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// Seconds to milliseconds: read_timeout at most 600 s, at least 3000 ms.
int32_t read_timeout_ms(int32_t s)
{
    if (s > QD_READ_TIMEOUT_MAX_S) s = QD_READ_TIMEOUT_MAX_S;
    int32_t ms = s <= 0 ? 0 : s * 1000;
    return ms < QD_TIMEOUT_MIN_MS ? QD_TIMEOUT_MIN_MS : ms;
}

// idle: at most 2^31-1 ms (a negative value, as before, means no limit).
int32_t idle_timeout_ms(int32_t s)
{
    if (s < 0) return INT32_MAX;
    int64_t ms = (int64_t)s * 1000;
    if (ms > INT32_MAX) ms = INT32_MAX;
    return ms < QD_TIMEOUT_MIN_MS ? QD_TIMEOUT_MIN_MS : (int32_t)ms;
}

void default_rights(const qd_conf *c, user_rights *r)
{
    r->write_enable = c->readonly ? 0 : 1;
    r->lsblk_enable = 1;
    r->shell_enable = 1;
    r->trace_file_access_enable = c->trace_file_access_enable ? 1 : 0;
    r->upload_max_rate = c->upload_max_rate;
    r->download_max_rate = c->download_max_rate;
    r->rules = nullptr;
}

void free_store(qd_conf *c)
{
    if (c->pwd) {
        libpwd_free(c->pwd);
        c->pwd = nullptr;
    }
}

// A user text that the store refuses ends the process at start.
void check_start_text(const char *text, bool is_user)
{
    if (!text || !text[0] || str_is_safe_name(text)) return;
    char bad[64];
    libpwd_refused_chars(text, bad, sizeof(bad));
    if (is_user) {
        char shown[1100];
        ipcheck_log_name(text, shown, sizeof(shown));
        log_crit("User=[%s] is invalid, Cannot use [%s]\n", shown, bad);
    } else {
        log_crit("passwd=[%s] is invalid, Cannot use [%s]\n", "", bad);
    }
}

} // namespace


user_rights *user_rights_new()
{
    return static_cast<user_rights *>(os_malloc0(sizeof(user_rights)));
}

void user_rights_free_cb(void *data)
{
    auto *r = static_cast<user_rights *>(data);
    if (!r) return;
    path_rules_free(r->rules);
    os_free(r);
}

void qd_conf_defaults(qd_conf *c)
{
    memset(c, 0, sizeof(*c));
    c->name = os_strdup("yxd");
    c->version = os_strdup(YXD_VERSION_TEXT);
    c->yxp_server_port = 6688;
    c->yxps_server_port = 6686;
    c->read_timeout = 10000;
    c->idle_session_timeout = 600000;
    c->max_open_handles = QD_OPEN_HANDLES_DEFAULT;
    c->max_detached_per_user = QD_DETACHED_PER_USER_DEFAULT;
    c->permit_root_login = 1;
    c->login_file_size = 0x200000;
    c->login_fail_count = 5;
    c->login_fail_wait_m = 60;
}

void qd_conf_free(qd_conf *c)
{
    free_store(c);
    for (char **f : {&c->name, &c->version, &c->conf_path, &c->yxp_server_addr,
                     &c->yxps_server_addr, &c->yxps_crt_file, &c->yxps_key_file, &c->vdev_conf_file,
                     &c->user, &c->passwd, &c->login_file, &c->lsblk_blacklist, &c->dir_out_dir,
                     &c->shell_server_addr, &c->debug_pipe_name, &c->http_server_addr,
                     &c->panic_dump_dir, &c->user_conf, &c->bridge_conf})
        free_text(*f);
}

int32_t yxd_load_user_conf(const char *path)
{
    qd_conf *c = &g_qd_conf;
    free_store(c);
    libpwd_init_opts o{};
    o.user = txt(c->user);
    o.passwd = txt(c->passwd);
    o.no_default_user = c->permit_root_login ? 0 : 1;
    o.login_file = txt(c->login_file);
    o.login_file_size = c->login_file_size;
    o.fail_count = c->login_fail_count;
    o.fail_wait_m = c->login_fail_wait_m;
    o.table_size = 0;
    o.reversible = 1;
    o.free_data = user_rights_free_cb;
    c->pwd = libpwd_init(&o);
    if (!c->pwd) return -1;
    if (c->permit_root_login && libpwd_user_exists(c->pwd, txt(c->user))) {
        user_rights *r = user_rights_new();
        if (r) {
            default_rights(c, r);
            libpwd_user_set_data(c->pwd, c->user, r);
        }
    }
    if (!path || !path[0]) return 0;
    conf_handle *h = conf_load(path);
    if (!h) {
        log_error("load [%s] error\n", path);
        return -1;
    }
    str_vector *secs = conf_get_sections(h);
    for (uint32_t i = 0; secs && i < secs->count; i++) {
        const char *sec = secs->items[i];
        const char *pwd = conf_get_string(h, sec, "passwd", CONF_NOT_EXIST_VAL);
        if (strcmp(pwd, CONF_NOT_EXIST_VAL) == 0 || !pwd[0]) {
            log_warn("user [%s] skipped: no passwd set in its section\n", sec);
            continue;
        }
        user_rights *r = user_rights_new();
        if (!r) break;
        int32_t found = 0;
        r->path_rule_debug_enable =
            conf_get_boolean_key(h, sec, "path_rule_debug_enable", &found, 0) ? 1 : 0;
        r->lsblk_enable = conf_get_boolean_key(h, sec, "lsblk_enable", &found, 0) ? 1 : 0;
        r->shell_enable = conf_get_boolean_key(h, sec, "shell_enable", &found, 0) ? 1 : 0;
        r->write_enable = conf_get_boolean_key(h, sec, "write_enable", &found, 0) ? 1 : 0;
        r->trace_file_access_enable =
            conf_get_boolean_key(h, sec, "trace_file_access_enable", &found, 0) ? 1 : 0;
        if (c->readonly) r->write_enable = 0;
        if (c->trace_file_access_enable) r->trace_file_access_enable = 1;
        const char *allow = conf_get_string(h, sec, "path_allow_rule", "");
        const char *deny = conf_get_string(h, sec, "path_deny_rule", "");
        if ((allow && allow[0]) || (deny && deny[0])) r->rules = path_rules_new(allow, deny);
        r->upload_max_rate = rate_of(conf_get_string(h, sec, "upload_max_rate", CONF_NOT_EXIST_VAL),
                                     c->upload_max_rate);
        r->download_max_rate = rate_of(
            conf_get_string(h, sec, "download_max_rate", CONF_NOT_EXIST_VAL), c->download_max_rate);
        char err[LIBPWD_ERR_SIZE] = "";
        if (libpwd_user_add(c->pwd, sec, pwd, r, err) < 0) {
            log_warn("user [%s] skipped: %s\n", sec, err);
            user_rights_free_cb(r);
        }
    }
    str_vector_free(secs);
    conf_close(h);
    return 0;
}

int32_t yxd_load_conf(const char *path)
{
    qd_conf *c = &g_qd_conf;
    if (!c->name) qd_conf_defaults(c);
    set_text(c->conf_path, txt(path));
    conf_handle *h = path && path[0] ? conf_load(path) : nullptr;
    if (!h) {
        log_error("load [%s] error\n", txt(path));
        // No file: no accounts, but the store exists and refuses every login.
        yxd_load_user_conf(nullptr);
        return -1;
    }
    const char *S = "yxd";
    auto gs = [&](const char *sec, const char *key, const char *def) {
        return conf_get_string(h, sec, key, def);
    };
    c->yxp_server_port = conf_get_int(h, S, "yxp_server_port", 0);
    set_text(c->yxp_server_addr, gs(S, "yxp_server_addr", ""));
    c->yxps_server_port = conf_get_int(h, S, "yxps_server_port", 0);
    set_text(c->yxps_server_addr, gs(S, "yxps_server_addr", ""));
    set_text(c->yxps_crt_file, gs(S, "yxps_crt_file", "yxd.crt"));
    set_text(c->yxps_key_file, gs(S, "yxps_key_file", "yxd.key"));
    set_text(c->lsblk_blacklist, gs(S, "lsblk_blacklist", ""));
    set_text(c->vdev_conf_file, gs(S, "vdev_conf_file", ""));
    set_text(c->dir_out_dir, gs(S, "dir_out_dir", "tdrv"));
    c->read_timeout = read_timeout_ms(conf_get_int(h, S, "read_timeout", 10));
    c->max_clients = conf_get_int(h, S, "max_clients", 0);
    // Negative values of the fair-share limits take the default.
    auto limit = [&](const char *key, int32_t def) {
        int32_t v = conf_get_int(h, S, key, def);
        return v < 0 ? def : v;
    };
    // "max_prelogin_clients" and "max_prelogin_per_ip" of older settings
    // files are read past: waiting to log in is capped by the descriptor
    // limit alone (qd_prelogin.h).
    c->max_open_handles = limit("max_open_handles", QD_OPEN_HANDLES_DEFAULT);
    c->max_detached_per_user = limit("max_detached_per_user", QD_DETACHED_PER_USER_DEFAULT);
    c->idle_session_timeout = idle_timeout_ms(conf_get_int(h, S, "idle_session_timeout", 600));
    const char *user = gs(S, "user", "");
    check_start_text(user, true);
    set_text(c->user, user);
    const char *pwd = gs(S, "passwd", "");
    check_start_text(pwd, false);
    set_text(c->passwd, pwd);
    int32_t found = 0;
    c->permit_root_login = conf_get_boolean_key(h, S, "permit_root_login", &found, 1) ? 1 : 0;
    c->readonly = conf_get_int(h, S, "readonly", 0);
    c->trace_file_access_enable = conf_get_int(h, S, "trace_file_access_enable", 0);
    c->upload_max_rate = rate_of(gs(S, "upload_max_rate", "0"), 0);
    c->download_max_rate = rate_of(gs(S, "download_max_rate", "0"), 0);
    set_text(c->login_file, gs("login", "login_file", ""));
    c->login_file_size = conf_get_size(h, "login", "login_file_size", 0x200000);
    c->login_fail_count = conf_get_int(h, "login", "login_fail_count", 5);
    if (c->login_fail_count < 0) c->login_fail_count = 0;
    c->login_fail_wait_m = conf_get_int(h, "login", "login_fail_wait_m", 60);
    if (c->login_fail_wait_m <= 0) c->login_fail_wait_m = 1;
    c->shell_server_port = conf_get_int(h, "debug", "shell_server_port", 0);
    set_text(c->shell_server_addr, gs("debug", "shell_server_addr", ""));
    set_text(c->debug_pipe_name, gs("debug", "debug_pipe_name", ""));
    c->http_server_port = conf_get_int(h, "debug", "http_server_port", 0);
    set_text(c->http_server_addr, gs("debug", "http_server_addr", ""));
    set_text(c->panic_dump_dir, gs("debug", "panic_dump_dir", ""));
    set_text(c->user_conf, gs(S, "user_conf", ""));
    set_text(c->bridge_conf, gs(S, "bridge_conf", ""));
    conf_close(h);
    yxd_load_user_conf(c->user_conf);
    return 0;
}

int32_t qd_conf_apply(qd_conf *c)
{
    int32_t rc = 0;
    if (!c->user) set_text(c->user, "");
    if (!c->passwd) set_text(c->passwd, "");
    if (!c->pwd) yxd_load_user_conf(nullptr);
    if (c->vdev_conf_file && c->vdev_conf_file[0] && vdev_init(c->vdev_conf_file) < 0) {
        log_error("vdev_init [%s] failed\n", c->vdev_conf_file);
        rc = -1;
    }
    if (c->lsblk_blacklist && c->lsblk_blacklist[0] &&
        lsblk_set_blacklist(c->lsblk_blacklist) < 0) {
        log_error("lsblk_set_blacklist failed\n");
        rc = -1;
    }
    return rc;
}

void qd_conf_flags(int32_t *allow_add_user, int32_t *allow_set_readonly)
{
    const qd_conf *c = &g_qd_conf;
    std::lock_guard<std::mutex> g(g_conf_mu);
    if (allow_add_user)
        *allow_add_user =
            (!c->user || !c->user[0]) && (!c->passwd || !c->passwd[0]) && c->permit_root_login;
    if (allow_set_readonly)
        *allow_set_readonly = pl_atomic_load(c->readonly, std::memory_order_relaxed) == 0;
}

void qd_conf_login_pair(char *user, size_t user_size, char *pass, size_t pass_size)
{
    const qd_conf *c = &g_qd_conf;
    std::lock_guard<std::mutex> g(g_conf_mu);
    snprintf(user, user_size, "%s", c->user ? c->user : "");
    snprintf(pass, pass_size, "%s", c->passwd ? c->passwd : "");
}

user_rights *qd_conf_user_rights(const char *user)
{
    return static_cast<user_rights *>(libpwd_user_get_data(g_qd_conf.pwd, user));
}

int32_t qd_conf_get_text(char *out, uint32_t *size)
{
    if (!out || !size || *size == 0) return -1;
    int32_t a = 0, r = 0;
    qd_conf_flags(&a, &r);
    int n = snprintf(out, *size, "allow_add_user=%d\nallow_set_readonly=%d", a, r);
    if (n < 0 || (uint32_t)n >= *size) {
        out[0] = 0;
        return -1;
    }
    *size = (uint32_t)n;
    log_debug("[%s]\n", out);
    return 0;
}

namespace
{

struct kv_line {
    std::string key, val;
};

// key=value lines split at LF, a CR before it dropped; raw values.
std::vector<kv_line> parse_lines(const char *text)
{
    std::vector<kv_line> out;
    std::string all(text ? text : "");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) nl = all.size();
        std::string line = all.substr(pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
    return out;
}

void wipe_lines(std::vector<kv_line> &lines)
{
    for (auto &l : lines)
        if (!l.val.empty()) explicit_bzero(l.val.data(), l.val.size());
}

const kv_line *find_line(const std::vector<kv_line> &lines, const char *key)
{
    for (auto &l : lines)
        if (l.key == key) return &l;
    return nullptr;
}

} // namespace

int32_t qd_conf_set(const user_rights *rights, bool tls, const char *login_key, const char *text,
                    errp *e)
{
    qd_conf *c = &g_qd_conf;
    if (e) errp_reset(e);
    if (!rights || !rights->shell_enable) {
        ERRP_SET(e, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
        return VERR_PERMISSION_DENIED;
    }
    std::vector<kv_line> lines = parse_lines(text);
    struct wiper {
        std::vector<kv_line> &l;
        ~wiper() { wipe_lines(l); }
    } w{lines};
    int32_t allow_add = 0, allow_ro = 0;
    qd_conf_flags(&allow_add, &allow_ro);
    const kv_line *lu = find_line(lines, "user");
    const kv_line *lp = find_line(lines, "passwd");
    const kv_line *lr = find_line(lines, "readonly");
    bool want_user = allow_add && lu && lp && !lu->val.empty() && !lp->val.empty();
    bool want_ro = allow_ro && lr && lr->val == "1";
    if (want_user && !tls) {
        ERRP_SET(e, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
        return VERR_PERMISSION_DENIED;
    }
    char user[LIBPWD_NAME_MAX + 2] = "", pwd[LIBPWD_PWD_MAX + 2] = "";
    struct text_wiper {
        char *a, *b;
        ~text_wiper()
        {
            explicit_bzero(a, LIBPWD_NAME_MAX + 2);
            explicit_bzero(b, LIBPWD_PWD_MAX + 2);
        }
    } tw{user, pwd};
    if (want_user) {
        if (!login_key || strlen(login_key) != LIBPWD_KEY_SIZE - 1) {
            ERRP_SET(e, VERR_INVALID_PARAMETER, "user and passwd need a challenge login");
            return VERR_INVALID_PARAMETER;
        }
        if (libpwd_base64_rc4_decode(lu->val.c_str(), login_key, user, sizeof(user)) < 0 ||
            libpwd_base64_rc4_decode(lp->val.c_str(), login_key, pwd, sizeof(pwd)) < 0) {
            ERRP_SET(e, VERR_INVALID_PARAMETER, "user or passwd cannot be decoded");
            return VERR_INVALID_PARAMETER;
        }
        user_rights *r = user_rights_new();
        if (!r) {
            ERRP_SET(e, VERR_NO_MEMORY, "no memory");
            return VERR_NO_MEMORY;
        }
        default_rights(c, r);
        char err[LIBPWD_ERR_SIZE] = "";
        if (!c->pwd || libpwd_user_add(c->pwd, user, pwd, r, err) < 0) {
            user_rights_free_cb(r);
            ERRP_SET(e, VERR_GENERAL_FAILURE, "%s", err[0] ? err : "add user failed");
            return VERR_GENERAL_FAILURE;
        }
        std::lock_guard<std::mutex> g(g_conf_mu);
        if (c->user && c->user[0] && strcmp(c->user, user) != 0) libpwd_user_del(c->pwd, c->user);
        set_text(c->user, user);
        set_text(c->passwd, pwd);
    }
    // At once, for every session.
    if (want_ro) pl_atomic_store(c->readonly, 1, std::memory_order_relaxed);
    if (!want_user && !want_ro) return 0;
    conf_ptr h(c->conf_path && c->conf_path[0] ? conf_load(c->conf_path) : nullptr);
    if (!h) {
        ERRP_SET(e, VERR_GENERAL_FAILURE, "load conf failed [%s]", os_strerror_last());
        return VERR_GENERAL_FAILURE;
    }
    bool ok = true;
    if (want_user)
        ok = conf_set_path_string(h.get(), "yxd:user", user) == 0 &&
             conf_set_path_string(h.get(), "yxd:passwd", pwd) == 0;
    if (ok && want_ro) ok = conf_set_path_string(h.get(), "yxd:readonly", "1") == 0;
    if (!ok || conf_save(h.get()) < 0) {
        ERRP_SET(e, VERR_GENERAL_FAILURE, "save conf failed [%s]", os_strerror_last());
        return VERR_GENERAL_FAILURE;
    }
    h.reset();
    // The file now holds a password: owner-only.
    if (want_user) {
        struct stat st;
        if (stat(c->conf_path, &st) == 0 && (st.st_mode & 077))
            chmod(c->conf_path, st.st_mode & 0700);
    }
    return 0;
}

char *yxd_conf_dump()
{
    qd_conf *c = &g_qd_conf;
    std::string out;
    char q[4200];
    auto text = [&](const char *key, const char *val) {
        out += key;
        out += "=";
        const char *v = txt(val);
        str_squote_arg(v, q, sizeof(q));
        out += q[0] ? q : v;
        out += "\n";
    };
    auto num = [&](const char *key, long long v) {
        out += key;
        out.append("=").append(std::to_string(v)).append("\n");
    };
    {
        std::lock_guard<std::mutex> g(g_conf_mu);
        text("yxd_conf_file", c->conf_path);
        num("yxp_server_port", c->yxp_server_port);
        text("yxp_server_addr", c->yxp_server_addr);
        num("yxps_server_port", c->yxps_server_port);
        text("yxps_server_addr", c->yxps_server_addr);
        text("yxps_key_file", c->yxps_key_file);
        text("yxps_crt_file", c->yxps_crt_file);
        text("yxd_login_user", c->user);
        text("yxd_login_passwd", c->passwd && c->passwd[0] ? PWD_MASK : "");
    }
    num("yxd_permit_root_login", c->permit_root_login);
    text("yxd_login_file", c->login_file);
    num("yxd_login_file_size", (long long)c->login_file_size);
    num("yxd_login_fail_count", c->login_fail_count);
    num("yxd_login_fail_wait_m", c->login_fail_wait_m);
    num("yxd_file_readonly", pl_atomic_load(c->readonly, std::memory_order_relaxed));
    num("yxd_read_timeout", c->read_timeout);
    num("yxd_max_clients", c->max_clients);
    num("max_open_handles", c->max_open_handles);
    num("max_detached_per_user", c->max_detached_per_user);
    num("idle_session_timeout", c->idle_session_timeout);
    num("upload_max_rate", c->upload_max_rate);
    num("download_max_rate", c->download_max_rate);
    text("yxd_lsblk_blacklist", c->lsblk_blacklist);
    text("vdev_conf_file", c->vdev_conf_file);
    num("trace_file_access", c->trace_file_access_enable);
    num("http_server_port", c->http_server_port);
    text("http_server_addr", c->http_server_addr);
    num("debug_server_port", c->shell_server_port);
    text("debug_server_addr", c->shell_server_addr);
    text("panic_dump_dir", c->panic_dump_dir);
    char *logs = log2_dump_settings(nullptr);
    if (logs) {
        out += logs;
        if (!out.empty() && out.back() != '\n') out += "\n";
        os_free(logs);
    }
    struct arg {
        std::string *out;
        const char *def_user;
    } a{&out, txt(c->user)};
    libpwd_foreach(
        c->pwd,
        [](void *p, const char *name, void *data) {
            auto *a = static_cast<arg *>(p);
            auto *r = static_cast<user_rights *>(data);
            if (!r || strcmp(name, a->def_user) == 0) return;
            std::string &o = *a->out;
            char line[512];
            snprintf(line, sizeof(line),
                     "[%s]\nlsblk_enable=[%d]\nwrite_enable=[%d]\nshell_enable=[%d]\n"
                     "upload_max_rate=[%u]\ndownload_max_rate=[%u]\n"
                     "trace_file_access_enable=[%d]\npath_rule_debug_enable=[%d]\n",
                     name, r->lsblk_enable, r->write_enable, r->shell_enable, r->upload_max_rate,
                     r->download_max_rate, r->trace_file_access_enable, r->path_rule_debug_enable);
            o += line;
            char *d = path_rules_dump(r->rules, name);
            if (d) {
                o += d;
                os_free(d);
            }
            o += "\n";
        },
        &a);
    return os_strdup(out.c_str());
}

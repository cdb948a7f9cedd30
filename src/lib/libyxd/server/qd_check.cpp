// The access checks of the request handlers: per-user path rules (allow
// and deny lists of directories and files, matched on canonical paths), and
// the write, lsblk and shell rights of a session. A path is resolved with
// os_pathat_resolve, which never lets the kernel follow a link: the rules
// judge the real path of what the walk reached, and the request acts
// through the directory the walk holds, so a name swapped for a link after
// the check leads nowhere the rules did not judge.
#include "libyxd/server/qd_check.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/atomic_field.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/utils/path.h"
#include "libpal/log/log2.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"

namespace
{

constexpr size_t RULES_MAX = 513;

const char *kind_word(int32_t dir)
{
    return dir ? "dir" : "file";
}

// A dir item matches the path equal to it or followed by '/'. The root
// item (written "/") is the empty text and matches every absolute path.
bool dir_match(const std::string &item, const char *path, bool nocase)
{
    size_t n = item.size();
    if (n == 0) return path[0] == '/';
    int c = nocase ? strncasecmp(path, item.c_str(), n) : strncmp(path, item.c_str(), n);
    return c == 0 && (path[n] == 0 || path[n] == '/');
}

} // namespace

struct path_rules {
    std::vector<std::string> file_include, file_exclude, dir_include, dir_exclude;
    int32_t file_mode = 0;
    int32_t dir_mode = 0;
};

static void add_items(const char *text, std::vector<std::string> &files,
                      std::vector<std::string> &dirs)
{
    if (!text) return;
    std::string all(text);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(pos, comma - pos);
        pos = comma + 1;
        for (char &c : item)
            if (c == '\\') c = '/';
        size_t b = item.find_first_not_of(" \t\r\n");
        size_t e = item.find_last_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        item = item.substr(b, e - b + 1);
        if (item.back() == '/') {
            while (!item.empty() && item.back() == '/')
                item.pop_back();
            if (dirs.size() < RULES_MAX) dirs.push_back(item);
        } else if (files.size() < RULES_MAX) {
            files.push_back(item);
        }
    }
}

path_rules *path_rules_new(const char *allow, const char *deny)
{
    auto *r = new (std::nothrow) path_rules;
    if (!r) return nullptr;
    add_items(allow, r->file_include, r->dir_include);
    add_items(deny, r->file_exclude, r->dir_exclude);
    r->file_mode = (r->file_include.empty() ? 0 : 1) | (r->file_exclude.empty() ? 0 : 2);
    r->dir_mode = (r->dir_include.empty() ? 0 : 1) | (r->dir_exclude.empty() ? 0 : 2);
    return r;
}

int32_t path_rules_free(path_rules *rules)
{
    delete rules;
    return 0;
}

int32_t path_rules_file_mode(const path_rules *rules)
{
    return rules ? rules->file_mode : 0;
}
int32_t path_rules_dir_mode(const path_rules *rules)
{
    return rules ? rules->dir_mode : 0;
}

char *path_rules_dump(const path_rules *rules, const char *name)
{
    std::string out;
    const char *n = name ? name : "";
    struct {
        const char *head;
        const std::vector<std::string> *items;
    } parts[] = {
        {"file_include_rule", rules ? &rules->file_include : nullptr},
        {"file_exclude_rule", rules ? &rules->file_exclude : nullptr},
        {"dir_include_rule", rules ? &rules->dir_include : nullptr},
        {"dir_exclude_rule", rules ? &rules->dir_exclude : nullptr},
    };
    for (auto &p : parts) {
        out.append("[").append(n).append("_").append(p.head).append("]\n");
        if (p.items)
            for (size_t i = 0; i < p.items->size(); i++)
                out += std::to_string(i) + "=[" + (*p.items)[i] + "]\n";
        out += "\n";
    }
    return os_strdup(out.c_str());
}

// Allow items compare with case; deny items without (denying more is safe).
static bool list_match(const std::vector<std::string> &items, const char *path, int32_t dir,
                       bool nocase, bool debug, const char *tag)
{
    for (const std::string &it : items) {
        bool hit = dir ? dir_match(it, path, nocase)
                       : (nocase ? pl_glob_match_list(path, it.c_str())
                                 : pl_glob_match_list_cs(path, it.c_str()));
        if (!hit) continue;
        if (debug) {
            if (dir)
                log_info("[%s] %s_istartwith rule=[%s] path=[%s]\n", kind_word(dir), tag,
                         it.c_str(), path);
            else
                log_info("[%s] %s_imatch path=[%s] rule=[%s]\n", kind_word(dir), tag, path,
                         it.c_str());
        }
        return true;
    }
    return false;
}

bool rule_include(const path_rules *rules, const char *path, int32_t dir, bool debug)
{
    if (!rules || !path) return false;
    return list_match(dir ? rules->dir_include : rules->file_include, path, dir, false, debug, "I");
}

bool rule_exclude(const path_rules *rules, const char *path, int32_t dir, bool debug)
{
    if (!rules || !path) return false;
    return list_match(dir ? rules->dir_exclude : rules->file_exclude, path, dir, true, debug, "E");
}

bool rule_match(const path_rules *rules, const char *path, int32_t dir, bool debug, int32_t *result)
{
    int32_t res = RULE_NONE;
    bool allowed = true;
    int32_t mode = dir ? path_rules_dir_mode(rules) : path_rules_file_mode(rules);
    const char *kind = kind_word(dir);
    switch (mode) {
    case 0:
        if (debug) log_info("%s D_need path=[%s]\n", kind, path);
        break;
    case 1:
        if (rule_include(rules, path, dir, debug)) {
            res = RULE_INCLUDED;
        } else {
            allowed = false;
            if (debug) log_info("%s I_drop path=[%s]\n", kind, path);
        }
        break;
    case 2:
        if (rule_exclude(rules, path, dir, debug)) {
            res = RULE_EXCLUDED;
            allowed = false;
        } else if (debug) {
            log_info("%s E_need path=[%s]\n", kind, path);
        }
        break;
    default:
        if (rule_exclude(rules, path, dir, debug)) {
            res = RULE_EXCLUDED;
            allowed = false;
        } else if (rule_include(rules, path, dir, debug)) {
            res = RULE_INCLUDED;
        } else {
            allowed = false;
            if (debug) log_info("%s X_drop path=[%s]\n", kind, path);
        }
        break;
    }
    if (result) *result = res;
    return allowed;
}

bool qd_path_is_remote(const char *name)
{
    if (!name) return false;
    if (strncmp(name, "///", 3) == 0 || strncmp(name, "\\\\\\", 3) == 0) return true;
    const char *p = name;
    while (isalnum((unsigned char)*p) || *p == '+' || *p == '-' || *p == '.')
        p++;
    size_t n = (size_t)(p - name);
    if (n < 2 || !isalpha((unsigned char)name[0])) return false;
    bool sep = (p[0] == ':' && (p[1] == '/' || p[1] == '\\') && (p[2] == '/' || p[2] == '\\'));
    if (!sep) return false;
    return !(n == 4 && strncasecmp(name, "file", 4) == 0);
}

int32_t qd_path_canonical(const char *path, const char *base, char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!path || !path[0] || strnlen(path, PATH_MAX) >= PATH_MAX) return -1;
    std::string full = path;
    if (path[0] != '/' && base) {
        if (base[0] != '/') return -1;
        full = std::string(base) + "/" + path;
    }
    os_pathat at;
    if (os_pathat_resolve(full.c_str(), OS_PATHAT_FOLLOW, &at) != 0) return -1;
    if (at.canon.size() >= size) return -1;
    memcpy(out, at.canon.c_str(), at.canon.size() + 1);
    return 0;
}

bool qd_check_write(const user_rights *r, int32_t readonly, errp *e)
{
    if (readonly) {
        if (e) ERRP_SET(e, VERR_WRITE_PROTECT, "yxd config is in read-only mode");
        return false;
    }
    if (!r || !r->write_enable) {
        if (e) ERRP_SET(e, VERR_WRITE_PROTECT, "Permission denied (blocked by config)");
        return false;
    }
    return true;
}

bool qd_check_lsblk(const user_rights *r, errp *e)
{
    if (e) errp_reset(e);
    if (r && r->lsblk_enable) return true;
    if (e) ERRP_SET(e, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return false;
}

bool qd_check_shell(const user_rights *r, errp *e)
{
    if (e) errp_reset(e);
    if (r && r->shell_enable) return true;
    if (e) ERRP_SET(e, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return false;
}

static bool refuse(errp *e)
{
    if (e) ERRP_SET(e, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
    return false;
}

// A path (or what its links make of it) too long to be named: refused as
// such, never judged by a shorter part of it.
static bool too_long(errp *e)
{
    if (e) ERRP_SET(e, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    return false;
}

// A failed resolution: a text too long refused as such; anything else
// (an empty text, a loop of links, a directory on the way that is none,
// no descriptor left) is the system's error, as the kernel gives it
// (ENOENT for an empty text): no rule refused it.
static bool resolve_failed(int eno, errp *e)
{
    if (eno == ENAMETOOLONG) return too_long(e);
    if (eno == EINVAL || eno == 0) eno = ENOENT;
    if (e) ERRP_SET(e, os_verr_get(eno), "%s", strerror(eno));
    return false;
}

bool qd_check_path(const user_rights *r, int32_t readonly, char *path, uint32_t access,
                   os_pathat *out, errp *e)
{
    if (e) errp_reset(e);
    if (out) *out = os_pathat();
    if (!path || !out) return refuse(e);
    if (!r) // every account has rights; no rights, no access
        return refuse(e);
    size_t len = strnlen(path, PATH_MAX);
    if (len >= PATH_MAX) return too_long(e);
    if ((access & QD_ACCESS_WRITE) && !qd_check_write(r, readonly, e)) return false;
    bool has_rules = r->rules && (r->rules->file_mode || r->rules->dir_mode);
    bool debug = r->path_rule_debug_enable != 0;

    // Names of other hosts and sessions are never rewritten in place.
    bool remote = qd_path_is_remote(path);
    if (!remote && !(access & QD_ACCESS_NO_FMT)) {
        path_to_unix(path);
        remote = qd_path_is_remote(path);
    }
    if (remote) {
        // Other hosts and sessions: only for users without rules, as given.
        if (has_rules) {
            if (debug) log_info("[%s] No Allow\n", path);
            return refuse(e);
        }
        out->canon = path;
        return true;
    }
    // The name the file layer would open, then the object the kernel would
    // reach, found without letting it follow a link.
    char prepared[PATH_MAX];
    os_file_name_prepare(path, (access & QD_ACCESS_NO_FMT) ? (uint32_t)PL_OF_NAME_NO_FMT : 0u,
                         prepared, sizeof(prepared));
    if (access & QD_ACCESS_BDEV) {
        char *q = strchr(prepared, '?');
        if (q) *q = 0;
    }
    if (!prepared[0]) return resolve_failed(ENOENT, e);
    uint32_t flags = (access & QD_ACCESS_NOFOLLOW) ? 0u : (uint32_t)OS_PATHAT_FOLLOW;
    errno = 0;
    if (os_pathat_resolve(prepared, flags, out) != 0) {
        int eno = errno;
        std::string reached = std::move(out->canon);
        *out = os_pathat();
        // Out of descriptors or memory the walk learnt nothing of the path:
        // the process's trouble is told, no rule refused anything.
        if (eno == EMFILE || eno == ENFILE || eno == ENOMEM) return resolve_failed(eno, e);
        // Where the walk got is judged before why it stopped (a loop of
        // links, a name too long) is told: that answer would tell what
        // stands outside the account's tree.
        if (!reached.empty() && !qd_rules_allow(r, reached.c_str())) return refuse(e);
        return resolve_failed(eno, e);
    }
    // A "." or ".." after a file or a missing name leaves a record that
    // holds nothing (err ENOTDIR or ENOENT). Its text is judged all the
    // same, before that error: a text outside the rules gets the rules'
    // refusal, not the kernel's answer, which would tell what stands on
    // the way outside the account's tree; one inside passes, and every act
    // answers err (-103 or -102) and makes nothing (only mkdirs walks a
    // missing name's "." and ".." as "mkdir -p" does).
    if (!qd_rules_allow(r, out->canon.c_str())) {
        *out = os_pathat();
        return refuse(e);
    }
    return true;
}

bool qd_rules_allow(const user_rights *r, const char *canon)
{
    if (!r || !r->rules || !(r->rules->file_mode || r->rules->dir_mode)) return true;
    bool debug = r->path_rule_debug_enable != 0;
    bool allowed;
    int32_t fres = RULE_NONE;
    if (r->rules->file_mode) {
        allowed = rule_match(r->rules, canon, 0, debug, &fres);
        if (fres == RULE_NONE && r->rules->dir_mode)
            allowed = rule_match(r->rules, canon, 1, debug, nullptr);
    } else {
        allowed = rule_match(r->rules, canon, 1, debug, nullptr);
    }
    if (debug) log_info("[%s] %s\n", canon, allowed ? "Allow" : "No Allow");
    return allowed;
}

// ---- session forms ----

static int32_t readonly_of(const qd_ctx *ctx)
{
    const qd_conf *c = ctx && ctx->conf ? ctx->conf : &g_qd_conf;
    return pl_atomic_load(c->readonly, std::memory_order_relaxed); // CONF_SET may turn it on
}

bool check_rule_allowed_2(qd_ctx *ctx, char *path, uint32_t access, os_pathat *out, errp *e)
{
    return qd_check_path(ctx ? ctx->rights : nullptr, readonly_of(ctx), path, access, out, e);
}

bool check_rule_allowed_ctx(qd_ctx *ctx, char *path, uint32_t access, os_pathat *out)
{
    return check_rule_allowed_2(ctx, path, access, out, ctx ? &ctx->err : nullptr);
}

bool check_open_allowed(qd_ctx *ctx, char *path, uint32_t oflags, os_pathat *out, errp *e,
                        bool nofollow)
{
    uint32_t access = os_pflags_is_write(oflags) ? 3u : 1u;
    if (oflags & PL_OF_NAME_NO_FMT) access |= QD_ACCESS_NO_FMT;
    if (oflags & PL_OF_BDEV) access |= QD_ACCESS_BDEV;
    // An exclusive create follows no link at its last name: whatever stands
    // there (a dangling link too) makes it fail, nothing is made elsewhere.
    if (nofollow || ((oflags & PL_OF_CREAT) && (oflags & PL_OF_EXCL))) access |= QD_ACCESS_NOFOLLOW;
    return check_rule_allowed_2(ctx, path, access, out, e);
}

bool check_wopen_allowed(qd_ctx *ctx, char *path, uint32_t desired_access, uint32_t disposition,
                         uint32_t options, os_pathat *out, errp *e)
{
    uint32_t access = os_wflags_is_write(desired_access, disposition, options) ? 3u : 1u;
    if (disposition == OS_CREATE_NEW) access |= QD_ACCESS_NOFOLLOW; // as an exclusive open
    return check_rule_allowed_2(ctx, path, access, out, e);
}

bool check_write_allowed_2(qd_ctx *ctx, errp *e)
{
    return qd_check_write(ctx ? ctx->rights : nullptr, readonly_of(ctx), e);
}

bool check_write_allowed(qd_ctx *ctx)
{
    if (!ctx) return false;
    errp_reset(&ctx->err);
    return check_write_allowed_2(ctx, &ctx->err);
}

bool check_lsblk_allowed(qd_ctx *ctx)
{
    return qd_check_lsblk(ctx ? ctx->rights : nullptr, ctx ? &ctx->err : nullptr);
}

bool check_shell_allowed(qd_ctx *ctx)
{
    return qd_check_shell(ctx ? ctx->rights : nullptr, ctx ? &ctx->err : nullptr);
}

bool qd_xattr_is_privileged(const char *name)
{
    return name && (!strncmp(name, "security.", 9) || !strncmp(name, "trusted.", 8));
}

bool qd_check_privilege(const user_rights *r, uint32_t mode, bool is_dir, const char *xattr,
                        errp *e)
{
    bool setid = (mode & S_ISUID) || ((mode & S_ISGID) && !is_dir);
    if (!setid && !qd_xattr_is_privileged(xattr)) return true;
    if (r && r->shell_enable) return true;
    if (e) ERRP_SET(e, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return false;
}

bool check_privilege_allowed(qd_ctx *ctx, uint32_t mode, bool is_dir, const char *xattr, errp *e)
{
    return qd_check_privilege(ctx ? ctx->rights : nullptr, mode, is_dir, xattr, e);
}

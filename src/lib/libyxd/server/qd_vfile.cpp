// Server file handles: the files, devices and directories a session opened.
#include "libyxd/server/qd_vfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_lease.h"
#include "libyxd/server/qd_var.h"

struct vf_list {
    std::vector<vf_handle *> items; // NULL: a free slot
    std::atomic<size_t> open{0};    // handles in items; read by other threads
    uint32_t base = 0;              // numbers are base + index + 1
};

namespace
{

// Open handles of all sessions, and of each account.
struct account_count {
    int64_t open = 0;
};
struct handle_budget {
    std::mutex mu;
    int64_t total = 0;       // the cap of all together; 0: none
    int64_t per_account = 0; // 0: none
    int64_t open = 0;
    // Entries are never erased: handles point at them.
    std::unordered_map<std::string, account_count> accounts;
};
handle_budget g_budget;

std::once_flag g_bd_once;
std::atomic<bool> g_bd_started{false};

const char *const NOT_SUPPORTED = "Not supported";

// Percent-escapes what would end a key=value item.
std::string escape_value(const char *v)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v); *p; ++p) {
        if (*p == '&' || *p == '=' || *p == '%' || *p <= ' ' || *p >= 0x7f) {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

// Records the current system error in the handle under the operation's name.
void file_fail(vf_handle *h, const char *func)
{
    int eno = errno;
    int32_t code = eno ? os_verr_get(eno) : 1;
    errp_set(&h->err, __FILE__, __LINE__, func, code, "%s",
             eno ? os_strerror(eno) : "Unknown error");
}

void bd_fail(vf_handle *h)
{
    bd_vperror(h->bd, &h->err);
    if (h->err.code == 0) ERRP_SET(&h->err, VERR_GENERAL_FAILURE, "%s", verr2str(-1));
}

int32_t not_supported(vf_handle *h)
{
    ERRP_SET(&h->err, VERR_NOT_SUPPORTED, "%s", NOT_SUPPORTED);
    return -1;
}

// A failed open: the system error under the open's name (error 1 for none).
void open_fail(errp *e, const char *func)
{
    int eno = errno;
    if (!e) return;
    if (eno == 0)
        errp_set(e, __FILE__, __LINE__, func, 1, "%s", "Unknown error");
    else
        errp_set(e, __FILE__, __LINE__, func, os_verr_get(eno), "%s", os_strerror(eno));
}

vf_handle *handle_new(int32_t kind)
{
    auto *h = static_cast<vf_handle *>(os_malloc0(sizeof(vf_handle)));
    if (!h) return nullptr;
    h->kind = kind;
    h->magic = VF_MAGIC;
    errp_reset(&h->err);
    return h;
}

// The kind of a handle built by hand (fields only).
void settle_kind(vf_handle *h)
{
    if (h->kind) return;
    h->kind = h->bd ? VF_KIND_BDEV : h->dir ? VF_KIND_DIR : VF_KIND_FILE;
    h->magic = VF_MAGIC;
}

// A failed close into e: the system error, or a general failure.
void close_fail(errp *e, const char *func)
{
    int eno = errno;
    if (!e || e->code) return;
    if (eno)
        errp_set(e, __FILE__, __LINE__, func, os_verr_get(eno), "%s", os_strerror(eno));
    else
        errp_set(e, __FILE__, __LINE__, func, VERR_GENERAL_FAILURE, "%s",
                 verr2str(VERR_GENERAL_FAILURE));
}

// Closes the object and frees the handle. 0, or -1 when the close failed
// (the first failure's cause in e when given).
int32_t handle_close(vf_handle *h, errp *e = nullptr)
{
    if (!h) return -1;
    settle_kind(h);
    if (h->charge) {
        std::lock_guard<std::mutex> g(g_budget.mu);
        static_cast<account_count *>(h->charge)->open--;
        g_budget.open--;
        h->charge = nullptr;
    }
    if (e) errp_reset(e);
    int32_t r = 0;
    errno = 0;
    if (h->bd && bd_close(h->bd) < 0) {
        r = -1;
        close_fail(e, "bd_close");
    }
    errno = 0;
    if (h->dir && os_closedir(h->dir) < 0) {
        r = -1;
        close_fail(e, "os_closedir");
    }
    // The lease leaves the registry of leases before its descriptor closes.
    qd_lease_free(h);
    errno = 0;
    if (h->file && !os_file_close(h->file)) {
        r = -1;
        close_fail(e, "os_file_close");
    }
    if (r < 0) log_error("h=0x%zx close error", reinterpret_cast<size_t>(h));
    for (uint32_t i = 0; i < h->fd_count; i++)
        close(h->fds[i]);
    os_free(h->fds);
    os_free(h->held);
    h->magic = 0;
    os_free(h->name);
    os_free(h);
    return r;
}

// Records the new handle in the session, charged to its account; closes
// it when that fails.
vf_handle *add_to(qd_ctx *ctx, vf_list *l, vf_handle *h, errp *e, uint32_t *fd,
                  const char *func)
{
    uint32_t num = vf_list_add(l, h);
    if (num == 0) {
        handle_close(h);
        if (e) errp_set(e, __FILE__, __LINE__, func, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> g(g_budget.mu);
        account_count &a = g_budget.accounts[ctx->user];
        a.open++;
        g_budget.open++;
        h->charge = &a;
    } catch (...) {
        // Not counted: the budget is a bound, not a ledger the close relies on.
    }
    if (fd) *fd = num;
    return h;
}

vf_handle *new_file_handle(qd_ctx *ctx, os_file *f, const char *name, errp *e, uint32_t *fd,
                       const char *func)
{
    if (!f) {
        open_fail(e, func);
        return nullptr;
    }
    vf_handle *h = handle_new(VF_KIND_FILE);
    char *dn = h ? vf_display_name(name) : nullptr;
    if (!h || !dn) {
        os_file_close(f);
        os_free(h);
        if (e) errp_set(e, __FILE__, __LINE__, func, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    h->file = f;
    h->name = dn;
    return add_to(ctx, ctx->files, h, e, fd, func);
}

// A connection holds at most max_open_handles files and directories: one
// more open is answered as the system answers it when the process has no
// descriptor left.
bool at_handle_cap(qd_ctx *ctx, errp *e, const char *func)
{
    const qd_conf *c = ctx->conf ? ctx->conf : &g_qd_conf;
    int32_t cap = c->max_open_handles;
    bool full = false;
    if (cap > 0 && vf_list_count(ctx->files) + vf_list_count(ctx->dirs) >= (size_t)cap) {
        log_debug("ip=[%s] open handles at max_open_handles=%d", ctx->ip, cap);
        full = true;
    } else {
        // The budget of all sessions and of the session's account.
        std::lock_guard<std::mutex> g(g_budget.mu);
        auto it = g_budget.accounts.find(ctx->user);
        int64_t mine = it == g_budget.accounts.end() ? 0 : it->second.open;
        if (g_budget.total > 0 && g_budget.open >= g_budget.total) {
            log_debug("ip=[%s] open handles at the handle budget of all sessions=%lld", ctx->ip,
                      (long long)g_budget.total);
            full = true;
        } else if (g_budget.per_account > 0 && mine >= g_budget.per_account) {
            log_debug("ip=[%s] user=[%s] open handles at the handle budget of one account=%lld",
                      ctx->ip, ctx->user, (long long)g_budget.per_account);
            full = true;
        }
    }
    if (!full) return false;
    errno = EMFILE;
    open_fail(e, func);
    return true;
}

bool usable(const vf_handle *h, int32_t kind)
{
    return !vf_is_invalid_handle(h) && h->kind == kind;
}

} // namespace

// ---- start ----

int32_t vf_init()
{
    std::string opts = "mdev_static=1";
    const char *vdev = g_qd_conf.vdev_conf_file;
    if (vdev && vdev[0]) opts += "&vdev_conf=" + escape_value(vdev);
    log_debug("conf=[%s]", opts.c_str());
    int32_t r = 0;
    std::call_once(g_bd_once, [&] {
        r = bd_init(const_cast<char *>(opts.c_str()));
        if (r == 0) g_bd_started.store(true, std::memory_order_release);
    });
    return r < 0 ? -1 : 0;
}

int32_t vf_exit()
{
    return 0;
}

bool vf_bdev_enabled()
{
    return g_bd_started.load(std::memory_order_acquire);
}

char *vf_display_name(const char *name)
{
    if (!name) return os_strdup("");
    if (!strstr(name, "://") || (!strchr(name, '@') && !strchr(name, '?'))) return os_strdup(name);
    char *out = static_cast<char *>(os_malloc0(URL_BUF_SIZE));
    if (!out) return nullptr;
    url_log_fmt(name, out);
    if (!strcmp(out, "url parser error")) {
        // Not a URL the parser takes: keep only what stands before any
        // user part or query. Shown only (logs, trace lines), never opened:
        // a cut here names nothing.
        str_safecopy_trunc(out, URL_BUF_SIZE, name);
        if (char *q = strchr(out, '?')) *q = 0;
        if (char *at = strrchr(out, '@')) {
            char *s = strstr(out, "://");
            std::string t = std::string(out, s ? s + 3 : out) + "***" + at;
            str_safecopy_trunc(out, URL_BUF_SIZE, t.c_str());
        }
    }
    char *r = os_strdup(out);
    explicit_bzero(out, URL_BUF_SIZE);
    os_free(out);
    return r;
}

// ---- opening ----

namespace
{

// A device open of a session: the descriptors its judged paths open
// through, held until the device is closed.
struct bdev_opening {
    qd_ctx *ctx;
    std::vector<os_unique_fd> held;
};

// A file open that may create (PL_OF_* flags): no file at a name written
// with a trailing "/", which names a directory (EISDIR, as open(2) answers).
// False with the failure in e.
bool create_ok(const os_pathat &at, uint32_t pflags, errp *e, const char *func)
{
    if (!(pflags & PL_OF_CREAT) || os_pathat_nondir_check(at, true) == 0) return true;
    open_fail(e, func);
    return false;
}

// The text a device open uses for a judged local path: the entry through
// the held directory, with the query of the client's text. A path whose
// directories are missing gets them when the open may create (as the
// drivers do for their files; none through a "." or ".." after a missing
// name, where open(2) answers ENOENT). "" when there is no local path to reach
// (other hosts; names of a driver of their own).
std::string bdev_text(qd_ctx *ctx, os_pathat &at, const char *name, uint32_t flags,
                      std::vector<os_unique_fd> *held)
{
    if (!at.dir && !at.err) return "";
    if (!os_file_is_local_name(at.canon.c_str())) return "";
    if (!at.dir && (flags & (PL_OF_WO | PL_OF_RW | PL_OF_CREAT))) qd_make_parents(ctx, &at, false);
    if (!at.dir) return "";
    std::string text = os_pathat_entry_text(at);
    if (const char *q = strchr(name, '?')) text += q;
    held->push_back(std::move(at.dir));
    return text;
}

// Every path a device name leads the block layer to (a project's members,
// a cache's base and file) passes the session's rules as the name did, and
// opens by the text bdev_text gives it.
int32_t bdev_path_check(void *c, const char *path, uint32_t flags, char *open_as, size_t size,
                        errp *e)
{
    auto *o = static_cast<bdev_opening *>(c);
    std::string p = path ? path : "";
    std::vector<char> text(p.begin(), p.end());
    text.push_back('\0');
    os_pathat at;
    if (!check_open_allowed(o->ctx, text.data(), flags, &at, e))
        return e && e->code < 0 ? e->code : VERR_PERMISSION_DENIED;
    if (!create_ok(at, flags, e, "vf_open"))
        return e && e->code < 0 ? e->code : VERR_IS_A_DIRECTORY;
    if (open_as && size) {
        open_as[0] = '\0';
        std::vector<os_unique_fd> held;
        std::string t = bdev_text(o->ctx, at, p.c_str(), flags, &held);
        if (!t.empty() && t.size() < size) {
            memcpy(open_as, t.c_str(), t.size() + 1);
            for (os_unique_fd &f : held)
                o->held.push_back(std::move(f));
        }
    }
    return 0;
}

// The held descriptors into the handle (they close with it). False without
// memory.
bool keep_fds(vf_handle *h, std::vector<os_unique_fd> &held)
{
    if (held.empty()) return true;
    h->fds = static_cast<int32_t *>(os_malloc(held.size() * sizeof(int32_t)));
    if (!h->fds) return false;
    for (os_unique_fd &f : held)
        h->fds[h->fd_count++] = f.release();
    held.clear();
    return true;
}

// Whether at names a local file that opens through its directory.
bool opens_at(const os_pathat &at)
{
    return (at.dir || at.err) && os_file_is_local_name(at.canon.c_str());
}

// The directory of an at-open, or -1 with errno its absence's.
int at_dir(const os_pathat &at)
{
    if (at.dir) return at.dir.get();
    errno = at.err ? at.err : ENOENT;
    return -1;
}

} // namespace

// A device handle of an open device; the held descriptors go with it.
static vf_handle *bdev_handle(qd_ctx *ctx, bd_dev *dev, const char *shown,
                              std::vector<os_unique_fd> &held, errp *e, uint32_t *fd)
{
    vf_handle *h = handle_new(VF_KIND_BDEV);
    // The device keeps its open text with secrets masked, as the block
    // layer shows it.
    os_unique_str masked(bd_masked_name(shown));
    char *dn = h && masked ? vf_display_name(masked.get()) : nullptr;
    if (!h || !dn || !keep_fds(h, held)) {
        bd_close(dev);
        os_free(dn);
        if (h) os_free(h->fds);
        os_free(h);
        if (e) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    h->bd = dev;
    h->name = dn;
    return add_to(ctx, ctx->files, h, e, fd, "vf_open");
}

static bd_dev *bdev_open(qd_ctx *ctx, const char *name, uint32_t flags, bdev_opening *o, errp *e)
{
    errp be;
    errp_reset(&be);
    bd_dev *dev = bd_open2s_chk(name, flags, nullptr, bdev_path_check, o, ctx->user, &be);
    if (!dev && e) {
        errp_copy_from(e, &be);
        if (e->code == 0) e->code = 1;
    }
    return dev;
}

namespace
{

// Whether a file open may go on: a session with room for one more handle.
bool open_allowed(qd_ctx *ctx, const char *name, errp *e)
{
    if (e) errp_reset(e);
    if (!ctx || !ctx->files || !name) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return false;
    }
    return !at_handle_cap(ctx, e, "vf_open");
}

} // namespace

vf_handle *vf_open(qd_ctx *ctx, const char *name, uint32_t flags, errp *e, uint32_t *fd)
{
    if (!open_allowed(ctx, name, e)) return nullptr;
    if ((flags & PL_OF_BDEV) && vf_bdev_enabled()) {
        bdev_opening o{ctx, {}};
        bd_dev *dev = bdev_open(ctx, name, flags, &o, e);
        if (!dev) return nullptr;
        return bdev_handle(ctx, dev, name, o.held, e, fd);
    }
    errno = 0;
    os_file *f = os_file_open(name, flags & ~static_cast<uint32_t>(PL_OF_BDEV));
    return new_file_handle(ctx, f, name, e, fd, "vf_open");
}

vf_handle *vf_open_at(qd_ctx *ctx, os_pathat &at, const char *name,
                      const std::vector<std::string> &zz, uint32_t flags, errp *e, uint32_t *fd)
{
    if (!open_allowed(ctx, name, e)) return nullptr;
    // (A name with items opens an item of the entry, such as an attribute.)
    if (zz.empty() && !create_ok(at, flags, e, "vf_open")) return nullptr;
    if ((flags & PL_OF_BDEV) && vf_bdev_enabled()) {
        bdev_opening o{ctx, {}};
        std::string text = bdev_text(ctx, at, name, flags, &o.held);
        if (text.empty() && opens_at(at)) {
            // A local path whose directory is missing.
            errno = at.err ? at.err : ENOENT;
            open_fail(e, "vf_open");
            return nullptr;
        }
        bd_dev *dev = bdev_open(ctx, text.empty() ? name : text.c_str(), flags, &o, e);
        if (!dev) return nullptr;
        // Shown as the client named it (secrets masked), not by the held
        // directory.
        return bdev_handle(ctx, dev, name, o.held, e, fd);
    }
    const uint32_t fflags = flags & ~static_cast<uint32_t>(PL_OF_BDEV);
    std::string spec = opens_at(at) ? at.name : at.canon;
    for (const std::string &item : zz) {
        spec += '\0';
        spec += item;
    }
    // A NAME_ZZ_END name always reaches the open with its double NUL, also
    // when the client's list holds the path alone.
    if (fflags & PL_OF_NAME_ZZ_END) spec.append(2, '\0');
    errno = 0;
    os_file *f = nullptr;
    if (!opens_at(at)) {
        f = os_file_open(spec.c_str(), fflags);
    } else {
        int d = at_dir(at);
        if (d >= 0) f = os_file_open_at(d, spec.c_str(), fflags, at.canon.c_str());
    }
    return new_file_handle(ctx, f, at.canon.c_str(), e, fd, "vf_open");
}

vf_handle *vf_open2_at(qd_ctx *ctx, const os_pathat &at, uint32_t flags, uint32_t mode, errp *e,
                       uint32_t *fd)
{
    if (e) errp_reset(e);
    if (!ctx || !ctx->files) return nullptr;
    if (at_handle_cap(ctx, e, "vf_open2")) return nullptr;
    if (!create_ok(at, os_oflags_to_pflags(flags), e, "vf_open2")) return nullptr;
    errno = 0;
    os_file *f = nullptr;
    if (!opens_at(at)) {
        f = os_file_open_oflags(at.canon.c_str(), flags, mode);
    } else {
        int d = at_dir(at);
        if (d >= 0) f = os_file_open_oflags_at(d, at.name.c_str(), flags, mode, at.canon.c_str());
    }
    return new_file_handle(ctx, f, at.canon.c_str(), e, fd, "vf_open2");
}

vf_handle *vf_wopen_at(qd_ctx *ctx, const os_pathat &at, uint32_t access, uint32_t share,
                       uint32_t disposition, uint32_t attributes, errp *e, uint32_t *fd)
{
    if (e) errp_reset(e);
    if (!ctx || !ctx->files) return nullptr;
    if (at_handle_cap(ctx, e, "vf_wopen")) return nullptr;
    if (!create_ok(at, os_wflags_to_pflags(access, disposition), e, "vf_wopen")) return nullptr;
    errno = 0;
    os_file *f = nullptr;
    if (!opens_at(at)) {
        f = os_file_wopen(at.canon.c_str(), access, share, nullptr, disposition, attributes);
    } else {
        int d = at_dir(at);
        if (d >= 0)
            f = os_file_wopen_at(d, at.name.c_str(), access, share, disposition, attributes,
                                 at.canon.c_str());
    }
    return new_file_handle(ctx, f, at.canon.c_str(), e, fd, "vf_wopen");
}

vf_handle *vf_open2(qd_ctx *ctx, const char *name, uint32_t flags, uint32_t mode, errp *e,
                    uint32_t *fd)
{
    if (e) errp_reset(e);
    if (!ctx || !ctx->files || !name) return nullptr;
    if (at_handle_cap(ctx, e, "vf_open2")) return nullptr;
    errno = 0;
    os_file *f = os_file_open_oflags(name, flags, mode);
    return new_file_handle(ctx, f, name, e, fd, "vf_open2");
}

vf_handle *vf_wopen(qd_ctx *ctx, const char *name, uint32_t access, uint32_t share, void *security,
                    uint32_t disposition, uint32_t attributes, errp *e, uint32_t *fd)
{
    if (e) errp_reset(e);
    if (!ctx || !ctx->files || !name) return nullptr;
    if (at_handle_cap(ctx, e, "vf_wopen")) return nullptr;
    errno = 0;
    os_file *f = os_file_wopen(name, access, share, security, disposition, attributes);
    return new_file_handle(ctx, f, name, e, fd, "vf_wopen");
}

namespace
{

// The handle of an open listing d (taken over) named path, in the session's
// table.
vf_handle *new_dir_handle(qd_ctx *ctx, os_dir *d, const char *path, errp *e, uint32_t *fd)
{
    vf_handle *h = handle_new(VF_KIND_DIR);
    char *dn = h ? vf_display_name(path) : nullptr;
    if (!h || !dn) {
        os_closedir(d);
        os_free(h);
        if (e) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    h->dir = d;
    h->name = dn;
    return add_to(ctx, ctx->dirs, h, e, fd, "vf_opendir");
}

} // namespace

vf_handle *vf_opendir(qd_ctx *ctx, const char *path, const char *filter, uint32_t flags, errp *e,
                      uint32_t *fd)
{
    if (e) errp_reset(e);
    if (!ctx || !ctx->dirs || !path) return nullptr;
    if (at_handle_cap(ctx, e, "vf_opendir")) return nullptr;
    errno = 0;
    os_dir *d = os_opendir2(path, filter, flags);
    if (!d) {
        open_fail(e, "vf_opendir");
        return nullptr;
    }
    return new_dir_handle(ctx, d, path, e, fd);
}

vf_handle *vf_opendir_at(qd_ctx *ctx, const os_pathat &at, const char *filter, uint32_t flags,
                         errp *e, uint32_t *fd)
{
    if (e) errp_reset(e);
    if (!ctx || !ctx->dirs) return nullptr;
    if (!at.dir && !at.err) return vf_opendir(ctx, at.canon.c_str(), filter, flags, e, fd);
    if (at_handle_cap(ctx, e, "vf_opendir")) return nullptr;
    errno = 0;
    int dfd = os_pathat_open(at, O_RDONLY | O_DIRECTORY);
    os_dir *d = dfd < 0 ? nullptr : os_opendir_fd(dfd, at.canon.c_str(), filter, flags);
    if (!d) {
        open_fail(e, "vf_opendir");
        return nullptr;
    }
    return new_dir_handle(ctx, d, at.canon.c_str(), e, fd);
}

// ---- closing ----

int32_t vf_close(vf_handle *h)
{
    if (vf_is_invalid_handle(h) || h->kind == VF_KIND_DIR) return -1;
    return handle_close(h);
}

int32_t vf_closedir(vf_handle *h)
{
    if (!usable(h, VF_KIND_DIR)) return -1;
    return handle_close(h);
}

static int32_t close_in(vf_list *l, uint32_t fd, char *name, errp *e)
{
    if (e) errp_reset(e);
    vf_handle *h = vf_list_get(l, fd);
    if (!h) {
        if (e) ERRP_SET(e, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return -1;
    }
    // For the trace line only: a handle's name is never used again here.
    if (name) str_safecopy_trunc(name, 4096, h->name ? h->name : "");
    l->items[fd - l->base - 1] = nullptr;
    l->open--;
    return handle_close(h, e) < 0 ? -2 : 0;
}

int32_t qd_close_file(qd_ctx *ctx, uint32_t fd, char *name, errp *e)
{
    if (name) name[0] = 0;
    return ctx ? close_in(ctx->files, fd, name, e) : -1;
}

int32_t qd_close_dir(qd_ctx *ctx, uint32_t fd, char *name, errp *e)
{
    if (name) name[0] = 0;
    return ctx ? close_in(ctx->dirs, fd, name, e) : -1;
}

// ---- lookup ----

static vf_handle *lookup(vf_list *l, int64_t fd)
{
    if (fd <= 0 || fd > static_cast<int64_t>(UINT32_MAX)) return nullptr;
    vf_handle *h = vf_list_get(l, static_cast<uint32_t>(fd));
    if (h) settle_kind(h);
    return h;
}

vf_handle *vf_file_of(qd_ctx *ctx, int64_t fd)
{
    return ctx ? lookup(ctx->files, fd) : nullptr;
}

vf_handle *vf_dir_of(qd_ctx *ctx, int64_t fd)
{
    return ctx ? lookup(ctx->dirs, fd) : nullptr;
}

// ---- operations ----

#define VF_CHECK(h)                                                      \
    do {                                                                 \
        if (vf_is_invalid_handle(h) || (h)->kind == VF_KIND_DIR) {       \
            os_set_verr(VERR_INVALID_HANDLE);                            \
            return -1;                                                   \
        }                                                                \
    } while (0)

int32_t vf_read(vf_handle *h, void *buf, uint32_t len)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) {
        int32_t r = bd_read(h->bd, buf, len);
        if (r < 0) bd_fail(h);
        return r;
    }
    int32_t r = os_file_read(h->file, buf, len);
    if (r < 0) file_fail(h, "vf_read");
    return r;
}

int32_t vf_pread(vf_handle *h, void *buf, uint32_t len, int64_t offset)
{
    VF_CHECK(h);
    if (offset < 0) {
        // A device would take all ones as its current position.
        ERRP_SET(&h->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (h->kind == VF_KIND_BDEV) {
        int32_t r = bd_pread(h->bd, buf, len, offset);
        if (r < 0) bd_fail(h);
        return r;
    }
    int32_t r = os_file_pread(h->file, buf, len, offset);
    if (r < 0) file_fail(h, "vf_pread");
    return r;
}

int32_t vf_write(vf_handle *h, const void *buf, uint32_t len)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) {
        int32_t r = bd_write(h->bd, buf, len);
        if (r < 0) bd_fail(h);
        return r;
    }
    int32_t r = os_file_write(h->file, buf, len);
    if (r < 0) file_fail(h, "vf_write");
    return r;
}

int32_t vf_pwrite(vf_handle *h, const void *buf, uint32_t len, int64_t offset)
{
    VF_CHECK(h);
    if (offset < 0) {
        ERRP_SET(&h->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (h->kind == VF_KIND_BDEV) {
        int32_t r = bd_pwrite(h->bd, buf, len, offset);
        if (r < 0) bd_fail(h);
        return r;
    }
    int32_t r = os_file_pwrit(h->file, buf, len, offset);
    if (r < 0) file_fail(h, "vf_pwrite");
    return r;
}

int32_t vf_ftruncate(vf_handle *h, uint64_t size)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) {
        if (bd_ftruncate(h->bd, size) < 0) {
            bd_fail(h);
            return -1;
        }
        return 0;
    }
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(&h->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (!os_file_ftruncate(h->file, static_cast<int64_t>(size))) {
        file_fail(h, "vf_ftruncate");
        return -1;
    }
    return 0;
}

int64_t vf_seek(vf_handle *h, int64_t offset, int32_t whence)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) {
        if (whence != 0) {
            ERRP_SET(&h->err, VERR_INVALID_PARAMETER, "Unsupported bd_seek mode=%d", whence);
            return -1;
        }
        if (offset < 0 || bd_seek(h->bd, offset) < 0) {
            if (offset < 0)
                ERRP_SET(&h->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
            else
                bd_fail(h);
            return -1;
        }
        return offset;
    }
    int64_t r = os_file_seek(h->file, offset, whence);
    if (r < 0) file_fail(h, "vf_seek");
    return r;
}

int32_t vf_fsync(vf_handle *h)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) {
        int32_t r = bd_fsync(h->bd);
        if (r < 0) bd_fail(h);
        return r;
    }
    if (!os_file_fsync(h->file)) {
        file_fail(h, "vf_fsync");
        return -1;
    }
    return 0;
}

int32_t vf_flock(vf_handle *h, uint32_t type, int64_t offset, int64_t len)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) return not_supported(h);
    if (!os_file_lock(h->file, type, offset, len)) {
        file_fail(h, "vf_flock");
        return -1;
    }
    return 0;
}

int32_t vf_finfo(vf_handle *h, os_file_info *info)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) {
        int32_t r = bd_get_dev_info_raw(h->bd, info);
        if (r < 0) bd_fail(h);
        return r < 0 ? -1 : 0;
    }
    if (!os_file_get_info(h->file, info)) {
        file_fail(h, "vf_finfo");
        return -1;
    }
    return 0;
}

uint64_t vf_size(vf_handle *h)
{
    if (vf_is_invalid_handle(h) || h->kind == VF_KIND_DIR) return UINT64_MAX;
    if (h->kind == VF_KIND_BDEV) return bd_size(h->bd);
    int64_t s = os_file_size(h->file);
    if (s < 0) {
        file_fail(h, "vf_size");
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(s);
}

int32_t vf_fstat(vf_handle *h, os_file_stat *st)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) return not_supported(h);
    if (!os_file_fstat(h->file, st)) {
        file_fail(h, "vf_fstat");
        return -1;
    }
    return 0;
}

int32_t vf_futime(vf_handle *h, const os_file_times *times)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) return not_supported(h);
    if (!os_file_set_times(h->file, times)) {
        file_fail(h, "vf_futime");
        return -1;
    }
    return 0;
}

int32_t vf_set_file_fstat(vf_handle *h, const os_file_setstat *rec)
{
    VF_CHECK(h);
    if (h->kind == VF_KIND_BDEV) return not_supported(h);
    if (os_set_file_fstat(h->file, rec) < 0) {
        file_fail(h, "vf_set_file_fstat");
        return -1;
    }
    return 0;
}

const char *vf_get_fh_path(vf_handle *h)
{
    if (vf_is_invalid_handle(h) || h->kind == VF_KIND_DIR) {
        os_set_verr(VERR_INVALID_HANDLE);
        return nullptr;
    }
    if (h->kind == VF_KIND_BDEV) {
        not_supported(h);
        return nullptr;
    }
    return os_file_name(h->file);
}

static int32_t set_timeout(vf_handle *h, int32_t ms, bool read)
{
    if (vf_is_invalid_handle(h) || h->kind == VF_KIND_DIR) {
        os_set_verr(VERR_INVALID_HANDLE);
        return -1;
    }
    if (h->kind == VF_KIND_BDEV) {
        int32_t v = ms;
        int32_t r = bd_ioctl(h->bd, read ? BD_IOCTL_SET_READ_TIMEOUT : BD_IOCTL_SET_WRITE_TIMEOUT,
                             &v, sizeof v);
        if (r < 0) bd_fail(h);
        return r < 0 ? -1 : 0;
    }
    bool ok = read ? os_file_read_timeout(h->file, ms) : os_file_write_timeout(h->file, ms);
    if (!ok) {
        file_fail(h, read ? "vf_set_read_timeout" : "vf_set_write_timeout");
        return -1;
    }
    return 0;
}

int32_t vf_set_read_timeout(vf_handle *h, int32_t ms)
{
    return set_timeout(h, ms, true);
}

int32_t vf_set_write_timeout(vf_handle *h, int32_t ms)
{
    return set_timeout(h, ms, false);
}

// ---- support ----

bool vf_is_invalid_handle(const vf_handle *h)
{
    if (!h) return true;
    if (h->magic != VF_MAGIC) {
        log_error("invalid_handle=%zx", reinterpret_cast<size_t>(h));
        return true;
    }
    return false;
}

void vf_fail_errno(vf_handle *h, const char *func)
{
    if (h) file_fail(h, func);
}

int32_t vf_vperror(const vf_handle *h, errp *e)
{
    if (!e) return -1;
    if (!h || h->magic != VF_MAGIC) {
        ERRP_SET(e, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return VERR_INVALID_HANDLE;
    }
    errp_copy_from(e, &h->err);
    if (e->code == 0) ERRP_SET(e, VERR_GENERAL_FAILURE, "%s", verr2str(VERR_GENERAL_FAILURE));
    return e->code;
}

const char *vf_get_name(const vf_handle *h)
{
    if (!h || h->magic != VF_MAGIC || !h->name) return "";
    return h->name;
}

os_file *vf_get_os_handle(vf_handle *h)
{
    if (!usable(h, VF_KIND_FILE)) {
        os_set_verr(VERR_INVALID_HANDLE);
        return nullptr;
    }
    return h->file;
}

os_dir *vf_get_dir_handle(vf_handle *h)
{
    if (!usable(h, VF_KIND_DIR)) {
        os_set_verr(VERR_INVALID_HANDLE);
        return nullptr;
    }
    return h->dir;
}

os_file *vf_get_os_handle2(qd_ctx *ctx, vf_handle *h)
{
    os_file *f = vf_get_os_handle(h);
    if (!f && ctx) ERRP_SET(&ctx->err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return f;
}

os_dir *vf_get_dir_handle2(qd_ctx *ctx, vf_handle *h)
{
    os_dir *d = vf_get_dir_handle(h);
    if (!d && ctx) ERRP_SET(&ctx->err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return d;
}

int32_t vf_check_handle(const vf_handle *h)
{
    return vf_is_invalid_handle(h) ? -1 : 0;
}

int32_t vf_unsupported()
{
    return -1;
}

// ---- the handle budget ----

void vf_set_handle_budget(int64_t total, int64_t per_account)
{
    std::lock_guard<std::mutex> g(g_budget.mu);
    g_budget.total = total > 0 ? total : 0;
    g_budget.per_account = per_account > 0 ? per_account : 0;
}

int64_t vf_handles_open()
{
    std::lock_guard<std::mutex> g(g_budget.mu);
    return g_budget.open;
}

// ---- lists ----

vf_list *vf_list_new(uint32_t base)
{
    auto *l = new (std::nothrow) vf_list;
    if (l) l->base = base;
    return l;
}

void vf_list_free(vf_list *l)
{
    if (!l) return;
    for (vf_handle *h : l->items)
        if (h) handle_close(h);
    delete l;
}

uint32_t vf_list_add(vf_list *l, vf_handle *h)
{
    if (!l || !h) return 0;
    settle_kind(h);
    for (size_t i = 0; i < l->items.size(); i++) {
        if (!l->items[i]) {
            l->items[i] = h;
            l->open++;
            return l->base + (uint32_t)i + 1;
        }
    }
    if (l->items.size() >= UINT32_MAX - 1 - l->base) return 0;
    try {
        l->items.push_back(h);
    } catch (...) {
        return 0;
    }
    l->open++;
    return l->base + (uint32_t)l->items.size();
}

size_t vf_list_count(const vf_list *l)
{
    return l ? l->open.load() : 0;
}

vf_handle *vf_list_get(const vf_list *l, uint32_t num)
{
    if (!l || num <= l->base || num - l->base > l->items.size()) return nullptr;
    return l->items[num - l->base - 1];
}

int32_t vf_list_close(vf_list *l, uint32_t num)
{
    vf_handle *h = vf_list_get(l, num);
    if (!h) return -1;
    l->items[num - l->base - 1] = nullptr;
    l->open--;
    handle_close(h);
    return 0;
}

const char *vf_list_name_at(const vf_list *l, size_t i)
{
    if (!l) return nullptr;
    for (vf_handle *h : l->items) {
        if (!h) continue;
        if (i-- == 0) return h->name ? h->name : "";
    }
    return nullptr;
}

void vf_close_all(qd_ctx *ctx)
{
    if (!ctx) return;
    vf_list_free(ctx->dirs);
    ctx->dirs = nullptr;
    vf_list_free(ctx->files);
    ctx->files = nullptr;
}

// The account store: users by name with their password digests (and a
// reversible copy under the process key where challenge logins need it),
// compared in constant time behind the lock-out table. Secrets are wiped when they are dropped, and
// the data the server attaches to a user outlives a delete until the store
// is freed.
#include "libpwd/libpwd.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/hash/hash_misc.h"
#include "libpal/hash/sha1.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/memory/random.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/log/log2.h"

namespace
{

void wipe(void *p, size_t n)
{
    if (p && n) explicit_bzero(p, n);
}

void wipe_str(std::string &s)
{
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Equal texts, in time that depends only on the lengths.
bool ct_equal(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned char diff = la != lb;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < la ? (unsigned char)a[i] : 0;
        unsigned char y = i < lb ? (unsigned char)b[i] : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

std::atomic<int64_t (*)(void *, uint32_t)> g_random{nullptr};

int64_t random_fill(void *buf, uint32_t len)
{
    auto fn = g_random.load();
    return fn ? fn(buf, len) : memory_random_reseed(buf, len);
}

void set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_err(char *err, const char *fmt, ...)
{
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, LIBPWD_ERR_SIZE, fmt, ap);
    va_end(ap);
}

const char *WRONG = "Wrong user or password";

struct esc_name {
    char buf[1100];
    explicit esc_name(const char *u) { ipcheck_log_name(u ? u : "", buf, sizeof(buf)); }
};
#define ESC(u) (esc_name(u).buf)

// The refused characters of a text, each once, control bytes as \xNN.
std::string refused(const char *text)
{
    std::string bad;
    bool seen[256] = {};
    for (const unsigned char *p = (const unsigned char *)text; p && *p; ++p) {
        char one[2] = {(char)*p, 0};
        if (seen[*p] || str_is_safe_name(one)) continue;
        seen[*p] = true;
        if (*p < 0x20 || *p == 0x7F) {
            char tmp[8];
            snprintf(tmp, sizeof(tmp), "\\x%02x", *p);
            bad += tmp;
        } else {
            bad += (char)*p;
        }
    }
    return bad;
}

bool text_ok(const char *text, size_t max, const char *what, char *err, size_t err_size)
{
    if (!text || !text[0]) {
        if (err && err_size) snprintf(err, err_size, "%s is invalid, Can't be empty", what);
        return false;
    }
    size_t len = strnlen(text, max + 1);
    if (len > max) {
        if (err && err_size) snprintf(err, err_size, "%s is invalid, longer than %zu", what, max);
        return false;
    }
    if (str_is_safe_name(text)) return true;
    std::string bad = refused(text);
    if (err && err_size)
        snprintf(err, err_size, "%s is invalid, Cannot use [%s]", what, bad.c_str());
    return false;
}

struct pwd_user {
    std::string stored; // pwd_sha_text of the password
    std::string copy;   // reversible copy, base64 of RC4
    void *data = nullptr;
    ~pwd_user()
    {
        wipe_str(stored);
        wipe_str(copy);
    }
};

} // namespace

struct libpwd_ctx {
    std::unique_ptr<ipcheck, pl_closer<ipcheck_free>> hipchk;
    std::mutex mu;
    std::map<std::string, std::unique_ptr<pwd_user>> users;
    std::vector<void *> retired; // data of deleted users, freed with the store
    void (*free_data)(void *) = nullptr;
    bool reversible = false;
    char proc_key[LIBPWD_PROC_KEY_LEN + 1] = {};
};

char *pwd_sha_text(const char *passwd, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size > 0, out);
    out[0] = 0;
    if (!passwd || !passwd[0]) return out;
    if (size < LIBPWD_SHA_TEXT_SIZE) return out;
    pl_sha1_ctx c;
    uint8_t dg[20];
    pl_sha1_init(&c);
    pl_sha1_update(&c, passwd, (uint32_t)strnlen(passwd, UINT32_MAX));
    pl_sha1_final(&c, dg);
    memcpy(out, "{SHA}", 5);
    if (str_base64_encode(dg, sizeof(dg), out + 5, size - 5) < 0) out[0] = 0;
    wipe(&c, sizeof(c));
    return out;
}

char *pwd_sha_dup(const char *passwd)
{
    char buf[LIBPWD_SHA_TEXT_SIZE];
    pwd_sha_text(passwd, buf, sizeof(buf));
    return os_strdup(buf);
}

char *libpwd_refused_chars(const char *text, char *out, size_t size)
{
    if (out && size) str_safecopy_trunc(out, size, refused(text).c_str());
    return out;
}

bool libpwd_name_ok(const char *name, char *err, size_t err_size)
{
    return text_ok(name, LIBPWD_NAME_MAX, "user", err, err_size);
}

bool libpwd_pwd_ok(const char *pwd, char *err, size_t err_size)
{
    return text_ok(pwd, LIBPWD_PWD_MAX, "passwd", err, err_size);
}

int32_t libpwd_rc4_base64(const char *text, const char *key, char *out, size_t size)
{
    if (!text || !key || !key[0] || !out || size == 0) return -1;
    out[0] = 0;
    size_t n = strlen(text);
    if (n > LIBPWD_PWD_MAX * 4) return -1;
    std::vector<uint8_t> ct(n + 1);
    rc4_state st;
    rc4_init(&st, (const uint8_t *)key, (uint32_t)strlen(key));
    rc4_crypt(&st, (const uint8_t *)text, ct.data(), (uint32_t)n);
    wipe(&st, sizeof(st));
    int64_t r = n ? str_base64_encode(ct.data(), n, out, size) : 0;
    wipe(ct.data(), ct.size());
    if (r < 0) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int32_t libpwd_base64_rc4_decode(const char *text, const char *key, char *out, size_t size)
{
    if (!text || !key || !key[0] || !out || size == 0) return -1;
    out[0] = 0;
    size_t len = strlen(text);
    std::vector<uint8_t> ct(len / 4 * 3 + 4);
    int64_t n = len ? str_base64_decode(text, ct.data(), ct.size()) : 0;
    if (n < 0 || (size_t)n >= size) {
        wipe(ct.data(), ct.size());
        return -1;
    }
    rc4_state st;
    rc4_init(&st, (const uint8_t *)key, (uint32_t)strlen(key));
    rc4_crypt(&st, ct.data(), (uint8_t *)out, (uint32_t)n);
    wipe(&st, sizeof(st));
    wipe(ct.data(), ct.size());
    out[n] = 0;
    if (strlen(out) != (size_t)n) { // a NUL inside the plain text
        wipe(out, (size_t)n);
        return -1;
    }
    return 0;
}

char *libpwd_build_key(const char *user, const char *passwd, const char *cert, char *key,
                       size_t size)
{
    PL_CHK_ASSERT(key && size >= LIBPWD_KEY_SIZE, key);
    pl_sha1_ctx c;
    uint8_t dg[20];
    pl_sha1_init(&c);
    pl_sha1_update(&c, LIBPWD_KEY_PREFIX, (uint32_t)strlen(LIBPWD_KEY_PREFIX));
    for (const char *t : {user, passwd, cert})
        if (t) pl_sha1_update(&c, t, (uint32_t)strnlen(t, UINT32_MAX));
    pl_sha1_final(&c, dg);
    str_bin_encode_hex(dg, sizeof(dg), key, size);
    wipe(&c, sizeof(c));
    wipe(dg, sizeof(dg));
    return key;
}

libpwd_ctx *libpwd_init(const libpwd_init_opts *opts)
{
    libpwd_init_opts o{};
    if (opts) o = *opts;
    auto *ctx = new (std::nothrow) libpwd_ctx;
    if (!ctx) return nullptr;
    ipcheck_opts io{o.login_file, o.login_file_size, o.fail_count, o.fail_wait_m, o.table_size};
    ctx->hipchk.reset(ipcheck_init(&io));
    PL_ASSERT(ctx->hipchk != NULL);
    ctx->free_data = o.free_data;
    ctx->reversible = o.reversible != 0;
    pl_rand_print_str(ctx->proc_key, sizeof(ctx->proc_key));
    if (strlen(ctx->proc_key) != LIBPWD_PROC_KEY_LEN)
        ctx->reversible = false; // no secure key: no challenge logins
    if (!o.no_default_user) {
        if ((!o.user || !o.user[0]) && (!o.passwd || !o.passwd[0])) {
            log_warn("no default account: set user and passwd in the configuration, "
                     "or create them with -s create_user_pwd=1\n");
        } else {
            char err[LIBPWD_ERR_SIZE] = "";
            if (libpwd_user_add(ctx, o.user, o.passwd, nullptr, err) < 0)
                log_warn("err: %s; default account not created: set user and passwd, or "
                         "-s create_user_pwd=1\n",
                         err);
        }
    }
    return ctx;
}

void libpwd_free(libpwd_ctx *ctx)
{
    if (!ctx) return;
    for (auto &kv : ctx->users)
        if (kv.second->data && ctx->free_data) ctx->free_data(kv.second->data);
    ctx->users.clear();
    for (void *d : ctx->retired)
        if (d && ctx->free_data) ctx->free_data(d);
    ctx->hipchk.reset();
    wipe(ctx->proc_key, sizeof(ctx->proc_key));
    delete ctx;
}

ipcheck *libpwd_ipcheck(libpwd_ctx *ctx)
{
    return ctx ? ctx->hipchk.get() : nullptr;
}

static bool make_texts(libpwd_ctx *ctx, const char *passwd, pwd_user &u)
{
    char sha[LIBPWD_SHA_TEXT_SIZE];
    pwd_sha_text(passwd, sha, sizeof(sha));
    if (!sha[0]) return false;
    std::string copy;
    if (ctx->reversible) {
        std::vector<char> buf(PL_BASE64_ENCODE_LEN(strlen(passwd)) + 1);
        if (libpwd_rc4_base64(passwd, ctx->proc_key, buf.data(), buf.size()) < 0) return false;
        copy = buf.data();
        wipe(buf.data(), buf.size());
    }
    wipe_str(u.stored);
    wipe_str(u.copy);
    u.stored = sha;
    u.copy = std::move(copy);
    wipe(sha, sizeof(sha));
    return true;
}

int32_t libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *passwd, void *data,
                        char *err)
{
    PL_CHK_ASSERT(ctx, -1);
    if (!libpwd_name_ok(user, err, err ? LIBPWD_ERR_SIZE : 0)) return -1;
    if (!libpwd_pwd_ok(passwd, err, err ? LIBPWD_ERR_SIZE : 0)) return -1;
    auto u = std::make_unique<pwd_user>();
    if (!make_texts(ctx, passwd, *u)) {
        set_err(err, "password of user [%s] cannot be stored", user);
        return -1;
    }
    u->data = data;
    std::lock_guard<std::mutex> g(ctx->mu);
    if (ctx->users.count(user)) {
        set_err(err, "User [%s] already exists", user);
        return -1;
    }
    ctx->users.emplace(user, std::move(u));
    return 0;
}

int32_t libpwd_user_set_pwd(libpwd_ctx *ctx, const char *user, const char *passwd, char *err)
{
    PL_CHK_ASSERT(ctx, -1);
    if (!libpwd_pwd_ok(passwd, err, err ? LIBPWD_ERR_SIZE : 0)) return -1;
    std::lock_guard<std::mutex> g(ctx->mu);
    auto it = user ? ctx->users.find(user) : ctx->users.end();
    if (it == ctx->users.end()) {
        set_err(err, "User [%s] not exists", user ? user : "");
        return -1;
    }
    if (!make_texts(ctx, passwd, *it->second)) {
        set_err(err, "password of user [%s] cannot be stored", user);
        return -1;
    }
    return 0;
}

int32_t libpwd_user_del(libpwd_ctx *ctx, const char *user)
{
    if (!ctx || !user) return -1;
    std::lock_guard<std::mutex> g(ctx->mu);
    auto it = ctx->users.find(user);
    if (it == ctx->users.end()) return -1;
    if (it->second->data) ctx->retired.push_back(it->second->data);
    ctx->users.erase(it);
    return 0;
}

int32_t libpwd_user_set_data(libpwd_ctx *ctx, const char *user, void *data)
{
    if (!ctx || !user) return -1;
    std::lock_guard<std::mutex> g(ctx->mu);
    auto it = ctx->users.find(user);
    if (it == ctx->users.end()) return -1;
    if (it->second->data && it->second->data != data) ctx->retired.push_back(it->second->data);
    it->second->data = data;
    return 0;
}

void *libpwd_user_get_data(libpwd_ctx *ctx, const char *user)
{
    if (!ctx || !user) return nullptr;
    std::lock_guard<std::mutex> g(ctx->mu);
    auto it = ctx->users.find(user);
    return it == ctx->users.end() ? nullptr : it->second->data;
}

bool libpwd_user_exists(libpwd_ctx *ctx, const char *user)
{
    if (!ctx || !user) return false;
    std::lock_guard<std::mutex> g(ctx->mu);
    return ctx->users.count(user) != 0;
}

size_t libpwd_user_count(libpwd_ctx *ctx)
{
    if (!ctx) return 0;
    std::lock_guard<std::mutex> g(ctx->mu);
    return ctx->users.size();
}

void libpwd_foreach(libpwd_ctx *ctx, void (*cb)(void *, const char *, void *), void *arg)
{
    if (!ctx || !cb) return;
    std::lock_guard<std::mutex> g(ctx->mu);
    for (auto &kv : ctx->users)
        cb(arg, kv.first.c_str(), kv.second->data);
}

int32_t libpwd_check_user_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *passwd,
                              char *err)
{
    if (err) err[0] = 0;
    if (!ctx) {
        set_err(err, "%s", WRONG);
        return 1;
    }
    if (!ip) ip = "";
    if (!user) user = "";
    if (!passwd) passwd = "";
    char lock_err[LIBPWD_ERR_SIZE] = "";
    if (ipcheck_check(ctx->hipchk.get(), ip, lock_err, sizeof(lock_err)) == 2) {
        log_warn("ip=[%s] user=[%s] err: %s\n", ip, ESC(user), lock_err);
        set_err(err, "%s", lock_err);
        return 2;
    }
    bool ok = false, known = false;
    if (libpwd_name_ok(user, nullptr, 0) && strlen(passwd) <= LIBPWD_PWD_MAX * 2) {
        char sha[LIBPWD_SHA_TEXT_SIZE];
        pwd_sha_text(passwd, sha, sizeof(sha));
        std::lock_guard<std::mutex> g(ctx->mu);
        auto it = ctx->users.find(user);
        if (it != ctx->users.end()) {
            known = true;
            const char *stored = it->second->stored.c_str();
            // The client may send the password or its stored digest.
            bool a = passwd[0] && ct_equal(stored, passwd);
            bool b = sha[0] && ct_equal(stored, sha);
            ok = stored[0] && (a || b);
        }
        wipe(sha, sizeof(sha));
    }
    if (ok) {
        ipcheck_login_ok(ctx->hipchk.get(), ip, user);
        log_debug("ip=[%s] user=[%s] login_ok\n", ip, ESC(user));
        return 0;
    }
    set_err(err, "%s", WRONG);
    if (!known) {
        if (strcmp(user, ":") == 0) return 1;
        log_warn("ip=[%s] user=[%s] err: user does not exist\n", ip, ESC(user));
    } else {
        log_warn("ip=[%s] user=[%s] err: wrong pwd\n", ip, ESC(user));
    }
    ipcheck_login_failed(ctx->hipchk.get(), ip, user);
    return 1;
}

int32_t libpwd_challenge_key(libpwd_ctx *ctx, const char *ip, const char *user, char *cert,
                             size_t cert_size, char *key, size_t key_size, char *err)
{
    PL_CHK_ASSERT(cert && cert_size >= LIBPWD_CERT_SIZE && key && key_size >= LIBPWD_KEY_SIZE, 1);
    cert[0] = 0;
    key[0] = 0;
    if (err) err[0] = 0;
    if (!ip) ip = "";
    if (!ctx) {
        set_err(err, "%s", WRONG);
        return 1;
    }
    char lock_err[LIBPWD_ERR_SIZE] = "";
    if (ipcheck_check(ctx->hipchk.get(), ip, lock_err, sizeof(lock_err)) == 2) {
        log_warn("ip=[%s] user=[%s] err: %s\n", ip, ESC(user ? user : ""), lock_err);
        set_err(err, "%s", lock_err);
        return 2;
    }
    if (!libpwd_name_ok(user, nullptr, 0)) {
        log_warn("ip=[%s] wrong user [%s]\n", ip, ESC(user ? user : ""));
        set_err(err, "%s", WRONG);
        ipcheck_login_failed(ctx->hipchk.get(), ip, user);
        return 1;
    }
    if (!ctx->reversible) {
        set_err(err, "%s", WRONG);
        return 1;
    }
    uint8_t raw[128];
    if (random_fill(raw, sizeof(raw)) != (int64_t)sizeof(raw)) {
        log_error("ip=[%s] no random data for a challenge\n", ip);
        wipe(raw, sizeof(raw));
        set_err(err, "%s", WRONG);
        return 1;
    }
    PL_ASSERT(str_bin_encode_hex(raw, sizeof(raw), cert, cert_size) == 256);
    wipe(raw, sizeof(raw));

    std::string copy;
    {
        std::lock_guard<std::mutex> g(ctx->mu);
        auto it = ctx->users.find(user);
        if (it != ctx->users.end()) copy = it->second->copy;
    }
    if (copy.empty()) {
        // Same answer as for a known user; init3 fails and counts.
        log_warn("ip=[%s] wrong user [%s]\n", ip, ESC(user));
        return 0;
    }
    char plain[LIBPWD_PWD_MAX + 1];
    if (libpwd_base64_rc4_decode(copy.c_str(), ctx->proc_key, plain, sizeof(plain)) == 0)
        libpwd_build_key(user, plain, cert, key, key_size);
    wipe(plain, sizeof(plain));
    wipe_str(copy);
    return 0;
}

int32_t libpwd_check_key(libpwd_ctx *ctx, const char *ip, const char *user, const char *key,
                         const char *expected, char *err)
{
    if (err) err[0] = 0;
    if (!ip) ip = "";
    if (!user) user = "";
    if (!ctx) {
        set_err(err, "%s", WRONG);
        return 1;
    }
    char lock_err[LIBPWD_ERR_SIZE] = "";
    if (ipcheck_check(ctx->hipchk.get(), ip, lock_err, sizeof(lock_err)) == 2) {
        log_warn("ip=[%s] user=[%s] err: %s\n", ip, ESC(user), lock_err);
        set_err(err, "%s", lock_err);
        return 2;
    }
    bool ok = key && expected && strlen(expected) == LIBPWD_KEY_SIZE - 1 &&
              ct_equal(key, expected) && libpwd_user_exists(ctx, user);
    if (!ok) {
        log_warn("ip=[%s] user=[%s] wrong key\n", ip, ESC(user));
        set_err(err, "%s", WRONG);
        ipcheck_login_failed(ctx->hipchk.get(), ip, user);
        return 1;
    }
    ipcheck_login_ok(ctx->hipchk.get(), ip, user);
    log_debug("ip=[%s] user=[%s] login_ok (key)\n", ip, ESC(user));
    return 0;
}

void libpwd_test_process_key(libpwd_ctx *ctx, char *out, size_t size)
{
    if (out && size) str_safecopy_trunc(out, size, ctx ? ctx->proc_key : "");
}

int32_t libpwd_test_user_texts(libpwd_ctx *ctx, const char *user, char *stored, size_t ssize,
                               char *copy, size_t csize)
{
    if (!ctx || !user) return -1;
    std::lock_guard<std::mutex> g(ctx->mu);
    auto it = ctx->users.find(user);
    if (it == ctx->users.end()) return -1;
    if (stored && ssize) str_safecopy_trunc(stored, ssize, it->second->stored.c_str());
    if (copy && csize) str_safecopy_trunc(copy, csize, it->second->copy.c_str());
    return 0;
}

void libpwd_test_set_random(int64_t (*fill)(void *, uint32_t))
{
    g_random.store(fill);
}

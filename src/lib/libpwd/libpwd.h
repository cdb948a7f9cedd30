// The account store: user names with password digests, the per-address
// lock-out, challenge logins and the data the server attaches to each user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpwd/ipcheck.h"

// First text of every login key; the client builds the same key.
constexpr const char *LIBPWD_KEY_PREFIX = "yxLK1";
constexpr size_t LIBPWD_CERT_SIZE = 257;    // challenge: 256 hex digits
constexpr size_t LIBPWD_KEY_SIZE = 41;      // login key: 40 hex digits
constexpr size_t LIBPWD_ERR_SIZE = 256;     // error texts
constexpr size_t LIBPWD_NAME_MAX = 255;     // longest user name
constexpr size_t LIBPWD_PWD_MAX = 1024;     // longest password
constexpr size_t LIBPWD_SHA_TEXT_SIZE = 34; // "{SHA}" + 28 base64 chars + NUL
constexpr size_t LIBPWD_PROC_KEY_LEN = 32;  // process key of the reversible copies

struct libpwd_ctx;

struct libpwd_init_opts {
    const char *user; // default account
    const char *passwd;
    int32_t no_default_user; // 1: make no default account
    const char *login_file;
    uint64_t login_file_size;
    int32_t fail_count;
    int32_t fail_wait_m;
    int32_t table_size;
    int32_t reversible; // keep reversible copies (challenge logins)
    void (*free_data)(void *data);
};

// "{SHA}" and the base64 text of the SHA-1 digest; "" for NULL or "".
char *pwd_sha_text(const char *passwd, char *out, size_t size);
char *pwd_sha_dup(const char *passwd);

libpwd_ctx *libpwd_init(const libpwd_init_opts *opts);
// Wipes every stored text and copy and frees each user's data.
void libpwd_free(libpwd_ctx *ctx);

// A name or password the store takes: not empty, not too long, none of
// ; / \ " ' ? : @ # blank [ ] = or control bytes. On refusal err names the
// refused characters (never the text itself).
bool libpwd_name_ok(const char *name, char *err, size_t err_size);
bool libpwd_pwd_ok(const char *pwd, char *err, size_t err_size);

// The characters of text that names and passwords cannot hold, each once,
// control bytes as \xNN ("" when there are none). Returns out.
char *libpwd_refused_chars(const char *text, char *out, size_t size);

// 0, or -1 with the reason in err (LIBPWD_ERR_SIZE bytes).
int32_t libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *passwd, void *data,
                        char *err);
int32_t libpwd_user_set_pwd(libpwd_ctx *ctx, const char *user, const char *passwd, char *err);
// Removes the user. Its data stays valid until libpwd_free, since sessions
// may still hold it.
int32_t libpwd_user_del(libpwd_ctx *ctx, const char *user);
int32_t libpwd_user_set_data(libpwd_ctx *ctx, const char *user, void *data);
void *libpwd_user_get_data(libpwd_ctx *ctx, const char *user);
bool libpwd_user_exists(libpwd_ctx *ctx, const char *user);
size_t libpwd_user_count(libpwd_ctx *ctx);
// callback(arg, name, data) for every user, under the store's lock.
void libpwd_foreach(libpwd_ctx *ctx, void (*cb)(void *arg, const char *name, void *data),
                    void *arg);

// 0 ok, 1 wrong user or password, 2 locked out; err gets the text.
int32_t libpwd_check_user_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *passwd,
                              char *err);
// A challenge (LIBPWD_CERT_SIZE) and the key that answers it
// (LIBPWD_KEY_SIZE). 0, 1 refused (cert and key ""), 2 locked out. A
// well-formed name that has no account also gets a challenge, with an
// empty key that no answer matches.
int32_t libpwd_challenge_key(libpwd_ctx *ctx, const char *ip, const char *user, char *cert,
                             size_t cert_size, char *key, size_t key_size, char *err);
// 0 ok, 1 wrong key (also for an empty expected key), 2 locked out.
int32_t libpwd_check_key(libpwd_ctx *ctx, const char *ip, const char *user, const char *key,
                         const char *expected, char *err);
// The SHA-1 hex digest of LIBPWD_KEY_PREFIX, user, password and challenge.
char *libpwd_build_key(const char *user, const char *passwd, const char *cert, char *key,
                       size_t size);

// RC4 under the key text, then base64; and back. 0 or -1.
int32_t libpwd_rc4_base64(const char *text, const char *key, char *out, size_t size);
int32_t libpwd_base64_rc4_decode(const char *text, const char *key, char *out, size_t size);

ipcheck *libpwd_ipcheck(libpwd_ctx *ctx);

// Test seams: the process key and a user's stored text and reversible copy;
// the random source of challenges (NULL: the OS secure source).
void libpwd_test_process_key(libpwd_ctx *ctx, char *out, size_t size);
int32_t libpwd_test_user_texts(libpwd_ctx *ctx, const char *user, char *stored, size_t ssize,
                               char *copy, size_t csize);
void libpwd_test_set_random(int64_t (*fill)(void *buf, uint32_t len));

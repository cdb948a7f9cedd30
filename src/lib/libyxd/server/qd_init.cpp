// The login requests. init checks a user and password; init2 hands out a
// challenge certificate and keeps its key in the session; init3 checks the
// answer against that key, which any answer uses up. A successful check
// attaches the account's rights and takes a place among the logged-in
// sessions; with no place left the client is told so and the session
// ends. A failed login is no progress of a connection waiting to log in
// (qd_prelogin.h). Secrets are wiped from the request and the stack before
// the reply goes out.
#include "libyxd/server/qd_init.h"

#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpwd/libpwd.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_prelogin.h"

namespace
{

libpwd_ctx *store(qd_ctx *ctx)
{
    return ctx->conf ? ctx->conf->pwd : g_qd_conf.pwd;
}

enum attach_result { ATTACHED, NO_RIGHTS, NO_ROOM };

// The user becomes the session's: its rights, its name. NO_RIGHTS when the
// account has no rights record (it then cannot log in); NO_ROOM when the
// pool takes no more logged-in sessions: the client is told why, as a
// connection refused at its accept is, and the session ends.
attach_result attach_user(qd_ctx *ctx, const char *user)
{
    auto *r = static_cast<user_rights *>(libpwd_user_get_data(store(ctx), user));
    // The name keys the account's job slots: one that does not fit whole
    // would be another account's.
    if (!r || strnlen(user, sizeof(ctx->user)) >= sizeof(ctx->user)) return NO_RIGHTS;
    ctx->rights = r;
    str_safecopy(ctx->user, sizeof(ctx->user), user);
    if (ctx_login_admit(ctx) < 0) {
        ctx->free_on_exit = true;
        srv_send_errno(ctx, QD_REFUSED_ERRNO, ctx->refusal);
        ctx->send_failed = true; // the connection is done
        return NO_ROOM;
    }
    return ATTACHED;
}

const char *WRONG = "Wrong user or password";

} // namespace

int32_t srv_init(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"user", BLOBMSG_TYPE_STRING},
                                         {"passwd", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    int32_t pr = qd_req_parse(ctx, pol, 2, tb);
    if (pr < 0) {
        log_error("blobmsg_parse failed ret=%d", pr);
        return pr; // nothing sent
    }
    const char *user = blobmsg_get_string(tb[0]);
    char *pwd = blobmsg_get_string(tb[1]);
    char err[LIBPWD_ERR_SIZE] = "";
    int32_t r = libpwd_check_user_pwd(store(ctx), ctx->ip, user, pwd, err);
    str_wipe(pwd);
    if (r == 0) {
        attach_result a = attach_user(ctx, user);
        if (a == NO_ROOM) return 0;
        if (a == ATTACHED) {
            ctx->lkey[0] = 0;
            log_info("yxd init request ok");
        } else {
            r = YXD_LOGIN_REFUSED;
            str_safecopy(err, sizeof(err), WRONG);
        }
    }
    if (srv_reply_reset(ctx, r, r ? err : "") < 0 ||
        blobmsg_add_u32(&ctx->reply, "os_type", 2) < 0) {
        log_error("reply: no memory");
        return 0;
    }
    srv_send_reply(ctx);
    return 0;
}

int32_t srv_init2(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"user", BLOBMSG_TYPE_STRING},
                                         {"ver", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[2];
    int32_t pr = qd_req_parse(ctx, pol, 2, tb);
    if (pr < 0) {
        log_error("blobmsg_parse failed ret=%d", pr);
        return pr; // nothing sent
    }
    // A new challenge replaces whatever an earlier one left.
    explicit_bzero(ctx->login_key, sizeof(ctx->login_key));
    ctx->login_user[0] = 0;
    const char *user = blobmsg_get_string(tb[0]);
    uint32_t ver = blobmsg_get_u32(tb[1]);
    char cert[LIBPWD_CERT_SIZE] = "", key[LIBPWD_KEY_SIZE] = "", err[LIBPWD_ERR_SIZE] = "";
    int32_t r =
        libpwd_challenge_key(store(ctx), ctx->ip, user, cert, sizeof(cert), key, sizeof(key), err);
    if (r == 0) {
        // Whole or not at all: a cut name would be another account's, and
        // an empty one answers no key.
        str_safecopy(ctx->login_user, sizeof(ctx->login_user), user);
        memcpy(ctx->login_key, key, sizeof(ctx->login_key));
    }
    explicit_bzero(key, sizeof(key));
    if (blob_buffer_reset(&ctx->reply, BLOBMSG_TYPE_TABLE) < 0 ||
        blobmsg_add_u32(&ctx->reply, "ver", ver) < 0 ||
        blobmsg_add_u32(&ctx->reply, "errno", (uint32_t)r) < 0 ||
        blobmsg_add_string(&ctx->reply, "cert", r ? "" : cert) < 0 ||
        blobmsg_add_string(&ctx->reply, "errno_str", r ? err : "") < 0) {
        log_error("reply: no memory");
        return 0;
    }
    srv_send_reply(ctx);
    return 0;
}

int32_t srv_init3(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"lkey", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1];
    int32_t pr = qd_req_parse(ctx, pol, 1, tb);
    if (pr < 0) {
        log_error("blobmsg_parse failed ret=%d", pr);
        return pr; // nothing sent
    }
    char *key = blobmsg_get_string(tb[0]);
    // Any answer uses the challenge up.
    char expected[QD_KEY_SIZE];
    memcpy(expected, ctx->login_key, sizeof(expected));
    explicit_bzero(ctx->login_key, sizeof(ctx->login_key));
    char user[QD_USER_SIZE];
    memcpy(user, ctx->login_user, sizeof(user));
    ctx->login_user[0] = 0;
    char err[LIBPWD_ERR_SIZE] = "";
    int32_t r = libpwd_check_key(store(ctx), ctx->ip, user, key, expected, err);
    if (r == 0) {
        attach_result a = attach_user(ctx, user);
        if (a == NO_ROOM) {
            explicit_bzero(expected, sizeof(expected));
            str_wipe(key);
            return 0;
        }
        if (a == ATTACHED) {
            memcpy(ctx->lkey, expected, sizeof(ctx->lkey));
            log_info("yxd init3 request ok");
        } else {
            r = YXD_LOGIN_REFUSED;
            str_safecopy(err, sizeof(err), WRONG);
        }
    }
    explicit_bzero(expected, sizeof(expected));
    str_wipe(key);
    if (srv_reply_reset(ctx, r, r ? err : "") < 0) {
        log_error("reply: no memory");
        return 0;
    }
    srv_send_reply(ctx);
    return 0;
}

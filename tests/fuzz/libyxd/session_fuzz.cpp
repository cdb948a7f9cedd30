// One connection's byte stream into a session that has not logged in, over
// the memory connection: frames, the login gate and the login requests.
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnet/net_conn.h"
#include "libpwd/libpwd.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_server.h"

namespace
{

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_quiet_log();
    libyxd_init();
    qd_conf *c = &g_qd_conf;
    libpwd_free(c->pwd);
    libpwd_init_opts o{};
    o.user = "admin";
    o.passwd = "adminpw";
    o.fail_count = 0; // the fuzzer's guesses must not lock its own address
    o.reversible = 1;
    o.free_data = user_rights_free_cb;
    c->pwd = libpwd_init(&o);
    user_rights *r = user_rights_new();
    // No shell right: a fuzzed remote shell request would run its command.
    r->shell_enable = 0;
    libpwd_user_set_data(c->pwd, "admin", r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    FuzzedDataProvider fdp(data, size);
    qd_ctx *ctx = qd_ctx_new();
    FUZZ_CHECK(ctx);
    net_mem *m = net_mem_new();
    ctx->nc.type = NET_MEM_TYPE;
    ctx->nc.handle = reinterpret_cast<intptr_t>(m);
    ctx->conf = &g_qd_conf;
    strcpy(ctx->ip, "127.0.0.1");
    for (int i = 0; i < 64 && fdp.remaining_bytes(); i++) {
        std::string chunk = fdp.ConsumeRandomLengthString(4096);
        net_mem_write(m, chunk.data(), chunk.size());
        int32_t code = 0;
        int32_t r = srv_recv_request(ctx, &code);
        if (r == SRV_RECV_TIMEOUT) continue;
        if (r != SRV_RECV_OK) break;
        bool was_authed = ctx->authed;
        if (srv_dispatch(ctx, code) != 0) {
            // Only the exit request or the pre-login gate end a session here.
            FUZZ_CHECK(code == YXD_REQ_EXIT || !was_authed || !ctx->nc.handle);
            break;
        }
        // Nothing but a login request passes the gate.
        FUZZ_CHECK(was_authed || code == YXD_REQ_INIT || code == YXD_REQ_INIT2 ||
                   code == YXD_REQ_INIT3 || !ctx->authed || ctx->rights);
    }
    ctx->nc.handle = 0;
    net_mem_free(m);
    qd_ctx_free(ctx);
    return 0;
}

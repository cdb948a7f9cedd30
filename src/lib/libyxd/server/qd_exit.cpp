// The "exit" request.
#include "libyxd/server/qd_exit.h"

#include "libpal/log/log2.h"

int32_t srv_exit(qd_ctx *ctx)
{
    log_debug("ip=%s ==>", ctx->ip);
    return 0;
}

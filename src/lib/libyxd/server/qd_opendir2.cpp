// "opendir2": "opendir" with the directory reader's option bits.
#include "libyxd/server/qd_opendir.h"

int32_t srv_opendir2(qd_ctx *ctx)
{
    return srv_opendir_imp(ctx, true);
}

// The "exit" request.
#pragma once

#include "libyxd/server/qd_ctx.h"

// Takes no attributes and sends no reply; the dispatcher ends the session.
int32_t srv_exit(qd_ctx *ctx);

// Requests on an open file handle.
#pragma once

#include <cstdint>

struct qd_ctx;

// "close" (code 11): {"fd" int64} -> {"errno", "errno_str"}.
int32_t srv_close(qd_ctx *ctx);

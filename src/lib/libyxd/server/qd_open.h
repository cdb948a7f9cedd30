// Open requests: a client gets a file or device handle of its session.
#pragma once

#include <cstdint>

struct qd_ctx;

// "open" (code 10): {"path" string, "mode" int64} -> {"errno", "errno_str",
// "fd" int64}.
int32_t srv_open(qd_ctx *ctx);

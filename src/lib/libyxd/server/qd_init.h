// The three login requests: init (user and password), init2 (a challenge)
// and init3 (the key that answers it).
#pragma once

#include <cstdint>

struct qd_ctx;

int32_t srv_init(qd_ctx *ctx);
int32_t srv_init2(qd_ctx *ctx);
int32_t srv_init3(qd_ctx *ctx);

// Open requests: a client gets a file or device handle of its session.
#pragma once

#include <cstdint>

struct qd_ctx;
struct vf_handle;

// "open" (YXD_REQ_OPEN): {"path" string, "mode" int64} -> {"errno",
// "errno_str", "fd" int64}. The low 32 bits of "mode" are the shared open
// flags.
int32_t srv_open(qd_ctx *ctx);
// "open2" (YXD_REQ_OPEN2): {"path" string, "flag" int32 (portable open
// flags), "mode" int32 (permission bits of a new file)} -> as "open".
int32_t srv_open2(qd_ctx *ctx);
// "wopen" (YXD_REQ_WOPEN): {"path", "desire_access", "share_mode",
// "sec_attrib", "creat_disp", "flag_attrib", "temp_handle"} -> as "open".
int32_t srv_wopen(qd_ctx *ctx);

// ---- shared by the three ----
// Gives a new handle the session's handle timeouts (0: none).
void qd_open_set_timeouts(qd_ctx *ctx, vf_handle *h);
// Sends {"errno", "errno_str", "fd"}; fd 0 for a failed open.
int32_t qd_open_reply(qd_ctx *ctx, int32_t eno, const char *text, uint32_t fd);

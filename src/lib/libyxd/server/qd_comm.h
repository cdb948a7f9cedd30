// Request frames, the request table and dispatch.
//
// Frame: "Y" "X", the version (1 in requests, 2 in replies), the request
// code (0xFF in replies), then the message, whose first word (the root's
// id_len) gives its length L in bits 0-23. The body after the first word is
// ((L + 3) & ~3) - 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/msg/blobmsg.h"
#include "libpal/os/os_pathat.h"
#include "libyxd/server/qd_ctx.h"

struct errp;

// Results of srv_recv_request.
enum : int32_t {
    SRV_RECV_OK = 0,
    SRV_RECV_READ_ERROR = 1, // read error, stopped or closed connection
    SRV_RECV_BAD_MAGIC = 2,
    SRV_RECV_TIMEOUT = 3, // nothing of the head arrived
    SRV_RECV_NO_MEMORY = 5,
    SRV_RECV_BAD_LEN = 8, // short head, invalid length or short body
};

// Until login, a message longer than this ends the session: no login
// message comes near it, and a whole frame of it fits the buffer of bytes
// received ahead, where the pre-login loop leaves it for the session.
constexpr size_t QD_PRELOGIN_MAX_MSG = QD_RX_SIZE - 4;

// A request handler. It parses the request in the receive buffer, does the
// work and sends its own reply (or, where its request says so, none). Its
// result is no status for the client: what went wrong travels in the
// reply's "errno" and "errno_str". The dispatcher reads it for exit only
// (0: the session ends); others return the send result (0 sent, non-zero
// not sent) or a negative value when nothing was sent.
using srv_cmd_fn = int32_t (*)(qd_ctx *ctx);
struct srv_cmd {
    const char *name;
    int32_t code;       // YXD_REQ_*; -1 ends the table
    srv_cmd_fn handler; // NULL: answered like a code not in the table
};
// The request table (qd_cmd_table.cpp), complete as built and scanned from
// the top: the data requests come first.
extern srv_cmd srv_cmd_table[];
constexpr int32_t SRV_CMD_COUNT = 36;

const srv_cmd *srv_cmd_find(int32_t code);
// Test seam: puts a handler (NULL: none) in the row of a code and returns
// the one it had, NULL for a code not in the table.
srv_cmd_fn srv_cmd_set_handler(int32_t code, srv_cmd_fn fn);

// Reads one frame into the receive buffer; *code is its request code.
int32_t srv_recv_request(qd_ctx *ctx, int32_t *code);
// The payload of the last request's root and its length: max(0, L - 4),
// never past the bytes received.
const void *qd_req_data(const qd_ctx *ctx);
size_t qd_req_len(const qd_ctx *ctx);
// The strict parse of the last request.
int32_t qd_req_parse(const qd_ctx *ctx, const blobmsg_policy *policy, int32_t count,
                     blob_attr **tb);

// ---- the path of a request ----

// Room for a request's path text with its NUL; a longer text is refused
// as too long, never cut.
constexpr size_t QD_PATH_SIZE = 4096;

// A handler's path: the request's text and the entry the rule check
// reached (the handler acts through at only; qd_check.h).
struct qd_req_path {
    char text[QD_PATH_SIZE] = "";
    os_pathat at;
};

// access for qd_req_path_take when the handler runs a check of its own
// (the open requests, whose flags choose the access).
constexpr uint32_t QD_PATH_UNCHECKED = 0;

// The first step of every handler that takes a path: the text of attr (a
// string attribute) copied whole into p->text and, unless access is
// QD_PATH_UNCHECKED, judged by the session's rules for access
// (check_rule_allowed_2, which may rewrite p->text to its Unix form). True
// when the handler may go on. False with e (never NULL) holding the cause:
// -120 "The filename or extension is too long." for a text of
// QD_PATH_SIZE bytes or more (p->text stays empty, nothing is judged), or
// the check's refusal.
bool qd_req_path_take(qd_ctx *ctx, const blob_attr *attr, uint32_t access, qd_req_path *p,
                      errp *e);
// The same length rule for a path text that reaches a handler another way
// (a field of an argument text, a handle's name): false with e set to -120
// when text is QD_PATH_SIZE bytes or longer.
bool qd_path_fits(const char *text, errp *e);
// The same step for a path text that reaches a handler another way (the
// sub-commands of ioctl and ioctl2, listings, batches, rsync jobs, a
// handle's name): the length rule, then the session's rules for access on
// a copy of text (the caller's text stays as it is). True with out holding
// the judged path; false with e (ctx->err when NULL) holding the cause, the
// status the handlers give for the same name.
bool qd_path_step(qd_ctx *ctx, const char *text, uint32_t access, os_pathat *out,
                  errp *e = nullptr);

// Sends a reply frame of the message root (len: its padded length). 0, 1
// when the frame did not go out whole (the session then ends), 8 for a
// length below 4.
int32_t yxd_send_request(qd_ctx *ctx, const blob_attr *root, size_t len);
// Sends the message in the reply buffer whose last field's value, count
// bytes at data (inside the buffer), is filled slice by slice as it goes
// out: fill(user, dst, done, len) puts the len bytes from done at dst and
// returns len. The wire bytes are those of srv_send_reply once the data is
// in; the buffer itself does not keep them (the slices take turns in the
// first two slices' room). From three slices on, fill runs on a helper
// thread, one call at a time and in order, one slice ahead of the sending.
// 0, or 1 when the frame did not go out whole (a short fill included, which
// the caller tells of; the session then ends).
int32_t srv_send_reply_sliced(qd_ctx *ctx, void *data, size_t count, size_t slice,
                              int32_t (*fill)(void *user, void *dst, size_t done, size_t len),
                              void *user);
// Begins the reply in the reply buffer with "errno" and "errno_str".
int32_t srv_reply_reset(qd_ctx *ctx, int32_t eno, const char *text);
// Begins the reply for a handler's result: errno 0 when r is 0; otherwise the
// cause the handler recorded in ctx->err, VERR_GENERAL_FAILURE when it
// recorded none, with the recorded text or the code's own. 0 or -1 (no memory).
int32_t srv_reply_result(qd_ctx *ctx, int32_t r);
// Sends the message in the reply buffer.
int32_t srv_send_reply(qd_ctx *ctx);
// A reply of only "errno" and "errno_str".
int32_t srv_send_errno(qd_ctx *ctx, int32_t eno, const char *text);

// Runs one received request: the login gate, the table lookup, the handler.
// 0: serve the next request; 1: the session ends.
int32_t srv_dispatch(qd_ctx *ctx, int32_t code);

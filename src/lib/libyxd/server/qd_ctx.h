// The server's record of one client connection (a session).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_conn.h"
#include "libpack/codec/zcomp.h"
#include "libpack/msg/blobmsg.h"
#include "libpal/comm/verr.h"

// First capacity of the receive buffer: 1 MiB + 16.
constexpr size_t QD_RECV_BUF_SIZE = 0x100010;
constexpr size_t QD_IP_SIZE = 80;

struct qd_ctx {
    net_conn nc;          // the connection, with its read timeout and req_stop
    bool tls;             // accepted on the yxps listener
    uint8_t cli_ver;      // version byte of the first request frame; 0 until then
    char ip[QD_IP_SIZE];  // peer address without the port
    bool authed;          // set by a successful login
    bool shell_mode;      // the connection was handed to a remote shell
    uint8_t *recv_buf;    // the last request message, root word at offset 0
    size_t recv_cap;      // bytes allocated
    size_t recv_len;      // padded length of the last message
    blob_buf reply;       // every reply is built here
    zcomp pack;           // codec of packed read replies and unpacked writes
    uint64_t reply_count; // replies sent (send attempts)
    bool free_on_exit;    // free the record when the connection ends
    bool send_failed;     // a reply went out incomplete: the session ends
    uint64_t last_active; // monotonic ms of the last request or transfer
    errp err;             // the last request's error
};

// Fills a zeroed record: last activity now, free_on_exit set, the receive
// buffer and an empty reply. 0, or -1 without memory.
int32_t ctx_item_init(qd_ctx *ctx);
// Releases what the record holds and closes its connection.
void ctx_item_exit_func(qd_ctx *ctx);
// last activity = now
void ctx_touch(qd_ctx *ctx);

// A record of its own (os_malloc0 + ctx_item_init), and its release.
qd_ctx *qd_ctx_new();
void qd_ctx_free(qd_ctx *ctx);

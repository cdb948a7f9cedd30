// Request frames, the request table and dispatch.
#include "libyxd/server/qd_comm.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libpal/basic/atomic_field.h"
#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_thread.h"
#include "libpack/msg/yx_frame.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_trace.h"

namespace
{

srv_cmd *find_entry(int32_t code)
{
    for (srv_cmd *c = srv_cmd_table; c->code != -1; ++c)
        if (c->code == code) return c;
    return nullptr;
}

bool conn_open(const qd_ctx *ctx)
{
    return ctx->nc.handle != 0 && !ctx->send_failed;
}

// The data of a sliced reply, read slice by slice into two places at the
// start of the data field that take turns: slice k goes to slot k % 2.
// With a helper thread, the read of slice k + 1 runs while slice k goes
// out; fill is then called on that thread, one call at a time, in order.
struct slice_reader {
    int32_t (*fill)(void *user, void *dst, size_t done, size_t len);
    void *user;
    uint8_t *d;
    size_t count, slice;
    bool inline_reads = true;
    std::mutex mu;
    std::condition_variable cv;
    size_t filled = 0;   // slices read so far
    size_t released = 0; // slices sent, whose slot may be read into again
    bool stopped = false;
    int32_t got[2] = {0, 0};

    uint8_t *slot(size_t k) const { return d + (k % 2) * slice; }

    // The bytes slice k (n bytes from done) was read with, once read.
    int32_t take(size_t k, size_t done, size_t n)
    {
        if (inline_reads) return fill(user, slot(k), done, n);
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return filled > k; });
        return got[k % 2];
    }
    // Slice k went out: its slot is free again.
    void sent(size_t k)
    {
        if (inline_reads) return;
        std::lock_guard<std::mutex> g(mu);
        released = k + 1;
        cv.notify_all();
    }
    // No more slices are taken: the helper ends after its current read.
    void stop()
    {
        std::lock_guard<std::mutex> g(mu);
        stopped = true;
        cv.notify_all();
    }
};

void *read_slices(void *arg)
{
    auto *rd = static_cast<slice_reader *>(arg);
    for (size_t k = 0, done = 0; done < rd->count; k++) {
        size_t n = rd->count - done < rd->slice ? rd->count - done : rd->slice;
        {
            std::unique_lock<std::mutex> g(rd->mu);
            rd->cv.wait(g, [&] { return rd->stopped || k < rd->released + 2; });
            if (rd->stopped) break;
        }
        int32_t got = rd->fill(rd->user, rd->slot(k), done, n);
        std::lock_guard<std::mutex> g(rd->mu);
        rd->got[k % 2] = got;
        rd->filled = k + 1;
        rd->cv.notify_all();
        if (got != static_cast<int32_t>(n)) break;
        done += n;
    }
    return nullptr;
}

} // namespace

const srv_cmd *srv_cmd_find(int32_t code)
{
    return find_entry(code);
}

srv_cmd_fn srv_cmd_set_handler(int32_t code, srv_cmd_fn fn)
{
    srv_cmd *c = find_entry(code);
    if (!c) return nullptr;
    srv_cmd_fn old = c->handler;
    c->handler = fn;
    return old;
}

int32_t srv_recv_request(qd_ctx *ctx, int32_t *code)
{
    PL_CHK_ASSERT(ctx && code, SRV_RECV_READ_ERROR);
    if (ctx->send_failed) return SRV_RECV_READ_ERROR;
    PL_CHK_ASSERT(ctx->rx_buf, SRV_RECV_NO_MEMORY);
    // Once logged in, the session's thread alone uses its socket: a plain
    // one then waits for the next request in the kernel, one receive per
    // request (a session that cannot stays with waits of its own).
    if (ctx->authed && !ctx->waits_chosen) {
        ctx->waits_chosen = true;
        if (!ctx->tls && !ctx->nc.ssl && ctx->nc.handle &&
            (ctx->nc.type == NET_SOCK_TYPE || ctx->nc.type == NET_SOCK_ALT_TYPE) &&
            net_sock_wait_in_kernel(&ctx->nc) != 0)
            log_debug("ip=%s: the socket keeps its own waits [%s]", ctx->ip, net_errstr(&ctx->nc));
    }
    // The head, with as much of what follows as one receive brings.
    uint8_t head[YX_FRAME_HEAD_SIZE];
    size_t have = ctx->rx_end - ctx->rx_pos;
    if (have < sizeof head) {
        memmove(ctx->rx_buf, ctx->rx_buf + ctx->rx_pos, have);
        ctx->rx_pos = 0;
        ctx->rx_end = have;
        int32_t r = net_read_min(&ctx->nc, ctx->rx_buf + have, sizeof head - have, QD_RX_SIZE - have);
        if (r < 0) return SRV_RECV_READ_ERROR;
        ctx->rx_end += static_cast<size_t>(r);
        if (ctx->rx_end == 0) return SRV_RECV_TIMEOUT;
        if (ctx->rx_end < sizeof head) {
            log_error("net_read head len=%d need=%d", static_cast<int32_t>(ctx->rx_end),
                      static_cast<int32_t>(sizeof head));
            ctx->rx_pos = ctx->rx_end = 0;
            return SRV_RECV_BAD_LEN;
        }
    }
    memcpy(head, ctx->rx_buf + ctx->rx_pos, sizeof head);
    ctx->rx_pos += sizeof head;
    if (!yx_frame_magic_ok(head)) {
        log_error("magic error %02x %02x", head[0], head[1]);
        return SRV_RECV_BAD_MAGIC;
    }
    if (ctx->cli_ver == 0) ctx->cli_ver = head[YX_FRAME_VERSION];
    *code = head[YX_FRAME_CODE];
    size_t len = yx_frame_root_len(head + YX_FRAME_ROOT_WORD);
    if (len == 0) {
        log_error("recv_len=%d < 4", 0);
        return SRV_RECV_BAD_LEN;
    }
    // A root length of 1 to 3 is an empty message.
    size_t padded = len < 4 ? 4 : (len + 3) & ~static_cast<size_t>(3);
    if (!ctx->authed && padded > QD_PRELOGIN_MAX_MSG) {
        log_error("ip=%s recv_len=%d too long before login", ctx->ip, static_cast<int32_t>(len));
        return SRV_RECV_BAD_LEN;
    }
    if (padded + 4 > ctx->recv_cap) {
        auto *p = static_cast<uint8_t *>(os_malloc(padded + 4));
        if (!p) {
            log_error("malloc %d failed", static_cast<int32_t>(padded + 4));
            return SRV_RECV_NO_MEMORY;
        }
        os_free(ctx->recv_buf);
        ctx->recv_buf = p;
        ctx->recv_cap = padded + 4;
    }
    // The message of an earlier frame must never be taken for this one.
    ctx->recv_len = 0;
    size_t body = padded - 4;
    // What came with the head first, then the rest straight into place.
    size_t ahead = ctx->rx_end - ctx->rx_pos;
    size_t from_rx = ahead < body ? ahead : body;
    memcpy(ctx->recv_buf + 4, ctx->rx_buf + ctx->rx_pos, from_rx);
    ctx->rx_pos += from_rx;
    if (ctx->rx_pos == ctx->rx_end) ctx->rx_pos = ctx->rx_end = 0;
    if (body > from_rx) {
        int32_t r = net_read(&ctx->nc, ctx->recv_buf + 4 + from_rx, body - from_rx);
        if (r < 0) {
            log_error("net_read len=%d error: [%s]", static_cast<int32_t>(body),
                      net_errstr(&ctx->nc));
            return SRV_RECV_READ_ERROR;
        }
        if (static_cast<size_t>(r) != body - from_rx) {
            log_error("net_read len=%d need=%d", static_cast<int32_t>(from_rx) + r,
                      static_cast<int32_t>(body));
            return SRV_RECV_BAD_LEN;
        }
    }
    memcpy(ctx->recv_buf, head + YX_FRAME_ROOT_WORD, 4);
    ctx->recv_len = padded;
    return SRV_RECV_OK;
}

const void *qd_req_data(const qd_ctx *ctx)
{
    return ctx->recv_buf ? ctx->recv_buf + 4 : nullptr;
}

size_t qd_req_len(const qd_ctx *ctx)
{
    if (!ctx->recv_buf || ctx->recv_len < 4) return 0;
    size_t len = yx_frame_root_len(ctx->recv_buf);
    if (len < 4) return 0;
    len -= 4;
    return len < ctx->recv_len - 4 ? len : ctx->recv_len - 4;
}

int32_t qd_req_parse(const qd_ctx *ctx, const blobmsg_policy *policy, int32_t count, blob_attr **tb)
{
    return blobmsg_parse(policy, count, tb, qd_req_data(ctx), qd_req_len(ctx));
}

namespace
{

bool too_long(errp *e)
{
    ERRP_SET(e, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    return false;
}

} // namespace

bool qd_path_fits(const char *text, errp *e)
{
    return !text || strnlen(text, QD_PATH_SIZE) < QD_PATH_SIZE || too_long(e);
}

bool qd_req_path_take(qd_ctx *ctx, const blob_attr *attr, uint32_t access, qd_req_path *p,
                      errp *e)
{
    p->text[0] = 0;
    p->at = os_pathat();
    const char *s = attr ? blobmsg_get_string(attr) : nullptr;
    size_t room = attr ? blobmsg_data_len(attr) : 0;
    size_t len = s ? strnlen(s, room) : 0;
    if (len >= QD_PATH_SIZE) return too_long(e);
    if (len) memcpy(p->text, s, len);
    p->text[len] = 0;
    if (access == QD_PATH_UNCHECKED) return true;
    return check_rule_allowed_2(ctx, p->text, access, &p->at, e);
}

bool qd_path_step(qd_ctx *ctx, const char *text, uint32_t access, os_pathat *out, errp *e)
{
    if (!e) e = &ctx->err;
    *out = os_pathat();
    if (!text) text = "";
    size_t len = strnlen(text, QD_PATH_SIZE);
    if (len >= QD_PATH_SIZE) return too_long(e);
    char work[QD_PATH_SIZE];
    memcpy(work, text, len + 1);
    return check_rule_allowed_2(ctx, work, access, out, e);
}

int32_t yxd_send_request(qd_ctx *ctx, const blob_attr *root, size_t len)
{
    PL_CHK_ASSERT(ctx && root, SRV_RECV_BAD_LEN);
    qd_trace_write(ctx);
    ctx->reply_count++;
    if (len < 4) {
        log_error("reqest need len >= 4 [len=%d]", static_cast<int32_t>(len));
        return SRV_RECV_BAD_LEN;
    }
    if (len > BLOB_ATTR_MAX_LEN + 1) {
        log_error("reqest len=%zu too long", len);
        return SRV_RECV_BAD_LEN;
    }
    int32_t w;
    if (root == blob_buffer_root(&ctx->reply) && len <= ctx->reply.buflen) {
        // The reply buffer keeps room for the head in front of the root:
        // head and body go out in one write.
        uint8_t *p =
            reinterpret_cast<uint8_t *>(const_cast<blob_attr *>(root)) - YX_FRAME_ROOT_WORD;
        yx_frame_put_prefix(p, YX_FRAME_REPLY_VERSION, YX_FRAME_REPLY_CODE);
        w = net_write(&ctx->nc, p, len + YX_FRAME_ROOT_WORD);
        if (w != static_cast<int32_t>(len + YX_FRAME_ROOT_WORD)) {
            log_error("net_write data len=%d error",
                      static_cast<int32_t>(len + YX_FRAME_ROOT_WORD));
            ctx->send_failed = true;
            return 1;
        }
        return 0;
    }
    uint8_t head[YX_FRAME_HEAD_SIZE];
    yx_frame_put_prefix(head, YX_FRAME_REPLY_VERSION, YX_FRAME_REPLY_CODE);
    memcpy(head + YX_FRAME_ROOT_WORD, root, 4);
    w = net_write(&ctx->nc, head, sizeof head);
    if (w != static_cast<int32_t>(sizeof head)) {
        log_error("net_write head len=%d error", static_cast<int32_t>(sizeof head));
        ctx->send_failed = true;
        return 1;
    }
    if (len > 4) {
        w = net_write(&ctx->nc, reinterpret_cast<const uint8_t *>(root) + 4, len - 4);
        if (w != static_cast<int32_t>(len - 4)) {
            log_error("net_write data len=%d error", static_cast<int32_t>(len - 4));
            ctx->send_failed = true;
            return 1;
        }
    }
    return 0;
}

int32_t srv_send_reply_sliced(qd_ctx *ctx, void *data, size_t count, size_t slice,
                              int32_t (*fill)(void *user, void *dst, size_t done, size_t len),
                              void *user)
{
    PL_CHK_ASSERT(ctx && data && fill && slice, SRV_RECV_BAD_LEN);
    qd_trace_write(ctx);
    ctx->reply_count++;
    auto *root = reinterpret_cast<uint8_t *>(blob_buffer_root(&ctx->reply));
    size_t len = blob_buffer_len(&ctx->reply);
    auto *d = static_cast<uint8_t *>(data);
    size_t at = static_cast<size_t>(d - root);
    PL_CHK_ASSERT(root && at >= 4 && at + count <= len && len <= ctx->reply.buflen, SRV_RECV_BAD_LEN);
    uint8_t *p = root - YX_FRAME_ROOT_WORD;
    yx_frame_put_prefix(p, YX_FRAME_REPLY_VERSION, YX_FRAME_REPLY_CODE);
    slice_reader rd{fill, user, d, count, slice};
    // From three slices on, a helper thread reads each slice while the one
    // before goes out; without it (fewer slices, or no thread to be had)
    // each slice is read just before it goes out.
    os_thread *th = count > 2 * slice ? os_thread_init("reply_rd", read_slices, &rd, 0) : nullptr;
    rd.inline_reads = th == nullptr;
    size_t tail = len - at - count;
    int32_t result = 0;
    for (size_t k = 0, done = 0; done < count; k++) {
        size_t n = count - done < slice ? count - done : slice;
        uint8_t *buf = rd.slot(k);
        int32_t got = rd.take(k, done, n);
        if (got != static_cast<int32_t>(n)) {
            // A slice that reads short (its file shrank) is the caller's to
            // tell; one that fails is told here.
            if (got < 0)
                log_error("read of slice at %zu len=%zu failed: reply of %zu bytes not sent whole",
                          done, n, count);
            result = 1;
            break;
        }
        done += n;
        // The first write carries the fields before the data, the last one
        // the padding after it.
        uint8_t *from = k == 0 ? p : buf;
        uint8_t *end = buf + n;
        if (done == count) {
            memmove(end, root + at + count, tail);
            end += tail;
        }
        int32_t w = net_write(&ctx->nc, from, static_cast<size_t>(end - from));
        if (w != static_cast<int32_t>(end - from)) {
            log_error("net_write data len=%d error", static_cast<int32_t>(len + 4));
            result = 1;
            break;
        }
        rd.sent(k);
    }
    if (th) {
        rd.stop();
        os_thread_wait(th, -1, nullptr);
        os_thread_free(th);
    }
    if (result) ctx->send_failed = true;
    return result;
}

int32_t srv_reply_reset(qd_ctx *ctx, int32_t eno, const char *text)
{
    if (blob_buffer_reset(&ctx->reply, BLOBMSG_TYPE_TABLE) < 0) return -1;
    if (blobmsg_add_u32(&ctx->reply, "errno", static_cast<uint32_t>(eno)) < 0) return -1;
    if (blobmsg_add_string(&ctx->reply, "errno_str", text ? text : "") < 0) return -1;
    return 0;
}

int32_t srv_reply_result(qd_ctx *ctx, int32_t r)
{
    if (r == 0) return srv_reply_reset(ctx, 0, "");
    int32_t eno = ctx->err.code ? ctx->err.code : VERR_GENERAL_FAILURE;
    return srv_reply_reset(ctx, eno, ctx->err.msg[0] ? ctx->err.msg : verr2str(eno));
}

int32_t srv_send_reply(qd_ctx *ctx)
{
    return yxd_send_request(ctx, blob_buffer_root(&ctx->reply), blob_buffer_len(&ctx->reply));
}

int32_t srv_send_errno(qd_ctx *ctx, int32_t eno, const char *text)
{
    if (srv_reply_reset(ctx, eno, text) < 0) {
        log_error("reply errno=%d: no memory", eno);
        return -1;
    }
    return srv_send_reply(ctx);
}

int32_t srv_dispatch(qd_ctx *ctx, int32_t code)
{
    srv_cmd *cmd = find_entry(code);
    if (!ctx->authed && code != YXD_REQ_INIT && code != YXD_REQ_INIT2 && code != YXD_REQ_INIT3) {
        char num[16];
        snprintf(num, sizeof num, "%d", code);
        log_error("ip=%s cmd=%s error: need to be certified first", ctx->ip, cmd ? cmd->name : num);
        ctx->free_on_exit = true;
        return 1;
    }
    if (!cmd || !cmd->handler) {
        srv_send_errno(ctx, YXD_ERRNO_UNKNOWN_REQUEST, YXD_UNSUPPORTED_TEXT);
        log_warn("unsupported code = %d", code);
        return conn_open(ctx) ? 0 : 1;
    }
    ctx_touch(ctx);
    // Whatever this request replies, it is no longer a read sent from a file.
    ctx->redo.on = false;
    // The handler fills the request's trace line; it is written once here,
    // or as the reply goes out.
    qd_trace_start(ctx, ctx->last_active);
    int32_t r = cmd->handler(ctx);
    qd_trace_finish(ctx);
    if (code == YXD_REQ_EXIT && r == 0) {
        log_info("cmd exit...");
        pl_atomic_store(ctx->free_on_exit, true); // read by others' max_clients
        return 1;
    }
    if (ctx->shell_mode) {
        log_info("shell_mode exit");
        return 1;
    }
    return conn_open(ctx) ? 0 : 1;
}

// The frame reader and dispatch on arbitrary connection input: the bytes go
// into one end of a socket pair, a stand-in session loop serves the other
// with stub handlers that run strict parses, and the replies that come back
// are checked frame by frame.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "libpal/log/log2.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_comm.h"

namespace
{

int32_t stub_init(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"user", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) < 0) return -1;
    ctx->authed = true;
    srv_reply_reset(ctx, 0, "");
    blobmsg_add_string(&ctx->reply, "user", blobmsg_get_string(tb[0]));
    srv_send_reply(ctx);
    return 0;
}

int32_t stub_parse(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {
        {"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[3];
    if (qd_req_parse(ctx, pol, 3, tb) < 0) return -1;
    srv_reply_reset(ctx, 0, "");
    blobmsg_add_u64(&ctx->reply, "fd", blobmsg_get_u64(tb[0]));
    blobmsg_put_field(&ctx->reply, BLOBMSG_TYPE_BINARY, "data", blobmsg_data(tb[2]),
                      blobmsg_data_len(tb[2]));
    srv_send_reply(ctx);
    return 0;
}

int32_t stub_shell(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"cmd", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) == 0) ctx->shell_mode = true;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_set_level(nullptr, LOG_LV_CRIT);
    srv_cmd_set_handler(YXD_REQ_INIT, stub_init);
    srv_cmd_set_handler(YXD_REQ_PREAD, stub_parse);
    srv_cmd_set_handler(YXD_REQ_WRITE, stub_parse);
    srv_cmd_set_handler(YXD_REQ_IOCTL, stub_shell);
    // The frame reader and the dispatch are under test, not the handlers:
    // these rows answer as unknown requests instead of running the real
    // logins, reads, writes, opens and ioctl2 on a session without settings.
    for (int32_t code : {YXD_REQ_INIT2, YXD_REQ_INIT3, YXD_REQ_READ, YXD_REQ_PWRITE, YXD_REQ_OPEN,
                         YXD_REQ_CLOSE, YXD_REQ_IOCTL2})
        srv_cmd_set_handler(code, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (size && write(sv[0], data, size) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[0], SHUT_WR);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);

    qd_ctx *ctx = qd_ctx_new();
    FUZZ_CHECK(ctx);
    ctx->nc.type = NET_SOCK_TYPE;
    ctx->nc.handle = sv[1] + 1;
    ctx->nc.timeout = 50;
    for (int i = 0; i < 100000; ++i) {
        int32_t code = 0;
        int32_t r = srv_recv_request(ctx, &code);
        // Before login the buffer never grows; after it, never past a frame.
        FUZZ_CHECK(ctx->authed || ctx->recv_cap == QD_RECV_BUF_SIZE);
        FUZZ_CHECK(ctx->recv_cap <= BLOB_ATTR_MAX_LEN + 8 || ctx->recv_cap == QD_RECV_BUF_SIZE);
        if (r == SRV_RECV_TIMEOUT) continue;
        if (r != SRV_RECV_OK) break;
        FUZZ_CHECK(qd_req_len(ctx) + 4 <= ctx->recv_len);
        if (srv_dispatch(ctx, code)) break;
    }
    uint64_t replies = ctx->reply_count;
    bool failed = ctx->send_failed;
    qd_ctx_free(ctx);

    // Every reply is a whole frame of version 2, code 0xFF, beginning with
    // "errno"; one per send.
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    close(sv[0]);
    size_t off = 0;
    uint64_t frames = 0;
    while (off < out.size()) {
        FUZZ_CHECK(out.size() - off >= 8);
        FUZZ_CHECK(memcmp(&out[off], "YX\x02\xff", 4) == 0);
        uint32_t word;
        memcpy(&word, &out[off + 4], 4);
        word = __builtin_bswap32(word);
        size_t len = word & BLOB_ATTR_LEN_MASK;
        FUZZ_CHECK(len >= 4 && (len & 3) == 0 && off + 4 + len <= out.size());
        blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
        blob_attr *tb[2];
        FUZZ_CHECK(blobmsg_parse(pol, 2, tb, &out[off + 8], len - 4) == 0);
        off += 4 + len;
        frames++;
    }
    FUZZ_CHECK(failed || frames == replies);
    return 0;
}

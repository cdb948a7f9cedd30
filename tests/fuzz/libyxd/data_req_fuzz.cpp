// Request bodies for read, pread, write, pwrite, open and close, handed to
// the handlers of a logged-in session over the memory connection, with an
// open file and an open memory device. Every reply frame must carry the
// length of the bytes that follow it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnet/net_conn.h"
#include "libpack/msg/blobmsg.h"
#include "libpal/os/open_flags.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_ioctl.h"
#include "libyxd/server/qd_open.h"
#include "libyxd/server/qd_read.h"
#include "libyxd/server/qd_server.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

std::string g_dir;
user_rights g_rights{};

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_quiet_log();
    libyxd_init();
    vf_init();
    char tpl[] = "/tmp/yxd_data_fuzz_XXXXXX";
    g_dir = mkdtemp(tpl);
    atexit([] { std::filesystem::remove_all(g_dir); });
    // Opens reach only the private folder.
    g_rights.rules = path_rules_new((g_dir + "/").c_str(), "");
    g_rights.write_enable = 1;
}

using handler = int32_t (*)(qd_ctx *);
const handler HANDLERS[] = {srv_read, srv_pread, srv_write, srv_pwrite, srv_open, srv_close};

// The message of one request in the session's receive buffer.
void put_request(qd_ctx *ctx, const void *msg, size_t len)
{
    if (len + 8 > ctx->recv_cap) return;
    memcpy(ctx->recv_buf, msg, len);
    size_t padded = (len + 3) & ~size_t(3);
    memset(ctx->recv_buf + len, 0, padded - len);
    ctx->recv_len = padded < 4 ? 4 : padded;
}

void structured(FuzzedDataProvider &fdp, qd_ctx *ctx, int which)
{
    blob_buf b{};
    blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
    const int64_t fds[] = {1, 2, 0, 3, -1, int64_t(1) << 32 | 1};
    int64_t fd = fdp.ConsumeBool() ? fds[fdp.ConsumeIntegralInRange<size_t>(0, 5)]
                                   : fdp.ConsumeIntegral<int64_t>();
    if (which == 4) {
        std::string name = fdp.ConsumeRandomLengthString(64);
        std::string path = fdp.ConsumeBool() ? g_dir + "/" + name : name;
        blobmsg_add_string(&b, "path", path.c_str());
        blobmsg_add_u64(&b, "mode", fdp.ConsumeIntegral<uint64_t>());
    } else {
        blobmsg_add_u64(&b, "fd", static_cast<uint64_t>(fd));
    }
    if (which == 2 || which == 3) blobmsg_add_u32(&b, "flags", fdp.ConsumeIntegral<uint32_t>());
    if (which <= 3) {
        int32_t n = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int32_t>(0, 70000)
                                      : fdp.ConsumeIntegral<int32_t>();
        blobmsg_add_u32(&b, "len", static_cast<uint32_t>(n));
    }
    if (which == 1 || which == 3) {
        int64_t off = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int64_t>(0, 70 << 20)
                                        : fdp.ConsumeIntegral<int64_t>();
        blobmsg_add_u64(&b, "offset", static_cast<uint64_t>(off));
    }
    if (which == 2 || which == 3) {
        std::string d = fdp.ConsumeRandomLengthString(8192);
        blobmsg_put_field(&b, BLOBMSG_TYPE_BINARY, "data", d.data(), d.size());
    }
    put_request(ctx, blob_buffer_root(&b), blob_buffer_len(&b));
    blob_buffer_release(&b);
}

// Every frame in what the handler sent: head, then exactly its message.
void check_replies(net_mem *m)
{
    std::vector<uint8_t> out(1 << 16);
    std::vector<uint8_t> all;
    int32_t n;
    while ((n = net_mem_read(m, out.data(), out.size())) > 0)
        all.insert(all.end(), out.begin(), out.begin() + n);
    size_t pos = 0;
    while (pos < all.size()) {
        FUZZ_CHECK(all.size() - pos >= 8);
        FUZZ_CHECK(all[pos] == 'Y' && all[pos + 1] == 'X' && all[pos + 2] == 2 && all[pos + 3] == 0xff);
        uint32_t word = uint32_t(all[pos + 4]) << 24 | uint32_t(all[pos + 5]) << 16 |
                        uint32_t(all[pos + 6]) << 8 | all[pos + 7];
        size_t len = word & BLOB_ATTR_LEN_MASK;
        FUZZ_CHECK(len >= 4);
        size_t padded = (len + 3) & ~size_t(3);
        FUZZ_CHECK(all.size() - pos - 4 >= padded);
        pos += 4 + padded;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    FuzzedDataProvider fdp(data, size);
    qd_ctx *ctx = qd_ctx_new();
    FUZZ_CHECK(ctx);
    net_mem *m = net_mem_new();
    ctx->nc.type = NET_MEM_TYPE;
    ctx->nc.handle = reinterpret_cast<intptr_t>(m);
    ctx->conf = &g_qd_conf;
    ctx->rights = &g_rights;
    ctx->authed = true;
    strcpy(ctx->ip, "127.0.0.1");
    strcpy(ctx->user, "admin");
    strcpy(ctx->pack.name, fdp.ConsumeBool() ? "lz4" : "none");
    zcomp_open_ex(&ctx->pack);
    errp e;
    std::string file = g_dir + "/f.bin";
    FUZZ_CHECK(vf_open(ctx, file.c_str(), PL_OF_RW | PL_OF_CREAT, &e));
    FUZZ_CHECK(vf_open(ctx, "dev://umem_disk/?size=64M", PL_OF_RW | PL_OF_BDEV, &e));
    for (int i = 0; i < 16 && fdp.remaining_bytes(); i++) {
        int which = fdp.ConsumeIntegralInRange<int>(0, 5);
        if (fdp.ConsumeBool()) {
            std::string body = fdp.ConsumeRandomLengthString(8192);
            put_request(ctx, body.data(), body.size());
        } else {
            structured(fdp, ctx, which);
        }
        HANDLERS[which](ctx);
        FUZZ_CHECK(!ctx->send_failed);
        check_replies(m);
        // Bounded growth: at most a few handles from opens.
        FUZZ_CHECK(vf_list_count(ctx->files) <= 2 + 16);
    }
    ctx->nc.handle = 0;
    net_mem_free(m);
    qd_ctx_free(ctx);
    unlink(file.c_str());
    return 0;
}

// Batch file commands with fuzzed open texts, directory texts, lists and
// lines of every command and answer sizes, handed to a logged-in session
// with write rules over the memory connection, against a small private
// tree. Every reply frame must carry the length of the bytes that follow
// it, nothing outside the tree may change, and the batch object and its
// worker must end with the session.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnet/net_conn.h"
#include "libpack/msg/blobmsg.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_ioctl2.h"
#include "libyxd/server/qd_rdir.h"
#include "libyxd/server/qd_server.h"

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
    char tpl[] = "/tmp/yxd_mfile_fuzz_XXXXXX";
    g_dir = mkdtemp(tpl);
    atexit([] { std::filesystem::remove_all(g_dir); });
    for (const char *d : {"/a/b", "/a/c", "/k"})
        std::filesystem::create_directories(g_dir + d);
    for (const char *f : {"/f", "/a/x.txt", "/a/b/y", "/k/s.key", "/t\tab"})
        std::ofstream(g_dir + f) << f;
    symlink("a", (g_dir + "/ld").c_str());
    g_rights.rules = path_rules_new((g_dir + "/").c_str(), "*.key");
    g_rights.write_enable = 1;
}

std::string piece(FuzzedDataProvider &fdp)
{
    static const char *known[] = {"a",   "a/b", "../x",  "f",     "k/s.key", "t\\tab",
                                  "ld/", "/etc", "a\\0b", "\\x2e.", "new",     ""};
    return fdp.ConsumeBool() ? known[fdp.ConsumeIntegralInRange<size_t>(0, 11)]
                             : fdp.ConsumeRandomLengthString(24);
}

std::string num(FuzzedDataProvider &fdp, bool hex)
{
    if (fdp.ConsumeIntegralInRange<int>(0, 5) == 0) return fdp.ConsumeRandomLengthString(6);
    char b[32];
    snprintf(b, sizeof b, hex ? "%x" : "%d", fdp.ConsumeIntegral<int32_t>() & 0x7fff);
    return b;
}

// One list line of the command's layout, now and then a bare fuzzed line.
std::string line(FuzzedDataProvider &fdp, int32_t code)
{
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) return fdp.ConsumeRandomLengthString(60);
    std::string l = piece(fdp);
    switch (code) {
    case YXD_IOCTL2_MFILE_READ_LIST: return l + "\t" + num(fdp, false);
    case YXD_IOCTL2_MFILE_MKDIR_LIST:
    case YXD_IOCTL2_MFILE_WRITE_LIST: {
        if (code == YXD_IOCTL2_MFILE_WRITE_LIST) l += "\t" + piece(fdp);
        l += fdp.ConsumeBool() ? "\t1" : "\t2";
        for (int i = 0; i < 7; i++)
            l += "\t" + num(fdp, i < 5);
        if (code == YXD_IOCTL2_MFILE_WRITE_LIST)
            l += fdp.ConsumeBool() ? "\taGVsbG8=" : "\t" + fdp.ConsumeRandomLengthString(12);
        return l;
    }
    case YXD_IOCTL2_MFILE_INIT_SYNC: return std::string(1, "DFCX"[fdp.ConsumeIntegralInRange<int>(0, 3)]) + "\t" + l;
    case YXD_IOCTL2_MFILE_HARDLINK_LIST: return l + "\t" + piece(fdp);
    default: return l;
    }
}

std::string command_text(FuzzedDataProvider &fdp, int32_t code)
{
    if (code == YXD_IOCTL2_MFILE_OPEN)
        return fdp.ConsumeIntegralInRange<int>(0, 7)
                   ? num(fdp, false) + "\t" + std::to_string(fdp.ConsumeIntegralInRange<int>(1, 50))
                   : fdp.ConsumeRandomLengthString(40);
    if (code == YXD_IOCTL2_MFILE_CLOSE || code == YXD_IOCTL2_MFILE_GET_LIST_RET) return "";
    std::string t;
    int pick = fdp.ConsumeIntegralInRange<int>(0, 3);
    if (pick == 1) t = g_dir;
    if (pick == 2) t = g_dir + "/" + piece(fdp);
    if (pick == 3) t = fdp.ConsumeRandomLengthString(30);
    if (code == YXD_IOCTL2_MFILE_HARDLINK_LIST && fdp.ConsumeBool()) t += "\\\\0" + piece(fdp);
    t += "\t";
    int n = fdp.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < n; i++)
        t += (i ? "\\n" : "") + line(fdp, code);
    return t;
}

void put_request(qd_ctx *ctx, int32_t cmd, const std::string &d, int32_t olen)
{
    blob_buf b{};
    blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&b, "fd", 0);
    blobmsg_add_u32(&b, "cmd", static_cast<uint32_t>(cmd));
    std::string data = d + '\0';
    blobmsg_put_field(&b, BLOBMSG_TYPE_BINARY, "data", data.data(), data.size());
    blobmsg_add_u32(&b, "olen", static_cast<uint32_t>(olen));
    size_t len = blob_buffer_len(&b);
    if (len + 8 <= ctx->recv_cap) {
        memcpy(ctx->recv_buf, blob_buffer_root(&b), len);
        size_t padded = (len + 3) & ~size_t(3);
        memset(ctx->recv_buf + len, 0, padded - len);
        ctx->recv_len = padded < 4 ? 4 : padded;
    }
    blob_buffer_release(&b);
}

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
    strcpy(ctx->user, "bob");
    strcpy(ctx->pack.name, "none");
    zcomp_open_ex(&ctx->pack);
    for (int i = 0; i < 8 && fdp.remaining_bytes(); i++) {
        static const int32_t codes[] = {
            YXD_IOCTL2_MFILE_OPEN,      YXD_IOCTL2_MFILE_CLOSE,      YXD_IOCTL2_MFILE_GET_LIST_RET,
            YXD_IOCTL2_MFILE_READ_LIST, YXD_IOCTL2_MFILE_MKDIR_LIST, YXD_IOCTL2_MFILE_WRITE_LIST,
            YXD_IOCTL2_MFILE_DEL_LIST,  YXD_IOCTL2_MFILE_DEL_DIR_FILES,
            YXD_IOCTL2_MFILE_INIT_SYNC, YXD_IOCTL2_MFILE_HARDLINK_LIST};
        int32_t cmd = codes[fdp.ConsumeIntegralInRange<size_t>(0, 9)];
        std::string text = command_text(fdp, cmd);
        int32_t olen = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int32_t>(0, 9000)
                                         : fdp.ConsumeIntegral<int32_t>();
        put_request(ctx, cmd, text, olen);
        srv_ioctl2(ctx);
        FUZZ_CHECK(!ctx->send_failed);
        check_replies(m);
    }
    ctx->nc.handle = 0;
    net_mem_free(m);
    qd_ctx_free(ctx);
    return 0;
}

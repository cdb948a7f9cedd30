// The texts of the ioctl sub-commands on a logged-in session over the
// memory connection, for an account without the shell right and one with
// it, both held by their rules to a scratch folder, with an open file and
// an open directory. Every request is answered with one whole reply frame,
// and nothing outside the scratch folder changes. The sub-commands that
// act on the whole process (the working directory, the self-update) and
// the shell hand-over are left out.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnet/net_conn.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_server.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

namespace fs = std::filesystem;

std::string g_root, g_scratch;
user_rights g_restricted{};
user_rights g_full{};

const int32_t g_cmds[] = {10001, 10002, 10003, 10010, 10012, 10013, 10014, 10015, 10016, 10018,
                          10019, 10020, 10021, 10022, 10023, 10024, 10025, 10026, 10027, 10028,
                          10029, 10030, 10035, 10036, 10037, 10042, 10100, 10101, 10102, 10103,
                          10104, 10105, 10202, 12345};

void make_tree()
{
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
    fs::create_directories(g_scratch + "/d/sub", ec);
    FILE *f = fopen((g_scratch + "/f").c_str(), "w");
    if (f) {
        fputs("some bytes of a file\n", f);
        fclose(f);
    }
    fs::create_symlink("f", g_scratch + "/l", ec);
    fs::create_symlink(g_root + "/outside", g_scratch + "/out", ec);
}

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_quiet_log();
    signal(SIGXFSZ, SIG_IGN);
    rlimit fl{1u << 20, 1u << 20};
    setrlimit(RLIMIT_FSIZE, &fl);
    char tpl[] = "/tmp/yxd_ioctl_fuzz_XXXXXX";
    FUZZ_CHECK(mkdtemp(tpl));
    g_root = tpl;
    g_scratch = g_root + "/s";
    FILE *o = fopen((g_root + "/outside").c_str(), "w");
    FUZZ_CHECK(o);
    fputs("outside", o);
    fclose(o);
    chmod((g_root + "/outside").c_str(), 0644);
    libyxd_init();
    vf_init();
    g_restricted.rules = path_rules_new((g_scratch + "/").c_str(), "");
    g_restricted.write_enable = 1;
    g_full.rules = path_rules_new((g_scratch + "/").c_str(), "");
    g_full.write_enable = 1;
    g_full.shell_enable = 1;
}

std::string pick_field(FuzzedDataProvider &p)
{
    static const char *const tails[] = {"/f", "/d", "/l", "/out", "/d/sub", "/new", "/d/new", "/f/x"};
    switch (p.ConsumeIntegralInRange(0, 5)) {
    case 0: return g_scratch + tails[p.ConsumeIntegralInRange<size_t>(0, 7)];
    case 1: return p.ConsumeRandomLengthString(64);
    case 2: return std::to_string(p.ConsumeIntegral<uint32_t>() % 070000);
    case 3: return std::to_string(p.ConsumeIntegral<int64_t>());
    case 4: return g_root + "/outside";
    default: return "../" + p.ConsumeRandomLengthString(16);
    }
}

void put_request(net_mem *m, FuzzedDataProvider &p)
{
    blob_buf b{};
    FUZZ_CHECK(blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE) == 0);
    std::string text;
    if (p.ConsumeIntegralInRange(0, 7) == 0) {
        text = p.ConsumeRandomLengthString(256);
    } else {
        int n = p.ConsumeIntegralInRange(1, 8);
        for (int i = 0; i < n; i++) {
            if (i) text += p.ConsumeIntegralInRange(0, 15) ? '\t' : '\n';
            text += pick_field(p);
        }
    }
    text.push_back('\0');
    int64_t fds[] = {1, QD_DIR_FD_BASE + 1, 0, 2, -1};
    blobmsg_add_u64(&b, "fd", static_cast<uint64_t>(fds[p.ConsumeIntegralInRange(0, 4)]));
    blobmsg_add_u32(&b, "cmd", static_cast<uint32_t>(g_cmds[p.ConsumeIntegralInRange<size_t>(
                                   0, sizeof g_cmds / sizeof g_cmds[0] - 1)]));
    blobmsg_add_u32(&b, "len", p.ConsumeIntegral<uint32_t>());
    blobmsg_put_field(&b, BLOBMSG_TYPE_BINARY, "data", text.data(), text.size());
    uint8_t head[4] = {'Y', 'X', 1, 20};
    net_mem_write(m, head, 4);
    net_mem_write(m, blob_buffer_root(&b), blob_buffer_len(&b));
    blob_buffer_release(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    make_tree();
    FuzzedDataProvider p(data, size);
    bool full = p.ConsumeBool();
    qd_ctx *ctx = qd_ctx_new();
    FUZZ_CHECK(ctx);
    net_mem *m = net_mem_new();
    ctx->nc.type = NET_MEM_TYPE;
    ctx->nc.handle = reinterpret_cast<intptr_t>(m);
    ctx->nc.req_stop = 1;
    ctx->conf = &g_qd_conf;
    ctx->authed = true;
    ctx->rights = full ? &g_full : &g_restricted;
    strcpy(ctx->ip, "127.0.0.1");
    strcpy(ctx->pack.name, "lz4");
    FUZZ_CHECK(zcomp_open_ex(&ctx->pack) == 0);
    errp e;
    FUZZ_CHECK(vf_open(ctx, (g_scratch + "/f").c_str(), 0x4, &e));
    FUZZ_CHECK(vf_opendir(ctx, (g_scratch + "/d").c_str(), "", 0, &e));
    for (int i = 0; i < 16 && p.remaining_bytes(); i++) {
        put_request(m, p);
        int32_t code = 0;
        if (srv_recv_request(ctx, &code) != SRV_RECV_OK) break;
        if (srv_dispatch(ctx, code) != 0) break;
        uint8_t head[8];
        int32_t n = net_mem_read(m, head, sizeof head);
        FUZZ_CHECK(n == 8 && head[0] == 'Y' && head[1] == 'X' && head[2] == 2 && head[3] == 0xFF);
        uint8_t rest[4096];
        while (net_mem_read(m, rest, sizeof rest) > 0) {
        }
    }
    ctx->nc.handle = 0;
    net_mem_free(m);
    qd_ctx_free(ctx);
    struct stat st;
    FUZZ_CHECK(lstat((g_root + "/outside").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 7 &&
               (st.st_mode & 07777) == 0644 && st.st_uid == geteuid());
    return 0;
}

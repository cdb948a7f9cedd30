// The texts of the ioctl sub-commands on a logged-in session over the
// memory connection, for an account without the shell right and one with
// it, both held by their rules to a scratch folder, with an open file and
// an open directory. Every request is answered with one whole reply frame,
// and nothing outside the scratch folder changes. The sub-commands that
// act on the whole process (the working directory, the self-update) and
// the shell hand-over are left out.
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_session.h"
#include "libyxd/server/qd_comm.h"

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

fuzz_outside g_outside;

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_limit_file_size();
    g_root = fuzz_yxd_setup("yxd_ioctl_fuzz_");
    g_scratch = g_root + "/s";
    g_outside.make(g_root);
    fuzz_rights(&g_restricted, g_scratch);
    fuzz_rights(&g_full, g_scratch, "", true);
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

void put_request(fuzz_session &s, FuzzedDataProvider &p)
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
    s.send(20, &b);
    blob_buffer_release(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    make_tree();
    FuzzedDataProvider p(data, size);
    bool full = p.ConsumeBool();
    {
        fuzz_session s(full ? &g_full : &g_restricted, "lz4", true);
        errp e;
        FUZZ_CHECK(vf_open(s.ctx, (g_scratch + "/f").c_str(), 0x4, &e));
        FUZZ_CHECK(vf_opendir(s.ctx, (g_scratch + "/d").c_str(), "", 0, &e));
        for (int i = 0; i < 16 && p.remaining_bytes(); i++) {
            put_request(s, p);
            int32_t code = 0;
            if (srv_recv_request(s.ctx, &code) != SRV_RECV_OK) break;
            if (srv_dispatch(s.ctx, code) != 0) break;
            s.check_replies();
        }
    }
    g_outside.check();
    return 0;
}

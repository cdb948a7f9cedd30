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
#include "libyxd/proto/yxd_proto.h"

namespace
{

namespace fs = std::filesystem;

std::string g_root, g_scratch;
user_rights g_restricted{};
user_rights g_full{};

// 12345 is no sub-command.
const int32_t g_cmds[] = {YXD_IOCTL_PACK,
                          YXD_IOCTL_PING,
                          YXD_IOCTL_GCONF,
                          YXD_IOCTL_GETCWD,
                          YXD_IOCTL_TOUCH,
                          YXD_IOCTL_MKDIR,
                          YXD_IOCTL_RMDIR,
                          YXD_IOCTL_REMOVE,
                          YXD_IOCTL_RENAME,
                          YXD_IOCTL_SET_ATTRIB,
                          YXD_IOCTL_ACCESS,
                          YXD_IOCTL_MKDIR2,
                          YXD_IOCTL_MKNOD,
                          YXD_IOCTL_MKFIFO,
                          YXD_IOCTL_LINK,
                          YXD_IOCTL_SYMLINK,
                          YXD_IOCTL_CHMOD,
                          YXD_IOCTL_LCHMOD,
                          YXD_IOCTL_CHOWN,
                          YXD_IOCTL_LCHOWN,
                          YXD_IOCTL_UTIME,
                          YXD_IOCTL_LUTIME,
                          YXD_IOCTL_TRUNCATE,
                          YXD_IOCTL_RMDIR2,
                          YXD_IOCTL_REMOVE2,
                          YXD_IOCTL_MKDIRS,
                          YXD_IOCTL_SET_READ_TIMEOUT,
                          YXD_IOCTL_SET_NAME,
                          YXD_IOCTL_FCHMOD,
                          YXD_IOCTL_FCHOWN,
                          YXD_IOCTL_FCLOSE_DEL,
                          YXD_IOCTL_SET_WRITE_TIMEOUT,
                          YXD_IOCTL_LINK_CTX_ITEM,
                          12345};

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
    s.send(YXD_REQ_IOCTL, &b);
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
        s.serve(p, put_request);
    }
    g_outside.check();
    return 0;
}

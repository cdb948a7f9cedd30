// The ioctl2 variable, path, mask, directory-position, tool and shell
// sub-commands with fuzzed argument texts, handles and answer sizes, for an
// account with neither the shell nor the lsblk right and one with both,
// each held by its rules to a scratch folder, with an open directory. The
// tool is a stub in the scratch root and the shell runner an echo. Every
// reply frame must carry the length of the bytes that follow it; nothing
// outside the scratch folder and not the process's creation mask change.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_session.h"
#include "libpal/memory/mem.h"
#include "libsmctl/smctl/smctl.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_var.h"

namespace
{

std::string g_root, g_scratch;
user_rights g_restricted{};
user_rights g_full{};
fuzz_outside g_outside;
mode_t g_umask = 0;

const int32_t CMDS[] = {YXD_IOCTL2_VAR_GET,      YXD_IOCTL2_STATVFS,
                        YXD_IOCTL2_READLINK,     YXD_IOCTL2_LLSXATTR,
                        YXD_IOCTL2_LGETXATTR,    YXD_IOCTL2_LRMXATTR,
                        YXD_IOCTL2_CDIR_MT,      YXD_IOCTL2_REALPATH_MT,
                        YXD_IOCTL2_UMASK,        YXD_IOCTL2_GET_CRC32,
                        YXD_IOCTL2_SEEKDIR,      YXD_IOCTL2_TELLDIR,
                        YXD_IOCTL2_SMCTL,        YXD_IOCTL2_RUN_SHELL_CMD,
                        YXD_IOCTL2_FILE_LDIRENT, 10011 /* no sub-command */};

int32_t echo_shell(const char *line, char **out, void *)
{
    size_t n = strlen(line);
    *out = static_cast<char *>(os_malloc0(n + 1));
    if (*out) memcpy(*out, line, n);
    return 0;
}

void make_tree()
{
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
    std::filesystem::create_directories(g_scratch + "/d/sub", ec);
    std::ofstream(g_scratch + "/f") << "some bytes of a file\n";
    std::ofstream(g_scratch + "/d/a.key") << "k";
    std::filesystem::create_symlink("f", g_scratch + "/l", ec);
    std::filesystem::create_symlink(g_root + "/outside", g_scratch + "/out", ec);
}

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_limit_file_size();
    g_root = fuzz_yxd_setup("yxd_var_fuzz_");
    g_scratch = g_root + "/s";
    g_outside.make(g_root);
    // The tool is a stub beside the scratch folder, never a real one.
    std::string tool = g_root + "/tool";
    std::filesystem::create_directories(tool);
    std::ofstream(tool + "/smartctl") << "#!/bin/sh\necho \"$*\"\n";
    chmod((tool + "/smartctl").c_str(), 0700);
    static std::string tool_dir = tool;
    smctl_set_exe_dir(tool_dir.c_str());
    smctl_set_search_path("");
    g_qd_conf.shell_cmd_proc = echo_shell;
    fuzz_rights(&g_restricted, g_scratch, "*.key");
    fuzz_rights(&g_full, g_scratch, "", true, true);
    g_umask = umask(022);
    umask(g_umask);
}

std::string field(FuzzedDataProvider &p)
{
    static const char *const tails[] = {"/f",       "/d",       "/l",    "/out",
                                        "/d/sub",   "/d/a.key", "/nope", ""};
    static const char *const words[] = {"uid", "gid", "nobody", "root", "user.k", "security.x",
                                        "trusted.y", "..", "../..", "-a", "7", "1ff"};
    switch (p.ConsumeIntegralInRange(0, 5)) {
    case 0: return g_scratch + tails[p.ConsumeIntegralInRange<size_t>(0, 7)];
    case 1: return words[p.ConsumeIntegralInRange<size_t>(0, 11)];
    case 2: return std::to_string(p.ConsumeIntegral<int64_t>());
    case 3: return g_root + "/outside";
    default: return p.ConsumeRandomLengthString(48);
    }
}

std::string text(FuzzedDataProvider &p)
{
    if (p.ConsumeIntegralInRange(0, 7) == 0) return p.ConsumeRandomLengthString(300);
    std::string t;
    int n = p.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < n; i++)
        t += (i ? "\t" : "") + field(p);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    make_tree();
    FuzzedDataProvider p(data, size);
    {
        fuzz_session s(p.ConsumeBool() ? &g_full : &g_restricted);
        errp e;
        FUZZ_CHECK(vf_opendir(s.ctx, (g_scratch + "/d").c_str(), "", 0, &e));
        for (int i = 0; i < 12 && p.remaining_bytes(); i++) {
            int32_t cmd = CMDS[p.ConsumeIntegralInRange<size_t>(0, std::size(CMDS) - 1)];
            // The tool starts a process: now and then only.
            if (cmd == YXD_IOCTL2_SMCTL && p.ConsumeIntegralInRange(0, 7) != 0) continue;
            const int64_t fds[] = {QD_DIR_FD_BASE + 1, 0, 1, QD_DIR_FD_BASE + 2, -1};
            int64_t fd = fds[p.ConsumeIntegralInRange<size_t>(0, 4)];
            std::string t = text(p);
            int32_t olen = p.ConsumeBool() ? p.ConsumeIntegralInRange<int32_t>(0, 5000)
                                           : p.ConsumeIntegral<int32_t>();
            s.ioctl2(fd, cmd, t, olen);
        }
    }
    g_outside.check();
    mode_t now = umask(022);
    umask(now);
    FUZZ_CHECK(now == g_umask);
    return 0;
}

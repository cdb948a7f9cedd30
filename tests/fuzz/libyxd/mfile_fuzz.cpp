// Batch file commands with fuzzed open texts, directory texts, lists and
// lines of every command and answer sizes, handed to a logged-in session
// with write rules over the memory connection, against a small private
// tree. Every reply frame must carry the length of the bytes that follow
// it, nothing outside the tree may change, and the batch object and its
// worker must end with the session.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_session.h"
#include "libyxd/server/qd_rdir.h"

namespace
{

std::string g_dir;
user_rights g_rights{};

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    g_dir = fuzz_yxd_setup("yxd_mfile_fuzz_");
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    FuzzedDataProvider fdp(data, size);
    fuzz_session s(&g_rights);
    strcpy(s.ctx->user, "bob");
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
        s.ioctl2(0, cmd, text, olen);
    }
    return 0;
}

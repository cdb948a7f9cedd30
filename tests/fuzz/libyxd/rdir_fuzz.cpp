// Recursive listings with fuzzed open texts (root, flags, the four filter
// lists), directory names and answer sizes, handed to a logged-in session
// with read rules over the memory connection, against a small private tree.
// Every reply frame must carry the length of the bytes that follow it, and
// the listing and its worker must end with the session.
#include <sys/stat.h>
#include <unistd.h>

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
    g_dir = fuzz_yxd_setup("yxd_rdir_fuzz_");
    for (const char *d : {"/a/b", "/a/c", "/k"})
        std::filesystem::create_directories(g_dir + d);
    for (const char *f : {"/f", "/a/x.txt", "/a/b/y", "/k/s.key", "/t\tab"})
        std::ofstream(g_dir + f) << f;
    symlink("a", (g_dir + "/ld").c_str());
    g_rights.rules = path_rules_new((g_dir + "/").c_str(), "*.key");
}

std::string piece(FuzzedDataProvider &fdp)
{
    static const char *known[] = {"/a/", "/a/b/", "*.txt", "*", "/k/", "a|b", "\\t", ""};
    return fdp.ConsumeBool() ? known[fdp.ConsumeIntegralInRange<size_t>(0, 7)]
                             : fdp.ConsumeRandomLengthString(40);
}

std::string open_text(FuzzedDataProvider &fdp)
{
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) return fdp.ConsumeRandomLengthString(300);
    std::string root = fdp.ConsumeBool() ? g_dir : g_dir + "/" + fdp.ConsumeRandomLengthString(12);
    uint32_t flags = fdp.ConsumeBool() ? 0x200 : fdp.ConsumeIntegral<uint32_t>() & 0x2021f;
    std::string t = root + "\t" + std::to_string(flags) + "\t" +
                    std::to_string(fdp.ConsumeIntegralInRange<int>(1, 50));
    for (int i = 0; i < 5; i++)
        t += "\t" + piece(fdp);
    if (fdp.ConsumeBool()) t += "\t\t0";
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
        int32_t cmd = YXD_IOCTL2_RDIR_OPEN + fdp.ConsumeIntegralInRange<int32_t>(0, 3);
        std::string text = cmd == YXD_IOCTL2_RDIR_OPEN ? open_text(fdp)
                           : cmd == YXD_IOCTL2_RDIR_ENUM_DIR
                               ? g_dir + fdp.ConsumeRandomLengthString(16)
                               : "";
        int32_t olen = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int32_t>(0, 9000)
                                         : fdp.ConsumeIntegral<int32_t>();
        s.ioctl2(0, cmd, text, olen);
    }
    return 0;
}

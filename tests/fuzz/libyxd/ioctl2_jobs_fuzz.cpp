// ioctl2 requests of the data engines (hash, byte count, pattern write,
// chained I/O) with fuzzed argument texts, chain buffers, handles and
// answer sizes, handed to a logged-in session over the memory connection
// with a read-only file and a small memory device open. Every reply frame
// must carry the length of the bytes that follow it, and the jobs a session
// keeps must be released with it.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_session.h"
#include "libpal/os/open_flags.h"
#include "libyxd/server/qd_ioctl2.h"
#include "libyxd/server/qd_ioctl2_jobs.h"

namespace
{

std::string g_dir;
user_rights g_rights{};

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    g_dir = fuzz_yxd_setup("yxd_jobs_fuzz_");
    std::ofstream(g_dir + "/f.bin") << std::string(300000, 'x');
    fuzz_rights(&g_rights, g_dir);
}

const int32_t CMDS[] = {YXD_IOCTL2_QHASH_INIT,   YXD_IOCTL2_QHASH_CAL,   YXD_IOCTL2_QHASH_GET,
                        YXD_IOCTL2_BCOUNT_INIT,  YXD_IOCTL2_BCOUNT_CAL,  YXD_IOCTL2_PWRITEX_EXEC,
                        YXD_IOCTL2_PWRITEX_INIT, YXD_IOCTL2_GET_CAPS,    YXD_IOCTL2_QHASH_GET2,
                        YXD_IOCTL2_CHAIN_READ,   YXD_IOCTL2_CHAIN_WRITE, 10112};

// A number field: mostly small, sometimes anything.
std::string number(FuzzedDataProvider &fdp, bool hex)
{
    uint64_t v;
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        v = fdp.ConsumeIntegralInRange<uint64_t>(0, 3);
        break;
    case 1:
        v = fdp.ConsumeIntegralInRange<uint64_t>(0, 400000);
        break;
    case 2:
        return fdp.ConsumeRandomLengthString(12);
    default:
        v = fdp.ConsumeIntegral<uint64_t>();
        if (fdp.ConsumeBool()) return "-" + std::to_string(v >> 1);
    }
    char b[32];
    snprintf(b, sizeof b, hex ? "%llx" : "%llu", (unsigned long long)v);
    return b;
}

std::string argument(FuzzedDataProvider &fdp, int32_t cmd)
{
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) return fdp.ConsumeRandomLengthString(512);
    std::string t;
    int fields = cmd == YXD_IOCTL2_QHASH_INIT || cmd == YXD_IOCTL2_BCOUNT_INIT ? 4
                 : cmd == YXD_IOCTL2_PWRITEX_INIT                              ? 3
                                                                               : 2;
    for (int i = 0; i < fields; i++) {
        if (i) t += '\t';
        bool hex = i == 0 && fields > 2;
        // Known algorithm masks and block sizes now and then.
        if (i == 1 && cmd == YXD_IOCTL2_QHASH_INIT && fdp.ConsumeBool())
            t += std::to_string(fdp.ConsumeIntegralInRange<uint32_t>(1, 0x1fff));
        else if (i == 0 && hex && fdp.ConsumeBool())
            t += fdp.ConsumeBool() ? "1" : "2";
        else
            t += number(fdp, hex);
    }
    if (fields == 4 && fdp.ConsumeBool()) t += "\t" + fdp.ConsumeRandomLengthString(600);
    return t;
}

std::string chain_buffer(FuzzedDataProvider &fdp, bool write)
{
    std::string b;
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b += char(v >> (8 * i));
    };
    put(fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<uint64_t>(0, 400000)
                          : fdp.ConsumeIntegral<uint64_t>(),
        8);
    int n = fdp.ConsumeIntegralInRange<int>(0, 20);
    for (int i = 0; i < n && fdp.remaining_bytes(); i++) {
        put(fdp.ConsumeIntegral<uint32_t>() % 600000 - 300000, 4);
        uint32_t len = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<uint32_t>(0, 5000)
                                         : fdp.ConsumeIntegral<uint32_t>();
        put(len, 4);
        if (write) b += fdp.ConsumeBytesAsString(std::min<uint32_t>(len, 5000));
    }
    if (fdp.ConsumeBool()) b += fdp.ConsumeRandomLengthString(11);
    return b;
}

void request(FuzzedDataProvider &fdp, fuzz_session &s)
{
    int32_t cmd = CMDS[fdp.ConsumeIntegralInRange<size_t>(0, std::size(CMDS) - 1)];
    blob_buf b{};
    blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
    const int64_t fds[] = {1, 2, 0, 3, -1};
    blobmsg_add_u64(&b, "fd", static_cast<uint64_t>(fds[fdp.ConsumeIntegralInRange<size_t>(0, 4)]));
    blobmsg_add_u32(&b, "cmd", static_cast<uint32_t>(cmd));
    std::string d = cmd == YXD_IOCTL2_CHAIN_READ || cmd == YXD_IOCTL2_CHAIN_WRITE
                        ? chain_buffer(fdp, cmd == YXD_IOCTL2_CHAIN_WRITE)
                        : argument(fdp, cmd) + '\0';
    blobmsg_put_field(&b, BLOBMSG_TYPE_BINARY, "data", d.data(), d.size());
    int32_t olen = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int32_t>(0, 70000)
                                     : fdp.ConsumeIntegral<int32_t>();
    blobmsg_add_u32(&b, "olen", static_cast<uint32_t>(olen));
    s.put(&b);
    blob_buffer_release(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    FuzzedDataProvider fdp(data, size);
    fuzz_session s(&g_rights);
    errp e;
    // Writes reach only the memory device: the file is read-only.
    FUZZ_CHECK(vf_open(s.ctx, (g_dir + "/f.bin").c_str(), PL_OF_RO, &e));
    FUZZ_CHECK(vf_open(s.ctx, "dev://umem_disk/?size=1M", PL_OF_RW | PL_OF_BDEV, &e));
    for (int i = 0; i < 16 && fdp.remaining_bytes(); i++) {
        request(fdp, s);
        srv_ioctl2(s.ctx);
        s.check_replies();
        // A handle closed under a job: the job must refuse it later.
        if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) qd_close_file(s.ctx, 1, nullptr);
    }
    return 0;
}

// Request bodies for read, pread, write, pwrite, open and close, handed to
// the handlers of a logged-in session over the memory connection, with an
// open file and an open memory device. Every reply frame must carry the
// length of the bytes that follow it.
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_session.h"
#include "libpal/os/open_flags.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_ioctl.h"
#include "libyxd/server/qd_open.h"
#include "libyxd/server/qd_read.h"

namespace
{

std::string g_dir;
user_rights g_rights{};

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    g_dir = fuzz_yxd_setup("yxd_data_fuzz_");
    // Opens reach only the private folder.
    fuzz_rights(&g_rights, g_dir);
}

using handler = int32_t (*)(qd_ctx *);
const handler HANDLERS[] = {srv_read, srv_pread, srv_write, srv_pwrite, srv_open, srv_close};

void structured(FuzzedDataProvider &fdp, fuzz_session &s, int which)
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
    s.put(&b);
    blob_buffer_release(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    FuzzedDataProvider fdp(data, size);
    std::string file = g_dir + "/f.bin";
    {
        fuzz_session s(&g_rights, fdp.ConsumeBool() ? "lz4" : "none");
        errp e;
        FUZZ_CHECK(vf_open(s.ctx, file.c_str(), PL_OF_RW | PL_OF_CREAT, &e));
        FUZZ_CHECK(vf_open(s.ctx, "dev://umem_disk/?size=64M", PL_OF_RW | PL_OF_BDEV, &e));
        for (int i = 0; i < 16 && fdp.remaining_bytes(); i++) {
            int which = fdp.ConsumeIntegralInRange<int>(0, 5);
            if (fdp.ConsumeBool()) {
                std::string body = fdp.ConsumeRandomLengthString(8192);
                s.put(body.data(), body.size());
            } else {
                structured(fdp, s, which);
            }
            HANDLERS[which](s.ctx);
            s.check_replies();
            // Bounded growth: at most a few handles from opens.
            FUZZ_CHECK(vf_list_count(s.ctx->files) <= 2 + 16);
        }
    }
    unlink(file.c_str());
    return 0;
}

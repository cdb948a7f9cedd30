// VDI images from arbitrary bytes: open, then reads at the start, across
// blocks and at the end. Nothing may crash or read outside its buffers;
// the file lives in a private temporary folder.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../libpal/fuzz_common.h"
#include "libpal/os/open_flags.h"
#include "libvdi/image/vdi.h"

namespace
{

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzz_scratch_dir("vdi_fuzz") + "/f.vdi";
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_path, data, size);
    static std::vector<uint8_t> buf(1u << 20);
    errp e{};
    vdi_file *f = vdi_open(g_path.c_str(), PL_OF_RO, &e);
    if (!f) return 0;
    int64_t n = vdi_get_size(f);
    int64_t offs[] = {0, n / 2, n - 1};
    for (int64_t off : offs) {
        if (off < 0 || vdi_seek(f, off, 0) < 0) continue;
        uint64_t len = std::min<uint64_t>(buf.size(), uint64_t(n - off));
        vdi_read(f, buf.data(), uint32_t(len));
    }
    vdi_close(f);
    return 0;
}

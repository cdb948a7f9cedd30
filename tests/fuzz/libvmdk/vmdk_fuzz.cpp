// Unfinished VMDK images from arbitrary bytes: a resume open with the fsize
// the header's capacity names, one write at the resume point and a close.
// Nothing may crash or write outside its buffers; the file lives in a
// private temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../libpal/fuzz_common.h"
#include "libpal/os/open_flags.h"
#include "libvmdk/image/vmdk_writer.h"

namespace
{

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzz_scratch_dir("vmdk_fuzz") + "/f.vmdk";
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t cap = 20480;
    if (size >= 20) memcpy(&cap, data + 12, 8);
    // large disks only cost time here (their tables are allocated whole)
    if (cap == 0 || cap > (uint64_t(1) << 26)) return 0;
    fuzz_write_file(g_path, data, size);
    std::string url = g_path + "?fsize=" + std::to_string(cap * 512) + "&pack_level=1";
    errp e{};
    vmdk_writer *w = vmdk_open(url.c_str(), PL_OF_RW, &e);
    if (!w) return 0;
    static std::vector<uint8_t> buf(3 * 65536 + 100, 'a');
    vmdk_pwrite(w, buf.data(), buf.size(), vmdk_written(w));
    vmdk_write_footer(w);
    vmdk_free(w);
    return 0;
}

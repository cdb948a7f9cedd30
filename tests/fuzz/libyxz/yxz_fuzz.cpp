// Compressed block images from arbitrary bytes: a read-only open with reads
// and stored-block reads, then a write open of the same bytes (which walks
// and repairs the records) with one appended block. Nothing may crash or
// read outside its buffers; the files live in a private temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../libpal/fuzz_common.h"
#include "libpal/os/open_flags.h"
#include "libyxz/image/yxz.h"

namespace
{

std::string g_path;

void put(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_path, data, size);
    unlink((g_path + "_off").c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzz_scratch_dir("yxz_fuzz") + "/f.yxz";
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // huge blocks only cost time here: the library takes up to 128 MiB
    if (size >= 16) {
        uint32_t bl;
        memcpy(&bl, data + 12, 4);
        if (memcmp(data, "YXZ1", 4) == 0) bl = __builtin_bswap32(bl);
        if (bl > (1u << 20)) return 0;
    }
    put(data, size);
    static std::vector<uint8_t> buf(1u << 21);
    errp e{};
    if (yxz_file *f = yxz_open(g_path.c_str(), PL_OF_RO, &e)) {
        int64_t n = yxz_size(f);
        uint64_t offs[] = {0, uint64_t(n) / 3, uint64_t(n) > 5 ? uint64_t(n) - 5 : 0};
        for (uint64_t off : offs)
            yxz_pread(f, off, buf.data(), 70000);
        uint32_t zlen = 0;
        yxz_preadz(f, 0, buf.data(), uint32_t(buf.size()), &zlen);
        yxz_preadz(f, YXZ_CUR, buf.data(), 64, &zlen);
        yxz_close(f);
    }
    put(data, size);
    e = {};
    if (yxz_file *f = yxz_open(g_path.c_str(), PL_OF_RW, &e)) {
        memset(buf.data(), 'a', 4096);
        yxz_pwrite(f, YXZ_CUR, buf.data(), 4096);
        yxz_woff_cache_write_to_file(f);
        yxz_close(f);
    }
    return 0;
}

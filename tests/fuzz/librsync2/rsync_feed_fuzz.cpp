// Arbitrary bytes as a client's signature (delta job) or delta (patch
// job): the job ends, with an error or a result, and a failed patch leaves
// the target as it was and no temporary file.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "librsync2/librsync2.h"
#include "libpal/comm/verr.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"

namespace
{

std::string g_dir, g_basis, g_target;
rsync2_ctx *g_ctx;
const std::string BASIS(20000, 'q');

void put(const std::string &p, const std::string &data)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string get(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void setup()
{
    if (g_ctx) return;
    fuzz_quiet_log();
    char tpl[] = "/tmp/yxd_rsync_fuzz_XXXXXX";
    g_dir = mkdtemp(tpl);
    atexit([] { std::filesystem::remove_all(g_dir); });
    g_basis = g_dir + "/basis";
    g_target = g_dir + "/target";
    put(g_basis, BASIS);
    rsync2_settings set{32, 4096};
    errp e{};
    g_ctx = rsync2_init(&set, &e);
    FUZZ_CHECK(g_ctx);
}

void feed(int32_t (*write)(rsync2_job *, const void *, uint32_t, errp *), rsync2_job *j,
          const uint8_t *data, size_t size)
{
    errp e{};
    for (size_t i = 0; i < size; i += 1000) {
        size_t n = size - i < 1000 ? size - i : 1000;
        if (write(j, data + i, (uint32_t)n, &e) < 0) return;
    }
    write(j, nullptr, 0, &e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size == 0) return 0;
    errp e{};
    if (data[0] & 1) {
        rsync2_job *j = rsync2_delta_job(g_ctx);
        FUZZ_CHECK(rsync_delta_open(j, os_file_open(g_basis.c_str(), PL_OF_RO), &e) == 0);
        feed(rsync_delta_write, j, data + 1, size - 1);
        static char buf[1 << 16];
        for (int i = 0; i < 2000; i++) {
            int32_t n = rsync_delta_read(j, buf, sizeof buf, &e);
            if (n == 0 || (n < 0 && n != VERR_TRY_AGAIN)) break;
        }
        FUZZ_CHECK(rsync_delta_close(j, &e) == 0);
        return 0;
    }
    put(g_target, BASIS);
    std::string tmp = g_target + "_fuzz";
    os_file *out = os_file_open(tmp.c_str(), PL_OF_RW | PL_OF_CREAT);
    FUZZ_CHECK(out);
    rsync2_job *j = rsync2_patch_job(g_ctx);
    FUZZ_CHECK(rsync_patch_open(j, os_file_open(g_target.c_str(), PL_OF_RO), out, g_target.c_str(),
                                tmp.c_str(), &e) == 0);
    feed(rsync_patch_write, j, data + 1, size - 1);
    int32_t r = rsync_patch_close(j, nullptr, &e);
    FUZZ_CHECK(access(tmp.c_str(), F_OK) != 0);
    if (r != 0) FUZZ_CHECK(get(g_target) == BASIS);
    return 0;
}

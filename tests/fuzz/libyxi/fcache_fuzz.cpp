// Write caches over damaged cache files: any bytes as the cache file, over
// an in-memory base of the size the header claims, give an open cache or a
// clear refusal; an open cache reads and writes inside its base and file.
//
// Input: the cache file itself. Inputs shorter than a header make a new
// cache over a 4 MiB base.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libraid/raid.h"
#include "libyxi/yxi_fcache.h"

namespace
{

uint64_t g_base_size = 0;
int g_fd = -1;
std::string g_path;

void *b_open(const char *, uint32_t, errp *)
{
    return &g_base_size;
}
void b_close(void *) {}
void b_err(void *, errp *e)
{
    ERRP_SET(e, -1, "base failed");
}
int32_t b_info(void *, uint64_t *size, uint32_t *ss, errp *)
{
    *size = g_base_size;
    *ss = 512;
    return 0;
}
int64_t b_pread(void *, void *buf, uint32_t len, uint64_t off)
{
    FUZZ_CHECK(off <= g_base_size && len <= g_base_size - off);
    memset(buf, int(off >> 9), len);
    return len;
}
int64_t b_pwrite(void *, const void *, uint32_t, uint64_t)
{
    FUZZ_CHECK(!"the base is never written");
    return -1;
}
int32_t b_flush(void *)
{
    return 0;
}
const raid_io_ops g_ops = {b_open, b_close, b_err, b_info, b_pwrite, b_pread, b_flush};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    raid_set_project_io_ops(&g_ops);
    g_fd = memfd_create("fcache_fuzz", 0);
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_fd < 0 || ftruncate(g_fd, 0) != 0) return 0;
    if (size && pwrite(g_fd, data, size, 0) != ssize_t(size)) return 0;
    g_base_size = 4 << 20;
    // The base has the size the header claims, in the header's byte order.
    if (size >= YXI_HEAD_SIZE) {
        const bool be = data[3] == '1';
        g_base_size = 0;
        for (int i = 0; i < 8; i++)
            g_base_size |= uint64_t(data[16 + (be ? 7 - i : i)]) << (8 * i);
    }
    errp e;
    errp_reset(&e);
    yxi_fcache_open_args a{};
    a.base = "base";
    a.name = "base";
    a.cache = g_path.c_str();
    a.project = "/proc/self/fd/p.yxi";
    a.flags = 0x4;
    a.cache_read = size & 1;
    a.e = &e;
    yxi_fcache *c = libfcache_open(&a);
    if (!c) {
        FUZZ_CHECK(errp_str(&e)[0] != '\0');
        return 0;
    }
    const uint64_t total = libfcache_size(c);
    const uint32_t ss = libfcache_sector_size(c);
    uint8_t buf[8192];
    for (uint64_t off : {uint64_t(0), total / 2, total > sizeof(buf) ? total - sizeof(buf) : 0}) {
        off -= off % ss;
        const uint32_t len = uint32_t(std::min<uint64_t>(sizeof(buf), total - off)) / ss * ss;
        if (!len) continue;
        libfcache_pread(c, buf, len, off);
        libfcache_pwrite(c, buf, ss, off);
    }
    libfcache_sync(c);
    libfcache_close(c);
    return 0;
}

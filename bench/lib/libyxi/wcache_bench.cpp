// Sequential 1 MiB writes through "base.img?wcache=c.cache" into a new
// cache file, against `dd if=base.img of=copy bs=1M conv=notrunc` in the
// same run and directory (/dev/shm when present). The base is
// YXD_BENCH_WCACHE_MIB MiB (default 512). Each side runs 3 times on fresh
// files; the best counts. The cache is then read back and checked.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "libyxi/yxi_vol.h"

namespace
{

constexpr uint32_t MIB = 1 << 20;

struct bench_dir {
    std::string dir, base;
    uint64_t bytes;
    bench_dir()
    {
        bytes = bench_env_mib("YXD_BENCH_WCACHE_MIB", 512);
        dir = bench_scratch_dir("yxd_wcache_bench");
        base = dir + "/base.img";
        FILE *f = fopen(base.c_str(), "wb");
        std::vector<uint8_t> buf(MIB);
        for (uint64_t off = 0; f && off < bytes; off += MIB) {
            bench_fill(buf.data(), MIB, off / MIB + 1000);
            fwrite(buf.data(), 1, MIB, f);
        }
        if (f) fclose(f);
        setenv("YX_CACHE", dir.c_str(), 1);
    }
    ~bench_dir() { std::filesystem::remove_all(dir); }
};

double dd_once(const bench_dir &d)
{
    const std::string copy = d.dir + "/copy";
    std::filesystem::remove(copy);
    const double t0 = bench_now();
    if (std::system(
            ("dd if=" + d.base + " of=" + copy + " bs=1M conv=notrunc status=none").c_str()) != 0)
        return 0;
    const double t = bench_now() - t0;
    std::filesystem::remove(copy);
    return double(d.bytes) / t;
}

// Returns the rate, and whether the data read back through a new open.
double ours_once(const bench_dir &d, bool *ok)
{
    std::filesystem::remove(d.dir + "/c.cache");
    std::filesystem::remove(d.dir + "/c.yxi");
    const std::string name = d.base + "?wcache=c.cache";
    errp e{};
    std::vector<uint8_t> buf(MIB);
    const double t0 = bench_now();
    yxi_vol *v = yxi_open(name.c_str(), 0x4, nullptr, &e, name.c_str());
    if (!v) {
        fprintf(stderr, "open: %s\n", errp_str(&e));
        return 0;
    }
    for (uint64_t off = 0; off < d.bytes; off += MIB) {
        bench_fill(buf.data(), MIB, off / MIB);
        if (yxi_pwrite(v, buf.data(), MIB, off) != MIB) {
            yxi_close(v);
            return 0;
        }
    }
    yxi_sync(v);
    yxi_close(v);
    const double t = bench_now() - t0;
    *ok = true;
    v = yxi_open(name.c_str(), 0x1, nullptr, &e, name.c_str());
    std::vector<uint8_t> want(MIB);
    for (uint64_t off = 0; v && off < d.bytes && *ok; off += 64 * MIB) {
        bench_fill(want.data(), MIB, off / MIB);
        *ok = yxi_pread(v, buf.data(), MIB, off) == MIB && !memcmp(buf.data(), want.data(), MIB);
    }
    if (!v) *ok = false;
    yxi_close(v);
    return double(d.bytes) / t;
}

void wcache_write(benchmark::State &st)
{
    bench_dir d;
    double peer = 0, ours = 0;
    bool ok = true;
    for (int i = 0; i < 3; i++) {
        peer = std::max(peer, dd_once(d));
        bool good = false;
        ours = std::max(ours, ours_once(d, &good));
        ok = ok && good;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(ours);
    st.counters["peer_MiB/s"] = peer / MIB;
    st.counters["ours_MiB/s"] = ours / MIB;
    st.counters["ours/peer"] = peer > 0 ? ours / peer : 0;
    if (!ok) st.SkipWithError("data check failed");
    printf("wcache write: dd %.0f MiB/s, ours %.0f MiB/s (%.2fx dd, target 0.5x)\n", peer / MIB,
           ours / MIB, peer > 0 ? ours / peer : 0);
}

} // namespace

BENCHMARK(wcache_write)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

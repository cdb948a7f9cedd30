// Writing a stream-optimised VMDK through the "vmdk2" driver in 1 MiB
// pieces against `qemu-img convert -f raw -O vmdk -o
// subformat=streamOptimized` of the same source in the same run (target:
// 0.9 of the peer's MiB/s or more, an image within 5% of the peer's size).
// The source is YXD_BENCH_VMDK_MIB MiB (default 2048) of random, text and
// zero MiBs, warm in the page cache. pack_level 6 is zlib's default level,
// the one the peer uses; pack_level 0 is shown as well. Each side runs
// twice, the best counts; both images are compared with the source by
// qemu-img outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_source.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/os/open_flags.h"

namespace
{

constexpr uint32_t MIB = BENCH_MIB;

bool same_as_source(const std::string &src, const std::string &img)
{
    return system(("qemu-img compare -q -f raw -F vmdk " + src + " " + img).c_str()) == 0;
}

void BM_vmdk_vs_qemu_img(benchmark::State &state)
{
    const uint64_t mibs = bench_env_mibs("YXD_BENCH_VMDK_MIB", 2048);
    bench_source_dir d("vmdk_bench", mibs);
    if (!d.ok()) {
        state.SkipWithError("source");
        return;
    }
    const std::string src = d.src, ours = d.file("out.vmdk"), peer = d.file("peer.vmdk");
    std::vector<uint8_t> buf(MIB);
    auto write_ours = [&](int level) {
        std::filesystem::remove(ours);
        std::string url = ours + "?fsize=" + std::to_string(mibs) + "M&pack_level=" + std::to_string(level);
        double t = bench_now();
        errp e{};
        bd_dev *dev = bd_open(url.c_str(), PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV, &e);
        if (!dev || strcmp(bd_get_drv_name(dev), "vmdk2") != 0) {
            if (dev) bd_close(dev);
            return -1.0;
        }
        // the source is read from the page cache, as the peer reads it
        FILE *in = fopen(src.c_str(), "rb");
        bool good = in != nullptr;
        for (uint64_t m = 0; m < mibs && good; ++m)
            good = fread(buf.data(), 1, MIB, in) == MIB &&
                   bd_pwrite(dev, buf.data(), MIB, int64_t(m * MIB)) == int32_t(MIB);
        if (in) fclose(in);
        good &= bd_close(dev) == 0;
        return good ? bench_now() - t : -1.0;
    };
    for (auto _ : state) {
        double t6 = 1e9, t0 = 1e9, tp = 1e9;
        bool good = true;
        for (int round = 0; round < 2; ++round) {
            double t = write_ours(0);
            good &= t > 0 && same_as_source(src, ours);
            t0 = std::min(t0, t);
            t = write_ours(6);
            good &= t > 0;
            t6 = std::min(t6, t);
            std::filesystem::remove(peer);
            t = bench_now();
            good &= system(("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " + src + " " + peer)
                               .c_str()) == 0;
            tp = std::min(tp, bench_now() - t);
        }
        good &= same_as_source(src, ours) && same_as_source(src, peer);
        if (!good) {
            state.SkipWithError("a write failed or an image differs from the source");
            return;
        }
        double size_ours = double(std::filesystem::file_size(ours)), size_peer = double(std::filesystem::file_size(peer));
        state.counters["vmdk2_MiBps"] = double(mibs) / t6;
        state.counters["level0_MiBps"] = double(mibs) / t0;
        state.counters["qemu_img_MiBps"] = double(mibs) / tp;
        state.counters["ratio"] = tp / t6;
        state.counters["size_MiB"] = size_ours / MIB;
        state.counters["peer_size_MiB"] = size_peer / MIB;
        state.counters["size_ratio"] = size_ours / size_peer;
    }
}

} // namespace

BENCHMARK(BM_vmdk_vs_qemu_img)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

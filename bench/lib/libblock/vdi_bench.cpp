// Sequential 1 MiB reads of a dynamic VDI image through the "vdi" driver
// against `dd if=a.vdi of=/dev/null bs=1M` in the same run (target: 0.8 or
// more). The image is made by qemu-img from a source of
// YXD_BENCH_VDI_MIB MiB (default 2048) of random, text and zero MiBs, all
// warm in the page cache (dd is timed on the image's file size, the driver
// on the disk size). Each side runs 3 times, the best counts; the
// bytes read are checked against the source outside the timing.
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
#include "libblock/bd_qemu.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/os/open_flags.h"

namespace
{

constexpr uint32_t MIB = BENCH_MIB;

void BM_vdi_vs_dd(benchmark::State &state)
{
    const uint64_t mibs = bench_env_mibs("YXD_BENCH_VDI_MIB", 2048);
    bench_source_dir d("vdi_bench", mibs);
    if (!d.ok()) {
        state.SkipWithError("source");
        return;
    }
    const std::string src = d.src, img = d.file("a.vdi");
    std::vector<uint8_t> buf(MIB), want(MIB);
    if (system(("qemu-img convert -f raw -O vdi " + src + " " + img).c_str()) != 0) {
        state.SkipWithError("qemu-img");
        return;
    }
    // qemu-nbd on the PATH would claim ".vdi" before the driver measured here
    bd_qemu_test_tool("");
    for (auto _ : state) {
        double ours = 1e9, dd = 1e9;
        bool same = true;
        for (int round = 0; round < 3; ++round) {
            errp e{};
            double t = bench_now();
            bd_dev *dev = bd_open(img.c_str(), PL_OF_RO | PL_OF_BDEV, &e);
            if (!dev || strcmp(bd_get_drv_name(dev), "vdi") != 0) {
                if (dev) bd_close(dev);
                state.SkipWithError("not opened by the vdi driver");
                return;
            }
            for (uint64_t m = 0; m < mibs; ++m) {
                if (bd_pread(dev, buf.data(), MIB, int64_t(m * MIB)) != int32_t(MIB)) same = false;
                if (round == 0) {
                    double pause = bench_now();
                    bench_mixed_mib(want.data(), m);
                    same &= memcmp(buf.data(), want.data(), MIB) == 0;
                    t += bench_now() - pause;
                }
            }
            bd_close(dev);
            ours = std::min(ours, bench_now() - t);
            t = bench_now();
            if (system(("dd if=" + img + " of=/dev/null bs=1M status=none").c_str()) != 0) same = false;
            dd = std::min(dd, bench_now() - t);
        }
        if (!same) state.SkipWithError("bytes differ from the source");
        state.counters["vdi_MiBps"] = double(mibs) / ours;
        state.counters["dd_MiBps"] = double(std::filesystem::file_size(img)) / MIB / dd;
        // Both sides read the same file; the ratio compares their wall
        // times, so the zero MiBs the driver hands out earn it nothing.
        state.counters["ratio"] = dd / ours;
    }
}

} // namespace

BENCHMARK(BM_vdi_vs_dd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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

#include "libblock/bd_qemu.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpal/os/open_flags.h"

namespace
{

constexpr uint32_t MIB = 1 << 20;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fill_mib(uint8_t *p, uint64_t m)
{
    static const char text[] = "block images keep evidence whole; ";
    uint64_t x = m * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t i = 0; i < MIB; ++i) {
        if (m % 3 == 0) {
            if (i % 8 == 0) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            p[i] = uint8_t(x >> (8 * (i % 8)));
        } else {
            p[i] = m % 3 == 1 ? uint8_t(text[i % (sizeof(text) - 1)]) : 0;
        }
    }
}

void BM_vdi_vs_dd(benchmark::State &state)
{
    const char *env = getenv("YXD_BENCH_VDI_MIB");
    uint64_t mibs = env ? strtoull(env, nullptr, 10) : 2048;
    std::string dir = std::filesystem::temp_directory_path() / "vdi_bench_XXXXXX";
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp");
        return;
    }
    struct remove_dir {
        std::string d;
        ~remove_dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};
    std::string src = dir + "/src", img = dir + "/a.vdi";
    std::vector<uint8_t> buf(MIB), want(MIB);
    {
        FILE *f = fopen(src.c_str(), "wb");
        for (uint64_t m = 0; m < mibs; ++m) {
            fill_mib(buf.data(), m);
            fwrite(buf.data(), 1, MIB, f);
        }
        fclose(f);
    }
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
            double t = now();
            bd_dev *dev = bd_open(img.c_str(), PL_OF_RO | PL_OF_BDEV, &e);
            if (!dev || strcmp(bd_get_drv_name(dev), "vdi") != 0) {
                if (dev) bd_close(dev);
                state.SkipWithError("not opened by the vdi driver");
                return;
            }
            for (uint64_t m = 0; m < mibs; ++m) {
                if (bd_pread(dev, buf.data(), MIB, int64_t(m * MIB)) != int32_t(MIB)) same = false;
                if (round == 0) {
                    double pause = now();
                    fill_mib(want.data(), m);
                    same &= memcmp(buf.data(), want.data(), MIB) == 0;
                    t += now() - pause;
                }
            }
            bd_close(dev);
            ours = std::min(ours, now() - t);
            t = now();
            if (system(("dd if=" + img + " of=/dev/null bs=1M status=none").c_str()) != 0) same = false;
            dd = std::min(dd, now() - t);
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

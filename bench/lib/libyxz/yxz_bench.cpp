// Writing and reading a compressed block image (block_len 64 KiB, lz4)
// against the lz4 command line in the same run: `lz4 --fast=17 -B4
// --no-frame-crc -f src out.lz4` and `lz4 -d -c out.lz4 > /dev/null`. The
// source is YXD_BENCH_YXZ_MIB MiB (default 2048) of random, text and zero
// MiBs in turn, warm in the page cache. Each side runs 3 times, the best
// counts; the image read back is checked against the source. Prints both
// rates in MiB/s and their ratios (target: 0.8 or more each way).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_source.h"
#include "libpal/os/open_flags.h"
#include "libyxz/image/yxz.h"

namespace
{

constexpr uint32_t MIB = BENCH_MIB;

void BM_yxz_vs_lz4(benchmark::State &state)
{
    const uint64_t mibs = bench_env_mibs("YXD_BENCH_YXZ_MIB", 2048);
    bench_source_dir d("yxz_bench", mibs);
    if (!d.ok()) {
        state.SkipWithError("source");
        return;
    }
    const std::string src = d.src, img = d.file("img.yxz"), lz = d.file("out.lz4");
    std::vector<uint8_t> buf(MIB), back(MIB);
    double mb = double(mibs);
    for (auto _ : state) {
        double wbest = 1e9, rbest = 1e9, cw = 1e9, cr = 1e9;
        for (int round = 0; round < 3; ++round) {
            std::filesystem::remove(img);
            std::filesystem::remove(img + "_off");
            FILE *in = fopen(src.c_str(), "rb");
            errp e{};
            double t = bench_now();
            yxz_file *f = yxz_open(img.c_str(), PL_OF_RW | PL_OF_CREAT, &e);
            yxz_set_block_len(f, 65536);
            while (fread(buf.data(), 1, MIB, in) == MIB)
                if (yxz_pwrite(f, YXZ_CUR, buf.data(), MIB) != MIB) state.SkipWithError("write");
            yxz_woff_cache_write_to_file(f);
            yxz_close(f);
            wbest = std::min(wbest, bench_now() - t);
            fclose(in);

            in = fopen(src.c_str(), "rb");
            t = bench_now();
            f = yxz_open(img.c_str(), PL_OF_RO, &e);
            bool same = true;
            for (uint64_t m = 0; m < mibs; ++m) {
                if (yxz_pread(f, m * MIB, buf.data(), MIB) != MIB) state.SkipWithError("read");
                double pause = bench_now();
                same &= fread(back.data(), 1, MIB, in) == MIB && memcmp(buf.data(), back.data(), MIB) == 0;
                t += bench_now() - pause; // the check is not timed
            }
            yxz_close(f);
            rbest = std::min(rbest, bench_now() - t);
            fclose(in);
            if (!same) state.SkipWithError("image differs from the source");

            cw = std::min(cw,
                          bench_timed("lz4 -q --fast=17 -B4 --no-frame-crc -f " + src + " " + lz));
            cr = std::min(cr, bench_timed("lz4 -q -d -c " + lz + " > /dev/null"));
        }
        state.counters["yxz_write_MiBps"] = mb / wbest;
        state.counters["lz4_write_MiBps"] = mb / cw;
        state.counters["write_ratio"] = cw / wbest;
        state.counters["yxz_read_MiBps"] = mb / rbest;
        state.counters["lz4_read_MiBps"] = mb / cr;
        state.counters["read_ratio"] = cr / rbest;
        state.counters["yxz_bytes"] = double(std::filesystem::file_size(img));
        state.counters["lz4_bytes"] = double(std::filesystem::file_size(lz));
    }
}

} // namespace

BENCHMARK(BM_yxz_vs_lz4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

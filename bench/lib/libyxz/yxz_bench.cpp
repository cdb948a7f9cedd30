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

#include "libpal/os/open_flags.h"
#include "libyxz/image/yxz.h"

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

double timed_shell(const std::string &cmd)
{
    double t = now();
    if (system(cmd.c_str()) != 0) return -1;
    return now() - t;
}

void BM_yxz_vs_lz4(benchmark::State &state)
{
    const char *env = getenv("YXD_BENCH_YXZ_MIB");
    uint64_t mibs = env ? strtoull(env, nullptr, 10) : 2048;
    std::string dir = std::filesystem::temp_directory_path() / "yxz_bench_XXXXXX";
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string src = dir + "/src", img = dir + "/img.yxz", lz = dir + "/out.lz4";
    std::vector<uint8_t> buf(MIB), back(MIB);
    {
        FILE *f = fopen(src.c_str(), "wb");
        for (uint64_t m = 0; m < mibs; ++m) {
            fill_mib(buf.data(), m);
            fwrite(buf.data(), 1, MIB, f);
        }
        fclose(f);
    }
    double mb = double(mibs);
    for (auto _ : state) {
        double wbest = 1e9, rbest = 1e9, cw = 1e9, cr = 1e9;
        for (int round = 0; round < 3; ++round) {
            std::filesystem::remove(img);
            std::filesystem::remove(img + "_off");
            FILE *in = fopen(src.c_str(), "rb");
            errp e{};
            double t = now();
            yxz_file *f = yxz_open(img.c_str(), PL_OF_RW | PL_OF_CREAT, &e);
            yxz_set_block_len(f, 65536);
            while (fread(buf.data(), 1, MIB, in) == MIB)
                if (yxz_pwrite(f, YXZ_CUR, buf.data(), MIB) != MIB) state.SkipWithError("write");
            yxz_woff_cache_write_to_file(f);
            yxz_close(f);
            wbest = std::min(wbest, now() - t);
            fclose(in);

            in = fopen(src.c_str(), "rb");
            t = now();
            f = yxz_open(img.c_str(), PL_OF_RO, &e);
            bool same = true;
            for (uint64_t m = 0; m < mibs; ++m) {
                if (yxz_pread(f, m * MIB, buf.data(), MIB) != MIB) state.SkipWithError("read");
                double pause = now();
                same &= fread(back.data(), 1, MIB, in) == MIB && memcmp(buf.data(), back.data(), MIB) == 0;
                t += now() - pause; // the check is not timed
            }
            yxz_close(f);
            rbest = std::min(rbest, now() - t);
            fclose(in);
            if (!same) state.SkipWithError("image differs from the source");

            cw = std::min(cw, timed_shell("lz4 -q --fast=17 -B4 --no-frame-crc -f " + src + " " + lz));
            cr = std::min(cr, timed_shell("lz4 -q -d -c " + lz + " > /dev/null"));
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
    std::filesystem::remove_all(dir);
}

} // namespace

BENCHMARK(BM_yxz_vs_lz4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

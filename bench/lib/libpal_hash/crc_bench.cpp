// CRC-32C on the instruction against the table and rhash --crc32c, and
// CRC-32 against zlib, on the same data.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <vector>
#include <zlib.h>

#include "bench_util.h"
#include "libpal/hash/crc.h"

using namespace hash_bench;

namespace {

const std::vector<uint8_t> &buffer()
{
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(16 << 20);
        std::mt19937_64 rng(1);
        for (auto &c : v)
            c = uint8_t(rng());
        return v;
    }();
    return b;
}

template <uint32_t (*F)(const void *, uint32_t, uint32_t)>
void BM_crc_buffer(benchmark::State &state)
{
    const auto &b = buffer();
    uint32_t c = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(c = F(b.data(), uint32_t(b.size()), c));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

uint32_t zlib_crc32(const void *p, uint32_t n, uint32_t prev)
{
    return uint32_t(crc32(prev, static_cast<const Bytef *>(p), n));
}

// Whole-file CRC through the library against a peer tool, best of three.
void BM_crc32c_file_vs_rhash(benchmark::State &state)
{
    const double mib = double(data_file_size()) / (1 << 20);
    double best = -1;
    std::vector<uint8_t> buf(2 << 20);
    for (auto _ : state) {
        for (int i = 0; i < 3; i++) {
            double t0 = now_seconds();
            FILE *f = fopen(data_file().c_str(), "rb");
            uint32_t c = 0;
            size_t n;
            while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
                c = hash_crc32c(buf.data(), uint32_t(n), c);
            fclose(f);
            benchmark::DoNotOptimize(c);
            double t = now_seconds() - t0;
            if (best < 0 || t < best)
                best = t;
        }
        state.SetIterationTime(best);
    }
    const double peer = best_of_three("rhash --crc32c " + data_file());
    state.counters["MiB/s"] = mib / best;
    state.counters["peer_MiB/s"] = peer > 0 ? mib / peer : 0;
    state.counters["ratio"] = peer > 0 ? peer / best : 0;
    state.SetLabel("rhash --crc32c");
}

void BM_crc32_file_vs_zlib(benchmark::State &state)
{
    const double mib = double(data_file_size()) / (1 << 20);
    double best = -1, zbest = -1;
    std::vector<uint8_t> buf(2 << 20);
    for (auto _ : state) {
        for (int i = 0; i < 3; i++) {
            double t0 = now_seconds();
            uint32_t c = 0;
            hash_crc32_file(data_file().c_str(), &c);
            benchmark::DoNotOptimize(c);
            double t = now_seconds() - t0;
            if (best < 0 || t < best)
                best = t;
            t0 = now_seconds();
            FILE *f = fopen(data_file().c_str(), "rb");
            uLong z = 0;
            size_t n;
            while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
                z = crc32(z, buf.data(), uInt(n));
            fclose(f);
            benchmark::DoNotOptimize(z);
            t = now_seconds() - t0;
            if (zbest < 0 || t < zbest)
                zbest = t;
        }
        state.SetIterationTime(best);
    }
    state.counters["MiB/s"] = mib / best;
    state.counters["peer_MiB/s"] = mib / zbest;
    state.counters["ratio"] = zbest / best;
    state.SetLabel("zlib crc32 over fread");
}

} // namespace

BENCHMARK(BM_crc_buffer<hash_crc32c>)->Name("crc32c/dispatched");
BENCHMARK(BM_crc_buffer<hash_crc32c_hw>)->Name("crc32c/instruction");
BENCHMARK(BM_crc_buffer<hash_crc32c_sw>)->Name("crc32c/table");
BENCHMARK(BM_crc_buffer<hash_crc32>)->Name("crc32/ours");
BENCHMARK(BM_crc_buffer<zlib_crc32>)->Name("crc32/zlib");
BENCHMARK(BM_crc32c_file_vs_rhash)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32_file_vs_zlib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


// LZ4 through the codec handle against liblz4's own calls (the codec's
// acceleration 17) in this process on the same 1 MiB blocks of a mixed
// corpus: text, zeros, random bytes and an executable. Counters: "ours" and
// "peer" in bytes per second of uncompressed data, "ratio" ours / peer.
#include <benchmark/benchmark.h>

#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpack/codec/zcomp.h"

namespace
{

constexpr size_t MiB = size_t(1) << 20;

std::vector<std::vector<uint8_t>> &corpus()
{
    static std::vector<std::vector<uint8_t>> blocks = [] {
        std::vector<std::vector<uint8_t>> b(4, std::vector<uint8_t>(MiB));
        std::mt19937 rng(7);
        static const char *words[] = {"server ", "reads ", "the ",  "file ",     "block\n",
                                      "device ", "image ", "1024 ", "path/to/x "};
        size_t i = 0;
        while (i < MiB) {
            for (const char *w = words[rng() % 9]; *w && i < MiB; ++w)
                b[0][i++] = static_cast<uint8_t>(*w);
        }
        for (auto &c : b[2])
            c = static_cast<uint8_t>(rng());
        // An executable: this program, repeated up to 1 MiB.
        std::ifstream f("/proc/self/exe", std::ios::binary);
        std::vector<uint8_t> exe((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
        for (size_t k = 0; k < MiB && !exe.empty(); ++k)
            b[3][k] = exe[k % exe.size()];
        return b;
    }();
    return blocks;
}

using clk = std::chrono::steady_clock;

// Ours and liblz4's own call on the corpus alternately, every pass on the
// wall clock, the best pass of each kept (on a shared machine the best pass
// is the one nothing else took the core from, for both sides alike).
template <class A, class B> void pair(benchmark::State &st, int passes, A &&ours, B &&peer)
{
    double bo = 1e30, bp = 1e30;
    for (auto _ : st)
        for (int i = 0; i < passes; i++) {
            auto t0 = clk::now();
            if (!ours()) st.SkipWithError("ours failed");
            auto t1 = clk::now();
            if (!peer()) st.SkipWithError("the peer failed");
            auto t2 = clk::now();
            bo = std::min(bo, std::chrono::duration<double>(t1 - t0).count());
            bp = std::min(bp, std::chrono::duration<double>(t2 - t1).count());
        }
    double bytes = double(corpus().size() * MiB);
    st.counters["ours"] = bytes / bo;
    st.counters["peer"] = bytes / bp;
    st.counters["ratio"] = bp / bo;
}

void bm_compress(benchmark::State &st)
{
    zcomp h{};
    snprintf(h.name, sizeof h.name, "lz4");
    zcomp_open_ex(&h);
    std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(MiB)));
    std::vector<char> out2(static_cast<size_t>(LZ4_compressBound(int(MiB))));
    pair(
        st, 30,
        [&] {
            for (const auto &b : corpus()) {
                int32_t r = zcomp_compress(&h, b.data(), MiB, out.data(), out.size());
                benchmark::DoNotOptimize(r);
                if (r <= 0) return false;
            }
            return true;
        },
        [&] {
            for (const auto &b : corpus()) {
                int r = LZ4_compress_fast(reinterpret_cast<const char *>(b.data()), out2.data(), int(MiB),
                                          int(out2.size()), 17);
                benchmark::DoNotOptimize(r);
                if (r <= 0) return false;
            }
            return true;
        });
    zcomp_close(&h);
}

void bm_decompress(benchmark::State &st)
{
    zcomp h{};
    snprintf(h.name, sizeof h.name, "lz4");
    zcomp_open_ex(&h);
    std::vector<std::vector<uint8_t>> packed;
    for (const auto &b : corpus()) {
        std::vector<uint8_t> z(static_cast<size_t>(zcomp_bound(MiB)));
        z.resize(static_cast<size_t>(zcomp_compress(&h, b.data(), MiB, z.data(), z.size())));
        packed.push_back(std::move(z));
    }
    std::vector<char> plain(MiB);
    pair(
        st, 30,
        [&] {
            for (const auto &z : packed) {
                void *out;
                if (zcomp_unpack2_ex(&h, z.data(), z.size(), &out, MiB) != 0) return false;
                benchmark::DoNotOptimize(out);
            }
            return true;
        },
        [&] {
            for (const auto &z : packed) {
                int r = LZ4_decompress_safe(reinterpret_cast<const char *>(z.data()), plain.data(), int(z.size()),
                                            int(MiB));
                benchmark::DoNotOptimize(r);
                if (r != int(MiB)) return false;
            }
            return true;
        });
    zcomp_close(&h);
}

BENCHMARK(bm_compress)->Name("lz4_compress_1MiB")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_decompress)->Name("lz4_decompress_1MiB")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

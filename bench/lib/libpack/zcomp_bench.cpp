// LZ4 through the codec handle against python3-lz4 (both over Debian's
// liblz4) on the same 1 MiB blocks of a mixed corpus: text, zeros, random
// bytes and an executable. "<dir>/ours" and "<dir>/peer" report bytes/s of
// uncompressed data as "rate"; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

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

struct peer_rates {
    double compress = 0, decompress = 0;
};

// python3-lz4 timed on the same blocks: at least 0.5 s each way.
const peer_rates &peer()
{
    static peer_rates r = [] {
        peer_rates out;
        char dir[] = "/tmp/yxd_zcomp_bench_XXXXXX";
        if (!mkdtemp(dir)) return out;
        std::string data = std::string(dir) + "/corpus";
        {
            std::ofstream f(data, std::ios::binary);
            for (const auto &b : corpus())
                f.write(reinterpret_cast<const char *>(b.data()), MiB);
        }
        std::string script = std::string(dir) + "/peer.py";
        std::ofstream(script)
            << "import sys, time, lz4.block as lb\n"
               "d = open(sys.argv[1], 'rb').read()\n"
               "blocks = [d[i:i + (1 << 20)] for i in range(0, len(d), 1 << 20)]\n"
               "def rate(fn):\n"
               "    n = 0; t0 = time.perf_counter()\n"
               "    while True:\n"
               "        for b in blocks: fn(b)\n"
               "        n += len(blocks)\n"
               "        t = time.perf_counter() - t0\n"
               "        if t > 0.5: return n * (1 << 20) / t\n"
               "z = [lb.compress(b, mode='fast', acceleration=17, store_size=False) for b in "
               "blocks]\n"
               "c = rate(lambda b: lb.compress(b, mode='fast', acceleration=17, "
               "store_size=False))\n"
               "pairs = dict(zip([id(b) for b in blocks], z))\n"
               "dr = rate(lambda b: lb.decompress(pairs[id(b)], uncompressed_size=1 << 20))\n"
               "print(c, dr)\n";
        std::string cmd = "/usr/bin/python3 " + script + " " + data;
        FILE *p = popen(cmd.c_str(), "r");
        if (p) {
            if (fscanf(p, "%lf %lf", &out.compress, &out.decompress) != 2) out = {};
            pclose(p);
        }
        std::remove(data.c_str());
        std::remove(script.c_str());
        rmdir(dir);
        return out;
    }();
    return r;
}

void bm_compress_ours(benchmark::State &st)
{
    zcomp h{};
    snprintf(h.name, sizeof h.name, "lz4");
    zcomp_open_ex(&h);
    std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(MiB)));
    size_t bytes = 0;
    for (auto _ : st)
        for (const auto &b : corpus()) {
            int32_t r = zcomp_compress(&h, b.data(), MiB, out.data(), out.size());
            if (r <= 0) st.SkipWithError("compress failed");
            benchmark::DoNotOptimize(r);
            bytes += MiB;
        }
    st.counters["rate"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
    zcomp_close(&h);
}

void bm_decompress_ours(benchmark::State &st)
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
    size_t bytes = 0;
    for (auto _ : st)
        for (const auto &z : packed) {
            void *out;
            if (zcomp_unpack2_ex(&h, z.data(), z.size(), &out, MiB) != 0)
                st.SkipWithError("unpack failed");
            benchmark::DoNotOptimize(out);
            bytes += MiB;
        }
    st.counters["rate"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
    zcomp_close(&h);
}

// The peer's rate, measured once by python3 itself.
void bm_peer(benchmark::State &st, bool compress)
{
    const peer_rates &r = peer();
    double rate = compress ? r.compress : r.decompress;
    if (rate <= 0) {
        st.SkipWithError("python3-lz4 not available");
        return;
    }
    for (auto _ : st)
        st.SetIterationTime(static_cast<double>(MiB) / rate);
    st.counters["rate"] = benchmark::Counter(rate);
}

BENCHMARK(bm_compress_ours)->Name("lz4_compress_1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_peer, c, true)->Name("lz4_compress_1MiB/peer")->UseManualTime()->Iterations(1);
BENCHMARK(bm_decompress_ours)->Name("lz4_decompress_1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_peer, d, false)
    ->Name("lz4_decompress_1MiB/peer")
    ->UseManualTime()
    ->Iterations(1);

} // namespace

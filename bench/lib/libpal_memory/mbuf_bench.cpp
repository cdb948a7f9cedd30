// Hand-off of file blocks through the block ring to a digest thread, beside
// the same SHA-256 computed inline on one thread over the same buffer.
//
// The producer copies each block of a 64 MiB source into the ring's next
// block (standing in for the file read) and commits it; the consumer takes
// the blocks in order, feeds them to SHA-256 and releases them. Ranges of
// the ring's size follow each other as in the hashing engine: the producer
// waits until every block of a range is read, then resets the ring.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mbuf.h"

namespace {

constexpr size_t SOURCE_SIZE = size_t(64) << 20;
// One range of the engine: 256 blocks of 64 KiB or 8 of 2 MiB.
constexpr uint32_t RING_SIZE = uint32_t(16) << 20;

const std::vector<uint8_t> &source()
{
    static std::vector<uint8_t> src = [] {
        std::vector<uint8_t> v(SOURCE_SIZE);
        std::mt19937_64 rng(1);
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            const uint64_t w = rng();
            memcpy(&v[i], &w, 8);
        }
        return v;
    }();
    return src;
}

struct sha256 {
    sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~sha256() { EVP_MD_CTX_free(ctx); }
    void update(const void *p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string final()
    {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        return std::string(reinterpret_cast<char *>(md), len);
    }
    EVP_MD_CTX *ctx;
};

std::string inline_digest(size_t bs)
{
    const auto &src = source();
    sha256 h;
    for (size_t off = 0; off < src.size(); off += bs)
        h.update(src.data() + off, std::min(bs, src.size() - off));
    return h.final();
}

std::string mbuf_digest(mbuf_ctx *ring, size_t bs)
{
    const auto &src = source();
    std::string digest;
    std::thread consumer([&] {
        sha256 h;
        size_t done = 0;
        while (done < src.size()) {
            uint32_t size = 0;
            const uint8_t *p = mbuf_wait_rblock(ring, &size, 1);
            if (!p) continue;
            h.update(p, size);
            done += size;
            mbuf_release_rblock(ring);
        }
        digest = h.final();
    });
    mbuf_reset(ring);
    for (size_t off = 0; off < src.size(); off += bs) {
        uint8_t *w = mbuf_next_wblock(ring);
        if (!w) { // the range is full: wait for the consumer, start the next
            while (mbuf_wait_all_read(ring, 1) != 1) {
            }
            mbuf_reset(ring);
            w = mbuf_next_wblock(ring);
        }
        const size_t n = std::min(bs, src.size() - off);
        memcpy(w, src.data() + off, n);
        mbuf_alloc_unref(ring, uint32_t(n));
    }
    while (mbuf_wait_all_read(ring, 1) != 1) {
    }
    consumer.join();
    return digest;
}

void BM_sha256_inline(benchmark::State &state)
{
    const size_t bs = size_t(state.range(0));
    source();
    for (auto _ : state)
        benchmark::DoNotOptimize(inline_digest(bs));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SOURCE_SIZE));
}

void BM_sha256_through_mbuf(benchmark::State &state)
{
    const size_t bs = size_t(state.range(0));
    mbuf_ctx *ring = mbuf_init(RING_SIZE, uint32_t(bs));
    if (!ring) {
        state.SkipWithError("mbuf_init failed");
        return;
    }
    if (mbuf_digest(ring, bs) != inline_digest(bs)) {
        state.SkipWithError("digest differs from the inline one");
        mbuf_exit(ring);
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(mbuf_digest(ring, bs));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SOURCE_SIZE));
    mbuf_exit(ring);
}

// Both forms in turn within each iteration, so that the load of a shared
// machine weighs on them alike; the ratio is a counter of its own.
void BM_sha256_pair(benchmark::State &state)
{
    using clk = std::chrono::steady_clock;
    const size_t bs = size_t(state.range(0));
    mbuf_ctx *ring = mbuf_init(RING_SIZE, uint32_t(bs));
    if (!ring) {
        state.SkipWithError("mbuf_init failed");
        return;
    }
    double t_inline = 0, t_mbuf = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        const std::string a = inline_digest(bs);
        auto t1 = clk::now();
        const std::string b = mbuf_digest(ring, bs);
        auto t2 = clk::now();
        if (a != b) {
            state.SkipWithError("digest differs from the inline one");
            break;
        }
        t_inline += std::chrono::duration<double>(t1 - t0).count();
        t_mbuf += std::chrono::duration<double>(t2 - t1).count();
    }
    mbuf_exit(ring);
    const double mb = double(SOURCE_SIZE) * double(state.iterations()) / 1e6;
    state.counters["inline_MBps"] = mb / t_inline;
    state.counters["mbuf_MBps"] = mb / t_mbuf;
    state.counters["ratio"] = t_inline / t_mbuf;
}

BENCHMARK(BM_sha256_inline)->Arg(64 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha256_through_mbuf)
    ->Arg(64 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_sha256_pair)
    ->Arg(64 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> ns, pair;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Plain runs, or the medians when repetitions are asked for.
        for (const auto &r : runs) {
            if (r.error_occurred) continue;
            if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.str();
            ns[name] = r.GetAdjustedRealTime();
            auto c = r.counters.find("ratio");
            if (c != r.counters.end()) pair[name] = c->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const char *arg : {"65536", "2097152"}) {
        const std::string suffix = std::string("/") + arg + "/real_time";
        const double in = rep.ns["BM_sha256_inline" + suffix];
        const double mb = rep.ns["BM_sha256_through_mbuf" + suffix];
        if (in > 0 && mb > 0)
            printf("blocks of %s bytes: throughput through mbuf / inline = %.3f (separate runs)\n",
                   arg, in / mb);
        const double pr = rep.pair["BM_sha256_pair" + suffix];
        if (pr > 0)
            printf("blocks of %s bytes: throughput through mbuf / inline = %.3f (interleaved)\n",
                   arg, pr);
    }
    benchmark::Shutdown();
    return 0;
}

// str_buf_printf of 10^6 listing lines "%s\t%llu\n" (names of 8-64 bytes)
// beside snprintf appended to a std::string, in the same run; the ratio is
// our line rate over the peer's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "libpal/string/str_buf.h"

namespace
{

constexpr int LINES = 1000000;

struct names {
    std::vector<std::string> list;
    names()
    {
        std::mt19937 rnd(7);
        for (int i = 0; i < 4096; i++) {
            std::string s(8 + rnd() % 57, 'x');
            for (auto &c : s)
                c = char('a' + rnd() % 26);
            list.push_back(s);
        }
    }
};

const names &all_names()
{
    static names n;
    return n;
}

double run_peer()
{
    const auto &n = all_names().list;
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    char line[128];
    for (int i = 0; i < LINES; i++) {
        int k = snprintf(line, sizeof(line), "%s\t%llu\n", n[i & 4095].c_str(),
                         static_cast<unsigned long long>(i) * 4097);
        out.append(line, size_t(k));
    }
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run_ours()
{
    const auto &n = all_names().list;
    auto t0 = std::chrono::steady_clock::now();
    str_buf *b = str_buf_new();
    for (int i = 0; i < LINES; i++)
        str_buf_printf(b, "%s\t%llu\n", n[i & 4095].c_str(),
                       static_cast<unsigned long long>(i) * 4097);
    benchmark::DoNotOptimize(b->data);
    str_buf_free(b);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_listing_lines(benchmark::State &state)
{
    double ours = 0, peer = 0;
    int64_t n = 0;
    for (auto _ : state) {
        peer += run_peer();
        ours += run_ours();
        n++;
    }
    state.counters["lines/s"] = LINES * double(n) / ours;
    state.counters["peer_lines/s"] = LINES * double(n) / peer;
    state.counters["ratio"] = peer / ours;
}

} // namespace

BENCHMARK(BM_listing_lines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();

// Linearity of the bounded C-style and JSON escapes: escaping 2 MiB may cost
// at most 2.2 times as long as 1 MiB. Reported: the time of each size and
// their ratio. The peer is the escaper itself at half the size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "libpal/string/str_escape.h"

namespace
{

using escape_fn = int64_t (*)(const char *, size_t, char *, size_t);

std::string input(size_t n)
{
    std::mt19937 rnd(3);
    std::string s(n, 'a');
    for (auto &c : s) {
        unsigned r = rnd() % 16;
        c = r == 0 ? '\t' : r == 1 ? '\\' : r == 2 ? '\n' : r == 3 ? '"' : char('a' + r);
    }
    return s;
}

double time_one(escape_fn fn, const std::string &in, std::string &out)
{
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fn(in.data(), in.size(), out.data(), out.size()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void linearity(benchmark::State &state, escape_fn fn)
{
    std::string one = input(1 << 20), two = input(2 << 20);
    std::string o1(size_t(fn(one.data(), one.size(), nullptr, 0)), '\0');
    std::string o2(size_t(fn(two.data(), two.size(), nullptr, 0)), '\0');
    double t1 = 0, t2 = 0;
    for (auto _ : state) {
        t1 += time_one(fn, one, o1);
        t2 += time_one(fn, two, o2);
    }
    state.counters["ms_1MiB"] = t1 * 1000 / double(state.iterations());
    state.counters["ms_2MiB"] = t2 * 1000 / double(state.iterations());
    state.counters["ratio"] = t2 / t1;
}

void BM_escape_cstr(benchmark::State &state)
{
    linearity(state, str_escape_cstr_imp);
}

void BM_escape_json(benchmark::State &state)
{
    linearity(state, str_escape_json_imp);
}

} // namespace

BENCHMARK(BM_escape_cstr)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_escape_json)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();

// str_get_key_val_map over a GCONF-like text of 10,000 and of 100,000
// distinct keys: the time ratio of the two (ten times the keys should cost
// about ten times, at most about fifteen), and the item rate beside
// a peer in the same run: a std::unordered_map built from the same text
// by plain splitting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libpal/string/str_kv.h"

namespace
{

std::string gconf(int keys)
{
    std::string t;
    for (int i = 0; i < keys; i++)
        t += "session" + std::to_string(i) + "=yxp://host" + std::to_string(i % 97) + ":9000\n";
    return t;
}

double time_ours(const std::string &text)
{
    auto t0 = std::chrono::steady_clock::now();
    str_map *m = str_get_key_val_map(text.c_str(), "\n", "=", 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(m);
    str_map_free(m);
    return s;
}

double time_peer(const std::string &text)
{
    auto t0 = std::chrono::steady_clock::now();
    std::unordered_map<std::string, std::string> m;
    std::string_view v(text);
    while (!v.empty()) {
        size_t nl = v.find('\n');
        std::string_view line = v.substr(0, nl);
        size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        if (nl == std::string_view::npos) break;
        v.remove_prefix(nl + 1);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(m);
    return s;
}

void BM_key_val_map_scaling(benchmark::State &state)
{
    const std::string small = gconf(10000), large = gconf(100000);
    double t_small = 0, t_large = 0, t_peer = 0;
    for (auto _ : state) {
        t_small += time_ours(small);
        t_large += time_ours(large);
        t_peer += time_peer(large);
    }
    double n = double(state.iterations());
    state.counters["items/s"] = 100000 * n / t_large;
    state.counters["peer_items/s"] = 100000 * n / t_peer;
    state.counters["ratio"] = t_peer / t_large;
    state.counters["100k_over_10k"] = t_large / t_small;
}

} // namespace

BENCHMARK(BM_key_val_map_scaling)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();

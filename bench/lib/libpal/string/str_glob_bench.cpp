// pl_glob_match beside glibc fnmatch(3) on the same inputs in the same run:
// a fixed pattern set against 200,000 generated names (matches per second and
// the ratio ours/peer), and two adversarial patterns against a 64 KiB run of
// 'a' followed by 'c' (the ratio of times, peer/ours).
#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/string/str_glob.h"

namespace
{

const char *const PATTERNS[] = {"*.img", "*.[ch]", "sd[a-z]*", "a*b*c", "sda|sdb*|loop*|nvme*"};

const std::vector<std::string> &names()
{
    static std::vector<std::string> list = [] {
        std::vector<std::string> v;
        std::mt19937 rnd(11);
        const char *stems[] = {"sd", "loop", "nvme", "a", "disk", "vm", "backup", "src"};
        const char *exts[] = {".img", ".c", ".h", ".txt", ".vmdk", "", ".img.bak", ".cpp"};
        for (int i = 0; i < 200000; i++) {
            std::string s = stems[rnd() % 8];
            int len = int(rnd() % 24);
            for (int k = 0; k < len; k++)
                s += char("abcxyz0123_-."[rnd() % 13]);
            s += exts[rnd() % 8];
            v.push_back(s);
        }
        return v;
    }();
    return list;
}

// fnmatch over a "|" list: each item in turn, the first match wins.
bool peer_match(const char *pat, const char *name)
{
    if (!strchr(pat, '|')) return fnmatch(pat, name, 0) == 0;
    std::string list = pat;
    size_t p = 0;
    for (;;) {
        size_t bar = list.find('|', p);
        std::string item = list.substr(p, bar == std::string::npos ? std::string::npos : bar - p);
        if (fnmatch(item.c_str(), name, 0) == 0) return true;
        if (bar == std::string::npos) return false;
        p = bar + 1;
    }
}

template <typename F> double timed(F f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_glob_names(benchmark::State &state)
{
    const char *pat = PATTERNS[state.range(0)];
    bool list = strchr(pat, '|') != nullptr;
    const auto &n = names();
    double ours = 0, peer = 0;
    int64_t hits_ours = 0, hits_peer = 0, rounds = 0;
    for (auto _ : state) {
        peer += timed([&] {
            for (const auto &s : n)
                hits_peer += peer_match(pat, s.c_str());
        });
        ours += timed([&] {
            for (const auto &s : n)
                hits_ours += list ? pl_glob_match_list_cs(s.c_str(), pat)
                                  : pl_glob_match(pat, s.c_str(), false, false);
        });
        rounds++;
    }
    if (hits_ours != hits_peer) state.SkipWithError("match counts differ from fnmatch");
    state.SetLabel(pat);
    state.counters["names/s"] = double(n.size()) * double(rounds) / ours;
    state.counters["peer_names/s"] = double(n.size()) * double(rounds) / peer;
    state.counters["ratio"] = peer / ours;
}

void BM_glob_adversarial(benchmark::State &state)
{
    const char *pat = state.range(0) == 0 ? "*a*a*a*a*a*a*b" : "*a*?*a*b*c";
    std::string name(65536, 'a');
    name += 'c';
    double ours = 0, peer = 0;
    bool differ = false;
    for (auto _ : state) {
        for (int i = 0; i < 20; i++) {
            bool p = false, o = false;
            peer += timed([&] { p = fnmatch(pat, name.c_str(), 0) == 0; });
            ours += timed([&] { o = pl_glob_match(pat, name.c_str(), false, false); });
            differ |= p != o;
        }
    }
    if (differ) state.SkipWithError("results differ from fnmatch");
    state.SetLabel(pat);
    state.counters["ours_us"] = ours * 1e6 / double(state.iterations() * 20);
    state.counters["peer_us"] = peer * 1e6 / double(state.iterations() * 20);
    state.counters["ratio"] = peer / ours;
}

} // namespace

BENCHMARK(BM_glob_names)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_glob_adversarial)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();

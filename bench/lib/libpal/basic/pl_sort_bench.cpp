// The three sorts on 10^6 items of four kinds in five patterns, each beside
// its peer on a copy of the same data in the same run: types 1 and 2 beside
// std::sort, type 3 (TimSort) beside std::stable_sort. Both sides call the
// same comparison procedure through a function pointer. Each benchmark
// reports our rate, the peer's rate (items/s, best of the iterations) and
// ours / peer. A last benchmark checks that TimSort orders "key<TAB>seq"
// records exactly as `LC_ALL=C sort -s -t<TAB> -k1,1` does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/pl_sort.h"

namespace
{

constexpr size_t N = 1000000;

enum class kind { i32, u64, rec16, str };
enum class pat { random, sorted, reversed, few16, organ };

const char *kind_name(kind k)
{
    switch (k) {
    case kind::i32:
        return "int32";
    case kind::u64:
        return "uint64";
    case kind::rec16:
        return "rec16";
    case kind::str:
        return "strptr";
    }
    return "?";
}

const char *pat_name(pat p)
{
    switch (p) {
    case pat::random:
        return "random";
    case pat::sorted:
        return "sorted";
    case pat::reversed:
        return "reversed";
    case pat::few16:
        return "16keys";
    case pat::organ:
        return "organpipe";
    }
    return "?";
}

struct rec16 {
    uint64_t key;
    uint64_t payload;
};

// Keys 0..N-1 (or 16 values) laid out in the pattern.
std::vector<uint64_t> ranks(pat p)
{
    std::mt19937_64 rng(42);
    std::vector<uint64_t> r(N);
    for (size_t i = 0; i < N; i++) {
        switch (p) {
        case pat::random:
            r[i] = rng();
            break;
        case pat::sorted:
            r[i] = i;
            break;
        case pat::reversed:
            r[i] = N - i;
            break;
        case pat::few16:
            r[i] = rng() % 16;
            break;
        case pat::organ:
            r[i] = i < N / 2 ? i : N - i;
            break;
        }
    }
    return r;
}

// The random strings, held for the whole run; strings are picked by rank.
const std::vector<std::string> &string_pool()
{
    static std::vector<std::string> pool = [] {
        std::mt19937_64 rng(7);
        std::vector<std::string> v(N);
        for (auto &s : v) {
            size_t len = 8 + rng() % 25;
            for (size_t i = 0; i < len; i++)
                s.push_back(static_cast<char>('a' + rng() % 26));
        }
        std::sort(v.begin(), v.end());
        return v;
    }();
    return pool;
}

// Raw item bytes of one kind and pattern.
std::vector<char> make_data(kind k, pat p, size_t *item_size)
{
    std::vector<uint64_t> r = ranks(p);
    std::vector<char> out;
    switch (k) {
    case kind::i32: {
        *item_size = 4;
        out.resize(N * 4);
        for (size_t i = 0; i < N; i++) {
            int32_t v = p == pat::random ? static_cast<int32_t>(r[i])
                                         : static_cast<int32_t>(r[i]) - int32_t(N / 2);
            memcpy(&out[i * 4], &v, 4);
        }
        break;
    }
    case kind::u64:
        *item_size = 8;
        out.resize(N * 8);
        for (size_t i = 0; i < N; i++) {
            uint64_t v = p == pat::random ? r[i] : r[i] * 0x9e3779b9ull; // rank order kept
            memcpy(&out[i * 8], &v, 8);
        }
        break;
    case kind::rec16:
        *item_size = 16;
        out.resize(N * 16);
        for (size_t i = 0; i < N; i++) {
            rec16 v{r[i], i};
            memcpy(&out[i * 16], &v, 16);
        }
        break;
    case kind::str: {
        *item_size = sizeof(const char *);
        out.resize(N * sizeof(const char *));
        const auto &pool = string_pool();
        for (size_t i = 0; i < N; i++) {
            size_t idx = p == pat::random  ? r[i] % N
                         : p == pat::few16 ? r[i] * (N / 16)
                                           : std::min<size_t>(r[i], N - 1);
            const char *s = pool[idx].c_str();
            memcpy(&out[i * sizeof s], &s, sizeof s);
        }
        break;
    }
    }
    return out;
}

cmp_proc proc_of(kind k)
{
    switch (k) {
    case kind::i32:
        return cmp_int_p;
    case kind::u64:
    case kind::rec16:
        return cmp_u64_p; // the record's key is its first word
    case kind::str:
        return cmp_str_p;
    }
    return nullptr;
}

// Three-argument forms for the sorts that take one; the peer calls the
// same procedure.
int32_t r_i32(const void *a, const void *b, void *)
{
    return cmp_int_p(a, b);
}
int32_t r_u64(const void *a, const void *b, void *)
{
    return cmp_u64_p(a, b);
}
int32_t r_str(const void *a, const void *b, void *)
{
    return cmp_str_p(a, b);
}

cmp_r_proc rproc_of(kind k)
{
    switch (k) {
    case kind::i32:
        return r_i32;
    case kind::u64:
    case kind::rec16:
        return r_u64;
    case kind::str:
        return r_str;
    }
    return nullptr;
}

template <size_t S> struct blob {
    char b[S];
};

// The peer on items of S bytes, calling fp through a pointer.
template <size_t S, class F> void peer_sort(char *data, bool stable, F fp)
{
    auto *first = reinterpret_cast<blob<S> *>(data);
    auto less = [fp](const blob<S> &a, const blob<S> &b) { return fp(&a, &b) < 0; };
    if (stable)
        std::stable_sort(first, first + N, less);
    else
        std::sort(first, first + N, less);
}

template <class F> void peer_dispatch(size_t size, char *data, bool stable, F fp)
{
    switch (size) {
    case 4:
        peer_sort<4>(data, stable, fp);
        break;
    case 8:
        peer_sort<8>(data, stable, fp);
        break;
    default:
        peer_sort<16>(data, stable, fp);
        break;
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void bm_sort(benchmark::State &state, int32_t type, kind k, pat p)
{
    size_t size = 0;
    const std::vector<char> input = make_data(k, p, &size);
    std::vector<char> ours(input.size()), peer(input.size());
    cmp_proc proc = proc_of(k);
    cmp_r_proc rproc = rproc_of(k);
    benchmark::DoNotOptimize(proc);
    benchmark::DoNotOptimize(rproc);
    double best_ours = 1e30, best_peer = 1e30;
    for (auto _ : state) {
        ours = input;
        auto t0 = std::chrono::steady_clock::now();
        if (type == PL_SORT_QUICK)
            pl_qsort(ours.data(), N, static_cast<uint32_t>(size), proc);
        else
            pl_qsort_r(type, ours.data(), N, static_cast<uint32_t>(size), rproc, nullptr);
        double t_ours = seconds_since(t0);
        benchmark::ClobberMemory();

        peer = input;
        t0 = std::chrono::steady_clock::now();
        if (type == PL_SORT_QUICK)
            peer_dispatch(size, peer.data(), false, proc);
        else
            peer_dispatch(size, peer.data(), type == PL_SORT_TIM,
                          [rproc](const void *a, const void *b) { return rproc(a, b, nullptr); });
        double t_peer = seconds_since(t0);
        benchmark::ClobberMemory();

        state.SetIterationTime(t_ours);
        best_ours = std::min(best_ours, t_ours);
        best_peer = std::min(best_peer, t_peer);
    }
    // Same keys in the same order (whole items for the stable sort).
    for (size_t i = 0; i < N; i++) {
        const char *a = &ours[i * size], *b = &peer[i * size];
        bool same = type == PL_SORT_TIM ? memcmp(a, b, size) == 0 : proc(a, b) == 0;
        if (!same) {
            state.SkipWithError("order differs from the peer");
            return;
        }
    }
    state.counters["ours_items_s"] = N / best_ours;
    state.counters["peer_items_s"] = N / best_peer;
    state.counters["ratio"] = best_peer / best_ours;
}

// ---- stability against sort -s -------------------------------------------------

int32_t by_key(const void *a, const void *b, void *)
{
    const char *x = *static_cast<const char *const *>(a), *y = *static_cast<const char *const *>(b);
    size_t lx = strcspn(x, "\t"), ly = strcspn(y, "\t");
    int r = memcmp(x, y, std::min(lx, ly));
    return r != 0 ? r : (lx > ly) - (lx < ly);
}

void bm_timsort_stability(benchmark::State &state)
{
    char dir[] = "/tmp/yxd_sort_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::mt19937_64 rng(1);
    std::vector<std::string> lines(N);
    std::string text;
    for (size_t i = 0; i < N; i++) {
        lines[i] = "key" + std::to_string(rng() % 1000) + "\t" + std::to_string(i);
        text += lines[i] + "\n";
    }
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    {
        std::ofstream f(in, std::ios::binary);
        f << text;
    }
    std::string cmd = "LC_ALL=C sort -s -t \"$(printf '\\t')\" -k1,1 '" + in + "' > '" + out + "'";
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("sort failed");
        return;
    }
    std::stringstream want;
    want << std::ifstream(out, std::ios::binary).rdbuf();
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());

    bool equal = true;
    for (auto _ : state) {
        std::vector<const char *> ptrs;
        for (const auto &l : lines)
            ptrs.push_back(l.c_str());
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = pl_timsort(ptrs.data(), N, sizeof(char *), by_key, nullptr);
        state.SetIterationTime(seconds_since(t0));
        std::string got;
        got.reserve(text.size());
        for (auto p : ptrs) {
            got += p;
            got += '\n';
        }
        equal = equal && rc == 0 && got == want.str();
    }
    state.counters["equal_to_sort_s"] = equal ? 1 : 0;
    if (!equal) state.SkipWithError("TimSort output differs from sort -s");
}

int register_all()
{
    const kind kinds[] = {kind::i32, kind::u64, kind::rec16, kind::str};
    const pat pats[] = {pat::random, pat::sorted, pat::reversed, pat::few16, pat::organ};
    for (int32_t type : {PL_SORT_QUICK, PL_SORT_STACK, PL_SORT_TIM}) {
        for (kind k : kinds) {
            for (pat p : pats) {
                std::string name = std::string("sort/type") + std::to_string(type) + "_vs_" +
                                   (type == PL_SORT_TIM ? "stable_sort/" : "std_sort/") +
                                   kind_name(k) + "/" + pat_name(p);
                benchmark::RegisterBenchmark(name.c_str(), bm_sort, type, k, p)
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RegisterBenchmark("timsort_stability_vs_sort_s", bm_timsort_stability)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    return 0;
}

const int registered = register_all();

} // namespace

BENCHMARK_MAIN();

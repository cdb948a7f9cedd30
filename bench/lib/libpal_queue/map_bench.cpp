// Hash and AVL maps against std::unordered_map and std::map with the same
// keys in the same order, in the same run. Each benchmark times one phase
// (insert, hit lookup, miss lookup, delete, walk); the map it needs is built
// outside the timed part. "churn/.../ours" is a hash map after 10^6
// insert/delete cycles that kept at most 3 live keys, and its "peer" is a
// fresh hash map with the same 3 keys.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "libpal/utils/pl_map.h"

namespace {

constexpr size_t kKeys = 1000000;

struct key_set {
    std::vector<std::string> text, text_miss;
    std::vector<void *> ptr, ptr_miss;
};

const key_set &keys()
{
    static key_set k = [] {
        key_set s;
        std::mt19937_64 rng(42);
        auto make_text = [&](std::vector<std::string> &out, const char *prefix) {
            out.reserve(kKeys);
            for (size_t i = 0; i < kKeys; i++) {
                uint64_t r = rng();
                out.push_back(prefix + std::to_string(r % 100000000000ull) + (r & 1 ? "@host" : ""));
            }
        };
        make_text(s.text, "user:");
        make_text(s.text_miss, "miss:");
        for (size_t i = 0; i < kKeys; i++) {
            s.ptr.push_back(reinterpret_cast<void *>((rng() | 1) & 0x7fffffffffffull));
            s.ptr_miss.push_back(reinterpret_cast<void *>((rng() & ~1ull) & 0x7fffffffffffull));
        }
        return s;
    }();
    return k;
}

enum kind_t { TEXT, PTR };
enum phase_t { INSERT, HIT, MISS, DELETE, WALK };

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- ours

pl_map *build_ours(uint32_t type, kind_t kind, bool fill)
{
    pl_map_param p{};
    p.type = type;
    p.flags = kind == TEXT ? static_cast<uint32_t>(PL_MAP_KEY_COPY) : 0u;
    pl_map *m = pl_map_new(&p);
    if (fill) {
        const key_set &k = keys();
        for (size_t i = 0; i < kKeys; i++)
            pl_map_set(m, kind == TEXT ? const_cast<char *>(k.text[i].c_str()) : k.ptr[i],
                       reinterpret_cast<void *>(i + 1));
    }
    return m;
}

void BM_ours(benchmark::State &state, uint32_t type, kind_t kind, phase_t phase)
{
    const key_set &k = keys();
    uint64_t sink = 0;
    for (auto _ : state) {
        pl_map *m = build_ours(type, kind, phase != INSERT);
        auto t0 = std::chrono::steady_clock::now();
        switch (phase) {
        case INSERT:
            for (size_t i = 0; i < kKeys; i++)
                sink += pl_map_set(m, kind == TEXT ? const_cast<char *>(k.text[i].c_str()) : k.ptr[i],
                                   reinterpret_cast<void *>(i + 1));
            break;
        case HIT:
            for (size_t i = 0; i < kKeys; i++)
                sink += reinterpret_cast<uintptr_t>(
                    pl_map_get_nolock(m, kind == TEXT ? static_cast<const void *>(k.text[i].c_str()) : k.ptr[i]));
            break;
        case MISS:
            for (size_t i = 0; i < kKeys; i++)
                sink += reinterpret_cast<uintptr_t>(pl_map_get_nolock(
                    m, kind == TEXT ? static_cast<const void *>(k.text_miss[i].c_str()) : k.ptr_miss[i]));
            break;
        case DELETE:
            for (size_t i = 0; i < kKeys; i++)
                sink += pl_map_del(m, kind == TEXT ? static_cast<const void *>(k.text[i].c_str()) : k.ptr[i]);
            break;
        case WALK: {
            pl_map_iter it;
            for (pl_map_iter_first(m, &it, 0); it.key != nullptr; pl_map_iter_next(m, &it))
                sink += reinterpret_cast<uintptr_t>(it.value);
            break;
        }
        }
        state.SetIterationTime(seconds_since(t0));
        pl_map_free(m);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["rate"] = benchmark::Counter(kKeys, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- peers

template <class M> void BM_peer(benchmark::State &state, kind_t kind, phase_t phase)
{
    const key_set &k = keys();
    uint64_t sink = 0;
    for (auto _ : state) {
        M m;
        if (phase != INSERT) {
            for (size_t i = 0; i < kKeys; i++) {
                if constexpr (std::is_same_v<typename M::key_type, std::string>)
                    m[k.text[i]] = reinterpret_cast<void *>(i + 1);
                else
                    m[k.ptr[i]] = reinterpret_cast<void *>(i + 1);
            }
        }
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kKeys && phase != WALK; i++) {
            const typename M::key_type *key;
            if constexpr (std::is_same_v<typename M::key_type, std::string>)
                key = phase == MISS ? &k.text_miss[i] : &k.text[i];
            else
                key = phase == MISS ? &k.ptr_miss[i] : &k.ptr[i];
            switch (phase) {
            case INSERT:
                m[*key] = reinterpret_cast<void *>(i + 1);
                break;
            case HIT:
            case MISS: {
                auto it = m.find(*key);
                sink += it == m.end() ? 0 : reinterpret_cast<uintptr_t>(it->second);
                break;
            }
            case DELETE:
                sink += m.erase(*key);
                break;
            default:
                break;
            }
        }
        if (phase == WALK)
            for (const auto &e : m)
                sink += reinterpret_cast<uintptr_t>(e.second);
        state.SetIterationTime(seconds_since(t0));
    }
    benchmark::DoNotOptimize(sink);
    (void)kind;
    state.counters["rate"] = benchmark::Counter(kKeys, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- churn

void BM_churn(benchmark::State &state, bool churned)
{
    const key_set &k = keys();
    pl_map *m = pl_map_new_flags(0);
    if (churned) {
        for (size_t i = 0; i < kKeys; i++) {
            pl_map_set(m, k.ptr[i], k.ptr[i]);
            if (i >= 3)
                pl_map_del(m, k.ptr[i - 3]);
        }
    } else {
        for (size_t i = kKeys - 3; i < kKeys; i++)
            pl_map_set(m, k.ptr[i], k.ptr[i]);
    }
    uint64_t sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kKeys; i++)
            sink += reinterpret_cast<uintptr_t>(pl_map_get_nolock(m, k.ptr_miss[i]));
        state.SetIterationTime(seconds_since(t0));
    }
    benchmark::DoNotOptimize(sink);
    pl_map_free(m);
    state.counters["rate"] = benchmark::Counter(kKeys, benchmark::Counter::kIsIterationInvariantRate);
}

const char *phase_name(phase_t p)
{
    static const char *names[] = {"insert", "hit", "miss", "delete", "walk"};
    return names[p];
}

void reg(const std::string &name, auto fn)
{
    benchmark::RegisterBenchmark(name.c_str(), fn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

void register_all()
{
    for (kind_t kind : {TEXT, PTR}) {
        std::string kn = kind == TEXT ? "text" : "ptr";
        for (phase_t ph : {INSERT, HIT, MISS, DELETE}) {
            std::string base = "hash/" + kn + "/" + phase_name(ph);
            reg(base + "/ours", [=](benchmark::State &s) { BM_ours(s, PL_MAP_HASH, kind, ph); });
            if (kind == TEXT)
                reg(base + "/peer", [=](benchmark::State &s) {
                    BM_peer<std::unordered_map<std::string, void *>>(s, kind, ph);
                });
            else
                reg(base + "/peer", [=](benchmark::State &s) {
                    BM_peer<std::unordered_map<void *, void *>>(s, kind, ph);
                });
        }
        for (phase_t ph : {INSERT, HIT, WALK, DELETE}) {
            std::string base = "avl/" + kn + "/" + phase_name(ph);
            reg(base + "/ours", [=](benchmark::State &s) { BM_ours(s, PL_MAP_AVL, kind, ph); });
            if (kind == TEXT)
                reg(base + "/peer",
                    [=](benchmark::State &s) { BM_peer<std::map<std::string, void *>>(s, kind, ph); });
            else
                reg(base + "/peer", [=](benchmark::State &s) { BM_peer<std::map<void *, void *>>(s, kind, ph); });
        }
    }
    reg("churn/ptr/miss/ours", [](benchmark::State &s) { BM_churn(s, true); });
    reg("churn/ptr/miss/peer", [](benchmark::State &s) { BM_churn(s, false); });
}

const int registered = (register_all(), 0);

} // namespace

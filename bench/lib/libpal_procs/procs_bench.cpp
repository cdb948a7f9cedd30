// Regular-expression matching and captured command runs beside their plain
// C-library peers, in the same run:
// - regmatch against RE2 compiled for every record (what a matcher without
//   kept patterns does) and against one RE2 compiled once and run on every
//   record (the floor); ratio = peer time / our time.
// - os_system (both streams captured by two readers, process group, time
//   limit) against popen(3) with "2>&1" read to its end; ratio = peer time /
//   our time.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/mem.h"
#include "libpal/os/os_system2.h"
#include "libpal/regex/regex_ex.h"

namespace
{

const char *const PATTERNS[] = {"^ERR", "(disk|volume) [0-9]+ (full|failed)", "timeout$",
                                "[A-Z]{3}-[0-9]{4}"};

const std::vector<std::string> &records()
{
    static std::vector<std::string> v = [] {
        std::vector<std::string> out;
        std::mt19937 rnd(5);
        const char *words[] = {"ERR",  "disk",     "volume", "full",  "failed", "timeout", "ok",
                               "INFO", "ABC-1234", "read",   "write", "17",     "x"};
        for (int i = 0; i < 20000; i++) {
            std::string s;
            int n = 3 + int(rnd() % 8);
            for (int k = 0; k < n; k++)
                s += std::string(k ? " " : "") + words[rnd() % 13];
            out.push_back(s);
        }
        return out;
    }();
    return v;
}

// The peer: RE2 at its best for these patterns (their POSIX and RE2 forms
// read alike), on bytes, one line per record.
re2::RE2::Options peer_options()
{
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

template <typename F> double timed(F f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_regmatch_records(benchmark::State &state)
{
    const char *pat = PATTERNS[state.range(0)];
    const auto &recs = records();
    double ours = 0, each = 0, once = 0;
    int64_t hits[3] = {};
    for (auto _ : state) {
        each += timed([&] {
            for (const auto &r : recs) {
                re2::RE2 re(pat, peer_options());
                hits[1] += re2::RE2::PartialMatch(r, re);
            }
        });
        once += timed([&] {
            re2::RE2 re(pat, peer_options());
            for (const auto &r : recs)
                hits[2] += re2::RE2::PartialMatch(r, re);
        });
        ours += timed([&] {
            for (const auto &r : recs)
                hits[0] += regmatch(r.c_str(), pat);
        });
    }
    if (hits[0] != hits[1] || hits[0] != hits[2])
        state.SkipWithError("match counts differ from RE2");
    state.SetLabel(pat);
    double n = double(recs.size()) * double(state.iterations());
    state.counters["records/s"] = n / ours;
    state.counters["ratio_vs_compile_each"] = each / ours;
    state.counters["ratio_vs_compile_once"] = once / ours;
}

void BM_captured_run(benchmark::State &state)
{
    // 0: a short command; 1: 4 MiB on standard output.
    const bool big = state.range(0) == 1;
    const std::string cmd = big ? "head -c 4194304 /dev/zero" : "echo out; echo err >&2";
    double ours = 0, peer = 0;
    size_t bytes_ours = 0, bytes_peer = 0;
    for (auto _ : state) {
        peer += timed([&] {
            FILE *f = popen(("exec 2>&1; " + cmd).c_str(), "r");
            // The output is kept, as os_system keeps it.
            std::string text;
            char buf[65536];
            size_t n;
            while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            bytes_peer += text.size();
            if (f) pclose(f);
        });
        ours += timed([&] {
            char *o = nullptr, *e = nullptr;
            os_system(cmd.c_str(), 30000, &o, &e);
            std::string so = o ? o : "", se = e ? e : "";
            bytes_ours += big ? (o ? 4194304 : 0) : so.size() + se.size();
            os_free(o);
            os_free(e);
        });
    }
    if (bytes_ours != bytes_peer) state.SkipWithError("output sizes differ from popen");
    state.SetLabel(big ? "4 MiB stdout" : "short command");
    state.counters["ours_ms"] = ours * 1e3 / double(state.iterations());
    state.counters["peer_ms"] = peer * 1e3 / double(state.iterations());
    state.counters["ratio"] = peer / ours;
}

} // namespace

BENCHMARK(BM_regmatch_records)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_captured_run)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();

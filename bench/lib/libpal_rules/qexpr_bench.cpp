// Records per second through qexpr_filter_drop with a getter over log-record
// fields: (a) numeric and text rules, (b) the same with a "match" rule. The
// peer is a plain loop of one regular expression compiled once with RE2 (the
// engine under the rules) and run over the same messages, in the same run. The allocation hooks
// count every block taken during evaluation ("os_allocs", expected 0).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/qexpr/qexpr.h"

namespace
{

struct record {
    uint8_t level;
    uint32_t id;
    std::string tag;
    std::string msg;
};

const std::vector<record> &records()
{
    static const std::vector<record> recs = [] {
        const char *tags[] = {"main", "net", "debug", "block2", "yxcli"};
        const char *msgs[] = {
            "disk error on sda at sector 12345",
            "connection from 127.0.0.1:6688 accepted",
            "session 42 closed after 1200 ms",
            "read 65536 bytes at offset 1048576",
            "Disk Fail: retrying 3 of 5",
            "login of user admin failed",
            "cache hit ratio 0.93 over 10000 requests",
            "write of block 77 took 3 ms",
        };
        std::vector<record> v;
        uint32_t x = 12345;
        for (int i = 0; i < 4096; i++) {
            x = x * 1103515245 + 12345;
            v.push_back({uint8_t(2 + (x >> 8) % 7), x, tags[(x >> 12) % 5],
                         std::string(msgs[(x >> 16) % 8]) + " #" + std::to_string(i)});
        }
        return v;
    }();
    return recs;
}

int32_t getter(const char *name, qexpr_value *out, void *ctx)
{
    const auto *r = static_cast<const record *>(ctx);
    switch (name[0]) {
    case 'l':
        out->type = QEXPR_U8;
        out->v.u8 = r->level;
        return 0;
    case 'i':
        out->type = QEXPR_U32;
        out->v.u32 = r->id;
        return 0;
    case 't':
        out->type = QEXPR_STR;
        out->v.str = r->tag.c_str();
        return 0;
    case 'm':
        out->type = QEXPR_STR;
        out->v.str = r->msg.c_str();
        return 0;
    default:
        return -1;
    }
}

const char *PATTERN = "^disk (error|fail)";
const char *RULES_A = "@rule_mode and\nlevel <= 6\n!tag find debug\nmsg !find timeout\n"
                      "id !findhex 3322\nmsg !glob *secret*";
// The pattern comes first, so that every record runs it.
const char *RULES_B = "@rule_mode and\nmsg !match '^disk (error|fail)'\nlevel <= 6\n"
                      "!tag find debug\nmsg !find timeout\nid !findhex 3322\nmsg !glob *secret*";

std::atomic<long> g_allocs{0};
void *count_malloc(size_t n)
{
    g_allocs++;
    return malloc(n);
}
void *count_realloc(void *p, size_t n)
{
    g_allocs++;
    return realloc(p, n);
}

void filter(benchmark::State &state, const char *rules)
{
    log2_set_level(nullptr, LOG_LV_CRIT);
    qexpr_ctx *h = qexpr_new(nullptr);
    char err[QEXPR_ERR_SIZE];
    if (qexpr_set_rules(h, rules, err) != 0) {
        state.SkipWithError(err);
        qexpr_free(h);
        return;
    }
    const auto &recs = records();
    pl_mem_hooks_t saved = pl_mem_hooks;
    g_allocs = 0;
    pl_malloc_init(count_malloc, count_realloc, free);
    size_t kept = 0;
    for (auto _ : state)
        for (const record &r : recs)
            kept += !qexpr_filter_drop(h, getter, const_cast<record *>(&r));
    pl_malloc_init(saved.malloc, saved.realloc, saved.free);
    benchmark::DoNotOptimize(kept);
    state.counters["rate"] =
        benchmark::Counter(double(state.iterations() * recs.size()), benchmark::Counter::kIsRate);
    state.counters["os_allocs"] = double(g_allocs.load());
    state.counters["kept"] = double(kept) / double(state.iterations());
    qexpr_free(h);
}

void peer_re2(benchmark::State &state)
{
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    re2::RE2 re(PATTERN, o);
    const auto &recs = records();
    size_t hits = 0;
    for (auto _ : state)
        for (const record &r : recs)
            hits += re2::RE2::PartialMatch(r.msg, re);
    benchmark::DoNotOptimize(hits);
    state.counters["rate"] =
        benchmark::Counter(double(state.iterations() * recs.size()), benchmark::Counter::kIsRate);
}

BENCHMARK(peer_re2)->Name("filter/re2/peer");
BENCHMARK_CAPTURE(filter, a, RULES_A)->Name("filter/numeric_text/ours");
BENCHMARK_CAPTURE(filter, b, RULES_B)->Name("filter/with_match/ours");

class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("rate");
            if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
        }
    }
    void print_ratios() const
    {
        auto peer = rates_.find("filter/re2/peer");
        if (peer == rates_.end() || peer->second <= 0) return;
        printf("\n%-28s %14s %14s %8s\n", "case", "records/s", "re2/s", "ratio");
        for (const char *name : {"filter/numeric_text/ours", "filter/with_match/ours"}) {
            auto it = rates_.find(name);
            if (it != rates_.end())
                printf("%-28s %14.0f %14.0f %8.2f\n", name, it->second, peer->second,
                       it->second / peer->second);
        }
    }

  private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

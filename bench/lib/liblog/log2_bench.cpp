// Cost of the log call: records filtered out by level, and accepted lines
// written to a file beside fprintf of the same line to the same file.
//
// Accepted lines reach the file through the log's user hooks (one fwrite of
// the finished line per record), with stderr output off; the peer formats
// the same line (time, thread id, function, message) with one fprintf.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"

namespace {

FILE *g_out;
std::string g_path;

void to_file(int32_t, const char *, const char *line, size_t len)
{
    fwrite(line, 1, len, g_out);
}

void open_out()
{
    if (g_out)
        return;
    char tmpl[] = "/tmp/yxd_log_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        perror("mkstemp");
        exit(1);
    }
    g_path = tmpl;
    g_out = fdopen(fd, "w");
}

void BM_filtered_macro(benchmark::State &state)
{
    log2_set_level(nullptr, LOG_LV_DBG);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(log_verb("request id=%d path=%s\n", ++i, "/data/a.img"));
}
BENCHMARK(BM_filtered_macro)->Threads(1)->Threads(4);

void BM_filtered_call(benchmark::State &state)
{
    log2_set_level(nullptr, LOG_LV_DBG);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(log2_printf(nullptr, LOG_LV_VERB, "bench", __FILE__, __LINE__,
                                             __func__, "request id=%d path=%s\n", ++i,
                                             "/data/a.img"));
}
BENCHMARK(BM_filtered_call)->Threads(1)->Threads(4);

void BM_accepted_line_to_file(benchmark::State &state)
{
    open_out();
    log2_ctx *c = log2_ctx_get();
    log2_set_level(c, LOG_LV_DBG);
    log2_ioctl(c, 2, reinterpret_cast<const void *>(static_cast<intptr_t>(LOG_FLAGS_DEFAULT)), 0);
    log2_set_stderr(c, 0);
    log2_ioctl(c, 6, reinterpret_cast<const void *>(&to_file), 0);
    log2_ioctl(c, 7, reinterpret_cast<const void *>(&to_file), 0);
    int i = 0;
    for (auto _ : state)
        log2_printf(c, LOG_LV_INFO, "bench", __FILE__, __LINE__, "handle_read",
                    "request id=%d path=%s size=%zu\n", ++i, "/data/a.img", size_t{65536});
    log2_ioctl(c, 6, nullptr, 0);
    log2_ioctl(c, 7, nullptr, 0);
    fflush(g_out);
}
BENCHMARK(BM_accepted_line_to_file);

void BM_fprintf_same_line(benchmark::State &state)
{
    open_out();
    int tid = os_gettid();
    int i = 0;
    for (auto _ : state) {
        time_t now = time(nullptr);
        tm lt;
        localtime_r(&now, &lt);
        fprintf(g_out, "%02d:%02d:%02d [%u] %s(): request id=%d path=%s size=%zu\n", lt.tm_hour,
                lt.tm_min, lt.tm_sec, tid, "handle_read", ++i, "/data/a.img", size_t{65536});
    }
    fflush(g_out);
}
BENCHMARK(BM_fprintf_same_line);

// The peer without the clock: the time fields taken once, only the line formatted.
void BM_fprintf_same_line_fixed_time(benchmark::State &state)
{
    open_out();
    int tid = os_gettid();
    time_t now = time(nullptr);
    tm lt;
    localtime_r(&now, &lt);
    int i = 0;
    for (auto _ : state)
        fprintf(g_out, "%02d:%02d:%02d [%u] %s(): request id=%d path=%s size=%zu\n", lt.tm_hour,
                lt.tm_min, lt.tm_sec, tid, "handle_read", ++i, "/data/a.img", size_t{65536});
    fflush(g_out);
}
BENCHMARK(BM_fprintf_same_line_fixed_time);

struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto get = [&](const char *n) { return rep.ns.count(n) ? rep.ns[n] : 0.0; };
    double line = get("BM_accepted_line_to_file");
    double peer = get("BM_fprintf_same_line");
    double fixed = get("BM_fprintf_same_line_fixed_time");
    if (line > 0 && peer > 0)
        printf("accepted line / fprintf of the same line: %.2f\n", line / peer);
    if (line > 0 && fixed > 0)
        printf("accepted line / fprintf with the time taken once: %.2f\n", line / fixed);
    if (g_out) {
        fclose(g_out);
        unlink(g_path.c_str());
    }
    benchmark::Shutdown();
    return 0;
}

// Log lines per second from 4 threads through the log call at debug level
// into a text log file: with no record pipe reader, with one, with eight
// (each drained by a thread of its own) and with one reader holding a
// two-rule filter. The peer is the no-reader case of the same run; the
// ratios of the others to it are printed at the end, with the allocations
// the pipe path makes per record and the pipe writer calls made while no
// reader was open.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_pipe.h"
#include "libbsv/bsv_type.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"

namespace
{

const void *num(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}

std::string g_dir;
std::map<std::string, double> g_rates;
std::atomic<uint64_t> g_writer_calls{0};
std::atomic<uint64_t> g_allocs{0};

int32_t counting_writer(int32_t type, const uint8_t *rec, uint32_t len)
{
    g_writer_calls.fetch_add(1, std::memory_order_relaxed);
    return bsv_pipe_write(type, rec, len);
}

void *count_malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return malloc(n);
}
void *count_realloc(void *p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return realloc(p, n);
}

void open_log_file()
{
    log2_ctx *c = log2_ctx_get();
    log2_set_level(c, LOG_LV_DBG);
    log2_set_stderr(c, 0);
    log2_ioctl(c, 21, g_dir.c_str(), -1);
    log2_ioctl(c, 22, num(intptr_t{1} << 40), 0);
    log2_open_file(c, "pipe_bench.log");
}

struct readers {
    std::vector<bsv_pipe *> pipes;
    std::vector<std::thread> drainers;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> records{0};

    readers(int n, const char *filter)
    {
        char err[BSV_PIPE_ERR_SIZE];
        for (int i = 0; i < n; i++) {
            bsv_pipe *p = bsv_pipe_open("log", err);
            if (!p) {
                fprintf(stderr, "bsv_pipe_open: %s\n", err);
                exit(1);
            }
            if (filter && bsv_pipe_set_filter(p, filter, err) < 0) {
                fprintf(stderr, "filter: %s\n", err);
                exit(1);
            }
            pipes.push_back(p);
            drainers.emplace_back([this, p] {
                std::vector<uint8_t> buf(256 * 1024);
                // Drains what is queued, then sleeps a little, as a polling
                // viewer does, rather than waking for every record.
                while (!stop.load(std::memory_order_relaxed)) {
                    int32_t got = bsv_pipe_read(p, buf.data(), uint32_t(buf.size()));
                    if (got > 0)
                        records.fetch_add(1, std::memory_order_relaxed);
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
    }
    ~readers()
    {
        stop = true;
        for (auto &t : drainers)
            t.join();
        for (auto *p : pipes)
            bsv_pipe_close(p);
    }
};

readers *g_readers;

void run_case(benchmark::State &state, int n, const char *filter)
{
    if (state.thread_index() == 0) {
        open_log_file();
        if (n > 0) g_readers = new readers(n, filter);
    }
    int i = 0;
    for (auto _ : state)
        log2_printf(nullptr, LOG_LV_DBG, "bench", __FILE__, __LINE__, "handle_read",
                    "request id=%d path=%s size=%zu\n", ++i, "/data/a.img", size_t{65536});
    state.counters["rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        delete g_readers;
        g_readers = nullptr;
        log2_open_file(log2_ctx_get(), "/dev/null");
    }
}

void BM_no_reader(benchmark::State &s)
{
    run_case(s, 0, nullptr);
}
void BM_one_reader(benchmark::State &s)
{
    run_case(s, 1, nullptr);
}
void BM_eight_readers(benchmark::State &s)
{
    run_case(s, 8, nullptr);
}
void BM_one_filtered_reader(benchmark::State &s)
{
    // Keeps debug lines of this module: both rules are read per record.
    run_case(s, 1, "@rule_mode and\nlevel <= 7\ntag == bench");
}
BENCHMARK(BM_no_reader)->Threads(4)->UseRealTime();
BENCHMARK(BM_one_reader)->Threads(4)->UseRealTime();
BENCHMARK(BM_eight_readers)->Threads(4)->UseRealTime();
BENCHMARK(BM_one_filtered_reader)->Threads(4)->UseRealTime();

class rate_reporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("rate");
            if (r.run_type != Run::RT_Iteration || it == r.counters.end()) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            g_rates[name] = it->second.value;
        }
    }
};

// Allocations per record on the pipe path, one filtered and one plain
// reader open, the records written directly.
double pipe_allocs_per_record()
{
    char err[BSV_PIPE_ERR_SIZE];
    bsv_pipe *a = bsv_pipe_open("log", err), *b = bsv_pipe_open("log", err);
    bsv_pipe_set_filter(b, "@rule_mode and\nlevel <= 7\ntag == bench", err);
    bsv_log_fields f{1, 2, 3, 4, LOG_LV_DBG, "bench", "main", "f.cpp", 1, "fn", "msg\n", 4};
    uint8_t rec[BSV_LOG_REC_LEN_MAX];
    uint32_t len = bsv_log_record_make(rec, &f);
    pl_mem_hooks_t saved = pl_mem_hooks;
    constexpr int n = 100000;
    g_allocs = 0;
    pl_malloc_init(count_malloc, count_realloc, free);
    for (int i = 0; i < n; i++)
        bsv_pipe_write(bsv_get_log_type(), rec, len);
    pl_malloc_init(saved.malloc, saved.realloc, saved.free);
    double per = double(g_allocs.load()) / n;
    bsv_pipe_close(a);
    bsv_pipe_close(b);
    return per;
}

} // namespace

int main(int argc, char **argv)
{
    char tpl[] = "/tmp/yxd_pipe_bench_XXXXXX";
    if (!mkdtemp(tpl)) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = tpl;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Install the counting writer once the pipes have installed theirs.
    char err[BSV_PIPE_ERR_SIZE];
    bsv_get_log_type();
    bsv_pipe_close(bsv_pipe_open("log", err));
    bsv_set_pipe_writer(counting_writer);
    // No reader open: the writer is never called, so the pipe lock is not taken.
    open_log_file();
    for (int i = 0; i < 10000; i++)
        log2_printf(nullptr, LOG_LV_DBG, "bench", __FILE__, __LINE__, "f", "idle %d\n", i);
    uint64_t idle_calls = g_writer_calls.load();

    rate_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    double base = g_rates["BM_no_reader"];
    printf("\n%-24s %14s %8s %8s\n", "case", "lines/s", "ratio", "target");
    const char *target[] = {">= 0.80", ">= 0.50", ""};
    const char *names[] = {"BM_one_reader", "BM_eight_readers", "BM_one_filtered_reader"};
    printf("%-24s %14.0f %8s\n", "no reader", base, "1.00");
    for (int i = 0; i < 3; i++) {
        double r = g_rates[names[i]];
        printf("%-24s %14.0f %8.2f %8s\n", names[i] + 3, r, base > 0 ? r / base : 0.0,
               target[i]);
    }
    printf("pipe writer calls with no reader open: %llu of 10000 lines\n",
           static_cast<unsigned long long>(idle_calls));
    printf("allocations per record on the pipe path: %.4f\n", pipe_allocs_per_record());
    (void)!system(("rm -rf " + g_dir).c_str());
    return 0;
}

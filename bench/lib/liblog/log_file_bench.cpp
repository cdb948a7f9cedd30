// Lines per second through the log function into a text log file, against
// a plain loop that formats the same lines with snprintf and writes them
// with fwrite + fflush; and the cost of the record layer when no carrier
// takes records (record hook on against off).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"
#include "liblog/log_ctx.h"

namespace
{

const void *num(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}

std::string tmp_dir()
{
    static std::string dir;
    if (dir.empty()) {
        char tpl[] = "/tmp/yxd_logfile_bench_XXXXXX";
        if (!mkdtemp(tpl)) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tpl;
        atexit([] { (void)!system(("rm -rf " + dir).c_str()); });
    }
    return dir;
}

// The default context at debug level with its default flags, writing to a
// fresh log file (large cap), stderr off.
log2_ctx *file_ctx(const char *name)
{
    log2_ctx *c = log2_ctx_get();
    log2_set_level(c, LOG_LV_DBG);
    log2_ioctl(c, 2, num(LOG_FLAGS_DEFAULT), 0);
    log2_set_stderr(c, 0);
    log2_ioctl(c, 21, tmp_dir().c_str(), -1);
    log2_ioctl(c, 22, num(intptr_t{1} << 40), 0);
    log2_open_file(c, name);
    return c;
}

void log_lines(benchmark::State &state, const char *name)
{
    log2_ctx *c = file_ctx(name);
    int i = 0;
    for (auto _ : state)
        log2_printf(c, LOG_LV_DBG, "bench", __FILE__, __LINE__, "handle_read",
                    "request id=%d path=%s size=%zu\n", ++i, "/data/a.img", size_t{65536});
    state.counters["rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    log2_ioctl(c, 42, num(0), 0);
    log2_ioctl(c, 20, "/dev/null", -1);
}

void BM_log_file_ours(benchmark::State &state)
{
    log_lines(state, "ours.log");
}
BENCHMARK(BM_log_file_ours)->Name("log_file/ours");

// The same line, prefix included, formatted once and written with stdio.
void BM_log_file_peer(benchmark::State &state)
{
    std::string path = tmp_dir() + "/peer.log";
    FILE *f = fopen(path.c_str(), "w");
    int pid = getpid();
    int tid = os_gettid();
    int i = 0;
    char line[512];
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tm lt;
        localtime_r(&ts.tv_sec, &lt);
        int n = snprintf(line, sizeof line,
                         "%04d-%02d-%02d %02d:%02d:%02d.%06d %-5s %d --- [%d] %s %s(): request "
                         "id=%d path=%s size=%zu\n",
                         lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                         lt.tm_sec, static_cast<int>(ts.tv_nsec / 1000), "DEBUG", pid, tid, "bench",
                         "handle_read", ++i, "/data/a.img", size_t{65536});
        fwrite(line, 1, static_cast<size_t>(n), f);
        fflush(f);
    }
    fclose(f);
    state.counters["rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_log_file_peer)->Name("log_file/peer");

// Record layer on (no carrier registered, so no record is built) against
// the log function without the record hook.
void BM_record_layer_on(benchmark::State &state)
{
    log_lines(state, "on.log");
}
BENCHMARK(BM_record_layer_on)->Name("record_layer/ours")->Repetitions(5)->ReportAggregatesOnly();

void BM_record_layer_off(benchmark::State &state)
{
    log_record_fn saved = log_record_hook.exchange(nullptr);
    log_lines(state, "off.log");
    log_record_hook.store(saved);
}
BENCHMARK(BM_record_layer_off)->Name("record_layer/peer")->Repetitions(5)->ReportAggregatesOnly();

} // namespace

// Thread labels, pool dispatch and stop latencies, each against a peer in
// the same run:
// - os_thread_name_get from one thread and from one thread per processor
//   (target: per-call time at full thread count <= 1.2 x one thread);
// - SHA-256 over 2 MiB and 64 KiB blocks as pool tasks against the same
//   blocks split statically over as many plain std::thread (targets: >= 0.95
//   and >= 0.8 of the plain threads' throughput);
// - thread_ctx_exit of an idle pool, cmder_exec_wait2 of a trivial command
//   and cmder_exit of an idle cmder, against a bare std::thread join.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/basic/thread_name.h"
#include "libpal/hash/sha256.h"
#include "libpal/os/os_misc.h"
#include "libpal/tframe/cmder.h"
#include "libpal/tframe/thread_pool.h"

namespace {

int cpus()
{
    return os_cpu_count();
}

// ---- labels

void BM_thread_name_get(benchmark::State &state)
{
    os_thread_name_set("bench_label");
    char buf[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(os_thread_name_get(buf, sizeof buf));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    os_thread_name_del();
}

// Peer: the same copy of a thread-local text without the registry, which
// shows how per-call time scales on this machine when nothing is shared.
thread_local char peer_label[64] = "bench_label_1a2b_123456";

char *peer_get(char *buf, uint32_t len)
{
    size_t n = strnlen(peer_label, sizeof peer_label);
    if (n > len - 1)
        n = len - 1;
    memcpy(buf, peer_label, n);
    buf[n] = '\0';
    return buf;
}

void BM_tls_copy_peer(benchmark::State &state)
{
    char buf[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer_get(buf, sizeof buf));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- SHA-256 over blocks

constexpr size_t TOTAL = size_t(64) << 20;

const std::vector<uint8_t> &data()
{
    static std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(TOTAL);
        std::mt19937_64 rng(7);
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            uint64_t w = rng();
            memcpy(&v[i], &w, 8);
        }
        return v;
    }();
    return d;
}

struct block_job {
    const uint8_t *p;
    uint32_t len;
    uint8_t out[32];
};

void hash_block(void *arg)
{
    auto *j = static_cast<block_job *>(arg);
    pl_sha256(j->p, j->len, j->out);
}

std::vector<block_job> make_jobs(size_t block)
{
    std::vector<block_job> jobs(TOTAL / block);
    for (size_t i = 0; i < jobs.size(); i++)
        jobs[i] = {data().data() + i * block, static_cast<uint32_t>(block), {}};
    return jobs;
}

void BM_sha256_pool(benchmark::State &state)
{
    size_t block = static_cast<size_t>(state.range(0));
    auto jobs = make_jobs(block);
    thread_pool_param p{0, "bench_pool", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    if (!pool) {
        state.SkipWithError("thread_pool_init");
        return;
    }
    for (auto _ : state) {
        for (auto &j : jobs)
            thead_ctx_create(pool, hash_block, &j);
        thread_pool_wait_idle(pool, -1);
    }
    thread_ctx_exit(pool);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
}

void BM_sha256_threads(benchmark::State &state)
{
    size_t block = static_cast<size_t>(state.range(0));
    auto jobs = make_jobs(block);
    int n = cpus();
    for (auto _ : state) {
        std::vector<std::thread> th;
        size_t per = (jobs.size() + n - 1) / n;
        for (int t = 0; t < n; t++)
            th.emplace_back([&, t] {
                for (size_t i = t * per; i < std::min(jobs.size(), (t + 1) * per); i++)
                    hash_block(&jobs[i]);
            });
        for (auto &x : th)
            x.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
}

// ---- latencies

void BM_pool_exit_idle(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        thread_pool_param p{n, "exit_pool", nullptr};
        thread_pool *pool = thread_pool_init(&p);
        thread_pool_wait_idle(pool, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // workers in their idle wait
        state.ResumeTiming();
        thread_ctx_exit(pool);
    }
}

void BM_thread_join_peer(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::atomic<int> stop{0};
        std::vector<std::thread> th;
        for (int i = 0; i < n; i++)
            th.emplace_back([&] {
                while (!stop.load())
                    std::this_thread::yield();
            });
        state.ResumeTiming();
        stop = 1;
        for (auto &t : th)
            t.join();
    }
}

int32_t trivial_cmd(int32_t cmd, void *, cmder_ctx *)
{
    return cmd;
}

void BM_cmder_exec_wait2(benchmark::State &state)
{
    cmder_param p{};
    p.name = "bench_cmder";
    p.cmd_proc = trivial_cmd;
    cmder *c = cmder_init(&p);
    cmder_wait_ready(c, 10000);
    for (auto _ : state)
        benchmark::DoNotOptimize(cmder_exec_wait2(c, 1, nullptr, -1, nullptr));
    cmder_exit(c);
}

void BM_cmder_exit_idle(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        cmder_param p{};
        p.name = "bench_exit";
        cmder *c = cmder_init(&p);
        cmder_wait_ready(c, 10000);
        state.ResumeTiming();
        cmder_exit(c);
    }
}

// Collects the runs so that main can print the ratios.
class collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, Run> runs;
    void ReportRuns(const std::vector<Run> &reports) override
    {
        for (const auto &r : reports)
            runs[r.benchmark_name()] = r;
        ConsoleReporter::ReportRuns(reports);
    }
};

double counter(const collector &c, const std::string &name, const char *key)
{
    auto it = c.runs.find(name);
    if (it == c.runs.end())
        return 0;
    auto k = it->second.counters.find(key);
    return k == it->second.counters.end() ? 0 : double(k->second);
}

double time_ms(const collector &c, const std::string &name)
{
    auto it = c.runs.find(name);
    if (it == c.runs.end())
        return 0;
    return it->second.GetAdjustedRealTime() /
           benchmark::GetTimeUnitMultiplier(it->second.time_unit) * 1e3;
}

} // namespace

int main(int argc, char **argv)
{
    log2_set_level(nullptr, LOG_LV_WARN);
    int n = cpus();
    data();
    benchmark::RegisterBenchmark("label/threads:1", BM_thread_name_get)->Threads(1)->UseRealTime();
    benchmark::RegisterBenchmark("label/all", BM_thread_name_get)->Threads(n)->UseRealTime();
    benchmark::RegisterBenchmark("label_peer/threads:1", BM_tls_copy_peer)->Threads(1)->UseRealTime();
    benchmark::RegisterBenchmark("label_peer/all", BM_tls_copy_peer)->Threads(n)->UseRealTime();
    for (int64_t block : {int64_t(2) << 20, int64_t(64) << 10}) {
        benchmark::RegisterBenchmark("sha256_pool", BM_sha256_pool)->Arg(block)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("sha256_threads", BM_sha256_threads)->Arg(block)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    for (int64_t w : {int64_t(n), int64_t(32)}) {
        benchmark::RegisterBenchmark("pool_exit_idle", BM_pool_exit_idle)->Arg(w)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("join_peer", BM_thread_join_peer)->Arg(w)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("cmder_exec_wait2", BM_cmder_exec_wait2)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cmder_exit_idle", BM_cmder_exit_idle)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    // Per-call time of a thread: its CPU time per call (on a machine shared
    // with other work the wall-clock view also counts time spent waiting
    // for a processor; it is printed beside).
    auto cpu_ns = [&](const std::string &name) {
        auto it = rep.runs.find(name);
        return it == rep.runs.end() ? 0.0
                                    : it->second.GetAdjustedCPUTime() /
                                          benchmark::GetTimeUnitMultiplier(it->second.time_unit) * 1e9;
    };
    std::string one_name = "label/threads:1/real_time/threads:1";
    std::string all_name = "label/all/real_time/threads:" + std::to_string(n);
    double one = counter(rep, one_name, "items_per_second");
    double all = counter(rep, all_name, "items_per_second");
    if (one > 0 && all > 0 && cpu_ns(one_name) > 0)
        printf("label per-call time, %d threads / 1 thread: %.2f by CPU time (%.2f / %.2f ns), "
               "%.2f by wall clock (target <= 1.2)\n",
               n, cpu_ns(all_name) / cpu_ns(one_name), cpu_ns(all_name), cpu_ns(one_name),
               (n / all) / (1 / one));
    std::string p1 = "label_peer/threads:1/real_time/threads:1";
    std::string pn = "label_peer/all/real_time/threads:" + std::to_string(n);
    if (cpu_ns(p1) > 0)
        printf("  peer (thread-local copy, nothing shared), %d threads / 1 thread: %.2f by CPU time "
               "(%.2f / %.2f ns)\n",
               n, cpu_ns(pn) / cpu_ns(p1), cpu_ns(pn), cpu_ns(p1));
    for (const char *b : {"2097152", "65536"}) {
        double pool = counter(rep, std::string("sha256_pool/") + b + "/real_time", "bytes_per_second");
        double th = counter(rep, std::string("sha256_threads/") + b + "/real_time", "bytes_per_second");
        if (pool > 0 && th > 0)
            printf("sha256 %s-byte blocks, pool / plain threads: %.3f (%.0f / %.0f MB/s; target >= %s)\n",
                   b, pool / th, pool / 1e6, th / 1e6, b[0] == '2' ? "0.95" : "0.8");
    }
    for (int w : {n, 32}) {
        std::string a = "pool_exit_idle/" + std::to_string(w) + "/iterations:20/real_time";
        std::string j = "join_peer/" + std::to_string(w) + "/iterations:20/real_time";
        printf("thread_ctx_exit of an idle %d-worker pool: %.2f ms (plain join of %d threads %.2f ms; target <= 250 ms)\n",
               w, time_ms(rep, a), w, time_ms(rep, j));
    }
    printf("cmder_exec_wait2 trivial command: %.1f us (target <= 1000 us)\n",
           time_ms(rep, "cmder_exec_wait2/real_time") * 1e3);
    printf("cmder_exit of an idle cmder: %.2f ms\n", time_ms(rep, "cmder_exit_idle/iterations:50/real_time"));
    benchmark::Shutdown();
    return 0;
}

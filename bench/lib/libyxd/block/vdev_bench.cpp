// Read throughput of virtual devices through the platform file layer, in
// 1 MiB reads, against dd reading the kernel's devices in the same run:
// a "zero" device against dd if=/dev/zero, a "random" device against
// dd if=/dev/urandom. Each side reads YXD_BENCH_VDEV_MIB (default 4096)
// MiB, YXD_BENCH_VDEV_ROUNDS times (default 3), alternately; the best
// counts. The bytes read are counted and the data checked after each pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/os/os_file.h"
#include "libyxd/block/vdev.h"

namespace
{

const size_t MIB = getenv("YXD_BENCH_VDEV_MIB") ? size_t(atoi(getenv("YXD_BENCH_VDEV_MIB"))) : 4096;
const int ROUNDS = getenv("YXD_BENCH_VDEV_ROUNDS") ? atoi(getenv("YXD_BENCH_VDEV_ROUNDS")) : 3;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct devices {
    std::string dir;
    devices()
    {
        log2_set_level(nullptr, LOG_LV_ERR);
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "yxd_vdev_bench_XXXXXX").string();
        dir = mkdtemp(tmpl.data()) ? tmpl : "/tmp";
        std::string conf = dir + "/vdev.json";
        FILE *f = fopen(conf.c_str(), "w");
        if (f) {
            fprintf(f,
                    "{\"dev\": [{\"name\": \"/dev/vdev/bench_zero\", \"type\": \"zero\", "
                    "\"size\": \"%zuM\"}, {\"name\": \"/dev/vdev/bench_random\", "
                    "\"type\": \"random\", \"size\": \"%zuM\"}]}",
                    MIB, MIB);
            fclose(f);
        }
        vdev_init(conf.c_str());
    }
    ~devices()
    {
        vdev_exit();
        std::filesystem::remove_all(dir);
    }
};

devices &devs()
{
    static devices d;
    return d;
}

// Reads the device to its end; the time, or -1 when the count or the data
// is wrong.
double read_pass(const char *name, bool zero)
{
    devs();
    std::vector<char> buf(1 << 20), prev(1 << 20);
    double t0 = now();
    os_file *f = os_file_open(name, PL_OF_RO);
    if (!f) return -1;
    size_t total = 0;
    int32_t n;
    while ((n = os_file_read(f, buf.data(), uint32_t(buf.size()))) > 0)
        total += size_t(n);
    os_file_close(f);
    double t = now() - t0;
    if (n < 0 || total != MIB << 20) return -1;
    // The data: zeros, or random bytes that differ from read to read.
    f = os_file_open(name, PL_OF_RO);
    bool ok = f && os_file_read(f, prev.data(), uint32_t(prev.size())) == int32_t(prev.size()) &&
              os_file_read(f, buf.data(), uint32_t(buf.size())) == int32_t(buf.size());
    if (f) os_file_close(f);
    std::vector<char> zeros(buf.size());
    if (zero)
        ok = ok && memcmp(buf.data(), zeros.data(), buf.size()) == 0;
    else
        ok = ok && memcmp(buf.data(), prev.data(), buf.size()) != 0 &&
             memcmp(buf.data(), zeros.data(), buf.size()) != 0;
    return ok ? t : -1;
}

double run_cmd(const std::string &cmd)
{
    double t0 = now();
    int rc = std::system((cmd + " > /dev/null 2>&1").c_str());
    return rc == 0 ? now() - t0 : -1;
}

void pair(benchmark::State &state, const std::function<double()> &ours, const std::string &peer)
{
    double best = -1, peer_best = -1;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            double t = ours();
            if (t < 0) {
                state.SkipWithError("pass failed");
                return;
            }
            if (best < 0 || t < best) best = t;
            double p = run_cmd(peer);
            if (p > 0 && (peer_best < 0 || p < peer_best)) peer_best = p;
        }
        state.SetIterationTime(best);
    }
    state.counters["MiB/s"] = double(MIB) / best;
    state.counters["dd_MiB/s"] = peer_best > 0 ? double(MIB) / peer_best : 0;
    state.counters["ratio"] = peer_best > 0 ? peer_best / best : 0;
}

void BM_vdev(benchmark::State &state, const char *name, const char *peer_dev, bool zero)
{
    pair(
        state, [=] { return read_pass(name, zero); },
        std::string("dd if=") + peer_dev + " of=/dev/null bs=1M count=" + std::to_string(MIB) +
            " iflag=fullblock");
}

} // namespace

BENCHMARK_CAPTURE(BM_vdev, zero_1M, "/dev/vdev/bench_zero", "/dev/zero", true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_vdev, random_1M, "/dev/vdev/bench_random", "/dev/urandom", false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// What the benchmarks share: the wall clock, shell commands timed on it,
// the best of three runs, a rate reported to Google Benchmark, the wait
// for a server child's port, and the scratch set-up of the data-path
// benchmarks (a sized pattern in a fresh directory in memory).
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/loopback.h"

// The machine's load averages (1, 5 and 15 minutes), as uptime shows them.
inline std::string bench_load()
{
    char b[128] = {};
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(b, sizeof b, f)) b[0] = 0;
        fclose(f);
    }
    std::string s = b;
    size_t cut = 0;
    for (int spaces = 0; cut < s.size() && spaces < 3; cut++)
        if (s[cut] == ' ') spaces++;
    return s.substr(0, cut ? cut - 1 : 0);
}

// Seconds on the steady wall clock.
inline double bench_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int bench_sh(const std::string &cmd)
{
    return std::system(cmd.c_str());
}

// Seconds a shell command takes; -1 when it fails.
inline double bench_timed(const std::string &cmd)
{
    double t0 = bench_now();
    if (bench_sh(cmd) != 0) return -1;
    return bench_now() - t0;
}

// Bytes per second of a shell command that moves bytes; 0 when it fails.
inline double bench_cmd_rate(const std::string &cmd, double bytes)
{
    double t = bench_timed(cmd);
    return t > 0 ? bytes / t : 0;
}

// The highest of three rates (0 or less: a failed run).
template <class F> double bench_best_rate(F &&once)
{
    double best = -1;
    for (int i = 0; i < 3; i++)
        best = std::max(best, once());
    return best;
}

// The lowest of three times; -1 as soon as one run fails.
template <class F> double bench_best_time(F &&run)
{
    double best = -1;
    for (int i = 0; i < 3; i++) {
        double s = run();
        if (s < 0) return -1;
        if (best < 0 || s < best) best = s;
    }
    return best;
}

// A rate in bytes per second as the benchmark's counters.
inline void bench_report(benchmark::State &st, double rate)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(rate);
    st.counters["rate"] = rate;
    st.counters["MiB/s"] = rate / (1 << 20);
}

// Waits up to ms for a server child to accept on its loopback port.
inline bool bench_wait_port(int port, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (can_connect(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return can_connect(port);
}

// A pattern for n bytes (a multiple of 8) that differs with its seed.
inline void bench_fill(uint8_t *p, size_t n, uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(p + i, &x, 8);
    }
}

// Bytes from the environment variable env in MiB, else def_mib MiB.
inline uint64_t bench_env_mib(const char *env, uint64_t def_mib)
{
    const char *v = getenv(env);
    return uint64_t(v ? atoi(v) : def_mib) << 20;
}

// A new directory "<prefix>_XXXXXX" in tmpfs (/dev/shm) when there is one,
// else in the temporary directory; the caller removes it.
inline std::string bench_scratch_dir(const char *prefix)
{
    const std::string root = std::filesystem::exists("/dev/shm")
                                 ? "/dev/shm"
                                 : std::filesystem::temp_directory_path().string();
    std::string tpl = root + "/" + prefix + "_XXXXXX";
    return mkdtemp(tpl.data()) ? tpl : root;
}

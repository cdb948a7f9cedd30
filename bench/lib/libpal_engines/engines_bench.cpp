// Throughput of the file hashing and byte-count engines on a page-cached
// file, against the peer tools run on the same file in the same run
// (md5sum, sha256sum, xxhsum -H2, ...) and against a plain counting loop
// compiled here. Ratios above 1 mean the engine is faster.
//
// YXD_BENCH_FILE_MIB sets the file size (default 2048), YXD_BENCH_BLOCK_KIB
// the block size (default 2048).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_misc.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace
{

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t file_mib()
{
    const char *m = getenv("YXD_BENCH_FILE_MIB");
    return m ? size_t(atoi(m)) : 2048;
}

// A data file in the temp dir, read once so that it sits in the page cache.
struct data_file {
    std::string path;
    size_t size;
    data_file(const char *name, bool zeros) : size(file_mib() << 20)
    {
        path = (std::filesystem::temp_directory_path() /
                (std::string("yxd_engines_") + name + "_" + std::to_string(getpid())))
                   .string();
        FILE *f = fopen(path.c_str(), "wb");
        std::mt19937_64 rng(7);
        std::vector<uint64_t> chunk(1 << 17);
        for (size_t done = 0; f && done < size; done += chunk.size() * 8) {
            for (auto &w : chunk)
                w = zeros ? 0 : rng();
            fwrite(chunk.data(), 1, std::min(size - done, chunk.size() * 8), f);
        }
        if (f) fclose(f);
        if (std::system(("cat " + path + " > /dev/null").c_str()) != 0) path.clear();
    }
    ~data_file() { std::remove(path.c_str()); }
};

data_file &random_file()
{
    static data_file f("random", false);
    return f;
}

data_file &zero_file()
{
    static data_file f("zero", true);
    return f;
}

double peer_time(const std::string &cmd)
{
    double best = -1;
    for (int i = 0; i < 2; ++i) {
        const double t0 = now_s();
        if (std::system((cmd + " > /dev/null 2>&1").c_str()) != 0) return -1;
        const double t = now_s() - t0;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

// Blocks of YXD_BENCH_BLOCK_KIB (default 2048) in ranges of 32 MiB, the
// server's requests.
const uint32_t BLOCK = [] {
    const char *k = getenv("YXD_BENCH_BLOCK_KIB");
    return uint32_t(k ? atoi(k) : 2048) << 10;
}();
constexpr uint32_t RANGE = 32u << 20;

// One sequential or pool job over the whole file, range after range.
double hash_job(uint32_t flags, bool parallel)
{
    const data_file &df = random_file();
    os_file *f = os_file_open(df.path.c_str(), PL_OF_RO);
    if (!f) return -1;
    file_hash_param p{};
    p.flags = flags;
    p.file = f;
    p.block_size = BLOCK;
    p.block_count = RANGE / BLOCK;
    p.parallel = parallel;
    errp e{};
    const double t0 = now_s();
    file_hash *h = file_hash_open(&p, &e);
    double t = -1;
    if (h) {
        bool ok = true;
        for (uint64_t off = 0; ok && off < df.size; off += RANGE)
            ok = file_hash_cal_thread_pool(h, off, RANGE) == 0;
        uint8_t d[64];
        ok = ok && file_hash_final(h, flags, d, sizeof d) == 0;
        file_hash_close(h);
        if (ok) t = now_s() - t0;
    }
    os_file_close(f);
    return t;
}

double best_hash_job(uint32_t flags, bool parallel)
{
    double best = -1;
    for (int i = 0; i < 2; ++i) {
        const double t = hash_job(flags, parallel);
        if (t < 0) return -1;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

void report(benchmark::State &state, double ours, double peer, const std::string &label)
{
    const double mib = double(random_file().size) / (1 << 20);
    state.SetIterationTime(ours > 0 ? ours : 1);
    state.counters["MiB/s"] = ours > 0 ? mib / ours : 0;
    state.counters["peer_MiB/s"] = peer > 0 ? mib / peer : 0;
    state.counters["ratio"] = ours > 0 && peer > 0 ? peer / ours : 0;
    state.SetLabel(label);
}

void BM_hash_single(benchmark::State &state, uint32_t flag, const char *peer)
{
    double ours = -1, theirs = -1;
    for (auto _ : state) {
        ours = best_hash_job(flag, false);
        theirs = peer_time(std::string(peer) + " " + random_file().path);
    }
    report(state, ours, theirs, peer);
}

// All seven whole-file algorithms in one job against the seven peers one
// after another.
void BM_hash_all_whole(benchmark::State &state)
{
    static const char *peers[] = {"md5sum",        "sha1sum",           "sha256sum",
                                  "sha512sum",     "openssl dgst -sm3", "xxhsum -H2",
                                  "rhash --crc32c"};
    double ours = -1, theirs = 0;
    for (auto _ : state) {
        ours = best_hash_job(FILE_HASH_WHOLE, false);
        for (const char *p : peers) {
            const double t = peer_time(std::string(p) + " " + random_file().path);
            theirs = t < 0 || theirs < 0 ? -1 : theirs + t;
        }
    }
    report(state, ours, theirs, "the seven peers in a row");
}

// psha256 and pxxh3 on the pool against sha256sum; the target is
// 0.6 x min(cores, 8).
void BM_hash_parallel_blocks(benchmark::State &state)
{
    double ours = -1, theirs = -1;
    for (auto _ : state) {
        ours = best_hash_job(FILE_HASH_PSHA256 | FILE_HASH_PXXH3, true);
        theirs = peer_time("sha256sum " + random_file().path);
    }
    report(state, ours, theirs, "sha256sum");
    state.counters["target"] = 0.6 * std::min(os_cpu_count(), 8);
}

// The reference: the same 2 MiB reads and a plain counts[b]++ loop.
__attribute__((noinline)) void plain_count(const uint8_t *p, size_t n, uint64_t *counts)
{
    for (size_t i = 0; i < n; ++i)
        counts[p[i]]++;
}

double reference_count(const data_file &df)
{
    os_file *f = os_file_open(df.path.c_str(), PL_OF_RO);
    if (!f) return -1;
    std::vector<uint8_t> buf(BLOCK);
    uint64_t counts[256] = {};
    const double t0 = now_s();
    for (uint64_t off = 0; off < df.size; off += BLOCK) {
        const int32_t n = os_file_pread(f, buf.data(), BLOCK, int64_t(off));
        if (n <= 0) break;
        plain_count(buf.data(), size_t(n), counts);
    }
    const double t = now_s() - t0;
    benchmark::DoNotOptimize(counts);
    os_file_close(f);
    return t;
}

double bcount_job(const data_file &df, bool pool)
{
    os_file *f = os_file_open(df.path.c_str(), PL_OF_RO);
    if (!f) return -1;
    file_bcount_param p{};
    p.handle = f;
    p.use_pool = pool;
    p.block_size = BLOCK;
    errp e{};
    const double t0 = now_s();
    file_bcount *c = file_bcount_open(&p, &e);
    double t = -1;
    if (c) {
        bool ok = true;
        for (uint64_t off = 0; ok && off < df.size; off += RANGE)
            ok = file_bcount_cal_thread_pool(c, int64_t(off), RANGE) == 0;
        char text[FILE_BCOUNT_TEXT_MAX];
        ok = ok && file_bcount_get_text(c, text, sizeof text) == 0;
        file_bcount_close(c);
        if (ok) t = now_s() - t0;
    }
    os_file_close(f);
    return t;
}

void BM_bcount(benchmark::State &state, bool zeros, bool pool)
{
    const data_file &df = zeros ? zero_file() : random_file();
    double ours = -1, ref = -1;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const double t = bcount_job(df, pool);
            const double r = reference_count(df);
            if (t > 0 && (ours < 0 || t < ours)) ours = t;
            if (r > 0 && (ref < 0 || r < ref)) ref = r;
        }
    }
    report(state, ours, ref, "plain counts[b]++ loop");
    if (pool) state.counters["target"] = 0.6 * std::min(os_cpu_count(), 8);
}

} // namespace

BENCHMARK_CAPTURE(BM_hash_single, md5, FILE_HASH_MD5, "md5sum")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_hash_single, sha256, FILE_HASH_SHA256, "sha256sum")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_hash_single, xxh3, FILE_HASH_XXH3, "xxhsum -H2")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_hash_all_whole)->Iterations(1)->UseManualTime();
BENCHMARK(BM_hash_parallel_blocks)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_bcount, thread_random, false, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_bcount, thread_zero, true, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_bcount, pool_random, false, true)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();

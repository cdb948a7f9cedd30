// Sequential throughput of the "file" driver against dd on the same file in
// the same run: reads (warm cache and direct), positioned writes with a
// final fsync (buffered and direct), and sparse writing against
// dd conv=sparse. Each side runs YXD_BENCH_VFILE_ROUNDS times (default 3), alternately;
// the best counts. YXD_BENCH_VFILE_MIB sets the file size (default 2048).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/os_file.h"

namespace
{

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct bench_files {
    std::string dir;
    std::string data; // the read source, random bytes
    std::string out;  // write target
    std::string sparse_src, sparse_dd, sparse_ours;
    size_t size = 0;
    size_t sparse_size = size_t(1) << 30;

    bench_files()
    {
        const char *mib = getenv("YXD_BENCH_VFILE_MIB");
        size = size_t(mib ? atoi(mib) : 2048) << 20;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "yxd_vfile_bench_XXXXXX").string();
        dir = mkdtemp(tmpl.data()) ? tmpl : "";
        data = dir + "/data";
        out = dir + "/out";
        sparse_src = dir + "/sparse_src";
        sparse_dd = dir + "/sparse_dd";
        sparse_ours = dir + "/sparse_ours";
        fill(data, size, false);
        fill(sparse_src, sparse_size, true);
        std::system(("cat " + data + " " + sparse_src + " > /dev/null").c_str()); // warm cache
    }
    ~bench_files() { std::filesystem::remove_all(dir); }

    // Pseudo-random bytes; with holes every other 64 KiB chunk is zero.
    static void fill(const std::string &path, size_t len, bool holes)
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) return;
        std::vector<uint64_t> chunk(8192); // 64 KiB
        uint64_t x = 88172645463325252ull;
        for (size_t done = 0, i = 0; done < len; done += 65536, ++i) {
            if (holes && (i & 1)) {
                std::fill(chunk.begin(), chunk.end(), 0);
            } else {
                for (auto &w : chunk) {
                    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                    w = x;
                }
            }
            fwrite(chunk.data(), 1, 65536, f);
        }
        fclose(f);
    }
};

bench_files &files()
{
    static bench_files f;
    return f;
}

struct aligned_buf {
    void *p = nullptr;
    explicit aligned_buf(size_t n)
    {
        if (posix_memalign(&p, 4096, n) == 0) memset(p, 0, n);
    }
    ~aligned_buf() { free(p); }
};

const int ROUNDS = getenv("YXD_BENCH_VFILE_ROUNDS") ? atoi(getenv("YXD_BENCH_VFILE_ROUNDS")) : 3;

double run_cmd(const std::string &cmd)
{
    double t0 = now();
    int rc = std::system((cmd + " > /dev/null 2>&1").c_str());
    return rc == 0 ? now() - t0 : -1;
}

double read_pass(uint32_t block, bool positioned, bool direct)
{
    bench_files &fs = files();
    aligned_buf buf(block);
    double t0 = now();
    os_file *f = os_file_open(fs.data.c_str(), PL_OF_RO | (direct ? uint32_t(PL_OF_DIRECT) : 0u));
    if (!f) return -1;
    int64_t off = 0;
    int32_t n;
    if (positioned) {
        while ((n = os_file_pread(f, buf.p, block, off)) > 0)
            off += n;
    } else {
        while ((n = os_file_read(f, buf.p, block)) > 0)
            off += n;
    }
    os_file_close(f);
    double t = now() - t0;
    return n == 0 && size_t(off) == fs.size ? t : -1;
}

double write_pass(uint32_t block, bool direct)
{
    bench_files &fs = files();
    aligned_buf buf(block);
    double t0 = now();
    os_file *f = os_file_open(fs.out.c_str(), PL_OF_WO | PL_OF_CREAT | PL_OF_TRUNC |
                                                  (direct ? uint32_t(PL_OF_DIRECT) : 0u));
    if (!f) return -1;
    bool ok = true;
    for (int64_t off = 0; ok && size_t(off) < fs.size; off += block)
        ok = os_file_pwrit(f, buf.p, block, off) == int32_t(block);
    ok = os_file_fsync(f) && ok;
    os_file_close(f);
    double t = now() - t0;
    return ok ? t : -1;
}

// Reads the source in 1 MiB pieces and writes them through SPARSE_W. With
// with_close the close (the truncate to the logical size and the fsync)
// counts; without it only the writing does.
double sparse_pass(bool with_close)
{
    bench_files &fs = files();
    constexpr uint32_t PIECE = 1 << 20;
    aligned_buf buf(PIECE);
    unlink(fs.sparse_ours.c_str());
    double t0 = now();
    os_file *in = os_file_open(fs.sparse_src.c_str(), PL_OF_RO);
    os_file *out = os_file_open(fs.sparse_ours.c_str(), PL_OF_WO | PL_OF_CREAT | PL_OF_SPARSE_W);
    if (!in || !out) return -1;
    int64_t off = 0;
    int32_t n;
    bool ok = true;
    while (ok && (n = os_file_read(in, buf.p, PIECE)) > 0) {
        ok = os_file_pwrit(out, buf.p, uint32_t(n), off) == n;
        off += n;
    }
    os_file_close(in);
    double t = now() - t0;
    ok = os_file_close(out) && ok;
    if (with_close) t = now() - t0;
    return ok ? t : -1;
}

// Rounds of ours and the peer, alternately; the best of each.
void pair(benchmark::State &state, const std::function<double()> &ours, const std::string &peer,
          size_t bytes)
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
    const double mib = double(bytes) / (1 << 20);
    state.counters["MiB/s"] = mib / best;
    state.counters["dd_MiB/s"] = peer_best > 0 ? mib / peer_best : 0;
    state.counters["ratio"] = peer_best > 0 ? peer_best / best : 0;
}

std::string dd_read(const char *bs, bool direct)
{
    return "dd if=" + files().data + " of=/dev/null bs=" + bs + (direct ? " iflag=direct" : "");
}

std::string dd_write(bool direct)
{
    return "dd if=/dev/zero of=" + files().out +
           " bs=1M count=" + std::to_string(files().size >> 20) + (direct ? " oflag=direct" : "") +
           " conv=fsync";
}

void BM_read(benchmark::State &state, uint32_t block, bool positioned, bool direct)
{
    const char *bs = block == (1u << 20) ? "1M" : "64K";
    pair(
        state, [=] { return read_pass(block, positioned, direct); }, dd_read(bs, direct),
        files().size);
}

void BM_write(benchmark::State &state, bool direct)
{
    pair(
        state, [=] { return write_pass(1u << 20, direct); }, dd_write(direct), files().size);
    unlink(files().out.c_str());
}

// Allocated 512-byte blocks once the file is on disk (delayed allocation
// counts no block of the file's own mapping before writeback).
long long blocks_of(const std::string &path)
{
    run_cmd("sync " + path);
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_blocks : -1;
}

// dd conv=sparse leaves its data in the page cache: it is compared with our
// writing alone. Our close syncs: that is compared with conv=sparse,fsync.
void BM_sparse(benchmark::State &state, bool with_close)
{
    bench_files &fs = files();
    pair(
        state, [=] { return sparse_pass(with_close); },
        "rm -f " + fs.sparse_dd + " && dd if=" + fs.sparse_src + " of=" + fs.sparse_dd +
            " bs=64K conv=" + (with_close ? "sparse,fsync" : "sparse"),
        fs.sparse_size);
    state.counters["blocks"] = double(blocks_of(fs.sparse_ours));
    state.counters["dd_blocks"] = double(blocks_of(fs.sparse_dd));
}

} // namespace

BENCHMARK_CAPTURE(BM_read, read_1M, 1u << 20, false, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read, read_64K, 1u << 16, false, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read, pread_1M, 1u << 20, true, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read, pread_64K, 1u << 16, true, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read, read_direct_1M, 1u << 20, false, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read, read_direct_64K, 1u << 16, false, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read, pread_direct_1M, 1u << 20, true, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_write, pwrit_fsync_1M, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_write, pwrit_direct_1M, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sparse, sparse_writes, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sparse, sparse_with_close_fsync, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

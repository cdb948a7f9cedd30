// The exact read of a local file beside a plain pread of the same range in
// the same run, on a file nobody changes: the settled read (all an exact
// read does there) and the direct read (what it does under a writer that
// cuts the file), at 64 KiB and 8 MiB, aligned and one byte off, on the
// temporary directory's file system and on tmpfs. Each reports its rate and
// "vs_pread", pread's time over its own for as many reads of as many bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "libpal/os/os_pread_exact.h"

namespace
{

constexpr int64_t FILE_SIZE = 32 << 20;

// A 32 MiB file of a pattern in dir, open for reading, removed at exit.
struct bench_file {
    std::string path;
    int fd = -1;
    explicit bench_file(const std::string &dir)
    {
        path = dir + "/yxd_pread_exact_" + std::to_string(getpid());
        std::vector<uint8_t> data(FILE_SIZE);
        bench_fill(data.data(), data.size(), 76);
        const int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (w < 0 || write(w, data.data(), data.size()) != FILE_SIZE) abort();
        fsync(w);
        close(w);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) abort();
        std::vector<char> warm(1 << 20);
        for (int64_t off = 0; off < FILE_SIZE; off += 1 << 20)
            if (pread(fd, warm.data(), warm.size(), off) < 0) abort();
    }
    ~bench_file()
    {
        close(fd);
        unlink(path.c_str());
    }
};

bench_file &disk_file()
{
    static bench_file f(std::filesystem::temp_directory_path().string());
    return f;
}

bench_file &shm_file()
{
    static bench_file f("/dev/shm");
    return f;
}

enum way { PLAIN, EXACT, DIRECT };

int64_t read_once(way w, int fd, char *buf, size_t len, int64_t off)
{
    switch (w) {
    case PLAIN:
        return pread(fd, buf, len, off);
    case EXACT:
        return os_pread_exact(fd, buf, len, off, nullptr);
    case DIRECT:
        return os_pread_direct(fd, buf, len, off);
    }
    return -1;
}

// Seconds for one read of len bytes at off by w.
double timed_read(way w, int fd, char *buf, size_t len, int64_t off)
{
    const double t0 = bench_now();
    if (read_once(w, fd, buf, len, off) != int64_t(len)) abort();
    return bench_now() - t0;
}

// Our reads and pread's take turns (which goes first alternates), each on
// ranges of its own half of the file, so that both meet the same caches and
// the same load.
void read_bench(benchmark::State &st, bench_file &(*file)(), way w)
{
    const size_t len = size_t(st.range(0));
    const int64_t skew = st.range(1);
    const int fd = file().fd;
    const int64_t half = FILE_SIZE / 2;
    std::vector<char> buf(len + 4096);
    char *const at = buf.data() + (4096 - reinterpret_cast<uintptr_t>(buf.data()) % 4096);
    double ours = 0, peer = 0;
    int64_t off = 0, turn = 0;
    for (auto _ : st) {
        const bool peer_first = turn++ % 2;
        if (peer_first) peer += timed_read(PLAIN, fd, at, len, half + off + skew);
        const double t = timed_read(w, fd, at, len, off + skew);
        if (!peer_first) peer += timed_read(PLAIN, fd, at, len, half + off + skew);
        st.SetIterationTime(t);
        ours += t;
        off = (off + int64_t(len)) % (half - int64_t(len));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(len));
    st.counters["vs_pread"] = ours > 0 ? peer / ours : 0;
}

void exact_disk(benchmark::State &st)
{
    read_bench(st, disk_file, EXACT);
}
void direct_disk(benchmark::State &st)
{
    read_bench(st, disk_file, DIRECT);
}
void exact_tmpfs(benchmark::State &st)
{
    read_bench(st, shm_file, EXACT);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int64_t len : {int64_t(64) << 10, int64_t(8) << 20})
        for (int64_t skew : {0, 1})
            b->Args({len, skew});
}

} // namespace

BENCHMARK(exact_disk)->Apply(sizes)->UseManualTime();
BENCHMARK(direct_disk)->Apply(sizes)->UseManualTime();
BENCHMARK(exact_tmpfs)->Apply(sizes)->UseManualTime();

BENCHMARK_MAIN();

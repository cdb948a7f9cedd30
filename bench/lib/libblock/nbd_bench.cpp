// The "nbd" driver against nbdcopy, in the same run: a sequential bd_pread
// of an `nbdkit memory` export through "nbd://127.0.0.1:P/" in 64 KiB and in
// 1 MiB pieces, against `nbdcopy --connections=1 --requests=1
// --request-size=<same> nbd://... null:`, one request in flight on both
// sides. The export holds YXD_BENCH_NBD_MIB MiB (default 1024) of random
// data, copied in from a file before the clock runs; our read is checked
// against that file once, untimed. nbdkit runs on a free loopback port and
// is stopped by its pid. Each side runs 3 times; the best counts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "common/loopback.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"

namespace
{

struct bench_set {
    std::string dir, src, url;
    size_t size = 0;
    pid_t pid = -1;
    bool ok = false;
    bench_set()
    {
        const char *mib = getenv("YXD_BENCH_NBD_MIB");
        size = size_t(mib ? atoi(mib) : 1024) << 20;
        std::string tpl =
            (std::filesystem::temp_directory_path() / "yxd_nbd_bench_XXXXXX").string();
        dir = mkdtemp(tpl.data()) ? tpl : "/tmp";
        FILE *f = fopen((dir + "/yx_client.ini").c_str(), "w");
        if (f) {
            fputs("[session/localhost]\nprot=loc\n", f);
            fclose(f);
        }
        setenv("YX_ENV_CONF_DIR", dir.c_str(), 1);
        src = dir + "/src.raw";
        bench_sh("head -c " + std::to_string(size) + " /dev/urandom > " + src);
        int port = free_port();
        url = "nbd://127.0.0.1:" + std::to_string(port) + "/";
        pid = fork();
        if (pid == 0) {
            int fd = open((dir + "/nbdkit.log").c_str(), O_WRONLY | O_CREAT, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp("nbdkit", "nbdkit", "-f", "-i", "127.0.0.1", "-p", std::to_string(port).c_str(),
                   "memory", std::to_string(size).c_str(), (char *)nullptr);
            _exit(127);
        }
        ok = bench_wait_port(port, 5000) && bench_sh("nbdcopy " + src + " " + url) == 0;
        if (!ok) fprintf(stderr, "nbd bench: cannot fill the export\n");
    }
    ~bench_set()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
};

bench_set &set()
{
    static bench_set b;
    return b;
}

double ours_once(uint32_t piece, bool check)
{
    double t0 = bench_now();
    bd_dev *d = bd_open(set().url.c_str(), 0x1 | 0x8000, nullptr);
    if (!d) return 0;
    std::vector<uint8_t> buf(piece), ref(check ? piece : 0);
    int fd = check ? open(set().src.c_str(), O_RDONLY) : -1;
    uint64_t total = 0;
    bool same = true;
    for (int64_t off = 0;; off += piece) {
        int32_t n = bd_pread(d, buf.data(), piece, off);
        if (n <= 0) break;
        if (check)
            same &= pread(fd, ref.data(), size_t(n), off) == n &&
                    memcmp(ref.data(), buf.data(), size_t(n)) == 0;
        total += uint64_t(n);
    }
    bd_close(d);
    double t = bench_now() - t0;
    if (fd >= 0) close(fd);
    if (total != set().size || !same) {
        fprintf(stderr, "nbd bench: read back wrong (%llu bytes)\n", (unsigned long long)total);
        return 0;
    }
    return double(total) / t;
}

template <uint32_t piece> void read_ours(benchmark::State &st)
{
    bench_report(st, set().ok && ours_once(piece, true) > 0
                   ? bench_best_rate([&] { return ours_once(piece, false); })
                   : 0);
}

template <uint32_t piece> void read_peer(benchmark::State &st)
{
    const std::string cmd =
        "nbdcopy --connections=1 --requests=1 --request-size=" + std::to_string(piece) + " " +
        set().url + " null:";
    bench_report(st, set().ok ? bench_best_rate([&] { return bench_cmd_rate(cmd, double(set().size)); })
                        : 0);
}

} // namespace

BENCHMARK(read_ours<64u << 10>)->Name("nbd_read64k/ours")->Iterations(1);
BENCHMARK(read_peer<64u << 10>)->Name("nbd_read64k/peer")->Iterations(1);
BENCHMARK(read_ours<1u << 20>)->Name("nbd_read1m/ours")->Iterations(1);
BENCHMARK(read_peer<1u << 20>)->Name("nbd_read1m/peer")->Iterations(1);

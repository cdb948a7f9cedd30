// Sequential bd_pread through the "file" driver over a page-cached image,
// plain and through a "sector_offset" window, in 64 KiB and 1 MiB blocks,
// against `dd if=img of=/dev/null bs=...` in the same run. The image is
// YXD_BENCH_BLOCK_MIB MiB (default 1024) in a temporary directory, which also
// holds the client configuration. Each side runs 3 times; the best counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"

namespace
{

struct bench_image {
    std::string dir, img;
    size_t size = 0;
    bench_image()
    {
        const char *mib = getenv("YXD_BENCH_BLOCK_MIB");
        size = size_t(mib ? atoi(mib) : 1024) << 20;
        std::string tpl = (std::filesystem::temp_directory_path() / "yxd_block_bench_XXXXXX").string();
        dir = mkdtemp(tpl.data()) ? tpl : "/tmp";
        FILE *f = fopen((dir + "/yx_client.ini").c_str(), "w");
        if (f) {
            fputs("[session/localhost]\nprot=loc\n", f);
            fclose(f);
        }
        setenv("YX_ENV_CONF_DIR", dir.c_str(), 1);
        img = dir + "/img";
        f = fopen(img.c_str(), "wb");
        std::vector<uint64_t> chunk(1 << 17);
        uint64_t x = 88172645463325252ull;
        for (size_t done = 0; f && done < size; done += chunk.size() * 8) {
            for (auto &w : chunk) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                w = x;
            }
            fwrite(chunk.data(), 8, chunk.size(), f);
        }
        if (f) fclose(f);
        std::system(("cat " + img + " > /dev/null").c_str());
    }
    ~bench_image() { std::filesystem::remove_all(dir); }
};

bench_image &image()
{
    static bench_image b;
    return b;
}

double ours_once(const std::string &url, uint32_t bs)
{
    bd_dev *d = bd_open(url.c_str(), 0x1, nullptr);
    if (!d) return 0;
    std::vector<uint8_t> buf(bs);
    double t0 = bench_now();
    uint64_t total = 0;
    for (int64_t off = 0;; off += bs) {
        int32_t n = bd_pread(d, buf.data(), bs, off);
        if (n <= 0) break;
        total += uint64_t(n);
    }
    double t = bench_now() - t0;
    bd_close(d);
    return double(total) / t;
}

double dd_once(const std::string &img, const char *bs)
{
    return bench_cmd_rate("dd if=" + img + " of=/dev/null bs=" + bs + " status=none", double(image().size));
}

void run_ours(benchmark::State &st, uint32_t bs, bool window)
{
    std::string url = image().img + (window ? "?sector_offset=8" : "");
    double best = 0;
    for (int i = 0; i < 3; ++i)
        best = std::max(best, ours_once(url, bs));
    bench_report(st, best);
}

void run_dd(benchmark::State &st, const char *bs)
{
    double best = 0;
    for (int i = 0; i < 3; ++i)
        best = std::max(best, dd_once(image().img, bs));
    bench_report(st, best);
}

} // namespace

BENCHMARK_CAPTURE(run_ours, , 64u << 10, false)->Name("pread64k/ours")->Iterations(1);
BENCHMARK_CAPTURE(run_dd, , "64K")->Name("pread64k/peer")->Iterations(1);
BENCHMARK_CAPTURE(run_ours, , 1u << 20, false)->Name("pread1m/ours")->Iterations(1);
BENCHMARK_CAPTURE(run_dd, , "1M")->Name("pread1m/peer")->Iterations(1);
BENCHMARK_CAPTURE(run_ours, , 64u << 10, true)->Name("pread64k_window/ours")->Iterations(1);
BENCHMARK_CAPTURE(run_dd, , "64K")->Name("pread64k_window/peer")->Iterations(1);
BENCHMARK_CAPTURE(run_ours, , 1u << 20, true)->Name("pread1m_window/ours")->Iterations(1);
BENCHMARK_CAPTURE(run_dd, , "1M")->Name("pread1m_window/peer")->Iterations(1);

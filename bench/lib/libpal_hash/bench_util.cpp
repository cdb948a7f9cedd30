#include "bench_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <vector>

namespace hash_bench {

namespace {

struct data_file_rec {
    std::string path;
    size_t size = 0;
    data_file_rec()
    {
        const char *mib = getenv("YXD_BENCH_FILE_MIB");
        size = size_t(mib ? atoi(mib) : 1024) << 20;
        path = (std::filesystem::temp_directory_path() / ("yxd_hash_bench_" + std::to_string(getpid()))).string();
        FILE *f = fopen(path.c_str(), "wb");
        std::mt19937_64 rng(42);
        std::vector<uint64_t> chunk(1 << 17);
        for (size_t done = 0; f && done < size; done += chunk.size() * 8) {
            for (auto &w : chunk)
                w = rng();
            fwrite(chunk.data(), 1, std::min(size - done, chunk.size() * 8), f);
        }
        if (f)
            fclose(f);
        // Warm the page cache.
        std::system(("cat " + path + " > /dev/null").c_str());
    }
    ~data_file_rec() { std::remove(path.c_str()); }
};

data_file_rec &rec()
{
    static data_file_rec r;
    return r;
}

} // namespace

const std::string &data_file() { return rec().path; }
size_t data_file_size() { return rec().size; }

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double best_of_three(const std::string &cmd)
{
    double best = -1;
    for (int i = 0; i < 3; i++) {
        double t0 = now_seconds();
        if (std::system((cmd + " > /dev/null 2>&1").c_str()) != 0)
            return -1;
        double t = now_seconds() - t0;
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

} // namespace hash_bench

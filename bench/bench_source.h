// The source the image-format benchmarks write and read: MiBs of random
// data, text and zeros in turn, the same for a given MiB number every run,
// in a temporary folder that goes with everything in it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

constexpr uint32_t BENCH_MIB = 1 << 20;

// MiB number m of the source into p (BENCH_MIB bytes).
inline void bench_mixed_mib(uint8_t *p, uint64_t m)
{
    static const char text[] = "block images keep evidence whole; ";
    uint64_t x = m * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t i = 0; i < BENCH_MIB; ++i) {
        if (m % 3 == 0) {
            if (i % 8 == 0) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            p[i] = uint8_t(x >> (8 * (i % 8)));
        } else {
            p[i] = m % 3 == 1 ? uint8_t(text[i % (sizeof(text) - 1)]) : 0;
        }
    }
}

// The size in MiB the variable env names, else def.
inline uint64_t bench_env_mibs(const char *env, uint64_t def)
{
    const char *v = getenv(env);
    return v ? strtoull(v, nullptr, 10) : def;
}

// A fresh folder below the temporary one, named after prefix, with the
// source file "src" of mibs MiB in it; ok() is false when either failed.
struct bench_source_dir {
    std::string dir, src;
    bool made = false;

    bench_source_dir(const char *prefix, uint64_t mibs)
    {
        dir = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        if (!mkdtemp(dir.data())) {
            dir.clear();
            return;
        }
        src = dir + "/src";
        FILE *f = fopen(src.c_str(), "wb");
        if (!f) return;
        std::vector<uint8_t> buf(BENCH_MIB);
        bool good = true;
        for (uint64_t m = 0; m < mibs && good; ++m) {
            bench_mixed_mib(buf.data(), m);
            good = fwrite(buf.data(), 1, BENCH_MIB, f) == BENCH_MIB;
        }
        made = fclose(f) == 0 && good;
    }
    ~bench_source_dir()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    bench_source_dir(const bench_source_dir &) = delete;
    bench_source_dir &operator=(const bench_source_dir &) = delete;

    bool ok() const { return made; }
    std::string file(const char *name) const { return dir + "/" + name; }
};

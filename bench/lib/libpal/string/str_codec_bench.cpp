// Base64 and hex encoding and decoding of 64 MiB of random data, beside
// coreutils (base64 -w0 / base64 -d, basenc --base16 -w0 / basenc --base16 -d)
// on the same data, measured in the same run. Each benchmark reports its own
// rate, the peer's rate (best of three runs) and ours / peer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>

#include "libpal/string/str_codec.h"

namespace
{

constexpr size_t DATA_SIZE = size_t(64) << 20;
constexpr double MIB = 1024.0 * 1024.0;

struct fixture {
    std::string dir;
    std::string data, b64, hex;

    fixture()
    {
        char tmpl[] = "/tmp/yxd_codec_bench_XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tmpl;
        data.resize(DATA_SIZE);
        std::mt19937_64 rnd(1);
        for (size_t i = 0; i < DATA_SIZE; i += 8) {
            uint64_t v = rnd();
            memcpy(&data[i], &v, 8);
        }
        b64.resize(PL_BASE64_ENCODE_LEN(DATA_SIZE));
        b64.resize(size_t(str_base64_encode(data.data(), data.size(), b64.data(), b64.size())));
        hex.resize(2 * DATA_SIZE + 1);
        hex.resize(size_t(str_bin_encode_hex(data.data(), data.size(), hex.data(), hex.size())));
        write("data.bin", data);
        write("data.b64", b64);
        // basenc decodes upper-case base16 only; ours reads both cases.
        std::string upper = hex;
        for (auto &c : upper)
            c = char(toupper(static_cast<unsigned char>(c)));
        write("data.b16", upper);
    }
    ~fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const char *name, const std::string &s)
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        fwrite(s.data(), 1, s.size(), f);
        fclose(f);
    }

    // MiB/s of a peer command over the raw data size (best of three).
    double peer_rate(const std::string &cmd)
    {
        double best = 0;
        for (int i = 0; i < 3; i++) {
            auto t0 = std::chrono::steady_clock::now();
            int rc = std::system(("cd '" + dir + "' && " + cmd + " > /dev/null").c_str());
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (rc != 0) {
                fprintf(stderr, "peer failed: %s\n", cmd.c_str());
                return 0;
            }
            best = std::max(best, DATA_SIZE / MIB / s);
        }
        return best;
    }
};

fixture &fx()
{
    static fixture f;
    return f;
}

void report(benchmark::State &state, double seconds_per_iter, double peer)
{
    double ours = DATA_SIZE / MIB / seconds_per_iter;
    state.counters["MiB/s"] = ours;
    state.counters["peer_MiB/s"] = peer;
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}

template <typename F> double timed(benchmark::State &state, F f)
{
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        n++;
    }
    state.SetBytesProcessed(int64_t(DATA_SIZE) * n);
    return total / double(n);
}

void BM_base64_encode(benchmark::State &state)
{
    fixture &f = fx();
    double peer = f.peer_rate("base64 -w0 data.bin");
    std::string out(PL_BASE64_ENCODE_LEN(DATA_SIZE), '\0');
    double t = timed(state, [&] {
        benchmark::DoNotOptimize(
            str_base64_encode(f.data.data(), f.data.size(), out.data(), out.size()));
    });
    if (out.compare(0, f.b64.size(), f.b64) != 0) state.SkipWithError("wrong output");
    report(state, t, peer);
}

void BM_base64_decode(benchmark::State &state)
{
    fixture &f = fx();
    double peer = f.peer_rate("base64 -d data.b64");
    std::string out(DATA_SIZE, '\0');
    int64_t n = 0;
    double t = timed(state, [&] { n = str_base64_decode(f.b64.c_str(), out.data(), out.size()); });
    if (n != int64_t(DATA_SIZE) || out != f.data) state.SkipWithError("wrong output");
    report(state, t, peer);
}

void BM_hex_encode(benchmark::State &state)
{
    fixture &f = fx();
    double peer = f.peer_rate("basenc --base16 -w0 data.bin");
    std::string out(2 * DATA_SIZE + 1, '\0');
    double t = timed(state, [&] {
        benchmark::DoNotOptimize(
            str_bin_encode_hex(f.data.data(), f.data.size(), out.data(), out.size()));
    });
    if (out.compare(0, f.hex.size(), f.hex) != 0) state.SkipWithError("wrong output");
    report(state, t, peer);
}

void BM_hex_decode(benchmark::State &state)
{
    fixture &f = fx();
    double peer = f.peer_rate("basenc --base16 -d data.b16");
    std::string out(DATA_SIZE, '\0');
    int64_t n = 0;
    double t =
        timed(state, [&] { n = str_hex_decode_bin(f.hex.c_str(), false, out.data(), out.size()); });
    if (n != int64_t(DATA_SIZE) || out != f.data) state.SkipWithError("wrong output");
    report(state, t, peer);
}

} // namespace

BENCHMARK(BM_base64_encode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_base64_decode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_hex_encode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_hex_decode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();

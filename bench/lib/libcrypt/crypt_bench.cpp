// Sector cipher throughput against `openssl speed -evp aes-256-xts -bytes
// 65536` (one thread) measured in the same run: 64 KiB buffers (on the
// calling thread) and 4 MiB buffers (split over the worker pool). The ratio
// table compares every "<case>/ours" with "<case>/peer".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libcrypt/crypt_bs2.h"

namespace
{

// The peer's rate in bytes per second, measured once.
double peer_rate()
{
    static double rate = [] {
        FILE *p = popen("openssl speed -evp aes-256-xts -bytes 65536 -seconds 2 2>/dev/null", "r");
        double r = 0;
        char line[512];
        while (p && fgets(line, sizeof(line), p)) {
            double k;
            if (sscanf(line, "AES-256-XTS %lfk", &k) == 1) r = k * 1000.0;
        }
        if (p) pclose(p);
        return r;
    }();
    return rate;
}

void run_ours(benchmark::State &st, size_t len, bool enc)
{
    std::vector<uint8_t> key(64, 0x5a), buf(len, 0x33);
    cipher_bs_ctx *c = cipher_bs_open("aes");
    cipher_bs_set_key(c, key.data());
    uint64_t off = 0;
    for (auto _ : st) {
        if (enc)
            cipher_bs_encrypt(c, off, buf.data(), len);
        else
            cipher_bs_decrypt(c, off, buf.data(), len);
        off += len;
        benchmark::DoNotOptimize(buf.data());
    }
    cipher_bs_close(c);
    st.SetBytesProcessed(int64_t(st.iterations() * len));
    st.counters["rate"] = benchmark::Counter(double(st.iterations() * len), benchmark::Counter::kIsRate);
}

void run_peer(benchmark::State &st)
{
    double r = peer_rate();
    for (auto _ : st)
        benchmark::DoNotOptimize(r);
    st.counters["rate"] = r;
    if (r <= 0) st.SkipWithError("openssl speed gave no figure");
}

void BM_encrypt64k_ours(benchmark::State &st) { run_ours(st, 65536, true); }
void BM_decrypt64k_ours(benchmark::State &st) { run_ours(st, 65536, false); }
void BM_encrypt4m_pool_ours(benchmark::State &st) { run_ours(st, 4 << 20, true); }
void BM_decrypt4m_pool_ours(benchmark::State &st) { run_ours(st, 4 << 20, false); }

} // namespace

BENCHMARK(BM_encrypt64k_ours)->Name("xts/encrypt64k/ours");
BENCHMARK(run_peer)->Name("xts/encrypt64k/peer")->Iterations(1);
BENCHMARK(BM_decrypt64k_ours)->Name("xts/decrypt64k/ours");
BENCHMARK(run_peer)->Name("xts/decrypt64k/peer")->Iterations(1);
BENCHMARK(BM_encrypt4m_pool_ours)->Name("xts/encrypt4m_pool/ours");
BENCHMARK(run_peer)->Name("xts/encrypt4m_pool/peer")->Iterations(1);
BENCHMARK(BM_decrypt4m_pool_ours)->Name("xts/decrypt4m_pool/ours");
BENCHMARK(run_peer)->Name("xts/decrypt4m_pool/peer")->Iterations(1);

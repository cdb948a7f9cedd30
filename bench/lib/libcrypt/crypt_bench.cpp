// Sector cipher throughput against OpenSSL's AES-256-XTS (EVP, in this
// process) on the same buffers:
//  - 64 KiB buffers on the calling thread, on each path this processor
//    runs, against OpenSSL encrypting the 64 KiB as one data unit (its
//    fastest use: one tweak for the whole buffer);
//  - 4 MiB buffers split over the worker pool with 4 jobs, against the same
//    buffers on one thread: bytes per second of wall-clock time.
// Each case times ours and its peer alternately, every pass on the wall
// clock, and keeps the best pass of each (on a shared machine the best pass
// is the one nothing else took the cores from, for both sides alike).
// Counters: "ours" and "peer" in bytes per second, "ratio" ours / peer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libcrypt/crypt_bs2.h"

namespace
{

using clk = std::chrono::steady_clock;

std::vector<uint8_t> key64()
{
    std::vector<uint8_t> k(64);
    std::mt19937 rng(7);
    for (auto &x : k)
        x = uint8_t(rng());
    return k;
}

struct ours_ctx {
    cipher_bs_ctx *c = cipher_bs_open("aes");
    explicit ours_ctx(uint32_t workers)
    {
        auto k = key64();
        cipher_bs_set_key(c, k.data());
        cipher_bs_set_workers(c, workers);
    }
    ~ours_ctx() { cipher_bs_close(c); }
};

// OpenSSL's XTS over a buffer as one data unit, the tweak from the offset.
struct openssl_xts {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool enc;
    explicit openssl_xts(bool e) : enc(e)
    {
        auto k = key64(); // two different halves: OpenSSL refuses equal ones
        EVP_CipherInit_ex(c, EVP_aes_256_xts(), nullptr, k.data(), nullptr, enc ? 1 : 0);
    }
    ~openssl_xts() { EVP_CIPHER_CTX_free(c); }
    bool run(uint64_t offset, uint8_t *p, size_t len)
    {
        uint8_t iv[16] = {};
        uint64_t unit = offset / 512;
        memcpy(iv, &unit, 8);
        int out = 0;
        return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) == 1 &&
               EVP_CipherUpdate(c, p, &out, p, int(len)) == 1 && size_t(out) == len;
    }
};

template <class A, class B> void pair(benchmark::State &st, size_t len, int passes, A &&ours, B &&peer)
{
    std::vector<uint8_t> a(len, 0x33), b(len, 0x33);
    double bo = 1e30, bp = 1e30;
    uint64_t off = 0;
    for (auto _ : st) {
        for (int i = 0; i < passes; i++, off += len) {
            auto t0 = clk::now();
            ours(off, a.data(), len);
            auto t1 = clk::now();
            if (!peer(off, b.data(), len)) {
                st.SkipWithError("the peer failed");
                return;
            }
            auto t2 = clk::now();
            benchmark::DoNotOptimize(a.data());
            benchmark::DoNotOptimize(b.data());
            bo = std::min(bo, std::chrono::duration<double>(t1 - t0).count());
            bp = std::min(bp, std::chrono::duration<double>(t2 - t1).count());
        }
    }
    st.counters["ours"] = double(len) / bo;
    st.counters["peer"] = double(len) / bp;
    st.counters["ratio"] = bp / bo;
}

void bm_path(benchmark::State &st, int32_t path, bool enc)
{
    if (path > cipher_bs_path_available()) {
        st.SkipWithError("this processor lacks the instructions of this path");
        return;
    }
    int32_t old = cipher_bs_use_path(path);
    ours_ctx o(1);
    openssl_xts peer(enc);
    pair(st, 65536, 400, [&](uint64_t off, uint8_t *p, size_t n) {
        enc ? cipher_bs_encrypt(o.c, off, p, n) : cipher_bs_decrypt(o.c, off, p, n);
    }, [&](uint64_t off, uint8_t *p, size_t n) { return peer.run(off, p, n); });
    cipher_bs_use_path(old);
}

void bm_pool(benchmark::State &st, uint32_t workers)
{
    ours_ctx many(workers), one(1);
    pair(st, 4u << 20, 40, [&](uint64_t off, uint8_t *p, size_t n) { cipher_bs_encrypt(many.c, off, p, n); },
         [&](uint64_t off, uint8_t *p, size_t n) { return cipher_bs_encrypt(one.c, off, p, n) == 0; });
}

} // namespace

BENCHMARK_CAPTURE(bm_path, encrypt64k_vaes512_vs_openssl, CIPHER_BS_PATH_VAES512, true)->Iterations(1);
BENCHMARK_CAPTURE(bm_path, decrypt64k_vaes512_vs_openssl, CIPHER_BS_PATH_VAES512, false)->Iterations(1);
BENCHMARK_CAPTURE(bm_path, encrypt64k_aesni_vs_openssl, CIPHER_BS_PATH_AESNI, true)->Iterations(1);
BENCHMARK_CAPTURE(bm_path, decrypt64k_aesni_vs_openssl, CIPHER_BS_PATH_AESNI, false)->Iterations(1);
BENCHMARK_CAPTURE(bm_path, encrypt64k_portable_vs_openssl, CIPHER_BS_PATH_PORTABLE, true)->Iterations(1);
BENCHMARK_CAPTURE(bm_pool, encrypt4m_pool4_vs_one_thread, 4)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(bm_pool, encrypt4m_pool2_vs_one_thread, 2)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();

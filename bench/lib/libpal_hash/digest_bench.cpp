// Digest throughput in memory against the peers in the same process on the
// same data: OpenSSL's EVP interface for MD5, SHA-1, SHA-256, SHA-512 and
// SM3, libxxhash for XXH3-128. A 1 MiB buffer (in cache) and a 16 MiB one
// (from memory) are hashed whole; the digests are compared first. Each case
// times ours and the peer's alternately, each pass on the wall clock, and
// keeps the best pass of each: on a shared machine the best pass is the
// one nothing else took the core from, for both sides alike. Counters:
// "ours" and "peer" in bytes per second, "ratio" ours / peer. SHA-1,
// SHA-256 and SHA-512 also run their portable transforms.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/digest_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"

namespace
{

const std::vector<uint8_t> &data(size_t size)
{
    static std::vector<uint8_t> big = [] {
        std::vector<uint8_t> v(16u << 20);
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < v.size(); i += 8) {
            uint64_t x = rng();
            memcpy(v.data() + i, &x, 8);
        }
        return v;
    }();
    static std::vector<uint8_t> small(big.begin(), big.begin() + (1 << 20));
    return size == small.size() ? small : big;
}

template <class Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, uint32_t),
          void (*Final)(Ctx *, uint8_t *)>
size_t ours(const uint8_t *p, size_t n, uint8_t *out)
{
    Ctx c;
    Init(&c);
    Update(&c, p, static_cast<uint32_t>(n));
    Final(&c, out);
    return 0;
}

size_t ours_xxh3(const uint8_t *p, size_t n, uint8_t *out)
{
    pl_xxh3_state *st = pl_xxh3_128_new();
    pl_xxh3_128_update(st, p, n);
    pl_xxh3_128_final(st, out);
    pl_xxh3_128_free(st);
    return 16;
}

size_t peer_xxh3(const uint8_t *p, size_t n, uint8_t *out)
{
    XXH128_hash_t h = XXH3_128bits(p, n);
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    memcpy(out, c.digest, 16);
    return 16;
}

// The digest of one EVP type; the context is made once.
struct evp {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    const EVP_MD *md;
    explicit evp(const EVP_MD *m) : md(m) {}
    ~evp() { EVP_MD_CTX_free(c); }
    size_t run(const uint8_t *p, size_t n, uint8_t *out)
    {
        unsigned len = 0;
        EVP_DigestInit_ex(c, md, nullptr);
        EVP_DigestUpdate(c, p, n);
        EVP_DigestFinal_ex(c, out, &len);
        return len;
    }
};

using clk = std::chrono::steady_clock;

// Ours and the peer's digest alternately, best pass of each.
template <class F, class P> void run_pair(benchmark::State &st, size_t size, F &&ours_fn, P &&peer_fn, size_t dlen)
{
    const auto &d = data(size);
    uint8_t a[64] = {}, b[64] = {};
    ours_fn(d.data(), d.size(), a);
    peer_fn(d.data(), d.size(), b);
    if (memcmp(a, b, dlen) != 0) {
        st.SkipWithError("digest differs from the peer's");
        return;
    }
    const int passes = size <= (1u << 20) ? 60 : 20;
    double best_o = 1e30, best_p = 1e30;
    for (auto _ : st) {
        for (int i = 0; i < passes; i++) {
            auto t0 = clk::now();
            ours_fn(d.data(), d.size(), a);
            auto t1 = clk::now();
            peer_fn(d.data(), d.size(), b);
            auto t2 = clk::now();
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
            best_o = std::min(best_o, std::chrono::duration<double>(t1 - t0).count());
            best_p = std::min(best_p, std::chrono::duration<double>(t2 - t1).count());
        }
    }
    st.counters["ours"] = double(d.size()) / best_o;
    st.counters["peer"] = double(d.size()) / best_p;
    st.counters["ratio"] = best_p / best_o;
}

struct kind {
    const char *name;
    const EVP_MD *(*md)();
    size_t (*ours)(const uint8_t *, size_t, uint8_t *);
    size_t dlen;
    bool portable; // also run with the portable transform
};

const kind KINDS[] = {
    {"md5", EVP_md5, ours<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final>, 16, false},
    {"sha1", EVP_sha1, ours<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final>, 20, true},
    {"sha256", EVP_sha256, ours<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final>, 32, true},
    {"sha512", EVP_sha512, ours<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final>, 64, true},
    {"sm3", EVP_sm3, ours<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final>, 32, false},
};

int register_all()
{
    for (size_t size : {size_t(1) << 20, size_t(16) << 20}) {
        std::string sz = size == (1u << 20) ? "1MiB" : "16MiB";
        for (const kind &k : KINDS) {
            for (bool portable : {false, true}) {
                if (portable && !k.portable) continue;
                std::string name = std::string(k.name) + (portable ? "_portable/" : "/") + sz;
                benchmark::RegisterBenchmark(name.c_str(), [k, size, portable](benchmark::State &st) {
                    evp e(k.md());
                    pl_digest_force_portable(portable ? 1 : 0);
                    run_pair(st, size, k.ours,
                             [&](const uint8_t *p, size_t n, uint8_t *o) { return e.run(p, n, o); }, k.dlen);
                    pl_digest_force_portable(0);
                })->Iterations(1)->Unit(benchmark::kMillisecond);
            }
        }
        benchmark::RegisterBenchmark(("xxh3_128/" + sz).c_str(), [size](benchmark::State &st) {
            run_pair(st, size, ours_xxh3, peer_xxh3, 16);
        })->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int g_registered = register_all();

} // namespace

// Digest throughput over a page-cached file read in 2 MiB pieces through
// the library, against openssl dgst and xxhsum on the same file.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "libpal/hash/digest_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_file.h"

using namespace hash_bench;

namespace {

template <class Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, uint32_t),
          void (*Final)(Ctx *, uint8_t *)>
struct ctx_digest {
    Ctx ctx;
    void init() { Init(&ctx); }
    void update(const void *p, uint32_t n) { Update(&ctx, p, n); }
    void final(uint8_t *out) { Final(&ctx, out); }
};

struct xxh_digest {
    pl_xxh3_state *st = pl_xxh3_128_new();
    ~xxh_digest() { pl_xxh3_128_free(st); }
    void init() { pl_xxh3_128_free(st), st = pl_xxh3_128_new(); }
    void update(const void *p, uint32_t n) { pl_xxh3_128_update(st, p, n); }
    void final(uint8_t *out) { pl_xxh3_128_final(st, out); }
};

// Seconds for one pass over the file, read in pieces of PIECE bytes.
template <class D, uint32_t PIECE = 2u << 20>
double hash_file_once()
{
    std::vector<uint8_t> buf(PIECE);
    D d;
    double t0 = now_seconds();
    d.init();
    os_file *f = os_file_open(data_file().c_str(), PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL);
    if (!f)
        return -1;
    int32_t n;
    while ((n = os_file_read(f, buf.data(), PIECE)) > 0)
        d.update(buf.data(), uint32_t(n));
    uint8_t out[64];
    d.final(out);
    os_file_close(f);
    benchmark::DoNotOptimize(out);
    return now_seconds() - t0;
}

template <class D, uint32_t PIECE = 2u << 20>
void BM_file_digest(benchmark::State &state, const char *peer)
{
    const double mib = double(data_file_size()) / (1 << 20);
    double best = -1;
    for (auto _ : state) {
        for (int i = 0; i < 3; i++) {
            double t = hash_file_once<D, PIECE>();
            if (best < 0 || t < best)
                best = t;
        }
        state.SetIterationTime(best);
    }
    const double peer_t = best_of_three(std::string(peer) + " " + data_file());
    state.counters["MiB/s"] = mib / best;
    state.counters["peer_MiB/s"] = peer_t > 0 ? mib / peer_t : 0;
    state.counters["ratio"] = peer_t > 0 ? peer_t / best : 0;
    state.SetLabel(peer);
}

using md5_d = ctx_digest<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final>;
using sha1_d = ctx_digest<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final>;
using sha256_d = ctx_digest<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final>;
using sha512_d = ctx_digest<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final>;
using sm3_d = ctx_digest<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final>;

void BM_sha_portable(benchmark::State &state, int which)
{
    pl_digest_force_portable(1);
    if (which == 1)
        BM_file_digest<sha1_d>(state, "openssl dgst -sha1");
    else if (which == 256)
        BM_file_digest<sha256_d>(state, "openssl dgst -sha256");
    else
        BM_file_digest<sha512_d>(state, "openssl dgst -sha512");
    pl_digest_force_portable(0);
}

} // namespace

void BM_md5(benchmark::State &s) { BM_file_digest<md5_d>(s, "openssl dgst -md5"); }
void BM_sha1(benchmark::State &s) { BM_file_digest<sha1_d>(s, "openssl dgst -sha1"); }
void BM_sha256(benchmark::State &s) { BM_file_digest<sha256_d>(s, "openssl dgst -sha256"); }
void BM_sha512(benchmark::State &s) { BM_file_digest<sha512_d>(s, "openssl dgst -sha512"); }
void BM_sm3(benchmark::State &s) { BM_file_digest<sm3_d>(s, "openssl dgst -sm3"); }
void BM_xxh3_128(benchmark::State &s) { BM_file_digest<xxh_digest>(s, "xxhsum -H2"); }
// The same hash with the 64 KiB reads xxhsum makes: the gap to xxhsum at
// 2 MiB comes from the reads into a buffer as large as the L2 cache, not
// from the hash.
void BM_xxh3_128_64k_reads(benchmark::State &s)
{
    BM_file_digest<xxh_digest, 64u << 10>(s, "xxhsum -H2");
}
void BM_sha1_portable(benchmark::State &s) { BM_sha_portable(s, 1); }
void BM_sha256_portable(benchmark::State &s) { BM_sha_portable(s, 256); }
void BM_sha512_portable(benchmark::State &s) { BM_sha_portable(s, 512); }

#define FILE_BENCH(f) BENCHMARK(f)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
FILE_BENCH(BM_md5);
FILE_BENCH(BM_sha1);
FILE_BENCH(BM_sha256);
FILE_BENCH(BM_sha512);
FILE_BENCH(BM_sm3);
FILE_BENCH(BM_xxh3_128);
FILE_BENCH(BM_xxh3_128_64k_reads);
FILE_BENCH(BM_sha1_portable);
FILE_BENCH(BM_sha256_portable);
FILE_BENCH(BM_sha512_portable);

// Buffered streams against C stdio in the same run, on one text file of
// lines of 20 to 200 bytes (LF endings, and a CRLF copy):
// - lines per second of yxfgets on a binary stream against fgets, both with
//   a 4 KiB caller buffer, and of yxgetline against getline;
// - 10 million lines of yxfprintf(f, "%d\t%s\t%08x\n", ...) against fprintf
//   with the same format and arguments, final flush and close included;
// - text-mode yxfread of 1 MiB blocks on the CRLF copy against fread on the
//   LF file.
// Each side runs YXD_BENCH_YXFILE_ROUNDS times (default 3), alternately;
// the best counts. YXD_BENCH_YXFILE_MIB sets the text size (default 1024).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/memory/mem.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/yxfile.h"

namespace
{

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const int ROUNDS = getenv("YXD_BENCH_YXFILE_ROUNDS") ? atoi(getenv("YXD_BENCH_YXFILE_ROUNDS")) : 3;
constexpr long PRINTF_LINES = 10000000;

struct bench_files {
    std::string dir, lf, crlf, out_ours, out_peer;
    size_t size = 0;
    long lines = 0;

    bench_files()
    {
        pl_file_init();
        yxfile_init();
        const char *mib = getenv("YXD_BENCH_YXFILE_MIB");
        size = size_t(mib ? atoi(mib) : 1024) << 20;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "yxd_yxfile_bench_XXXXXX").string();
        dir = mkdtemp(tmpl.data()) ? tmpl : "";
        lf = dir + "/lf.txt";
        crlf = dir + "/crlf.txt";
        out_ours = dir + "/out_ours.txt";
        out_peer = dir + "/out_peer.txt";
        make_text();
        std::system(("cat " + lf + " " + crlf + " > /dev/null").c_str()); // warm cache
    }
    ~bench_files() { std::filesystem::remove_all(dir); }

    // Printable lines of 20 to 200 bytes until the size is reached.
    void make_text()
    {
        FILE *a = fopen(lf.c_str(), "wb");
        FILE *b = fopen(crlf.c_str(), "wb");
        if (!a || !b) return;
        uint64_t x = 88172645463325252ull;
        char line[256];
        size_t done = 0;
        while (done < size) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            size_t len = 20 + x % 181;
            for (size_t i = 0; i < len; i++) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                line[i] = char(' ' + x % 95);
            }
            fwrite(line, 1, len, a);
            fputc('\n', a);
            fwrite(line, 1, len, b);
            fputs("\r\n", b);
            done += len + 1;
            lines++;
        }
        fclose(a);
        fclose(b);
    }
};

bench_files &files()
{
    static bench_files f;
    return f;
}

// A checksum of what was read, so that the two sides can be compared.
struct result {
    double secs = -1;
    uint64_t sum = 0;
    long count = 0;
};

inline uint64_t mix(uint64_t h, const char *p, size_t n)
{
    return h * 31 + n + (n ? uint8_t(p[0]) + uint8_t(p[n - 1]) : 0);
}

result fgets_ours()
{
    result r;
    double t0 = now();
    yxfile *f = yxfopen(files().lf.c_str(), "rb");
    if (!f) return r;
    char buf[4096];
    while (yxfgets(buf, sizeof buf, f)) {
        r.sum = mix(r.sum, buf, strlen(buf));
        r.count++;
    }
    yxfclose(f);
    r.secs = now() - t0;
    return r;
}

result fgets_peer()
{
    result r;
    double t0 = now();
    FILE *f = fopen(files().lf.c_str(), "rb");
    if (!f) return r;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        r.sum = mix(r.sum, buf, strlen(buf));
        r.count++;
    }
    fclose(f);
    r.secs = now() - t0;
    return r;
}

result getline_ours()
{
    result r;
    double t0 = now();
    yxfile *f = yxfopen(files().lf.c_str(), "rb");
    if (!f) return r;
    char *line = nullptr;
    size_t cap = 0;
    int64_t n;
    while ((n = yxgetline(&line, &cap, f)) > 0) {
        r.sum = mix(r.sum, line, size_t(n));
        r.count++;
    }
    os_free(line);
    yxfclose(f);
    r.secs = now() - t0;
    return r;
}

result getline_peer()
{
    result r;
    double t0 = now();
    FILE *f = fopen(files().lf.c_str(), "rb");
    if (!f) return r;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        r.sum = mix(r.sum, line, size_t(n));
        r.count++;
    }
    free(line);
    fclose(f);
    r.secs = now() - t0;
    return r;
}

const char *NAMES[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};

result printf_ours()
{
    result r;
    unlink(files().out_ours.c_str());
    double t0 = now();
    yxfile *f = yxfopen(files().out_ours.c_str(), "wb");
    if (!f) return r;
    for (long i = 0; i < PRINTF_LINES; i++)
        yxfprintf(f, "%d\t%s\t%08x\n", int(i), NAMES[i & 7], unsigned(i * 2654435761u));
    bool ok = yxfclose(f) == 0;
    r.secs = ok ? now() - t0 : -1;
    r.count = PRINTF_LINES;
    return r;
}

result printf_peer()
{
    result r;
    unlink(files().out_peer.c_str());
    double t0 = now();
    FILE *f = fopen(files().out_peer.c_str(), "wb");
    if (!f) return r;
    for (long i = 0; i < PRINTF_LINES; i++)
        fprintf(f, "%d\t%s\t%08x\n", int(i), NAMES[i & 7], unsigned(i * 2654435761u));
    bool ok = fclose(f) == 0;
    r.secs = ok ? now() - t0 : -1;
    r.count = PRINTF_LINES;
    return r;
}

constexpr size_t BLOCK = 1 << 20;

result fread_ours()
{
    result r;
    std::vector<char> buf(BLOCK);
    double t0 = now();
    yxfile *f = yxfopen(files().crlf.c_str(), "r");
    if (!f) return r;
    size_t n;
    while ((n = yxfread(buf.data(), 1, BLOCK, f)) > 0) {
        r.sum += n;
        r.count++;
    }
    yxfclose(f);
    r.secs = now() - t0;
    return r;
}

result fread_peer()
{
    result r;
    std::vector<char> buf(BLOCK);
    double t0 = now();
    FILE *f = fopen(files().lf.c_str(), "rb");
    if (!f) return r;
    size_t n;
    while ((n = fread(buf.data(), 1, BLOCK, f)) > 0) {
        r.sum += n;
        r.count++;
    }
    fclose(f);
    r.secs = now() - t0;
    return r;
}

// Rounds of ours and the peer, alternately; the best of each. unit_count
// gives the rate's unit (lines, or bytes for block reads).
void pair(benchmark::State &state, const std::function<result()> &ours,
          const std::function<result()> &peer, bool same_sum, const char *unit)
{
    result best, peer_best;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            result a = ours();
            result b = peer();
            if (a.secs < 0 || b.secs < 0) {
                state.SkipWithError("pass failed");
                return;
            }
            if (same_sum && (a.sum != b.sum || a.count != b.count)) {
                state.SkipWithError("the two sides read different data");
                return;
            }
            if (best.secs < 0 || a.secs < best.secs) best = a;
            if (peer_best.secs < 0 || b.secs < peer_best.secs) peer_best = b;
        }
        state.SetIterationTime(best.secs);
    }
    double amount = std::string(unit) == "MiB" ? double(best.sum) / (1 << 20) : double(best.count);
    double peer_amount =
        std::string(unit) == "MiB" ? double(peer_best.sum) / (1 << 20) : double(peer_best.count);
    state.counters[std::string(unit) + "/s"] = amount / best.secs;
    state.counters[std::string("stdio_") + unit + "/s"] = peer_amount / peer_best.secs;
    state.counters["ratio"] = (amount / best.secs) / (peer_amount / peer_best.secs);
}

void BM_fgets(benchmark::State &state)
{
    pair(state, fgets_ours, fgets_peer, true, "lines");
}

void BM_getline(benchmark::State &state)
{
    pair(state, getline_ours, getline_peer, true, "lines");
}

void BM_fprintf(benchmark::State &state)
{
    pair(state, printf_ours, printf_peer, false, "lines");
    if (std::system(("cmp -s " + files().out_ours + " " + files().out_peer).c_str()) != 0)
        state.SkipWithError("outputs differ");
    unlink(files().out_ours.c_str());
    unlink(files().out_peer.c_str());
}

// The text stream drops the CR bytes, so both sides deliver the same bytes.
void BM_text_fread(benchmark::State &state)
{
    pair(state, fread_ours, fread_peer, false, "MiB");
}

} // namespace

BENCHMARK(BM_fgets)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fprintf)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_text_fread)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

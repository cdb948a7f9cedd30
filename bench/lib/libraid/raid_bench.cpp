// Sequential 1 MiB raid_pread over raid0 (2 members), raid5_ls (3) and
// raid6_ls (4), healthy and (RAID 5 and 6) with one member absent, and
// random 64 KiB raid_pwrite on RAID 5 and 6, against `dd if=<member>
// of=/dev/null bs=1M` over every member file in the same run. The members
// are YXD_BENCH_RAID_MIB MiB each (default 1024) in a tmpfs directory
// (/dev/shm when present). The peer rate is the members' dd rates summed
// (each member's bytes over its own dd time) x (data roles / roles): what
// the set's data could flow at were its members read side by side. The
// healthy reads are judged against 0.7 x that rate; the degraded reads and
// the random writes are printed as ratios to it, and every case also as a
// ratio to one dd. Each side runs 3 times; the best counts. After timing,
// every set is read once more and checked against the data written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "libraid/raid.h"

namespace
{

constexpr uint32_t MIB = 1 << 20;

struct bench_set {
    std::string dir;
    std::vector<std::string> members;
    const char *type;
    int32_t data_roles;
    raid_set *set = nullptr;
    errp e{};
    uint64_t member_bytes;

    bench_set(const char *t, int32_t n, int32_t d) : type(t), data_roles(d)
    {
        member_bytes = bench_env_mib("YXD_BENCH_RAID_MIB", 1024);
        dir = bench_scratch_dir("yxd_raid_bench");
        for (int32_t i = 0; i < n; i++) {
            members.push_back(dir + "/m" + std::to_string(i));
            FILE *f = fopen(members.back().c_str(), "wb");
            if (f) {
                ftruncate(fileno(f), off_t(member_bytes));
                fclose(f);
            }
        }
        open(-1);
        // The data goes in through the set, so parity is consistent.
        std::vector<uint8_t> buf(MIB);
        for (uint64_t off = 0; set && off < raid_size(set); off += MIB) {
            bench_fill(buf.data(), MIB, off / MIB);
            raid_pwrite(set, buf.data(), MIB, off);
        }
    }
    ~bench_set()
    {
        raid_close(set);
        std::filesystem::remove_all(dir);
    }
    bool open(int32_t missing)
    {
        raid_close(set);
        std::vector<std::string> names = members;
        if (missing >= 0) names[size_t(missing)] = "raid://slot/missing";
        std::vector<char *> v;
        for (auto &s : names)
            v.push_back(s.data());
        v.push_back(nullptr);
        raid_open_args a{};
        a.type = RAID_TYPE_RAW;
        a.flags = 0x4;
        a.chunk = 512 * 1024;
        a.disks = v.data();
        a.e = &e;
        raid_init_option(type, &a);
        set = raid_open(&a);
        if (!set) fprintf(stderr, "raid_open %s: %s\n", type, errp_str(&e));
        return set != nullptr;
    }
    double read_once()
    {
        std::vector<uint8_t> buf(MIB);
        const double t0 = bench_now();
        uint64_t off = 0;
        for (; off < raid_size(set); off += MIB)
            if (raid_pread(set, buf.data(), MIB, off) != MIB) return 0;
        return double(off) / (bench_now() - t0);
    }
    bool check()
    {
        std::vector<uint8_t> buf(MIB), want(MIB);
        for (uint64_t off = 0; off < raid_size(set); off += MIB) {
            bench_fill(want.data(), MIB, off / MIB);
            if (raid_pread(set, buf.data(), MIB, off) != MIB ||
                memcmp(buf.data(), want.data(), MIB))
                return false;
        }
        return true;
    }
    double write_once(int count)
    {
        std::mt19937_64 rng(7);
        std::vector<uint8_t> buf(64 * 1024);
        const uint64_t blocks = raid_size(set) / buf.size();
        const double t0 = bench_now();
        for (int i = 0; i < count; i++) {
            const uint64_t off = (rng() % blocks) * buf.size();
            bench_fill(buf.data(), buf.size(),
                       off / MIB); // garbage for the check: only timing matters here
            if (raid_pwrite(set, buf.data(), uint32_t(buf.size()), off) != int64_t(buf.size()))
                return 0;
        }
        return double(count) * double(buf.size()) / (bench_now() - t0);
    }
};

// The members' dd rates summed; *one: the mean rate of a single dd.
double dd_rate(const std::vector<std::string> &files, uint64_t bytes, double *one)
{
    double sum = 0, total = 0;
    for (const auto &f : files) {
        const double t0 = bench_now();
        if (std::system(("dd if=" + f + " of=/dev/null bs=1M status=none").c_str()) != 0) return 0;
        const double t = bench_now() - t0;
        sum += double(bytes) / t;
        total += t;
    }
    *one = double(bytes) * double(files.size()) / total;
    return sum;
}

void run_set(benchmark::State &st, const char *type, int32_t n, int32_t d)
{
    bench_set b(type, n, d);
    if (!b.set) {
        st.SkipWithError("open failed");
        return;
    }
    double summed = 0, peer = 0, healthy = 0, degraded = 0, writes = 0;
    for (int i = 0; i < 3; i++) {
        double one = 0;
        summed = std::max(summed, dd_rate(b.members, b.member_bytes, &one));
        peer = std::max(peer, one);
    }
    for (int i = 0; i < 3; i++)
        healthy = std::max(healthy, b.read_once());
    const bool ok = b.check();
    bool degraded_ok = true;
    if (n > 2) {
        for (int i = 0; i < 3; i++)
            writes = std::max(writes, b.write_once(2000));
        b.open(n / 2);
        for (int i = 0; i < 3; i++)
            degraded = std::max(degraded, b.read_once());
        // Reads rebuilt from the other roles equal the healthy reads.
        std::vector<uint8_t> x(MIB), y(MIB);
        raid_set *deg = b.set;
        b.set = nullptr;
        b.open(-1);
        for (uint64_t off = 0; off < raid_size(deg) && degraded_ok; off += 64 * MIB) {
            raid_pread(deg, x.data(), MIB, off);
            raid_pread(b.set, y.data(), MIB, off);
            degraded_ok = !memcmp(x.data(), y.data(), MIB);
        }
        raid_close(deg);
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(healthy);
    const double rate = summed * double(d) / double(n);
    st.counters["dd_MiB/s"] = peer / MIB;
    st.counters["rate_MiB/s"] = rate / MIB;
    st.counters["read_MiB/s"] = healthy / MIB;
    st.counters["read/target"] = healthy / (0.7 * rate);
    st.counters["read/rate"] = healthy / rate;
    st.counters["read/dd"] = healthy / peer;
    if (n > 2) {
        st.counters["degraded/rate"] = degraded / rate;
        st.counters["write64k/rate"] = writes / rate;
    }
    if (!ok || !degraded_ok) st.SkipWithError("data check failed");
    printf("%s: dd %.0f MiB/s, summed x %d/%d %.0f MiB/s, read %.0f MiB/s = %.2fx that "
           "(%.2fx of the 0.7 target, %.2fx one dd)%s",
           type, peer / MIB, d, n, rate / MIB, healthy / MIB, healthy / rate,
           healthy / (0.7 * rate), healthy / peer, n > 2 ? "" : "\n");
    if (n > 2)
        printf(", degraded read %.2fx, random 64K write %.2fx of the summed rate x %d/%d\n",
               degraded / rate, writes / rate, d, n);
}

} // namespace

BENCHMARK_CAPTURE(run_set, raid0, "raid0", 2, 2)->Name("raid0_2")->Iterations(1);
BENCHMARK_CAPTURE(run_set, raid5, "raid5_ls", 3, 2)->Name("raid5_ls_3")->Iterations(1);
BENCHMARK_CAPTURE(run_set, raid6, "raid6_ls", 4, 2)->Name("raid6_ls_4")->Iterations(1);

BENCHMARK_MAIN();

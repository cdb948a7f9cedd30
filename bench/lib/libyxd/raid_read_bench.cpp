// A RAID 5 set read over yxp beside the RAID library's own rate for the
// same set, in the same run.
//
// Three member files of YXD_BENCH_RAID_READ_MIB MiB (default 512) in tmpfs
// (/dev/shm when present) form a raw raid5_ls set with the project's default
// chunk (512 KiB), filled through the library with a pattern that differs
// per MiB; a ".yxi" project names the members. The library's side opens the
// project itself (raid_open_project over its own member files, which it
// reads side by side) and reads the set whole with raid_pread in requests
// of each read size. yxd's side: the built yxd, started here from a private
// folder, opens the project as a block device (BDEV) and a minimal client
// reads it whole with pread at the same sizes, plain codec, one request in
// flight, from its connect to the last byte. Both sides hash every byte
// (XXH3) in the same way and must agree with the data written. For
// reference, the machine's loopback ceiling for the same reads
// (bench_ceiling.h: a minimal sendfile server and client over a plain file
// of the same bytes in the same folder). Rounds of the library, yxd and the
// ceiling, best of five each; prints MiB/s, yxd's share of the library's
// rate and whether it reaches 0.8, and yxd's share of the ceiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <xxhash.h>

#include "bench_ceiling.h"
#include "bench_client.h"
#include "libconf/conf.h"
#include "libpal/basic/pl_init.h"
#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libraid/raid.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_read.h"

using namespace yxd_bench;

namespace
{

using clk = std::chrono::steady_clock;
constexpr double MiB = 1 << 20;
constexpr int ROUNDS = 5;
constexpr double TARGET = 0.8;

// Opens the project through the library, with its own member operations.
raid_set *open_set(const std::string &yxi, uint32_t flags, errp *e)
{
    conf_handle *conf = nullptr;
    if (raid_load_conf(yxi.c_str(), "raid_raw", &conf, e) != 0) return nullptr;
    raid_set *s = raid_open_project("raid_raw", conf, yxi.c_str(), flags, 0, e, nullptr, nullptr);
    conf_close(conf);
    return s;
}

// MiB/s of the library reading the whole set in requests of req bytes;
// the hash of what it read into *hash; -1 on a failure.
double library_read(const std::string &yxi, int32_t req, uint64_t *hash)
{
    errp e{};
    raid_set *s = open_set(yxi, PL_OF_RO, &e);
    if (!s) {
        fprintf(stderr, "raid_open_project: %s\n", errp_str(&e));
        return -1;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(req));
    XXH3_state_t *st = XXH3_createState();
    XXH3_64bits_reset(st);
    const uint64_t size = raid_size(s);
    bool ok = true;
    auto t0 = clk::now();
    for (uint64_t off = 0; ok && off < size;) {
        uint32_t n = uint32_t(std::min<uint64_t>(uint64_t(req), size - off));
        ok = raid_pread(s, buf.data(), n, off) == int64_t(n);
        if (ok) XXH3_64bits_update(st, buf.data(), n);
        off += n;
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    *hash = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    raid_close(s);
    return ok ? double(size) / MiB / secs : -1;
}

// MiB/s of one yxd client reading the set (opened with BDEV) whole in
// requests of req bytes; -1 on a failure.
double yxd_read(int port, const std::string &pwd, const std::string &yxi, uint64_t size, int32_t req,
                uint64_t *hash)
{
    auto t0 = clk::now();
    client c;
    if (!c.open(port, false) || !login(c, "bench", pwd)) return -1;
    std::string f;
    field(f, 5, "fd", be64(0));
    field(f, 6, "cmd", be32(YXD_IOCTL_PACK));
    field(f, 6, "len", be32(0));
    field(f, 3, "data", std::string("none") + std::string(1, '\0'));
    if (!c.send(YXD_REQ_IOCTL, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
    f.clear();
    field(f, 4, "path", yxi + std::string(1, '\0'));
    field(f, 5, "mode", be64(PL_OF_RO | PL_OF_BDEV));
    if (!c.send(YXD_REQ_OPEN, f) || c.recv() < 0 || c.get_i32("errno") != 0) {
        fprintf(stderr, "open of %s refused\n", yxi.c_str());
        return -1;
    }
    const int64_t fd = c.get_i64("fd");
    XXH3_state_t *st = XXH3_createState();
    XXH3_64bits_reset(st);
    bool ok = true;
    for (uint64_t off = 0; ok && off < size;) {
        int32_t want = int32_t(std::min<uint64_t>(uint64_t(req), size - off));
        f.clear();
        field(f, 5, "fd", be64(uint64_t(fd)));
        field(f, 6, "len", be32(uint32_t(want)));
        field(f, 5, "offset", be64(off));
        int32_t eno = 0, n = 0;
        ok = c.send(YXD_REQ_PREAD, f) && c.recv_plain(st, &eno, &n) && eno == 0 && n == want;
        off += uint64_t(want);
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    *hash = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    return ok ? double(size) / MiB / secs : -1;
}

} // namespace

int main()
{
    pl_init();
    libnet_init();
    log2_default_level = LOG_LV_ERR; // the library's own steps are not timed output
    const uint64_t member = bench_env_mib("YXD_BENCH_RAID_READ_MIB", 512);
    const std::string dir = bench_scratch_dir("yxd_raid_read_bench");
    const std::string yxi = dir + "/set.yxi";
    {
        std::ofstream p(yxi);
        p << "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid5_ls\n\n[raid_dlist]\n";
        for (int i = 0; i < 3; i++) {
            const std::string m = dir + "/m" + std::to_string(i);
            if (FILE *mf = fopen(m.c_str(), "wb")) {
                if (ftruncate(fileno(mf), off_t(member)) != 0) perror("ftruncate");
                fclose(mf);
            }
            p << i << "=m" << i << "\n";
        }
    }
    printf("a raid5_ls set of three %llu MiB members in %s\n", (unsigned long long)(member >> 20), dir.c_str());
    uint64_t size = 0, want = 0;
    {
        // The data goes in through the set, so parity is consistent.
        errp e{};
        raid_set *s = open_set(yxi, PL_OF_RW, &e);
        if (!s) {
            printf("the set did not open: %s\n", errp_str(&e));
            return 1;
        }
        std::ofstream plain(dir + "/plain", std::ios::binary);
        size = raid_size(s);
        std::vector<uint8_t> buf(1 << 20);
        XXH3_state_t *st = XXH3_createState();
        XXH3_64bits_reset(st);
        for (uint64_t off = 0; off < size; off += buf.size()) {
            bench_fill(buf.data(), buf.size(), off >> 20);
            if (raid_pwrite(s, buf.data(), uint32_t(buf.size()), off) != int64_t(buf.size())) {
                printf("filling the set failed: %s\n", errp_str(&e));
                return 1;
            }
            XXH3_64bits_update(st, buf.data(), buf.size());
            plain.write(reinterpret_cast<const char *>(buf.data()), std::streamsize(buf.size()));
        }
        want = XXH3_64bits_digest(st);
        XXH3_freeState(st);
        raid_close(s);
    }
    yxd_conf conf(dir);
    const std::vector<std::pair<const char *, int32_t>> sizes = {
        {"1M", 1 << 20}, {"4M", 4 << 20}, {"16M-128K", QD_RW_MAX}};
    std::vector<double> lib(sizes.size(), -1), ours(sizes.size(), -1), ceil(sizes.size(), -1);
    ceiling_server ceiling(dir + "/plain");
    const std::string load_before = bench_load();
    {
        server y({YXD_BIN, "-q", "-c", conf.ini, "-l", "err"}, dir + "/yxd.out");
        if (!wait_port(conf.port)) {
            printf("yxd did not start: see %s/yxd.out\n", dir.c_str());
            return 1;
        }
        for (size_t i = 0; i < sizes.size(); i++)
            for (int r = 0; r < ROUNDS; r++) {
                uint64_t h = 0;
                double v = library_read(yxi, sizes[i].second, &h);
                if (v > 0 && h != want) {
                    printf("the library's read of the set is not the data written\n");
                    v = -1;
                }
                lib[i] = std::max(lib[i], v);
                v = yxd_read(conf.port, conf.pwd, yxi, size, sizes[i].second, &h);
                if (v > 0 && h != want) {
                    printf("yxd's read of the set is not the data written\n");
                    v = -1;
                }
                ours[i] = std::max(ours[i], v);
                ceil[i] = std::max(ceil[i], ceiling_read(ceiling.port, size, sizes[i].second, 1, {want}));
            }
    }
    printf("\nread of a %llu MiB raid5_ls set of three members, MiB/s, best of %d, data checked; load %s before, %s "
           "after\n",
           (unsigned long long)(size >> 20), ROUNDS, load_before.c_str(), bench_load().c_str());
    printf("%-26s", "reader \\ read size");
    for (auto &sz : sizes)
        printf(" %10s", sz.first);
    auto line = [&](const char *name, const std::vector<double> &v) {
        printf("\n%-26s", name);
        for (double x : v)
            if (x > 0)
                printf(" %10.1f", x);
            else
                printf(" %10s", "n/a");
    };
    line("libraid raid_pread", lib);
    line("yxd over yxp (BDEV)", ours);
    printf("\n%-26s", "yxd / libraid");
    std::string verdict;
    for (size_t i = 0; i < sizes.size(); i++) {
        bool have = ours[i] > 0 && lib[i] > 0;
        if (have)
            printf(" %10.2f", ours[i] / lib[i]);
        else
            printf(" %10s", "n/a");
        verdict += std::string(" ") + sizes[i].first + (have && ours[i] / lib[i] >= TARGET ? " met" : " missed");
    }
    printf("\ntarget %.1f:%s", TARGET, verdict.c_str());
    line("sendfile ceiling", ceil);
    printf("\n%-26s", "yxd / ceiling");
    for (size_t i = 0; i < sizes.size(); i++)
        if (ours[i] > 0 && ceil[i] > 0)
            printf(" %10.2f", ours[i] / ceil[i]);
        else
            printf(" %10s", "n/a");
    printf("\n");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    libnet_exit();
    pl_exit();
    return 0;
}

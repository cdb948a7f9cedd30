// rsync-style jobs of yxd beside rdiff, in the same run, on the same files.
//
// For each size of YXD_BENCH_RSYNC_MIB (MiB, comma-separated, default
// "1024,256"): a file of random bytes in YXD_BENCH_DIR (default the
// temporary folder) and a copy with 1% of its 2048-byte blocks changed are
// made and warmed into the page cache. rdiff
// makes the signature of the old file (-b 2048 -S 32), the delta of the new
// file against it, and the patch of the old file with that delta. yxd,
// started here from a private folder, does the same three through a minimal
// client of this file (login, then ioctl2 with bs 1 MiB): signature of the
// old file read back, the new file's delta against rdiff's signature read
// back, and the patch of a copy of the old file with rdiff's delta. Every
// side is timed on the wall clock from its first request (or its process
// start) to its last byte; both patches read a basis copied just before and
// start with no dirty pages (sync) and without the other side's files.
// The signature and the delta must equal rdiff's byte for byte and the
// patched file the new one (XXH3 of the whole file). Five rounds, each rdiff
// then yxd so that both meet the same load of a shared machine; the best of
// each side counts. YXD_BENCH_RSYNC_JOBS names the jobs to time (default
// "signature,delta,patch"; rdiff's signature and delta are made anyway, as
// the later jobs need them). Prints MiB/s of the file for each, the ratio,
// and whether the patch reaches 0.9 of rdiff's rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "../libyxd/bench_client.h"
#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"
#include "common/loopback.h"

namespace fs = std::filesystem;

namespace
{

using clk = std::chrono::steady_clock;
constexpr double MiB = 1 << 20;
constexpr uint32_t BS = 1 << 20;

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t file_hash(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<char> b(1 << 20);
    XXH3_state_t *st = XXH3_createState();
    XXH3_64bits_reset(st);
    while (in.read(b.data(), (std::streamsize)b.size()) || in.gcount() > 0)
        XXH3_64bits_update(st, b.data(), (size_t)in.gcount());
    uint64_t h = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    return h;
}

using yxd_bench::be32;
using yxd_bench::field;
using yxd_bench::server;

// The shared bench client, with the login and the ioctl2 call this bench
// drives its jobs with.
struct client : yxd_bench::client {
    bool open(int port) { return yxd_bench::client::open(port, false); }
    int32_t eno() { return get_i32("errno"); }
    bool login(const std::string &user, const std::string &pwd)
    {
        std::string f;
        field(f, 4, "user", user + std::string(1, '\0'));
        field(f, 4, "passwd", pwd + std::string(1, '\0'));
        return send(1, f) && recv() >= 0 && eno() == 0;
    }
    // One ioctl2 sub-command: its errno (-99999 on a broken reply); the
    // answer's bytes appended to out when given.
    int32_t io2(int32_t cmd, const std::string &data, uint32_t olen, std::string *out = nullptr)
    {
        std::string f;
        f.reserve(data.size() + 128);
        field(f, 5, "fd", std::string(8, '\0'));
        field(f, 6, "cmd", be32((uint32_t)cmd));
        field(f, 3, "data", data);
        field(f, 6, "olen", be32(olen));
        if (!send(8, f) || recv() < 0) return -99999;
        int32_t e = eno();
        size_t l = 0;
        const uint8_t *v = get("data", &l);
        if (out && v) out->append(reinterpret_cast<const char *>(v), l);
        return e;
    }
};

std::string text(const std::string &s)
{
    return s + std::string(1, '\0');
}

// Reads a job's output to its end; false on an error.
bool drain(client &c, int32_t cmd, std::string *out)
{
    for (;;) {
        size_t before = out->size();
        int32_t e = c.io2(cmd, "", BS, out);
        if (e == -52) continue;
        if (e != 0) {
            fprintf(stderr, "sub-command %d: errno %d\n", cmd, e);
            return false;
        }
        if (out->size() == before) return true;
    }
}

bool feed(client &c, int32_t cmd, const std::string &data)
{
    for (size_t i = 0; i < data.size(); i += BS)
        if (c.io2(cmd, data.substr(i, BS), 0) != 0) return false;
    return c.io2(cmd, "", 0) == 0;
}

constexpr int ROUNDS = 5;
constexpr double PATCH_TARGET = 0.9;

// ROUNDS rounds, each rdiff then yxd, so that both meet the same load of
// the machine; the best time of each side, -1 for a side that failed.
void best_of_each(const std::function<double()> &peer, const std::function<double()> &ours, double *peer_best,
                    double *our_best)
{
    *peer_best = *our_best = -1;
    auto keep = [](double t, double *best) {
        if (*best == -2) return;
        if (t < 0) *best = -2;
        else if (*best < 0 || t < *best) *best = t;
    };
    for (int i = 0; i < ROUNDS; i++) {
        keep(peer(), peer_best);
        keep(ours(), our_best);
    }
    if (*peer_best < 0) *peer_best = -1;
    if (*our_best < 0) *our_best = -1;
}

// Seconds of each job on each side; -1 for one that failed, 0 for one not
// run.
struct job_times {
    uint64_t mib = 0;
    double r_sig = 0, r_delta = 0, r_patch = 0, y_sig = 0, y_delta = 0, y_patch = 0;
};

// The three jobs on files of mib MiB in dir, yxd's through the logged-in
// client c (ioctl2 bs 1 MiB).
job_times run_size(client &c, const std::string &dir, uint64_t mib, const std::string &jobs)
{
    job_times t;
    t.mib = mib;
    const std::string tag = std::to_string(mib);
    std::string oldf = dir + "/old" + tag + ".bin", newf = dir + "/new" + tag + ".bin";
    std::string target = dir + "/target" + tag + ".bin";
    printf("making %llu MiB of random data in %s\n", (unsigned long long)mib, dir.c_str());
    fflush(stdout);
    bench_sh("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + oldf);
    {
        // 1% of the 2048-byte blocks changed: one byte in every 100th.
        std::string data = slurp(oldf);
        for (size_t off = 0; off < data.size(); off += 100 * 2048)
            data[off] = (char)(data[off] ^ 0x5a);
        std::ofstream(newf, std::ios::binary) << data;
    }
    bench_sh("cat " + oldf + " " + newf + " > /dev/null");
    uint64_t new_hash = file_hash(newf);

    std::string rsig = dir + "/old.sig", rdelta = dir + "/new.delta", rout = dir + "/rdiff.out";
    std::string rbasis = dir + "/rdiff.basis";
    auto want = [&](const char *job) { return jobs.find(job) != std::string::npos; };
    auto rdiff_sig = [&] { return bench_timed("rdiff -f signature -b 2048 -S 32 " + oldf + " " + rsig); };
    auto rdiff_delta = [&] { return bench_timed("rdiff -f delta " + rsig + " " + newf + " " + rdelta); };
    if (want("signature")) {
        std::string sig;
        best_of_each(
            [&] {
                double s = rdiff_sig();
                sig = slurp(rsig);
                return s;
            },
            [&] {
                std::string out;
                out.reserve(sig.size());
                auto t0 = clk::now();
                int32_t e = c.io2(10152, text(oldf + "\t2048"), 0);
                if (e != 0) fprintf(stderr, "signature open: errno %d\n", e);
                if (e != 0 || !drain(c, 10154, &out) || c.io2(10153, "", 0) != 0) return -1.0;
                double s = std::chrono::duration<double>(clk::now() - t0).count();
                return out == sig ? s : -1.0;
            },
            &t.r_sig, &t.y_sig);
    } else {
        rdiff_sig();
    }
    std::string sig = slurp(rsig), delta;
    if (want("delta")) {
        best_of_each(
            [&] {
                double s = rdiff_delta();
                delta = slurp(rdelta);
                return s;
            },
            [&] {
                std::string out;
                out.reserve(delta.size());
                auto t0 = clk::now();
                if (c.io2(10155, text(newf), 0) != 0 || !feed(c, 10157, sig) || !drain(c, 10158, &out) ||
                    c.io2(10156, "", 0) != 0)
                    return -1.0;
                double s = std::chrono::duration<double>(clk::now() - t0).count();
                return out == delta ? s : -1.0;
            },
            &t.r_delta, &t.y_delta);
    } else {
        rdiff_delta();
    }
    delta = slurp(rdelta);
    if (want("patch"))
        best_of_each(
            // Each side starts from the same cache: the two inputs and a
            // fresh copy of the basis, the other side's files gone, nothing
            // dirty.
            [&] {
                bench_sh("cp " + oldf + " " + rbasis + " && cat " + rbasis + " > /dev/null && sync");
                double s = bench_timed("rdiff -f patch " + rbasis + " " + rdelta + " " + rout);
                bool ok = file_hash(rout) == new_hash;
                unlink(rout.c_str());
                unlink(rbasis.c_str());
                return ok ? s : -1.0;
            },
            [&] {
                bench_sh("cp " + oldf + " " + target + " && cat " + target + " > /dev/null && sync");
                auto t0 = clk::now();
                if (c.io2(10159, text(target), 0) != 0 || !feed(c, 10161, delta) ||
                    c.io2(10160, text(""), 0) != 0)
                    return -1.0;
                double s = std::chrono::duration<double>(clk::now() - t0).count();
                bool ok = file_hash(target) == new_hash;
                unlink(target.c_str());
                return ok ? s : -1.0;
            },
            &t.r_patch, &t.y_patch);
    for (const std::string &f : {oldf, newf, target, rsig, rdelta, rout, rbasis})
        unlink(f.c_str());
    return t;
}

} // namespace

int main()
{
    pl_init();
    libnet_init();
    std::vector<uint64_t> sizes;
    {
        const char *mib_env = getenv("YXD_BENCH_RSYNC_MIB");
        std::string list = mib_env && *mib_env ? mib_env : "1024,256";
        for (size_t at = 0; at < list.size();) {
            size_t comma = list.find(',', at);
            uint64_t mib = strtoull(list.substr(at, comma - at).c_str(), nullptr, 10);
            sizes.push_back(mib < 16 ? 16 : mib);
            at = comma == std::string::npos ? list.size() : comma + 1;
        }
    }
    const char *jobs_env = getenv("YXD_BENCH_RSYNC_JOBS");
    const std::string jobs = jobs_env && *jobs_env ? jobs_env : "signature,delta,patch";
    const char *dir_env = getenv("YXD_BENCH_DIR");
    fs::path base = dir_env && *dir_env ? fs::path(dir_env) : fs::temp_directory_path();
    std::string tpl = (base / "yxd_rsync_bench_XXXXXX").string();
    std::string dir = mkdtemp(tpl.data());
    int port = free_port();
    std::string pwd = "bench-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
    std::string ini = dir + "/yxd.ini";
    std::ofstream(ini) << "[yxd]\nyxp_server_port=" << port << "\nyxp_server_addr=127.0.0.1\nyxps_server_port=0\n"
                       << "user=bench\npasswd=" << pwd << "\n[login]\nlogin_file=" << dir << "/login.log\n";
    std::vector<job_times> res;
    std::string load_before = bench_load(), load_after;
    {
        server y({YXD_BIN, "-q", "-c", ini, "-l", "err"}, dir + "/yxd.out");
        bench_wait_port(port);
        client c;
        if (!c.open(port) || !c.login("bench", pwd) || c.io2(10150, text("32\t1048576"), 0) != 0) {
            printf("yxd did not start or refused the jobs: see %s/yxd.out\n", dir.c_str());
            return 1;
        }
        for (uint64_t mib : sizes)
            res.push_back(run_size(c, dir, mib, jobs));
        c.io2(10151, "", 0);
        load_after = bench_load();
    }
    printf("\nrsync-style jobs, best of %d rounds (rdiff then yxd each round), MiB/s of the file;"
           " load %s before, %s after\n",
           ROUNDS, load_before.c_str(), load_after.c_str());
    for (const job_times &t : res) {
        double size_mib = (double)t.mib;
        auto row = [&](const char *name, double y, double r, double target) {
            if (y <= 0 || r <= 0) {
                if (y != 0 || r != 0) printf("%5llu MiB %-10s failed (yxd %.3f s, rdiff %.3f s)\n",
                                               (unsigned long long)t.mib, name, y, r);
                return;
            }
            printf("%5llu MiB %-10s yxd %8.1f MiB/s  rdiff %8.1f MiB/s  ratio %.2f", (unsigned long long)t.mib, name,
                   size_mib / y, size_mib / r, r / y);
            if (target > 0) printf("  (target %.1f: %s)", target, r / y >= target ? "met" : "missed");
            printf("\n");
        };
        row("signature", t.y_sig, t.r_sig, 0);
        row("delta", t.y_delta, t.r_delta, 0);
        row("patch", t.y_patch, t.r_patch, PATCH_TARGET);
    }
    fs::remove_all(dir);
    return 0;
}

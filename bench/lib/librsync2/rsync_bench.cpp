// rsync-style jobs of yxd beside rdiff, in the same run, on the same files.
//
// A file of YXD_BENCH_RSYNC_MIB MiB of random bytes (default 1024) in
// YXD_BENCH_DIR (default the temporary folder) and a copy with 1% of its
// 2048-byte blocks changed are made and warmed into the page cache. rdiff
// makes the signature of the old file (-b 2048 -S 32), the delta of the new
// file against it, and the patch of the old file with that delta. yxd,
// started here from a private folder, does the same three through a minimal
// client of this file (login, then ioctl2 with bs 1 MiB): signature of the
// old file read back, the new file's delta against rdiff's signature read
// back, and the patch of a copy of the old file with rdiff's delta. Every
// side is timed on the wall clock from its first request (or its process
// start) to its last byte; both patches read a basis copied just before and
// start with no dirty pages (sync).
// The signature and the delta must equal rdiff's byte for byte and the
// patched file the new one. Three rounds, each rdiff then yxd so that both
// meet the same load of a shared machine; the best of each side counts.
// Prints MiB/s of the file for each and the ratio.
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

// Three rounds, each rdiff then yxd, so that both meet the same load of the
// machine; the best time of each side, -1 for a side that failed.
void best_of_3_each(const std::function<double()> &peer, const std::function<double()> &ours, double *peer_best,
                    double *our_best)
{
    auto keep = [](double t, double *best) {
        if (*best == -2) return;
        if (t < 0) *best = -2;
        else if (*best < 0 || t < *best) *best = t;
    };
    for (int i = 0; i < 3; i++) {
        keep(peer(), peer_best);
        keep(ours(), our_best);
    }
    if (*peer_best < 0) *peer_best = -1;
    if (*our_best < 0) *our_best = -1;
}

} // namespace

int main()
{
    pl_init();
    libnet_init();
    const char *mib_env = getenv("YXD_BENCH_RSYNC_MIB");
    uint64_t mib = mib_env ? strtoull(mib_env, nullptr, 10) : 1024;
    if (mib < 16) mib = 16;
    const char *dir_env = getenv("YXD_BENCH_DIR");
    fs::path base = dir_env && *dir_env ? fs::path(dir_env) : fs::temp_directory_path();
    std::string tpl = (base / "yxd_rsync_bench_XXXXXX").string();
    std::string dir = mkdtemp(tpl.data());
    std::string oldf = dir + "/old.bin", newf = dir + "/new.bin", target = dir + "/target.bin";
    printf("making %llu MiB of random data in %s\n", (unsigned long long)mib, dir.c_str());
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
    double size_mib = (double)(mib << 20) / MiB;

    std::string rsig = dir + "/old.sig", rdelta = dir + "/new.delta", rout = dir + "/rdiff.out";
    std::string rbasis = dir + "/rdiff.basis";
    std::string sig, delta;
    double r_sig = -1, r_delta = -1, r_patch = -1, y_sig = -1, y_delta = -1, y_patch = -1;
    int port = free_port();
    std::string pwd = "bench-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
    std::string ini = dir + "/yxd.ini";
    std::ofstream(ini) << "[yxd]\nyxp_server_port=" << port << "\nyxp_server_addr=127.0.0.1\nyxps_server_port=0\n"
                       << "user=bench\npasswd=" << pwd << "\n[login]\nlogin_file=" << dir << "/login.log\n";
    {
        server y({YXD_BIN, "-q", "-c", ini, "-l", "err"}, dir + "/yxd.out");
        bench_wait_port(port);
        client c;
        if (!c.open(port) || !c.login("bench", pwd) || c.io2(10150, text("32\t1048576"), 0) != 0) {
            printf("yxd did not start or refused the jobs: see %s/yxd.out\n", dir.c_str());
            return 1;
        }
        best_of_3_each(
            [&] {
                double t = bench_timed("rdiff -f signature -b 2048 -S 32 " + oldf + " " + rsig);
                sig = slurp(rsig);
                return t;
            },
            [&] {
                std::string out;
                out.reserve(sig.size());
                auto t0 = clk::now();
                int32_t e = c.io2(10152, text(oldf + "\t2048"), 0);
                if (e != 0) fprintf(stderr, "signature open: errno %d\n", e);
                if (e != 0 || !drain(c, 10154, &out) || c.io2(10153, "", 0) != 0) return -1.0;
                double t = std::chrono::duration<double>(clk::now() - t0).count();
                return out == sig ? t : -1.0;
            },
            &r_sig, &y_sig);
        best_of_3_each(
            [&] {
                double t = bench_timed("rdiff -f delta " + rsig + " " + newf + " " + rdelta);
                delta = slurp(rdelta);
                return t;
            },
            [&] {
                std::string out;
                out.reserve(delta.size());
                auto t0 = clk::now();
                if (c.io2(10155, text(newf), 0) != 0 || !feed(c, 10157, sig) || !drain(c, 10158, &out) ||
                    c.io2(10156, "", 0) != 0)
                    return -1.0;
                double t = std::chrono::duration<double>(clk::now() - t0).count();
                return out == delta ? t : -1.0;
            },
            &r_delta, &y_delta);
        best_of_3_each(
            [&] {
                // A fresh copy of the basis, as yxd's side patches one.
                unlink(rout.c_str());
                bench_sh("cp " + oldf + " " + rbasis + " && cat " + rbasis + " > /dev/null && sync");
                double t = bench_timed("rdiff -f patch " + rbasis + " " + rdelta + " " + rout);
                return file_hash(rout) == new_hash ? t : -1.0;
            },
            [&] {
                bench_sh("cp " + oldf + " " + target + " && cat " + target + " > /dev/null && sync");
                auto t0 = clk::now();
                if (c.io2(10159, text(target), 0) != 0 || !feed(c, 10161, delta) ||
                    c.io2(10160, text(""), 0) != 0)
                    return -1.0;
                double t = std::chrono::duration<double>(clk::now() - t0).count();
                return file_hash(target) == new_hash ? t : -1.0;
            },
            &r_patch, &y_patch);
        c.io2(10151, "", 0);
    }
    auto row = [&](const char *name, double y, double r) {
        if (y <= 0 || r <= 0) {
            printf("%-10s failed (yxd %.3f s, rdiff %.3f s)\n", name, y, r);
            return;
        }
        printf("%-10s yxd %8.1f MiB/s  rdiff %8.1f MiB/s  ratio %.2f\n", name, size_mib / y, size_mib / r, r / y);
    };
    row("signature", y_sig, r_sig);
    row("delta", y_delta, r_delta);
    row("patch", y_patch, r_patch);
    fs::remove_all(dir);
    return 0;
}

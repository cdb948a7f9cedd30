// Read throughput of the protocol client and of the remote-device driver on
// loopback, beside nbdcopy from an nbdkit file server in the same run.
//
// A file (YXD_BENCH_CLIENT_MIB MiB of random bytes, default 2048) is made
// and warmed into the page cache, served by the built yxd from a private
// configuration on free loopback ports, and read front to back, one request
// in flight, by:
//  (a) yxd_cli_read into one reused buffer of the block size the client's
//      round-trip measurement picked (printed, never overridden), with
//      "pack=none" (the headline) and "pack=lz4";
//  (b) bd_pread on the "yxp://" device in pieces of that size;
//  (c) nbdcopy --connections=1 --requests=1 --request-size=32M from
//      "nbdkit file", to null:. Beside it, the same with requests of
//      256 KiB and of 2 MiB, and nbdcopy's own defaults (several
//      connections and requests in flight): the nbdcopy of Debian 12 slows
//      down as its requests grow, so the 32M row alone would understate
//      the peer.
// Every reader is timed on the wall clock from its connect (or process
// start) to the last byte; the yxd rows hash what arrives and a wrong hash
// makes the row fail. Best of three, each tool bounded in time (nbdcopy by
// timeout(1), the in-process readers by YXD_BENCH_CLIENT_LIMIT_S seconds,
// default 300). Targets: (a) with "none" at least 1.0x nbdcopy, (b) within
// 5% of (a).
#include <unistd.h>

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

#include "bench_client.h"
#include "common/loopback.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/basic/pl_init.h"
#include "libpal/os/open_flags.h"
#include "libyxd/client/qd_client.h"
#include "libyxd/server/qd_server.h"

namespace fs = std::filesystem;
using namespace yxd_bench;

namespace
{

using clk = std::chrono::steady_clock;
constexpr double MiB = 1 << 20;

double seconds_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

struct setup {
    std::string url; // yxp://user:pwd@127.0.0.1:port
    std::string file;
    uint64_t size;
    uint64_t hash;
    double limit_s;
};

// Reads s.file front to back with read(buffer, length, offset) in pieces of
// piece bytes, hashing what comes, until the end, a failure or the time
// bound; end() closes what read from. MiB/s from t0 to the last piece, or
// -1 with what went wrong when the bytes or their hash are not the file's.
template <class Read, class End>
double timed_read(const setup &s, clk::time_point t0, size_t piece, const std::string &what,
                  Read &&read, End &&end)
{
    std::vector<char> buf(piece);
    XXH3_state_t *x = XXH3_createState();
    XXH3_64bits_reset(x);
    uint64_t at = 0;
    while (at < s.size && seconds_since(t0) < s.limit_s) {
        int64_t n = read(buf.data(), buf.size(), static_cast<int64_t>(at));
        if (n <= 0) break;
        XXH3_64bits_update(x, buf.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    double t = seconds_since(t0);
    uint64_t got = XXH3_64bits_digest(x);
    XXH3_freeState(x);
    end();
    if (at != s.size || got != s.hash) {
        printf("%s: %llu of %llu bytes, hash %s\n", what.c_str(),
               static_cast<unsigned long long>(at), static_cast<unsigned long long>(s.size),
               got == s.hash ? "right" : "wrong");
        return -1;
    }
    return static_cast<double>(s.size) / MiB / t;
}

// (a): MiB/s, or -1 (a failure, a wrong hash or the time bound).
double client_read(const setup &s, const char *pack, uint32_t *block)
{
    auto t0 = clk::now();
    errp e{};
    yxd_cli *cli = yxd_cli_connect_default((s.url + "/?pack=" + pack).c_str(), &e);
    if (!cli) {
        printf("connect: %s\n", errp_str(&e));
        return -1;
    }
    *block = cli->block_size;
    yxd_cli_handle *h = yxd_cli_open(cli, s.file.c_str(), PL_OF_RO);
    return timed_read(
        s, t0, cli->block_size, std::string("client read ") + pack,
        [&](char *buf, size_t len, int64_t at) { return h ? yxd_cli_read(h, buf, len, at) : -1; },
        [&] { yxd_cli_exit(cli); });
}

// (b): the same through the block layer's device.
double device_read(const setup &s, uint32_t piece)
{
    auto t0 = clk::now();
    errp e{};
    bd_dev *dev = bd_open2s((s.url + s.file + "?pack=none").c_str(), PL_OF_RO, nullptr, &e);
    if (!dev) {
        printf("device open: %s\n", errp_str(&e));
        return -1;
    }
    return timed_read(
        s, t0, piece, "device read",
        [&](char *buf, size_t len, int64_t at) -> int64_t {
            return bd_pread(dev, buf, static_cast<uint32_t>(len), at);
        },
        [&] { bd_close(dev); });
}

} // namespace

int main()
{
    pl_init();
    yxd_cli_init();
    bd_init(nullptr);
    const char *mib_env = getenv("YXD_BENCH_CLIENT_MIB");
    const char *limit_env = getenv("YXD_BENCH_CLIENT_LIMIT_S");
    uint64_t mib = mib_env ? strtoull(mib_env, nullptr, 10) : 2048;
    if (mib < 64) mib = 64;
    std::string tpl = (fs::temp_directory_path() / "yxd_client_bench_XXXXXX").string();
    std::string dir = mkdtemp(tpl.data());
    setup s;
    s.file = dir + "/data.bin";
    s.size = mib << 20;
    s.limit_s = limit_env ? atof(limit_env) : 300;
    printf("making %llu MiB of random data in %s\n", static_cast<unsigned long long>(mib),
           dir.c_str());
    make_random_file(s.file, s.size);
    {
        std::ifstream in(s.file, std::ios::binary);
        std::vector<char> b(1 << 20);
        XXH3_state_t *x = XXH3_createState();
        XXH3_64bits_reset(x);
        while (in.read(b.data(), static_cast<std::streamsize>(b.size())) || in.gcount() > 0)
            XXH3_64bits_update(x, b.data(), static_cast<size_t>(in.gcount()));
        s.hash = XXH3_64bits_digest(x);
        XXH3_freeState(x);
    }

    yxd_conf conf(dir);
    s.url = "yxp://bench:" + conf.pwd + "@127.0.0.1:" + std::to_string(conf.port);
    double none = -1, lz4 = -1, device = -1, nbd = -1, nbd_256k = -1, nbd_2m = -1, nbd_def = -1;
    uint32_t block = 0;
    {
        server y({YXD_BIN, "-q", "-c", conf.ini, "-l", "err"}, dir + "/yxd.out");
        if (wait_port(conf.port)) {
            none = bench_best_rate([&] { return client_read(s, "none", &block); });
            printf("block size picked by the round trip: %u\n", block);
            lz4 = bench_best_rate([&] { return client_read(s, "lz4", &block); });
            if (block) device = bench_best_rate([&] { return device_read(s, block); });
        } else {
            printf("yxd did not start: see %s/yxd.out\n", dir.c_str());
        }
    }
    if (std::system("command -v nbdkit >/dev/null && command -v nbdcopy >/dev/null") == 0) {
        int p = free_port();
        server n({"nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p", std::to_string(p), "file", s.file},
                 dir + "/nbdkit.out");
        if (wait_port(p)) {
            auto copy = [&](const std::string &opts) {
                std::string cmd = "timeout 300 nbdcopy " + opts + " nbd://127.0.0.1:" +
                                  std::to_string(p) + " null:";
                return bench_best_rate([&] {
                    auto t0 = clk::now();
                    if (std::system(cmd.c_str()) != 0) return -1.0;
                    return static_cast<double>(s.size) / MiB / seconds_since(t0);
                });
            };
            // Sizes in bytes: the nbdcopy of Debian 12 takes no size suffix.
            const std::string one = "--connections=1 --requests=1 --request-size=";
            nbd = copy(one + "33554432");
            nbd_256k = copy(one + "262144");
            nbd_2m = copy(one + "2097152");
            nbd_def = copy("");
        }
    }
    auto cell = [](double v) {
        char b[32];
        if (v < 0)
            snprintf(b, sizeof b, "%12s", "failed");
        else
            snprintf(b, sizeof b, "%12.1f", v);
        return std::string(b);
    };
    printf("\n%-44s %12s\n", "reader (best of 3)", "MiB/s");
    printf("%-44s %s\n", "(a) yxd_cli_read, pack=none", cell(none).c_str());
    printf("%-44s %s\n", "(a) yxd_cli_read, pack=lz4", cell(lz4).c_str());
    printf("%-44s %s\n", "(b) bd_pread on the yxp:// device", cell(device).c_str());
    printf("%-44s %s\n", "(c) nbdcopy 1 in flight, 32M, from nbdkit", cell(nbd).c_str());
    printf("%-44s %s\n", "    nbdcopy 1 in flight, 256K", cell(nbd_256k).c_str());
    printf("%-44s %s\n", "    nbdcopy 1 in flight, 2M", cell(nbd_2m).c_str());
    printf("%-44s %s\n", "    nbdcopy defaults (many in flight)", cell(nbd_def).c_str());
    if (none > 0 && nbd > 0)
        printf("(a) none / (c): %.2fx (target at least 1.0x)\n", none / nbd);
    double best_one = std::max({nbd, nbd_256k, nbd_2m});
    if (none > 0 && best_one > 0)
        printf("(a) none / best nbdcopy with 1 in flight: %.2fx\n", none / best_one);
    if (none > 0 && nbd_def > 0)
        printf("(a) none / nbdcopy defaults: %.2fx\n", none / nbd_def);
    if (device > 0 && none > 0)
        printf("(b) / (a) none: %.3f (target at least 0.95)\n", device / none);
    fs::remove_all(dir);
    return none > 0 && lz4 > 0 && device > 0 && nbd > 0 ? 0 : 1;
}

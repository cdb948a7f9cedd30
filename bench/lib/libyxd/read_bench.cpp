// Read throughput of yxd on loopback beside real peers in the same run.
//
// A file (YXD_BENCH_READ_MIB MiB of random bytes, default 2048) is made and
// warmed into the page cache, then read whole, one request in flight, at
// each read size (64 KiB, 1 MiB, 4 MiB and 16 MiB - 128 KiB):
//  - over yxp and yxps by a minimal client of this file (frames, attributes,
//    login, PACK, open, pread) with "none" and "lz4", and over yxp by four
//    clients at once, each reading its own quarter; every byte that arrives
//    is hashed and checked against the file's hash;
//  - by nbdcopy from an nbdkit file server, with the same request size and
//    one request in flight, and once at nbdcopy's own defaults;
//  - by sftp from an sshd with its own configuration and keys (in a private
//    mount namespace with its own /run where the host has no /run/sshd);
//  - iperf3 with one TCP stream, as the link's ceiling;
//  - the machine's ceiling for this pattern (bench_ceiling.h): a minimal
//    sendfile server and a client that receives as the yxd client does, at
//    each read size, one client and four at once; these rounds alternate
//    with yxd's plain yxp rows, best of five each, and yxd's share of the
//    ceiling is judged against 0.9. The ceiling server runs as a process of
//    its own (this program with --ceiling-server), and the system calls per
//    request of both servers are counted beside the figures, one client
//    reading at each size while every thread of the server is traced
//    (bench_syscalls.h; a run of its own, not timed).
// YXD_BENCH_READ_SIZES (names such as "64K,1M") keeps only those sizes.
// Every client is timed on the wall clock from its connect (or its process
// start) to the last byte. Every server is started here on a free loopback
// port from a private folder and stopped by its pid. Best of three, each
// tool bounded in time. Then `openssl speed -evp` of the record cipher that
// a yxps connection negotiates (16 KiB blocks, one thread): yxps is shown
// as a share of that rate and as a ratio to sftp, each against its target.
// Then the file requests, against the same sshd:
//  - stat: YXD_BENCH_STATS (default 5000) "stat2" round trips with one
//    request in flight, against sftp "ls -l" of one file per batch line;
//  - listing: a directory of YXD_BENCH_LIST_ENTRIES (default 100000) files
//    read with "readdir2" at "len" 2 MiB, against sftp "ls -l" of the
//    directory and python3 os.scandir plus os.lstat on the host itself.
// Round trips and listings are timed from the first request to the last
// answer: the yxd client is logged in before its clock starts, sftp's
// connection set-up is taken out by timing a short batch of the same kind
// and subtracting it, python3 times its own loop. Counts are checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_read.h"
#include "common/loopback.h"
#include "bench_ceiling.h"
#include "bench_client.h"
#include "bench_syscalls.h"

extern char **environ;
namespace fs = std::filesystem;
using namespace yxd_bench;

namespace
{

using clk = std::chrono::steady_clock;
constexpr double MiB = 1 << 20;

// n "stat2" round trips of path; seconds, or -1 (a failed stat, or a size
// other than want).
double yxd_stats(client &c, const std::string &path, int n, int64_t want)
{
    std::string f;
    field(f, 4, "path", path + std::string(1, '\0'));
    auto t0 = clk::now();
    for (int i = 0; i < n; i++)
        if (!c.send(YXD_REQ_STAT2, f) || c.recv() < 0 || c.get_i32("errno") != 0 ||
            c.get_i64("len") != want)
            return -1;
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// The login, the codec and the open of one client; false on any refusal.
bool yxd_login_open(client &c, const char *codec, const std::string &user, const std::string &pwd,
                    const std::string &path, int64_t *fd)
{
    if (!login_codec(c, codec, user, pwd)) return false;
    std::string f;
    field(f, 4, "path", path + std::string(1, '\0'));
    field(f, 5, "mode", be64(1));
    if (!c.send(YXD_REQ_OPEN, f) || c.recv() < 0 || c.get_i32("errno") != 0) return false;
    *fd = c.get_i64("fd");
    return true;
}

struct yxd_target {
    int port;
    bool tls;
    const char *codec;
    std::string user, pwd, path;
};

// One client from its connect to the last byte of [from, from + len) read
// in requests of req bytes; the XXH3 of what arrived into *hash. False on
// any failure.
bool yxd_read_range(const yxd_target &t, uint64_t from, uint64_t len, int32_t req, uint64_t *hash)
{
    client c;
    int64_t fd;
    if (!c.open(t.port, t.tls) || !yxd_login_open(c, t.codec, t.user, t.pwd, t.path, &fd))
        return false;
    const bool lz4 = strcmp(t.codec, "lz4") == 0;
    std::vector<char> plain(lz4 ? static_cast<size_t>(req) : 0);
    XXH3_state_t *st = XXH3_createState();
    XXH3_64bits_reset(st);
    std::string f;
    uint64_t off = from, end = from + len;
    bool ok = true;
    while (ok && off < end) {
        int32_t want = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(req), end - off));
        f.clear();
        field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
        field(f, 6, "len", be32(static_cast<uint32_t>(want)));
        field(f, 5, "offset", be64(off));
        if (!c.send(YXD_REQ_PREAD, f)) {
            ok = false;
            break;
        }
        if (!lz4) {
            int32_t eno, n;
            if (!c.recv_plain(st, &eno, &n) || eno != 0 || n <= 0 || n > want) {
                ok = false;
                break;
            }
            off += static_cast<uint64_t>(n);
            continue;
        }
        if (c.recv() < 0 || c.get_i32("errno") != 0) {
            ok = false;
            break;
        }
        int32_t n = c.get_i32("len");
        size_t dl;
        const uint8_t *d = c.get("data", &dl);
        if (n <= 0 || n > want || !d) {
            ok = false;
            break;
        }
        if (lz4) {
            if (LZ4_decompress_safe(reinterpret_cast<const char *>(d), plain.data(), static_cast<int>(dl), n) != n) {
                ok = false;
                break;
            }
            XXH3_64bits_update(st, plain.data(), static_cast<size_t>(n));
        } else {
            if (dl != static_cast<size_t>(n)) {
                ok = false;
                break;
            }
            XXH3_64bits_update(st, d, dl);
        }
        off += static_cast<uint64_t>(n);
    }
    *hash = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    return ok;
}

// MiB/s of `clients` clients at once, each reading its own part of the
// file, from the first connect to the last byte; -1 on any failure or a
// hash that is not the file's.
double yxd_read(const yxd_target &t, uint64_t size, int32_t req, int clients,
                const std::vector<uint64_t> &part_hashes)
{
    std::vector<std::thread> th;
    std::vector<uint64_t> got(static_cast<size_t>(clients));
    std::vector<char> ok(static_cast<size_t>(clients), 0);
    uint64_t part = size / static_cast<uint64_t>(clients);
    auto t0 = clk::now();
    for (int i = 0; i < clients; i++)
        th.emplace_back([&, i] {
            ok[static_cast<size_t>(i)] =
                yxd_read_range(t, part * static_cast<uint64_t>(i), part, req, &got[static_cast<size_t>(i)]);
        });
    for (auto &x : th)
        x.join();
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    for (int i = 0; i < clients; i++) {
        if (!ok[static_cast<size_t>(i)]) return -1;
        if (got[static_cast<size_t>(i)] != part_hashes[static_cast<size_t>(i)]) {
            fprintf(stderr, "client %d: the data that arrived is not the file's\n", i);
            return -1;
        }
    }
    return static_cast<double>(part * static_cast<uint64_t>(clients)) / MiB / s;
}

// ---- system calls per request ----

// The requests of a count at a read size: enough to make the calls of
// other moments of the server (its timers) small beside theirs.
int count_requests(int32_t req)
{
    return req <= (64 << 10) ? 2000 : req <= (1 << 20) ? 400 : req <= (4 << 20) ? 100 : 30;
}

// n preads of req bytes by one logged-in yxd client while the server pid is
// traced; the calls counted.
syscall_tally yxd_count(const yxd_target &t, pid_t pid, uint64_t size, int32_t req, int n)
{
    client c;
    int64_t fd;
    if (!c.open(t.port, t.tls) || !yxd_login_open(c, t.codec, t.user, t.pwd, t.path, &fd))
        return {};
    XXH3_state_t *st = XXH3_createState();
    XXH3_64bits_reset(st);
    syscall_counter sc;
    bool ok = sc.start(pid);
    std::string f;
    for (int i = 0; ok && i < n; i++) {
        uint64_t off = static_cast<uint64_t>(i) * static_cast<uint64_t>(req) %
                       (size - static_cast<uint64_t>(req));
        f.clear();
        field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
        field(f, 6, "len", be32(static_cast<uint32_t>(req)));
        field(f, 5, "offset", be64(off));
        int32_t eno, got;
        ok = c.send(YXD_REQ_PREAD, f) && c.recv_plain(st, &eno, &got) && eno == 0 && got == req;
    }
    syscall_tally tally = sc.stop();
    XXH3_freeState(st);
    if (!ok) tally.ok = false;
    return tally;
}

// The same for the ceiling server of process pid.
syscall_tally ceiling_count(int port, pid_t pid, uint64_t size, int32_t req, int n)
{
    net_conn nc{};
    errp e;
    std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "/?read_timeout=60";
    if (net_open3(&nc, url.c_str(), nullptr, &e) != 0) return {};
    std::vector<uint8_t> piece(static_cast<size_t>(req));
    auto one = [&](int i) {
        uint64_t off = static_cast<uint64_t>(i) * static_cast<uint64_t>(req) %
                       (size - static_cast<uint64_t>(req));
        uint32_t want = static_cast<uint32_t>(req), got = 0;
        uint8_t q[12];
        memcpy(q, &off, 8);
        memcpy(q + 8, &want, 4);
        return net_write(&nc, q, 12) == 12 && net_read(&nc, &got, 4) == 4 && got == want &&
               net_read(&nc, piece.data(), want) == static_cast<int32_t>(want);
    };
    // The server's thread of this connection starts as it accepts: one
    // request answered first has it running before the count takes the
    // process's threads (the yxd session's answered the login).
    bool ok = one(0);
    syscall_counter sc;
    ok = ok && sc.start(pid);
    for (int i = 0; ok && i < n; i++)
        ok = one(i);
    syscall_tally tally = sc.stop();
    net_close(&nc);
    if (!ok) tally.ok = false;
    return tally;
}

// The calls per request of both servers at each read size.
struct call_counts {
    std::vector<double> yxd, ceiling;
    std::vector<std::string> yxd_detail, ceiling_detail;
};

// ---- the record cipher alone ----

// MiB/s of `openssl speed -evp cipher` on 16 KiB blocks, one thread, the
// best of three runs of 2 s; -1 when it does not run.
double openssl_speed_rate(const std::string &cipher, const std::string &dir)
{
    if (cipher.empty()) return -1;
    return bench_best_rate([&] {
        std::string out = dir + "/speed.out";
        if (bench_sh("timeout 60 openssl speed -evp " + cipher + " -bytes 16384 -seconds 2 -mr > " + out +
                     " 2>/dev/null") != 0)
            return -1.0;
        // "+F:<n>:<name>:<bytes per second>"
        std::ifstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("+F:", 0) == 0) return atof(l.c_str() + l.rfind(':') + 1) / MiB;
        return -1.0;
    });
}

// What a yxps connection of this client agrees on: version, suite, record
// cipher, and whether the kernel makes this end's records.
struct yxps_facts {
    std::string version, suite, cipher;
    bool ktls_recv = false;
};

yxps_facts yxps_negotiated(int port)
{
    yxps_facts f;
    client c;
    if (!c.open(port, true)) return f;
    f.version = ssl_session_version(c.nc.ssl);
    f.suite = ssl_session_ciphersuite(c.nc.ssl);
    f.cipher = ssl_session_cipher(c.nc.ssl);
    f.ktls_recv = ssl_session_ktls_recv(c.nc.ssl);
    return f;
}


// ---- yxd beside the machine's ceiling (bench_ceiling.h) ----

constexpr int CEILING_ROUNDS = 5;
constexpr double CEILING_TARGET = 0.9;

// Rounds of yxd then the ceiling, so that both meet the same load; the
// best of each.
void best_of_pair(const std::function<double()> &ours, const std::function<double()> &ceiling, double *our_best,
                  double *ceiling_best)
{
    *our_best = *ceiling_best = -1;
    for (int i = 0; i < CEILING_ROUNDS; i++) {
        *our_best = std::max(*our_best, ours());
        *ceiling_best = std::max(*ceiling_best, ceiling());
    }
}

// The ceiling rows and yxd's share of them, each judged against the target,
// and the system calls per request of both servers.
void print_ceiling_rows(const std::vector<std::pair<const char *, int32_t>> &sizes,
                        const std::vector<double> &yxd1, const std::vector<double> &ceil1,
                        const std::vector<double> &yxd4, const std::vector<double> &ceil4,
                        const call_counts &calls)
{
    auto cell = [](double v) {
        if (v > 0)
            printf(" %10.1f", v);
        else
            printf(" %10s", "n/a");
    };
    auto at = [](const std::vector<double> &v, size_t i) { return i < v.size() ? v[i] : -1.0; };
    printf("\nthe machine's ceiling: a minimal sendfile server and client, one request in flight, best of %d,\n"
           "each round yxd then the ceiling; yxd's share targets %.1f\n",
           CEILING_ROUNDS, CEILING_TARGET);
    printf("%-22s", "client \\ read size");
    for (auto &sz : sizes)
        printf(" %10s", sz.first);
    printf("\n%-22s", "sendfile ceiling");
    for (size_t i = 0; i < sizes.size(); i++)
        cell(at(ceil1, i));
    printf("\n%-22s", "sendfile ceiling x4");
    for (size_t i = 0; i < sizes.size(); i++)
        cell(at(ceil4, i));
    std::string verdict;
    auto share_row = [&](const char *title, const std::vector<double> &ours,
                         const std::vector<double> &ceil, const char *tag) {
        printf("\n%-22s", title);
        for (size_t i = 0; i < sizes.size(); i++) {
            double a = at(ours, i), b = at(ceil, i);
            bool met = a > 0 && b > 0 && a / b >= CEILING_TARGET;
            if (a > 0 && b > 0)
                printf(" %10.3f", a / b);
            else
                printf(" %10s", "n/a");
            verdict += std::string(" ") + sizes[i].first + tag + (met ? " met" : " missed");
        }
    };
    share_row("yxp / ceiling", yxd1, ceil1, "");
    share_row("yxp x4 / ceiling x4", yxd4, ceil4, " x4");
    printf("\n%-22s", "calls/req yxd");
    for (size_t i = 0; i < sizes.size(); i++)
        printf(" %10.2f", at(calls.yxd, i));
    printf("\n%-22s", "calls/req ceiling");
    for (size_t i = 0; i < sizes.size(); i++)
        printf(" %10.2f", at(calls.ceiling, i));
    printf("\ntarget %.1f:%s\n", CEILING_TARGET, verdict.c_str());
    // The way yxd's plain replies of a read-only handle of a file that no
    // one else writes take at each size, to a client as fast as these
    // (qd_read.h).
    printf("yxp none replies:");
    for (auto &sz : sizes) {
        qd_reply_facts f{sz.second, true, true, true, false, false, uint64_t{1} << 30};
        qd_reply_way w = qd_read_way(f, [] { return true; });
        printf(" %s %s;", sz.first,
               w == qd_reply_way::zero_copy ? "by sendfile under a read lease"
               : w == qd_reply_way::slices  ? "read in slices as they go"
                                            : "read whole, then sent");
    }
    printf("\n");
    printf("system calls per request, one client, every thread of the server traced (-1: not "
           "counted):\n");
    for (size_t i = 0; i < sizes.size(); i++) {
        printf("  %-9s yxd:     %s\n", sizes[i].first,
               i < calls.yxd_detail.size() ? calls.yxd_detail[i].c_str() : "n/a");
        printf("  %-9s ceiling: %s\n", "",
               i < calls.ceiling_detail.size() ? calls.ceiling_detail[i].c_str() : "n/a");
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (int r = ceiling_server_main(argc, argv); r >= 0) return r;
    pl_init();
    libnet_init();
    libssl_init();
    const char *mib_env = getenv("YXD_BENCH_READ_MIB");
    // YXD_BENCH_READ_ONLY=text: only the yxd rows whose name holds it, no peers.
    const char *only = getenv("YXD_BENCH_READ_ONLY");
    uint64_t mib = mib_env ? strtoull(mib_env, nullptr, 10) : 2048;
    if (mib < 64) mib = 64;
    std::string tpl = (fs::temp_directory_path() / "yxd_read_bench_XXXXXX").string();
    std::string dir = mkdtemp(tpl.data());
    std::string file = dir + "/data.bin";
    uint64_t size = mib << 20;
    printf("making %llu MiB of random data in %s\n", static_cast<unsigned long long>(mib), dir.c_str());
    make_random_file(file, size);
    // The hashes of the whole file and of its quarters, to check every read.
    std::vector<uint64_t> whole(1), quarters(4);
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> b(1 << 20);
        XXH3_state_t *w = XXH3_createState(), *q = XXH3_createState();
        XXH3_64bits_reset(w);
        XXH3_64bits_reset(q);
        uint64_t at = 0, part = size / 4;
        while (in.read(b.data(), static_cast<std::streamsize>(b.size())) || in.gcount() > 0) {
            size_t n = static_cast<size_t>(in.gcount());
            XXH3_64bits_update(w, b.data(), n);
            for (size_t k = 0; k < n;) {
                size_t take = std::min<uint64_t>(n - k, part - at % part);
                XXH3_64bits_update(q, b.data() + k, take);
                k += take;
                at += take;
                if (at % part == 0 && at / part <= 4) {
                    quarters[at / part - 1] = XXH3_64bits_digest(q);
                    XXH3_64bits_reset(q);
                }
            }
        }
        whole[0] = XXH3_64bits_digest(w);
        XXH3_freeState(w);
        XXH3_freeState(q);
    }

    std::vector<std::pair<const char *, int32_t>> sizes = {
        {"64K", 64 << 10}, {"1M", 1 << 20}, {"4M", 4 << 20}, {"16M-128K", QD_RW_MAX}};
    // YXD_BENCH_READ_SIZES=names: only the read sizes named (for profiling).
    if (const char *only_sizes = getenv("YXD_BENCH_READ_SIZES"))
        sizes.erase(std::remove_if(sizes.begin(), sizes.end(),
                                   [&](const auto &sz) { return !strstr(only_sizes, sz.first); }),
                    sizes.end());
    struct row {
        std::string name;
        std::vector<double> v; // per read size; one value for whole-run peers
    };
    std::vector<row> rows;

    // yxd, from a private configuration.
    const int yxps = free_port();
    yxd_conf conf(dir, "",
                  "yxps_server_port=" + std::to_string(yxps) +
                      "\nyxps_server_addr=127.0.0.1\nyxps_crt_file=" + dir +
                      "/yxd.crt\nyxps_key_file=" + dir + "/yxd.key\n");
    const int yxp = conf.port;
    const std::string &pwd = conf.pwd, &ini = conf.ini;
    bench_sh(std::string(YXD_BIN) + " -q -c " + ini + " -s new_key_x509_file=1 >/dev/null");
    ssl_cli_set_trust_file((dir + "/yxd.crt").c_str());
    // The listing's directory, and a small one of the same kind.
    const char *stats_env = getenv("YXD_BENCH_STATS");
    const char *list_env = getenv("YXD_BENCH_LIST_ENTRIES");
    const int stats = stats_env ? atoi(stats_env) : 5000;
    const int short_stats = stats / 20 > 0 ? stats / 20 : 1;
    const uint64_t list_n = list_env ? strtoull(list_env, nullptr, 10) : 100000;
    const uint64_t small_n = list_n / 100 > 0 ? list_n / 100 : 1;
    std::string big = dir + "/list", small = dir + "/small";
    bench_sh("mkdir -p " + big + " " + small + " && cd " + big + " && seq -f 'entry_%08.0f.dat' 1 " +
       std::to_string(list_n) + " | xargs touch && cd " + small + " && seq -f 'entry_%08.0f.dat' 1 " +
       std::to_string(small_n) + " | xargs touch");
    double yxd_stat_rate = -1, yxd_list_rate = -1;
    // The ceiling beside yxd, and yxd's rates that are judged against it.
    ceiling_process ceiling(file, dir + "/ceiling.out");
    std::vector<double> yxd1, ceil1, yxd4, ceil4;
    call_counts calls;
    const int32_t list_len = 2 << 20;
    yxps_facts tls;
    const std::string load_before = bench_load();
    {
        server y({YXD_BIN, "-q", "-c", ini, "-l", "err"}, dir + "/yxd.out");
        if (wait_port(yxp) && wait_port(yxps)) {
            tls = yxps_negotiated(yxps);
            struct mode {
                const char *name;
                bool tls;
                const char *codec;
                int clients;
            };
            for (const mode &m : {mode{"yxp none", false, "none", 1}, mode{"yxp none x4", false, "none", 4},
                                  mode{"yxps none", true, "none", 1}, mode{"yxp lz4", false, "lz4", 1},
                                  mode{"yxps lz4", true, "lz4", 1}}) {
                if (only && !strstr(m.name, only)) continue;
                row r{m.name, {}};
                yxd_target t{m.tls ? yxps : yxp, m.tls, m.codec, "bench", pwd, file};
                const std::vector<uint64_t> &hashes = m.clients == 4 ? quarters : whole;
                // Plain yxp is judged against the ceiling at every size, one
                // client and four.
                const bool judged = !m.tls && strcmp(m.codec, "none") == 0 && ceiling.port;
                for (auto &sz : sizes) {
                    auto ours = [&] { return yxd_read(t, size, sz.second, m.clients, hashes); };
                    if (judged) {
                        double y = -1, c = -1;
                        best_of_pair(ours, [&] { return ceiling_read(ceiling.port, size, sz.second, m.clients, hashes); },
                                     &y, &c);
                        r.v.push_back(y);
                        (m.clients == 1 ? ceil1 : ceil4).push_back(c);
                    } else {
                        r.v.push_back(bench_best_rate(ours));
                    }
                    if (judged && m.clients == 1) {
                        double per = -1;
                        int n = count_requests(sz.second);
                        calls.yxd_detail.push_back(
                            syscalls_per_request(yxd_count(t, y.pid, size, sz.second, n), n, &per));
                        calls.yxd.push_back(per);
                        calls.ceiling_detail.push_back(syscalls_per_request(
                            ceiling_count(ceiling.port, ceiling.child.pid, size, sz.second, n), n,
                            &per));
                        calls.ceiling.push_back(per);
                    }
                }
                if (judged) (m.clients == 1 ? yxd1 : yxd4) = r.v;
                rows.push_back(r);
            }
            client c;
            if (!only && yxd_login(c, yxp, false, "lz4", "bench", pwd)) {
                yxd_stat_rate = bench_best_rate([&] {
                    double t = yxd_stats(c, file, stats, static_cast<int64_t>(size));
                    return t > 0 ? stats / t : -1;
                });
                yxd_list_rate = bench_best_rate([&] {
                    uint64_t n = 0;
                    double t = yxd_list(c, big, list_len, &n);
                    if (t > 0 && n != list_n + 2) {
                        printf("yxd listed %llu of %llu entries\n", static_cast<unsigned long long>(n),
                               static_cast<unsigned long long>(list_n + 2));
                        return -1.0;
                    }
                    return t > 0 ? static_cast<double>(list_n) / t : -1;
                });
            }
        } else {
            printf("yxd did not start: see %s/yxd.out\n", dir.c_str());
        }
    }

    auto rate = [&](double secs) { return secs > 0 ? static_cast<double>(size) / MiB / secs : -1; };

    // nbdkit + nbdcopy: one request in flight at each size, then its defaults.
    double r_nbd_default = -1;
    if (!only && bench_sh("command -v nbdkit >/dev/null && command -v nbdcopy >/dev/null") == 0) {
        int p = free_port();
        server n({"nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p", std::to_string(p), "file", file},
                 dir + "/nbdkit.out");
        if (wait_port(p)) {
            std::string url = " nbd://127.0.0.1:" + std::to_string(p) + " null:";
            row r{"nbdcopy 1 in flight", {}}; // 16M in the last column
            for (auto &sz : sizes)
                r.v.push_back(bench_best_rate([&] {
                    // Its request sizes are powers of two: 16 MiB for the last column.
                    int32_t rs = sz.second == QD_RW_MAX ? 16 << 20 : sz.second;
                    return rate(bench_timed("timeout 300 nbdcopy --connections=1 --requests=1 --request-size=" +
                                      std::to_string(rs) + url));
                }));
            rows.push_back(r);
            r_nbd_default = bench_best_rate([&] { return rate(bench_timed("timeout 300 nbdcopy" + url)); });
        }
    }

    // sshd + sftp with key authentication.
    double r_sftp = -1, sftp_stat_rate = -1, sftp_list_rate = -1;
    // sshd wants its privilege-separation directory /run/sshd; where the host
    // has none, sshd runs in a mount namespace of its own with a private /run,
    // so the host's /run is not touched.
    bool privsep = fs::exists("/run/sshd") || bench_sh("command -v unshare >/dev/null") == 0;
    if (!only && privsep && bench_sh("command -v sftp >/dev/null && test -x /usr/sbin/sshd") == 0) {
        int p = free_port();
        passwd *pw = getpwuid(getuid());
        std::string user = pw ? pw->pw_name : "root";
        bench_sh("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + dir +
           "/user_key && cp " + dir + "/user_key.pub " + dir + "/authorized_keys");
        std::ofstream(dir + "/sshd_config")
            << "Port " << p << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host_key\nAuthorizedKeysFile "
            << dir << "/authorized_keys\nPidFile " << dir
            << "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
               "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
        std::vector<std::string> sshd{"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
        if (!fs::exists("/run/sshd"))
            sshd = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs -o mode=755 none /run && mkdir -m 755 /run/sshd && exec "
                    "/usr/sbin/sshd -D -e -f '" +
                        dir + "/sshd_config'"};
        server s(sshd, dir + "/sshd.out");
        std::ofstream(dir + "/batch") << "get " << file << " /dev/null\n";
        auto sftp = [&](const std::string &batch, const std::string &out) {
            return bench_timed("timeout 300 sftp -q -b " + batch + " -i " + dir + "/user_key -P " + std::to_string(p) +
                         " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null " + user + "@127.0.0.1 >" +
                         out + " 2>&1");
        };
        // Lines of a batch's output.
        auto lines = [&](const std::string &out) {
            std::ifstream in(out);
            uint64_t n = 0;
            for (std::string l; std::getline(in, l);)
                n += l.rfind("sftp>", 0) != 0;
            return n;
        };
        if (wait_port(p)) {
            r_sftp = bench_best_rate([&] { return rate(sftp(dir + "/batch", "/dev/null")); });
            // stat: one "ls -l" of the file per line; a short batch of the
            // same lines takes the set-up out.
            for (int n : {stats, short_stats}) {
                std::ofstream b(dir + "/stat_" + std::to_string(n));
                for (int i = 0; i < n; i++)
                    b << "ls -l " << file << "\n";
            }
            sftp_stat_rate = bench_best_rate([&] {
                double t1 = sftp(dir + "/stat_" + std::to_string(stats), dir + "/stat.out");
                double t0 = sftp(dir + "/stat_" + std::to_string(short_stats), "/dev/null");
                if (t1 < 0 || t0 < 0 || t1 <= t0 || lines(dir + "/stat.out") != uint64_t(stats)) return -1.0;
                return (stats - short_stats) / (t1 - t0);
            });
            std::ofstream(dir + "/ls_big") << "ls -l " << big << "\n";
            std::ofstream(dir + "/ls_small") << "ls -l " << small << "\n";
            sftp_list_rate = bench_best_rate([&] {
                double t1 = sftp(dir + "/ls_big", dir + "/ls.out");
                double t0 = sftp(dir + "/ls_small", "/dev/null");
                if (t1 < 0 || t0 < 0 || t1 <= t0 || lines(dir + "/ls.out") != list_n) return -1.0;
                return static_cast<double>(list_n - small_n) / (t1 - t0);
            });
        }
    }

    // python3 on the host itself: os.scandir plus os.lstat, its own clock.
    double local_list_rate = only ? -1 : bench_best_rate([&] {
        std::string out = dir + "/py.out";
        if (bench_sh("python3 -c 'import os,sys,time\nt=time.perf_counter()\nn=0\n"
               "for e in os.scandir(sys.argv[1]):\n os.lstat(e.path); n+=1\n"
               "print(n, time.perf_counter()-t)' " +
               big + " > " + out) != 0)
            return -1.0;
        std::ifstream in(out);
        uint64_t n = 0;
        double t = -1;
        in >> n >> t;
        return n == list_n && t > 0 ? static_cast<double>(n) / t : -1;
    });

    // iperf3, one stream.
    double r_iperf = -1;
    if (!only && bench_sh("command -v iperf3 >/dev/null") == 0) {
        int p = free_port();
        server i({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(p)}, dir + "/iperf3.out");
        if (wait_port(p))
            r_iperf = bench_best_rate([&] {
                std::string out = dir + "/iperf3.json";
                if (bench_sh("timeout 60 iperf3 -c 127.0.0.1 -p " + std::to_string(p) + " -t 3 -J > " + out) != 0)
                    return -1.0;
                std::ifstream in(out);
                std::string j((std::istreambuf_iterator<char>(in)), {});
                auto k = j.find("\"sum_received\"");
                k = k == std::string::npos ? k : j.find("\"bits_per_second\":", k);
                if (k == std::string::npos) return -1.0;
                return atof(j.c_str() + k + 18) / 8 / MiB;
            });
    }

    // The negotiated record cipher on its own.
    double speed = only && !strstr(only, "yxps") ? -1 : openssl_speed_rate(tls.cipher, dir);

    auto cell = [](double v) {
        if (v > 0)
            printf(" %10.1f", v);
        else
            printf(" %10s", "n/a");
    };
    printf("\nread of %llu MiB on loopback, MiB/s, best of three (of five where judged against the ceiling below),"
           " connect to last byte, data checked\n",
           static_cast<unsigned long long>(mib));
    printf("%-22s", "client \\ read size");
    for (auto &sz : sizes)
        printf(" %10s", sz.first);
    printf("\n");
    for (auto &r : rows) {
        printf("%-22s", r.name.c_str());
        for (double v : r.v)
            cell(v);
        printf("\n");
    }
    printf("%-22s", "nbdcopy defaults");
    cell(r_nbd_default);
    printf("\n%-22s", privsep ? "sftp" : "sftp (no sshd)");
    cell(r_sftp);
    printf("\n%-22s", "iperf3 one stream");
    cell(r_iperf);
    printf("\n");

    auto find = [&](const char *name) -> const std::vector<double> * {
        for (auto &r : rows)
            if (r.name == name) return &r.v;
        return nullptr;
    };
    auto ratio_row = [&](const char *title, const char *a, const std::vector<double> *b, double scalar) {
        const std::vector<double> *x = find(a);
        if (!x) return;
        printf("%-22s", title);
        for (size_t i = 0; i < x->size(); i++) {
            double d = b ? (i < b->size() ? (*b)[i] : -1) : scalar;
            if ((*x)[i] > 0 && d > 0)
                printf(" %10.2f", (*x)[i] / d);
            else
                printf(" %10s", "n/a");
        }
        printf("\n");
    };
    print_ceiling_rows(sizes, yxd1, ceil1, yxd4, ceil4, calls);
    printf("\nratios\n");
    const std::vector<double> *nbd = find("nbdcopy 1 in flight");
    ratio_row("yxp / nbdcopy", "yxp none", nbd, 0);
    ratio_row("yxp / iperf3", "yxp none", nullptr, r_iperf);
    ratio_row("yxp x4 / iperf3", "yxp none x4", nullptr, r_iperf);
    ratio_row("yxp x4 / nbdcopy dflt", "yxp none x4", nullptr, r_nbd_default);
    ratio_row("yxps / sftp", "yxps none", nullptr, r_sftp);
    ratio_row("yxps / openssl speed", "yxps none", nullptr, speed);
    printf("\nyxps: %s %s (openssl cipher %s), kernel TLS at the client: %s\n",
           tls.version.empty() ? "(no connection)" : tls.version.c_str(), tls.suite.c_str(),
           tls.cipher.empty() ? "none" : tls.cipher.c_str(), tls.ktls_recv ? "yes" : "no");
    printf("%-46s", ("openssl speed -evp " + tls.cipher + " -bytes 16384").c_str());
    cell(speed);
    printf(" MiB/s (one thread)\n");
    // The targets, at the largest read size with codec none.
    const std::vector<double> *yn = find("yxps none");
    double y = yn && !yn->empty() ? yn->back() : -1;
    auto target = [](const char *what, double have, double want) {
        if (have > 0)
            printf("%-46s %10.2f  target %.2f: %s\n", what, have, want, have >= want ? "met" : "missed");
        else
            printf("%-46s %10s  target %.2f: missed (not measured)\n", what, "n/a", want);
    };
    target("yxps none 16M-128K / sftp", y > 0 && r_sftp > 0 ? y / r_sftp : -1, 3);
    target("yxps none 16M-128K / openssl speed", y > 0 && speed > 0 ? y / speed : -1, 0.5);
    printf("load average before: %s, after: %s (%d processors)\n", load_before.c_str(), bench_load().c_str(),
           static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    auto show_rate = [](const char *name, double v, const char *unit) {
        if (v > 0)
            printf("%-28s %10.0f %s\n", name, v, unit);
        else
            printf("%-28s %10s\n", name, "n/a");
    };
    printf("\nstat round trips, one in flight (%d)\n", stats);
    show_rate("yxd stat2", yxd_stat_rate, "stats/s");
    show_rate("sftp ls -l of one file", sftp_stat_rate, "stats/s");
    if (yxd_stat_rate > 0 && sftp_stat_rate > 0)
        printf("stat2 / sftp = %.2f (target 1)\n", yxd_stat_rate / sftp_stat_rate);
    printf("\nlisting of %llu entries\n", static_cast<unsigned long long>(list_n));
    show_rate("yxd readdir2 len 2 MiB", yxd_list_rate, "entries/s");
    show_rate("sftp ls -l", sftp_list_rate, "entries/s");
    show_rate("local scandir + lstat", local_list_rate, "entries/s");
    if (yxd_list_rate > 0 && sftp_list_rate > 0)
        printf("readdir2 / sftp = %.2f (target 1)\n", yxd_list_rate / sftp_list_rate);
    if (yxd_list_rate > 0 && local_list_rate > 0)
        printf("readdir2 / local = %.2f (target 0.5)\n", yxd_list_rate / local_list_rate);
    std::error_code ec;
    fs::remove_all(dir, ec);
    libssl_exit();
    libnet_exit();
    pl_exit();
    return 0;
}

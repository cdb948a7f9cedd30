// Read throughput of yxd on loopback beside real peers in the same run.
//
// A file (YXD_BENCH_READ_MIB MiB of random bytes, default 2048) is made and
// warmed into the page cache, then read whole:
//  - over yxp and yxps by a minimal client of this file (frames, attributes,
//    login, PACK, open, pread with one request in flight) with "none" and
//    "lz4", each read as large as the server takes;
//  - by nbdcopy from an nbdkit file server;
//  - by sftp from an sshd with its own configuration and keys (in a private
//    mount namespace with its own /run where the host has no /run/sshd);
//  - iperf3 with one TCP stream, as the link's ceiling.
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
// Every server is started here on a free loopback port from a private
// folder and stopped by its pid. Best of three, each tool bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/server/qd_read.h"
#include "common/loopback.h"

extern char **environ;
namespace fs = std::filesystem;

namespace
{

using clk = std::chrono::steady_clock;
constexpr double MiB = 1 << 20;

bool wait_port(int port)
{
    for (int i = 0; i < 200; i++) {
        if (can_connect(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A server child, ended by its pid.
struct server {
    pid_t pid = -1;
    int in = -1;
    server(const std::vector<std::string> &args, const std::string &log)
    {
        std::vector<std::string> store = args;
        std::vector<char *> argv;
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawnp(&pid, store[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in = p[1];
    }
    ~server()
    {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
};

int sh(const std::string &cmd)
{
    return std::system(cmd.c_str());
}

// Seconds a command takes; -1 when it fails.
double timed(const std::string &cmd)
{
    auto t0 = clk::now();
    if (sh(cmd) != 0) return -1;
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// ---- the minimal client ----

void put_u32(std::string &b, uint32_t v)
{
    v = htonl(v);
    b.append(reinterpret_cast<char *>(&v), 4);
}

// A named field: extended header, type, name, value, padding.
void field(std::string &b, int type, const std::string &name, const std::string &val)
{
    std::string h;
    uint16_t n = htons(static_cast<uint16_t>(name.size()));
    h.append(reinterpret_cast<char *>(&n), 2);
    h += name;
    h.resize((name.size() + 6) & ~size_t(3), '\0');
    uint32_t len = static_cast<uint32_t>(4 + h.size() + val.size());
    put_u32(b, 0x80000000u | uint32_t(type) << 24 | len);
    b += h;
    b += val;
    while (b.size() % 4)
        b += '\0';
}

std::string be32(uint32_t v)
{
    v = htonl(v);
    return std::string(reinterpret_cast<char *>(&v), 4);
}

std::string be64(uint64_t v)
{
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

struct client {
    net_conn nc{};
    std::vector<uint8_t> buf;
    std::string req;

    bool open(int port, bool tls)
    {
        errp e;
        std::string url = std::string(tls ? "tcps://localhost:" : "tcp://127.0.0.1:") +
                          std::to_string(port) + "/?read_timeout=60";
        if (net_open3(&nc, url.c_str(), nullptr, &e) == 0) return true;
        fprintf(stderr, "%s: %s\n", url.c_str(), errp_str(&e));
        return false;
    }
    ~client() { net_close(&nc); }
    bool send(int code, const std::string &fields)
    {
        req.assign("YX\x01", 3);
        req += static_cast<char>(code);
        put_u32(req, static_cast<uint32_t>(4 + fields.size()) | 2u << 24);
        req += fields;
        return net_write(&nc, req.data(), req.size()) == static_cast<int32_t>(req.size());
    }
    // The reply message (root word first) in buf; its length or -1.
    int64_t recv()
    {
        uint8_t head[8];
        if (net_read(&nc, head, 8) != 8 || head[0] != 'Y' || head[1] != 'X') return -1;
        uint32_t w;
        memcpy(&w, head + 4, 4);
        size_t len = ntohl(w) & 0xFFFFFF;
        size_t padded = (len + 3) & ~size_t(3);
        if (buf.size() < padded) buf.resize(padded);
        memcpy(buf.data(), head + 4, 4);
        if (padded > 4 && net_read(&nc, buf.data() + 4, padded - 4) != static_cast<int32_t>(padded - 4))
            return -1;
        return static_cast<int64_t>(padded);
    }
    // The value of a named field of the last reply.
    const uint8_t *get(const char *name, size_t *vlen)
    {
        uint32_t w;
        memcpy(&w, buf.data(), 4);
        size_t end = ntohl(w) & 0xFFFFFF, pos = 4;
        while (pos + 4 <= end) {
            memcpy(&w, buf.data() + pos, 4);
            size_t alen = ntohl(w) & 0xFFFFFF;
            if (alen < 4) break;
            uint16_t n;
            memcpy(&n, buf.data() + pos + 4, 2);
            n = ntohs(n);
            size_t hl = (n + 6) & ~size_t(3);
            if (strlen(name) == n && memcmp(buf.data() + pos + 6, name, n) == 0) {
                *vlen = alen - 4 - hl;
                return buf.data() + pos + 4 + hl;
            }
            pos += (alen + 3) & ~size_t(3);
        }
        return nullptr;
    }
    int32_t get_i32(const char *name)
    {
        size_t l;
        const uint8_t *v = get(name, &l);
        if (!v || l != 4) return -99999;
        uint32_t x;
        memcpy(&x, v, 4);
        return static_cast<int32_t>(ntohl(x));
    }
    int64_t get_i64(const char *name)
    {
        size_t l;
        const uint8_t *v = get(name, &l);
        if (!v || l != 8) return -1;
        uint32_t hi, lo;
        memcpy(&hi, v, 4);
        memcpy(&lo, v + 4, 4);
        return static_cast<int64_t>(uint64_t(ntohl(hi)) << 32 | ntohl(lo));
    }
};

// Logs in and selects the codec. True when both succeeded.
bool yxd_login(client &c, int port, bool tls, const char *codec, const std::string &user,
               const std::string &pwd)
{
    if (!c.open(port, tls)) return false;
    std::string f;
    field(f, 4, "user", user + std::string(1, '\0'));
    field(f, 4, "passwd", pwd + std::string(1, '\0'));
    if (!c.send(1, f) || c.recv() < 0 || c.get_i32("errno") != 0) return false;
    f.clear();
    field(f, 5, "fd", be64(0));
    field(f, 6, "cmd", be32(10001));
    field(f, 6, "len", be32(0));
    field(f, 3, "data", std::string(codec) + std::string(1, '\0'));
    return c.send(20, f) && c.recv() >= 0 && c.get_i32("errno") == 0;
}

// n "stat2" round trips of path; seconds, or -1 (a failed stat, or a size
// other than want).
double yxd_stats(client &c, const std::string &path, int n, int64_t want)
{
    std::string f;
    field(f, 4, "path", path + std::string(1, '\0'));
    auto t0 = clk::now();
    for (int i = 0; i < n; i++)
        if (!c.send(7, f) || c.recv() < 0 || c.get_i32("errno") != 0 || c.get_i64("len") != want)
            return -1;
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// Lists dir with "readdir2" batches of len bytes; seconds, or -1. *entries
// gets the entry lines read ("." and ".." included).
double yxd_list(client &c, const std::string &dir, int32_t len, uint64_t *entries)
{
    std::vector<char> text(static_cast<size_t>(len));
    *entries = 0;
    auto t0 = clk::now();
    std::string f;
    field(f, 4, "path", dir + std::string(1, '\0'));
    field(f, 4, "pattern", std::string(1, '\0'));
    field(f, 6, "flag", be32(0));
    if (!c.send(45, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
    int64_t fd = c.get_i64("fd");
    f.clear();
    field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
    field(f, 6, "len", be32(static_cast<uint32_t>(len)));
    for (bool end = false; !end;) {
        if (!c.send(44, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
        int32_t n = c.get_i32("len");
        size_t dl;
        const uint8_t *d = c.get("data", &dl);
        if (n < 2 || !d ||
            LZ4_decompress_safe(reinterpret_cast<const char *>(d), text.data(), static_cast<int>(dl),
                                n) != n)
            return -1;
        // Entry lines, then an empty line at the end of the directory.
        const char *p = text.data(), *e = text.data() + n - 1;
        while (p < e) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(e - p)));
            if (!nl) return -1;
            if (nl == p) {
                end = true;
                break;
            }
            ++*entries;
            p = nl + 1;
        }
    }
    f.clear();
    field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
    if (!c.send(43, f) || c.recv() < 0) return -1;
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// Reads the whole file; MiB/s, or -1.
double yxd_read(int port, bool tls, const char *codec, const std::string &user,
                const std::string &pwd, const std::string &path, uint64_t size)
{
    client c;
    if (!c.open(port, tls)) return -1;
    std::string f;
    field(f, 4, "user", user + std::string(1, '\0'));
    field(f, 4, "passwd", pwd + std::string(1, '\0'));
    if (!c.send(1, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
    f.clear();
    field(f, 5, "fd", be64(0));
    field(f, 6, "cmd", be32(10001));
    field(f, 6, "len", be32(0));
    field(f, 3, "data", std::string(codec) + std::string(1, '\0'));
    if (!c.send(20, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
    f.clear();
    field(f, 4, "path", path + std::string(1, '\0'));
    field(f, 5, "mode", be64(1));
    if (!c.send(10, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
    int64_t fd = c.get_i64("fd");
    const bool lz4 = strcmp(codec, "lz4") == 0;
    std::vector<char> plain(lz4 ? QD_RW_MAX : 0);
    auto t0 = clk::now();
    uint64_t off = 0;
    while (off < size) {
        f.clear();
        field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
        field(f, 6, "len", be32(QD_RW_MAX));
        field(f, 5, "offset", be64(off));
        if (!c.send(29, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
        int32_t n = c.get_i32("len");
        size_t dl;
        const uint8_t *d = c.get("data", &dl);
        if (n <= 0 || !d) return -1;
        if (lz4 && LZ4_decompress_safe(reinterpret_cast<const char *>(d), plain.data(),
                                       static_cast<int>(dl), n) != n)
            return -1;
        off += static_cast<uint64_t>(n);
    }
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    return static_cast<double>(size) / MiB / s;
}

template <class F> double best_of_3(F &&run)
{
    double best = -1;
    for (int i = 0; i < 3; i++)
        best = std::max(best, run());
    return best;
}

} // namespace

int main()
{
    pl_init();
    libnet_init();
    libssl_init();
    const char *mib_env = getenv("YXD_BENCH_READ_MIB");
    uint64_t mib = mib_env ? strtoull(mib_env, nullptr, 10) : 2048;
    std::string tpl = (fs::temp_directory_path() / "yxd_read_bench_XXXXXX").string();
    std::string dir = mkdtemp(tpl.data());
    std::string file = dir + "/data.bin";
    uint64_t size = mib << 20;
    printf("making %llu MiB of random data in %s\n", static_cast<unsigned long long>(mib), dir.c_str());
    sh("head -c " + std::to_string(size) + " /dev/urandom > " + file + " && cat " + file +
       " > /dev/null");

    // yxd, from a private configuration.
    int yxp = free_port(), yxps = free_port();
    std::string pwd = "bench-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
    std::string ini = dir + "/yxd.ini";
    std::ofstream(ini) << "[yxd]\nyxp_server_port=" << yxp
                       << "\nyxp_server_addr=127.0.0.1\nyxps_server_port=" << yxps
                       << "\nyxps_server_addr=127.0.0.1\nyxps_crt_file=" << dir
                       << "/yxd.crt\nyxps_key_file=" << dir << "/yxd.key\nuser=bench\npasswd="
                       << pwd << "\n[login]\nlogin_file=" << dir << "/login.log\n";
    sh(std::string(YXD_BIN) + " -q -c " + ini + " -s new_key_x509_file=1 >/dev/null");
    ssl_cli_set_trust_file((dir + "/yxd.crt").c_str());
    double r_yxp = -1, r_yxps = -1, r_yxp_lz4 = -1, r_yxps_lz4 = -1;

    // The listing's directory, and a small one of the same kind.
    const char *stats_env = getenv("YXD_BENCH_STATS");
    const char *list_env = getenv("YXD_BENCH_LIST_ENTRIES");
    const int stats = stats_env ? atoi(stats_env) : 5000;
    const int short_stats = stats / 20 > 0 ? stats / 20 : 1;
    const uint64_t list_n = list_env ? strtoull(list_env, nullptr, 10) : 100000;
    const uint64_t small_n = list_n / 100 > 0 ? list_n / 100 : 1;
    std::string big = dir + "/list", small = dir + "/small";
    sh("mkdir -p " + big + " " + small + " && cd " + big + " && seq -f 'entry_%08.0f.dat' 1 " +
       std::to_string(list_n) + " | xargs touch && cd " + small + " && seq -f 'entry_%08.0f.dat' 1 " +
       std::to_string(small_n) + " | xargs touch");
    double yxd_stat_rate = -1, yxd_list_rate = -1;
    const int32_t list_len = 2 << 20;
    {
        server y({YXD_BIN, "-q", "-c", ini, "-l", "err"}, dir + "/yxd.out");
        if (wait_port(yxp) && wait_port(yxps)) {
            r_yxp = best_of_3([&] { return yxd_read(yxp, false, "none", "bench", pwd, file, size); });
            r_yxps = best_of_3([&] { return yxd_read(yxps, true, "none", "bench", pwd, file, size); });
            r_yxp_lz4 = best_of_3([&] { return yxd_read(yxp, false, "lz4", "bench", pwd, file, size); });
            r_yxps_lz4 =
                best_of_3([&] { return yxd_read(yxps, true, "lz4", "bench", pwd, file, size); });
            client c;
            if (yxd_login(c, yxp, false, "lz4", "bench", pwd)) {
                yxd_stat_rate = best_of_3([&] {
                    double t = yxd_stats(c, file, stats, static_cast<int64_t>(size));
                    return t > 0 ? stats / t : -1;
                });
                yxd_list_rate = best_of_3([&] {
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

    // nbdkit + nbdcopy.
    double r_nbd = -1;
    if (sh("command -v nbdkit >/dev/null && command -v nbdcopy >/dev/null") == 0) {
        int p = free_port();
        server n({"nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p", std::to_string(p), "file", file},
                 dir + "/nbdkit.out");
        if (wait_port(p))
            r_nbd = best_of_3([&] {
                return rate(timed("timeout 300 nbdcopy --connections=1 --requests=1 "
                                  "--request-size=33554432 nbd://127.0.0.1:" +
                                  std::to_string(p) + " null:"));
            });
    }

    // sshd + sftp with key authentication.
    double r_sftp = -1, sftp_stat_rate = -1, sftp_list_rate = -1;
    // sshd wants its privilege-separation directory /run/sshd; where the host
    // has none, sshd runs in a mount namespace of its own with a private /run,
    // so the host's /run is not touched.
    bool privsep = fs::exists("/run/sshd") || sh("command -v unshare >/dev/null") == 0;
    if (privsep && sh("command -v sftp >/dev/null && test -x /usr/sbin/sshd") == 0) {
        int p = free_port();
        passwd *pw = getpwuid(getuid());
        std::string user = pw ? pw->pw_name : "root";
        sh("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " +
           dir + "/user_key && cp " + dir + "/user_key.pub " + dir + "/authorized_keys");
        std::ofstream(dir + "/sshd_config")
            << "Port " << p << "\nListenAddress 127.0.0.1\nHostKey " << dir
            << "/host_key\nAuthorizedKeysFile " << dir << "/authorized_keys\nPidFile " << dir
            << "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
               "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
        std::vector<std::string> sshd{"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
        if (!fs::exists("/run/sshd"))
            sshd = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs -o mode=755 none /run && mkdir -m 755 /run/sshd && exec "
                    "/usr/sbin/sshd -D -e -f '" + dir + "/sshd_config'"};
        server s(sshd, dir + "/sshd.out");
        std::ofstream(dir + "/batch") << "get " << file << " /dev/null\n";
        auto sftp = [&](const std::string &batch, const std::string &out) {
            return timed("timeout 300 sftp -q -b " + batch + " -i " + dir + "/user_key -P " +
                         std::to_string(p) +
                         " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null " + user +
                         "@127.0.0.1 >" + out + " 2>&1");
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
            r_sftp = best_of_3([&] { return rate(sftp(dir + "/batch", "/dev/null")); });
            // stat: one "ls -l" of the file per line; a short batch of the
            // same lines takes the set-up out.
            for (int n : {stats, short_stats}) {
                std::ofstream b(dir + "/stat_" + std::to_string(n));
                for (int i = 0; i < n; i++)
                    b << "ls -l " << file << "\n";
            }
            sftp_stat_rate = best_of_3([&] {
                double t1 = sftp(dir + "/stat_" + std::to_string(stats), dir + "/stat.out");
                double t0 = sftp(dir + "/stat_" + std::to_string(short_stats), "/dev/null");
                if (t1 < 0 || t0 < 0 || t1 <= t0 || lines(dir + "/stat.out") != uint64_t(stats))
                    return -1.0;
                return (stats - short_stats) / (t1 - t0);
            });
            std::ofstream(dir + "/ls_big") << "ls -l " << big << "\n";
            std::ofstream(dir + "/ls_small") << "ls -l " << small << "\n";
            sftp_list_rate = best_of_3([&] {
                double t1 = sftp(dir + "/ls_big", dir + "/ls.out");
                double t0 = sftp(dir + "/ls_small", "/dev/null");
                if (t1 < 0 || t0 < 0 || t1 <= t0 || lines(dir + "/ls.out") != list_n) return -1.0;
                return static_cast<double>(list_n - small_n) / (t1 - t0);
            });
        }
    }

    // python3 on the host itself: os.scandir plus os.lstat, its own clock.
    double local_list_rate = best_of_3([&] {
        std::string out = dir + "/py.out";
        if (sh("python3 -c 'import os,sys,time\nt=time.perf_counter()\nn=0\n"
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
    if (sh("command -v iperf3 >/dev/null") == 0) {
        int p = free_port();
        server i({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(p)}, dir + "/iperf3.out");
        if (wait_port(p))
            r_iperf = best_of_3([&] {
                std::string out = dir + "/iperf3.json";
                if (sh("timeout 60 iperf3 -c 127.0.0.1 -p " + std::to_string(p) + " -t 3 -J > " +
                       out) != 0)
                    return -1.0;
                std::ifstream in(out);
                std::string j((std::istreambuf_iterator<char>(in)), {});
                auto k = j.find("\"sum_received\"");
                k = k == std::string::npos ? k : j.find("\"bits_per_second\":", k);
                if (k == std::string::npos) return -1.0;
                return atof(j.c_str() + k + 18) / 8 / MiB;
            });
    }

    auto show = [](const char *name, double v) {
        if (v > 0)
            printf("%-28s %10.1f MiB/s\n", name, v);
        else
            printf("%-28s %10s\n", name, "n/a");
    };
    printf("\nread of %llu MiB on loopback, best of three\n",
           static_cast<unsigned long long>(mib));
    show("yxd yxp none", r_yxp);
    show("yxd yxps none", r_yxps);
    show("yxd yxp lz4", r_yxp_lz4);
    show("yxd yxps lz4", r_yxps_lz4);
    show("nbdcopy from nbdkit", r_nbd);
    show(privsep ? "sftp from sshd" : "sftp (no sshd)", r_sftp);
    show("iperf3 one stream", r_iperf);
    if (r_yxp > 0 && r_nbd > 0) printf("yxp / nbdcopy = %.2f (target 1.2)\n", r_yxp / r_nbd);
    if (r_yxp > 0 && r_iperf > 0) printf("yxp / iperf3 = %.2f (target 0.6)\n", r_yxp / r_iperf);
    if (r_yxps > 0 && r_sftp > 0) printf("yxps / sftp = %.2f (target 2)\n", r_yxps / r_sftp);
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

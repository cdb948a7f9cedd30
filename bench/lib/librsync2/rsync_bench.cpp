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

#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"
#include "common/loopback.h"

extern char **environ;
namespace fs = std::filesystem;

namespace
{

using clk = std::chrono::steady_clock;
constexpr double MiB = 1 << 20;
constexpr uint32_t BS = 1 << 20;

int sh(const std::string &cmd)
{
    return std::system(cmd.c_str());
}

double timed(const std::string &cmd)
{
    auto t0 = clk::now();
    if (sh(cmd) != 0) return -1;
    return std::chrono::duration<double>(clk::now() - t0).count();
}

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

// A server child, ended by its pid. Its standard input is a pipe held open
// here: the end of its terminal input would stop it.
struct server {
    pid_t pid = -1;
    int in = -1;
    server(std::vector<std::string> args, const std::string &log)
    {
        std::vector<char *> argv;
        for (auto &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        in = p[1];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
    }
    ~server()
    {
        if (in >= 0) close(in);
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ---- the minimal client ----

void put_u32(std::string &b, uint32_t v)
{
    v = htonl(v);
    b.append(reinterpret_cast<char *>(&v), 4);
}

void field(std::string &b, int type, const std::string &name, const std::string &val)
{
    std::string h;
    uint16_t n = htons((uint16_t)name.size());
    h.append(reinterpret_cast<char *>(&n), 2);
    h += name;
    h.resize((name.size() + 6) & ~size_t(3), '\0');
    put_u32(b, 0x80000000u | uint32_t(type) << 24 | (uint32_t)(4 + h.size() + val.size()));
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

struct client {
    net_conn nc{};
    std::vector<uint8_t> buf;
    std::string req;
    ~client() { net_close(&nc); }
    bool open(int port)
    {
        errp e;
        std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "/?read_timeout=120";
        return net_open3(&nc, url.c_str(), nullptr, &e) == 0;
    }
    bool send(int code, const std::string &fields)
    {
        req.assign("YX\x01", 3);
        req += (char)code;
        put_u32(req, (uint32_t)(4 + fields.size()) | 2u << 24);
        req += fields;
        return net_write(&nc, req.data(), req.size()) == (int32_t)req.size();
    }
    bool recv()
    {
        uint8_t head[8];
        if (net_read(&nc, head, 8) != 8 || head[0] != 'Y' || head[1] != 'X') return false;
        uint32_t w;
        memcpy(&w, head + 4, 4);
        size_t padded = ((ntohl(w) & 0xFFFFFF) + 3) & ~size_t(3);
        if (buf.size() < padded) buf.resize(padded);
        memcpy(buf.data(), head + 4, 4);
        return padded <= 4 || net_read(&nc, buf.data() + 4, padded - 4) == (int32_t)(padded - 4);
    }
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
    int32_t eno()
    {
        size_t l;
        const uint8_t *v = get("errno", &l);
        if (!v || l != 4) return -99999;
        uint32_t x;
        memcpy(&x, v, 4);
        return (int32_t)ntohl(x);
    }
    bool login(const std::string &user, const std::string &pwd)
    {
        std::string f;
        field(f, 4, "user", user + std::string(1, '\0'));
        field(f, 4, "passwd", pwd + std::string(1, '\0'));
        return send(1, f) && recv() && eno() == 0;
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
        if (!send(8, f) || !recv()) return -99999;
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
    sh("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + oldf);
    {
        // 1% of the 2048-byte blocks changed: one byte in every 100th.
        std::string data = slurp(oldf);
        for (size_t off = 0; off < data.size(); off += 100 * 2048)
            data[off] = (char)(data[off] ^ 0x5a);
        std::ofstream(newf, std::ios::binary) << data;
    }
    sh("cat " + oldf + " " + newf + " > /dev/null");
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
        for (int i = 0; i < 200 && !can_connect(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client c;
        if (!c.open(port) || !c.login("bench", pwd) || c.io2(10150, text("32\t1048576"), 0) != 0) {
            printf("yxd did not start or refused the jobs: see %s/yxd.out\n", dir.c_str());
            return 1;
        }
        best_of_3_each(
            [&] {
                double t = timed("rdiff -f signature -b 2048 -S 32 " + oldf + " " + rsig);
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
                double t = timed("rdiff -f delta " + rsig + " " + newf + " " + rdelta);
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
                sh("cp " + oldf + " " + rbasis + " && cat " + rbasis + " > /dev/null && sync");
                double t = timed("rdiff -f patch " + rbasis + " " + rdelta + " " + rout);
                return file_hash(rout) == new_hash ? t : -1.0;
            },
            [&] {
                sh("cp " + oldf + " " + target + " && cat " + target + " > /dev/null && sync");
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

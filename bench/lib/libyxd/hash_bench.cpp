// Server-side hashing of the built yxd on loopback beside the coreutils
// tools in the same run.
//
// A file (YXD_BENCH_HASH_MIB MiB of random bytes, default 2048) is made and
// warmed into the page cache. A minimal client logs in, opens it and drives
// one hash job: start (sha256, block size 1 MiB), the file in ranges of
// 256 MiB, the final digest; it is timed on the wall clock from the start
// request to the digest and checked against sha256sum's, which is timed on
// the same file. Then md5|sha1|sha256 in one job against md5sum, sha1sum
// and sha256sum run one after another. Best of three for every side.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_client.h"
#include "common/shell_out.h"
#include "libpal/basic/pl_init.h"
#include "libyxd/proto/yxd_proto.h"

namespace fs = std::filesystem;
using namespace yxd_bench;

namespace
{

using clk = std::chrono::steady_clock;

std::string hex(const uint8_t *d, size_t n)
{
    static const char *x = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += x[d[i] >> 4];
        s += x[d[i] & 15];
    }
    return s;
}

struct algo {
    uint32_t flag;
    size_t len;
    const char *tool;
};

// One job of the flags over the whole file; seconds, or -1 when a digest
// differs from want (tool output per flag).
double yxd_hash(client &c, int64_t fd, uint64_t size, const std::vector<algo> &algs,
                const std::vector<std::string> &want)
{
    uint32_t flags = 0;
    for (auto &a : algs)
        flags |= a.flag;
    char t[64];
    snprintf(t, sizeof t, "%llx\t%u\t%u\t0\t", (unsigned long long)fd, flags, 1u << 20);
    auto t0 = clk::now();
    if (ioctl2(c, 0, YXD_IOCTL2_QHASH_INIT, t, 0, nullptr) != 0) return -1;
    const uint64_t range = 256u << 20;
    for (uint64_t off = 0; off < size; off += range) {
        snprintf(t, sizeof t, "%llu\t%llu", (unsigned long long)off,
                 (unsigned long long)std::min(range, size - off));
        if (ioctl2(c, 0, YXD_IOCTL2_QHASH_CAL, t, 4096, nullptr) != 0) return -1;
    }
    std::vector<std::string> got;
    for (auto &a : algs) {
        std::string d;
        if (ioctl2(c, 0, YXD_IOCTL2_QHASH_GET, std::to_string(a.flag), 64, &d) != 0 ||
            d.size() < a.len)
            return -1;
        got.push_back(hex(reinterpret_cast<const uint8_t *>(d.data()), a.len));
    }
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    return got == want ? s : -1;
}

} // namespace

int main()
{
    pl_init();
    libnet_init();
    const char *mib_env = getenv("YXD_BENCH_HASH_MIB");
    uint64_t mib = mib_env ? strtoull(mib_env, nullptr, 10) : 2048;
    if (mib < 16) mib = 16;
    std::string tpl = (fs::temp_directory_path() / "yxd_hash_bench_XXXXXX").string();
    std::string dir = mkdtemp(tpl.data());
    std::string file = dir + "/data.bin";
    uint64_t size = mib << 20;
    printf("making %llu MiB of random data in %s\n", (unsigned long long)mib, dir.c_str());
    make_random_file(file, size);
    const std::vector<algo> sha256 = {{0x10, 32, "sha256sum"}};
    const std::vector<algo> three = {
        {0x1, 16, "md5sum"}, {0x2, 20, "sha1sum"}, {0x10, 32, "sha256sum"}};
    std::vector<std::string> want;
    std::vector<double> tool_s;
    for (auto &a : three) {
        std::string cmd = std::string(a.tool) + " " + file;
        want.push_back(shell_out(cmd).substr(0, a.len * 2));
        tool_s.push_back(bench_best_time([&] {
            auto t0 = clk::now();
            if (shell_out(cmd).substr(0, a.len * 2) != want.back()) return -1.0;
            return std::chrono::duration<double>(clk::now() - t0).count();
        }));
    }

    yxd_conf conf(dir);
    double one = -1, all = -1;
    {
        server y({YXD_BIN, "-q", "-c", conf.ini, "-l", "err"}, dir + "/yxd.out");
        client c;
        int64_t fd = -1;
        if (wait_port(conf.port) && c.open(conf.port, false)) {
            bool in = login(c, "bench", conf.pwd);
            std::string f;
            field(f, 4, "path", file + std::string(1, '\0'));
            field(f, 5, "mode", be64(1));
            if (in && c.send(YXD_REQ_OPEN, f) && c.recv() >= 0 && c.get_i32("errno") == 0)
                fd = c.get_i64("fd");
        }
        if (fd > 0) {
            one = bench_best_time([&] { return yxd_hash(c, fd, size, sha256, {want[2]}); });
            all = bench_best_time([&] { return yxd_hash(c, fd, size, three, want); });
        } else {
            fprintf(stderr, "yxd: no login or open (see %s/yxd.out)\n", dir.c_str());
        }
    }
    auto rate = [&](double s) { return s > 0 ? double(mib) / s : -1; };
    double seq =
        tool_s[0] > 0 && tool_s[1] > 0 && tool_s[2] > 0 ? tool_s[0] + tool_s[1] + tool_s[2] : -1;
    printf("%-34s %10s %10s\n", "", "MiB/s", "seconds");
    printf("%-34s %10.1f %10.3f\n", "yxd sha256 (1 MiB blocks)", rate(one), one);
    printf("%-34s %10.1f %10.3f\n", "sha256sum", rate(tool_s[2]), tool_s[2]);
    printf("%-34s %10.1f %10.3f\n", "yxd md5|sha1|sha256, one job", rate(all), all);
    printf("%-34s %10.1f %10.3f\n", "md5sum, sha1sum, sha256sum", rate(seq), seq);
    if (one > 0 && tool_s[2] > 0)
        printf("sha256: yxd/sha256sum = %.2fx (target >= 0.85x)\n", tool_s[2] / one);
    if (all > 0 && seq > 0)
        printf("three digests: yxd/tools one after another = %.2fx (target >= 1.00x)\n", seq / all);
    fs::remove_all(dir);
    return one > 0 && all > 0 ? 0 : 1;
}

// Recursive listings of the built yxd on loopback beside find in the same
// run.
//
// A tree of YXD_BENCH_LIST_FILES files (default 100000) in one directory
// per 100 files is made and warmed. A minimal client opens a walk of it
// (the default flags) and drains it with answers of 1 MiB, counting the
// entry lines; it is timed on the wall clock from the open to the end
// record, once for an account without rules and once for one with an
// allow and a deny rule, against `find ROOT -printf '%y %P %s %T@ %i\n'`
// into /dev/null. Best of three for every side. Then a second client
// drains the same walk one chunk per second while the daemon's resident
// memory is sampled: the walk must wait for its reader, not pile up.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_client.h"
#include "libpal/basic/pl_init.h"
#include "libyxd/proto/yxd_proto.h"

namespace fs = std::filesystem;
using namespace yxd_bench;

namespace
{

using clk = std::chrono::steady_clock;

// Entry lines of one whole walk of root; -1 on a failure. *secs: the time.
int64_t walk(int port, const std::string &user, const std::string &pwd, const std::string &root,
             double *secs, int32_t pause_ms = 0, pid_t server_pid = 0,
             uint64_t *max_rss_kib = nullptr)
{
    client c;
    if (!c.open(port, false) || !login(c, user, pwd)) return -1;
    auto t0 = clk::now();
    if (ioctl2(c, 0, YXD_IOCTL2_RDIR_OPEN, root + "\t200\t3000\t\t\t\t\t\t\t0", 0, nullptr) != 0)
        return -1;
    int64_t lines = 0;
    std::string d, tail;
    for (;;) {
        if (ioctl2(c, 0, YXD_IOCTL2_RDIR_READ_DLIST, "", 1 << 20, &d) != 0) return -1;
        if (walk_answer(d, &lines, &tail)) break;
        if (pause_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            std::ifstream st("/proc/" + std::to_string(server_pid) + "/status");
            std::string k;
            uint64_t v;
            while (st >> k)
                if (k == "VmRSS:" && st >> v) *max_rss_kib = std::max(*max_rss_kib, v);
            if (std::chrono::duration<double>(clk::now() - t0).count() > 20) break;
        }
    }
    *secs = std::chrono::duration<double>(clk::now() - t0).count();
    ioctl2(c, 0, YXD_IOCTL2_RDIR_CLOSE, "", 0, nullptr);
    return lines;
}

uint64_t rss_kib(pid_t pid)
{
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string k;
    uint64_t v = 0;
    while (st >> k)
        if (k == "VmRSS:" && st >> v) return v;
    return 0;
}

} // namespace

int main()
{
    pl_init();
    libnet_init();
    const char *n_env = getenv("YXD_BENCH_LIST_FILES");
    int64_t files = n_env ? strtoll(n_env, nullptr, 10) : 100000;
    if (files < 100) files = 100;
    int64_t dirs = files / 100;
    std::string tpl = (fs::temp_directory_path() / "yxd_rdir_bench_XXXXXX").string();
    std::string dir = mkdtemp(tpl.data());
    std::string root = dir + "/tree";
    printf("making %lld files in %lld directories in %s\n", (long long)files, (long long)dirs,
           root.c_str());
    std::system(("python3 -c 'import os,sys\nr=sys.argv[1]\nfor d in range(" +
                 std::to_string(dirs) +
                 "):\n p=os.path.join(r,\"d%05d\"%d); os.makedirs(p)\n for f in range(100): "
                 "open(os.path.join(p,\"f%03d.dat\"%f),\"w\").close()' " +
                 root + " && find " + root + " > /dev/null")
                    .c_str());
    const int64_t want = files + dirs;
    double find_s = bench_best_time([&] {
        auto t0 = clk::now();
        if (std::system(("find " + root + " -printf '%y %P %s %T@ %i\\n' > /dev/null").c_str()) !=
            0)
            return -1.0;
        return std::chrono::duration<double>(clk::now() - t0).count();
    });

    std::string users = dir + "/users.ini";
    yxd_conf conf(dir, "user_conf=" + users + "\n");
    const int port = conf.port;
    const std::string &pwd = conf.pwd;
    std::ofstream(users) << "[ruled]\npasswd=" << pwd << "\npath_allow_rule=" << root
                         << "/\npath_deny_rule=*.key\nwrite_enable=0\nshell_enable=0\n";
    double plain = -1, ruled = -1;
    uint64_t rss0 = 0, rss_max = 0;
    {
        server y({YXD_BIN, "-q", "-c", conf.ini, "-l", "err"}, dir + "/yxd.out");
        if (wait_port(port)) {
            for (auto [user, out] : {std::pair{"bench", &plain}, std::pair{"ruled", &ruled}})
                *out = bench_best_time([&] {
                    double s = -1;
                    int64_t n = walk(port, user, pwd, root, &s);
                    if (n != want)
                        fprintf(stderr, "%s: %lld entries, want %lld\n", user, (long long)n,
                                (long long)want);
                    return n == want ? s : -1.0;
                });
            rss0 = rss_kib(y.pid);
            rss_max = rss0;
            double s = 0;
            walk(port, "bench", pwd, root, &s, 1000, y.pid, &rss_max);
        } else {
            fprintf(stderr, "yxd did not start (see %s/yxd.out)\n", dir.c_str());
        }
    }
    auto rate = [&](double s) { return s > 0 ? double(want) / s : -1; };
    printf("%-34s %12s %10s\n", "", "entries/s", "seconds");
    printf("%-34s %12.0f %10.3f\n", "yxd walk, no rules", rate(plain), plain);
    printf("%-34s %12.0f %10.3f\n", "yxd walk, allow and deny rules", rate(ruled), ruled);
    printf("%-34s %12.0f %10.3f\n", "find -printf", rate(find_s), find_s);
    if (plain > 0 && find_s > 0)
        printf("no rules: yxd/find = %.2fx (target >= 0.50x)\n", find_s / plain);
    if (ruled > 0 && find_s > 0)
        printf("rules: yxd/find = %.2fx (target >= 0.50x)\n", find_s / ruled);
    printf("resident memory while a slow reader drains: %+lld KiB (target < 65536)\n",
           (long long)rss_max - (long long)rss0);
    fs::remove_all(dir);
    return plain > 0 && ruled > 0 ? 0 : 1;
}

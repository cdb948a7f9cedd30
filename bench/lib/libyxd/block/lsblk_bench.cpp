// The block-device listing against lsblk -J -b in the same run: on this
// host, and on a fixture tree of 300 candidate devices (regular files found
// through /proc/partitions, the fixed names and the globs, 40 of them
// mounted) plus 20 virtual devices. Each side runs YXD_BENCH_LSBLK_ROUNDS
// times (default 20), alternately; the best counts. Every listing of ours
// is checked for its device count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/sysinfo.h"
#include "libyxd/block/lsblk.h"
#include "libyxd/block/vdev.h"

namespace fs = std::filesystem;

namespace
{

const int ROUNDS = getenv("YXD_BENCH_LSBLK_ROUNDS") ? atoi(getenv("YXD_BENCH_LSBLK_ROUNDS")) : 20;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int count_devices(const char *text)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, "].name=[")); p++)
        n++;
    return n;
}

struct fixture {
    fs::path dir;
    int devices = 0;
    fixture()
    {
        log2_set_level(nullptr, LOG_LV_ERR);
        std::string tmpl = (fs::temp_directory_path() / "yxd_lsblk_bench_XXXXXX").string();
        dir = mkdtemp(tmpl.data()) ? tmpl : "/tmp/yxd_lsblk_bench";
        fs::create_directories(dir / "dev/mapper");
        fs::create_directories(dir / "proc");
        fs::create_directories(dir / "etc");
        fs::create_directories(dir / "mnt");
        std::ofstream parts(dir / "proc/partitions"), mtab(dir / "etc/mtab");
        parts << "major minor  #blocks  name\n\n";
        auto dev = [&](const std::string &name) {
            std::ofstream(dir / "dev" / name) << std::string(4096, 'x');
            devices++;
        };
        // 100 partitions named in /proc/partitions, 40 of them mounted.
        for (int i = 0; i < 100; i++) {
            std::string name = "sdz" + std::to_string(i);
            parts << "   8 " << i << " 4 " << name << "\n";
            dev(name);
            if (i < 40) {
                fs::create_directories(dir / "mnt" / name);
                mtab << "/dev/" << name << " " << (dir / "mnt" / name).string() << " ext4 rw 0 0\n";
            }
        }
        // 200 more through the fixed names and the globs.
        for (char a = 'a'; a <= 'z'; a++)
            dev(std::string("sd") + a);
        for (char a = 'a'; a <= 'f'; a++)
            for (char b = 'a'; b <= 'z'; b++)
                if (devices < 290) dev(std::string("sd") + a + b);
        for (int i = 0; devices < 300; i++)
            dev("mapper/vg-lv" + std::to_string(i));
        parts.close();
        mtab.close();
        std::ofstream conf(dir / "vdev.json");
        conf << "{\"dev\": [";
        for (int i = 0; i < 20; i++)
            conf << (i ? "," : "") << "{\"name\": \"/dev/vdev/b" << i
                 << "\", \"type\": \"zero\", \"size\": \"1G\"}";
        conf << "]}";
        conf.close();
        devices += 20;
    }
    ~fixture() { fs::remove_all(dir); }
    void use(bool on)
    {
        if (on) {
            os_sysinfo_set_roots((dir / "proc").c_str(), (dir / "sys").c_str(),
                                 (dir / "etc").c_str());
            lsblk_set_dev_root(dir.c_str());
            vdev_init((dir / "vdev.json").c_str());
        } else {
            vdev_exit();
            os_sysinfo_set_roots(nullptr, nullptr, nullptr);
            lsblk_set_dev_root(nullptr);
        }
    }
};

double run_cmd(const std::string &cmd)
{
    double t0 = now();
    int rc = std::system((cmd + " > /dev/null 2>&1").c_str());
    return rc == 0 ? now() - t0 : -1;
}

void BM_lsblk(benchmark::State &state, bool on_fixture)
{
    static fixture fx;
    fx.use(on_fixture);
    double best = -1, peer_best = -1;
    int listed = 0;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            double t0 = now();
            char *text = lsblk_list();
            double t = now() - t0;
            listed = text ? count_devices(text) : 0;
            os_free(text);
            if (on_fixture && listed != fx.devices) {
                state.SkipWithError("wrong device count");
                fx.use(false);
                return;
            }
            if (best < 0 || t < best) best = t;
            double p = run_cmd("lsblk -J -b");
            if (p > 0 && (peer_best < 0 || p < peer_best)) peer_best = p;
        }
        state.SetIterationTime(best);
    }
    fx.use(false);
    state.counters["devices"] = listed;
    state.counters["ms"] = best * 1e3;
    state.counters["lsblk_ms"] = peer_best * 1e3;
    state.counters["ratio"] = peer_best > 0 ? peer_best / best : 0;
}

} // namespace

BENCHMARK_CAPTURE(BM_lsblk, host, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_lsblk, fixture_300_20, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Loading an ini file of 20,000 entries and looking up every key, against
// python3's configparser reading and querying the same file in the same
// run (timed inside python, without the interpreter's start).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libpal/log/log2.h"

namespace
{

constexpr int SECTIONS = 200;
constexpr int KEYS = 100;

struct fixture {
    std::string dir, ini, script;
    std::vector<std::pair<std::string, std::string>> keys;

    fixture()
    {
        char tpl[] = "/tmp/yxd_conf_bench_XXXXXX";
        if (!mkdtemp(tpl)) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tpl;
        ini = dir + "/big.ini";
        script = dir + "/peer.py";
        std::ofstream f(ini);
        f << "; generated\n";
        for (int s = 0; s < SECTIONS; s++) {
            f << "\n[section_" << s << "]\n";
            for (int k = 0; k < KEYS; k++) {
                f << "key_" << k << " = value " << s << "/" << k << " ; note\n";
                keys.emplace_back("section_" + std::to_string(s), "key_" + std::to_string(k));
            }
        }
        std::ofstream(script) << "import configparser, sys, time\n"
                                 "rounds = int(sys.argv[2])\n"
                                 "t0 = time.perf_counter()\n"
                                 "for _ in range(rounds):\n"
                                 "    c = configparser.ConfigParser(interpolation=None,\n"
                                 "        inline_comment_prefixes=(';', '#'))\n"
                                 "    c.optionxform = str\n"
                                 "    c.read(sys.argv[1], encoding='utf-8-sig')\n"
                                 "    n = 0\n"
                                 "    for s in c.sections():\n"
                                 "        for k in c[s]:\n"
                                 "            n += len(c[s][k])\n"
                                 "print((time.perf_counter() - t0) / rounds)\n";
    }
    ~fixture() { (void)!system(("rm -rf " + dir).c_str()); }
};

fixture &fx()
{
    static fixture f;
    return f;
}

void BM_conf_ours(benchmark::State &state)
{
    log2_set_level(nullptr, LOG_LV_ERR);
    fixture &f = fx();
    for (auto _ : state) {
        conf_handle *h = conf_load(f.ini.c_str());
        size_t n = 0;
        for (auto &[s, k] : f.keys)
            n += strlen(conf_get_string(h, s.c_str(), k.c_str(), ""));
        benchmark::DoNotOptimize(n);
        conf_close(h);
    }
    state.counters["rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_conf_ours)->Name("load_20000_and_query/ours")->Unit(benchmark::kMillisecond);

void BM_conf_peer(benchmark::State &state)
{
    fixture &f = fx();
    for (auto _ : state) {
        std::string cmd = "/usr/bin/python3 " + f.script + " " + f.ini + " 3";
        FILE *p = popen(cmd.c_str(), "r");
        double secs = 0;
        if (!p || fscanf(p, "%lf", &secs) != 1) {
            state.SkipWithError("python3 configparser did not run");
            if (p) pclose(p);
            return;
        }
        pclose(p);
        state.SetIterationTime(secs);
    }
    state.counters["rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_conf_peer)
    ->Name("load_20000_and_query/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

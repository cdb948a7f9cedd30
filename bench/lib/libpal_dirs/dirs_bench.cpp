// Listing speed over one directory of many empty files (default 100,000;
// YXD_BENCH_DIRS_FILES sets the count) on one file system, warm cache, in
// the same run as the peers:
//   - an os_opendir/os_readdir loop (flags 0), which stats every entry,
//   - the sorted walk os_lsdir_iterative_sort (flags 0),
// against `find DIR -mindepth 1 -maxdepth 1 -printf '%y %s %T@ %f\n'`
// (which also stats every entry) and `ls -f DIR` (which does not). Each
// side runs YXD_BENCH_DIRS_ROUNDS times (default 5), alternately; the best
// counts. The sorted walk also reports its peak memory growth, measured in
// a child process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "libpal/os/os_dir.h"

namespace
{

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const int ROUNDS = getenv("YXD_BENCH_DIRS_ROUNDS") ? atoi(getenv("YXD_BENCH_DIRS_ROUNDS")) : 5;

struct bench_dir {
    std::string dir;
    size_t count = 0;

    bench_dir()
    {
        const char *n = getenv("YXD_BENCH_DIRS_FILES");
        count = size_t(n ? atol(n) : 100000);
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "yxd_dirs_bench_XXXXXX").string();
        dir = mkdtemp(tmpl.data()) ? tmpl : "";
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        char name[32];
        for (size_t i = 0; i < count; ++i) {
            snprintf(name, sizeof name, "file_%08zu.dat", (i * 7919) % count);
            int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) close(fd);
        }
        close(dfd);
        std::system(("ls -f " + dir + " > /dev/null").c_str()); // warm cache
    }
    ~bench_dir() { std::filesystem::remove_all(dir); }
};

bench_dir &fixture()
{
    static bench_dir d;
    return d;
}

double run_cmd(const std::string &cmd)
{
    double t0 = now();
    int rc = std::system((cmd + " > /dev/null 2>&1").c_str());
    return rc == 0 ? now() - t0 : -1;
}

double readdir_pass()
{
    double t0 = now();
    os_dir *d = os_opendir(fixture().dir.c_str());
    if (!d) return -1;
    size_t n = 0;
    while (os_dirent *e = os_readdir(d))
        n += e->stat.type != 0;
    os_closedir(d);
    double t = now() - t0;
    return n == fixture().count + 2 ? t : -1;
}

int32_t count_entries(const char *, int32_t event, int32_t, void *, void *user)
{
    if (event == OS_LSDIR_ENTRY) ++*static_cast<size_t *>(user);
    return 0;
}

double walk_pass()
{
    size_t n = 0;
    double t0 = now();
    os_lsdir_iterative_sort(fixture().dir.c_str(), 0, nullptr, 0, count_entries, &n);
    double t = now() - t0;
    return n == fixture().count ? t : -1;
}

// kB of VmHWM in /proc/self/status.
long hwm_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "VmHWM:", 6)) kb = atol(line + 6);
    fclose(f);
    return kb;
}

// Peak memory growth of one sorted walk, in a child so that nothing the
// benchmark held before counts; MiB, or -1.
double walk_peak_mib()
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long before = hwm_kb();
        size_t n = 0;
        os_lsdir_iterative_sort(fixture().dir.c_str(), 0, nullptr, 0, count_entries, &n);
        long grown = hwm_kb() - before;
        if (write(fds[1], &grown, sizeof grown) != sizeof grown) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long grown = -1;
    if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return grown < 0 ? -1 : double(grown) / 1024;
}

void pair(benchmark::State &state, const std::function<double()> &ours)
{
    const std::string &dir = fixture().dir;
    const std::string find =
        "find " + dir + " -mindepth 1 -maxdepth 1 -printf '%y %s %T@ %f\\n'";
    const std::string ls = "ls -f " + dir;
    double best = -1, find_best = -1, ls_best = -1;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            double t = ours();
            if (t < 0) {
                state.SkipWithError("pass failed");
                return;
            }
            if (best < 0 || t < best) best = t;
            double p = run_cmd(find);
            if (p > 0 && (find_best < 0 || p < find_best)) find_best = p;
            p = run_cmd(ls);
            if (p > 0 && (ls_best < 0 || p < ls_best)) ls_best = p;
        }
        state.SetIterationTime(best);
    }
    const double n = double(fixture().count);
    state.counters["entries/s"] = n / best;
    state.counters["find_entries/s"] = find_best > 0 ? n / find_best : 0;
    state.counters["ls_entries/s"] = ls_best > 0 ? n / ls_best : 0;
    state.counters["ratio_find"] = find_best > 0 ? find_best / best : 0;
    state.counters["ratio_ls"] = ls_best > 0 ? ls_best / best : 0;
}

void BM_readdir(benchmark::State &state)
{
    pair(state, readdir_pass);
}

void BM_sorted_walk(benchmark::State &state)
{
    // Measured before any walk ran here, so that no heap left by one is
    // reused.
    double peak = walk_peak_mib();
    pair(state, walk_pass);
    state.counters["peak_MiB"] = peak;
}

} // namespace

BENCHMARK(BM_readdir)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sorted_walk)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

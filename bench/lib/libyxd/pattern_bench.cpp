// Name patterns a client sends, priced in the built yxd's processor time on
// loopback, each beside the same work without a pattern in the same run.
//
//  - opendir2 and readdir2 (batches of 1 MiB, codec "none") of a directory
//    of 3,000 names of 245 bytes ('a' runs and a number), with the worst
//    patterns that fit the request bound: an unclosed class, fifty long
//    classes, '?' only, "*a" repeated, sixteen "*" + 240 'a' + "b", sixteen
//    patterns whose middles need the whole name, and "*[xy]*" repeated; no
//    name matches any of them. Beside it the listing without a pattern.
//  - a listing walk (ioctl2 10120, mode 2) over a tree 16 directories deep
//    of 240-byte names (paths near 3,900 bytes, 3,200 entries), with worst
//    include and exclude lists of files and an exclude list of directories
//    (every file dropped, every directory entered), drained with answers of
//    1 MiB. Beside it the walk without lists.
// The figure of a case is the daemon's processor time (its threads' time on
// a processor, /proc/PID/task/TID/schedstat) from the first request to the
// last answer, the median of YXD_BENCH_PATTERN_RUNS runs (default 3); the
// entries that come back are counted and checked. YXD_BENCH_PATTERN_BYTES
// (default 4096, the bound) sets the length the patterns are built to;
// YXD_BENCH_PATTERN_WALK=0 leaves the walks out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_client.h"
#include "libpal/basic/pl_init.h"
#include "libyxd/proto/yxd_proto.h"

namespace fs = std::filesystem;
using namespace yxd_bench;

namespace
{

// The processor time of the daemon's threads, by thread, in nanoseconds
// (/proc/PID/task/TID/schedstat).
std::map<std::string, uint64_t> thread_ns(pid_t pid)
{
    std::map<std::string, uint64_t> out;
    std::error_code ec;
    for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(t.path() / "schedstat");
        uint64_t ns = 0;
        if (f >> ns) out[t.path().filename().string()] = ns;
    }
    return out;
}

// The daemon's processor time from start() to stop(), in seconds: what its
// threads alive at the stop spent since the start (or since they began).
struct cpu_meter {
    pid_t pid;
    std::map<std::string, uint64_t> at_start;
    void start() { at_start = thread_ns(pid); }
    double stop() const
    {
        uint64_t ns = 0;
        for (const auto &[tid, now] : thread_ns(pid)) {
            auto it = at_start.find(tid);
            ns += now - (it == at_start.end() ? 0 : std::min(now, it->second));
        }
        return double(ns) / 1e9;
    }
};

std::string times(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

// unit repeated, joined by sep, as long as it fits in bytes.
std::string repeat_to(const std::string &unit, const std::string &sep, size_t bytes)
{
    std::string out = unit;
    while (out.size() + sep.size() + unit.size() <= bytes)
        out += sep + unit;
    return out;
}

// n copies of unit joined by sep.
std::string join_n(const std::string &unit, const std::string &sep, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += (i ? sep : "") + unit;
    return out;
}

struct pattern_case {
    std::string name;
    std::string pattern;
};

// The opendir patterns at the bound of B bytes.
std::vector<pattern_case> dir_patterns(size_t B)
{
    std::vector<pattern_case> v;
    v.push_back({"unclosed class *[aaa...", "*[" + std::string(B - 2, 'a')});
    // "*" + 50 x ("[" + b... + "a]") + "c", the first class padded to B.
    size_t per = (B - 2) / 50;
    std::string cls = "[" + std::string(per - 3, 'b') + "a]";
    std::string classes = times(cls, 50);
    classes.insert(1, std::string(B - 2 - classes.size(), 'b'));
    v.push_back({"fifty long classes", "*" + classes + "c"});
    v.push_back({"'?' only", std::string(B, '?')});
    v.push_back({"*a repeated", times("*a", B / 2)});
    v.push_back({"16 x *aaa...ab", join_n("*" + std::string(240, 'a') + "b", "|", 16)});
    std::string middles;
    for (size_t i = 0; i < 16; i++)
        middles += (i ? "|*" : "*") + std::string(120 - i, 'a') + "c" + std::string(121 + i, 'a') +
                   "*";
    v.push_back({"16 x *aaa...caaa...*", middles});
    v.push_back({"*[xy]* repeated", repeat_to("*[xy]*", "|", B)});
    return v;
}

struct list_case {
    std::string name;
    std::string fil, fel, dil, del;
};

std::vector<list_case> walk_lists(size_t B)
{
    // Items are tab-separated (a listing drops repeated ones), patterns of
    // an item '|'-separated.
    auto items = [](char mid) {
        std::string out;
        for (size_t i = 0; i < 16; i++)
            out += (i ? "\t*" : "*") + std::string(120 - i, 'a') + mid + std::string(115 + i, 'a') +
                   "*";
        return out;
    };
    std::string fel = items('c'), fil = items('d');
    std::vector<list_case> v;
    v.push_back({"16 long items", fil, fel, "", fel});
    v.push_back({"*[xy]* repeated", repeat_to("*[vw]*", "|", B), repeat_to("*[xy]*", "|", B), "",
                 repeat_to("*[xy]*", "|", B)});
    std::string unclosed = "*[" + std::string(B - 2, 'a');
    v.push_back({"unclosed classes", unclosed, unclosed, "", unclosed});
    return v;
}

// A text as an escaped field of the open: backslashes and tabs escaped.
std::string esc(const std::string &s)
{
    std::string out;
    for (char ch : s)
        out += ch == '\\' ? "\\\\" : ch == '\t' ? "\\t" : std::string(1, ch);
    return out;
}

// A listing walk of root with the lists; the entry lines, or -1. The meter
// stops at the end record, before the close (its worker is still there).
int64_t walk(client &c, const std::string &root, const list_case &l, cpu_meter *m, double *cpu)
{
    std::string args = esc(root) + "\t200\t60000\t" + esc(l.fil) + "\t" + esc(l.fel) + "\t" +
                       esc(l.dil) + "\t" + esc(l.del) + "\t\t\t0";
    if (ioctl2(c, 0, YXD_IOCTL2_RDIR_OPEN, args, 0, nullptr) != 0) return -1;
    int64_t lines = 0;
    std::string d, tail;
    for (;;) {
        if (ioctl2(c, 0, YXD_IOCTL2_RDIR_READ_DLIST, "", 1 << 20, &d) != 0 || d.empty()) return -1;
        if (walk_answer(d, &lines, &tail)) break;
    }
    *cpu = m->stop();
    ioctl2(c, 0, YXD_IOCTL2_RDIR_CLOSE, "", 0, nullptr);
    return lines;
}

double median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct row {
    std::string what;
    double cpu = -1, wall = -1;
    std::string note;
};

// Runs one case runs times: the medians of the daemon's processor time and
// of the wall time; -1 when a run failed or counted other than want. once
// (note, meter, processor time) returns the entries, its time taken by the
// meter (already started) or set by itself.
template <class F> row measure(const std::string &what, pid_t pid, int runs, int64_t want, F once)
{
    row r{what};
    std::vector<double> cpu, wall;
    for (int i = 0; i < runs; i++) {
        cpu_meter m{pid, {}};
        double used = -1;
        const double t0 = bench_now();
        m.start();
        int64_t got = once(&r.note, &m, &used);
        if (used < 0) used = m.stop();
        const double t1 = bench_now();
        if (got != want) {
            if (r.note.empty())
                r.note = "got " + std::to_string(got) + " entries, want " + std::to_string(want);
            return r;
        }
        cpu.push_back(used);
        wall.push_back(t1 - t0);
    }
    r.cpu = median(cpu);
    r.wall = median(wall);
    return r;
}

void print_rows(const char *title, const std::vector<row> &rows, double target)
{
    printf("\n%s\n%-36s %10s %10s %10s\n", title, "", "cpu s", "wall s", "ratio");
    const double peer = rows.empty() ? -1 : rows[0].cpu;
    for (const row &r : rows) {
        printf("%-36s %10.4f %10.4f ", r.what.c_str(), r.cpu, r.wall);
        if (r.cpu >= 0 && peer > 0)
            printf("%9.2fx", r.cpu / peer);
        else
            printf("%10s", "-");
        if (&r != &rows[0] && r.cpu >= 0)
            printf("  (target <= %.1f s: %s)", target, r.cpu <= target ? "met" : "MISSED");
        printf("%s%s\n", r.note.empty() ? "" : "  ", r.note.c_str());
    }
}

} // namespace

int main()
{
    pl_init();
    libnet_init();
    const char *b_env = getenv("YXD_BENCH_PATTERN_BYTES");
    const size_t B = b_env ? size_t(strtoull(b_env, nullptr, 10)) : 4096;
    const char *r_env = getenv("YXD_BENCH_PATTERN_RUNS");
    const int runs = r_env ? std::max(1, atoi(r_env)) : 3;
    if (B < 256) {
        fprintf(stderr, "YXD_BENCH_PATTERN_BYTES: at least 256\n");
        return 2;
    }
    std::string dir = bench_scratch_dir("yxd_pattern_bench");
    // 3,000 names of 245 bytes.
    std::string names = dir + "/names";
    fs::create_directories(names);
    for (int i = 0; i < 3000; i++) {
        char num[8];
        snprintf(num, sizeof num, "%05d", i);
        std::ofstream(names + "/" + std::string(240, 'a') + num);
    }
    // 16 directories deep, 240-byte names, 3,200 entries.
    std::string root = dir + "/tree", at = root;
    for (int level = 0; level < 16; level++) {
        fs::create_directories(at);
        int files = level < 15 ? 199 : 200;
        for (int i = 0; i < files; i++) {
            char num[8];
            snprintf(num, sizeof num, "%04d", i);
            std::ofstream(at + "/" + std::string(236, 'a') + num);
        }
        char num[8];
        snprintf(num, sizeof num, "%03d", level + 1);
        at += "/" + std::string(237, 'a') + num;
    }
    printf("patterns of %zu bytes; %d runs a case; daemon processor time (median)\n", B, runs);

    yxd_conf conf(dir);
    std::vector<row> dir_rows, walk_rows;
    {
        server y({YXD_BIN, "-q", "-c", conf.ini, "-l", "err"}, dir + "/yxd.out");
        if (!wait_port(conf.port)) {
            fprintf(stderr, "yxd did not start (see %s/yxd.out)\n", dir.c_str());
            return 1;
        }
        client c;
        if (!yxd_login(c, conf.port, false, "none", "bench", conf.pwd)) {
            fprintf(stderr, "login failed\n");
            return 1;
        }
        auto list = [&](const std::string &pattern) {
            return [&c, &names, pattern](std::string *note, cpu_meter *, double *) -> int64_t {
                uint64_t n = 0;
                int32_t eno = 0;
                if (yxd_list(c, names, 1 << 20, &n, pattern, "none", &eno) < 0) {
                    *note = "refused: errno " + std::to_string(eno);
                    return -1;
                }
                return int64_t(n);
            };
        };
        dir_rows.push_back(measure("no pattern", y.pid, runs, 3002, list("")));
        for (const pattern_case &p : dir_patterns(B))
            dir_rows.push_back(measure(p.name + " (" + std::to_string(p.pattern.size()) + " B)",
                                       y.pid, runs, 0, list(p.pattern)));
        auto walker = [&](const list_case &l) {
            return [&c, &root, l](std::string *, cpu_meter *m, double *cpu) {
                return walk(c, root, l, m, cpu);
            };
        };
        const char *w_env = getenv("YXD_BENCH_PATTERN_WALK");
        if (!w_env || atoi(w_env) != 0) {
            walk_rows.push_back(measure("no lists", y.pid, runs, 3200, walker(list_case{})));
            for (const list_case &l : walk_lists(B))
                walk_rows.push_back(measure(l.name, y.pid, runs, 15, walker(l)));
        }
    }
    print_rows("opendir2 + readdir2 of 3,000 names of 245 bytes (ratio to no pattern)", dir_rows,
               0.5);
    print_rows("listing walk of 3,200 entries 16 deep (ratio to no lists)", walk_rows, 1.0);
    fs::remove_all(dir);
    for (const row &r : dir_rows)
        if (r.cpu < 0 && r.note.rfind("refused", 0) != 0) return 1;
    for (const row &r : walk_rows)
        if (r.cpu < 0) return 1;
    return 0;
}

// Runs the benchmarks and prints, for every "<case>/ours" run, the ratio of
// its "rate" counter to that of "<case>/peer" from the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median")
                continue;
            auto it = r.counters.find("rate");
            if (it == r.counters.end())
                continue;
            std::string name = r.benchmark_name();
            // Strip the "/real_time", "/manual_time" and aggregate suffixes.
            for (const char *suffix : {"_median", "/min_time", "/iterations", "/manual_time", "/real_time"}) {
                auto pos = name.find(suffix);
                if (pos != std::string::npos)
                    name.erase(pos);
            }
            rates_[name] = it->second.value;
        }
    }

    void print_ratios() const
    {
        printf("\n%-48s %14s %14s %8s\n", "case", "ours/s", "peer/s", "ratio");
        for (const auto &[name, rate] : rates_) {
            auto pos = name.rfind("/ours");
            if (pos == std::string::npos)
                continue;
            std::string base = name.substr(0, pos);
            std::string rest = name.substr(pos + 5);
            auto peer = rates_.find(base + "/peer" + rest);
            if (peer == rates_.end() || peer->second <= 0)
                continue;
            printf("%-48s %14.0f %14.0f %8.2f\n", (base + rest).c_str(), rate, peer->second,
                   rate / peer->second);
        }
    }

  private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

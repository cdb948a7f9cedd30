#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock_scope.h"
#include "common/log_capture.h"
#include "lib/libpal/os/sysinfo_fixture.h"
#include "libpal/memory/mem.h"
#include "libpal/os/sysinfo.h"

using namespace sysinfo_fixture;

namespace
{

std::vector<uint32_t> sleeps; // ms
void record_sleep(uint64_t us)
{
    sleeps.push_back(static_cast<uint32_t>(us / 1000));
}

// A meminfo fixture that makes os_mem_usage report pct.
std::string meminfo_at(int pct)
{
    uint64_t total_kb = os_mem_total() / 1024;
    uint64_t avail_kb = total_kb * static_cast<uint64_t>(100 - pct) / 100;
    return "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree:        1 kB\n" +
           "MemAvailable:   " + std::to_string(avail_kb) + " kB\n";
}

} // namespace
TEST(os_mem, memory_figures_match_getconf_and_meminfo)
{
    uint64_t pages = std::stoull(peer_line({"getconf", "_PHYS_PAGES"}));
    uint64_t size = std::stoull(peer_line({"getconf", "PAGESIZE"}));
    EXPECT_EQ(os_mem_total(), pages * size);
    uint64_t avail = os_mem_available();
    EXPECT_GT(avail, 0u);
    EXPECT_LE(avail, os_mem_total());
    int32_t usage = os_mem_usage();
    EXPECT_GE(usage, 0);
    EXPECT_LE(usage, 100);
    std::string text = os_mem_text();
    EXPECT_NE(text.find(" PS=" + std::to_string(mem_pagesize)), std::string::npos) << text;

    fixture_roots fx;
    EXPECT_EQ(os_mem_available(), 0u); // no meminfo
    EXPECT_EQ(os_mem_usage(), 100);
    fx.put("proc/meminfo", "MemTotal: 100 kB\nMemAvailable:     123 kB\n");
    EXPECT_EQ(os_mem_available(), 123u * 1024);
    fx.put("proc/meminfo", "MemTotal: 100 kB\n");
    EXPECT_EQ(os_mem_available(), 0u);
    fx.put("proc/meminfo", meminfo_at(37));
    EXPECT_EQ(os_mem_usage(), 37);
}

TEST(os_mem, memory_throttle)
{
    fixture_roots fx;
    clock_scope clock(pl_clock_source{nullptr, nullptr, record_sleep});
    struct row {
        int usage, threshold;
        std::vector<uint32_t> want;
    };
    const row rows[] = {
        {90, 80, {400}},   {79, 80, {}},     {80, 80, {200}},
        {100, 80, {1000}}, {95, 60, {2000}}, {85, 0, {250}}, // threshold below 1: 80
    };
    for (const row &r : rows) {
        fx.put("proc/meminfo", meminfo_at(r.usage));
        os_mem_guard g{};
        g.threshold_pct = r.threshold;
        sleeps.clear();
        os_mem_check_usage_sleep(&g);
        EXPECT_EQ(sleeps, r.want) << r.usage << "% over " << r.threshold;
        EXPECT_EQ(g.check_ms, 500);
        EXPECT_EQ(g.log_ms, 15000);
        // Within the check interval nothing is looked at again.
        sleeps.clear();
        g.check_ms = 60000;
        os_mem_check_usage_sleep(&g);
        EXPECT_TRUE(sleeps.empty());
    }
    // The log line comes at most once per log interval.
    fx.put("proc/meminfo", meminfo_at(90));
    log_capture cap;
    os_mem_guard g{};
    g.check_ms = 1;
    g.log_ms = 60000;
    for (int i = 0; i < 3; i++) {
        g.last_check_ms = 0;
        os_mem_check_usage_sleep(&g);
    }
    int lines = 0;
    for (const auto &l : cap.lines())
        lines += l.text.find("mem_usage=90% sleep 400 ms ...") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

#include "libpal/os/sysinfo.h"

#include <gtest/gtest.h>

TEST(sysinfo, device_model_of_memory_devices)
{
    struct row {
        const char *path;
        const char *model;
    };
    // The three names are compared whole; ordinary files have no model.
    const row rows[] = {{"/dev/mem", "PhysicalMemory"},
                        {"/dev/pmem", "PhysicalMemory"},
                        {"/dev/ram", "PhysicalMemory"},
                        {"/dev/ram0", ""},
                        {"/dev/memory", ""},
                        {"/tmp/x", ""}};
    for (const row &r : rows) {
        char out[128] = "";
        EXPECT_EQ(os_dev_get_model(-1, out, sizeof out, r.path), 0);
        EXPECT_STREQ(out, r.model) << r.path;
    }
    char small[5] = "";
    os_dev_get_model(-1, small, sizeof small, "/dev/mem");
    EXPECT_STREQ(small, "Phys");
}

// ---- memory, the system summary, distribution and architecture ----

#include <unistd.h>

#include <vector>

#include "common/log_capture.h"
#include "lib/libpal/os/proc_peer.h"
#include "libpal/memory/mem.h"

namespace {

std::string peer_line(const std::vector<std::string> &args)
{
    std::string out;
    EXPECT_EQ(run_peer(args, "", &out), 0) << args[0];
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Fixture roots for the /proc, /sys and /etc readers, reset at the end.
struct fixture_roots {
    proc_peer::temp_dir dir;
    fixture_roots()
    {
        os_sysinfo_set_roots((dir / "proc").c_str(), (dir / "sys").c_str(), (dir / "etc").c_str());
    }
    ~fixture_roots() { os_sysinfo_set_roots(nullptr, nullptr, nullptr); }
    void put(const std::string &rel, const std::string &text) { proc_peer::write_file(dir / rel, text); }
};

std::vector<uint32_t> sleeps;
void record_sleep(uint32_t ms)
{
    sleeps.push_back(ms);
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

TEST(sysinfo, memory_figures_match_getconf_and_meminfo)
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

TEST(sysinfo, memory_throttle)
{
    fixture_roots fx;
    os_mem_set_sleep_hook(record_sleep);
    struct row {
        int usage, threshold;
        std::vector<uint32_t> want;
    };
    const row rows[] = {
        {90, 80, {400}}, {79, 80, {}}, {80, 80, {200}}, {100, 80, {1000}}, {95, 60, {2000}},
        {85, 0, {250}}, // threshold below 1: 80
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
    os_mem_set_sleep_hook(nullptr);
}

TEST(sysinfo, system_summary_matches_uname)
{
    std::string peer = peer_line({"uname", "-s", "-n", "-r", "-v", "-m"});
    char buf[512];
    EXPECT_EQ(os_get_info(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), peer + " ");
    EXPECT_EQ(std::string(os_get_info_str()), peer);
    EXPECT_EQ(os_get_info_str(), os_get_info_str()); // the same kept text
    char small[6];
    EXPECT_EQ(os_get_info(small, sizeof small), 0);
    EXPECT_EQ(std::string(small), peer.substr(0, 5));

    std::string m = peer_line({"uname", "-m"});
    bool x86 = m.size() == 4 && m[0] == 'i' && m[3] == '6';
    EXPECT_EQ(std::string(os_get_arch()), x86 ? "x86" : m);
}

TEST(sysinfo, distribution_name)
{
    {
        fixture_roots fx;
        fx.put("etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n"
                                  "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n");
        fx.put("etc/redhat-release", "not this\n");
        EXPECT_STREQ(os_get_distrib(), "Ubuntu 22.04.3 LTS");
        fx.put("etc/lsb-release", "other\n");
        EXPECT_STREQ(os_get_distrib(), "Ubuntu 22.04.3 LTS"); // kept
    }
    {
        fixture_roots fx;
        fx.put("etc/redhat-release", "  CentOS Linux release 7.9.2009 (Core)\n");
        EXPECT_STREQ(os_get_distrib(), "CentOS Linux release 7.9.2009 (Core)");
    }
    {
        fixture_roots fx;
        fx.put("etc/lsb-release", "DISTRIB_ID=x\n");
        EXPECT_STREQ(os_get_distrib(), "unkown linux");
    }
    {
        fixture_roots fx;
        std::string longname(200, 'n');
        fx.put("etc/lsb-release", "DISTRIB_DESCRIPTION='" + longname + "'\n");
        EXPECT_EQ(std::string(os_get_distrib()), longname.substr(0, 63));
    }
}

// Memory figures and the memory throttle.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/os_sysroot.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_size.h"

uint64_t os_mem_total()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages < 0 || size < 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint64_t os_mem_available()
{
    FILE *f = fopen(os_sysroot_path(os_sysroot::proc, "/meminfo").c_str(), "re");
    if (!f) return 0;
    char line[256];
    uint64_t kb = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        if (strncmp(line, "MemAvailable:", 13) != 0) continue;
        unsigned long long v = 0;
        found = sscanf(line + 13, "%llu", &v) == 1;
        kb = v;
    }
    fclose(f);
    return found ? kb * 1024 : 0;
}

int32_t os_mem_usage()
{
    uint64_t total = os_mem_total();
    if (!total) return 0;
    uint64_t avail = os_mem_available();
    if (avail > total) avail = total;
    return static_cast<int32_t>((total - avail) * 100 / total);
}

const char *os_mem_text()
{
    static char text[128];
    static std::once_flag once;
    std::call_once(once, [] {
        char size[32];
        str_size_text_buf(mem_phys_total, 0, size, sizeof size);
        snprintf(text, sizeof text, "%s PS=%u", size, static_cast<unsigned>(mem_pagesize));
    });
    return text;
}

void os_mem_check_usage_sleep(os_mem_guard *g)
{
    PL_CHK_ASSERT_VOID(g);
    if (g->threshold_pct < 1) g->threshold_pct = 80;
    if (g->check_ms < 1) g->check_ms = 500;
    if (g->log_ms < 1) g->log_ms = 15000;
    uint64_t now = os_clock_ms();
    if (g->last_check_ms && now - g->last_check_ms < static_cast<uint64_t>(g->check_ms)) return;
    g->last_check_ms = now;
    int32_t usage = os_mem_usage();
    if (usage < g->threshold_pct) return;
    int64_t over = usage - g->threshold_pct;
    int64_t ms = 2 * (over * over + 100);
    if (ms > 2000) ms = 2000;
    pl_clock_sleep_us(static_cast<uint64_t>(ms) * 1000);
    now = os_clock_ms();
    if (!g->last_log_ms || now - g->last_log_ms >= static_cast<uint64_t>(g->log_ms)) {
        log_debug("mem_usage=%d%% sleep %d ms ...", usage, static_cast<int>(ms));
        g->last_log_ms = now;
    }
}

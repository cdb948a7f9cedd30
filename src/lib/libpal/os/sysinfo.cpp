// Device, file-system and system information: memory figures and the
// throttle, the operating-system summary, distribution and architecture.
#include "libpal/os/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/os_sysroot.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tools.h"

namespace
{

std::mutex state_mu; // the roots and the texts worked out once
std::string root_proc = "/proc", root_sys = "/sys", root_etc = "/etc";
std::string label_prog = "blkid";

char info_text[256];
bool info_known = false;
char distrib_text[64];
bool distrib_known = false;
char arch_text[16];
bool arch_known = false;

std::atomic<void (*)(uint32_t)> sleep_hook{nullptr};

} // namespace

std::string os_sysroot_path(os_sysroot root, const char *rest)
{
    std::lock_guard<std::mutex> g(state_mu);
    const std::string &base = root == os_sysroot::proc  ? root_proc
                              : root == os_sysroot::sys ? root_sys
                                                        : root_etc;
    return base + rest;
}

std::string os_sysroot_label_prog()
{
    std::lock_guard<std::mutex> g(state_mu);
    return label_prog;
}

void os_sysinfo_set_roots(const char *proc, const char *sys, const char *etc)
{
    std::lock_guard<std::mutex> g(state_mu);
    root_proc = proc ? proc : "/proc";
    root_sys = sys ? sys : "/sys";
    root_etc = etc ? etc : "/etc";
    info_known = distrib_known = arch_known = false;
}

void os_sysinfo_set_label_prog(const char *prog)
{
    std::lock_guard<std::mutex> g(state_mu);
    label_prog = prog ? prog : "blkid";
}

void os_mem_set_sleep_hook(void (*fn)(uint32_t ms))
{
    sleep_hook.store(fn);
}

// ---- memory ----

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
    auto hook = sleep_hook.load();
    if (hook)
        hook(static_cast<uint32_t>(ms));
    else
        os_sleep_ms(static_cast<uint32_t>(ms));
    now = os_clock_ms();
    if (!g->last_log_ms || now - g->last_log_ms >= static_cast<uint64_t>(g->log_ms)) {
        log_debug("mem_usage=%d%% sleep %d ms ...", usage, static_cast<int>(ms));
        g->last_log_ms = now;
    }
}

// ---- devices ----

int32_t os_dev_get_model(int32_t fd, char *out, uint32_t size, const char *path)
{
    PL_CHK_ASSERT(out && size, 0);
    if (path &&
        (!strcmp(path, "/dev/mem") || !strcmp(path, "/dev/pmem") || !strcmp(path, "/dev/ram")))
        str_safecopy_trunc(out, size, "PhysicalMemory");
    else
        os_dev_get_model_imp(fd, out, size, path);
    return 0;
}

// ---- the system ----

int32_t os_get_info(char *out, uint32_t size)
{
    PL_CHK_ASSERT(out && size, -1);
    struct utsname u;
    if (uname(&u) != 0) {
        out[0] = '\0';
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "uname error: ");
        return -1;
    }
    str_sprintf_s2(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version,
                   u.machine, "");
    return 0;
}

const char *os_get_info_str()
{
    std::lock_guard<std::mutex> g(state_mu);
    if (!info_known) {
        if (os_get_info(info_text, sizeof info_text) != 0) info_text[0] = '\0';
        str_trim(info_text);
        info_known = true;
    }
    return info_text;
}

const char *os_get_distrib()
{
    std::lock_guard<std::mutex> g(state_mu);
    if (distrib_known) return distrib_text;
    distrib_text[0] = '\0';
    if (FILE *f = fopen((root_etc + "/lsb-release").c_str(), "re")) {
        char line[1024];
        while (!distrib_text[0] && fgets(line, sizeof line, f)) {
            char *eq = strchr(line, '=');
            if (!eq) continue;
            *eq = '\0';
            if (strcmp(str_trim(line), "DISTRIB_DESCRIPTION") != 0) continue;
            str_safecopy_trunc(distrib_text, sizeof distrib_text, str_unquote(eq + 1));
        }
        fclose(f);
    }
    if (!distrib_text[0]) {
        if (FILE *f = fopen((root_etc + "/redhat-release").c_str(), "re")) {
            char text[4096];
            size_t n = fread(text, 1, sizeof text - 1, f);
            text[n] = '\0';
            fclose(f);
            str_safecopy_trunc(distrib_text, sizeof distrib_text, str_trim(text));
        }
    }
    if (!distrib_text[0]) str_safecopy_trunc(distrib_text, sizeof distrib_text, "unkown linux");
    distrib_known = true;
    return distrib_text;
}

const char *os_get_arch()
{
    std::lock_guard<std::mutex> g(state_mu);
    if (arch_known) return arch_text;
    struct utsname u;
    if (uname(&u) != 0) {
        LOG2_CALL_(LOG_LV_ERR | LOG_F_ERRNO, "uname error: ");
        return "unkown";
    }
    str_safecopy_trunc(arch_text, sizeof arch_text,
                       pl_glob_match("i??6", u.machine, false, false) ? "x86" : u.machine);
    arch_known = true;
    return arch_text;
}

// Device, file-system and system information: the device model entry point
// and the roots that the /proc, /sys and /etc readers use.
#include "libpal/os/sysinfo.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "libpal/os/assert.h"
#include "libpal/os/posix/os_sysroot.h"
#include "libpal/string/str_safe.h"

namespace
{

std::mutex roots_mu;
std::string root_proc = "/proc", root_sys = "/sys", root_etc = "/etc";
std::string label_prog = "blkid";
std::atomic<uint32_t> roots_generation{0};

} // namespace

std::string os_sysroot_path(os_sysroot root, const char *rest)
{
    std::lock_guard<std::mutex> g(roots_mu);
    const std::string &base = root == os_sysroot::proc  ? root_proc
                              : root == os_sysroot::sys ? root_sys
                                                        : root_etc;
    return base + rest;
}

std::string os_sysroot_label_prog()
{
    std::lock_guard<std::mutex> g(roots_mu);
    return label_prog;
}

uint32_t os_sysroot_generation()
{
    return roots_generation.load();
}

void os_sysinfo_set_roots(const char *proc, const char *sys, const char *etc)
{
    std::lock_guard<std::mutex> g(roots_mu);
    root_proc = proc ? proc : "/proc";
    root_sys = sys ? sys : "/sys";
    root_etc = etc ? etc : "/etc";
    roots_generation++;
}

void os_sysinfo_set_label_prog(const char *prog)
{
    std::lock_guard<std::mutex> g(roots_mu);
    label_prog = prog ? prog : "blkid";
}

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

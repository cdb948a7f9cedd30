// Program search and facts about the processor.
#include "libpal/os/os_misc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

namespace
{
std::atomic<int32_t> cpu_count{-1}; // -1: not yet known
}

int32_t os_cpu_count()
{
    int32_t n = cpu_count.load(std::memory_order_relaxed);
    if (n > 0) return n;
    long v = sysconf(_SC_NPROCESSORS_ONLN);
    if (v <= 0) v = sysconf(_SC_NPROCESSORS_CONF);
    if (v <= 0) v = 1;
    n = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    cpu_count.store(n, std::memory_order_relaxed);
    return n;
}

int32_t os_find_exe(const char *name, char *out, size_t size)
{
    PL_CHK_ASSERT(name && out && size, -1);
    char real[PATH_MAX];
    if (strchr(name, '/')) {
        str_safecopy_trunc(out, size, realpath(name, real) ? real : name);
        return 0;
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t pos = 0;
    while (name[0] && path) {
        size_t end = dirs.find(':', pos);
        std::string dir =
            dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(cand.c_str(), X_OK) == 0 && realpath(cand.c_str(), real)) {
            str_safecopy_trunc(out, size, real);
            return 0;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    str_safecopy_trunc(out, size, name);
    return -1;
}

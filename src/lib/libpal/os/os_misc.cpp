// Facts about the processor.
#include "libpal/os/os_misc.h"

#include <atomic>
#include <unistd.h>

namespace {
std::atomic<int32_t> cpu_count{-1}; // -1: not yet known
}

int32_t os_cpu_count()
{
    int32_t n = cpu_count.load(std::memory_order_relaxed);
    if (n > 0)
        return n;
    long v = sysconf(_SC_NPROCESSORS_ONLN);
    if (v <= 0)
        v = sysconf(_SC_NPROCESSORS_CONF);
    if (v <= 0)
        v = 1;
    n = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    cpu_count.store(n, std::memory_order_relaxed);
    return n;
}

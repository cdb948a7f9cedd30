// Which digest transforms the processor can run.
#include "libpal/hash/digest_cpu.h"

#include <atomic>
#include <cpuid.h>

namespace {

std::atomic<bool> g_force_portable{false};

bool cpu_has_sha_ext()
{
    static const bool has = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d))
            return false;
        const bool sse = (c & bit_SSSE3) && (c & bit_SSE4_1);
        if (!sse || !__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return false;
        return (b & bit_SHA) != 0;
    }();
    return has;
}

} // namespace

bool digest_use_sha_ext()
{
    return cpu_has_sha_ext() && !g_force_portable.load(std::memory_order_relaxed);
}

bool digest_portable_forced() { return g_force_portable.load(std::memory_order_relaxed); }

void pl_digest_force_portable(int on)
{
    g_force_portable.store(on != 0, std::memory_order_relaxed);
}

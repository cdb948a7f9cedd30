#include "libblock/bd_volume.h"

#include <atomic>

#include "libpal/string/str_safe.h"

namespace
{

std::atomic<bd_volume_range_proc> g_volume_range{nullptr};

} // namespace

void bd_set_volume_range_proc(bd_volume_range_proc proc)
{
    g_volume_range.store(proc);
}

int32_t bd_volume_range(const char *url, int32_t vol_idx, part_range *range, char *err)
{
    if (bd_volume_range_proc p = g_volume_range.load()) return p(url, vol_idx, range, err);
    if (err) str_safecopy(err, LIBPART_ERR_SIZE, "no partition layer");
    return -1;
}

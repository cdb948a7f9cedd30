#include "libpart/libpart.h"

#include <atomic>
#include <cstdio>

#include "libblock/bd_ptr.h"
#include "libblock/c_seek.h"
#include "liblog/log2.h"
#include "libpal/os/open_flags.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url.h"

namespace
{

std::atomic<libpart_range_proc> g_test_range{nullptr};

} // namespace

void libpart_test_range(libpart_range_proc proc)
{
    g_test_range = proc;
}

// A device without a partition table is one volume: the whole device.
int32_t libpart_get_volume_range(const char *url, int32_t vol_idx, part_range *range, char *err)
{
    if (err) err[0] = '\0';
    if (!range) return -1;
    if (libpart_range_proc p = g_test_range.load()) return p(url, vol_idx, range, err);
    char text[LIBPART_ERR_SIZE];
    bd_ptr dev(bd_open_errtext(url, PL_OF_RO | PL_OF_POPEN | PL_OF_BDEV, text));
    if (!dev) {
        if (os_unique_str shown{static_cast<char *>(os_malloc(URL_BUF_SIZE))})
            log_debug("open [%s] error: %s\n", url_log_fmt(url, shown.get()), text);
        if (err) str_safecopy_trunc(err, LIBPART_ERR_SIZE, text);
        return -1;
    }
    bd_dev_info info;
    if (bd_get_info(dev.get(), &info) != 0) {
        if (err) str_safecopy_trunc(err, LIBPART_ERR_SIZE, bd_errstr(dev.get()));
        return -1;
    }
    dev.reset();
    uint32_t ss = info.sector_size ? info.sector_size : 512;
    if (info.size < ss) {
        log_debug("size=%llu sector_bytes=%u\n", (unsigned long long)info.size, ss);
        if (err) str_safecopy(err, LIBPART_ERR_SIZE, "invalid image file size");
        return -1;
    }
    const int32_t count = 1;
    if (vol_idx < 1 || vol_idx > count) {
        if (err) snprintf(err, LIBPART_ERR_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx, count);
        return -1;
    }
    range->start = 0;
    range->length = info.size / ss * ss;
    return 0;
}

extern "C" void libpart_hooks_install()
{
    bd_set_volume_range_proc(libpart_get_volume_range);
}

namespace
{

[[maybe_unused]] const bool installed = (libpart_hooks_install(), true);

} // namespace

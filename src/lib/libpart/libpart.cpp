// The partition-table scan: opens the device whole, asks the scheme readers
// in turn (SGI, Amiga, Apple, DOS with GPT) and hands out the volume list;
// a device without a table is one volume.
#include "libpart/libpart.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "libblock/bd_ptr.h"
#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url.h"
#include "libpart/part_scan.h"

namespace
{

std::atomic<libpart_range_proc> g_test_range{nullptr};

void set_err(char *err, const char *text)
{
    if (err) str_safecopy_trunc(err, LIBPART_ERR_SIZE, text);
}

} // namespace

bool part_scan::add(uint64_t start, uint64_t count, const char *name)
{
    const uint64_t end = sectors();
    if (count == 0 || start >= end || count > end - start) {
        log_debug("volume start=%llu count=%llu beyond %llu sectors dropped\n",
                  (unsigned long long)start, (unsigned long long)count, (unsigned long long)end);
        return false;
    }
    part_entry e{};
    e.start = start;
    e.count = count;
    str_safecopy_trunc(e.name, sizeof(e.name), name ? name : "");
    list.push_back(e);
    return true;
}

int32_t part_scan::read_sector(uint64_t n)
{
    if (n >= sectors()) return -1;
    int32_t got = bd_pread(dev, sec.data(), sector_size, int64_t(n << sector_log2));
    if (got < 0) return -2;
    return uint32_t(got) == sector_size ? 0 : -1;
}

const char *libpart_kind_name(uint32_t kind)
{
    static const char *const names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "UNKOWN";
}

void libpart_free(part_list *list)
{
    if (!list) return;
    for (uint32_t i = 0; list->entries && i < list->count; i++)
        os_free(list->entries[i]);
    os_free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

int32_t libpart_get_dev(bd_dev *dev, part_list *out, char *err)
{
    if (err) err[0] = '\0';
    if (!dev || !out) return -1;
    memset(out, 0, sizeof(*out));
    bd_dev_info info;
    if (bd_get_info(dev, &info) != 0) {
        set_err(err, bd_errstr(dev));
        return -1;
    }
    part_scan s;
    s.dev = dev;
    s.size = info.size;
    s.sector_size = info.sector_size ? info.sector_size : 512;
    if (s.sector_size < 512 || (s.sector_size & (s.sector_size - 1)) || s.sector_size > 65536 ||
        info.size < s.sector_size) {
        log_debug("size=%llu sector_bytes=%u\n", (unsigned long long)info.size, info.sector_size);
        set_err(err, "invalid image file size");
        return -1;
    }
    s.sector_log2 = uint32_t(__builtin_ctz(s.sector_size));
    s.sec.resize(s.sector_size);

    if (strcmp(info.drv_name, "kmem") != 0) {
        struct reader {
            int32_t (*fn)(part_scan *);
            const char *name;
            uint32_t kind;
        };
        static const reader readers[] = {
            {dvh_get_parts, "dvh_get_parts", PART_KIND_DVH},
            {amiga_get_parts, "amiga_get_parts", PART_KIND_AMIGA},
            {apple_get_parts, "apple_get_parts", PART_KIND_APPLE},
            {dos_get_parts, "dos_get_parts", 0}, // sets MBR or GPT itself
        };
        for (const reader &r : readers) {
            if (!s.list.empty()) break;
            if (r.fn(&s) == -2) {
                log_debug("%s failed\n", r.name);
                set_err(err, s.err.empty() ? bd_errstr(dev) : s.err.c_str());
                return -2;
            }
            if (!s.list.empty() && r.kind) s.kind = r.kind;
        }
    }
    if (s.list.empty()) {
        s.kind = PART_KIND_VOLUME;
        s.add(0, s.sectors(), "disk or volume");
    }

    auto **entries = static_cast<part_entry **>(os_calloc(s.list.size(), sizeof(part_entry *)));
    if (!entries) {
        set_err(err, "out of memory");
        return -1;
    }
    for (size_t i = 0; i < s.list.size(); i++) {
        entries[i] = static_cast<part_entry *>(os_malloc(sizeof(part_entry)));
        if (!entries[i]) {
            part_list partial{entries, uint32_t(i), 0, 0, 0, nullptr, {}, {}};
            libpart_free(&partial);
            set_err(err, "out of memory");
            return -1;
        }
        *entries[i] = s.list[i];
    }
    out->entries = entries;
    out->count = uint32_t(s.list.size());
    out->size = s.size;
    out->sector_size = s.sector_size;
    out->kind = s.kind;
    out->kind_name = libpart_kind_name(s.kind);
    str_safecopy_trunc(out->drv_name, sizeof(out->drv_name), info.drv_name);
    str_safecopy_trunc(out->dev_info, sizeof(out->dev_info), info.info);
    return 0;
}

int32_t libpart_get(const char *path, part_list *out, char *err)
{
    if (err) err[0] = '\0';
    if (!path || !out) return -1;
    memset(out, 0, sizeof(*out));
    char text[LIBPART_ERR_SIZE];
    bd_ptr dev(bd_open_errtext(path, PL_OF_RO | PL_OF_POPEN | PL_OF_BDEV, text));
    if (!dev) {
        if (os_unique_str shown{static_cast<char *>(os_malloc(URL_BUF_SIZE))})
            log_debug("open [%s] error: %s\n", url_log_fmt(path, shown.get()), text);
        set_err(err, text);
        return -1;
    }
    return libpart_get_dev(dev.get(), out, err);
}

void libpart_test_range(libpart_range_proc proc)
{
    g_test_range = proc;
}

int32_t libpart_get_volume_range(const char *url, int32_t vol_idx, part_range *range, char *err)
{
    if (err) err[0] = '\0';
    if (!range) return -1;
    if (libpart_range_proc p = g_test_range.load()) return p(url, vol_idx, range, err);
    part_list list;
    if (libpart_get(url, &list, err) != 0) return -1;
    const int32_t count = int32_t(list.count);
    int32_t rc = -1;
    if (vol_idx < 1 || vol_idx > count) {
        if (err) snprintf(err, LIBPART_ERR_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx, count);
    } else {
        const part_entry &e = *list.entries[vol_idx - 1];
        range->start = e.start * list.sector_size;
        range->length = e.count * list.sector_size;
        rc = 0;
    }
    libpart_free(&list);
    return rc;
}

extern "C" void libpart_hooks_install()
{
    bd_set_volume_range_proc(libpart_get_volume_range);
}

namespace
{

[[maybe_unused]] const bool installed = (libpart_hooks_install(), true);

} // namespace

// Virtual test devices described in a JSON file.
#undef LOG_TAG
#define LOG_TAG "vdev"

#include "libyxd/block/vdev.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "libjsonfilter/jsonpath/json_filter_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/memory/random.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_local.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"

namespace
{

constexpr size_t NAME_BUF = 4096;
constexpr int KIND_SLOTS = 8;

const os_file_ops *g_kinds[KIND_SLOTS];

// The device table: normalised name -> vdev_info, sorted. Written while a
// description loads and at exit; read by every open through the resolver.
std::shared_mutex g_mu;
str_map *g_table;
std::atomic<uint32_t> g_count; // devices in the table, read without the lock as a hint

const os_file_resolver g_resolver = {"vdev", vdev_lookup_ops};

// One open device. pos is the position of every kind but "file", whose
// backing file keeps its own.
struct vdev_handle {
    vdev_info *dev;
    uint64_t pos;
    void *file;     // "file": the backing file's local handle
    int32_t reads;  // "file": the delay of the next sequential read, seconds
};

void dev_ref(vdev_info *d)
{
    pl_atomic_add(d->refs, 1, std::memory_order_relaxed);
}

// Drops a reference; the last one frees the device. errno survives.
void dev_unref(vdev_info *d)
{
    if (!d || pl_atomic_add(d->refs, -1, std::memory_order_acq_rel) != 0) return;
    const int e = errno;
    lbuf_exit(d->bad_ranges);
    os_free(d->delay_max);
    os_free(d->name);
    os_free(d);
    errno = e;
}

// A reference held until it is handed on.
using dev_ref_ptr = std::unique_ptr<vdev_info, pl_closer<dev_unref>>;

// The table's form of a name; "" when it does not fit.
void normalise(const char *name, char *out)
{
    out[0] = '\0';
    if (!name || strnlen(name, NAME_BUF) >= NAME_BUF) return;
    path_to_unix_buf(name, out, NAME_BUF);
}

// The device of a normalised name; the caller holds g_mu.
vdev_info *find_locked(const char *norm)
{
    if (!g_table || !norm[0]) return nullptr;
    int32_t i = str_map_index(g_table, norm);
    return i < 0 ? nullptr : reinterpret_cast<vdev_info *>(str_map_val_at(g_table, uint32_t(i)));
}

// A reference to the device of the name, or NULL.
vdev_info *find_ref(const char *name)
{
    if (!g_count.load(std::memory_order_relaxed)) return nullptr;
    char norm[NAME_BUF];
    normalise(name, norm);
    std::shared_lock<std::shared_mutex> lk(g_mu);
    vdev_info *d = find_locked(norm);
    if (d) dev_ref(d);
    return d;
}

// ---- the kinds ----

vdev_handle *open_handle(const char *name, const os_file_ops *kind)
{
    dev_ref_ptr d(find_ref(name));
    if (!d || d->ops != kind) {
        errno = ENOENT;
        return nullptr;
    }
    auto *h = static_cast<vdev_handle *>(os_malloc0(sizeof(vdev_handle)));
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    h->dev = d.release();
    return h;
}

void *dev_open(const char *name, uint32_t flags, const os_file_ops *kind)
{
    (void)flags;
    return open_handle(name, kind);
}

void *zero_open(const char *name, uint32_t flags)
{
    return dev_open(name, flags, &vdev_zero_ops);
}

void *random_open(const char *name, uint32_t flags)
{
    return dev_open(name, flags, &vdev_random_ops);
}

void *bad_zero_open(const char *name, uint32_t flags)
{
    return dev_open(name, flags, &vdev_bad_zero_ops);
}

bool dev_close(void *file)
{
    PL_CHK_ASSERT(file, false);
    auto *h = static_cast<vdev_handle *>(file);
    bool ok = true;
    if (h->file) ok = os_local_file_exit(h->file);
    int e = errno;
    dev_unref(h->dev);
    os_free(h);
    errno = e;
    return ok;
}

// Bytes of a transfer of len at off that lie before the end; -1 (EINVAL)
// for a negative offset.
int64_t span(const vdev_handle *h, uint32_t len, int64_t off)
{
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    uint64_t size = h->dev->size;
    if (uint64_t(off) >= size) return 0;
    return int64_t(std::min<uint64_t>(len, size - uint64_t(off)));
}

// Pseudo-random bytes: one seed word from the library's generator, then a
// word-wise xorshift. Test data, not a secret.
void fill_random(void *buf, size_t n)
{
    uint64_t s = 0;
    memory_random(&s, sizeof s);
    if (!s) s = 0x9E3779B97F4A7C15ull;
    auto *p = static_cast<uint8_t *>(buf);
    for (; n >= 8; n -= 8, p += 8) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        memcpy(p, &s, 8);
    }
    if (n) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        memcpy(p, &s, n);
    }
}

int32_t zero_pread(void *file, void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    int64_t n = span(static_cast<vdev_handle *>(file), len, off);
    if (n > 0) memset(data, 0, size_t(n));
    return int32_t(n);
}

int32_t random_pread(void *file, void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    int64_t n = span(static_cast<vdev_handle *>(file), len, off);
    if (n > 0) fill_random(data, size_t(n));
    return int32_t(n);
}

// True when the sectors [first, last] touch a bad range.
bool touches_bad(vdev_info *d, uint64_t first, uint64_t last)
{
    if (!d->bad_ranges) return false;
    bool bad = false;
    lbuf_lock(d->bad_ranges);
    lbuf_iter it;
    lbuf_iter_init(d->bad_ranges, &it);
    while (auto *r = static_cast<vdev_bad_range *>(lbuf_iter_next(&it))) {
        if (first <= r->first + r->count - 1 && r->first <= last) {
            bad = true;
            break;
        }
    }
    lbuf_unlock(d->bad_ranges);
    return bad;
}

int32_t bad_zero_pread(void *file, void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    auto *h = static_cast<vdev_handle *>(file);
    int64_t n = span(h, len, off);
    if (n <= 0) return int32_t(n);
    // Every sector the bytes touch, partial ones included.
    uint64_t ss = h->dev->sector_bytes;
    uint64_t first = uint64_t(off) / ss;
    uint64_t last = (uint64_t(off) + uint64_t(n) - 1) / ss;
    if (touches_bad(h->dev, first, last)) {
        log_debug(" br.offset=%lld  br.size=%lld bad_sectors\n", (long long)first,
                  (long long)(last - first + 1));
        errno = EIO;
        return -1;
    }
    memset(data, 0, size_t(n));
    return int32_t(n);
}

// A read at the handle's position, which then moves by the result.
int32_t pos_read(void *file, void *data, uint32_t len,
                 int32_t (*pread)(void *, void *, uint32_t, int64_t))
{
    PL_CHK_ASSERT(file && data, -1);
    auto *h = static_cast<vdev_handle *>(file);
    int32_t n = pread(file, data, len, int64_t(h->pos));
    if (n > 0) h->pos += uint64_t(n);
    return n;
}

int32_t zero_read(void *file, void *data, uint32_t len)
{
    return pos_read(file, data, len, zero_pread);
}

int32_t random_read(void *file, void *data, uint32_t len)
{
    return pos_read(file, data, len, random_pread);
}

int32_t bad_zero_read(void *file, void *data, uint32_t len)
{
    return pos_read(file, data, len, bad_zero_pread);
}

// Writes are taken and dropped, up to the end of the device.
int32_t dev_pwrit(void *file, const void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    int64_t n = span(static_cast<vdev_handle *>(file), len, off);
    if (n == 0 && len > 0) {
        errno = ENOSPC;
        return -1;
    }
    return int32_t(n);
}

int32_t dev_writ(void *file, const void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    auto *h = static_cast<vdev_handle *>(file);
    int32_t n = dev_pwrit(file, data, len, int64_t(h->pos));
    if (n > 0) h->pos += uint64_t(n);
    return n;
}

bool dev_sync(void *file)
{
    PL_CHK_ASSERT(file, false);
    return true;
}

int64_t dev_seek(void *file, int64_t off, int32_t whence)
{
    PL_CHK_ASSERT(file, -1);
    auto *h = static_cast<vdev_handle *>(file);
    int64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = int64_t(h->pos);
        break;
    case SEEK_END:
        base = int64_t(h->dev->size);
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    int64_t pos;
    if (__builtin_add_overflow(base, off, &pos) || pos < 0 || uint64_t(pos) > h->dev->size) {
        errno = EINVAL;
        return -1;
    }
    h->pos = uint64_t(pos);
    return pos;
}

int64_t dev_offset(void *file)
{
    PL_CHK_ASSERT(file, -1);
    return int64_t(static_cast<vdev_handle *>(file)->pos);
}

int64_t dev_size(void *file)
{
    PL_CHK_ASSERT(file, -1);
    return int64_t(static_cast<vdev_handle *>(file)->dev->size);
}

void fill_info(const vdev_info *d, os_file_info *info)
{
    info->type = OS_FT_BLOCK;
    info->sector_size = d->sector_bytes;
    str_safecopy_trunc(info->model, sizeof info->model, d->info);
}

bool dev_ioctl(void *file, int32_t cmd, void *arg, uint32_t arg_len)
{
    (void)arg_len;
    PL_CHK_ASSERT(file, false);
    auto *h = static_cast<vdev_handle *>(file);
    if (cmd != OS_FILE_GET_INFO) {
        errno = ENOTSUP;
        return false;
    }
    PL_CHK_ASSERT(arg, false);
    auto *info = static_cast<os_file_info *>(arg);
    *info = os_file_info{};
    info->size = h->dev->size;
    info->offset = h->pos;
    fill_info(h->dev, info);
    return true;
}

// ---- kind "file": a real file with slow sequential reads ----

void *file_open(const char *name, uint32_t flags)
{
    vdev_handle *h = open_handle(name, &vdev_file_ops);
    if (!h) return nullptr;
    h->file = os_local_file_init(h->dev->name, flags);
    if (!h->file) {
        int e = errno;
        dev_unref(h->dev);
        os_free(h);
        errno = e;
        return nullptr;
    }
    return h;
}

void *backing(void *file)
{
    return static_cast<vdev_handle *>(file)->file;
}

int32_t file_read(void *file, void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    auto *h = static_cast<vdev_handle *>(file);
    if (const int32_t *max = h->dev->delay_max) {
        if (h->reads > 0) pl_clock_sleep_us(uint64_t(h->reads) * 1000000u);
        if (++h->reads > *max) h->reads = 0;
    }
    return os_local_file_read(h->file, data, len);
}

int32_t file_pread(void *file, void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    return os_local_file_pread(backing(file), data, len, off);
}

int32_t file_writ(void *file, const void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    return os_local_file_writ(backing(file), data, len);
}

int32_t file_pwrit(void *file, const void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    return os_local_file_pwrit(backing(file), data, len, off);
}

bool file_sync(void *file)
{
    PL_CHK_ASSERT(file, false);
    return os_local_file_sync(backing(file));
}

int64_t file_seek(void *file, int64_t off, int32_t whence)
{
    PL_CHK_ASSERT(file, -1);
    return os_local_file_seek(backing(file), off, whence);
}

int64_t file_offset(void *file)
{
    PL_CHK_ASSERT(file, -1);
    return os_local_file_offset(backing(file));
}

int64_t file_size(void *file)
{
    PL_CHK_ASSERT(file, -1);
    return os_local_file_size(backing(file));
}

bool file_ioctl(void *file, int32_t cmd, void *arg, uint32_t arg_len)
{
    PL_CHK_ASSERT(file, false);
    auto *h = static_cast<vdev_handle *>(file);
    if (!os_local_file_ioctl(h->file, cmd, arg, arg_len)) return false;
    if (cmd == OS_FILE_GET_INFO) fill_info(h->dev, static_cast<os_file_info *>(arg));
    return true;
}

// ---- loading ----

// The text of a query of the description, logged "%s=[%s]\n"; nullopt
// when absent.
std::optional<std::string> get(json_filter *jf, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
std::optional<std::string> get(json_filter *jf, const char *fmt, ...)
{
    char q[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(q, sizeof q, fmt, ap);
    va_end(ap);
    const char *v = json_filter_get(jf, q);
    if (!v) return std::nullopt;
    log_verb("%s=[%s]\n", q, v);
    return std::string(v);
}

const os_file_ops *kind_of(const std::string &type)
{
    for (const os_file_ops *k : g_kinds)
        if (k && type == k->name) return k;
    return nullptr;
}

// A positive whole decimal number that fits 32 bits.
bool parse_sector_bytes(const std::string &text, uint32_t *out)
{
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v == 0 || v > UINT32_MAX) return false;
    *out = uint32_t(v);
    return true;
}

// "first-count": the first sector as C reads an integer (decimal, 0x hex,
// 0 octal), the count in decimal; first >= 0, count >= 1, and the last
// sector within 63 bits. Blanks may surround the text.
bool parse_range(const std::string &text, vdev_bad_range *r)
{
    const char *s = text.c_str();
    char *end;
    errno = 0;
    long long first = strtoll(s, &end, 0);
    if (end == s || errno || first < 0 || *end != '-') return false;
    s = end + 1;
    if (*s < '0' || *s > '9') return false;
    long long count = strtoll(s, &end, 10);
    if (errno || count < 1 || count > INT32_MAX) return false;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end || first > INT64_MAX - (count - 1)) return false;
    r->first = uint64_t(first);
    r->count = uint32_t(count);
    return true;
}

void vdev_insert(const char *name, vdev_info *d)
{
    log_debug("name=[%s] vi.size=%lld\n", name, (long long)d->size);
    log_debug("vi.sector_bytes=%lld\n", (long long)d->sector_bytes);
    std::unique_lock<std::shared_mutex> lk(g_mu);
    if (!g_table || str_map_add(g_table, name, reinterpret_cast<const char *>(d)) != 0) {
        lk.unlock();
        log_error("add [%s] error: out of memory\n", name);
        dev_unref(d);
        return;
    }
    g_count.fetch_add(1, std::memory_order_relaxed);
}

enum entry_result { ENTRY_NEXT, ENTRY_STOP };

// Entry i of the description. The record is freed by the caller unless it
// was stored.
entry_result load_entry(json_filter *jf, int i, vdev_info *d)
{
    auto name_v = get(jf, "$.dev[%d].name", i);
    if (!name_v) return ENTRY_STOP; // the list ends
    char name[NAME_BUF];
    normalise(name_v->c_str(), name);
    if (!name[0]) {
        log_error("get [$.dev[%d].name] error: Cannot be null\n", i);
        return ENTRY_STOP;
    }
    {
        std::shared_lock<std::shared_mutex> lk(g_mu);
        if (find_locked(name)) {
            lk.unlock();
            log_error("add [%s] error: name exists\n", name);
            return ENTRY_STOP;
        }
    }
    char q[64];
    snprintf(q, sizeof q, "$.dev[%d].type", i);
    auto type = get(jf, "%s", q);
    if (!type) {
        log_error("get [%s] error: Cannot be null\n", q);
        return ENTRY_STOP;
    }
    d->ops = kind_of(*type);
    if (!d->ops) {
        log_error("get [%s] error: Invalid type\n", q);
        return ENTRY_STOP;
    }
    if (d->ops == &vdev_file_ops) {
        os_file *f = os_file_open(name, PL_OF_RO);
        if (!f) {
            log_error("open [%s] error:%s\n", name, os_strerror_last());
            return ENTRY_NEXT;
        }
        int64_t size = os_file_size(f);
        os_file_close(f);
        d->size = size > 0 ? uint64_t(size) : 0;
    } else {
        snprintf(q, sizeof q, "$.dev[%d].size", i);
        auto size = get(jf, "%s", q);
        if (!size) {
            log_error("get [%s] error: Cannot be null\n", q);
            return ENTRY_STOP;
        }
        d->size = str_size_parse(size->c_str());
        if (d->size == 0) {
            log_error("get [%s] error: size = 0\n", q);
            return ENTRY_STOP;
        }
        if (d->size > uint64_t(INT64_MAX)) {
            log_error("get [%s] error: size [%s] too large\n", q, size->c_str());
            return ENTRY_STOP;
        }
    }
    snprintf(q, sizeof q, "$.dev[%d].sector_bytes", i);
    d->sector_bytes = 512;
    if (auto sb = get(jf, "%s", q)) {
        if (!parse_sector_bytes(*sb, &d->sector_bytes)) {
            log_error("get [%s] error: [%s] is not a positive 32-bit sector size\n", q,
                      sb->c_str());
            return ENTRY_STOP;
        }
    } else {
        log_debug("get [%s] failed\n", q);
    }
    if (auto info = get(jf, "$.dev[%d].info", i))
        str_safecopy_trunc(d->info, sizeof d->info, info->c_str());
    if (d->ops == &vdev_bad_zero_ops) {
        lbuf_param p{"bad_ranges", nullptr, nullptr, nullptr, 0};
        d->bad_ranges = lbuf_init(&p);
        if (!d->bad_ranges) return ENTRY_STOP;
        for (int j = 0;; j++) {
            snprintf(q, sizeof q, "$.dev[%d].bad_sector_ranges[%d]", i, j);
            auto text = get(jf, "%s", q);
            if (!text) break;
            vdev_bad_range r;
            if (!parse_range(*text, &r)) {
                log_error("get [%s] error: [%s] is not a range first-count\n", q, text->c_str());
                return ENTRY_STOP;
            }
            log_debug("%lli-%d!!\n", (long long)r.first, int(r.count));
            auto *item = static_cast<vdev_bad_range *>(lbuf_malloc0(d->bad_ranges, sizeof r));
            if (!item) return ENTRY_STOP;
            *item = r;
        }
    } else if (d->ops == &vdev_file_ops) {
        if (auto args = get(jf, "$.dev[%d].args", i)) {
            d->delay_max = static_cast<int32_t *>(os_malloc0(sizeof(int32_t)));
            if (!d->delay_max) return ENTRY_STOP;
            *d->delay_max = url_query_get_int(args->c_str(), "read_random_delay_max_second", 0);
            log_debug("name=%s read_random_delay_max_second=%d\n", name, *d->delay_max);
        }
    }
    d->name = os_strdup(name);
    if (!d->name) return ENTRY_STOP;
    d->refs = 1;
    vdev_insert(name, d);
    return ENTRY_NEXT;
}

// An empty table when there is none; false without memory.
bool make_table()
{
    std::unique_lock<std::shared_mutex> lk(g_mu);
    if (!g_table) g_table = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_SORTED);
    if (!g_table) log_error("str_map_new failed\n");
    return g_table != nullptr;
}

void free_table()
{
    std::unique_lock<std::shared_mutex> lk(g_mu);
    if (!g_table) return;
    for (uint32_t i = 0; i < g_table->count; i++)
        dev_unref(reinterpret_cast<vdev_info *>(str_map_val_at(g_table, i)));
    str_map_free(g_table);
    g_table = nullptr;
    g_count.store(0, std::memory_order_relaxed);
}

} // namespace

const os_file_ops vdev_zero_ops = {
    "zero",     zero_open, nullptr,  nullptr,  nullptr,  dev_close,  zero_read,
    dev_writ,   zero_pread, dev_pwrit, nullptr, nullptr,  nullptr,    nullptr,
    dev_sync,   nullptr,   dev_seek, dev_offset, dev_size, dev_ioctl, {},
};

const os_file_ops vdev_random_ops = {
    "random",   random_open, nullptr,  nullptr,  nullptr,  dev_close,  random_read,
    dev_writ,   random_pread, dev_pwrit, nullptr, nullptr, nullptr,    nullptr,
    dev_sync,   nullptr,     dev_seek, dev_offset, dev_size, dev_ioctl, {},
};

const os_file_ops vdev_bad_zero_ops = {
    "bad_zero", bad_zero_open, nullptr,  nullptr,  nullptr,  dev_close,  bad_zero_read,
    dev_writ,   bad_zero_pread, dev_pwrit, nullptr, nullptr, nullptr,    nullptr,
    dev_sync,   nullptr,       dev_seek, dev_offset, dev_size, dev_ioctl, {},
};

const os_file_ops vdev_file_ops = {
    "file",     file_open, nullptr,   nullptr,     nullptr,   dev_close, file_read,
    file_writ,  file_pread, file_pwrit, nullptr,   nullptr,   nullptr,   nullptr,
    file_sync,  nullptr,   file_seek, file_offset, file_size, file_ioctl, {},
};

int32_t vdev_init(const char *path)
{
    log_debug("%s\n", path ? path : "");
    g_kinds[0] = &vdev_bad_zero_ops;
    g_kinds[1] = &vdev_file_ops;
    g_kinds[2] = &vdev_random_ops;
    g_kinds[3] = &vdev_zero_ops;
    free_table();
    if (!make_table()) return -1;
    int32_t r = path ? vdev_init_form_file(path) : 0;
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (os_file_add_resolver(&g_resolver) != 0) log_error("os_file_add_resolver failed\n");
    });
    return r;
}

int32_t vdev_init_form_file(const char *path)
{
    char *text = path ? os_cat(path) : nullptr;
    if (!text) {
        log_debug("open [%s] error\n", path ? path : "");
        return -1;
    }
    json_filter_ptr jf(json_filter_open_string(text));
    os_free(text);
    if (!jf) {
        log_error("[%s] is not a JSON document\n", path);
        return -1;
    }
    if (!make_table()) return -1;
    if (auto ver = get(jf.get(), "$.ver")) log_debug(".ver=[%s]\n", ver->c_str());
    for (int i = 0;; i++) {
        auto *d = static_cast<vdev_info *>(os_malloc0(sizeof(vdev_info)));
        if (!d) break;
        entry_result r = load_entry(jf.get(), i, d);
        if (!d->refs) { // not stored
            d->refs = 1;
            dev_unref(d);
        }
        if (r == ENTRY_STOP) break;
    }
    log_debug("<==\n");
    return 0;
}

int32_t vdev_exit()
{
    free_table();
    return 0;
}

vdev_info *vdev_find(const char *name)
{
    if (!g_count.load(std::memory_order_relaxed)) return nullptr;
    char norm[NAME_BUF];
    normalise(name, norm);
    std::shared_lock<std::shared_mutex> lk(g_mu);
    return find_locked(norm);
}

const os_file_ops *vdev_lookup_ops(const char *name)
{
    if (!g_count.load(std::memory_order_relaxed)) return nullptr;
    char norm[NAME_BUF];
    normalise(name, norm);
    std::shared_lock<std::shared_mutex> lk(g_mu);
    vdev_info *d = find_locked(norm);
    return d ? d->ops : nullptr;
}

const char *vdev_name_at(uint32_t i)
{
    std::shared_lock<std::shared_mutex> lk(g_mu);
    if (!g_table || i >= g_table->count) return nullptr;
    return str_map_key_at(g_table, i);
}


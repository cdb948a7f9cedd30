// Write caches over a base device: copy-on-write in whole blocks into a
// cache file or memory. A block's copy is flushed before the map names it,
// so after a crash the map never points at a copy that is not on disk.
// Cache files come from outside: every header field and map entry is
// checked before it is used.
#include "libyxi/yxi_fcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "libconf/conf.h"
#include "libconf/conf_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/unique.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_pathat.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_expand.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"
#include "libraid/raid.h"
#include "libyxi/libyxi.h"

struct yxi_fcache {
    int32_t cache_read = 0;
    errp *e = nullptr;
    const raid_io_ops *bops = nullptr;
    void *base = nullptr;
    int fd = -1;
    std::string path; // cache file
    // The header, integers in host order.
    uint32_t sector_size = 0;
    uint32_t block_size = 0;
    uint64_t base_size = 0;
    bool memory = false;
    bool fresh = false; // header and map not yet in the file
    bool read_only = false;
    bool big_endian = false; // "YXI1"
    uint64_t *map = nullptr; // file offsets, or block buffers in memory mode
    uint64_t count = 0;      // blocks
    uint64_t max_size = 0;
    uint64_t read_added = 0;
    uint64_t file_end = 0; // where the next block's copy goes
    uint64_t mem_cap = 0;  // memory mode: bytes of blocks allowed
    uint64_t mem_used = 0;
    uint8_t *work = nullptr; // one block
};

namespace
{

constexpr uint32_t MAX_BLOCK = 64u << 20;
constexpr const char *DENIED = "Permission denied (blocked by rule)";

yxi_cache_dir_fn g_cache_dir_fn = nullptr;

bool pow2(uint64_t v)
{
    return v && !(v & (v - 1));
}

bool full_pwrite(int fd, const void *buf, size_t len, uint64_t off)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    while (len) {
        ssize_t n = ::pwrite(fd, p, len, off_t(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}
ssize_t full_pread(int fd, void *buf, size_t len, uint64_t off)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, p + done, len - done, off_t(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool is_url(const char *s)
{
    return strstr(s, "://") != nullptr;
}

// The directory of a project, made absolute against the current directory.
std::string project_dir(const char *project)
{
    std::string p = project ? project : "";
    path_to_unix(p.data());
    if (p.empty() || p[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) p = std::string(cwd) + "/" + p;
    }
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash ? slash : 1);
}

// Removes the query keys that belong to the volume over the base (the cache
// itself, open flags, windows and the cipher: the cache holds what the base
// holds, and the volume deciphers once).
void drop_volume_keys(char *url)
{
    static const char *const keys[] = {"wcache", "wcache_read", "wcache_max_size", "flags",
                                       "sector_offset", "vol_idx", "alg", "key"};
    for (const char *k : keys)
        while (url_query_has(url, k))
            if (url_del_query(url, k) != 0) break;
    size_t n = strlen(url);
    if (n && url[n - 1] == '?') url[n - 1] = '\0';
}

// "user:password@" in a URL's authority becomes "user@".
void drop_password(std::string &s)
{
    const size_t scheme = s.find("://");
    if (scheme == std::string::npos) return;
    const size_t start = scheme + 3;
    const size_t end = s.find_first_of("/?#", start);
    const size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return;
    const size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at) s.erase(colon, at - colon);
}

// A plain file name: what a remote user may give as a wcache value.
bool plain_name(const char *s)
{
    return !strchr(s, '/') && !strchr(s, '\\') && !strchr(s, '%') && !strstr(s, "..") &&
           !strchr(s, ':');
}

int32_t deny(errp *e, const char *what, const char *value)
{
    log_error("%s [%s] refused: %s", what, value, DENIED);
    ERRP_SET(e, VERR_PERMISSION_DENIED, "%s", DENIED);
    return -1;
}

// The caller's check of a path; open_as (may be NULL) receives the text
// the open must use instead (the path itself when the check gives none).
int32_t run_check(const yxi_fcache_open_args *a, const char *path, uint32_t flags,
                  std::string *open_as = nullptr)
{
    if (open_as) *open_as = path;
    if (!a->check) return 0;
    char judged[4096 + 64] = "";
    if (a->check(a->check_ctx, path, flags, open_as ? judged : nullptr, sizeof(judged), a->e) <
        0) {
        if (a->e->code >= 0) ERRP_SET(a->e, VERR_PERMISSION_DENIED, "%s", DENIED);
        log_error("[%s] refused: %s", path, errp_str(a->e));
        return -1;
    }
    if (open_as && judged[0]) *open_as = judged;
    return 0;
}

std::string default_cache_dir()
{
    char buf[4096] = "";
    if (g_cache_dir_fn) {
        if (g_cache_dir_fn(buf, sizeof(buf)) != 0) buf[0] = '\0';
    } else if (const char *env = getenv("YX_CACHE")) {
        snprintf(buf, sizeof(buf), "%s", env);
    }
    return buf;
}

// The raw_file value of a cache project, or "" when it has none.
std::string project_base(const std::string &project)
{
    conf_ptr conf(conf_load(project.c_str()));
    return conf ? conf_get_string(conf.get(), "cache_wfile", "raw_file", "") : "";
}

std::string quote_value(const std::string &v)
{
    if (v.empty() || v.find_first_of(" \t#;") != std::string::npos) return "\"" + v + "\"";
    return v;
}

// Where the cache lives: "memory", or a path ("" with e set on refusal);
// open_as the text its opens use.
std::string cache_path(const yxi_fcache_open_args *a, bool *memory, std::string *open_as)
{
    std::string text = a->cache ? a->cache : "";
    *memory = text == "memory";
    if (*memory) return text;
    if (!a->project && a->check && !text.empty() &&
        (!plain_name(text.c_str()) || text[0] == '/')) {
        deny(a->e, "wcache", text.c_str());
        return "";
    }
    if (!a->check && text.find('%') != std::string::npos) {
        char buf[4096];
        if (!str_expand_pct_vars_buf(text.c_str(), buf, sizeof(buf))) {
            ERRP_SET(a->e, VERR_INVALID_PARAMETER, "cache_file [%s] too long", text.c_str());
            return "";
        }
        text = buf;
    }
    if (text.empty()) {
        log_debug("cache_file= use default\n");
        char name[32];
        // Named after the file's real path, however the open reached it.
        yxi_cache_name(os_entry_text_real(a->project ? a->base : a->name).c_str(), name,
                       sizeof(name));
        text = name;
    }
    path_to_unix(text.data());
    log_debug("cache_file_2=[%s]\n", text.c_str());
    if (text[0] != '/') {
        std::string dir = a->project ? project_dir(a->project) : default_cache_dir();
        path_to_unix(dir.data());
        while (!dir.empty() && dir.back() == '/')
            dir.pop_back();
        // A remote user's caches live in a folder of the user's own: the
        // same name from another account is another cache.
        if (!a->project && a->check) {
            if (!a->account || !a->account[0]) {
                deny(a->e, "wcache without an account", text.c_str());
                return "";
            }
            dir.append("/").append(yxi_account_folder(a->account));
        }
        text = dir + "/" + text;
        log_debug("t_path=[%s]\n", text.c_str());
    }
    *open_as = text;
    if (a->project && run_check(a, text.c_str(), a->flags, open_as) < 0) return "";
    return text;
}

// The base: the wcache name, or the project's raw_file beside the project,
// with the project's query; without the volume's keys.
std::string base_url(const yxi_fcache_open_args *a)
{
    std::string base = a->base ? a->base : "";
    if (a->project) {
        log_debug("raw_file=[%s] param=[%s]\n", base.c_str(), a->query ? a->query : "");
        if (!base.empty() && !is_url(base.c_str())) {
            path_to_unix(base.data());
            if (base[0] != '/') base = project_dir(a->project) + "/" + base;
        }
        if (a->query && a->query[0])
            base.append(base.find('?') == std::string::npos ? "?" : "&").append(a->query);
    }
    if (base.size() >= URL_BUF_SIZE) return "";
    char url[URL_BUF_SIZE];
    memcpy(url, base.c_str(), base.size() + 1);
    drop_volume_keys(url);
    log_debug("url=[%s]\n", url);
    return url;
}

void free_cache(yxi_fcache *c)
{
    if (!c) return;
    if (c->base) c->bops->close(c->base);
    if (c->fd >= 0) close(c->fd);
    if (c->map && c->memory)
        for (uint64_t i = 0; i < c->count; i++)
            os_free(reinterpret_cast<void *>(uintptr_t(c->map[i])));
    os_free(c->map);
    os_free(c->work);
    delete c;
}

using fcache_ptr = std::unique_ptr<yxi_fcache, pl_closer<free_cache>>;

// Reads and checks an existing cache file's header and map.
int32_t load_head(yxi_fcache *c)
{
    const char *p = c->path.c_str();
    uint8_t h[YXI_HEAD_SIZE];
    ssize_t n = full_pread(c->fd, h, sizeof(h), 0);
    if (n < 0) {
        ERRP_SET(c->e, VERR_IO_ERROR, "read [%s] failed [%s]", p, os_strerror_last());
        return -1;
    }
    if (n < ssize_t(sizeof(h))) {
        ERRP_SET(c->e, VERR_INVALID_FILE_HEAD, "[%s] invalid head", p);
        return -1;
    }
    if (!memcmp(h + YXI_H_MAGIC, "YXI0", 4))
        c->big_endian = false;
    else if (!memcmp(h + YXI_H_MAGIC, "YXI1", 4))
        c->big_endian = true;
    else {
        ERRP_SET(c->e, VERR_INVALID_MAGIC, "[%s] invalid magic", p);
        return -1;
    }
    log_debug("endian=%d\n", c->big_endian ? 1 : 0);
    const bool be = c->big_endian;
    c->sector_size = mem_get_ord32(be, h, YXI_H_SECTOR_SIZE);
    c->block_size = mem_get_ord32(be, h, YXI_H_BLOCK_SIZE);
    c->base_size = mem_get_ord64(be, h, YXI_H_BASE_SIZE);
    const uint32_t ss = c->sector_size, bs = c->block_size;
    if (!pow2(ss) || ss < 512 || ss > 4096 || !pow2(bs) || bs < ss || bs > MAX_BLOCK) {
        ERRP_SET(c->e, VERR_INVALID_FILE_HEAD, "[%s] invalid head", p);
        return -1;
    }
    return 0;
}

int32_t load_map(yxi_fcache *c, uint64_t file_size)
{
    const char *p = c->path.c_str();
    const uint64_t map_end = YXI_HEAD_SIZE + c->count * YXI_MAP_ENTRY;
    const size_t bytes = size_t(c->count * YXI_MAP_ENTRY);
    if (full_pread(c->fd, c->map, bytes, YXI_HEAD_SIZE) != ssize_t(bytes)) {
        ERRP_SET(c->e, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", p);
        return -1;
    }
    for (uint64_t i = 0; i < c->count; i++) {
        const uint64_t v = mem_get_ord64(c->big_endian, &c->map[i], 0);
        c->map[i] = v;
        if (!v) continue;
        if (v < map_end || (v - map_end) % c->block_size || v > file_size ||
            file_size - v < c->block_size) {
            ERRP_SET(c->e, VERR_INVALID_FILE_HEAD, "[%s] invalid head", p);
            return -1;
        }
    }
    const uint64_t blocks = (file_size - map_end + c->block_size - 1) / c->block_size;
    c->file_end = map_end + blocks * c->block_size;
    return 0;
}

// Header and map of a new cache file.
int32_t write_head(yxi_fcache *c)
{
    uint8_t h[YXI_HEAD_SIZE] = {};
    const bool be = c->big_endian;
    memcpy(h + YXI_H_MAGIC, be ? "YXI1" : "YXI0", 4);
    mem_put_ord16(be, h, YXI_H_MAJOR, 1);
    mem_put_ord16(be, h, YXI_H_MINOR, 0);
    mem_put_ord32(be, h, YXI_H_SECTOR_SIZE, c->sector_size);
    mem_put_ord32(be, h, YXI_H_BLOCK_SIZE, c->block_size);
    mem_put_ord64(be, h, YXI_H_BASE_SIZE, c->base_size);
    bool ok = full_pwrite(c->fd, h, sizeof(h), 0);
    // The map, all zero, in pieces of the work buffer.
    memset(c->work, 0, c->block_size);
    uint64_t left = c->count * YXI_MAP_ENTRY, at = YXI_HEAD_SIZE;
    while (ok && left) {
        const size_t n = size_t(std::min<uint64_t>(left, c->block_size));
        ok = full_pwrite(c->fd, c->work, n, at);
        at += n;
        left -= n;
    }
    if (!ok) {
        log_error("pwrit error: %s", os_strerror_last());
        ERRP_SET(c->e, VERR_DISK_FULL, "write [%s] failed [%s]", c->path.c_str(),
                 os_strerror_last());
        return -1;
    }
    c->file_end = at;
    c->fresh = false;
    return 0;
}

// Bytes of block b that lie inside the base.
uint32_t base_part(const yxi_fcache *c, uint64_t b)
{
    const uint64_t start = b * c->block_size;
    return uint32_t(std::min<uint64_t>(c->block_size, c->base_size - start));
}

int32_t read_base(yxi_fcache *c, void *buf, uint32_t len, uint64_t off)
{
    if (c->bops->pread(c->base, buf, len, off) != int64_t(len)) {
        c->bops->err_copy(c->base, c->e);
        if (c->e->code >= 0)
            ERRP_SET(c->e, VERR_IO_NO_SUCH_DEVICE, "base read failed at %llu",
                     (unsigned long long)off);
        return -1;
    }
    return 0;
}

// Caches block b with data (n bytes at inoff inside the block) laid over
// the base's contents.
int32_t new_block(yxi_fcache *c, uint64_t b, const uint8_t *data, uint32_t inoff, uint32_t n)
{
    const uint32_t bs = c->block_size, part = base_part(c, b);
    const bool whole = inoff == 0 && n >= part;
    if (c->memory) {
        if (c->mem_used + bs > c->mem_cap) {
            ERRP_SET(c->e, VERR_DISK_FULL, "Disk is full.");
            return -1;
        }
        auto *blk = static_cast<uint8_t *>(os_malloc(bs));
        if (!blk) {
            log_error("malloc %d failed\n", int32_t(bs));
            ERRP_SET(c->e, VERR_DISK_FULL, "Disk is full.");
            return -1;
        }
        if (!whole && read_base(c, blk, part, b * bs) < 0) {
            os_free(blk);
            return -1;
        }
        memset(blk + part, 0, bs - part);
        memcpy(blk + inoff, data, n);
        c->map[b] = uint64_t(reinterpret_cast<uintptr_t>(blk));
        c->mem_used += bs;
        return 0;
    }
    const uint64_t pos = c->file_end;
    if (ftruncate(c->fd, off_t(pos + bs)) != 0) {
        log_error("ftruncate error: %s", os_strerror_last());
        ERRP_SET(c->e, VERR_DISK_FULL, "extend [%s] failed [%s]", c->path.c_str(),
                 os_strerror_last());
        return -1;
    }
    c->file_end = pos + bs;
    const uint8_t *src = data;
    uint32_t len = n;
    if (!whole) {
        // The base's part, zeros past the base's end, then the data (which
        // may reach past the base's end in a last, partial block).
        if (read_base(c, c->work, part, b * bs) < 0) return -1;
        memset(c->work + part, 0, bs - part);
        memcpy(c->work + inoff, data, n);
        src = c->work;
        len = std::max(part, inoff + n);
    }
    if (!full_pwrite(c->fd, src, len, pos)) {
        log_error("pwrit error: %s", os_strerror_last());
        ERRP_SET(c->e, VERR_DISK_FULL, "write [%s] failed [%s]", c->path.c_str(),
                 os_strerror_last());
        return -1;
    }
    // The copy is on disk before the map names it.
    if (fdatasync(c->fd) != 0) {
        ERRP_SET(c->e, VERR_DISK_FULL, "flush [%s] failed [%s]", c->path.c_str(),
                 os_strerror_last());
        return -1;
    }
    uint8_t ent[YXI_MAP_ENTRY];
    mem_put_ord64(c->big_endian, ent, 0, pos);
    if (!full_pwrite(c->fd, ent, YXI_MAP_ENTRY, YXI_HEAD_SIZE + b * YXI_MAP_ENTRY)) {
        log_error("pwrit error: %s", os_strerror_last());
        ERRP_SET(c->e, VERR_DISK_FULL, "write [%s] failed [%s]", c->path.c_str(),
                 os_strerror_last());
        return -1;
    }
    c->map[b] = pos;
    return 0;
}

int32_t check_range(yxi_fcache *c, size_t len, uint64_t off)
{
    const uint64_t ss = c->sector_size;
    if (off % ss || len % ss || len > UINT64_MAX - off ||
        (len && (off + len - 1) / c->block_size >= c->count)) {
        ERRP_SET(c->e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    return 0;
}

int64_t fc_pread(void *h, void *buf, size_t len, uint64_t off)
{
    return libfcache_pread(static_cast<yxi_fcache *>(h), buf, len, off);
}
int64_t fc_pwrite(void *h, const void *buf, size_t len, uint64_t off)
{
    return libfcache_pwrite(static_cast<yxi_fcache *>(h), buf, len, off);
}
void fc_close(void *h)
{
    libfcache_close(static_cast<yxi_fcache *>(h));
}
uint64_t fc_size(void *h)
{
    return libfcache_size(static_cast<yxi_fcache *>(h));
}
uint32_t fc_sector(void *h)
{
    return libfcache_sector_size(static_cast<yxi_fcache *>(h));
}
int32_t fc_sync(void *h)
{
    return libfcache_sync(static_cast<yxi_fcache *>(h));
}

const yxi_vol_ops g_fcache_ops = {"cache_wfile", fc_close, nullptr,   fc_size,
                                  fc_sector,     fc_pread, fc_pwrite, fc_sync};

} // namespace

std::string yxi_account_folder(const char *account)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "user_";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(account ? account : "");
         *p; ++p) {
        if (isalnum(*p) || *p == '.' || *p == '_' || *p == '-') {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

void yxi_set_cache_dir_fn(yxi_cache_dir_fn fn)
{
    g_cache_dir_fn = fn;
}

const yxi_vol_ops *yxi_fcache_ops()
{
    return &g_fcache_ops;
}

namespace
{

// Writes a cache project at project (never through a link standing there
// when nofollow).
int32_t write_project(const char *project, bool nofollow, const char *base, const char *cache,
                      errp *e)
{
    if (!project || !base || !cache) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    std::string cache_v = cache;
    if (cache_v.find('/') != std::string::npos &&
        project_dir(project) == project_dir(cache_v.c_str()))
        cache_v = path_basename(cache);
    const std::string text = "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" +
                             quote_value(base) + "\ncache_file=" + quote_value(cache_v) + "\n";
    os_mkdirs_parent(project);
    const os_unique_fd fd(open(
        project, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0), 0600));
    if (!fd || !full_pwrite(fd.get(), text.data(), text.size(), 0)) {
        if (e) ERRP_SET(e, VERR_IO_ERROR, "write [%s] failed [%s]", project, os_strerror_last());
        return -1;
    }
    fchmod(fd.get(), 0600);
    return 0;
}

} // namespace

int32_t yxi_write_project(const char *project, const char *base, const char *cache, errp *e)
{
    return write_project(project, false, base, cache, e);
}

yxi_fcache *libfcache_open(const yxi_fcache_open_args *a)
{
    if (!a || !a->e || !a->base) return nullptr;
    log_debug("==>\n");
    fcache_ptr c(new (std::nothrow) yxi_fcache);
    if (!c) {
        ERRP_SET(a->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    c->e = a->e;
    c->bops = raid_project_io_ops();
    const std::string url = base_url(a);
    if (url.empty()) {
        ERRP_SET(a->e, VERR_INVALID_PARAMETER, "invalid base [%s]", a->base);
        return nullptr;
    }
    if (run_check(a, url.c_str(), PL_OF_RO) < 0) return nullptr;
    const uint32_t bflags = (a->flags & ~0x3fu) | PL_OF_RO;
    c->base = c->bops->open(url.c_str(), bflags, a->e);
    if (!c->base) {
        log_error("bd_open2s url=%s oflag=0x%x error: %s\n", url.c_str(), bflags, errp_str(a->e));
        return nullptr;
    }
    uint64_t bsize = 0;
    uint32_t bss = 0;
    if (c->bops->info(c->base, &bsize, &bss, a->e) < 0) return nullptr;
    if (!pow2(bss) || bss < 512 || bss > 4096) {
        ERRP_SET(a->e, VERR_INVALID_PARAMETER, "base sector size %u not supported", bss);
        return nullptr;
    }
    log_debug("cache_file=[%s]\n", a->cache ? a->cache : "");
    // A remote user's cache opens by the text the check handed back, and
    // never through a link standing at its name.
    std::string open_path;
    const int nofollow = a->check ? O_NOFOLLOW : 0;
    c->path = cache_path(a, &c->memory, &open_path);
    if (c->path.empty()) return nullptr;
    const bool want_write = a->flags & (PL_OF_WO | PL_OF_RW);
    c->read_only = !want_write;
    uint64_t file_size = 0;
    if (!c->memory) {
        if (!a->project) {
            // A project beside the cache reopens the cached volume by path.
            std::string proj = c->path;
            const size_t slash = proj.rfind('/'), dot = proj.rfind('.');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                proj.erase(dot);
            proj += ".yxi";
            // A name that reaches its file through a held directory is
            // recorded by the file's real path.
            char raw[URL_BUF_SIZE];
            snprintf(raw, sizeof(raw), "%s",
                     os_entry_text_real(a->name ? a->name : a->base).c_str());
            drop_volume_keys(raw);
            std::string stored = raw;
            if (!is_url(raw) && raw[0] != '/') stored = project_dir(raw) + "/" + path_basename(raw);
            drop_password(stored);
            // A remote user's cache serves the base it was made for only:
            // its project names that base.
            struct stat cst {};
            if (a->check && stat(c->path.c_str(), &cst) == 0 && cst.st_size > 0 &&
                access(proj.c_str(), F_OK) == 0) {
                const std::string made_for = project_base(proj);
                if (made_for != stored) {
                    log_error("cache [%s] made for [%s], not for [%s]", c->path.c_str(),
                              made_for.c_str(), stored.c_str());
                    ERRP_SET(a->e, VERR_VERSION_MISMATCH, "[%s] was made for another base [%s]",
                             path_basename(c->path.c_str()), made_for.c_str());
                    return nullptr;
                }
            }
            errp pe{};
            // The project lies in the write-cache directory of the settings;
            // for a remote user never written through a link standing at
            // its name.
            if (!c->read_only && write_project(proj.c_str(), nofollow != 0, stored.c_str(),
                                               c->path.c_str(), &pe) < 0) {
                log_error("yxi_create_wcache_proj error: %s", errp_str(&pe));
            }
        }
        log_debug("cache_file_real=[%s]\n", c->path.c_str());
        struct stat st {};
        const bool exists =
            (nofollow ? lstat(open_path.c_str(), &st) : stat(open_path.c_str(), &st)) == 0;
        if (c->read_only) {
            if (exists) c->fd = open(open_path.c_str(), O_RDONLY | O_CLOEXEC | nofollow);
        } else {
            // A path the check handed back lies in a directory it holds; the
            // cache directory of the settings is made as needed.
            if (!exists && open_path == c->path) os_mkdirs_parent(open_path.c_str());
            c->fd = open(open_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | nofollow, 0600);
        }
        if ((exists || !c->read_only) && c->fd < 0) {
            log_error("os_file_open url=%s oflag=0x%x error: %s", c->path.c_str(), a->flags,
                      os_strerror_last());
            ERRP_SET(a->e, VERR_FILE_NOT_FOUND, "open %s failed [%s]", c->path.c_str(),
                     os_strerror_last());
            return nullptr;
        }
        if (c->fd >= 0 && fstat(c->fd, &st) == 0) file_size = uint64_t(st.st_size);
        c->fresh = file_size == 0;
    }
    if (c->fd >= 0 && !c->fresh) {
        if (load_head(c.get()) < 0) return nullptr;
        if (c->base_size != bsize) {
            ERRP_SET(a->e, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", c->path.c_str());
            return nullptr;
        }
    } else {
        c->sector_size = bss;
        c->block_size = YXI_BLOCK_SIZE;
        c->base_size = bsize;
    }
    c->max_size = a->max_size;
    c->count = c->base_size / c->block_size + (c->base_size % c->block_size ? 1 : 0);
    // A file's map must fit in the file before anything is allocated for it.
    if (c->fd >= 0 && !c->fresh && c->count > (file_size - YXI_HEAD_SIZE) / YXI_MAP_ENTRY) {
        ERRP_SET(a->e, VERR_INVALID_FILE_HEAD, "[%s] invalid head", c->path.c_str());
        return nullptr;
    }
    if (c->count > SIZE_MAX / 8) {
        ERRP_SET(a->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    c->map = static_cast<uint64_t *>(os_malloc0(size_t(c->count ? c->count : 1) * 8));
    if (!c->map) {
        log_error("malloc blen=%zu alloc failed\n", size_t(c->count * 8));
        ERRP_SET(a->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (c->fd >= 0 && !c->fresh && load_map(c.get(), file_size) < 0) return nullptr;
    if (c->memory) {
        c->mem_cap = os_mem_available();
        if (!c->mem_cap) c->mem_cap = UINT64_MAX;
    } else {
        c->work = static_cast<uint8_t *>(os_malloc(c->block_size));
        if (!c->work) {
            ERRP_SET(a->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return nullptr;
        }
    }
    c->cache_read = a->cache_read;
    log_debug("cache_read=%d block_size=%d", c->cache_read, int32_t(c->block_size));
    return c.release();
}

void libfcache_close(yxi_fcache *c)
{
    free_cache(c);
}

int64_t libfcache_pwrite(yxi_fcache *c, const void *buf, size_t len, uint64_t off)
{
    if (!c || (!buf && len)) return -1;
    if (check_range(c, len, off) < 0) return -1;
    if (c->read_only) {
        ERRP_SET(c->e, VERR_ACCESS_DENIED, "[%s] cache opened read-only", c->path.c_str());
        return -1;
    }
    if (!len) return 0;
    if (c->fresh && !c->memory && write_head(c) < 0) return -1;
    const auto *src = static_cast<const uint8_t *>(buf);
    const uint32_t bs = c->block_size;
    size_t done = 0;
    while (done < len) {
        const uint64_t at = off + done, b = at / bs;
        const uint32_t inoff = uint32_t(at % bs);
        const uint32_t n = uint32_t(std::min<uint64_t>(len - done, bs - inoff));
        if (!c->map[b]) {
            if (new_block(c, b, src + done, inoff, n) < 0) return -1;
        } else if (c->memory) {
            memcpy(reinterpret_cast<uint8_t *>(uintptr_t(c->map[b])) + inoff, src + done, n);
        } else if (!full_pwrite(c->fd, src + done, n, c->map[b] + inoff)) {
            log_error("pwrit error: %s", os_strerror_last());
            ERRP_SET(c->e, VERR_DISK_FULL, "write [%s] failed [%s]", c->path.c_str(),
                     os_strerror_last());
            return -1;
        }
        done += n;
    }
    return int64_t(len);
}

int64_t libfcache_pread(yxi_fcache *c, void *buf, size_t len, uint64_t off)
{
    if (!c || (!buf && len)) return -1;
    if (check_range(c, len, off) < 0) return -1;
    auto *dst = static_cast<uint8_t *>(buf);
    const uint32_t bs = c->block_size;
    size_t done = 0;
    while (done < len) {
        const uint64_t at = off + done, b = at / bs;
        const uint32_t inoff = uint32_t(at % bs);
        const uint32_t n = uint32_t(std::min<uint64_t>(len - done, bs - inoff));
        if (c->map[b] && c->memory) {
            memcpy(dst + done, reinterpret_cast<uint8_t *>(uintptr_t(c->map[b])) + inoff, n);
        } else if (c->map[b]) {
            const ssize_t r = full_pread(c->fd, dst + done, n, c->map[b] + inoff);
            if (r != ssize_t(n)) {
                log_error("pread offset=%lli len=%d rlen=%d  error: %s",
                          (long long)(c->map[b] + inoff), int32_t(n), int32_t(r),
                          os_strerror_last());
                ERRP_SET(c->e, VERR_IO_NO_SUCH_DEVICE, "%s", verr2str(VERR_IO_NO_SUCH_DEVICE));
                return -1;
            }
        } else {
            // Past the base's end inside the last block reads as zeros.
            const uint32_t part = base_part(c, b);
            const uint32_t from_base = inoff < part ? std::min(n, part - inoff) : 0;
            if (from_base && read_base(c, dst + done, from_base, at) < 0) return -1;
            memset(dst + done + from_base, 0, n - from_base);
            const bool may_cache = c->cache_read && !c->read_only &&
                                   (c->memory || c->fd >= 0) &&
                                   (!c->max_size || c->read_added < c->max_size);
            if (may_cache && libfcache_pwrite(c, dst + done, n, at) == int64_t(n))
                c->read_added += n;
        }
        done += n;
    }
    return int64_t(len);
}

int32_t libfcache_sync(yxi_fcache *c)
{
    if (!c) return -1;
    if (c->fd < 0 || c->read_only) return 0;
    if (fdatasync(c->fd) != 0) {
        ERRP_SET(c->e, VERR_IO_ERROR, "flush [%s] failed [%s]", c->path.c_str(),
                 os_strerror_last());
        return -1;
    }
    return 0;
}

uint64_t libfcache_size(yxi_fcache *c)
{
    return c ? c->base_size : 0;
}

uint32_t libfcache_sector_size(yxi_fcache *c)
{
    return c ? c->sector_size : 0;
}

void libfcache_set_mem_cap(yxi_fcache *c, uint64_t bytes)
{
    if (c) c->mem_cap = bytes;
}

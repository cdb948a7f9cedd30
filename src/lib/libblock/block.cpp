// The block layer's registry and handle life: the built-in and plug-in
// drivers tried by probing, and bd_open, which expands the path into a URL,
// sets the default timeouts, picks the driver, opens it and lays the window
// (sector offset, volume) and the sector cipher over the device. The I/O on
// an open handle is in bd_io.cpp.
#include "libblock/block.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "libblock/bd_aff4.h"
#include "libblock/bd_vdi.h"
#include "libblock/bd_vmdk2.h"
#include "libblock/bd_yxz.h"
#include "libblock/bd_curl.h"
#include "libblock/bd_nbd.h"
#include "libblock/bd_qemu.h"
#include "libblock/bd_plugin_loader.h"
#include "libblock/bd_yxd.h"
#include "libblock/bd_smif.h"
#include "libblock/bd_volume.h"
#include "libblock/bd_yxi.h"
#include "libblock/bd_io.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/open_flags.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"
#include "libyxcli/yx_conf.h"

namespace
{

std::once_flag g_init_once;
std::mutex g_reg_mu;
std::vector<bd_driver *> g_builtin; // registration order
std::vector<bd_driver *> g_plugins; // load order
bd_driver *g_file_drv = nullptr;
bd_driver *g_cache_drv = nullptr; // probed before all others once it exists
char g_exe_dir[PATH_BUF_SIZE];
bool g_exited = false;

constexpr uint32_t SECTOR_SIZES[] = {512, 1024, 2048, 4096};

// Heap buffer of URL_BUF_SIZE bytes, wiped before it is freed: URLs carry
// passwords and keys.
struct url_buf {
    char *p;
    url_buf() : p(static_cast<char *>(os_malloc0(URL_BUF_SIZE))) {}
    ~url_buf()
    {
        if (p) {
            explicit_bzero(p, URL_BUF_SIZE);
            os_free(p);
        }
    }
    url_buf(const url_buf &) = delete;
    url_buf &operator=(const url_buf &) = delete;
};

bool is_std_stream(const char *path)
{
    return !strcmp(path, "/dev/stdin") || !strcmp(path, "/dev/stdout") ||
           !strcmp(path, "/dev/stderr");
}

// A text that holds no "://" once normalised.
bool is_local_path(const char *url)
{
    url_buf copy;
    if (!copy.p) return false;
    // Only the kind is read from the copy (the open uses url itself), and a
    // scheme stands at its start, far inside the buffer.
    str_safecopy_trunc(copy.p, URL_BUF_SIZE, url);
    return !strstr(url_normalize(copy.p), "://");
}

bd_driver *choose_driver(const char *url, uint32_t flags)
{
    if (is_local_path(url) && !(flags & PL_OF_BDEV)) {
        std::lock_guard<std::mutex> g(g_reg_mu);
        return g_file_drv;
    }
    return bd_probe_driver(url, flags);
}

// The open text as the handle keeps it: what url_log_fmt shows, so that a
// key or password never travels on as the device's name.
char *masked_path_copy(const char *path)
{
    if (!strchr(path, '?') && !strchr(path, '@')) return os_strdup(path);
    url_buf out;
    if (!out.p) return nullptr;
    url_log_fmt(path, out.p);
    if (!strcmp(out.p, "url parser error")) {
        // The handle's display name: the device is opened by path, never
        // by this text.
        str_safecopy_trunc(out.p, URL_BUF_SIZE, path);
        if (char *q = strchr(out.p, '?')) *q = '\0';
    }
    return os_strdup(out.p);
}

void free_handle(bd_dev *dev)
{
    if (!dev) return;
    if (dev->hash) file_hash_close(dev->hash);
    if (dev->bcount) file_bcount_close(dev->bcount);
    if (dev->cipher) cipher_bs_close(dev->cipher);
    pwritex_free(&dev->pwx);
    if (dev->bounce) {
        explicit_bzero(dev->bounce, dev->bounce_size);
        os_free(dev->bounce);
    }
    os_free(dev->path);
    dev->magic = 0;
    os_free(dev);
}

// Fails an open: the reason into e, the driver closed, the handle freed.
bd_dev *fail_open(bd_dev *dev, errp *e, bool driver_open)
{
    if (e && dev && e != &dev->err) errp_copy_from(e, &dev->err);
    if (dev && driver_open && dev->drv && dev->drv->bdrv_close) dev->drv->bdrv_close(dev->drv_state);
    free_handle(dev);
    return nullptr;
}

// "alg" and "key": the sector cipher of the handle.
int32_t open_cipher(bd_dev *dev, const char *url, const char *alg)
{
    if (bd_path_drv_id(url) == BD_DRV_KMEM) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    dev->cipher = cipher_bs_open(alg);
    if (!dev->cipher) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
        return -1;
    }
    url_buf hex;
    uint8_t key[CIPHER_BS_KEY_SIZE] = {};
    int64_t n = -1;
    if (hex.p && url_query_get_imp(url, "key", "", hex.p, URL_BUF_SIZE) == 0 && hex.p[0])
        n = str_hex_decode_bin(hex.p, false, key, sizeof(key));
    // Below 32 bytes the AES-256 key would be padded with zeros anyone can try.
    int32_t rc = 0;
    if (n < 32) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid encryption key");
        rc = -1;
    } else {
        bool tail = false;
        for (size_t i = 32; i < sizeof(key); ++i)
            tail |= key[i] != 0;
        if (tail) log_warn("encryption key bytes 32-63 are not used\n");
        if (cipher_bs_set_key(dev->cipher, key) != 0) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid encryption key");
            rc = -1;
        }
    }
    explicit_bzero(key, sizeof(key));
    return rc;
}

// A numeric query key: 0 with *out (def when absent), or -1 with -2 in the
// handle's record for a value that is not a whole number.
int32_t query_ll(bd_dev *dev, const char *url, const char *key, int64_t def, int64_t *out)
{
    if (url_query_get_ll_chk(url, key, def, out) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid value of query key [%s]", key);
        return -1;
    }
    return 0;
}

} // namespace

// ---- registry ----

int32_t bd_init(void *)
{
    std::call_once(g_init_once, [] {
        mem_init();
        if (os_exe_get_dir(g_exe_dir, sizeof(g_exe_dir)) != 0) g_exe_dir[0] = '\0';
        yx_conf_init();
        bd_driver *file = bd_file_init();
        bd_register_driver(file);
        bd_register_driver(bd_mem_init());
        bd_register_driver(bd_kmem_init());
        bd_register_driver(bd_curl_init());
        bd_register_driver(bd_smif_init());
        bd_register_driver(bd_aff4_init());
        bd_register_driver(bd_yxz_init());
        bd_register_driver(bd_vdi_init());
        bd_register_driver(bd_vmdk2_init());
        bd_register_driver(bd_nbd_init());
        bd_register_driver(bd_qemu_init());
        // Probed first: "yxp://" and "yxps://" are this driver's alone.
        bd_register_driver(bd_yxd_init());
        bd_driver *cache = bd_yxi_init();
        std::lock_guard<std::mutex> g(g_reg_mu);
        g_file_drv = bd_file_init();
        g_cache_drv = cache;
    });
    return 0;
}

int32_t bd_exit()
{
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        if (g_exited) return 0;
        g_exited = true;
    }
    bd_curl_exit();
    bd_aff4_exit();
    bd_plugins_unload();
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        g_builtin.clear();
    }
    libnet_exit();
    return 0;
}

void bd_plugin_add(bd_driver *drv)
{
    if (!drv) return;
    std::lock_guard<std::mutex> g(g_reg_mu);
    g_plugins.push_back(drv);
}

void bd_plugins_unload()
{
    std::vector<bd_driver *> gone;
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        gone.swap(g_plugins);
    }
    for (bd_driver *d : gone)
        bd_plugin_free(d);
}

const char *bd_exe_dir()
{
    bd_init(nullptr);
    return g_exe_dir;
}

void bd_register_driver(bd_driver *drv)
{
    if (!drv) return;
    std::lock_guard<std::mutex> g(g_reg_mu);
    g_builtin.push_back(drv);
}

uint32_t bd_driver_count()
{
    std::lock_guard<std::mutex> g(g_reg_mu);
    return uint32_t(g_builtin.size());
}

bd_driver *bd_driver_at(uint32_t index)
{
    std::lock_guard<std::mutex> g(g_reg_mu);
    return index < g_builtin.size() ? g_builtin[index] : nullptr;
}

bd_driver *bd_probe_driver(const char *url, uint32_t flags)
{
    if (!url) return nullptr;
    bd_init(nullptr);
    std::vector<bd_driver *> order;
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        if (g_cache_drv) order.push_back(g_cache_drv);
        order.insert(order.end(), g_plugins.begin(), g_plugins.end());
        order.insert(order.end(), g_builtin.rbegin(), g_builtin.rend());
    }
    for (bd_driver *d : order)
        if (d->bdrv_probe && d->bdrv_probe(url, flags, d->plug) == 0) return d;
    return nullptr;
}

bd_driver *bd_probe_path(const char *path)
{
    bd_init(nullptr);
    url_buf url;
    if (!url.p || yx_conf_expand_url(path, url.p, nullptr) != 0) return nullptr;
    return choose_driver(url.p, PL_OF_RO);
}

uint32_t bd_path_drv_id(const char *path)
{
    bd_driver *d = bd_probe_path(path);
    return d ? d->id : 0;
}

const char *bd_path_drv_name(const char *path)
{
    bd_driver *d = bd_probe_path(path);
    return d ? d->name : "unkown";
}

// ---- handle life ----

namespace
{

// The path check of the open running in this thread, inherited by opens
// its driver makes.
struct open_check {
    bd_path_check_fn fn;
    void *ctx;
    const char *account;
};
thread_local open_check t_check{nullptr, nullptr, nullptr};

struct check_scope {
    open_check saved;
    explicit check_scope(open_check c) : saved(t_check) { t_check = c; }
    ~check_scope() { t_check = saved; }
    check_scope(const check_scope &) = delete;
    check_scope &operator=(const check_scope &) = delete;
};

bd_dev *open_checked(const char *path, uint32_t flags, void *mode, open_check chk, bool judge,
                     errp *e);

} // namespace

bd_dev *bd_open2s(const char *path, uint32_t flags, void *mode, errp *e)
{
    return open_checked(path, flags, mode, t_check, t_check.fn != nullptr, e);
}

bd_dev *bd_open2s_chk(const char *path, uint32_t flags, void *mode, bd_path_check_fn check,
                      void *check_ctx, const char *account, errp *e)
{
    if (!check) return bd_open2s(path, flags, mode, e);
    return open_checked(path, flags, mode, open_check{check, check_ctx, account}, false, e);
}

namespace
{

// The driver, the window and the name of a new handle, from its URL (the
// handle reports into its own record); -1 leaves what was set up in dev.
int32_t set_up(bd_dev *dev, char *url, const char *path, uint32_t flags, void *mode,
               const open_check &chk, bool std_stream)
{
    int32_t vol_idx = 0;
    part_range part{};
    if (strchr(url, '?')) {
        char text[256];
        if (url_query_get_imp(url, "alg", "", text, sizeof(text)) != 0) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", "");
            return -1;
        }
        if (text[0] && open_cipher(dev, url, text) != 0) return -1;
        if (url_query_get_imp(url, "flags", "", text, sizeof(text)) == 0 && text[0])
            flags |= os_sflag2pf(text);
        int64_t v = 0;
        if (query_ll(dev, url, "sector_size", 0, &v) != 0) return -1;
        dev->sector_size = (v > 0 && v <= 0xFFFFFFFFll) ? uint32_t(v) : 0;
        if (query_ll(dev, url, "vol_idx", 0, &v) != 0) return -1;
        if (v < INT32_MIN || v > INT32_MAX) v = -1;
        vol_idx = int32_t(v);
        if (vol_idx != 0) {
            char err[LIBPART_ERR_SIZE];
            url_set_query_int(url, "vol_idx", 0, URL_QUERY_SET_EXIST);
            int32_t rc = bd_volume_range(url, vol_idx, &part, err);
            url_set_query_int(url, "vol_idx", vol_idx, URL_QUERY_SET_EXIST);
            if (rc != 0) {
                log_error("libpart_get_vol vol_idx=%d error: %s\n", vol_idx, err);
                BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", err);
                return -1;
            }
        }
    }
    url_set_query_int(url, "connect_timeout", 6, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "read_timeout", 15, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "write_timeout", 8, URL_QUERY_SET_NOT_EXIST);

    bd_driver *drv = choose_driver(url, flags);
    if (!drv) {
        BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "no driver for the device");
        return -1;
    }
    dev->drv = drv;
    bd_open_args args{mode, flags, vol_idx, dev, drv->plug, path, chk.fn, chk.ctx, chk.account};
    {
        check_scope scope(chk);
        dev->drv_state = drv->bdrv_open(url, &args);
    }
    if (!dev->drv_state) {
        if (dev->err.code == 0) BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s open failed", drv->name);
        return -1;
    }

    uint64_t byte_off = 0;
    if (!std_stream) {
        uint32_t ss = 0;
        if (bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &ss, sizeof(ss)) != 0 || !bd_sector_size_valid(ss))
            ss = 512;
        dev->sector_size = ss;
        uint64_t dev_size = drv->bdrv_size(dev, dev->drv_state);
        if (dev_size == UINT64_MAX) return -1;
        int64_t so = 0;
        if (strchr(url, '?') && query_ll(dev, url, "sector_offset", 0, &so) != 0) return -1;
        uint64_t sectors = uint64_t(so);
        // An offset whose byte product wraps is as far out as it gets.
        bool overflow = so < 0 || __builtin_mul_overflow(sectors, uint64_t(ss), &byte_off);
        if (so != 0 && (overflow || byte_off >= dev_size)) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER,
                       "Sector offset (%llu sectors) exceeds device size (%llu sectors)",
                       (unsigned long long)sectors, (unsigned long long)(dev_size / ss));
            return -1;
        }
        if (vol_idx != 0) {
            uint64_t start = 0, size = 0;
            if (!__builtin_add_overflow(part.start, byte_off, &start))
                size = part.length ? bd_volume_size(dev_size, start, part.length) : 0;
            if (size == 0) {
                BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
                           (unsigned long long)start, (unsigned long long)part.length);
                return -1;
            }
            dev->win_start = start;
            dev->win_size = size;
        } else {
            dev->win_start = byte_off;
            dev->win_size = 0;
        }
        if (dev->win_start && dev->drv_pos) {
            uint64_t at = dev->win_start;
            if (drv->bdrv_ioctl(dev, dev->drv_state, BD_IOCTL_SET_OFFSET, &at, sizeof(at)) != 0)
                return -1;
        }
    }
    dev->pos = 0;
    dev->path = masked_path_copy(path);
    if (!dev->path) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    return 0;
}

// judge: the path came from inside another open (the caller judged its own).
bd_dev *open_checked(const char *path, uint32_t flags, void *mode, open_check chk, bool judge,
                     errp *e)
{
    errp local;
    if (!e) e = &local;
    errp_reset(e);
    if (!path) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    // A judged path opens by the text the check hands back, when it gives
    // one: the object it judged, reached without the names on the way.
    url_buf judged;
    if (judge && chk.fn) {
        if (!judged.p) {
            ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return nullptr;
        }
        judged.p[0] = '\0';
        if (chk.fn(chk.ctx, path, flags, judged.p, URL_BUF_SIZE, e) < 0) {
            if (e->code == 0)
                ERRP_SET(e, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
            return nullptr;
        }
        if (judged.p[0]) path = judged.p;
    }
    bool std_stream = is_std_stream(path);
    bd_init(nullptr);

    url_buf url;
    if (!url.p) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (yx_conf_expand_url(path, url.p, e) != 0) return nullptr;
    yx_conf_add_timeouts(url.p);

    auto *dev = static_cast<bd_dev *>(os_malloc0(sizeof(bd_dev)));
    if (!dev) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    dev->magic = BD_MAGIC;
    dev->sector_size = 512;
    if (set_up(dev, url.p, path, flags, mode, chk, std_stream) != 0)
        return fail_open(dev, e, dev->drv_state != nullptr);
    errp_reset(&dev->err);
    return dev;
}

} // namespace

char *bd_masked_name(const char *path)
{
    return path ? masked_path_copy(path) : nullptr;
}

bd_dev *bd_open(const char *path, uint32_t flags, errp *e)
{
    return bd_open2s(path, flags, nullptr, e);
}

bd_dev *bd_open_errtext2(const char *path, uint32_t flags, void *mode, char *text)
{
    errp e;
    errp_reset(&e);
    bd_dev *dev = bd_open2s(path, flags, mode, &e);
    if (!dev && text) str_safecopy_trunc(text, ERRP_MSG_SIZE, errp_str(&e));
    return dev;
}

bd_dev *bd_open_errtext(const char *path, uint32_t flags, char *text)
{
    return bd_open_errtext2(path, flags, nullptr, text);
}

int32_t bd_close(bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return -1;
    int32_t rc = 0;
    if (dev->drv && dev->drv->bdrv_close) rc = dev->drv->bdrv_close(dev->drv_state);
    free_handle(dev);
    return rc;
}

bool bd_is_invalid_handle(const bd_dev *ctx)
{
    // clang-format off
    PL_ASSERT(ctx!=NULL);
    // clang-format on
    if (ctx->magic != BD_MAGIC) {
        log_error("invalid_handle=%zx\n", size_t(reinterpret_cast<uintptr_t>(ctx)));
        return true;
    }
    return false;
}

int32_t bd_errno(const bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return -1;
    return dev->err.code;
}

const char *bd_errstr(const bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return nullptr;
    return dev->err.msg[0] ? dev->err.msg : verr2str(dev->err.code);
}

int32_t bd_vperror(bd_dev *dev, errp *e)
{
    if (bd_is_invalid_handle(dev)) return -1;
    if (e) errp_copy_from(e, &dev->err);
    return 0;
}

int32_t bd_get_drv_id(const bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return -1;
    return int32_t(dev->drv->id);
}

const char *bd_get_drv_name(const bd_dev *dev)
{
    if (bd_is_invalid_handle(dev)) return nullptr;
    return dev->drv->name;
}

// ---- utilities ----

int32_t bd_sector_size_valid(uint32_t n)
{
    for (uint32_t s : SECTOR_SIZES)
        if (s == n) return 1;
    return 0;
}

uint32_t bd_sector_size_by_index(int32_t i)
{
    return (i >= 1 && i <= 4) ? SECTOR_SIZES[i - 1] : 0;
}

const char *bd_sector_size_list()
{
    return "512 1024 2048 4096";
}

uint32_t bd_size_type(uint32_t dev_type)
{
    if (dev_type == BD_TYPE_DISK || dev_type == BD_TYPE_BDEV) return BLOCK_SIZE_FIXED;
    if (dev_type == BD_TYPE_FILE) return BLOCK_SIZE_EXTENSIBLE;
    return BLOCK_SIZE_UNLIMITED;
}

const char *bd_size_type_name(uint32_t size_type)
{
    switch (size_type) {
    case BLOCK_SIZE_FIXED: return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE: return "extensible size type";
    case BLOCK_SIZE_UNLIMITED: return "unlimited size type";
    default: return "error size type";
    }
}

uint64_t bd_volume_size(uint64_t dev_size, uint64_t start, uint64_t req_size)
{
    if (start >= dev_size) return 0;
    uint64_t left = dev_size - start;
    return req_size < left ? req_size : left;
}

// Set-up of the buffered file layer, the standard streams, the write list
// and mountable volumes.
#include "libpal/vfile/yxfile.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "libpal/basic/pl_vector.h"
#include "libpal/comm/verr.h"
#include "libpal/os/assert.h"
#include "libpal/os/pl_file.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/utils/url.h"

yxfile *yxf_stdin = nullptr;
yxfile *yxf_stdout = nullptr;
yxfile *yxf_stderr = nullptr;
uint32_t yxfile_bsize = YXFILE_BSIZE_DEFAULT;

namespace
{

constexpr size_t PATH_BUF = 4096;

// Every live stream that may be written, for yxfflush(NULL). Its lock is
// taken before a stream's lock, never while one is held and waited on.
pl_ptr_vector *g_write_fp_array = nullptr;
std::mutex g_wr_mu;
std::condition_variable g_wr_cv;

pl_ptr_vector *g_vfs_mount_array = nullptr;
const yxfile_drv *g_vfs_drv = nullptr;
std::mutex g_vfs_mu;

yxfile **std_slot(int32_t slot)
{
    switch (slot) {
    case 0:
        return &yxf_stdin;
    case 1:
        return &yxf_stdout;
    case 2:
        return &yxf_stderr;
    default:
        return nullptr;
    }
}

os_file *std_file(int32_t slot)
{
    return slot == 0 ? g_pl_stdin : slot == 1 ? g_pl_stdout : g_pl_stderr;
}

// Flushes a standard stream into its old file, then points it at another.
void std_repoint(yxfile *s, void *handle)
{
    yxfflush_imp(s, 1);
    s->rpos = s->rend = nullptr;
    s->wbase = s->wpos = s->wend = nullptr;
    s->handle = handle;
    s->flags &= ~YXF_EOF;
}

} // namespace

// ---- set-up ----

void yxfile_lazy_init()
{
    {
        std::lock_guard<std::mutex> g(g_wr_mu);
        if (!g_write_fp_array) g_write_fp_array = pl_ptr_vector_new(0);
    }
    yxfile_drv_table_init();
}

int32_t yxfile_init()
{
    yxfile_lazy_init();
    // clang-format off
    PL_ASSERT(g_write_fp_array!=NULL);
    // clang-format on
    {
        std::lock_guard<std::mutex> g(g_vfs_mu);
        if (!g_vfs_mount_array) g_vfs_mount_array = pl_ptr_vector_new(0);
        // clang-format off
        PL_ASSERT(g_vfs_mount_array!=NULL);
        // clang-format on
    }
    if (!yxf_stdin) {
        yxf_stdin = yxfopen_handle(g_pl_stdin, YXFILE_DRV_LOCAL, 0, "r");
        // clang-format off
        PL_ASSERT(yxf_stdin!=NULL);
        // clang-format on
    }
    if (!yxf_stdout) {
        yxf_stdout = yxfopen_handle(g_pl_stdout, YXFILE_DRV_LOCAL, 0, "w");
        // clang-format off
        PL_ASSERT(yxf_stdout!=NULL);
        // clang-format on
    }
    if (!yxf_stderr) {
        yxf_stderr = yxfopen_handle(g_pl_stderr, YXFILE_DRV_LOCAL, 0, "w");
        // clang-format off
        PL_ASSERT(yxf_stderr!=NULL);
        // clang-format on
        yxsetvbuf(yxf_stderr, nullptr, 2, 0);
    }
    return 0;
}

int32_t yxfile_exit()
{
    yxfflush(nullptr);
    for (yxfile *s : {yxf_stdin, yxf_stdout, yxf_stderr})
        if (s) yxfclose(s);
    yxf_stdin = yxf_stdout = yxf_stderr = nullptr;
    {
        std::lock_guard<std::mutex> g(g_wr_mu);
        pl_ptr_vector_free(g_write_fp_array);
        g_write_fp_array = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_vfs_mu);
        pl_ptr_vector_free(g_vfs_mount_array);
        g_vfs_mount_array = nullptr;
    }
    return 0;
}

// ---- standard streams ----

int32_t yxfile_set_std(int32_t slot, void *handle)
{
    yxfile **p = std_slot(slot);
    if (!p) return -1;
    yxfile *s = *p;
    if (!s) return 0;
    YXFLOCK(s);
    std_repoint(s, handle);
    YXUNLOCK(s);
    return 0;
}

int32_t yxfile_std_drop_handle(void *handle)
{
    if (!handle) return 0;
    for (int32_t slot = 0; slot < 3; slot++) {
        yxfile *s = *std_slot(slot);
        if (!s) continue;
        YXFLOCK(s);
        if (s->handle == handle) std_repoint(s, std_file(slot));
        YXUNLOCK(s);
    }
    return 0;
}

void yxfile_clear_std(yxfile *f)
{
    for (int32_t slot = 0; slot < 3; slot++) {
        yxfile **p = std_slot(slot);
        if (*p == f) *p = nullptr;
    }
}

void yxfile_init_std_env()
{
    if (!yxf_stdin) {
        yxf_stdin = yxfopen_handle(g_pl_stdin, YXFILE_DRV_LOCAL, 0, "r");
        // clang-format off
        PL_ASSERT(yxf_stdin!=NULL);
        // clang-format on
    }
    yxclearerr(yxf_stdin);
    yxseek(yxf_stdin, 0, SEEK_SET);
    if (!yxf_stdout) {
        yxf_stdout = yxfopen_handle(g_pl_stdout, YXFILE_DRV_LOCAL, 0, "w");
        // clang-format off
        PL_ASSERT(yxf_stdout!=NULL);
        // clang-format on
    }
    yxclearerr(yxf_stdout);
    if (!yxf_stderr) {
        yxf_stderr = yxfopen_handle(g_pl_stderr, YXFILE_DRV_LOCAL, 0, "w");
        // clang-format off
        PL_ASSERT(yxf_stderr!=NULL);
        // clang-format on
    }
    yxclearerr(yxf_stderr);
}

int32_t yxfile_set_rw_bsize(uint32_t size)
{
    if (size < YXFILE_BSIZE_DEFAULT) log_warn("bs=%d error: may too small", int32_t(size));
    yxfile_bsize = size;
    return 0;
}

// ---- the write list ----

void yxfile_wr_add(yxfile *f)
{
    std::lock_guard<std::mutex> g(g_wr_mu);
    if (!g_write_fp_array) g_write_fp_array = pl_ptr_vector_new(0);
    if (f->wr_member || !g_write_fp_array) return;
    if (pl_ptr_vector_push(g_write_fp_array, f) == 0) f->wr_member = 1;
}

void yxfile_wr_leave(yxfile *f)
{
    std::unique_lock<std::mutex> g(g_wr_mu);
    if (f->wr_member) {
        if (g_write_fp_array) pl_ptr_vector_remove(g_write_fp_array, f);
        f->wr_member = 0;
    }
    g_wr_cv.wait(g, [f] { return f->wr_pins == 0; });
}

void yxfile_wr_sync(yxfile *f)
{
    if (f->flags & YXF_NOWR) {
        std::lock_guard<std::mutex> g(g_wr_mu);
        if (f->wr_member && g_write_fp_array) pl_ptr_vector_remove(g_write_fp_array, f);
        f->wr_member = 0;
    } else {
        yxfile_wr_add(f);
    }
}

void yxfile_flush_all()
{
    std::vector<yxfile *> list;
    {
        std::lock_guard<std::mutex> g(g_wr_mu);
        if (!g_write_fp_array) return;
        auto *items = reinterpret_cast<yxfile **>(g_write_fp_array->items);
        list.assign(items, items + g_write_fp_array->count);
    }
    for (yxfile *f : list) {
        {
            // Only a stream still listed is touched; the pin keeps it alive
            // until its flush is over.
            std::lock_guard<std::mutex> g(g_wr_mu);
            if (!g_write_fp_array || pl_ptr_vector_find(g_write_fp_array, f) < 0) continue;
            f->wr_pins++;
        }
        yxfflush(f);
        {
            std::lock_guard<std::mutex> g(g_wr_mu);
            f->wr_pins--;
        }
        g_wr_cv.notify_all();
    }
}

// ---- mountable volumes ----

void yxfile_vfs_set_drv(const yxfile_drv *drv)
{
    PL_ASSERT(drv != NULL);
    PL_ASSERT(drv->mount != NULL);
    PL_ASSERT(drv->umount != NULL);
    std::lock_guard<std::mutex> g(g_vfs_mu);
    g_vfs_drv = drv;
}

int32_t yxfile_vfs_mount(const char *source, char *out)
{
    std::lock_guard<std::mutex> g(g_vfs_mu);
    if (!g_vfs_drv || !source) return -1;
    if (!g_vfs_mount_array) g_vfs_mount_array = pl_ptr_vector_new(0);
    if (!g_vfs_mount_array) return -1;
    errp e;
    errp_reset(&e);
    void *vol = g_vfs_drv->mount(source, &e);
    if (!vol) {
        log_error("mount [%s] error: %s", source, errp_str(&e));
        return -1;
    }
    uint32_t idx = g_vfs_mount_array->count;
    if (pl_ptr_vector_push(g_vfs_mount_array, vol) != 0) {
        g_vfs_drv->umount(vol);
        return -1;
    }
    if (out) snprintf(out, PATH_BUF, "%d", int32_t(idx));
    return 0;
}

int32_t yxfile_vfs_umount(const char *index)
{
    std::lock_guard<std::mutex> g(g_vfs_mu);
    if (!index || !g_vfs_mount_array || !g_vfs_drv) return -1;
    int32_t i = str_atoi(index);
    if (i < 0 || uint32_t(i) >= g_vfs_mount_array->count) return -1;
    void *vol = g_vfs_mount_array->items[i];
    if (vol) g_vfs_drv->umount(vol);
    pl_ptr_vector_remove_at(g_vfs_mount_array, uint32_t(i));
    return 0;
}

void yxfile_vfs_umount_all()
{
    std::lock_guard<std::mutex> g(g_vfs_mu);
    if (!g_vfs_mount_array || !g_vfs_drv) return;
    for (uint32_t i = 0; i < g_vfs_mount_array->count; i++) {
        if (g_vfs_mount_array->items[i]) g_vfs_drv->umount(g_vfs_mount_array->items[i]);
        g_vfs_mount_array->items[i] = nullptr;
    }
}

void *yxfile_vfs_open(const char *path, uint32_t open_flags, const yxfile_drv **drv, void **volume)
{
    void *const LOCAL = reinterpret_cast<void *>(-1);
    if (path_is_vol_prefix(path)) {
        std::lock_guard<std::mutex> g(g_vfs_mu);
        int32_t n = path[0] - '0';
        int32_t count = g_vfs_mount_array ? int32_t(g_vfs_mount_array->count) : 0;
        if (n >= count) {
            log_error("vol_idx=%d > max_vol_count=%d", n, count);
            return nullptr;
        }
        void *vol = g_vfs_mount_array->items[n];
        if (!vol || !g_vfs_drv || !g_vfs_drv->open) return nullptr;
        void *h = g_vfs_drv->open(vol, path + 2, open_flags, YXFILE_CP_UTF8);
        if (h) {
            *drv = g_vfs_drv;
            *volume = vol;
        }
        return h;
    }
    if (url_proto_type(path) != URL_PROTO_FILE) {
        const yxfile_drv *d = *drv;
        return d->open ? d->open(d->user_data, path, open_flags, YXFILE_CP_UTF8) : nullptr;
    }
    char buf[PATH_BUF];
    if (str_safecopy(buf, sizeof buf, path) != 0) return LOCAL;
    std::lock_guard<std::mutex> g(g_vfs_mu);
    if (!g_vfs_drv) return LOCAL;
    for (const char *suffix : {".zip", ".7z"}) {
        char *at = str_istr(buf, suffix);
        if (!at) continue;
        char *sep = at + strlen(suffix);
        if (*sep != '/' && *sep != '\\') continue;
        *sep = '\0';
        errp e;
        errp_reset(&e);
        void *vol = g_vfs_drv->mount(buf, &e);
        if (!vol) {
            log_error("mount [%s] error: %s", buf, errp_str(&e));
            return nullptr;
        }
        void *h =
            g_vfs_drv->open ? g_vfs_drv->open(vol, sep + 1, open_flags, YXFILE_CP_UTF8) : nullptr;
        if (!h) {
            g_vfs_drv->umount(vol);
            return nullptr;
        }
        *drv = g_vfs_drv;
        *volume = vol;
        return h;
    }
    return LOCAL;
}

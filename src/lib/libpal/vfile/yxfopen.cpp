// Opening, closing and locking of buffered streams.
#include "libpal/vfile/yxfopen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/basic/sync.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "libpal/string/str_num.h"
#include "libpal/utils/url.h"
#include "libpal/vfile/yxfcrypt.h"
#include "libpal/vfile/yxfile.h"
#include "libpal/vfile/yxfread.h"

namespace
{

constexpr size_t PATH_BUF = 4096;

// Creates a stream around an opened handle; on failure the handle is
// released and NULL returned.
yxfile *wrap(const yxfile_drv *drv, void *h, void *volume, uint32_t sflags, int32_t cp,
             int32_t owns, bool vol_path)
{
    yxfile *f = yxfile_new(sflags, yxfile_bsize, -1);
    if (!f) {
        if (owns && drv->close) drv->close(h);
        if (volume && !vol_path && drv->umount) drv->umount(volume);
        errno = ENOMEM;
        return nullptr;
    }
    f->handle = h;
    f->driver = drv;
    f->volume = volume;
    f->code_page = cp;
    f->owns_handle = owns;
    if (vol_path) f->flags |= YXF_VOL;
    return f;
}

inline bool wants_bom_check(const yxfile *f)
{
    return !(f->flags & (YXF_NORD | YXF_BIN));
}

// The general open; the byte-order-mark check only when bom_check.
yxfile *open_path(const char *path, const char *mode, int32_t share, const yxfile_drv *drv,
                  bool bom_check)
{
    yxfile_lazy_init();
    if (!path || !mode) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    uint32_t oflags = 0, sflags = 0;
    if (yxfile_parse_mode(mode, share, &oflags, &sflags) != 0) return nullptr;
    char plain[PATH_BUF];
    if (url_get_path(path, plain, sizeof plain) != 0 || !plain[0])
        snprintf(plain, sizeof plain, "%s", path);
    void *h = nullptr;
    void *volume = nullptr;
    int32_t cp = YXFILE_CP_UTF8;
    if (!drv) {
        drv = yxfile_default_drv();
        h = yxfile_vfs_open(path, oflags, &drv, &volume);
        if (!h) return nullptr;
        if (h == reinterpret_cast<void *>(-1)) {
            if (!drv->open) return nullptr;
            h = drv->open(drv->user_data, yxfile_default_is_local() ? plain : path, oflags, cp);
            if (!h) return nullptr;
        }
    } else {
        char val[PATH_BUF];
        url_query_get(path, "type", "", val, sizeof val);
        if (val[0]) {
            if (url_set_query_esc(plain, "type", val) != 0) return nullptr;
            oflags |= PL_OF_ARGS;
        }
        url_query_get(path, "cp", "", val, sizeof val);
        if (val[0]) cp = str_atoi(val);
        if (!drv->open) return nullptr;
        h = drv->open(drv->user_data, plain, oflags, cp);
        if (!h) return nullptr;
    }
    yxfile *f = wrap(drv, h, volume, sflags, cp, 1, path_is_vol_prefix(path));
    if (!f) return nullptr;
    if (yxfcrypt_open_url(f, path) < 0) {
        yxfclose(f);
        return nullptr;
    }
    if (bom_check && wants_bom_check(f)) yxfile_skip_bom(f);
    return f;
}

} // namespace

int32_t yxfile_parse_mode(const char *mode, int32_t share, uint32_t *open_flags,
                          uint32_t *stream_flags)
{
    if (!mode) return -1;
    uint32_t of, sf;
    switch (mode[0]) {
    case 'r':
        of = PL_OF_RO;
        sf = YXF_NOWR;
        break;
    case 'w':
        of = PL_OF_WO | PL_OF_CREAT | PL_OF_TRUNC;
        sf = YXF_NORD;
        break;
    case 'a':
        of = PL_OF_WO | PL_OF_CREAT | PL_OF_APPEND;
        sf = YXF_NORD | YXF_APP;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    bool bin = false, plus = false;
    for (const char *p = mode + 1; *p; ++p) {
        if (*p == 'b') {
            if (bin) break;
            bin = true;
            sf |= YXF_BIN;
        } else if (*p == '+') {
            if (plus) break;
            plus = true;
            of = (of & ~(PL_OF_RO | PL_OF_WO)) | PL_OF_RW;
            sf &= ~(YXF_NORD | YXF_NOWR);
        } else if (*p == 't') {
            if (bin) break;
        } else {
            break;
        }
    }
    bool read_only = !(of & (PL_OF_WO | PL_OF_RW));
    switch (share) {
    case YXF_SHARE_DEFAULT:
        of |= read_only ? (PL_OF_SHREAD | PL_OF_SHWRIT | PL_OF_SHDEL) : PL_OF_SHREAD;
        break;
    case YXF_SHARE_DENY_RW:
        break;
    case YXF_SHARE_DENY_WRITE:
        of |= PL_OF_SHREAD;
        break;
    case YXF_SHARE_DENY_READ:
        of |= PL_OF_SHWRIT;
        break;
    case YXF_SHARE_DENY_NONE:
        of |= PL_OF_SHREAD | PL_OF_SHWRIT | PL_OF_SHDEL;
        break;
    case YXF_SHARE_SECURE:
        if (read_only) of |= PL_OF_SHREAD;
        break;
    default:
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    *open_flags = of;
    *stream_flags = sf;
    return 0;
}

yxfile *yxfile_new(uint32_t stream_flags, uint32_t buf_size, int32_t lbf)
{
    size_t total = sizeof(yxfile) + YXFILE_UNGET_SIZE + size_t(buf_size);
    auto *f = static_cast<yxfile *>(os_malloc0(total));
    if (!f) return nullptr;
    f->magic = VFILE_MAGIC;
    f->lock = mutex_malloc();
    f->flags = stream_flags;
    f->owns_handle = 1;
    f->code_page = YXFILE_CP_UTF8;
    f->buf = yxfile_inline_buf(f);
    f->buf_size = buf_size;
    f->lbf = lbf;
    if (!(stream_flags & YXF_NOWR)) yxfile_wr_add(f);
    return f;
}

void yxfile_free(yxfile *f)
{
    if (!f) return;
    if (f->crypt_ctx) yxfcrypt_close(f);
    yxfile_wr_leave(f);
    os_mutex_free(f->lock);
    f->lock = nullptr;
    f->magic = 0;
    os_free(f);
}

void YXFLOCK(yxfile *f)
{
    // clang-format off
    PL_ASSERT(f!=NULL);
    PL_ASSERT(f->magic==VFILE_MAGIC);
    // clang-format on
    os_mutex_lock(f->lock);
}

void YXUNLOCK(yxfile *f)
{
    os_mutex_unlock(f->lock);
}

yxfile *yxfopen(const char *path, const char *mode)
{
    return yxfopen_drv(path, mode, nullptr);
}

yxfile *yxfopen_drv(const char *path, const char *mode, const yxfile_drv *drv)
{
    return yxfopen_imp(path, mode, YXF_SHARE_DEFAULT, drv);
}

yxfile *yxfopen_share(const char *path, const char *mode, int32_t share)
{
    return yxfopen_imp(path, mode, share, nullptr);
}

yxfile *yxfopen_imp(const char *path, const char *mode, int32_t share, const yxfile_drv *drv)
{
    return open_path(path, mode, share, drv, true);
}

yxfile *yxfopen_idx(int32_t drv_id, const char *text, const char *mode)
{
    yxfile_lazy_init();
    const yxfile_drv *drv = yxfile_get_drv(drv_id);
    if (!drv || !drv->open) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    uint32_t oflags = 0, sflags = 0;
    if (yxfile_parse_mode(mode, YXF_SHARE_DENY_WRITE, &oflags, &sflags) != 0) return nullptr;
    void *h = drv->open(drv->user_data, text, oflags, YXFILE_CP_UTF8);
    if (!h) return nullptr;
    yxfile *f = wrap(drv, h, nullptr, sflags, YXFILE_CP_UTF8, 1, false);
    if (!f) return nullptr;
    if (wants_bom_check(f)) yxfile_skip_bom(f);
    return f;
}

yxfile *yxfopen_str(const char *text)
{
    return yxfopen_idx(YXFILE_DRV_STR, text, "r");
}

yxfile *yxtmpfile()
{
    return yxfopen_idx(YXFILE_DRV_STDIO, "", "w+");
}

yxfile *yxfopen_membuf()
{
    return yxfopen_idx(YXFILE_DRV_MEMBUF, "", "w+");
}

yxfile *yxpopen(const char *command, const char *mode)
{
    return yxfopen_idx(YXFILE_DRV_CMD, command, mode);
}

yxfile *yxfopen_handle(void *handle, int32_t drv_id, int32_t owns, const char *mode)
{
    yxfile_lazy_init();
    const yxfile_drv *drv = yxfile_get_drv(drv_id);
    if (!drv) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    uint32_t oflags = 0, sflags = 0;
    if (yxfile_parse_mode(mode, YXF_SHARE_DENY_WRITE, &oflags, &sflags) != 0) return nullptr;
    // The caller keeps its handle when the stream cannot be made.
    yxfile *f = wrap(drv, handle, nullptr, sflags, YXFILE_CP_UTF8, 0, false);
    if (!f) return nullptr;
    f->owns_handle = owns ? 1 : 0;
    if (handle != g_pl_stdin && wants_bom_check(f)) yxfile_skip_bom(f);
    return f;
}

yxfile *yxdopen(int32_t fd, const char *mode)
{
    if (fd < 0) {
        os_set_verr(VERR_INVALID_HANDLE);
        return nullptr;
    }
    return yxfopen_handle(reinterpret_cast<void *>(intptr_t(fd) + 1), YXFILE_DRV_FD, 1, mode);
}

yxfile *yxfopen_pl_fd(int32_t pl_fd, const char *mode)
{
    os_file *file = pl_fd_get(pl_fd);
    if (!file) {
        os_set_verr(VERR_INVALID_HANDLE);
        return nullptr;
    }
    return yxfopen_handle(file, YXFILE_DRV_LOCAL, 0, mode);
}

int32_t yxfclose(yxfile *f)
{
    // Checks the stream, then takes it off the write list while no lock is
    // held, so that a flusher holding it can finish first.
    YXFLOCK(f);
    YXUNLOCK(f);
    yxfile_wr_leave(f);
    YXFLOCK(f);
    int32_t rc = 0;
    // Every stream with a handle is flushed; ownership only decides
    // whether the handle is closed.
    if (f->handle && yxfflush_unlock(f) != 0) {
        log_debug("yxfflush_unlock fail");
        rc = -1;
    }
    if (f->owns_handle && f->handle && f->driver->close) {
        if (f->driver->close(f->handle) < 0) {
            log_debug("close fail");
            rc = -1;
        }
    }
    if (f->volume && !(f->flags & YXF_VOL) && f->driver->umount) f->driver->umount(f->volume);
    f->handle = nullptr;
    f->volume = nullptr;
    YXUNLOCK(f);
    yxfile_clear_std(f);
    yxfile_free(f);
    return rc;
}

int32_t yxpclose(yxfile *f)
{
    return yxfclose(f);
}

yxfile *yxreopen(const char *path, const char *mode, yxfile *f)
{
    // Pending output reaches the old file before the new one is opened (it
    // may be the same file, truncated). The new object is made without the
    // stream's lock held, as the write list's lock comes first.
    YXFLOCK(f);
    yxfflush_unlock(f);
    YXUNLOCK(f);
    yxfile *nf = path ? open_path(path, mode, YXF_SHARE_DEFAULT, nullptr, false) : nullptr;
    if (!nf) {
        yxfclose(f);
        return nullptr;
    }
    YXFLOCK(f);
    yxfflush_unlock(f);
    // The stream takes the new handle; the new object takes the old one and
    // is closed with it.
    if (f->handle == nf->handle)
        nf->handle = nullptr;
    else
        std::swap(f->handle, nf->handle);
    std::swap(f->volume, nf->volume);
    std::swap(f->crypt_ctx, nf->crypt_ctx);
    std::swap(f->code_page, nf->code_page);
    const yxfile_drv *old_drv = f->driver;
    f->driver = nf->driver;
    nf->driver = old_drv;
    uint32_t keep = f->flags & YXF_SVB;
    uint32_t old_vol = f->flags & YXF_VOL;
    f->flags = (nf->flags & ~YXF_SVB) | keep;
    nf->flags = (nf->flags & ~YXF_VOL) | old_vol;
    std::swap(f->owns_handle, nf->owns_handle);
    f->rpos = f->rend = f->wbase = f->wpos = f->wend = nullptr;
    if (wants_bom_check(f)) yxfile_skip_bom(f);
    YXUNLOCK(f);
    yxfclose(nf);
    yxfile_wr_sync(f);
    return f;
}

void yxfile_skip_bom(yxfile *f)
{
    uint8_t b[3];
    uint32_t got = 0;
    while (got < sizeof b) {
        int32_t n = yxfile_drv_read(f, b + got, uint32_t(sizeof b) - got);
        if (n < 0) {
            f->flags |= YXF_ERR;
            break;
        }
        if (n == 0) break;
        got += uint32_t(n);
    }
    if (got == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        f->code_page = YXFILE_CP_UTF8;
        return;
    }
    if (got == 0) return;
    if (f->driver->seek && f->driver->seek(f->handle, -int64_t(got), SEEK_CUR) >= 0) return;
    // A pipe or socket cannot take the bytes back: they become the read
    // window, at the end of the buffer or in the unget area.
    f->rend = f->buf + f->buf_size;
    f->rpos = f->rend - got;
    memcpy(f->rpos, b, got);
}

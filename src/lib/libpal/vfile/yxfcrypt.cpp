// The crypt hook and the driver calls that apply it.
#include "libpal/vfile/yxfcrypt.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/utils/url.h"
#include "libpal/vfile/yxfile_comm.h"

namespace
{

struct crypt_hook {
    yxfcrypt_open_fn o;
    yxfcrypt_close_fn c;
    yxfcrypt_proc_fn d;
};
// Set once at start; the flag publishes the record.
crypt_hook g_hook_rec;
std::atomic<bool> g_hook_on{false};

const crypt_hook *hook()
{
    return g_hook_on.load(std::memory_order_acquire) ? &g_hook_rec : nullptr;
}

constexpr size_t QUERY_BUF = 4096;
// Bytes transformed per driver write: the copy lives on the stack.
constexpr uint32_t CRYPT_CHUNK = 16384;

} // namespace

int32_t yxfile_set_crypt_func(yxfcrypt_open_fn _o, yxfcrypt_close_fn _c, yxfcrypt_proc_fn _d)
{
    // clang-format off
    PL_ASSERT(_o!=NULL);
    PL_ASSERT(_c!=NULL);
    PL_ASSERT(_d!=NULL);
    // clang-format on
    g_hook_on.store(false, std::memory_order_release);
    g_hook_rec = {_o, _c, _d};
    g_hook_on.store(true, std::memory_order_release);
    return 0;
}

void yxfile_reset_crypt_func()
{
    g_hook_on.store(false, std::memory_order_release);
}

int32_t yxfcrypt_open(yxfile *f, const char *alg, const char *key)
{
    const crypt_hook *h = hook();
    if (!h || !f) return -1;
    void *ctx = h->o(alg ? alg : "", key ? key : "");
    if (!ctx) return -1;
    if (f->crypt_ctx) h->c(f->crypt_ctx);
    f->crypt_ctx = ctx;
    return 0;
}

int32_t yxfcrypt_open_url(yxfile *f, const char *path)
{
    if (!hook()) return 0;
    char alg[QUERY_BUF], key[QUERY_BUF];
    url_query_get(path, "alg", "", alg, sizeof alg);
    url_query_get(path, "key", "", key, sizeof key);
    if (!key[0]) return 0;
    return yxfcrypt_open(f, alg, key);
}

int32_t yxfcrypt_close(yxfile *f)
{
    const crypt_hook *h = hook();
    if (!h || !f || !f->crypt_ctx) return -1;
    h->c(f->crypt_ctx);
    f->crypt_ctx = nullptr;
    return 0;
}

int32_t yxfcrypt_proc(yxfile *f, int32_t dir, uint8_t *bytes, uint32_t len, int64_t pos)
{
    const crypt_hook *h = hook();
    if (!h || !f || !f->crypt_ctx) return -1;
    if (len) h->d(f->crypt_ctx, dir, bytes, len, pos);
    return 0;
}

int32_t yxfile_drv_write(yxfile *f, const void *bytes, uint32_t len)
{
    const yxfile_drv *drv = f->driver;
    if (!drv->write) {
        errno = EBADF;
        return -1;
    }
    if (!f->crypt_ctx || len == 0) return drv->write(f->handle, bytes, len);
    if (!drv->seek) return -1;
    int64_t pos = (f->flags & YXF_APP) ? drv->seek(f->handle, 0, SEEK_END)
                                       : drv->seek(f->handle, 0, SEEK_CUR);
    if (pos < 0) return -1;
    // The bytes may be the caller's own and a short write may be retried
    // from the same bytes: transform a copy, chunk by chunk.
    uint8_t tmp[CRYPT_CHUNK];
    const auto *src = static_cast<const uint8_t *>(bytes);
    uint32_t done = 0;
    while (done < len) {
        uint32_t n = len - done < CRYPT_CHUNK ? len - done : CRYPT_CHUNK;
        memcpy(tmp, src + done, n);
        yxfcrypt_proc(f, YXFCRYPT_WRITE, tmp, n, pos + done);
        int32_t w = drv->write(f->handle, tmp, n);
        if (w < 0) return done ? int32_t(done) : w;
        done += uint32_t(w);
        if (uint32_t(w) < n) break;
    }
    return int32_t(done);
}

int32_t yxfile_drv_read(yxfile *f, void *bytes, uint32_t len)
{
    const yxfile_drv *drv = f->driver;
    if (!drv->read) return 0;
    if (!f->crypt_ctx) return drv->read(f->handle, bytes, len);
    if (!drv->seek) return -1;
    int64_t pos = drv->seek(f->handle, 0, SEEK_CUR);
    if (pos < 0) return -1;
    int32_t n = drv->read(f->handle, bytes, len);
    if (n > 0) yxfcrypt_proc(f, YXFCRYPT_READ, static_cast<uint8_t *>(bytes), uint32_t(n), pos);
    return n;
}

// The virtual file object: open by name, driver lookup and the front ends.
#include "libpal/os/os_file.h"

#include <cerrno>

#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_local.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t NAME_MAX_LEN = 4096;
constexpr int RESOLVER_MAX = 4;
const os_file_resolver *g_resolvers[RESOLVER_MAX];

// The name as the drivers see it.
void os_file_name_prepare(const char *name, uint32_t flags, char *out, size_t size)
{
    str_safecopy(out, size, name);
}

const os_file_ops *os_file_find_ops(const char *name)
{
    for (const os_file_resolver *r : g_resolvers) {
        if (!r)
            break;
        if (const os_file_ops *ops = r->resolve(name))
            return ops;
    }
    return &os_local_file_ops;
}

} // namespace

int32_t os_file_add_resolver(const os_file_resolver *resolver)
{
    for (auto &slot : g_resolvers) {
        if (!slot) {
            slot = resolver;
            return 0;
        }
    }
    return -1;
}

os_file *os_file_open(const char *name, uint32_t flags)
{
    PL_CHK_ASSERT(name, nullptr);
    auto *ctx = static_cast<os_file *>(os_malloc0(sizeof(os_file)));
    if (!ctx)
        return nullptr;
    if (flags & PL_OF_NAME_ZZ_END) {
        os_free(ctx);
        os_set_verr(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    char prepared[NAME_MAX_LEN];
    os_file_name_prepare(name, flags, prepared, sizeof prepared);
    const os_file_ops *ops = os_file_find_ops(prepared);
    PL_CHK_ASSERT(ops->init, (os_free(ctx), nullptr));
    void *h = ops->init(prepared, flags);
    if (!h) {
        int e = errno;
        os_free(ctx);
        errno = e;
        return nullptr;
    }
    ctx->handle = h;
    ctx->ops = ops;
    ctx->name = os_strdup(prepared);
    if (!ctx->name) {
        if (ops->exit)
            ops->exit(h);
        os_free(ctx);
        errno = ENOMEM;
        return nullptr;
    }
    return ctx;
}

bool os_file_close(os_file *ctx)
{
    PL_CHK_ASSERT(ctx, false);
    PL_CHK_ASSERT(ctx->ops->exit, false);
    bool ok = ctx->ops->exit(ctx->handle);
    if (!ok)
        log_error_eno("close [%s] error: ", ctx->name);
    os_free(ctx->name);
    os_free(ctx);
    return ok;
}

int32_t os_file_read(os_file *ctx, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->read, -1);
    return ctx->ops->read(ctx->handle, buf, len);
}

int32_t os_file_pread(os_file *ctx, void *buf, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(ctx, -1);
    PL_CHK_ASSERT(ctx->ops->pread, -1);
    return ctx->ops->pread(ctx->handle, buf, len, off);
}

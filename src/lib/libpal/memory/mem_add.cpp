// Order-independent sums of per-block digests.
#include "libpal/memory/mem_add.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/basic/sync.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"

namespace {

struct lock_guard {
    explicit lock_guard(os_mutex *m) : m_(m) { os_mutex_lock(m_); }
    ~lock_guard() { os_mutex_unlock(m_); }
    os_mutex *m_;
};

} // namespace

mem_add_ctx *mem_add_malloc(int32_t dlen, int32_t r_count, const char *saved)
{
    PL_CHK_ASSERT(dlen > 0 && dlen <= 0x10000 && r_count >= 0, nullptr);
    std::unique_ptr<mem_add_ctx, pl_closer<mem_add_free>> ctx(
        static_cast<mem_add_ctx *>(os_malloc0(sizeof(mem_add_ctx))));
    if (!ctx) return nullptr;
    ctx->dlen = dlen;
    ctx->r_count = r_count;
    ctx->hex_size = uint32_t(2 * dlen + 1);
    ctx->sums_size = uint32_t(dlen) * 4;
    ctx->sums = static_cast<uint32_t *>(os_calloc(size_t(dlen), sizeof(uint32_t)));
    bool ok = ctx->sums != nullptr;
    if (ok && r_count > 0) {
        ctx->records = static_cast<uint8_t *>(os_calloc(size_t(r_count), size_t(dlen)));
        ctx->hex = static_cast<char *>(os_malloc0(ctx->hex_size));
        ok = ctx->records && ctx->hex;
    }
    if (ok) ok = (ctx->lock = mutex_malloc()) != nullptr;
    if (!ok) return nullptr;
    // A damaged state must not silently restart the sums from zero: the
    // resumed digest would then cover only part of the data.
    if (saved && *saved && mem_add_set_sum(ctx.get(), saved) < 0) {
        log_error("set_sum [%s] failed\n", saved);
        return nullptr;
    }
    return ctx.release();
}

int32_t mem_add_free(mem_add_ctx *ctx)
{
    if (!ctx) return 0;
    os_mutex_free(ctx->lock);
    os_free(ctx->records);
    os_free(ctx->hex);
    os_free(ctx->sums);
    os_free(ctx);
    return 0;
}

void mem_add_reset(mem_add_ctx *ctx)
{
    PL_CHK_ASSERT_VOID(ctx != nullptr);
    lock_guard g(ctx->lock);
    memset(ctx->sums, 0, ctx->sums_size);
    ctx->now_r_count = 0;
}

void mem_add_rewind(mem_add_ctx *ctx)
{
    PL_CHK_ASSERT_VOID(ctx != nullptr);
    lock_guard g(ctx->lock);
    ctx->now_r_count = 0;
}

void mem_add_buf(mem_add_ctx *ctx, const void *digest, int32_t r_idx)
{
    const void *buf = digest;
    PL_ASSERT(ctx != nullptr);
    PL_ASSERT(buf != NULL);
    PL_ASSERT(r_idx >= 0 && r_idx < ctx->r_count);
    const auto *d = static_cast<const uint8_t *>(buf);
    lock_guard g(ctx->lock);
    memcpy(ctx->records + size_t(r_idx) * size_t(ctx->dlen), d, size_t(ctx->dlen));
    for (int32_t i = 0; i < ctx->dlen; ++i)
        ctx->sums[i] += d[i];
    ctx->now_r_count++;
    ctx->total++;
}

int32_t mem_add_get_sum(mem_add_ctx *ctx, void *out, uint32_t size)
{
    PL_CHK_ASSERT(ctx != nullptr && out != nullptr, -1);
    if (size < uint32_t(ctx->dlen)) return -1;
    auto *o = static_cast<uint8_t *>(out);
    lock_guard g(ctx->lock);
    for (int32_t i = 0; i < ctx->dlen; ++i) {
        const uint32_t s = ctx->sums[i];
        uint8_t le[4];
        mem_put_le32(le, 0, s);
        o[i] = hash_crc8(le, 4, 0);
    }
    return 0;
}

uint64_t mem_add_total(mem_add_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != nullptr, 0);
    lock_guard g(ctx->lock);
    return ctx->total;
}

int32_t mem_add_get_sum_str(mem_add_ctx *ctx, char *out, uint32_t size)
{
    PL_CHK_ASSERT(ctx != nullptr && out != nullptr && size > 0, -1);
    lock_guard g(ctx->lock);
    uint32_t pos = 0;
    for (int32_t i = 0; i < ctx->dlen; ++i) {
        char item[16];
        const int n = snprintf(item, sizeof item, i ? ",%x" : "%x", ctx->sums[i]);
        // A cut state could never be resumed: all of it or nothing.
        if (uint64_t(pos) + uint32_t(n) + 1 > size) {
            out[0] = '\0';
            return -1;
        }
        memcpy(out + pos, item, size_t(n));
        pos += uint32_t(n);
    }
    out[pos] = '\0';
    return 0;
}

int32_t mem_add_get_record(mem_add_ctx *ctx, char *out, uint32_t size)
{
    PL_CHK_ASSERT(ctx != nullptr && out != nullptr && size > 0, -1);
    lock_guard g(ctx->lock);
    PL_ASSERT(ctx->now_r_count <= ctx->r_count);
    out[0] = '\0';
    if (ctx->r_count == 0 || ctx->now_r_count == 0) return 0;
    const uint64_t need = uint64_t(ctx->now_r_count) * ctx->hex_size;
    if (need > size) return -1;
    uint64_t pos = 0;
    for (int32_t r = 0; r < ctx->now_r_count; ++r) {
        const uint8_t *d = ctx->records + size_t(r) * size_t(ctx->dlen);
        const int64_t n = str_bin_encode_hex(d, size_t(ctx->dlen), ctx->hex, ctx->hex_size);
        if (n < 0) {
            out[0] = '\0';
            return -1;
        }
        if (r) out[pos++] = '|';
        memcpy(out + pos, ctx->hex, size_t(n));
        pos += uint64_t(n);
    }
    out[pos] = '\0';
    return 0;
}

int32_t mem_add_set_sum(mem_add_ctx *ctx, const char *text)
{
    PL_CHK_ASSERT(ctx != nullptr, -1);
    int32_t result = -1;
    auto *sums = static_cast<uint32_t *>(os_malloc(ctx->sums_size));
    str_vector v;
    str_vector_init(&v, 0);
    if (sums && text && str_vector_split(text, ",", &v) == 0 && v.count == uint32_t(ctx->dlen)) {
        uint32_t i = 0;
        for (; i < v.count; ++i) {
            errno = 0;
            sums[i] = str_ato32x(v.items[i]);
            if (errno != 0) break;
        }
        if (i == v.count) result = 0;
    }
    str_vector_exit(&v);
    {
        lock_guard g(ctx->lock);
        if (result == 0) memcpy(ctx->sums, sums, ctx->sums_size);
        ctx->now_r_count = 0;
    }
    os_free(sums);
    return result;
}

// Difference records of two byte runs, and byte-pattern searches.
#include "libpal/memory/mem_diff.h"

#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"

namespace {

// Stores one record: 0, -1 without memory, -4 when the limit stops the scan.
int32_t store_record(mem_diff_ctx *ctx, const void *rec, uint32_t size)
{
    void *item = lbuf_slab_malloc(ctx->records);
    if (!item) {
        ctx->status = MDIFF_ST_NO_MEMORY;
        return -1;
    }
    memcpy(item, rec, size);
    if (ctx->count >= ctx->limit) {
        ctx->reached = 1;
        if (ctx->flags & MDIFF_STOP) {
            ctx->status = MDIFF_ST_STOPPED;
            return MDIFF_ST_STOPPED;
        }
    }
    ctx->status = MDIFF_ST_DIFFERENT;
    return 0;
}

inline uint8_t fold(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c;
}

} // namespace

mem_diff_ctx *mem_diff_new(uint32_t flags, int32_t limit)
{
    auto *ctx = static_cast<mem_diff_ctx *>(os_malloc0(sizeof(mem_diff_ctx)));
    if (!ctx) return nullptr;
    ctx->flags = flags;
    ctx->limit = uint64_t(int64_t(limit)); // -1: no limit
    lbuf_param param{};
    param.name = "mem_diff";
    param.item_size = flags & MDIFF_BS_MODE ? sizeof(mem_diff_bs_rec) : sizeof(mem_diff_rec);
    ctx->records = lbuf_init(&param);
    if (!ctx->records) {
        os_free(ctx);
        return nullptr;
    }
    return ctx;
}

int32_t mem_diff_free(mem_diff_ctx *ctx)
{
    if (!ctx) return 0;
    lbuf_exit(ctx->records);
    os_free(ctx);
    return 0;
}

int32_t mem_diff_add(mem_diff_ctx *ctx, uint64_t offset, const void *a, uint32_t a_len,
                     const void *b, uint32_t b_len)
{
    return mem_diff_add_imp(ctx, offset, a, a_len, b, b_len, 1);
}

int32_t mem_diff_add_fast(mem_diff_ctx *ctx, uint64_t offset, const void *a, uint32_t a_len,
                          const void *b, uint32_t b_len)
{
    return mem_diff_add_imp(ctx, offset, a, a_len, b, b_len, 0);
}

int32_t mem_diff_add_imp(mem_diff_ctx *ctx, uint64_t offset, const void *a, uint32_t a_len,
                         const void *b, uint32_t b_len, int32_t scan)
{
    PL_CHK_ASSERT(ctx != nullptr, -1);
    if (a_len != b_len) {
        ctx->status = MDIFF_ST_LENGTH;
        return MDIFF_ST_LENGTH;
    }
    const uint32_t len = a_len;
    PL_CHK_ASSERT(len == 0 || (a != nullptr && b != nullptr), -1);
    const auto *pa = static_cast<const uint8_t *>(a);
    const auto *pb = static_cast<const uint8_t *>(b);
    if (ctx->flags & MDIFF_BS_MODE) {
        if (len == 0 || memcmp(pa, pb, len) == 0) {
            ctx->end = offset + len;
            return 0;
        }
        return mem_diff_add_bs(ctx, offset, len);
    }
    if (!scan && (len == 0 || memcmp(pa, pb, len) == 0)) {
        ctx->end = offset + len;
        return 0;
    }
    for (uint32_t i = 0; i < len; ++i) {
        if (pa[i] == pb[i]) continue;
        ctx->count++;
        if (ctx->reached) continue;
        const mem_diff_rec rec{offset + i, pa[i], pb[i]};
        const int32_t r = store_record(ctx, &rec, sizeof rec);
        if (r < 0) return r;
    }
    ctx->end = offset + len;
    return 0;
}

int32_t mem_diff_add_bs(mem_diff_ctx *ctx, uint64_t offset, uint32_t len)
{
    PL_CHK_ASSERT(ctx != nullptr, -1);
    if (!(ctx->flags & MDIFF_BS_MODE)) {
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,
                    "expr[%s]: assert failed\n", "ctx->flag & MDIFF_BS_MODE");
        pl_assert_trap();
    }
    ctx->count++;
    ctx->end = offset + len;
    if (ctx->reached) return 0;
    const mem_diff_bs_rec rec{offset};
    return store_record(ctx, &rec, sizeof rec);
}

void mem_diff_set_status(mem_diff_ctx *ctx, int32_t status)
{
    PL_CHK_ASSERT_VOID(ctx != nullptr);
    ctx->status = status;
}

int32_t mem_diff_get_status(mem_diff_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != nullptr, -1);
    return ctx->status;
}

lbuf *mem_diff_get_records(mem_diff_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != nullptr, nullptr);
    return ctx->records;
}

uint64_t mem_diff_record_count(mem_diff_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != nullptr, 0);
    return lbuf_count(ctx->records);
}

uint64_t mem_diff_count(mem_diff_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != nullptr, 0);
    return ctx->count;
}

uint64_t mem_diff_end_offset(mem_diff_ctx *ctx)
{
    PL_CHK_ASSERT(ctx != nullptr, 0);
    return ctx->end;
}

const uint8_t *mem_find(const void *data, uint32_t len, const void *pattern, uint32_t plen)
{
    if (!data || !pattern || plen == 0 || plen > len) return nullptr;
    const auto *d = static_cast<const uint8_t *>(data);
    const auto *p = static_cast<const uint8_t *>(pattern);
    size_t shift[256];
    for (size_t &s : shift)
        s = size_t(plen) + 1;
    for (uint32_t i = 0; i < plen; ++i)
        shift[p[i]] = plen - i;
    const size_t last = size_t(len) - plen; // last start that fits
    for (size_t pos = 0;;) {
        if (memcmp(d + pos, p, plen) == 0) return d + pos;
        if (pos == last) return nullptr; // the window ends at the end of the data
        pos += shift[d[pos + plen]];
        if (pos > last) return nullptr;
    }
}

const uint8_t *mem_find_mask(const void *data, uint32_t len, const void *pattern, uint32_t plen,
                             const char *mask)
{
    // Starts are tried only while the whole pattern still fits.
    if (!data || !pattern || plen == 0 || plen > len) return nullptr;
    const auto *d = static_cast<const uint8_t *>(data);
    const auto *p = static_cast<const uint8_t *>(pattern);
    for (size_t pos = 0; pos <= size_t(len) - plen; ++pos) {
        uint32_t i = 0;
        while (i < plen && (d[pos + i] == p[i] || (mask && mask[i] == '?')))
            ++i;
        if (i == plen) return d + pos;
    }
    return nullptr;
}

const uint8_t *mem_find_plain(const void *data, uint32_t len, const void *pattern, uint32_t plen)
{
    return mem_find_mask(data, len, pattern, plen, nullptr);
}

const uint8_t *mem_find_hex(const void *data, uint32_t len, const char *hex)
{
    if (!data || !hex) return nullptr;
    const uint8_t *found = nullptr;
    if (strchr(hex, '?')) {
        uint8_t *values = nullptr;
        char *mask = nullptr;
        size_t count = 0;
        if (str_hex_mask_decode(hex, &values, &count, &mask) > 0 && count <= UINT32_MAX)
            found = mem_find_mask(data, len, values, uint32_t(count), mask);
        os_free(values);
        os_free(mask);
    } else {
        size_t count = 0;
        auto *bytes = static_cast<uint8_t *>(str_hex_decode_bin_dup(hex, &count));
        if (bytes && count > 0 && count <= UINT32_MAX)
            found = mem_find(data, len, bytes, uint32_t(count));
        os_free(bytes);
    }
    return found;
}

const uint8_t *mem_find_str(const void *data, uint32_t len, const char *pattern)
{
    if (!pattern) return nullptr;
    const size_t plen = strlen(pattern);
    if (plen > len) return nullptr;
    return mem_find(data, len, pattern, uint32_t(plen));
}

const uint8_t *mem_mem(const void *data, uint32_t len, const void *pattern, uint32_t plen)
{
    if (!data) return nullptr;
    const auto *d = static_cast<const uint8_t *>(data);
    if (plen == 0) return d;
    if (!pattern || plen > len) return nullptr;
    const auto *p = static_cast<const uint8_t *>(pattern);
    const uint8_t *last = d + (len - plen);
    for (const uint8_t *s = d; s <= last;) {
        s = static_cast<const uint8_t *>(memchr(s, p[0], size_t(last - s) + 1));
        if (!s) return nullptr;
        if (memcmp(s + 1, p + 1, plen - 1) == 0) return s;
        ++s;
    }
    return nullptr;
}

const uint8_t *mem_find_str_nocase(const void *data, uint32_t len, const char *pattern)
{
    if (!data || !pattern) return nullptr;
    const size_t plen = strlen(pattern);
    if (plen == 0 || plen > len) return nullptr;
    const auto *d = static_cast<const uint8_t *>(data);
    const auto *p = reinterpret_cast<const uint8_t *>(pattern);
    for (size_t pos = 0; pos <= size_t(len) - plen; ++pos) {
        size_t i = 0;
        while (i < plen && fold(d[pos + i]) == fold(p[i]))
            ++i;
        if (i == plen) return d + pos;
    }
    return nullptr;
}
